// The few COM names the private interfaces of the three filters are written
// in: scalar types, GUID and the IUnknown base.
//
// These are placeholders until the COM stand-in (platform/com) exists. When it
// does, this header becomes a single include of the stand-in's own
// definitions; every interface header in this folder includes only this file,
// so nothing else changes. Layouts follow the x64 platform ABI.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using REFERENCE_TIME = std::int64_t;

// The kernel stand-in declares the same structure under the same guard, so
// code that sees both gets one GUID.
#ifndef TVB_GUID_DEFINED
#define TVB_GUID_DEFINED
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
#endif
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes on every platform");

using IID = GUID;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a == b;
}

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
