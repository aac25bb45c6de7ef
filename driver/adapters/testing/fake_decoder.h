// A recording stand-in of the decoder layer's factories for tests that
// assemble a driver without the real decoder layer. Every table it makes is
// allocated from the pool like the real ones; each entry records its call
// (with the IRQL it ran at) and answers a scripted result. The A/V decoder's
// device table hands out the chip access it was made with and makes a bus
// switch that sets and clears the decoder's silent-I2C bit (register 0x523,
// bit 0) through that access, over the real bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/os/decoder_interfaces.h"

namespace fake_decoder {

inline constexpr uint16_t kSilentI2cRegister = 0x523;
inline constexpr uint8_t kSilentI2cEnable = 0x01;

struct Call {
  std::string entry;  // "Video.SetInput", "Factory.Audio", ...
  std::vector<int64_t> args;
  uint8_t irql = 0;
};

// A subscriber of the fake event table; its handle is `handle` taken as a
// subscription pointer.
struct Subscriber {
  uint32_t id;
  tmDecoderEventCallback callback;
  void* user;
  uintptr_t handle;
};

struct State {
  // Factory results by name ("Device", "Event", "Video", "Audio", "RC"); a
  // failing factory leaves its table allocated in *out, as the caller must
  // expect.
  std::map<std::string, uint32_t> factoryResults;
  // Entry results by entry name; 0 when not scripted.
  std::map<std::string, uint32_t> results;
  // Values the getters give out by entry name.
  std::map<std::string, int64_t> values;
  // Filled by Audio.GetCapabilities and Video.GetSettingRange.
  tmDecoderHalCstRange range{};
  // Called by Event.HandleEvent(0) (the decoder servicing its interrupt).
  std::function<void()> onHandleEvent;
  // Sees every call as it is recorded.
  std::function<void(const Call&)> onCall;
  std::vector<Call> calls;
  std::vector<ComponentDescriptor> factoryDescriptors;
  std::vector<uint32_t> audioFmPaths;
  // Live subscriptions of the event tables, in order.
  std::vector<Subscriber> subscribers;
  uintptr_t nextHandle = 0x10;
  int liveTables = 0;
  int liveSwitches = 0;

  size_t Count(const std::string& entry) const;
  std::vector<Call> CallsOf(const std::string& entry) const;
};

// The one state all fake tables record into; Reset before each test.
State& Fake();
void Reset();

// Calls every subscriber of `id` as the decoder's event table would (also
// what Event.HandleEvent(id) does for an id other than 0).
void Raise(uint32_t id);

// Tables made without a factory, for tests of the core's adapters.
tmDecoderVideoCInterface* MakeVideoTable();
tmDecoderAudioCInterface* MakeAudioTable();
tmDecoderEventCInterface* MakeEventTable();
// DeInit and free.
void FreeTable(tmDecoderVideoCInterface* table);
void FreeTable(tmDecoderAudioCInterface* table);
void FreeTable(tmDecoderEventCInterface* table);

}  // namespace fake_decoder
