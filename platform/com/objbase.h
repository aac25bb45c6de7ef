// COM run time of the stand-in: apartments, class objects, in-process
// servers found through the registry, the task allocator and GUID text.
//
// CoCreateInstance asks the class objects registered in the process first
// (CoRegisterClassObject: the platform's own classes), then the registry:
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names a shared library,
// which is loaded (LoadLibrary, so its DllMain runs) and asked through its
// exported DllGetClassObject.
#pragma once

#include "platform/com/unknwn.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_INPROC = 0x3;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr HRESULT NOERROR = 0;

using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();
using LPFNREGISTERSERVER = HRESULT (*)();

// Per thread: the first call answers S_OK, later ones S_FALSE; every call
// needs its CoUninitialize. Creating objects needs it (CO_E_NOTINITIALIZED).
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID riid, LPVOID* object);
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 39 characters with the terminator
// (0 when the buffer is shorter).
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
