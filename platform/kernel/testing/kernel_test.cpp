#include "platform/kernel/testing/kernel_test.h"

#include <cstdlib>

KernelWorldOptions KernelTest::WorldOptions() const {
  KernelWorldOptions options;
  if (const char* seed = std::getenv("TVB_KERNEL_SEED")) options.seed = std::strtoull(seed, nullptr, 0);
  return options;
}

void KernelTest::SetUp() {
  world_ = std::make_unique<KernelWorld>(WorldOptions());
}

void KernelTest::TearDown() {
  for (const auto& error : world_->TakeErrors()) ADD_FAILURE() << "kernel verifier: " << error;
  KernelLeftovers left = world_->Leftovers();
  if (!left.Empty()) ADD_FAILURE() << "test left kernel objects behind:\n" << left.detail;
  world_.reset();
}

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
