// libFuzzer target: captured buffers into the variant-5 encoder's in-place
// packet stripping (see driver/frontend/testing/strip_input.h). Each input
// runs on a fresh secondary channel, which makes no chip traffic.
#include <cstdio>
#include <cstdlib>

#include "driver/frontend/encoder_chip_type5.h"
#include "driver/frontend/testing/strip_input.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"
#include "platform/kernel/world.h"

namespace {

class CIdleBus : public II2cBus {
 public:
  DrvStatus SetSpeed(uint32_t) override { return Status::Ok; }
  DrvStatus Write(uint8_t, const uint8_t*, uint32_t) override { return Status::Ok; }
  DrvStatus WriteRead(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t) override { return Status::Ok; }
};

class CIdleGpio : public IGpio {
 public:
  DrvStatus WritePin(uint8_t, uint8_t) override { return Status::Ok; }
  DrvStatus ReadPin(uint8_t, uint8_t*) override { return Status::Ok; }
  DrvStatus ReadControl(uint32_t*) override { return Status::Ok; }
  DrvStatus WriteControlMasked(uint32_t, uint32_t) override { return Status::Ok; }
  DrvStatus WriteOutputsMasked(uint32_t, uint32_t) override { return Status::Ok; }
  DrvStatus ReadInputsMasked(uint32_t, uint32_t*) override { return Status::Ok; }
  DrvStatus Configure(uint32_t, const void*) override { return Status::Ok; }
  DrvStatus Reserved1() override { return Status::NotSupported; }
  DrvStatus Reserved2() override { return Status::NotSupported; }
  DrvStatus Reserved3() override { return Status::NotSupported; }
};

// Prints the reason and aborts, which libFuzzer records as a crash on the current input;
// StripInput gets it as its failure callback.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "packet stripping: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // These statics are built on the first input and shared by every later one; the world is never
  // deleted.
  static KernelWorld* world = new KernelWorld();
  static COsServices* services = new COsServices(nullptr, nullptr);
  static CIdleBus bus;
  static CIdleGpio gpio;
  static const uint8_t config[] = {0x01, 11};  // secondary channel, reset pin 11
  static const EncoderDescriptor descriptor{5, 0x20, uint8_t(sizeof config), config};

  // A fresh channel per input, so channel state from one input never reaches the next.
  auto* channel = new CEncoderChipType5(&descriptor, &bus, &gpio, services);
  if (channel == nullptr || channel->ConstructionStatus() != Status::Ok) Fail("no channel");
  StripInput(channel, data, size, Fail);
  delete channel;
  // Runs after the channel is gone, so errors the kernel world collected during this input,
  // teardown included, abort with this input.
  for (const auto& error : world->TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
