// Time, version, trace output, registry, modules, processes and power calls of
// the user-mode stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/kernel/registry_store.h"
#include "platform/win32/host.h"
#include "platform/win32/windows.h"

namespace {

// Installs a manual clock 5 ms short of the 32-bit limit, so advancing by 10 lands at 0xFFFFFFFA +
// 10 = 0x100000004. The 32-bit count keeps only the low word, 4, while the 64-bit count keeps all
// of it. Clearing the clock afterwards returns to real time.
TEST(Win32TimeTest, TickCountFollowsTheInjectedClockAndWraps) {
  Win32ManualClock clock(0xFFFFFFFFull - 5);
  Win32SetClock(&clock);
  const DWORD before = GetTickCount();
  clock.Advance(10);
  const DWORD after = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFFAu);
  EXPECT_EQ(after, 4u);  // 49.7 days: the 32-bit count wraps, the 64-bit one does not
  EXPECT_LT(after, before);
  EXPECT_EQ(GetTickCount64(), 0x100000004ull);
  Win32SetClock(nullptr);
  const DWORD a = GetTickCount();
  Sleep(20);
  // Subtracting in DWORD keeps the elapsed time right even if the real count wraps during the
  // sleep; 19 rather than 20 leaves one millisecond of slack.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - a), 19u);
}

// Each row is a, b, c and the expected a * b / c, rounded to nearest with halves away from zero:
// 384 * 10000000 / 44100 = 87074.83 gives 87075, 5 / 2 gives 3 and -5 / 2 gives -3. A zero
// divisor, or a result beyond the int range such as 0x40000000 * 4 / 2 = 0x80000000, gives -1. The
// last row shows the product is kept wide, so 0x7FFFFFFF squared divided by 0x7FFFFFFF comes back
// whole.
TEST(Win32TimeTest, MulDivRoundsAndRefuses) {
  struct Row {
    int a, b, c, expected;
  } rows[] = {
      {1152, 10000000, 48000, 240000},
      {384, 10000000, 44100, 87075},
      {1152, 10000000, 44100, 261224},
      {5, 1, 2, 3},
      {-5, 1, 2, -3},
      {5, -1, 2, -3},
      {7, 1, 0, -1},
      {0x7FFFFFFF, 2, 1, -1},
      {0x40000000, 4, 2, -1},
      {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  // The streamed inputs label a failing row in the test output.
  for (const Row& r : rows) EXPECT_EQ(MulDiv(r.a, r.b, r.c), r.expected) << r.a << " " << r.b << " " << r.c;
}

// GetVersionExA reports the version set through Win32SetVersion and fills as much of the record as
// the size the caller puts in dwOSVersionInfoSize.
TEST(Win32VersionTest, RecordsByTheirSizeAndChosenVersion) {
  Win32Version v;
  v.major = 5;
  v.minor = 1;
  Win32SetVersion(v);
  // The extended record goes through the basic pointer type; its size field tells the call it may
  // fill the extra members.
  OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof(ex);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(ex.szCSDVersion, "Service Pack 1");
  OSVERSIONINFOA basic{};
  // A size that matches neither record is refused.
  basic.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&basic));
  // failExtended makes only the extended-size request fail, while the basic size still succeeds,
  // as a caller falling back to the smaller record needs.
  v.failExtended = true;
  Win32SetVersion(v);
  EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
  basic.dwOSVersionInfoSize = sizeof(basic);
  EXPECT_TRUE(GetVersionExA(&basic));
  OSVERSIONINFOW wide{};
  wide.dwOSVersionInfoSize = sizeof(wide);
  // The wide form returns the same service pack text as UTF-16.
  EXPECT_TRUE(GetVersionExW(&wide));
  EXPECT_EQ(wide.szCSDVersion[0], u'S');
  // Restoring a default Win32Version keeps later tests from seeing 5.1.
  Win32SetVersion(Win32Version{});
}

// The sink gets each string as written, the wide one converted to narrow; once the sink is
// cleared, "lost" is not delivered to the old one.
TEST(Win32DebugTest, OutputGoesToTheSink) {
  std::vector<std::string> lines;
  Win32SetDebugSink([&](const std::string& text) { lines.push_back(text); });
  OutputDebugStringA("one\n");
  OutputDebugStringW(u"two");
  Win32SetDebugSink(nullptr);
  OutputDebugStringA("lost");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two"}));
}

// Resets the shared registry before and after each test, so keys made by one test never reach
// another, even after a failed assertion.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Win32ResetRegistry(); }
  void TearDown() override { Win32ResetRegistry(); }
};

TEST_F(Win32RegistryTest, ValuesRoundTripInBothFacesAndShareTheStore) {
  HKEY key;
  DWORD disposition = 0;
  // On a fresh tree the key is new, so the disposition must be REG_CREATED_NEW_KEY.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const DWORD value = 6000;
  EXPECT_EQ(RegSetValueExW(key, u"BitRate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  // A null value name sets the key's default value; the size 2 counts the "1" and its terminator.
  EXPECT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);
  RegCloseKey(key);
  // The kernel side sees the same tree.
  {
    // The store is held under its recursive mutex for as long as the Key pointer is used.
    std::lock_guard<std::recursive_mutex> lock(registry_store::Mutex());
    // HKEY_LOCAL_MACHINE appears under its native path form, and the value is found as "bitrate",
    // so value names are kept in lower case in the store.
    registry_store::Key* k = registry_store::Find(u"\\Registry\\Machine\\Software\\Quorvel\\VE", false);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->values.at(u"bitrate").type, REG_DWORD);
  }
  // Opening with an all-lowercase path shows that key names match without regard to case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\quorvel\\ve", 0, KEY_READ, &key), ERROR_SUCCESS);
  char text[8];
  DWORD size = sizeof(text), type = 0;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, "1");
  DWORD read = 0;
  // A 2-byte buffer is too small for the DWORD: the call answers ERROR_MORE_DATA and sets size to
  // the 4 bytes needed, which the next call reuses.
  size = 2;
  EXPECT_EQ(RegQueryValueExW(key, u"BitRate", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(key, u"BitRate", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(read, 6000u);
  // Even with no data buffer, a missing name is reported as absent.
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Opened for reading: no writing.
  EXPECT_EQ(RegSetValueExW(key, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

// Keys made under HKEY_CLASSES_ROOT land under HKEY_LOCAL_MACHINE\Software\Classes, as the open
// through HKLM shows.
TEST_F(Win32RegistryTest, ClassesRootAndDeletion) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{X}", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{X}"), ERROR_ACCESS_DENIED);  // has a subkey
  // A handle to the subkey stays open across the tree deletion, to check that such a handle stops
  // working.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\InprocServer32", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{X}"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_NE(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_SUCCESS);  // deleted under it
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// Saves the registry to a file, resets it to empty and loads it back, checking that a DWORD value
// survives the round trip.
TEST_F(Win32RegistryTest, SavesAndLoadsForHostPrograms) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\Quorvel\\VideoEnc", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD n = 15;
  RegSetValueExW(key, u"GOP_N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
  RegCloseKey(key);
  // mkdtemp replaces the XXXXXX in place, so dir then names the new directory that is used and
  // removed below.
  char dir[] = "/tmp/win32regXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/registry.txt";
  ASSERT_TRUE(Win32SaveRegistry(file));
  Win32ResetRegistry();
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\Quorvel\\VideoEnc", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  ASSERT_TRUE(Win32LoadRegistry(file));
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\Quorvel\\VideoEnc", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD read = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"GOP_N", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(read, 15u);
  RegCloseKey(key);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(Win32ModuleTest, ProgramModuleAndItsPath) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  // Four characters are far fewer than any real path needs, which forces the truncated case.
  WCHAR path[4];
  EXPECT_EQ(GetModuleFileNameW(self, path, 4), 4u);  // cut to size - 1 and terminated
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(path[3], 0);
  char full[4096];
  const DWORD n = GetModuleFileNameA(self, full, sizeof(full));
  EXPECT_GT(n, 0u);
  // The full path names the test executable itself.
  EXPECT_NE(std::string(full).find("platform_win32_test"), std::string::npos);
  // A library that cannot be loaded gives null and ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Win32ModuleTest, ProgramPathCanBeChosen) {
  char real[4096];
  // The real path is read first, so the reset can be checked against it.
  const DWORD n = GetModuleFileNameA(nullptr, real, sizeof(real));
  ASSERT_GT(n, 0u);
  Win32SetProgramPath("/tmp/Setup Disk/setuppicker.exe");
  char path[MAX_PATH];
  // 31 is the length of "/tmp/Setup Disk/setuppicker.exe" without its terminator: 5 + 11 + 15
  // characters.
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, MAX_PATH), 31u);
  EXPECT_STREQ(path, "/tmp/Setup Disk/setuppicker.exe");
  // The file name of the chosen path also finds the program module.
  EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleA("setuppicker.exe"));
  // An empty path undoes the choice, and the real path comes back.
  Win32SetProgramPath("");
  EXPECT_EQ(GetModuleFileNameA(nullptr, path, MAX_PATH), n);
  EXPECT_STREQ(path, real);
}

// Each row sets a machine description and states whether kernel32.dll is found, whether it exports
// GetSystemWow64DirectoryW, and what the export returns with which last error. With all three
// flags set the call returns 19. A false third flag fails it with ERROR_CALL_NOT_IMPLEMENTED, and
// a fourth member fails it with that error. A false second flag hides the export, and a false
// first flag hides the module.
TEST(Win32ModuleTest, Kernel32ExportFollowsTheMachine) {
  using Wow64Fn = UINT (*)(LPWSTR, UINT);
  struct Row {
    Win32Machine machine;
    bool module, function;
    UINT result;
    DWORD error;
  } rows[] = {
      {{true, true, true}, true, true, 19, 0},
      {{true, true, false}, true, true, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {{true, true, true, ERROR_ACCESS_DENIED}, true, true, 0, ERROR_ACCESS_DENIED},
      {{true, false, false}, true, false, 0, 0},
      {{false, false, false}, false, false, 0, 0},
  };
  for (const Row& r : rows) {
    Win32SetMachine(r.machine);
    HMODULE k = GetModuleHandleA("kernel32.dll");
    EXPECT_EQ(k != nullptr, r.module);
    if (k == nullptr) continue;
    // The pointer passes through void* to convert from the FARPROC type.
    auto fn =
        reinterpret_cast<Wow64Fn>(reinterpret_cast<void*>(GetProcAddress(k, "GetSystemWow64DirectoryW")));
    EXPECT_EQ(fn != nullptr, r.function);
    if (fn == nullptr) continue;
    WCHAR buffer[260];
    // Clearing the last error first means a zero result is checked against an error set by this
    // call alone.
    SetLastError(0);
    EXPECT_EQ(fn(buffer, 260), r.result);
    if (r.result == 0) {
      EXPECT_EQ(GetLastError(), r.error);
    }
  }
  // Restores the default machine description for later tests.
  Win32SetMachine(Win32Machine{});
}

// Each test gets a fresh temporary directory holding Driver/Setup.exe. It is a shell script that
// writes each argument it gets, in brackets on its own line, to args.txt beside itself, and exits
// with 7.
class Win32ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/win32procXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    mkdir((dir_ + "/Driver").c_str(), 0755);
    script_ = dir_ + "/Driver/Setup.exe";
    // The redirection covers the whole loop, so args.txt is created, empty if need be, even when
    // no arguments are given.
    std::ofstream(script_)
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n"
           "exit 7\n";
    chmod(script_.c_str(), 0755);
  }
  // Removes the directory together with everything the child wrote.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Returns the text of args.txt, or an empty string when the file cannot be opened.
  std::string Args() {
    std::ifstream in(dir_ + "/Driver/args.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_, script_;
};

TEST_F(Win32ProcessTest, CommandLineStartsTheHostProgramAndTheHandleSignalsItsEnd) {
  // The backslashed path maps to the host file, and the rest splits by Windows quoting rules. The
  // raw text a\\"b holds two backslashes and a quote: an even run before a quote halves to one
  // backslash and the quote only opens quoting, so the token is a\b.
  std::string line = dir_ + "\\Driver\\Setup.exe /q \"two words\" a\\\\\"b";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(Args(), "[/q]\n[two words]\n[a\\b]\n");
  // Closing the thread and process handles must release exactly two entries from the handle table.
  const size_t open = Win32OpenHandles();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(Win32OpenHandles(), open - 2);
}

TEST_F(Win32ProcessTest, ApplicationNameWithoutCommandLineGetsNoArguments) {
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessA(script_.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  // With only an application name the script runs with no arguments, so args.txt is empty.
  EXPECT_EQ(Args(), "");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A missing program fails the start with ERROR_FILE_NOT_FOUND.
  std::string missing = dir_ + "\\nothing.exe";
  EXPECT_FALSE(
      CreateProcessA(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32ProcessTest, EveryStartIsRecordedAsTheProgramMadeItAndAsTheChildSawIt) {
  Win32ClearProcessStarts();
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // With both names the application runs and the line's first token is only its own name.
  std::string line = "\"any name\" /q \"two words\"";
  ASSERT_TRUE(
      CreateProcessA(script_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(Args(), "[/q]\n[two words]\n");
  // The failing start also carries an argument, to show that it is split and recorded although
  // nothing ran.
  std::string missing = dir_ + "\\nothing.exe x";
  EXPECT_FALSE(
      CreateProcessA(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

  // The successful start and the failed one are both recorded, in call order.
  const auto starts = Win32ProcessStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].hasApplication);
  EXPECT_EQ(starts[0].application, script_);
  EXPECT_TRUE(starts[0].hasCommandLine);
  // commandLine keeps the text as it was passed, while arguments drop its first token.
  EXPECT_EQ(starts[0].commandLine, line);
  EXPECT_EQ(starts[0].program, script_);
  EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{"/q", "two words"}));
  EXPECT_TRUE(starts[0].started);
  EXPECT_FALSE(starts[1].hasApplication);
  EXPECT_EQ(starts[1].commandLine, missing);
  // program is the mapped host path, with backslashes turned to slashes, even for a start that
  // failed.
  EXPECT_EQ(starts[1].program, dir_ + "/nothing.exe");
  EXPECT_EQ(starts[1].arguments, std::vector<std::string>{"x"});
  EXPECT_FALSE(starts[1].started);
  Win32ClearProcessStarts();
  EXPECT_TRUE(Win32ProcessStarts().empty());
}

TEST(Win32PowerTest, CallsAreLoggedAndFailOnRequest) {
  Win32ClearPowerCalls();
  // Counting LocalAlloc blocks before and after shows that the scheme copy from
  // PowerGetActiveScheme is one block, which LocalFree gives back.
  const size_t blocks = Win32LocalAllocations();
  GUID* scheme = nullptr;
  ASSERT_EQ(PowerGetActiveScheme(nullptr, &scheme), ERROR_SUCCESS);
  EXPECT_EQ(Win32LocalAllocations(), blocks + 1);
  EXPECT_EQ(PowerSetActiveScheme(nullptr, scheme), ERROR_SUCCESS);
  // LocalFree returns null on success.
  EXPECT_EQ(LocalFree(scheme), nullptr);
  EXPECT_EQ(Win32LocalAllocations(), blocks);
  // A requested failure affects only the next call of that name: the second PowerSetActiveScheme
  // succeeds.
  Win32FailPowerCall("PowerSetActiveScheme", ERROR_ACCESS_DENIED);
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &other), ERROR_ACCESS_DENIED);
  EXPECT_EQ(PowerSetActiveScheme(nullptr, &other), ERROR_SUCCESS);
  // A block of another origin is no scheme copy: its release is not logged.
  LocalFree(LocalAlloc(LPTR, 16));
  // Five calls: the get, the set with the returned scheme, the LocalFree of that scheme, the
  // refused set and the successful set, each keeping the scheme it involved.
  const auto calls = Win32PowerCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].function, "PowerGetActiveScheme");
  EXPECT_EQ(calls[1].function, "PowerSetActiveScheme");
  EXPECT_TRUE(calls[1].scheme == calls[0].scheme);
  EXPECT_EQ(calls[2].function, "LocalFree");
  EXPECT_TRUE(calls[2].scheme == calls[0].scheme);
  EXPECT_EQ(calls[3].result, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(calls[4].scheme == other);
  Win32ClearPowerCalls();
}

}  // namespace
