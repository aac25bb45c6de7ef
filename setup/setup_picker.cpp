// setuppicker: detection of the running system, the installer's command line
// and its start.
#include "setup/setup_picker.h"

#include "setup/resource.h"

namespace {

constexpr DWORD kMajorVista = 6;

// Only the folder of a module path: everything up to its last separator.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

const char* InstallerSubPath(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::kVistaX86:
      return "\\Driver\\Vista_x86\\Setup.exe";
    case InstallerKind::kVistaX64:
      return "\\Driver\\Vista_x64\\Setup.exe";
    case InstallerKind::kXpX86:
    case InstallerKind::kW2kX86:
      return "\\Driver\\WinXP_MCE_x86\\Setup.exe";
    case InstallerKind::kXpX64:
      return "\\Driver\\WinXP_x64\\Setup.exe";
    case InstallerKind::kUnset:
      break;
  }
  return nullptr;
}

InstallerCommandStatus BuildInstallerCommand(const std::string& folder, InstallerKind kind,
                                             const std::string& arguments, InstallerCommand* command) {
  const char* subPath = InstallerSubPath(kind);
  if (subPath == nullptr) return InstallerCommandStatus::kNoInstaller;
  std::string application = folder + subPath;
  if (application.size() > kMaxInstallerPath) return InstallerCommandStatus::kPathTooLong;
  // The blank stays without arguments, as the installers have always been started.
  std::string line = "\"" + application + "\" " + arguments;
  if (line.size() + 1 > kMaxCommandLine) return InstallerCommandStatus::kCommandLineTooLong;
  command->application = std::move(application);
  command->commandLine = std::move(line);
  return InstallerCommandStatus::kOk;
}

// ---------------------------------------------------------------------------
// The dialog
// ---------------------------------------------------------------------------
CSetupPickerDlg::CSetupPickerDlg(const std::string& arguments, CWnd* parent)
    : CDialog(IDD_SETUPPICKER_DIALOG, parent), arguments_(arguments) {
  CWinApp* app = AfxGetApp();
  icon_ = app != nullptr ? app->LoadIcon(IDR_MAINFRAME)
                         : LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

BOOL CSetupPickerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(icon_, TRUE);
  SetIcon(icon_, FALSE);
  DetectInstallerKind();
  LaunchInstaller();
  // Closed before it was ever shown.
  EndDialog(IDOK);
  return TRUE;
}

void CSetupPickerDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  const int iconWidth = GetSystemMetrics(SM_CXICON);
  const int iconHeight = GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(&rect);
  const int x = (rect.right - rect.left - iconWidth + 1) / 2;
  const int y = (rect.bottom - rect.top - iconHeight + 1) / 2;
  dc.DrawIcon(x, y, icon_);
}

HCURSOR CSetupPickerDlg::OnQueryDragIcon() {
  return icon_;
}

void CSetupPickerDlg::DetectInstallerKind() {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) {
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info))) return;
  }
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
  const bool beforeVista = info.dwMajorVersion < kMajorVista;
  if (IsWow64Host()) {
    kind_ = beforeVista ? InstallerKind::kXpX64 : InstallerKind::kVistaX64;
  } else if (beforeVista) {
    kind_ = info.dwMinorVersion == 0 ? InstallerKind::kW2kX86 : InstallerKind::kXpX86;
  } else {
    kind_ = InstallerKind::kVistaX86;
  }
}

// A 32-bit program on a 64-bit system finds the system's folder of 32-bit
// programs; a 32-bit system answers that it has none. Any other failure still
// means the call exists for a reason: a 64-bit system.
bool CSetupPickerDlg::IsWow64Host() {
  using GetSystemWow64DirectoryFn = UINT (*)(LPWSTR, UINT);
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (kernel32 == nullptr) return false;
  auto getWow64Directory = reinterpret_cast<GetSystemWow64DirectoryFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetSystemWow64DirectoryW")));
  if (getWow64Directory == nullptr) return false;
  WCHAR folder[MAX_PATH];
  if (getWow64Directory(folder, MAX_PATH) != 0) return true;
  return GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
}

void CSetupPickerDlg::LaunchInstaller() {
  if (kind_ == InstallerKind::kUnset) {
    outcome_ = LaunchOutcome::kNoKind;
    return;
  }
  // The package root is where this program lies, whatever directory it was started in.
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0) {
    outcome_ = LaunchOutcome::kNoProgramPath;
    return;
  }
  InstallerCommand command;
  // A cut path is at least as long as the buffer: too long either way.
  const InstallerCommandStatus status =
      length >= MAX_PATH
          ? InstallerCommandStatus::kPathTooLong
          : BuildInstallerCommand(FolderOf(std::string(path, length)), kind_, arguments_, &command);
  // Like every other failure of the picker, a path or arguments too long to
  // start with end it silently: nothing is started and nothing is shown, so
  // an unattended installation is never held up by a message.
  if (status != InstallerCommandStatus::kOk) {
    outcome_ = LaunchOutcome::kRefused;
    return;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(command.application.c_str(), command.commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    outcome_ = LaunchOutcome::kStartFailed;
    return;
  }
  // Not waited for: the installer goes on alone.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  outcome_ = LaunchOutcome::kStarted;
}

// ---------------------------------------------------------------------------
// The application
// ---------------------------------------------------------------------------
BOOL CSetupPickerApp::InitInstance() {
  {
    CSetupPickerDlg dialog(m_lpCmdLine != nullptr ? m_lpCmdLine : "");
    m_pMainWnd = &dialog;
    dialog.DoModal();
    lastKind_ = dialog.Kind();
    lastOutcome_ = dialog.Outcome();
    m_pMainWnd = nullptr;
  }
  // The program ends here: it has no message loop to run.
  return FALSE;
}
