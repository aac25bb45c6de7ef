// Test double for the stream's side of a DMA channel: an IDmaChannel whose
// hardware position the test sets, which records every slot it is asked to
// program (with the position at that moment), and whose Start and Reset can
// fail or run a hook (an interrupt arriving while the port is reset).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "driver/bridge/dma_channel.h"

class ScriptedDmaChannel : public IDmaChannel {
 public:
  // A walk of the ring that never ends programs slots for ever: after this
  // many calls the test program stops rather than hang.
  static constexpr size_t kRunaway = 100000;

  struct Programmed {
    uint32_t slot;
    uint32_t position;  // where the hardware was
    DmaBufferDescriptor descriptor;
  };

  ScriptedDmaChannel(uint32_t slots, uint32_t vector) : slots_(slots), vector_(vector) {}

  DrvStatus GetStreamTypes(uint32_t* types) override {
    *types = DmaStreamType::TransportStream;
    return Status::Ok;
  }
  DrvStatus GetBufferLayout(uint32_t, uint32_t, DmaBufferLayout* out) override {
    *out = {slots_, vector_};
    return Status::Ok;
  }
  DrvStatus GetPosition(uint32_t* slot) override {
    *slot = position;
    return Status::Ok;
  }
  DrvStatus SetFormat(const DmaChannelFormat*) override { return Status::Ok; }
  DrvStatus Start() override { return startResult; }
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override {
    programmed.push_back({slot, position, *descriptor});
    if (programmed.size() > kRunaway) {
      ADD_FAILURE() << "the stream walks its ring without end";
      std::abort();
    }
    return Status::Ok;
  }
  DrvStatus Reset() override {
    if (onReset) onReset();
    return resetResult;
  }
  DrvStatus Stop() override { return Status::Ok; }
  DrvStatus ApplyFormat(const DmaChannelFormat*) override { return Status::Ok; }

  uint32_t position = 0;
  DrvStatus startResult = Status::Ok;
  DrvStatus resetResult = Status::Ok;
  std::function<void()> onReset;
  std::vector<Programmed> programmed;

 private:
  uint32_t slots_;
  uint32_t vector_;
};
