// Scalar types, HRESULT and status values, GUID, handles and the small
// structures of the user-mode stand-in, with the platform's names and x64
// sizes. The scalar names are the kernel stand-in's where both have them, so a
// translation unit may include both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using BOOL = int32_t;
using INT = int32_t;
using UINT = uint32_t;
using SHORT = int16_t;
using FLOAT = float;
using DOUBLE = double;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using LPBOOL = BOOL*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = DWORD;
using REFERENCE_TIME = int64_t;
using DWORDLONG = uint64_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = WORD;
using REGSAM = DWORD;
using LSTATUS = LONG;

// GUID: the kernel stand-in declares the same structure under the same guard.
#ifndef TVB_GUID_DEFINED
#define TVB_GUID_DEFINED
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
// 4 + 2 + 2 + 8 bytes with no padding, which the byte-wise comparison below relies on.
static_assert(sizeof(GUID) == 16);
#endif
using LPCGUID = const GUID*;
using LPGUID = GUID*;
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPIID = IID*;
using LPCLSID = CLSID*;

// Compares all 16 bytes at once. This matches a field-by-field comparison only because the
// structure has no padding.
inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
// IsEqualGUID, IsEqualIID and IsEqualCLSID all go through operator==, so they cannot disagree.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a == b;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
  return a == b;
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
  return a == b;
}
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// HRESULT and Win32 error values.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Any HRESULT with the top bit set is negative and counts as failed. S_FALSE (1) therefore
// succeeds.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Turns an unsigned literal with the top bit set into a negative HRESULT without a narrowing error
// in constant initialisation. For example, 0x80004005 becomes -2147467259.
constexpr HRESULT MakeHresult(uint32_t value) {
  return static_cast<HRESULT>(value);
}
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
// The 0x8007xxxx values equal HRESULT_FROM_WIN32 of the matching error: 5 gives E_ACCESSDENIED, 6
// gives E_HANDLE, 14 gives E_OUTOFMEMORY and 87 gives E_INVALIDARG.
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
inline constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201);

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
// 0 maps to S_OK. Any other error keeps only its low 16 bits under the 0x8007 prefix, so 122
// becomes 0x8007007A and 0x10005 becomes the same value as 5.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

// Handles of the window and module worlds.
struct HWND__;
// Each incomplete struct gives its handle a distinct pointer type, so an HWND cannot be passed
// where an HKEY is expected. HMODULE, however, is the same type as HINSTANCE.
struct HINSTANCE__;
struct HKEY__;
struct HICON__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using HICON = HICON__*;
using HLOCAL = void*;
using HDC = void*;
using FARPROC = intptr_t (*)();

// All bits set, which differs from null. It is const rather than constexpr because
// reinterpret_cast is not allowed in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

struct RECT {
  LONG left, top, right, bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
struct POINT {
  LONG x, y;
};
struct SIZE {
  LONG cx, cy;
};
// The sizes match the x64 layouts, with four LONGs and two LONGs and no padding.
static_assert(sizeof(RECT) == 16 && sizeof(SIZE) == 8);

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
// 4 bytes of nLength, 4 of padding before the pointer, 8 of pointer, then 4 of BOOL and 4 of tail
// padding.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

constexpr WORD LOWORD(uintptr_t v) {
  return static_cast<WORD>(v & 0xFFFF);
}
// Takes bits 16 to 31, so bits above 32 in a 64-bit value are ignored.
constexpr WORD HIWORD(uintptr_t v) {
  return static_cast<WORD>((v >> 16) & 0xFFFF);
}
// The low word goes in bits 0 to 15 and the high word above it. For example, MAKEWPARAM(120, 1) is
// 0x10078, which is 65656.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}
