// setuppicker: the program at the root of the installation package. It finds
// out which Windows it runs on (NT family, major version, 64-bit or not) and
// starts the matching driver installer from the package's "Driver" folder
// with its own arguments, without waiting and without ever showing its
// dialog. The installer is found beside the program itself, never through
// the working directory, and is named as the application of the new process
// with its path quoted on the command line.
#pragma once

#include <string>

#include "platform/win32/afxwin.h"

// Which installer suits the running system.
enum class InstallerKind : int {
  kUnset = -1,
  kVistaX86 = 0,  // Windows 6 or later, 32-bit
  kVistaX64 = 1,  // Windows 6 or later, 64-bit
  kXpX86 = 2,     // before 6, minor version not 0, 32-bit
  kXpX64 = 3,     // before 6, 64-bit
  kW2kX86 = 4,    // before 6, minor version 0, 32-bit
};

// The installer's path below the package root, for a kind that has one.
const char* InstallerSubPath(InstallerKind kind);

// Longest installer path (without terminator) and command line (with it) the
// process can be started with.
inline constexpr size_t kMaxInstallerPath = MAX_PATH - 1;
inline constexpr size_t kMaxCommandLine = 32767;

enum class InstallerCommandStatus { kOk, kNoInstaller, kPathTooLong, kCommandLineTooLong };
struct InstallerCommand {
  std::string application;  // the installer's path, as the application name
  std::string commandLine;  // its path quoted, a blank, then the arguments
};
// The installer of kind in the package whose root is folder, started with
// arguments (kept as they came, so that the installer gets what the picker got).
InstallerCommandStatus BuildInstallerCommand(const std::string& folder, InstallerKind kind,
                                             const std::string& arguments, InstallerCommand* command);

// What one run of the picker came to.
enum class LaunchOutcome { kNotTried, kNoKind, kNoProgramPath, kRefused, kStartFailed, kStarted };

class CSetupPickerDlg : public CDialog {
 public:
  explicit CSetupPickerDlg(const std::string& arguments, CWnd* parent = nullptr);

  InstallerKind Kind() const { return kind_; }
  LaunchOutcome Outcome() const { return outcome_; }

 protected:
  BOOL OnInitDialog() override;
  void OnPaint() override;
  HCURSOR OnQueryDragIcon() override;

  void DetectInstallerKind();
  static bool IsWow64Host();
  void LaunchInstaller();

 private:
  HICON icon_;
  std::string arguments_;
  InstallerKind kind_ = InstallerKind::kUnset;
  LaunchOutcome outcome_ = LaunchOutcome::kNotTried;
};

class CSetupPickerApp : public CWinApp {
 public:
  BOOL InitInstance() override;

  // The run's dialog results, kept for whoever looks after the application ended.
  InstallerKind LastKind() const { return lastKind_; }
  LaunchOutcome LastOutcome() const { return lastOutcome_; }

 private:
  InstallerKind lastKind_ = InstallerKind::kUnset;
  LaunchOutcome lastOutcome_ = LaunchOutcome::kNotTried;
};
