// Control of the user-mode stand-in from outside the system: what a test or a
// host program sets up (the clock behind GetTickCount, the Windows version,
// the machine's 64-bit face, power-scheme failures, message-box answers), what
// it reads back (trace output, message boxes, string loads, power calls), and
// how it drives a headless dialog (clicks, selections, typing). Nothing here
// has a Windows counterpart; the system's code never includes it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

// ---- Time -------------------------------------------------------------------
// The clock behind GetTickCount, GetTickCount64, timeGetTime and
// QueryPerformanceCounter (null: the host's steady clock). Sleep and wait
// time-outs are not affected.
class IWin32Clock {
 public:
  virtual ULONGLONG TickCount64() = 0;

 protected:
  ~IWin32Clock() = default;
};
void Win32SetClock(IWin32Clock* clock);

// A clock a test moves by hand.
class Win32ManualClock : public IWin32Clock {
 public:
  explicit Win32ManualClock(ULONGLONG start = 0) : now_(start) {}
  ULONGLONG TickCount64() override { return __atomic_load_n(&now_, __ATOMIC_SEQ_CST); }
  void Set(ULONGLONG ms) { __atomic_store_n(&now_, ms, __ATOMIC_SEQ_CST); }
  void Advance(ULONGLONG ms) { __atomic_add_fetch(&now_, ms, __ATOMIC_SEQ_CST); }

 private:
  ULONGLONG now_;
};

// ---- Version ----------------------------------------------------------------
struct Win32Version {
  DWORD major = 6;
  DWORD minor = 1;
  DWORD build = 7601;
  DWORD platformId = 2;  // VER_PLATFORM_WIN32_NT
  std::string servicePack = "Service Pack 1";
  WORD servicePackMajor = 1;
  WORD servicePackMinor = 0;
  WORD suiteMask = 0x100;
  BYTE productType = 1;
  // GetVersionEx refuses the extended record, the basic record, or both.
  bool failExtended = false;
  bool failBasic = false;
};
void Win32SetVersion(const Win32Version& version);
Win32Version Win32GetVersion();

// What the stand-in's "kernel32.dll" offers a program that asks at run time:
// whether the module and GetSystemWow64DirectoryW are there, and whether the
// machine runs 32-bit programs under a 64-bit system.
struct Win32Machine {
  bool kernel32Present = true;
  bool wow64DirectoryExport = true;
  bool is64BitSystem = true;
  // Non-zero: GetSystemWow64DirectoryW fails with this error whatever the system.
  DWORD wow64DirectoryError = 0;
};
void Win32SetMachine(const Win32Machine& machine);

// ---- The program --------------------------------------------------------------
// The path GetModuleFileName answers for the program itself, as if it had been
// started from there (empty: the host program's own path again).
void Win32SetProgramPath(const std::string& hostPath);
// Handles open now (events, threads, processes ...): a program that forgets
// to close one leaves the count higher.
size_t Win32OpenHandles();

// ---- Processes ------------------------------------------------------------------
// Every CreateProcess call as the program made it: the application name and
// command line (has* false for a null one), the host program it came to and
// the arguments that program received after its own path, and whether it
// started. Kept until cleared.
struct Win32ProcessStart {
  bool hasApplication = false;
  std::string application;
  bool hasCommandLine = false;
  std::string commandLine;
  std::string program;
  std::vector<std::string> arguments;
  bool started = false;
};
std::vector<Win32ProcessStart> Win32ProcessStarts();
void Win32ClearProcessStarts();

// ---- Trace output -------------------------------------------------------------
// Receives every OutputDebugString text (null: discarded, as with no debugger).
void Win32SetDebugSink(std::function<void(const std::string&)> sink);

// ---- Resources ------------------------------------------------------------------
// What a module's resource section holds: strings and dialog templates. An
// in-process server exports one table under the name TvbModuleResources; a
// program registers its own with Win32SetModuleResources.
enum class DialogControlKind { kStatic, kGroupBox, kPushButton, kCheckBox, kRadioButton, kEdit, kComboBox };
struct DialogControlTemplate {
  int id;  // -1 for controls without one
  DialogControlKind kind;
  const WCHAR* text;
  DWORD style;  // WS_DISABLED, WS_GROUP, ES_READONLY, CBS_DROPDOWNLIST ...
};
struct DialogTemplateResource {
  WORD id;
  const WCHAR* caption;
  short cx, cy;  // dialog units
  const WCHAR* font;
  WORD pointSize;
  DWORD style;
  const DialogControlTemplate* controls;
  UINT controlCount;
};
struct StringResource {
  UINT id;
  const WCHAR* text;
};
struct ModuleResources {
  const StringResource* strings;
  UINT stringCount;
  const DialogTemplateResource* dialogs;
  UINT dialogCount;
};
void Win32SetModuleResources(HMODULE module, const ModuleResources* resources);

// ---- Recorders ------------------------------------------------------------------
struct Win32MessageBoxCall {
  std::u16string text;
  std::u16string caption;
  UINT type;
};
std::vector<Win32MessageBoxCall> Win32MessageBoxes();
void Win32SetMessageBoxAnswer(int answer);  // default IDOK
struct Win32StringLoad {
  HINSTANCE module;
  UINT id;
  bool found;
};
std::vector<Win32StringLoad> Win32StringLoads();
struct Win32IconDraw {
  HWND window;  // whose paint drew it
  HICON icon;
  int x, y;
};
std::vector<Win32IconDraw> Win32IconDraws();
void Win32ClearRecorders();

// ---- Headless dialogs ---------------------------------------------------------------
// A user's action on a control of a dialog: the control changes as it would
// on screen and its parent gets the notification. False when the control is
// missing, disabled or of another kind.
bool Win32ClickDlgItem(HWND dialog, int id);
bool Win32SelectComboItem(HWND dialog, int id, int index);
bool Win32TypeDlgItemText(HWND dialog, int id, const std::u16string& text);
// Called with a modal dialog after WM_INITDIALOG while it has not ended; it
// plays the user. A modal dialog still open afterwards ends with -1.
void Win32SetModalDialogDriver(std::function<void(HWND)> driver);
// Windows (dialogs and controls) that exist now, and the open dialogs, oldest first.
size_t Win32WindowCount();
std::vector<HWND> Win32OpenDialogs();

// ---- Power schemes ------------------------------------------------------------------
// The log holds the two power functions and the LocalFree of every scheme
// copy PowerGetActiveScheme answered.
struct Win32PowerCall {
  std::string function;  // "PowerGetActiveScheme", "PowerSetActiveScheme" or "LocalFree"
  GUID scheme;           // answered, given or freed
  DWORD result;
};
std::vector<Win32PowerCall> Win32PowerCalls();
void Win32ClearPowerCalls();
void Win32SetActivePowerScheme(const GUID& scheme);
// The next call of that function fails with error (ERROR_SUCCESS clears it).
void Win32FailPowerCall(const std::string& function, DWORD error);
// LocalAlloc blocks not yet given back with LocalFree.
size_t Win32LocalAllocations();

// ---- Registry -----------------------------------------------------------------------
// The registry is the process's one store (shared with the kernel stand-in).
void Win32ResetRegistry();
bool Win32SaveRegistry(const std::string& hostPath);
bool Win32LoadRegistry(const std::string& hostPath);

// ---- Strings ----------------------------------------------------------------------------
std::u16string Win32Widen(const std::string& text);   // UTF-8 in
std::string Win32Narrow(const std::u16string& text);  // UTF-8 out
