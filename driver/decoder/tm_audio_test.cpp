// The audio HAL on the card: creation, open with and without registry
// defaults, the settings entries, power-up replay and the standard event.
#include "driver/decoder/tm_audio.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/decoder/testing/audio_rc_on_card.h"
#include "driver/decoder/tm_high_latency.h"
#include "driver/decoder/tmhw_audio_7136.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
namespace AudioStatus = tmhwAudio7136Status;

// A board's audio configuration: sources 6 and 7 through the paired
// selector (source 8's selector names nothing), sources 1-5 and 9 to
// outputs 20 and 22, decoder input 1 to 20, 23 and 24, input 2 to 20 and 25.
std::vector<uint8_t> AudioBoardConfig(uint32_t variant = kClockVariant32110) {
  std::vector<uint8_t> c = {0, 1, 2, 0x05, 0, 0x19, 0x21, 1, 2, 1, 0, 1, 2, 3, 2, 20, 22, 23, 26, 5};
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(variant >> (8 * i)));
  c.resize(28, 0);
  return c;
}

class AudioOnCard : public AudioRcOnCard {
 protected:
  void Open(uint32_t versionCode = kSaa7136CodeC, uint32_t fmPath = kAudioKeepFmPath) {
    OpenDevice(versionCode, kClockVariant32110);
    MakeAudio(AudioBoardConfig(), fmPath);
    ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
    Chip().ClearLog();
  }
  // Registers written on the bus since the last ClearLog (port addresses
  // left out), consecutive repeats collapsed.
  std::vector<uint32_t> Written() {
    std::vector<uint32_t> out;
    for (const Access& a : Chip().Log()) {
      if (a.path != Path::Bus || !a.write || a.reg == 0x7A0) continue;
      if (out.empty() || out.back() != a.reg) out.push_back(a.reg);
    }
    return out;
  }
  bool NothingWritten() { return Written().empty(); }
};

TEST_F(AudioOnCard, FactoryChecksAndInstanceTable) {
  tmDecoderAudioCInterface* t = nullptr;
  ComponentDescriptor c = AudioComponent(AudioBoardConfig());
  EXPECT_EQ(tmDecoderFct_Audio(nullptr, &t, 255), 40u);
  EXPECT_EQ(tmDecoderFct_Audio(&c, nullptr, 255), 40u);
  ComponentDescriptor wrongId = AudioComponent(AudioBoardConfig(), 2);
  t = reinterpret_cast<tmDecoderAudioCInterface*>(1);
  EXPECT_EQ(tmDecoderFct_Audio(&wrongId, &t, 255), 19u);
  EXPECT_EQ(t, nullptr);
  // Fifteen instances, shared by all cards; the sixteenth is refused.
  std::vector<tmDecoderAudioCInterface*> tables;
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(tmDecoderFct_Audio(&c, &t, 255), 0u);
    tables.push_back(t);
  }
  EXPECT_EQ(tmDecoderFct_Audio(&c, &t, 255), 19u);
  EXPECT_EQ(tmDecoderHalCst_AudioInstances(), 15u);
  for (auto* table : tables) {
    EXPECT_EQ(table->DeInit(table), 0u);
    PoolFree(table);
  }
  // Every entry refuses before Open.
  MakeAudio(AudioBoardConfig());
  int32_t value = 0;
  uint32_t u = 0;
  EXPECT_EQ(audio->SetVolume(audio, 1, 0), 15u);
  EXPECT_EQ(audio->SetSource(audio, 0), 15u);
  EXPECT_EQ(audio->SetFormat(audio, 1), 15u);
  EXPECT_EQ(audio->GetStatus(audio, 0, &value), 15u);
  EXPECT_EQ(audio->GetSource(audio, &u), 15u);
  EXPECT_EQ(audio->Close(audio), 15u);
  // Never given a register access: the core's initialisation refuses.
  EXPECT_EQ(audio->SetPowerState(audio, 0), AudioStatus::NullPointer);
  EXPECT_EQ(audio->GetPowerState(audio, &value), 0u);
  // The device must be open.
  MakeDevice(kClockVariant32110);
  EXPECT_EQ(audio->Open(audio, &interfaces), 17u);
  EXPECT_EQ(audio->Open(audio, nullptr), 40u);
  interfaces.Device = nullptr;
  EXPECT_EQ(audio->Open(audio, &interfaces), 17u);
  interfaces.Device = device;
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  EXPECT_EQ(audio->Open(audio, &interfaces), 0u);
  EXPECT_EQ(audio->Open(audio, &interfaces), 13u);
}

// Only the decoder's own device table, open, names the chip to open on.
TEST_F(AudioOnCard, OpenOverADeviceTableNotTheDecodersIs17) {
  OpenDevice(kSaa7136CodeC, kClockVariant32110);
  MakeAudio(AudioBoardConfig());
  tmDeviceCInterface other = *device;
  other.DeInit = [](tmDeviceCInterface*) -> uint32_t { return 0; };
  tmDecoderInterfaces record = interfaces;
  record.Device = &other;
  Chip().ClearLog();
  EXPECT_EQ(audio->Open(audio, &record), 17u);
  EXPECT_TRUE(Chip().Log().empty());
  int32_t mute = 0;
  EXPECT_EQ(audio->GetMute(audio, &mute), 15u);
}

// A board that gives fewer than 28 bytes: the rest reads as 0, not as what
// lies behind the board's bytes (here a chip variant of 32110, which would
// pick the first initialisation table).
TEST_F(AudioOnCard, AShortConfigurationEndsWithTheBoardsBytes) {
  OpenDevice(kSaa7136CodeC, kClockVariant32110);
  ComponentDescriptor component = AudioComponent(AudioBoardConfig(kClockVariant32110));
  component.size = uint8_t(kComponentDescriptorBaseSize + 20);
  ASSERT_EQ(tmDecoderFct_Audio(&component, &audio, kAudioKeepFmPath), 0u);
  interfaces.Audio = audio;
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  EXPECT_EQ(Field(0x7AE, 0, 22), 0x231188u);  // the second table: variant 0
  EXPECT_EQ(Field(0x7BA, 0, 22), 0x22D828u);
}

TEST_F(AudioOnCard, DefaultsWithoutARegistry) {
  Chip().SetVersionCode(kSaa7136CodeC);
  Open();
  EXPECT_EQ(Field(0x678, 0, 20), 6u);  // decoder level 6, the others 0
  EXPECT_EQ(Field(0x67C, 0, 5), 0u);
  // NICAM fixed AGC 5, applied when standard 10 is asked for its modes.
  ASSERT_EQ(audio->SetStandard(audio, 6), 0u);  // forced code 10
  int32_t modes = 0;
  ASSERT_EQ(audio->GetStatus(audio, 4, &modes), 0u);
  EXPECT_EQ(Field(0x784, 0, 5), 5u);
}

TEST_F(AudioOnCard, RegistryDefaultsUnderTheInstancePath) {
  UseRegistry();
  struct Value {
    const char* name;
    uint32_t value;
  };
  const Value values[] = {
      {"DefaultDecoderLevel", 9}, {"DefaultMonoLevel", 3}, {"DefaultNicamLevel", 31},
      {"DefaultSAPLevel", 40},    {"DefaultADCLevel", 7},  {"VolumeTuner", uint32_t(-5)},
      {"VolumeExt1", 4},          {"NicamFixedAGC", 12},
  };
  for (const Value& v : values)
    ASSERT_EQ(registry->WriteDword(registry, v.name, v.value, "AudioDecoder"), 0u);
  OpenDevice(kSaa7136CodeC, kClockVariant32110);
  MakeAudio(AudioBoardConfig());
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  EXPECT_EQ(Field(0x678, 0, 5), 9u);
  EXPECT_EQ(Field(0x678, 5, 5), 3u);
  EXPECT_EQ(Field(0x678, 10, 5), 31u);
  EXPECT_EQ(Field(0x678, 15, 5), 0u);  // 40 is refused
  EXPECT_EQ(Field(0x67C, 0, 5), 7u);
  // The source volumes: tuner for source 0, external 1 for source 1.
  ASSERT_EQ(audio->SetSource(audio, 0), 0u);
  EXPECT_EQ(Field(0x6AC, 0, 16), 0xFBFBu);
  ASSERT_EQ(audio->SetSource(audio, 1), 0u);
  EXPECT_EQ(Field(0x6AC, 0, 16), 0x0404u);
  ASSERT_EQ(audio->SetStandard(audio, 6), 0u);
  int32_t modes = 0;
  ASSERT_EQ(audio->GetStatus(audio, 4, &modes), 0u);
  EXPECT_EQ(Field(0x784, 0, 5), 12u);
  // An ADC level of 32 or more is not written.
  ASSERT_EQ(registry->WriteDword(registry, "DefaultADCLevel", 32, "AudioDecoder"), 0u);
  ASSERT_EQ(audio->Close(audio), 0u);
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  EXPECT_EQ(Field(0x67C, 0, 5), 7u);
}

TEST_F(AudioOnCard, StandardsAndMode) {
  Open(kSaa7136CodeC);
  const uint32_t forced[13] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18};
  for (uint32_t s = 0; s <= 12; ++s) {
    ASSERT_EQ(audio->SetStandard(audio, s), 0u) << s;
    EXPECT_EQ(Field(0x658, 0, 7), 1u | forced[s] << 2) << s;
    uint32_t reported = 0;
    ASSERT_EQ(audio->GetStandard(audio, &reported), 0u);
    EXPECT_EQ(reported, forced[s] == 17 ? 15u : forced[s] == 18 ? 16u : forced[s]) << s;
  }
  Chip().ClearLog();
  EXPECT_EQ(audio->SetStandard(audio, 13), 19u);
  EXPECT_TRUE(NothingWritten());
  // Detected standards as reported.
  ASSERT_EQ(audio->SetMode(audio, 0x1F), 0u);
  for (uint32_t code = 0; code <= 20; ++code) {
    audioCore.SetDetectedStandard(code);
    uint32_t reported = 99;
    ASSERT_EQ(audio->GetStandard(audio, &reported), 0u);
    uint32_t expected = code >= 1 && code <= 14 ? code : code == 17 ? 15 : code == 18 ? 16 : 0;
    EXPECT_EQ(reported, expected) << code;
  }
  // SetMode: automatic with the search mask; L on chips before D uses DSP
  // mode 0 and NICAM AGC 7.
  EXPECT_EQ(audio->SetMode(audio, 0), 19u);
  ASSERT_EQ(audio->SetMode(audio, 4), 0u);
  EXPECT_EQ(Field(0x658, 0, 7), 4u << 2);
  EXPECT_EQ(Field(0x784, 6, 1), 1u);
  EXPECT_EQ(Field(0x784, 0, 5), 7u);
  ASSERT_EQ(audio->SetMode(audio, 0x23), 0u);
  EXPECT_EQ(Field(0x658, 0, 7), 3u << 2);
  EXPECT_EQ(Field(0x784, 5, 2), 0u);  // DSP mode 1
}

TEST_F(AudioOnCard, ModeLOnChipVersionDKeepsDspMode1) {
  Open(kSaa7136CodeD);
  ASSERT_EQ(audio->SetMode(audio, 4), 0u);
  EXPECT_EQ(Field(0x784, 5, 2), 0u);
}

TEST_F(AudioOnCard, VolumeMuteToneBalance) {
  Open();
  struct VolumeCase {
    int32_t mask, value;
    uint32_t result;
    int32_t left, right;  // stored afterwards
  };
  const VolumeCase volumes[] = {
      {1, -10, 0, -10, 0}, {2, 12, 0, -10, 12}, {-1, 3, 0, 3, 3},
      {3, 24, 0, 24, 24},  {0, 7, 102, 24, 24}, {1, 25, AudioStatus::OutOfRange, 24, 24},
      {4, 1, 102, 24, 24},
  };
  for (const VolumeCase& v : volumes) {
    EXPECT_EQ(audio->SetVolume(audio, v.mask, v.value), v.result) << v.mask << " " << v.value;
    int32_t left = 0, right = 0;
    ASSERT_EQ(audio->GetVolume(audio, 1, &left), 0u);
    ASSERT_EQ(audio->GetVolume(audio, 2, &right), 0u);
    EXPECT_EQ(left, v.left);
    EXPECT_EQ(right, v.right);
  }
  int32_t value = 0;
  EXPECT_EQ(audio->GetVolume(audio, 4, &value), 19u);
  // The last value of any call is the current source group's volume.
  ASSERT_EQ(audio->SetSource(audio, 0), 0u);
  EXPECT_EQ(Field(0x6AC, 0, 16), 0x0101u);

  struct MuteCase {
    uint32_t source, kind;
    bool writes;
  };
  const MuteCase mutes[] = {{0, 32, true}, {0, 64, true}, {3, 64, false}, {3, 32, true}, {0, 33, false}};
  for (const MuteCase& m : mutes) {
    ASSERT_EQ(audio->SetSource(audio, m.source), 0u);
    audioCore.SetWord(0x69C, 0);
    Chip().ClearLog();
    EXPECT_EQ(audio->SetMute(audio, 1, m.kind), 0u);
    EXPECT_EQ(Field(0x69C, 0, 3), m.writes ? 7u : 0u) << m.source << " " << m.kind;
    EXPECT_EQ(NothingWritten(), !m.writes);
    ASSERT_EQ(audio->GetMute(audio, &value), 0u);
    EXPECT_EQ(value, m.writes ? 1 : 0);
    audio->SetMute(audio, 0, 32);
  }

  Chip().ClearLog();
  EXPECT_EQ(audio->SetBass(audio, -17), AudioStatus::OutOfRange);
  EXPECT_EQ(audio->SetTreble(audio, 16), AudioStatus::OutOfRange);
  EXPECT_EQ(audio->SetBalance(audio, 6), AudioStatus::OutOfRange);
  EXPECT_TRUE(NothingWritten());
  ASSERT_EQ(audio->SetBass(audio, -16), 0u);
  ASSERT_EQ(audio->SetTreble(audio, 15), 0u);
  ASSERT_EQ(audio->SetBalance(audio, 5), 0u);
  EXPECT_EQ(Field(0x6B8, 0, 10), 0x10u | 15u << 5);
  EXPECT_EQ(Field(0x6A4, 0, 3), 5u);
  uint32_t balance = 0;
  ASSERT_EQ(audio->GetBass(audio, &value), 0u);
  EXPECT_EQ(value, -16);
  ASSERT_EQ(audio->GetTreble(audio, &value), 0u);
  EXPECT_EQ(value, 15);
  ASSERT_EQ(audio->GetBalance(audio, &balance), 0u);
  EXPECT_EQ(balance, 5u);
}

// The three mute bits are written one by one, bit 0 first.
TEST_F(AudioOnCard, MuteWritesItsThreeBitsInTurn) {
  Open();
  auto muteWrites = [&] {
    std::vector<uint32_t> bits;
    for (const Access& a : Chip().Log())
      if (a.path == Path::Bus && a.write && a.reg == 0x69C) bits.push_back(a.bytes[0] & 7u);
    return bits;
  };
  audioCore.SetWord(0x69C, 0);
  Chip().ClearLog();
  ASSERT_EQ(audio->SetMute(audio, 1, 32), 0u);
  EXPECT_EQ(muteWrites(), (std::vector<uint32_t>{1, 3, 7}));
  Chip().ClearLog();
  ASSERT_EQ(audio->SetMute(audio, 0, 32), 0u);
  EXPECT_EQ(muteWrites(), (std::vector<uint32_t>{6, 4, 0}));
}

TEST_F(AudioOnCard, VirtualModeCapabilitiesAndStatus) {
  Open();
  struct VirtualCase {
    uint32_t type, kind, result;
    uint32_t storedKind, flags;  // flags 0, 1, 2 as bits
  };
  const VirtualCase virtuals[] = {
      {3, 2, 0, 2, 0b011}, {3, 3, 0, 3, 0b101},  {3, 1, 0, 1, 0b001},
      {1, 3, 0, 0, 0b000}, {3, 0, 19, 0, 0b000}, {4, 1, 19, 0, 0b000},
  };
  for (const VirtualCase& v : virtuals) {
    EXPECT_EQ(audio->SetVirtualMode(audio, v.type, v.kind), v.result);
    uint32_t type = 9, kind = 9;
    ASSERT_EQ(audio->GetVirtualMode(audio, &type, &kind), 0u);
    EXPECT_EQ(kind, v.storedKind) << v.type << " " << v.kind;
    uint32_t flags = Field(0x6A0, 2, 1) | Field(0x6A4, 9, 1) << 1 | Field(0x6A4, 10, 1) << 2;
    EXPECT_EQ(flags, v.flags) << v.type << " " << v.kind;
    if (v.result == 0) {
      EXPECT_EQ(Field(0x6A0, 0, 2), v.type);
    }
  }
  EXPECT_EQ(audio->GetVirtualMode(audio, nullptr, nullptr), 0u);

  struct CapabilityCase {
    uint32_t setting, result, kind;
    int32_t first, second;
    uint32_t step, flag;
  };
  const CapabilityCase caps[] = {
      {0, 0, 1, -83, 24, 1, 0}, {2, 0, 1, -16, 15, 1, 0}, {3, 0, 1, -16, 15, 1, 0},
      {8, 0, 1, 0, 5, 1, 0},    {10, 0, 4, 115, 0, 0, 1}, {1, 9, 0, 0, 0, 0, 0},
      {4, 9, 0, 0, 0, 0, 0},    {5, 9, 0, 0, 0, 0, 0},    {9, 9, 0, 0, 0, 0, 0},
  };
  for (const CapabilityCase& c : caps) {
    tmDecoderHalCstRange range{};
    EXPECT_EQ(audio->GetCapabilities(audio, c.setting, &range), c.result) << c.setting;
    if (c.result) continue;
    EXPECT_EQ(range.kind, c.kind);
    EXPECT_EQ(int32_t(range.first), c.first);
    EXPECT_EQ(int32_t(range.second), c.second);
    EXPECT_EQ(range.stepOrCount, c.step);
    EXPECT_EQ(range.defaultValue, c.flag);
  }
  for (uint32_t setting : {6u, 7u}) {
    tmDecoderHalCstRange range{};
    ASSERT_EQ(audio->GetCapabilities(audio, setting, &range), 0u);
    EXPECT_EQ(range.kind, 2u);
    const uint32_t* list =
        reinterpret_cast<const uint32_t*>(uintptr_t(range.first) | uint64_t(range.second) << 32);
    ASSERT_EQ(range.stepOrCount, 4u);
    EXPECT_EQ(std::vector<uint32_t>(list, list + 4), (std::vector<uint32_t>{0, 1, 2, 3}));
  }
  EXPECT_EQ(audio->GetCapabilities(audio, 0, nullptr), 40u);

  // Status kinds: flags and the three measurement words, signed where they are.
  audioCore.SetFlags(1u << 11 | 1u << 7);
  audioCore.SetWord(0x61C, 0x20000u << 6);
  audioCore.SetWord(0x620, 0x800000);
  audioCore.SetWord(0x628, 0x3FFFFFu << 2);
  struct StatusCase {
    uint32_t kind, result;
    int32_t value;
  };
  const StatusCase status[] = {{0, 0, 1}, {1, 0, -131072}, {2, 0, -8388608}, {3, 0, 0x3FFFFF},
                               {5, 0, 1}, {6, 0, 0},       {7, 19, 0},       {4, 0, 0x01}};
  for (const StatusCase& s : status) {
    int32_t value = 77;
    EXPECT_EQ(audio->GetStatus(audio, s.kind, &value), s.result) << s.kind;
    EXPECT_EQ(value, s.value) << s.kind;
  }
  EXPECT_EQ(audio->GetStatus(audio, 0, nullptr), 40u);
}

TEST_F(AudioOnCard, ClockSampleRateAndAgc) {
  Open();
  const uint32_t dividers[] = {6144000, 7509333, 8192000, 0, 14609067};
  for (uint32_t c : {0u, 1u, 2u, 4u}) {
    audioCore.SetWord(0x658, 0x100);
    ASSERT_EQ(audio->SetClock(audio, c), 0u);
    EXPECT_EQ(Field(0x660, 0, 24), dividers[c]);
    EXPECT_EQ(Field(0x658, 8, 1), 0u);
  }
  // Code 3 names a clock the divider cannot hold and 5 none: refused, the
  // divider kept, and the decoder path goes off all the same.
  for (uint32_t c : {3u, 5u}) {
    audioCore.SetWord(0x658, 0x100);
    Chip().ClearLog();
    EXPECT_EQ(audio->SetClock(audio, c), c == 3 ? AudioStatus::OutOfRange : 19u);
    EXPECT_EQ(Written(), (std::vector<uint32_t>{0x658}));
    EXPECT_EQ(Field(0x658, 8, 1), 0u);
    EXPECT_EQ(Field(0x660, 0, 24), dividers[4]);
  }

  // Fine rate: code 5, then x * 55 added to the 22-bit field in 32 bits (a
  // count of 2^32 - n takes n steps off).
  ASSERT_EQ(Field(0x7BA, 0, 22), 0x1ACB60u);
  ASSERT_EQ(audio->SetSampleRate(audio, 100), 0u);
  EXPECT_EQ(Field(0x7BA, 0, 22), 0x1ACB60u + 5500);
  EXPECT_EQ(Field(0x7BA, 24, 3), 5u);
  ASSERT_EQ(audio->SetSampleRate(audio, uint32_t(-10)), 0u);
  const uint32_t rate = 0x1ACB60u + 5500 - 550;
  EXPECT_EQ(Field(0x7BA, 0, 22), rate);
  // A sum beyond the field, above it or below 0, leaves its low 22 bits
  // there, as any field write does.
  const uint32_t room = (0x3FFFFF - rate) / 55;
  uint32_t expected = rate;
  for (uint32_t x : {room + 1, uint32_t(-int32_t(rate / 55 + 1))}) {
    ASSERT_EQ(audio->SelectSampleRate(audio, 2), 0u);
    EXPECT_EQ(audio->SetSampleRate(audio, x), 0u) << x;
    expected = (expected + x * 55) & 0x3FFFFF;
    EXPECT_EQ(Field(0x7BA, 0, 22), expected) << x;
    EXPECT_EQ(Field(0x7BA, 24, 3), 5u) << x;
  }
  Chip().ClearLog();
  EXPECT_EQ(audio->SelectSampleRate(audio, 3), 19u);
  EXPECT_TRUE(NothingWritten());

  for (uint32_t v : {0u, 7u}) {
    ASSERT_EQ(audio->SetAgc(audio, v), 0u);
    uint32_t value = 9, reserved = 9, count = 9;
    ASSERT_EQ(audio->GetAgc(audio, &value, &reserved, &count), 0u);
    EXPECT_EQ(value, v);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(count, 5u);
  }
  // A value wider than the three-bit field, as a client's property request
  // may carry one, is refused.
  Chip().ClearLog();
  EXPECT_EQ(audio->SetAgc(audio, 8), AudioStatus::OutOfRange);
  EXPECT_TRUE(NothingWritten());
  EXPECT_EQ(audio->GetAgc(audio, nullptr, nullptr, nullptr), AudioStatus::NullPointer);
  uint32_t value = 0;
  EXPECT_EQ(audio->GetAgc(audio, &value, nullptr, nullptr), 0u);
}

// --- Power ---------------------------------------------------------------------

class AudioPowerUp : public AudioOnCard, public ::testing::WithParamInterface<int32_t> {};

// Whatever state it comes from, power-up initialises the core again and then
// replays the user's settings in their order.
TEST_P(AudioPowerUp, ReplaysTheSettingsInOrder) {
  Open();
  ASSERT_EQ(audio->SetVolume(audio, 3, -10), 0u);
  ASSERT_EQ(audio->SetMute(audio, 1, 32), 0u);
  ASSERT_EQ(audio->SetBass(audio, 3), 0u);
  ASSERT_EQ(audio->SetTreble(audio, -2), 0u);
  ASSERT_EQ(audio->SetVirtualMode(audio, 3, 2), 0u);
  ASSERT_EQ(audio->SetBalance(audio, 4), 0u);
  ASSERT_EQ(audio->SetStandard(audio, 5), 0u);
  ASSERT_EQ(audio->SetFormat(audio, 1), 0u);
  ASSERT_EQ(audio->SetOutput(audio, 1, 1), 0u);
  ASSERT_EQ(audio->SetOutput(audio, 3, 1), 0u);
  ASSERT_EQ(audio->SetSource(audio, 1), 0u);
  ASSERT_EQ(audio->SetVolume(audio, 3, -12), 0u);
  ASSERT_EQ(audio->SetPowerState(audio, GetParam()), 0u);
  // What the chip lost while it was off.
  audioCore.SetWord(0x678, 0);
  audioCore.SetWord(0x6AC, 0);
  audioCore.SetWord(0x69C, 0);
  audioCore.SetWord(0x6B8, 0);
  audioCore.SetWord(0x6A0, 0);
  audioCore.SetWord(0x6A4, 0);
  audioCore.SetWord(0x690, 0);
  audioCore.SetWord(0x694, 0);
  Chip().ClearLog();
  ASSERT_EQ(audio->SetPowerState(audio, 0), 0u);
  int32_t state = 9;
  ASSERT_EQ(audio->GetPowerState(audio, &state), 0u);
  EXPECT_EQ(state, 0);

  std::vector<uint32_t> written = Written();
  auto levels = std::find(written.begin(), written.end(), 0x678u);
  ASSERT_NE(levels, written.end());
  // The initialisation ends with the standard control and its restart.
  EXPECT_EQ(*(levels - 1), 0x658u);
  const std::vector<uint32_t> replay = {
      0x678,                                     // four levels
      0x6AC,                                     // left and right volume
      0x69C,                                     // mute
      0x6B8,                                     // bass, treble
      0x6A0, 0x6A4, 0x6A0,                       // virtual mode
      0x6A4,                                     // balance
      0x658,                                     // the standard, forced, and its restart
      0x690, 0x794, 0x690, 0x794, 0x694, 0x698,  // outputs 1-5
      0x694,                                     // output 6
      0x794, 0x684, 0x6AC, 0x684,                // source 1: ADC path and mode, routes, volume, format
  };
  EXPECT_EQ(std::vector<uint32_t>(levels, written.end()), replay);
  EXPECT_EQ(Field(0x678, 0, 5), 6u);
  EXPECT_EQ(Field(0x6AC, 0, 16), 0xF4F4u);
  EXPECT_EQ(Field(0x69C, 0, 3), 7u);
  EXPECT_EQ(Field(0x6B8, 0, 10), 3u | 0x1Eu << 5);
  EXPECT_EQ(Field(0x6A0, 0, 3), 3u | 1u << 2);
  EXPECT_EQ(Field(0x6A4, 0, 11), 4u | 1u << 9);
  EXPECT_EQ(Field(0x658, 0, 7), 1u | 9u << 2);
  EXPECT_EQ(Field(0x690, 0, 12), 0u | 1u << 6);    // output 1 on: code 20
  EXPECT_EQ(Field(0x694, 12, 12), 6u | 6u << 6);   // output 3 on: code 26
  EXPECT_EQ(Field(0x694, 0, 12), 11u | 11u << 6);  // output 6 off
  EXPECT_EQ(Field(0x794, 0, 8), 2u | 15u << 4);
  EXPECT_EQ(Field(0x794, 16, 2), 3u);
}

INSTANTIATE_TEST_SUITE_P(FromState, AudioPowerUp, ::testing::Values(3, 1, 2));

TEST_F(AudioOnCard, PowerStatesAndASetModeReplay) {
  Open();
  EXPECT_EQ(audio->SetPowerState(audio, 4), 19u);
  EXPECT_EQ(audio->SetPowerState(audio, -1), 19u);
  ASSERT_EQ(audio->SetMode(audio, 2), 0u);
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  audioCore.SetWord(0x658, 0);
  ASSERT_EQ(audio->SetPowerState(audio, 0), 0u);
  EXPECT_EQ(Field(0x658, 0, 7), 2u << 2);  // automatic, mask 2
  // Replay of a TV source: the stored sound mode is applied again.
  ASSERT_EQ(audio->SetSource(audio, 0), 0u);
  audioCore.SetFlags(sim::Saa7136Audio::kStereo);
  ASSERT_EQ(audio->SetFormat(audio, 2), 0u);
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  audioCore.SetWord(0x684, 0);
  ASSERT_EQ(audio->SetPowerState(audio, 0), 0u);
  uint32_t mode = 0;
  ASSERT_EQ(audio->GetFormat(audio, &mode), 0u);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(Field(0x684, 0, 8), 2u);  // output 20 from decoder input 1, stereo format code 0
  EXPECT_EQ(Field(0x658, 8, 1), 1u);
}

// No sound standard was ever asked for: power-up replays SetMode with the
// flags never set (0), which SetMode refuses, and answers that; the audio is
// powered up all the same, and the device that powers it counts a failed
// step.
TEST_F(AudioOnCard, PowerUpWithNoModeEverSetAnswersTheRefusedMode) {
  Open();
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  EXPECT_EQ(audio->SetPowerState(audio, 0), 19u);
  tmDecoderHalCst_DeviceInfo before{}, after{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &before), 0u);
  ASSERT_EQ(device->SetPowerState(device, 3), 0u);
  ASSERT_EQ(device->SetPowerState(device, 0), 0u);
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &after), 0u);
  EXPECT_EQ(after.powerFailures, before.powerFailures + 1);
  int32_t state = 9;
  ASSERT_EQ(audio->GetPowerState(audio, &state), 0u);
  EXPECT_EQ(state, 0);
}

// Power-up answers the mode's result, which takes the place of the
// balance's: a balance that did not come back, with a mode that did, is 0.
TEST_F(AudioOnCard, PowerUpAnswersTheModesResult) {
  Open(kSaa7136CodeA);  // an initialisation that leaves 0x784 alone
  ASSERT_EQ(audio->SetBalance(audio, 3), 0u);
  ASSERT_EQ(audio->SetMode(audio, 4), 0u);  // DSP mode 0 on this chip: 0x784 bit 6
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  struct Case {
    uint32_t balance, mode, result;  // codes of the refused registers (0: none)
  };
  const Case cases[] = {{0, 0, 0}, {23, 0, 0}, {0, 20, 20}, {23, 20, 20}};
  for (const Case& c : cases) {
    AudioRefusedAccesses refused(access);
    if (c.balance) refused.Refuse(0x6A4, c.balance);
    if (c.mode) refused.Refuse(0x784, c.mode);
    ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
    EXPECT_EQ(audio->SetPowerState(audio, 0), c.result) << c.balance << " " << c.mode;
  }
}

// SetMode remembers the search before it writes the standard: when that
// write fails, the next power-up asks for the new search, not the old one.
TEST_F(AudioOnCard, AModeWhoseStandardWriteFailedIsAskedForAgainAtPowerUp) {
  Open();
  ASSERT_EQ(audio->SetMode(audio, 2), 0u);
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  {
    AudioRefusedAccesses refused(access);
    ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
    ASSERT_EQ(audio->SetPowerState(audio, 0), 0u);  // the core takes the access as it is now
    refused.Refuse(0x658, 23);
    EXPECT_EQ(audio->SetMode(audio, 8), 23u);
  }
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  ASSERT_EQ(audio->SetPowerState(audio, 0), 0u);
  EXPECT_EQ(Field(0x658, 0, 7), 8u << 2);  // automatic, mask 8
}

// A closed instance powers up through the access of its last open: the core
// is initialised again, and the replay's entries answer that the instance is
// not open (the mode's 15 is the answer). One never opened has no access:
// the core refuses, nothing is written.
TEST_F(AudioOnCard, PowerUpOfAClosedInstanceInitialisesTheCoreThroughItsLastAccess) {
  Open();
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  ASSERT_EQ(audio->Close(audio), 0u);
  Chip().ClearLog();
  EXPECT_EQ(audio->SetPowerState(audio, 0), 15u);
  EXPECT_FALSE(Chip().Log().empty());
  EXPECT_EQ(Field(0x658, 0, 24), 0x40111u);  // the initialisation's standard control
  int32_t state = 9;
  ASSERT_EQ(audio->GetPowerState(audio, &state), 0u);
  EXPECT_EQ(state, 0);

  tmDecoderAudioCInterface* never = nullptr;
  ComponentDescriptor component = AudioComponent(AudioBoardConfig());
  ASSERT_EQ(tmDecoderFct_Audio(&component, &never, kAudioKeepFmPath), 0u);
  Chip().ClearLog();
  EXPECT_EQ(never->SetPowerState(never, 0), AudioStatus::NullPointer);
  EXPECT_TRUE(Chip().Log().empty());
  ASSERT_EQ(never->DeInit(never), 0u);
  PoolFree(never);
}

// With an output on, the standard event (decoder event 2) restarts the
// standard detection once: one 0/1/0 pulse of 0x658 bit 7.
TEST_F(AudioOnCard, StandardEventRestartsDetectionOnce) {
  Open();
  StartPump();
  ASSERT_EQ(audio->SetOutput(audio, 2, 1), 0u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0x2u);  // group 4 bit 1 enabled
  uint32_t restarts = audioCore.Restarts();
  Chip().ClearLog();
  auto pulse = [&] {
    std::vector<uint32_t> bits;
    for (const Access& a : Chip().Log())
      if (a.path == Path::Indirect && a.write && a.reg == 0x658) bits.push_back((a.bytes[0] >> 7) & 1);
    return bits;
  };
  Chip().RaiseGroupSource(4, 1);
  EXPECT_TRUE(RunUntil([&] { return pulse().size() >= 3; }));
  LetItSettle();
  EXPECT_EQ(audioCore.Restarts(), restarts + 1);
  EXPECT_EQ(pulse(), (std::vector<uint32_t>{0, 1, 0}));
  // A second output on subscribes nothing more; Close lets go of the event.
  ASSERT_EQ(audio->SetOutput(audio, 4, 1), 0u);
  ASSERT_EQ(audio->Close(audio), 0u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0u);
  Chip().RaiseGroupSource(4, 1);
  LetItSettle();
  EXPECT_EQ(audioCore.Restarts(), restarts + 1);
}

// Holds a standard set back until the standard event's restart is inside
// its first field write of 0x658: the next time the chip access below the
// port is told to select that word (the write's read), a DPC that sets the
// standard is queued. It runs as soon as the worker's level drops below
// DISPATCH_LEVEL: at the end of the field write when the write holds the
// port from its read to its write, between the two when it does not.
class StandardSetInsideTheRestart {
 public:
  StandardSetInsideTheRestart(tmRegAccessCInterface* chipAccess, tmDecoderAudioCInterface* audio)
      : chipAccess_(chipAccess), audio_(audio), passOn_(chipAccess->SetReg) {
    KeInitializeDpc(&dpc_, &SetStandard, this);
    self_ = this;
    chipAccess_->SetReg = &Hooked;
  }
  ~StandardSetInsideTheRestart() {
    chipAccess_->SetReg = passOn_;
    KeFlushQueuedDpcs();
    self_ = nullptr;
  }
  StandardSetInsideTheRestart(const StandardSetInsideTheRestart&) = delete;
  StandardSetInsideTheRestart& operator=(const StandardSetInsideTheRestart&) = delete;

  void Arm(uint32_t standard) {
    standard_ = standard;
    done_ = false;
    result_ = 99;
    armed_ = true;
  }
  bool Done() const { return done_; }
  uint32_t Result() const { return result_; }

 private:
  // The port's indirect address of the audio core's word 0x658.
  static constexpr uint8_t kWord658[3] = {0x16, 0x00, 0x01};

  static uint32_t Hooked(tmRegAccessCInterface* table, const uint8_t* sub, uint32_t subLength,
                         const uint8_t* data, uint32_t length) {
    StandardSetInsideTheRestart* self = self_;
    uint32_t result = self->passOn_(table, sub, subLength, data, length);
    if (self->armed_ && subLength == 2 && (sub[0] | sub[1] << 8) == kHlIndirectAddress && length == 3 &&
        std::equal(data, data + 3, kWord658)) {
      self->armed_ = false;
      KeInsertQueueDpc(&self->dpc_, nullptr, nullptr);
    }
    return result;
  }
  static void SetStandard(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<StandardSetInsideTheRestart*>(context);
    self->result_ = self->audio_->SetStandard(self->audio_, self->standard_);
    self->done_ = true;
  }

  static inline StandardSetInsideTheRestart* self_ = nullptr;
  tmRegAccessCInterface* chipAccess_;
  tmDecoderAudioCInterface* audio_;
  decltype(tmRegAccessCInterface::SetReg) passOn_;
  KDPC dpc_;
  volatile bool armed_ = false;
  volatile bool done_ = false;
  uint32_t standard_ = 0;
  uint32_t result_ = 0;
};

// The standard event's restart (bit 7 of 0x658, on the interrupt worker) and
// a standard set by a caller (bits 6:0 of the same word, then its own
// restart), the set landing between the restart's read of the word and its
// write: the set waits for the write, and the restart's next step reads the
// new standard, so the standard set stays and the restart bit ends at 0.
// (Each round sets a standard other than the one before.)
TEST_F(AudioOnCard, AStandardSetInsideTheStandardEventsRestartIsKept) {
  Open();
  StartPump();
  ASSERT_EQ(audio->SetOutput(audio, 2, 1), 0u);
  const uint32_t forced[13] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18};
  uint32_t restarts = audioCore.Restarts();
  StandardSetInsideTheRestart probe(chipAccess, audio);
  constexpr uint32_t kRounds = 13;
  for (uint32_t i = 0; i < kRounds; ++i) {
    uint32_t s = (i + 1) % 13;
    probe.Arm(s);
    Chip().RaiseGroupSource(4, 1);
    ASSERT_TRUE(RunUntil([&] { return probe.Done(); })) << "round " << i;
    LetItSettle();
    EXPECT_EQ(probe.Result(), 0u) << "round " << i;
    EXPECT_EQ(Field(0x658, 0, 8), 1u | forced[s] << 2) << "round " << i;
  }
  EXPECT_GE(audioCore.Restarts(), restarts + kRounds);
  EXPECT_LE(audioCore.Restarts(), restarts + 2 * kRounds);
}

// De-initialising frees the instance and its slot and does nothing more:
// its owner closes an open instance first, and Close lets go of the event.
// (Here the event stays subscribed until the event HAL closes; nothing
// raises it meanwhile.)
TEST_F(AudioOnCard, DeInitFreesTheInstanceAndItsSlotOnly) {
  Open();
  ASSERT_EQ(audio->SetOutput(audio, 1, 1), 0u);
  Chip().ClearLog();
  ASSERT_EQ(audio->DeInit(audio), 0u);
  PoolFree(audio);
  audio = nullptr;
  interfaces.Audio = nullptr;
  EXPECT_EQ(tmDecoderHalCst_AudioInstances(), 0u);
  EXPECT_TRUE(Chip().Log().empty());
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0x2u);
}

}  // namespace
