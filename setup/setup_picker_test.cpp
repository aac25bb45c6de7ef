// setuppicker run whole, as AfxWinMain runs it: which installer each system
// gets and the command line it is started with, the path handling (the
// program's own folder, quoting, over-long input refused without a word), a
// real start, the dialog that is never shown, and the real program.
#include "setup/setup_picker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/host.h"
#include "setup/resource.h"
#include "setup/testing/scratch_folder.h"

// The resources defined with the program's dialog and icon; SetUp registers them for this module
// so the dialog template and IDR_MAINFRAME can be found.
extern "C" const ModuleResources TvbModuleResources;

namespace {

class SetupPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    Win32SetModuleResources(GetModuleHandleW(nullptr), &TvbModuleResources);
    Win32ClearProcessStarts();
    Win32ClearRecorders();
    // Windows and handles are counted here and checked again in TearDown, so each run must destroy
    // its dialog and close every handle it opened.
    windows_ = Win32WindowCount();
    handles_ = Win32OpenHandles();
  }
  void TearDown() override {
    EXPECT_EQ(Win32WindowCount(), windows_);
    EXPECT_EQ(Win32OpenHandles(), handles_);
    // Version, machine and program path go back to their defaults, so no test inherits another's
    // system.
    Win32SetVersion(Win32Version{});
    Win32SetMachine(Win32Machine{});
    Win32SetProgramPath("");
    Win32ClearProcessStarts();
    Win32ClearRecorders();
  }
  // One run of the program started as programPath with args.
  void Run(const std::string& programPath, std::vector<std::string> args) {
    Win32SetProgramPath(programPath);
    args.insert(args.begin(), "setuppicker");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // InitInstance returns FALSE and there is no message loop, and the run is expected to end with
    // 0.
    EXPECT_EQ(AfxWinMain(static_cast<int>(argv.size()), argv.data()), 0);
  }

  ScratchFolder scratch_;
  // The kind and outcome read after each Run come from this application object.
  CSetupPickerApp app_;
  size_t windows_ = 0, handles_ = 0;
};

// Builds a version record with only platform, major and minor set; the fail flags keep their
// defaults.
Win32Version Version(DWORD platformId, DWORD major, DWORD minor) {
  Win32Version v;
  v.platformId = platformId;
  v.major = major;
  v.minor = minor;
  return v;
}

// Each row goes through DetectInstallerKind: a non-NT platform or two refused version queries
// leave kUnset, and NT 4 falls to kW2kX86 because its major version is below 6 and its minor is 0.
// In the "probe fails otherwise" row the directory query fails with ERROR_ACCESS_DENIED rather
// than ERROR_CALL_NOT_IMPLEMENTED, so IsWow64Host still answers 64-bit and XP gets kXpX64.
TEST_F(SetupPickerTest, EachSystemGetsItsInstallerWithThePickersArguments) {
  constexpr DWORD kNt = VER_PLATFORM_WIN32_NT;
  const Win32Machine x64{};
  const Win32Machine x86{true, true, false};
  Win32Version extendedRefused = Version(kNt, 6, 1);
  extendedRefused.failExtended = true;
  Win32Version bothRefused = Version(kNt, 6, 1);
  bothRefused.failExtended = bothRefused.failBasic = true;
  struct Row {
    const char* name;
    Win32Version version;
    Win32Machine machine;
    InstallerKind kind;
  } rows[] = {
      {"7 64-bit", Version(kNt, 6, 1), x64, InstallerKind::kVistaX64},
      {"10 64-bit", Version(kNt, 10, 0), x64, InstallerKind::kVistaX64},
      {"Vista 32-bit", Version(kNt, 6, 0), x86, InstallerKind::kVistaX86},
      {"XP 32-bit", Version(kNt, 5, 1), x86, InstallerKind::kXpX86},
      {"2000 32-bit", Version(kNt, 5, 0), x86, InstallerKind::kW2kX86},
      {"NT 4", Version(kNt, 4, 0), x86, InstallerKind::kW2kX86},
      {"XP 64-bit", Version(kNt, 5, 2), x64, InstallerKind::kXpX64},
      {"no GetSystemWow64DirectoryW", Version(kNt, 6, 1), {true, false, true}, InstallerKind::kVistaX86},
      {"no kernel32", Version(kNt, 5, 1), {false, false, true}, InstallerKind::kXpX86},
      {"probe fails otherwise",
       Version(kNt, 5, 1),
       {true, true, false, ERROR_ACCESS_DENIED},
       InstallerKind::kXpX64},
      {"only the basic record", extendedRefused, x64, InstallerKind::kVistaX64},
      {"no version", bothRefused, x64, InstallerKind::kUnset},
      {"Windows 98", Version(VER_PLATFORM_WIN32_WINDOWS, 4, 10), x86, InstallerKind::kUnset},
  };
  // Nothing lies below this root, so every start is tried and fails.
  const std::string root = "/media/cdrom";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Win32ClearProcessStarts();
    Win32SetVersion(row.version);
    Win32SetMachine(row.machine);
    Run(root + "/setuppicker", {"/s", "two words"});
    EXPECT_EQ(app_.LastKind(), row.kind);
    const auto starts = Win32ProcessStarts();
    if (row.kind == InstallerKind::kUnset) {
      EXPECT_EQ(app_.LastOutcome(), LaunchOutcome::kNoKind);
      EXPECT_TRUE(starts.empty());
      continue;
    }
    const std::string installer = root + InstallerSubPath(row.kind);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].hasApplication);
    EXPECT_EQ(starts[0].application, installer);
    // "two words" reaches the installer still quoted, as the picker's command line carried it, and
    // the recorded arguments split it back into the two strings given.
    EXPECT_EQ(starts[0].commandLine, "\"" + installer + "\" /s \"two words\"");
    EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{"/s", "two words"}));
    // Nothing lies there: the start fails, silently.
    EXPECT_EQ(app_.LastOutcome(), LaunchOutcome::kStartFailed);
  }
  // Taken once after all rows: neither a refused kind nor a failed start shows any message.
  EXPECT_TRUE(Win32MessageBoxes().empty());
}

TEST_F(SetupPickerTest, InstallerPathsByKind) {
  EXPECT_STREQ(InstallerSubPath(InstallerKind::kVistaX86), "\\Driver\\Vista_x86\\Setup.exe");
  EXPECT_STREQ(InstallerSubPath(InstallerKind::kVistaX64), "\\Driver\\Vista_x64\\Setup.exe");
  EXPECT_STREQ(InstallerSubPath(InstallerKind::kXpX86), "\\Driver\\WinXP_MCE_x86\\Setup.exe");
  EXPECT_STREQ(InstallerSubPath(InstallerKind::kW2kX86), "\\Driver\\WinXP_MCE_x86\\Setup.exe");
  EXPECT_STREQ(InstallerSubPath(InstallerKind::kXpX64), "\\Driver\\WinXP_x64\\Setup.exe");
  EXPECT_EQ(InstallerSubPath(InstallerKind::kUnset), nullptr);
}

// With subPath 27 characters long, atLimit is "/" and 231 p's, 232 characters, so the installer
// path is 259, exactly kMaxInstallerPath, and pastLimit makes it 260, which is refused as
// kPathTooLong. lineOverhead is 4 + 27 + 3 = 34, so longestArgument has 32767 - 1 - 34 = 32732
// characters: the line is 32766 long, plus its terminator 32767, which just fits.
TEST_F(SetupPickerTest, ThePathComesFromTheProgramsFolderQuotedAndOverLongInputIsRefusedSilently) {
  const std::string subPath = InstallerSubPath(InstallerKind::kVistaX64);
  // Folders whose installer path is exactly at the limit, and one past it.
  const std::string atLimit = "/" + std::string(kMaxInstallerPath - subPath.size() - 1, 'p');
  const std::string pastLimit = atLimit + "p";
  // Arguments whose command line (with its terminator) just fits, and one more.
  const std::string root = "/pkg";
  const size_t lineOverhead = root.size() + subPath.size() + 3;  // two quotes and the blank
  const std::string longestArgument(kMaxCommandLine - 1 - lineOverhead, 'a');
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string commandLine;  // empty: refused
  } rows[] = {
      {"no arguments: the blank stays", "/pkg/setuppicker", {}, "\"/pkg" + subPath + "\" "},
      {"a folder with spaces",
       "/my packages/CD 1/setuppicker",
       {"/q"},
       "\"/my packages/CD 1" + subPath + "\" /q"},
      {"a Windows path", "D:\\Quorvel\\setuppicker.exe", {}, "\"D:\\Quorvel" + subPath + "\" "},
      {"installer path at the limit", atLimit + "/setuppicker", {}, "\"" + atLimit + subPath + "\" "},
      {"installer path past the limit", pastLimit + "/setuppicker", {}, ""},
      {"program path cut by the buffer", "/" + std::string(MAX_PATH + 10, 'q') + "/setuppicker", {}, ""},
      {"longest arguments",
       "/pkg/setuppicker",
       {longestArgument},
       "\"/pkg" + subPath + "\" " + longestArgument},
      {"arguments one too long", "/pkg/setuppicker", {longestArgument + "a"}, ""},
  };
  // The buffer-cut row has a program path longer than MAX_PATH, so LaunchInstaller refuses it
  // before any command is built.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Win32ClearProcessStarts();
    Win32ClearRecorders();
    Run(row.program, row.args);
    const auto starts = Win32ProcessStarts();
    // Silent either way: nothing is ever shown.
    EXPECT_TRUE(Win32MessageBoxes().empty());
    if (row.commandLine.empty()) {
      EXPECT_EQ(app_.LastOutcome(), LaunchOutcome::kRefused);
      EXPECT_TRUE(starts.empty());
      continue;
    }
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].commandLine, row.commandLine);
    // The application must be the quoted part of the command line, from after the first quote up
    // to the next one.
    EXPECT_EQ(starts[0].application, row.commandLine.substr(1, row.commandLine.find('"', 1) - 1));
    EXPECT_EQ(starts[0].arguments, row.args);
  }
}

TEST_F(SetupPickerTest, TheInstallerBesideTheProgramStartsWhateverTheWorkingDirectoryOrTheBlanksInItsPath) {
  namespace fs = std::filesystem;
  const std::string package = scratch_.Path() + "/CD 1";
  const std::string installer = package + "/Driver/Vista_x64/Setup.exe";
  // Three programs are prepared, but only the one beside the picker may run.
  WriteMarkerProgram(installer);
  // Whoever chose the working directory put a program of their own there.
  const std::string decoy = scratch_.Path() + "/Driver/Vista_x64/Setup.exe";
  WriteMarkerProgram(decoy);
  // A program at the prefix of the installer's path up to its first blank.
  const std::string prefix = scratch_.Path() + "/CD";
  WriteMarkerProgram(prefix);
  struct Row {
    const char* name;
    std::string workingDirectory;
  } rows[] = {
      {"started from another working directory", scratch_.Path()},
      {"started in the package folder", package},
  };
  const auto cwd = fs::current_path();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Markers from the previous row are removed, so each row shows only its own start.
    for (const std::string& program : {installer, decoy, prefix})
      fs::remove(fs::path(program).parent_path() / "marker.txt");
    fs::current_path(row.workingDirectory);
    Run(package + "/setuppicker", {"/s", "a b"});
    fs::current_path(cwd);

    EXPECT_EQ(app_.LastOutcome(), LaunchOutcome::kStarted);
    // The installer got the two arguments, "a b" whole, while the decoy in the working directory
    // and the prefix program stay untouched.
    EXPECT_EQ(WaitForMarker(installer, 10000), "2\n/s\na b\n");
    EXPECT_EQ(ReadMarker(decoy), "");
    EXPECT_EQ(ReadMarker(prefix), "");
  }
  // Handles: checked by the fixture (closed, not waited on).
}

// Shows what the dialog does when painted minimised before the base class ends it.
class PaintingPickerDlg : public CSetupPickerDlg {
 public:
  // OnInitDialog has already called EndDialog inside the base class, yet the window still exists,
  // so the icons can be read and paint messages sent. SetIcon with nullptr gives back the icon
  // that was set, and the big one is then put back.
  PaintingPickerDlg() : CSetupPickerDlg("") {}
  BOOL OnInitDialog() override {
    const BOOL result = CSetupPickerDlg::OnInitDialog();
    bigIcon = SetIcon(nullptr, TRUE);
    smallIcon = SetIcon(nullptr, FALSE);
    SetIcon(bigIcon, TRUE);
    dragIcon = reinterpret_cast<HICON>(SendMessage(WM_QUERYDRAGICON));
    // Not minimised, OnPaint only hands over to CDialog, so no icon draw is recorded.
    SendMessage(WM_PAINT);  // shown normally: nothing drawn
    ShowWindow(m_hWnd, SW_MINIMIZE);
    SendMessage(WM_PAINT);
    return result;
  }
  HICON bigIcon = nullptr, smallIcon = nullptr, dragIcon = nullptr;
};

TEST_F(SetupPickerTest, TheDialogSetsItsIconsPaintsItMinimisedAndEndsBeforeItIsShown) {
  // On a non-NT platform no kind is found and LaunchInstaller returns kNoKind without starting
  // anything.
  Win32SetVersion(Version(VER_PLATFORM_WIN32_WINDOWS, 4, 10));  // nothing to start
  bool shown = false;
  // The driver would run only if the dialog were shown; EndDialog in OnInitDialog means it never
  // is.
  Win32SetModalDialogDriver([&](HWND) { shown = true; });
  PaintingPickerDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  Win32SetModalDialogDriver(nullptr);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(Win32OpenDialogs().empty());
  const HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
  EXPECT_EQ(dialog.bigIcon, icon);
  EXPECT_EQ(dialog.smallIcon, icon);
  EXPECT_EQ(dialog.dragIcon, icon);
  SIZE size{};
  ASSERT_TRUE(Win32DialogTemplateSize(GetModuleHandleW(nullptr), IDD_SETUPPICKER_DIALOG, &size));
  const auto draws = Win32IconDraws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].icon, icon);
  // The single draw is the minimised paint, centred in the client area with a 32-pixel icon as
  // OnPaint computes it, rounding up the half of an odd remainder.
  EXPECT_EQ(draws[0].x, (size.cx - 32 + 1) / 2);
  EXPECT_EQ(draws[0].y, (size.cy - 32 + 1) / 2);
  EXPECT_EQ(dialog.Outcome(), LaunchOutcome::kNoKind);
}

// The real program, copied into a package folder with a blank in its name and
// started from another working directory.
TEST_F(SetupPickerTest, TheProgramStartsTheInstallerBesideItAndEndsWithoutWaiting) {
  const std::string package = scratch_.Path() + "/Quorvel CD";
  const std::string program = package + "/setuppicker";
  // The copy sits in a folder with a blank in its name and is later started from the scratch
  // folder, so a decoy below the working directory would be found if the lookup used it.
  ASSERT_TRUE(CopyProgram(SETUPPICKER_PATH, program));
  // This machine: Windows 6.1, 64-bit.
  const std::string installer = package + "/Driver/Vista_x64/Setup.exe";
  WriteMarkerProgram(installer, "0", true);
  const std::string decoy = scratch_.Path() + "/Driver/Vista_x64/Setup.exe";
  WriteMarkerProgram(decoy);

  std::string line = "setuppicker /quiet \"C:\\Program Files\\Quorvel\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // The quoted "C:\Program Files\Quorvel" must arrive as one argument, without its quotes.
  ASSERT_TRUE(CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             scratch_.Path().c_str(), &startup, &process));
  // The installer goes on only once the gate opens: a picker that waited for it would not end.
  const DWORD ended = WaitForSingleObject(process.hProcess, 20000);
  // The gate is opened whatever the wait gave, so the installer can end even when the picker is
  // still running.
  OpenGate(installer);
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  // If the bounded wait timed out, this waits for the picker's real end before its exit code is
  // read.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 99;
  EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(WaitForMarker(installer, 10000), "2\n/quiet\nC:\\Program Files\\Quorvel\n");
  EXPECT_EQ(ReadMarker(decoy), "");
}

}  // namespace
