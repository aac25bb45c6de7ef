// launch64 in-process (what it starts, that it waits, that it closes what it
// opened) and as the real program.
#include "setup/launch64.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/host.h"
#include "platform/win32/windows.h"
#include "setup/testing/scratch_folder.h"

namespace {

// Each test starts and ends with the record of process starts emptied, so the starts it reads are
// only its own.
class Launch64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    Win32ClearProcessStarts();
  }
  void TearDown() override { Win32ClearProcessStarts(); }
  // Puts "launch64" first as argv[0], so the strings given become argv[1] onward; the char
  // pointers point into args, which outlives the call.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "launch64");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return Launch64Main(static_cast<int>(argv.size()), argv.data());
  }
  ScratchFolder scratch_;
};

TEST_F(Launch64Test, StartsTheFirstArgumentAloneWaitsForItAndClosesItsHandles) {
  namespace fs = std::filesystem;
  const std::string folder = scratch_.Path() + "/tools";
  const std::string child = folder + "/a.exe";
  // The child lies in its own folder, so a bare name can only be found there when that folder is
  // the working directory.
  WriteMarkerProgram(child, "0.2");
  struct Row {
    const char* name;
    std::string workingDirectory;
    std::string program;
  } rows[] = {
      {"a full path", "", child},
      // A bare name is found in the working directory, as the application name always is.
      {"a bare name", folder, "a.exe"},
  };
  // The working directory is restored right after each run, so the next row and later tests start
  // where this one began.
  const auto cwd = fs::current_path();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Win32ClearProcessStarts();
    fs::remove(folder + "/marker.txt");
    // The count of open handles before the run must come back unchanged: launch64 closed both
    // handles it got from the start.
    const size_t handles = Win32OpenHandles();
    if (!row.workingDirectory.empty()) fs::current_path(row.workingDirectory);
    // "b" and "c" are given but must not reach the child: its marker reads "0\n", that is, no
    // arguments. Two arguments would read as "2\n" followed by each one on its own line.
    const int code = Run({row.program, "b", "c"});
    fs::current_path(cwd);
    EXPECT_EQ(code, 0);
    // The child wrote its marker just before it ended: present once launch64 is back.
    EXPECT_EQ(ReadMarker(child), "0\n");
    EXPECT_EQ(Win32OpenHandles(), handles);
    const auto starts = Win32ProcessStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].hasApplication);
    // The application name is recorded as it was passed, a bare name unchanged, not resolved to a
    // full path.
    EXPECT_EQ(starts[0].application, row.program);
    EXPECT_FALSE(starts[0].hasCommandLine);
    EXPECT_TRUE(starts[0].arguments.empty());
    EXPECT_TRUE(starts[0].started);
  }
}

// With argv holding only its own name, launch64 returns before any start; with a missing program
// the start is tried, fails, and still ends in 0 with no handle left open.
TEST_F(Launch64Test, WithoutAnArgumentOrAProgramItEndsAtOnceWithZero) {
  EXPECT_EQ(Run({}), 0);
  EXPECT_TRUE(Win32ProcessStarts().empty());
  const size_t handles = Win32OpenHandles();
  EXPECT_EQ(Run({scratch_.Path() + "/missing.exe", "b"}), 0);
  EXPECT_EQ(Win32OpenHandles(), handles);
  const auto starts = Win32ProcessStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].started);
}

// The real program, started as the installation package would start it.
TEST_F(Launch64Test, TheProgramWaitsForItsChildAndAlwaysExitsZero) {
  // The blank in the folder name is kept whole only because the row's arguments quote the path.
  const std::string child = scratch_.Path() + "/with space/a.exe";
  WriteMarkerProgram(child, "0.2");
  struct Row {
    const char* name;
    std::string arguments;
    bool childRuns;
  } rows[] = {
      {"no argument", "", false},
      {"a missing program", "\"" + scratch_.Path() + "/missing.exe\"", false},
      {"a child and an ignored argument", "\"" + child + "\" b", true},
  };
  // Rows that do not run the child come first: no marker is removed between rows, so an empty
  // marker holds only until the child's row.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string line = "launch64 " + row.arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(LAUNCH64_PATH, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(ReadMarker(child), row.childRuns ? "0\n" : "");
  }
}

}  // namespace
