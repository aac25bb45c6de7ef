// Result codes of the multiplexer engine.
//
// The engine has no platform dependency, so it cannot use the platform's
// HRESULT names; these carry the same 32-bit values, and the filter passes
// them on unchanged.
#pragma once

#include <cstdint>

using MceResult = std::int32_t;

inline constexpr MceResult MCE_S_OK = 0;
inline constexpr MceResult MCE_S_FALSE = 1;
inline constexpr MceResult MCE_E_FAIL = static_cast<MceResult>(0x80004005u);
inline constexpr MceResult MCE_E_INVALIDARG = static_cast<MceResult>(0x80070057u);
