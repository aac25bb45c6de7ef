// KernelTest: a GoogleTest fixture that gives each test a fresh simulated
// machine and fails the test if it leaves a pool block, thread, timer, DPC,
// handle, locked MDL or DMA adapter behind, or raised a verifier error it did
// not take with TakeErrors().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/world.h"

class KernelTest : public ::testing::Test {
 protected:
  // Override to change the seed, tracing or pacing of a fixture. The default
  // seed comes from TVB_KERNEL_SEED when set, so a whole suite can be run
  // under other schedules; a failing test names its seed and the command line
  // that replays it.
  virtual KernelWorldOptions WorldOptions() const;

  void SetUp() override;
  void TearDown() override;

  KernelWorld& World() { return *world_; }

  // Takes the verifier errors reported so far; each must contain one of the
  // expected fragments, in any order, and each fragment must be matched.
  void ExpectErrors(const std::vector<std::string>& fragments);
  std::vector<std::string> TakeErrors() { return world_->TakeErrors(); }

 private:
  std::unique_ptr<KernelWorld> world_;
  uint64_t seed_ = 0;
  int processors_ = 1;
};

// For tests that state what one processor does (a DPC queued at DISPATCH_LEVEL
// runs the moment the IRQL drops, not on the other processor; a DPC queued
// stays queued until then): one processor whatever TVB_KERNEL_CPUS says.
class OneProcessorKernelTest : public KernelTest {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = KernelTest::WorldOptions();
    options.processors = 1;
    return options;
  }
};

// For tests that run machines of their own choosing one after another: two
// processors and the default seed until Restart picks others.
class RestartableKernelTest : public KernelTest {
 protected:
  KernelWorldOptions WorldOptions() const override { return options_; }
  // A fresh machine with this seed and processor count.
  void Restart(uint64_t seed, int processors) {
    TearDown();
    options_.seed = seed;
    options_.processors = processors;
    SetUp();
  }

 private:
  KernelWorldOptions options_ = [] {
    KernelWorldOptions o;
    o.processors = 2;
    return o;
  }();
};
