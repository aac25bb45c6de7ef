// Modules, processes, version, trace output and local memory of the user-mode
// stand-in. A module is a host shared library: LoadLibrary opens it, calls its
// DllMain and finds its resources; CreateProcess starts a host program.
#pragma once

#include "platform/win32/win_types.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;
inline constexpr DWORD MAX_PATH = 260;

HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryA(LPCSTR path);
// Modules stay mapped: the count falls, the library is never closed.
BOOL FreeLibrary(HMODULE module);
// Null name: the program itself.
HMODULE GetModuleHandleW(LPCWSTR name);
HMODULE GetModuleHandleA(LPCSTR name);
// The host path of the module; a buffer too small gets size - 1 characters,
// the terminator and ERROR_INSUFFICIENT_BUFFER, and size is answered.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL DisableThreadLibraryCalls(HMODULE module);
// The module whose code holds address (dladdr), for a library's own handle.
HMODULE Win32ModuleFromAddress(const void* address);

// The stand-in's kernel32 export looked up by setup programs (see host.h).
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
static_assert(sizeof(STARTUPINFOA) == 104);
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);
using LPSTARTUPINFOA = STARTUPINFOA*;
using LPSTARTUPINFOW = STARTUPINFOW*;
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24);
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a host program. The program is the application name, or else the
// first token of the command line (quoted, or up to the first blank); '\' in
// its path is read as '/'. The rest of the command line is split into
// arguments by the platform's rules. The process handle (and the thread
// handle, which stands for its first thread) is signalled when it ends.
BOOL CreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Version records: 148 and 156 bytes (A), 276 and 284 (W).
struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor, wServicePackMinor, wSuiteMask;
  BYTE wProductType, wReserved;
};
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor, wServicePackMinor, wSuiteMask;
  BYTE wProductType, wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOEXA) == 156);
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// The record's size says which form the caller passed (basic or extended).
BOOL GetVersionExA(LPOSVERSIONINFOA info);
BOOL GetVersionExW(LPOSVERSIONINFOW info);

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

inline constexpr UINT LMEM_FIXED = 0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
inline constexpr UINT LPTR = 0x40;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, the block on failure.
HLOCAL LocalFree(HLOCAL block);

// Wide-string helpers of the platform.
int lstrlenW(LPCWSTR text);
int lstrlenA(LPCSTR text);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
LPWSTR lstrcpynW(LPWSTR target, LPCWSTR source, int max);
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
// Both code pages are UTF-8 here.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR wide, int chars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int chars, LPSTR text, int bytes,
                        LPCSTR defaultChar, LPBOOL usedDefault);
