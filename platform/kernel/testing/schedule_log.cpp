// Linked into every test program that runs on the simulated machine. When
// TVB_SCHEDULE_LOG names a file, each test whose run the schedule seed
// decided (a scheduling step with more than one thread ready, a host thread
// finding the CPU taken, a seeded draw of the test's own) adds a line there:
// "<program> <suite>.<test>". A test without one runs the same way under every
// seed, so a sweep over other seeds runs only the tests listed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/kernel/world.h"

namespace {

std::string ProgramPath() {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return argv0;
}

class ScheduleLog : public ::testing::EmptyTestEventListener {
 public:
  explicit ScheduleLog(std::string path) : path_(std::move(path)), program_(ProgramPath()) {}

  void OnTestStart(const ::testing::TestInfo&) override { before_ = KernelWorld::ScheduleChoicesInProcess(); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (KernelWorld::ScheduleChoicesInProcess() == before_) return;
    const std::string line = program_ + " " + info.test_suite_name() + "." + info.name() + "\n";
    // One write per line on an appending file: test processes run in
    // parallel and their lines must not interleave.
    if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

 private:
  std::string path_;
  std::string program_;
  uint64_t before_ = 0;
};

const bool g_installed = [] {
  const char* path = std::getenv("TVB_SCHEDULE_LOG");
  if (path == nullptr || *path == '\0') return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScheduleLog(path));
  return true;
}();

}  // namespace
