// Result codes of the encoding engine.
//
// The engine has no platform dependency, so it cannot use the platform's
// HRESULT names; these carry the same 32-bit values, so the filter above the
// engine passes them on unchanged.
#pragma once

#include <cstdint>

using MHResult = std::int32_t;

inline constexpr MHResult MS_OK = 0;
inline constexpr MHResult MS_FALSE = 1;
inline constexpr MHResult ME_FAIL = static_cast<MHResult>(0x80004005u);
inline constexpr MHResult ME_POINTER = static_cast<MHResult>(0x80004003u);
inline constexpr MHResult ME_UNEXPECTED = static_cast<MHResult>(0x8000FFFFu);
inline constexpr MHResult ME_OUTOFMEMORY = static_cast<MHResult>(0x8007000Eu);
inline constexpr MHResult ME_INVALIDARG = static_cast<MHResult>(0x80070057u);

constexpr bool MSucceeded(MHResult hr) {
  return hr >= 0;
}
constexpr bool MFailed(MHResult hr) {
  return hr < 0;
}
