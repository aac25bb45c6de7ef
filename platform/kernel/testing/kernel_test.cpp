/*
 * Runs the life of a KernelTest test. SetUp builds a KernelWorld from WorldOptions and records its
 * seed and processor count. TearDown reports verifier errors nobody took and kernel objects left
 * behind, destroys the machine, and after any failure adds the command line that replays that
 * seed. ExpectErrors takes the errors a test expects, so TearDown does not report them.
 */
#include "platform/kernel/testing/kernel_test.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// argv[0] is the first NUL-separated field of /proc/self/cmdline.
std::string ProgramPath() {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return argv0.empty() ? "<test program>" : argv0;
}

}  // namespace

KernelWorldOptions KernelTest::WorldOptions() const {
  return {};  // the seed from TVB_KERNEL_SEED when set
}

void KernelTest::SetUp() {
  KernelWorldOptions options = WorldOptions();
  // The seed and processor count are kept apart from the machine because they are printed after
  // world_ has been destroyed.
  seed_ = options.seed;
  processors_ = options.processors;
  world_ = std::make_unique<KernelWorld>(options);
}

void KernelTest::TearDown() {
  for (const auto& error : world_->TakeErrors()) ADD_FAILURE() << "kernel verifier: " << error;
  KernelLeftovers left = world_->Leftovers();
  if (!left.Empty()) ADD_FAILURE() << "test left kernel objects behind:\n" << left.detail;
  world_.reset();
  if (HasFailure()) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ADD_FAILURE() << "kernel schedule seed " << seed_ << (processors_ > 1 ? " on two processors" : "")
                  << "; replay with:\n  " << (processors_ > 1 ? "TVB_KERNEL_CPUS=2 " : "")
                  << "TVB_KERNEL_SEED=" << seed_ << " " << ProgramPath() << " --gtest_filter='"
                  << info->test_suite_name() << "." << info->name() << "'";
  }
}

// One error may match several fragments. An error that matches none fails the test, and so does a
// fragment that no error matches.
void KernelTest::ExpectErrors(const std::vector<std::string>& fragments) {
  std::vector<std::string> errors = world_->TakeErrors();
  std::vector<bool> matched(fragments.size(), false);
  for (const auto& error : errors) {
    bool found = false;
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (error.find(fragments[i]) != std::string::npos) {
        matched[i] = true;
        found = true;
      }
    }
    if (!found) ADD_FAILURE() << "unexpected kernel verifier error: " << error;
  }
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (!matched[i])
      ADD_FAILURE() << "expected a kernel verifier error containing \"" << fragments[i] << "\"";
  }
}
