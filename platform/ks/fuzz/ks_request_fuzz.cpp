// libFuzzer target: outside input into the kernel-streaming dispatcher (see
// platform/ks/testing/ks_fuzz.h). A verifier error or a live object the
// input should have left ends the run.
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/world.h"
#include "platform/ks/testing/ks_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KernelWorld* world = new KernelWorld();
  static KsFuzzTarget* target = new KsFuzzTarget();
  target->Run(data, size);
  for (const auto& error : world->TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
