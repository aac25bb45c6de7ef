/*
 * Tests of the audio core layer against a simulated SAA7136 on a card. A parameterised suite opens
 * the audio HAL for each chip code and clock variant, then reads back the DSP patch and setup
 * words, the table's fields where the core stores them, and the restart count. The AudioCoreOnCard
 * fixture drives the layer directly over the device's register access on instance 3. Its Init()
 * initialises with the first table and clears the chip log, so later checks see only the accesses
 * of the calls under test. Refused arguments must cause no bus write, and range edges and
 * code-to-field mappings are checked.
 */
#include "driver/decoder/tmhw_audio_7136.h"

#include <gtest/gtest.h>

#include <tuple>

#include "driver/decoder/testing/audio_rc_on_card.h"
#include "driver/decoder/tm_high_latency.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
namespace S = tmhwAudio7136Status;

// An audio configuration that names only the chip variant.
std::vector<uint8_t> VariantConfig(uint32_t variant) {
  // Only bytes 20..23 are set, holding the variant little-endian: variant 0x1234 gives config[20]
  // = 0x34 and config[21] = 0x12, with the rest zero.
  std::vector<uint8_t> config(28, 0);
  for (int i = 0; i < 4; ++i) config[20 + i] = uint8_t(variant >> (8 * i));
  return config;
}

// The initialisation tables' fields where the core keeps them, with the
// value of the first (32110) and the second table.
struct TableField {
  // The name labels a failing expectation. reg, shift and width locate the field that Field()
  // reads back. first is the value expected after the 32110 table, second the value after the
  // other table.
  const char* name;
  uint32_t reg, shift, width;
  uint32_t first, second;
};
// J (0x658 bits 23:0) is checked in two parts that skip bits 7 and 8, the restart pulse and the
// decoder path, so "J high" expects the table value shifted down by 9. The last entry is not a
// table field; it expects the three output enables set after either table.
const TableField kTableFields[] = {
    {"A", 0x78C, 21, 11, 0x106, 0x106},
    {"B", 0x78C, 16, 3, 4, 4},
    {"C", 0x790, 2, 1, 0, 0},
    {"D", 0x790, 12, 1, 1, 1},
    {"E", 0x790, 13, 1, 1, 1},
    {"F", 0x7AE, 0, 22, 0x1AD720, 0x231188},
    {"G", 0x7BA, 0, 22, 0x1ACB60, 0x22D828},
    {"H", 0x7B1, 4, 4, 2, 2},
    {"I", 0x7BA, 24, 3, 2, 2},
    {"J", 0x658, 0, 7, 0x11, 0x04},  // bits 23:0, but the restart pulse and path follow
    {"J high", 0x658, 9, 15, 0x40111 >> 9, 0x40104 >> 9},
    {"L1", 0x7A8, 7, 1, 1, 0},
    {"L2", 0x7A8, 0, 5, 0, 7},
    {"L3", 0x7A8, 15, 1, 1, 1},
    {"L4", 0x7A8, 8, 5, 1, 1},
    {"L5", 0x7A8, 16, 8, 0x48, 0x4F},
    {"L6", 0x7A8, 28, 4, 0, 0},
    {"L7", 0x7A8, 24, 4, 9, 9},
    {"L8", 0x7AC, 0, 5, 0x1F, 0x1F},
    {"L9", 0x7AC, 11, 1, 0, 1},
    {"L10", 0x7AC, 10, 1, 0, 0},
    {"L11", 0x7AC, 9, 1, 0, 0},
    {"L12", 0x7AC, 8, 1, 1, 1},
    {"L13", 0x7B4, 7, 1, 1, 1},
    {"L14", 0x7B4, 0, 5, 1, 1},
    {"L15", 0x7B4, 15, 1, 0, 0},
    {"L16", 0x7B4, 8, 5, 7, 7},
    {"L17", 0x7B4, 16, 8, 0x26, 0x35},
    {"L18", 0x7B4, 28, 4, 3, 3},
    {"L19", 0x7B4, 24, 4, 1, 1},
    {"L20", 0x7B8, 0, 5, 3, 3},
    {"L21", 0x7B8, 11, 1, 0, 0},
    {"L22", 0x7B8, 10, 1, 0, 0},
    {"L23", 0x7B8, 9, 1, 0, 0},
    {"L24", 0x7B8, 8, 1, 1, 1},
    {"output enables", 0x684, 16, 3, 7, 7},
};

// The words expected in DSP memory 2, words 0..11, after the version C patch. The version D patch
// differs only in words 0 and 6.
const uint32_t kPatchC[12] = {0x7FE012BB, 0x7C00001D, 0x7C000000, 0x7FD00000, 0x7C00001E, 0x7C000000,
                              0x7FE0133F, 0x7C00001D, 0x7C000000, 0x7FD00000, 0x7C00001E, 0x7C000000};

// code is what the model reports at 0x630. variant selects both the card's clock and the
// configuration's chip variant. patch says which word set to expect in DSP memory. setup says
// whether the setup word at 0x177 is expected.
struct VersionCase {
  const char* name;
  uint32_t code;     // at 0x630
  uint32_t variant;  // clock variant and the audio configuration's chip variant
  uint32_t patch;    // 0 none, 2 version C words, 4 version D words
  bool setup;
};
const VersionCase kVersions[] = {
    {"A", kSaa7136CodeA, kClockVariant32110, 0, true},
    {"C", kSaa7136CodeC, kClockVariant32110, 2, true},
    {"D", kSaa7136CodeD, kClockVariant6000, 4, false},
    {"E", kSaa7136CodeE, kClockVariant6000, 4, false},
    {"C, other table", kSaa7136CodeC, kClockVariant6000, 2, true},
};

class AudioCoreVersions : public AudioRcOnCard, public ::testing::WithParamInterface<VersionCase> {};

// The patch makes 14 DSP writes (12 words plus 0xFB and 0xFE) and the setup makes one. The
// expected total is therefore 1 for A, 15 for both C cases, and 14 for D and E.
TEST_P(AudioCoreVersions, OpenRunsPatchAndSetupByVersionAndWritesTheTable) {
  const VersionCase& v = GetParam();
  OpenDevice(v.code, v.variant);
  MakeAudio(VariantConfig(v.variant));
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  for (uint32_t i = 0; i < 12; ++i) {
    uint32_t expected = kPatchC[i];
    if (v.patch == 4 && i == 0) expected = 0x7FE012C6;
    if (v.patch == 4 && i == 6) expected = 0x7FE0134A;
    if (v.patch == 0) expected = 0;
    EXPECT_EQ(Chip().DspWord(2, i), expected) << i;
  }
  EXPECT_EQ(Chip().DspWord(0, 0xFB), v.patch ? 0x4000u : 0u);
  EXPECT_EQ(Chip().DspWord(0, 0xFE), v.patch ? 0x4006u : 0u);
  EXPECT_EQ(Chip().DspWord(0, 0x177), v.setup ? 0x34004u : 0u);
  EXPECT_EQ(Chip().DspWord(0, 0x176), 0u);
  EXPECT_EQ(Chip().DspWrites().size(), (v.patch ? 14u : 0u) + (v.setup ? 1u : 0u));
  // The patch enable bit must be clear once the sequence ends, whether or not a patch ran.
  EXPECT_EQ(Field(0x784, 9, 1), 0u);  // patch enable off again
  const tmhwAudio7136InitTable* table = tmhwAudio7136_Table(0);
  ASSERT_NE(table, nullptr);
  // The table's stored version is 4 for the D-word cases, 1 for A (setup without patch), and 2 for
  // C.
  EXPECT_EQ(table->chipVersion, v.patch == 4 ? 4 : v.setup && !v.patch ? 1 : 2);
  bool first = v.variant == kClockVariant32110;
  for (const TableField& f : kTableFields)
    EXPECT_EQ(Field(f.reg, f.shift, f.width), first ? f.first : f.second) << f.name;
  EXPECT_EQ(Field(0x680, 0, 24), 0u);
  EXPECT_EQ(Field(0x794, 16, 2), 3u);  // base setup: the ADC path
  EXPECT_EQ(Chip().RegValue(0x518, 1) & 0xFD, 0xFDu);
  EXPECT_EQ(Chip().RegValue(0x51B, 1) & 0x3D, 0x3Du);
  // Opening restarts the standard decoder exactly once.
  EXPECT_EQ(audioCore.Restarts(), 1u);
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

// Test names must be identifiers, so every non-alphanumeric character becomes '_'. For example,
// "C, other table" turns into "C__other_table". The cast to uint8_t keeps isalnum away from
// negative char values.
INSTANTIATE_TEST_SUITE_P(Versions, AudioCoreVersions, ::testing::ValuesIn(kVersions), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!isalnum(uint8_t(c))) c = '_';
  return name;
});

// The hardware layer on its own, over the device's register access.
class AudioCoreOnCard : public AudioRcOnCard {
 protected:
  void SetUp() override {
    AudioRcOnCard::SetUp();
    // The device is not opened on a base fixture that already failed fatally.
    if (HasFatalFailure()) return;
    OpenDevice(kSaa7136CodeC, kClockVariant32110);
    ASSERT_EQ(device->GetRegAccess(device, &hl), 0u);
  }
  void TearDown() override {
    // Every instance is closed, so one test's initialised instance does not carry over into the
    // next.
    for (uint32_t i = 0; i < kDecoderInstances; ++i) tmhwAudio7136_Close(i);
    AudioRcOnCard::TearDown();
  }
  // Initialises instance 3 with the first table, its version left to the layer.
  void Init() {
    // The built-in table is copied, so the layer stores the version it reads into the fixture's
    // copy, not into the shared constant.
    table = tmhwAudio7136_InitTable32110;
    ASSERT_EQ(tmhwAudio7136_Init(kInstance, hl, &table, 0), 0u);
    Chip().ClearLog();
  }
  size_t BusWrites() {
    size_t n = 0;
    // Only writes on the bus path count; the bool adds 0 or 1.
    for (const Access& a : Chip().Log()) n += a.path == Path::Bus && a.write;
    return n;
  }
  static constexpr uint32_t kInstance = 3;
  tmRegAccessCInterface* hl = nullptr;
  tmhwAudio7136InitTable table{};
};

// A bad instance or a null access is refused before any chip access. A zero table version makes
// the layer read the identity from the chip.
TEST_F(AudioCoreOnCard, LayerReadsTheIdentityWhenTheTableHasNoVersion) {
  table = tmhwAudio7136_InitTableOther;
  EXPECT_EQ(tmhwAudio7136_Init(15, hl, &table, 0), S::BadInstance);
  EXPECT_EQ(tmhwAudio7136_Init(kInstance, nullptr, &table, 0), S::NullPointer);
  EXPECT_TRUE(Chip().Log().empty());
  ASSERT_EQ(tmhwAudio7136_Init(kInstance, hl, &table, 0), 0u);
  EXPECT_EQ(table.chipVersion, tmhwAudio7136VersionC);
  EXPECT_EQ(Chip().DspWord(0, 0x177), 0x34004u);
  EXPECT_EQ(Chip().DspWord(2, 0), 0x7FE012BBu);
  // An identity the audio core does not know (the E code) ends it.
  Chip().SetVersionCode(kSaa7136CodeE);
  table = tmhwAudio7136_InitTableOther;
  EXPECT_EQ(tmhwAudio7136_Init(kInstance, hl, &table, 0), S::Unsupported);
  EXPECT_EQ(tmhwAudio7136_Table(kInstance), nullptr);       // not initialised
  // The failed Init leaves the instance uninitialised, yet channel 0's value 5 still lands in the
  // low byte of 0x6AC.
  EXPECT_EQ(tmhwAudio7136_SetVolume(kInstance, 0, 5), 0u);  // through the access it was given
  EXPECT_EQ(Field(0x6AC, 0, 8), 5u);
  // Without a table the layer uses its own copy of the second one.
  Chip().SetVersionCode(kSaa7136CodeA);
  ASSERT_EQ(tmhwAudio7136_Init(kInstance, hl, nullptr, 0), 0u);
  EXPECT_EQ(tmhwAudio7136_Table(kInstance)->chipVersion, tmhwAudio7136VersionA);
  // The built-in table keeps version 0, because the layer wrote the version read from the chip
  // into its own copy.
  EXPECT_EQ(tmhwAudio7136_InitTableOther.chipVersion, 0);
  EXPECT_EQ(Field(0x7AE, 0, 22), 0x231188u);
}

// A DPC that reads a register through the port, queued whenever the model
// sees a DSP address written, runs only after the sequence: every patch and
// setup word lands where it belongs.
TEST_F(AudioCoreOnCard, DpcReadingThroughThePortDuringTheDspSequenceMovesNoWord) {
  // result keeps the last nonzero status of a read inside the DPC, and runs counts its executions.
  struct Probe {
    tmRegAccessCInterface* hl;
    int runs = 0;
    tmErrorCode_t result = 0;
  } probe{hl};
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<Probe*>(context);
        uint8_t sub[2] = {0x04, 0x06}, word[3] = {};
        // A three-byte read with a two-byte subaddress through the port that the DSP sequence also
        // uses.
        tmErrorCode_t r = p->hl->GetReg(p->hl, sub, 2, word, 3);
        if (r != 0) p->result = r;
        ++p->runs;
      },
      &probe);
  int hooks = 0;
  // The hook fires on each DSP address write. A DPC that is already queued is not queued a second
  // time, so several hooks within one sequence can lead to a single run.
  Chip().OnDspAddress([&](uint32_t, uint32_t) {
    ++hooks;
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
  });
  table = tmhwAudio7136_InitTable32110;
  ASSERT_EQ(tmhwAudio7136_Init(kInstance, hl, &table, 0), 0u);
  // The hook is removed so that later accesses queue nothing.
  Chip().OnDspAddress(nullptr);
  EXPECT_EQ(hooks, 10);  // patch: select, memory, address, memory, 0xFB, 0xFE; setup: four
  KeFlushQueuedDpcs();   // a run on the other processor may still be under way
  // On one processor the DPC, queued again and again inside a sequence, stays
  // queued until the level drops: once after each sequence. On two the other
  // processor may take it mid-way, where it waits for the port, and the next
  // DSP address queues it again.
  if (WorldOptions().processors == 1)
    EXPECT_EQ(probe.runs, 2);
  else
    EXPECT_GE(probe.runs, 2);
  // Each run needs an earlier queueing, so runs can never exceed the number of hooks.
  EXPECT_LE(probe.runs, hooks);
  EXPECT_EQ(probe.result, 0u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(Chip().DspWord(2, i), kPatchC[i]) << i;
  EXPECT_EQ(Chip().DspWord(0, 0xFB), 0x4000u);
  EXPECT_EQ(Chip().DspWord(0, 0xFE), 0x4006u);
  EXPECT_EQ(Chip().DspWord(0, 0x177), 0x34004u);
  // 15 writes: the 14 patch writes plus the setup word, the same result as without the DPC.
  EXPECT_EQ(Chip().DspWrites().size(), 15u);
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

// Every refused call runs while the array is built, all before the single bus-write check below.
TEST_F(AudioCoreOnCard, RangesAndCodesChangeNoRegisterWhenRefused) {
  Init();
  struct Refused {
    const char* what;
    tmErrorCode_t result, expected;
  };
  // Instance 4 was never given an access, so it fails with the general BadArgument code rather
  // than one of the layer's own codes.
  const Refused refused[] = {
      {"volume -84", tmhwAudio7136_SetVolume(kInstance, 0, -84), S::OutOfRange},
      {"volume 25", tmhwAudio7136_SetVolume(kInstance, 1, 25), S::OutOfRange},
      {"channel 2", tmhwAudio7136_SetVolume(kInstance, 2, 0), S::Unsupported},
      {"output select 3", tmhwAudio7136_SetOutputSelect(kInstance, 3, 1), S::BadArgument},
      {"route output 21", tmhwAudio7136_RouteOutput(kInstance, 21, 3, 0), S::Unsupported},
      {"route kind 8", tmhwAudio7136_RouteOutput(kInstance, 20, 8, 0), S::Unsupported},
      {"pair 13", tmhwAudio7136_SetSourcePair(kInstance, 13, 0), S::Unsupported},
      {"pair code 21", tmhwAudio7136_SetSourcePair(kInstance, 16, 21), S::Unsupported},
      {"pair code 30", tmhwAudio7136_SetSourcePair(kInstance, 16, 30), S::Unsupported},
      {"forced 19", tmhwAudio7136_SetStandard(kInstance, 1, 19), S::OutOfRange},
      {"automatic 32", tmhwAudio7136_SetStandard(kInstance, 0, 32), S::OutOfRange},
      {"mode 2", tmhwAudio7136_SetStandard(kInstance, 2, 0), S::Unsupported},
      {"virtual flag 3", tmhwAudio7136_SetVirtualFlag(kInstance, 3, 1), S::Unsupported},
      {"dsp mode 3", tmhwAudio7136_SetDspMode(kInstance, 3), S::Unsupported},
      {"divider 2^24", tmhwAudio7136_SetClockDivider(kInstance, 1u << 24), S::OutOfRange},
      {"format 3", tmhwAudio7136_SetFormat(kInstance, 3), S::BadArgument},
      {"paired side 2", tmhwAudio7136_SetPairedSelect(kInstance, 2, 0), S::Unsupported},
      {"paired value 3", tmhwAudio7136_SetPairedSelect(kInstance, 0, 3), S::Unsupported},
      {"input 0", tmhwAudio7136_SelectInput(kInstance, 0, 1), S::InputZero},
      {"input 3", tmhwAudio7136_SelectInput(kInstance, 3, 1), S::BadArgument},
      {"input code 5", tmhwAudio7136_SelectInput(kInstance, 1, 5), S::BadArgument},
      {"instance 15", tmhwAudio7136_SetVolume(15, 0, 0), S::BadInstance},
      {"instance 4, never given an access", tmhwAudio7136_SetVolume(4, 0, 0), TmStatus::BadArgument},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.result, r.expected) << r.what;
  EXPECT_EQ(BusWrites(), 0u);
  uint32_t value = 0;
  uint8_t mode = 0;
  // For an instance outside 0..14, GetStatusField reports BadArgument rather than BadInstance.
  EXPECT_EQ(tmhwAudio7136_GetStatusField(15, 0, &value), S::BadArgument);
  EXPECT_EQ(tmhwAudio7136_GetStatusField(kInstance, 21, &value), S::Unsupported);
  EXPECT_EQ(tmhwAudio7136_GetStatusField(kInstance, 0, nullptr), S::NullPointer);
  EXPECT_EQ(tmhwAudio7136_GetVirtualFlag(kInstance, 0, nullptr), S::NullPointer);
  EXPECT_EQ(tmhwAudio7136_GetDspMode(kInstance, nullptr), S::NullPointer);

  // The edges of the ranges are taken.
  EXPECT_EQ(tmhwAudio7136_SetVolume(kInstance, 0, -83), 0u);
  EXPECT_EQ(tmhwAudio7136_SetVolume(kInstance, 25, 24), 0u);
  EXPECT_EQ(Field(0x6AC, 0, 8), 0xADu);
  EXPECT_EQ(Field(0x6B4, 0, 8), 24u);
  EXPECT_EQ(tmhwAudio7136_SetClockDivider(kInstance, 0xFFFFFF), 0u);
  EXPECT_EQ(Field(0x660, 0, 24), 0xFFFFFFu);
  // SetNicamAgc clamps rather than refusing: 40 becomes 31 and -1 becomes 0 in 0x784 bits 4:0.
  EXPECT_EQ(tmhwAudio7136_SetNicamAgc(kInstance, 40), 0u);
  EXPECT_EQ(Field(0x784, 0, 5), 31u);
  EXPECT_EQ(tmhwAudio7136_SetNicamAgc(kInstance, -1), 0u);
  EXPECT_EQ(Field(0x784, 0, 5), 0u);
  // Each mode is set and read back, so Get must return exactly what Set wrote.
  for (uint32_t m : {2u, 1u, 0u}) {
    ASSERT_EQ(tmhwAudio7136_SetDspMode(kInstance, m), 0u);
    ASSERT_EQ(tmhwAudio7136_GetDspMode(kInstance, &mode), 0u);
    EXPECT_EQ(mode, m);
  }
}

TEST_F(AudioCoreOnCard, StandardFormatInputAndRouting) {
  Init();
  uint32_t restarts = audioCore.Restarts();
  ASSERT_EQ(tmhwAudio7136_SetStandard(kInstance, 1, 18), 0u);
  // Forced standard 18 gives mode bit 1 with the code from bit 2 up: 1 | 18 << 2 = 73. Bit 7 must
  // read 0 again once the restart pulse is over.
  EXPECT_EQ(Field(0x658, 0, 7), 1u | 18u << 2);
  EXPECT_EQ(Field(0x658, 7, 1), 0u);
  EXPECT_EQ(audioCore.Restarts(), restarts + 1);
  EXPECT_EQ(audioCore.ReportedStandard(), 18u);
  ASSERT_EQ(tmhwAudio7136_SetStandard(kInstance, 0, 31), 0u);
  // Automatic mode clears bit 0, leaving 31 << 2 = 124.
  EXPECT_EQ(Field(0x658, 0, 7), 31u << 2);

  // Format codes map to 0x684 bits 7:5: 1 gives 1, 2 and 16 give 0, 4 gives 2, and 8 gives 3.
  const std::pair<uint32_t, uint32_t> formats[] = {{1, 1}, {2, 0}, {4, 2}, {8, 3}, {16, 0}};
  for (auto [code, field] : formats) {
    ASSERT_EQ(tmhwAudio7136_SetFormat(kInstance, code), 0u);
    EXPECT_EQ(Field(0x684, 5, 3), field) << code;
  }
  ASSERT_EQ(tmhwAudio7136_SelectInput(kInstance, 2, 4), 0u);
  ASSERT_EQ(tmhwAudio7136_SelectInput(kInstance, 1, 3), 0u);
  // Input 2's code lands in the high nibble and input 1's in the low one: 4 << 4 | 3 = 0x43.
  EXPECT_EQ(Field(0x674, 0, 8), 0x43u);

  // Route kinds 3..7 give source codes 0, 4, 1, 2, 3 and clear the format.
  struct Route {
    uint32_t output, reg, shift;
  };
  // For each output, the register and shift of its 5-bit source field; its 3-bit format field sits
  // just above.
  const Route routes[] = {{20, 0x684, 0}, {22, 0x684, 8}, {23, 0x688, 0}, {24, 0x688, 8}, {25, 0x688, 16}};
  const uint32_t sourceOf[] = {0, 4, 1, 2, 3};
  for (const Route& r : routes) {
    for (uint32_t kind = 3; kind <= 7; ++kind) {
      // The word is preset to all ones, so the check can see both the source written and the
      // format cleared.
      audioCore.SetWord(r.reg, 0xFFFFFF);
      ASSERT_EQ(tmhwAudio7136_RouteOutput(kInstance, r.output, kind, 0), 0u);
      EXPECT_EQ(Field(r.reg, r.shift, 5), sourceOf[kind - 3]) << r.output << " " << kind;
      EXPECT_EQ(Field(r.reg, r.shift + 5, 3), 0u);
    }
  }
}

TEST_F(AudioCoreOnCard, SourcePairCodesAndThePairedSelector) {
  Init();
  struct Pair {
    uint32_t code, x, y;
  };
  // Codes up to 11 write the same value into both fields. Codes 20 and 22..25 write consecutive
  // pairs: 20 gives (0, 1), and 22 gives (2, 3) up to 25 giving (8, 9). Codes 26 and 29 write the
  // code minus 20 into both fields.
  const Pair codes[] = {{0, 0, 0},  {5, 5, 5},  {10, 10, 10}, {11, 11, 11}, {20, 0, 1}, {22, 2, 3},
                        {23, 4, 5}, {24, 6, 7}, {25, 8, 9},   {26, 6, 6},   {29, 9, 9}};
  struct Fields {
    uint32_t pair, reg, shift;
  };
  const Fields pairs[] = {{16, 0x690, 0}, {17, 0x690, 12}, {18, 0x694, 0}, {19, 0x694, 12}, {20, 0x698, 0}};
  for (const Fields& p : pairs) {
    for (const Pair& c : codes) {
      ASSERT_EQ(tmhwAudio7136_SetSourcePair(kInstance, p.pair, c.code), 0u);
      EXPECT_EQ(Field(p.reg, p.shift, 6), c.x) << p.pair << " " << c.code;
      EXPECT_EQ(Field(p.reg, p.shift + 6, 6), c.y) << p.pair << " " << c.code;
    }
  }
  // Pairs 14 and 15 write only the first code, into pair 18's two fields.
  audioCore.SetWord(0x694, 0);
  // Pair 14 puts code 22's first value, 2, in bits 5:0, and pair 15 puts code 24's first value, 6,
  // in bits 11:6. Together that is 2 | 6 << 6 = 386.
  ASSERT_EQ(tmhwAudio7136_SetSourcePair(kInstance, 14, 22), 0u);
  ASSERT_EQ(tmhwAudio7136_SetSourcePair(kInstance, 15, 24), 0u);
  EXPECT_EQ(Field(0x694, 0, 12), 2u | 6u << 6);

  // Paired selector: field 2 (1, 0) with side 0 = 0 becomes 7 (0, 0); field
  // 0 (0, 1) with side 0 = 1 would be (1, 1) and stays.
  struct Select {
    uint32_t before, side, value, after;
  };
  const Select selects[] = {{2, 0, 0, 7}, {0, 0, 1, 0}, {0, 1, 2, 1},
                            {7, 1, 1, 0}, {4, 1, 1, 5}, {6, 0, 1, 3}};
  for (const Select& s : selects) {
    // Only bits 18:16 of 0x78C are replaced in the model, leaving the rest of the word as the
    // initialisation left it.
    Chip().SetRegValue(0x78C, (Chip().RegValue(0x78C, 4) & ~(7u << 16)) | s.before << 16, 4);
    ASSERT_EQ(tmhwAudio7136_SetPairedSelect(kInstance, s.side, s.value), 0u);
    EXPECT_EQ(Field(0x78C, 16, 3), s.after) << s.before << " " << s.side << " " << s.value;
  }
}

}  // namespace
