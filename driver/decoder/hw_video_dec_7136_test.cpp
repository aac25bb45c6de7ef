/*
 * Checks the 7136 video decoder core against a fake chip whose byte map can be preset and read
 * back, and whose log records each driver access in order. Each test starts from instance 3
 * initialised as variant 6000, version 4, with the log cleared so only the calls under test are
 * counted. Helpers read and poke bit fields directly in the fake's map, bypassing the driver, to
 * stage status and forced fields before a call and inspect what it leaves. Status codes are
 * compared as raw numbers; the same three recur for an out-of-range instance, a null pointer and a
 * refused value.
 */
#include "driver/decoder/hw_video_dec_7136.h"

#include <gtest/gtest.h>

#include "driver/decoder/testing/fake_chip_access.h"

namespace {

// Instance every test uses; 15 serves as the out-of-range one.
constexpr uint32_t kDecoderInstance = 3;

class VideoDecoderCore : public ::testing::Test {
 protected:
  // Every test begins from a freshly initialised version-4 instance; FilterModeAndInputPath calls
  // Init(1) again to reach the version-A path.
  void SetUp() override { Init(4); }
  // Clearing regs first makes every register init reads start at zero; clearing the log afterwards
  // means Writes() counts only what the test itself triggers.
  void Init(uint32_t version, uint32_t variant = kVideoChipVariant6000) {
    chip.regs.clear();
    const tmhwVideoDec7136_InitRecord record{variant, version};
    ASSERT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), &record), 0u);
    chip.log.clear();
  }
  // Extracts width bits starting at shift; e.g. a byte of 0x5A with shift 4 and width 3 gives
  // (0x5A >> 4) & 7 = 5.
  uint32_t Field(uint32_t reg, uint32_t shift, uint32_t width) {
    return (chip.Byte(reg) >> shift) & ((1u << width) - 1);
  }
  // Pokes the fake's map directly, not through the driver, so nothing is logged; bits outside the
  // field keep their value and excess bits of value are masked off, e.g. shift 7, width 1, value 1
  // on 0x12 gives 0x92.
  void SetField(uint32_t reg, uint32_t shift, uint32_t width, uint32_t value) {
    uint8_t mask = uint8_t(((1u << width) - 1) << shift);
    chip.regs[reg] = uint8_t((chip.Byte(reg) & ~mask) | (value << shift & mask));
  }
  // Counts only writes; the log also holds reads, as the six block reads logged in the backup test
  // show.
  size_t Writes() { return chip.Writes().size(); }

  FakeChipAccess chip;
};

TEST_F(VideoDecoderCore, InitWritesTheStartUpSequence) {
  chip.regs.clear();
  chip.log.clear();
  const tmhwVideoDec7136_InitRecord record{kVideoChipVariant32110, 0x102};  // only the low byte counts
  ASSERT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), &record), 0u);
  // Each step's register in order (peaking mode 8 writes 0x105 twice).
  std::vector<uint32_t> order;
  // One entry per write, so the repeated 0x0E6, 0x102 and 0x105 show registers written twice
  // during init.
  for (const auto& w : chip.Writes()) order.push_back(w.reg);
  EXPECT_EQ(order, (std::vector<uint32_t>{0x090, 0x091, 0x0B0, 0x09C, 0x09D, 0x098, 0x0A0, 0x0A1,
                                          0x0E6, 0x0E6, 0x090, 0x098, 0x101, 0x102, 0x102, 0x103,
                                          0x109, 0x10A, 0x105, 0x105, 0x10B, 0x099, 0x0B1}));
  // The two-bit field at 0x090 bits 7:6 holds 1 for variant 32110.
  EXPECT_EQ(Field(0x090, 6, 2), 1u);  // variant 32110
  EXPECT_EQ(chip.Byte(0x090) & 0x0F, 0x0B);
  EXPECT_EQ(Field(0x091, 7, 1), 1u);
  EXPECT_EQ(Field(0x0B0, 0, 2), 2u);
  EXPECT_EQ(chip.Byte(0x09C), 0x80);
  EXPECT_EQ(chip.Byte(0x09D), 0x3A);
  EXPECT_EQ(Field(0x098, 0, 4), 0u);
  EXPECT_EQ(chip.Byte(0x0A0), 0x40);
  EXPECT_EQ(chip.Byte(0x0A1), 0x00);
  EXPECT_EQ(chip.Byte(0x0E6), 0xA0);
  EXPECT_EQ(chip.Byte(0x101), 5);
  EXPECT_EQ(chip.Byte(0x102), 0xC1);
  EXPECT_EQ(chip.Byte(0x103), 0x20);
  EXPECT_EQ(chip.Byte(0x105), 0x18);
  EXPECT_EQ(chip.Byte(0x109), 0x80);
  EXPECT_EQ(chip.Byte(0x10A), 0x40);
  EXPECT_EQ(chip.Byte(0x10B), 0x40);
  EXPECT_EQ(chip.Byte(0x099), 0x01);
  EXPECT_EQ(chip.Byte(0x0B1), 0xB0);
  // Low byte 2 gives flag 0, while a version of 1 gives flag 1, as the next test shows.
  EXPECT_EQ(tmhwVideoDec7136_VersionFlag(kDecoderInstance), 0u);
  // Init leaves the stored sharpness at 8, whose code 0 is what the 0x098 check above found.
  EXPECT_EQ(tmhwVideoDec7136_Sharpness(kDecoderInstance), 8);
}

TEST_F(VideoDecoderCore, InitRefusesBadArgumentsAndStopsAtTheFirstFailure) {
  const tmhwVideoDec7136_InitRecord good{kVideoChipVariant6000, 1};
  // Instance 15 is out of range.
  EXPECT_EQ(tmhwVideoDec7136_Init(15, chip.Table(), &good), 0x88155005u);
  EXPECT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, nullptr, &good), 0x88155028u);
  EXPECT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), nullptr), 0x88155028u);
  const tmhwVideoDec7136_InitRecord noVersion{kVideoChipVariant6000, 0x100};
  // Version 0x100 has a zero low byte and is refused as a bad value before any write.
  EXPECT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), &noVersion), 0x88155009u);
  EXPECT_TRUE(chip.log.empty());
  // An unknown variant: the slot is filled (version A), nothing programmed.
  const tmhwVideoDec7136_InitRecord odd{1234, 1};
  // Refused with the bad-value status and no writes, yet the version flag read afterwards shows
  // the instance slot was filled.
  EXPECT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), &odd), 0x88155009u);
  EXPECT_TRUE(chip.log.empty());
  EXPECT_EQ(tmhwVideoDec7136_VersionFlag(kDecoderInstance), 1u);
  // Making the 0x0A0 write fail stops init at that step; the fake's failure value 24 comes back
  // unchanged as init's result.
  chip.failWriteRegs.insert(0x0A0);
  EXPECT_EQ(tmhwVideoDec7136_Init(kDecoderInstance, chip.Table(), &good), 24u);
  EXPECT_EQ(chip.Writes().back().reg, 0x098u);  // the sharpness step before it
  uint8_t value = 0;
  // The instance is checked before the pointer: instance 15 with a null pointer reports the
  // bad-instance status.
  EXPECT_EQ(tmhwVideoDec7136_ReadField(15, nullptr, &value), 0x88155005u);
}

// Sharpness 0..7 give codes 15..8, 8 gives 0, 9..15 give 7..1; with the
// filter-mode bit clear and the colour field at its trigger value the value
// is lowered by 4 (at least 0) first.
TEST_F(VideoDecoderCore, SharpnessCodes) {
  // Each row presets what the mapping reads: the filter-mode bit 0x098 bit 7, the source field
  // 0x0B0 bits 1:0, ACSTD in 0x0A2 bits 6:4 and the whole 0x0CE byte for DCSTD. E.g. forced ACSTD
  // 5 with value 12 is lowered to 8, code 0, while ACSTD 4 is no trigger and 12 gives code 4.
  struct Row {
    const char* setup;
    uint8_t filterBit, source, acstd, dcstd;
    uint8_t value, code;
  } rows[] = {
      {"plain", 0, 2, 0, 0, 0, 15},
      {"plain", 0, 2, 0, 0, 8, 0},
      {"plain", 0, 2, 0, 0, 15, 1},
      {"plain", 0, 2, 0, 0, 7, 8},
      {"plain", 0, 2, 0, 0, 9, 7},
      {"forced ACSTD 5", 0, 0, 5, 0, 3, 15},
      {"forced ACSTD 5", 0, 0, 5, 0, 12, 0},
      {"forced ACSTD 4", 0, 0, 4, 0, 12, 4},
      {"detected DCSTD 3", 0, 1, 0, 3, 12, 0},
      {"detected DCSTD 3", 0, 1, 0, 3, 4, 15},
      {"filter mode on", 1, 0, 5, 3, 12, 4},
  };
  for (const Row& row : rows) {
    SetField(0x098, 7, 1, row.filterBit);
    SetField(0x0B0, 0, 2, row.source);
    SetField(0x0A2, 4, 3, row.acstd);
    chip.regs[0x0CE] = row.dcstd;
    ASSERT_EQ(tmhwVideoDec7136_SetSharpness(kDecoderInstance, row.value), 0u);
    EXPECT_EQ(Field(0x098, 0, 4), row.code) << row.setup << " sharpness " << int(row.value);
    // The getter returns the value as given, not the lowered one used for the code.
    EXPECT_EQ(tmhwVideoDec7136_Sharpness(kDecoderInstance), row.value);
  }
  size_t writes = Writes();
  // 16 is one past the range; like peaking mode 6, it is refused before any write.
  EXPECT_EQ(tmhwVideoDec7136_SetSharpness(kDecoderInstance, 16), 0x88155009u);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(tmhwVideoDec7136_SetPeakingMode(kDecoderInstance, 6), 0x88155009u);
  EXPECT_EQ(Writes(), writes);
}

// With 0x0E7 = 0 the state comes from 0x0CF alone; with 0x0E7 at 0x11, 0x21 or 0x31 the rows vary
// 0x0EC instead.
TEST_F(VideoDecoderCore, LockStatesInSdAndHdDetection) {
  struct Row {
    uint8_t e7, cf, ec;
    uint32_t state;
  } rows[] = {
      {0x00, 0x01, 0, 3},    {0x00, 0x07, 0, 3},    {0x00, 0x02, 0, 1},
      {0x00, 0x06, 0, 0},    {0x00, 0x00, 0, 2},    {0x00, 0x04, 0, 2},
      {0x11, 0x01, 0x01, 2}, {0x21, 0x00, 0x40, 1}, {0x31, 0x00, 0x20, 0},
  };
  for (const Row& row : rows) {
    chip.regs[0x0E7] = row.e7, chip.regs[0x0CF] = row.cf, chip.regs[0x0EC] = row.ec;
    // Preset to 9 so a call that left the output untouched would fail the check.
    uint32_t state = 9;
    ASSERT_EQ(tmhwVideoDec7136_GetPLLState(kDecoderInstance, &state), 0u);
    EXPECT_EQ(state, row.state) << std::hex << int(row.e7) << " " << int(row.cf) << " " << int(row.ec);
  }
  EXPECT_EQ(tmhwVideoDec7136_GetPLLState(kDecoderInstance, nullptr), 0x88155028u);
  uint32_t mode = 9;
  // 0x0E7 = 0x31 reads back as detect mode 3.
  chip.regs[0x0E7] = 0x31;
  ASSERT_EQ(tmhwVideoDec7136_GetDetectMode(kDecoderInstance, &mode), 0u);
  EXPECT_EQ(mode, 3u);
}

// A lock state of 2 (locked without colour) always gives code 1; otherwise
// ACSTD maps by field rate.
TEST_F(VideoDecoderCore, ColourStandardFromTheDetectedFields) {
  chip.regs[0x0CF] = 0x00;  // lock state 2
  // Bit 5 is the 60 Hz flag, bits 4:2 ACSTD (3 here) and bits 1:0 DCSTD (1 here).
  chip.regs[0x0CE] = 0x20 | 3 << 2 | 1;
  tmhwVideoDec7136_ColorStd c{};
  ASSERT_EQ(tmhwVideoDec7136_GetColorStd(kDecoderInstance, &c), 0u);
  EXPECT_EQ(c.colorStd, 1u);
  EXPECT_EQ(c.fieldRate60, 1u);

  chip.regs[0x0CF] = 0x01;  // locked with colour
  // Indexed by ACSTD; DCSTD stays 1 so only ACSTD and bit 5 vary, e.g. ACSTD 3 gives 9 at 60 Hz
  // and 5 at 50 Hz.
  const uint32_t at60[8] = {7, 2, 3, 9, 7, 0, 0, 0}, at50[8] = {2, 3, 4, 5, 0, 6, 0, 0};
  for (uint32_t acstd = 0; acstd < 8; ++acstd) {
    for (uint32_t sixty = 0; sixty < 2; ++sixty) {
      chip.regs[0x0CE] = uint8_t(sixty << 5 | acstd << 2 | 1);
      ASSERT_EQ(tmhwVideoDec7136_GetColorStd(kDecoderInstance, &c), 0u);
      EXPECT_EQ(c.colorStd, sixty ? at60[acstd] : at50[acstd]) << "ACSTD " << acstd << " 60 Hz " << sixty;
      EXPECT_EQ(c.fieldRate60, sixty);
    }
  }
  // ACSTD 2 would give 4 at 50 Hz, but DCSTD 0 yields 1 instead.
  chip.regs[0x0CE] = 2 << 2;  // DCSTD 0
  ASSERT_EQ(tmhwVideoDec7136_GetColorStd(kDecoderInstance, &c), 0u);
  EXPECT_EQ(c.colorStd, 1u);
  chip.regs[0x0CF] = 0x02;  // no lock: both fields 0
  // Preset to 5 so both fields are seen to be written with 0.
  c = {5, 5};
  ASSERT_EQ(tmhwVideoDec7136_GetColorStd(kDecoderInstance, &c), 0u);
  EXPECT_EQ(c.colorStd, 0u);
  EXPECT_EQ(c.fieldRate60, 0u);

  // HD format codes in the HD modes; the SD field rate in SD mode.
  chip.regs[0x0E7] = 0x11, chip.regs[0x0EC] = 0x01;
  // Indexed by 0x0EB bits 5:3 in HD detection; e.g. f = 4 gives format 5.
  const uint32_t formats[8] = {0, 0, 0, 3, 5, 4, 6, 0};
  for (uint32_t f = 0; f < 8; ++f) {
    chip.regs[0x0EB] = uint8_t(f << 3);
    uint32_t code = 9;
    ASSERT_EQ(tmhwVideoDec7136_GetHdStd(kDecoderInstance, &code), 0u);
    EXPECT_EQ(code, formats[f]) << f;
  }
  // Back in SD detection the HD query reports the SD field rate: bit 5 set and locked gives 1, no
  // lock (0x0CF = 2) gives 0.
  chip.regs[0x0E7] = 0, chip.regs[0x0CF] = 1, chip.regs[0x0CE] = 0x20;
  uint32_t code = 0;
  ASSERT_EQ(tmhwVideoDec7136_GetHdStd(kDecoderInstance, &code), 0u);
  EXPECT_EQ(code, 1u);
  chip.regs[0x0CF] = 2;
  ASSERT_EQ(tmhwVideoDec7136_GetHdStd(kDecoderInstance, &code), 0u);
  EXPECT_EQ(code, 0u);
}

// Codes 2..9 by field rate: ACSTD and group (A: 0xA2 bit 3 clear, comb on;
// B: bit 3 set; C: chroma bandwidth 0, 0x98 bit 4 set, comb off).
TEST_F(VideoDecoderCore, ForcedColourStandardsAndTheirGroups) {
  // Field rate, requested code, then the ACSTD and group the forced fields must show.
  struct Row {
    uint32_t sixty, code;
    uint32_t acstd;
    char group;
  } rows[] = {
      {0, 2, 0, 'A'}, {0, 3, 1, 'B'}, {0, 4, 2, 'A'}, {0, 5, 3, 'B'}, {0, 6, 5, 'C'},
      {1, 2, 1, 'A'}, {1, 3, 2, 'B'}, {1, 7, 0, 'B'}, {1, 8, 4, 'B'}, {1, 9, 3, 'A'},
  };
  // Runs twice so the filter-mode bit is seen to affect only 0x0A4 bit 3, and only outside group
  // C.
  for (uint32_t filter = 0; filter < 2; ++filter) {
    for (const Row& row : rows) {
      SetField(0x098, 7, 1, filter);
      const tmhwVideoDec7136_ColorStd c{row.sixty, row.code};
      ASSERT_EQ(tmhwVideoDec7136_SetColorStd(kDecoderInstance, &c), 0u);
      SCOPED_TRACE(::testing::Message() << "code " << row.code << " at " << (row.sixty ? 60 : 50) << " Hz");
      EXPECT_EQ(Field(0x091, 6, 1), row.sixty);
      EXPECT_EQ(Field(0x0A2, 4, 3), row.acstd);
      EXPECT_EQ(Field(0x0A2, 3, 1), row.group == 'B' ? 1u : 0u);
      EXPECT_EQ(Field(0x0A4, 0, 3), row.group == 'C' ? 0u : 6u);
      EXPECT_EQ(Field(0x098, 4, 1), row.group == 'C' ? 1u : 0u);
      EXPECT_EQ(Field(0x0A9, 7, 1), row.group == 'C' ? 0u : 1u);
      EXPECT_EQ(Field(0x0A4, 3, 1), filter && row.group != 'C' ? 1u : 0u);
    }
  }
  // A code outside its column is refused once the field rate is forced: one
  // write, 0x91 bit 6, and the colour fields as they were.
  for (tmhwVideoDec7136_ColorStd bad :
       {tmhwVideoDec7136_ColorStd{0, 7}, {0, 9}, {1, 4}, {1, 6}, {0, 1}, {1, 10}, {0, 0xFFFFFFFF}}) {
    SCOPED_TRACE(::testing::Message()
                 << "code " << bad.colorStd << " at " << (bad.fieldRate60 ? 60 : 50) << " Hz");
    // The field-rate bit is preset to the opposite value, so the one permitted write shows up as a
    // change.
    SetField(0x091, 6, 1, 1 - bad.fieldRate60);
    const uint8_t a2 = chip.Byte(0x0A2), a4 = chip.Byte(0x0A4);
    chip.log.clear();
    EXPECT_EQ(tmhwVideoDec7136_SetColorStd(kDecoderInstance, &bad), 0x88155009u);
    // The refusal comes after the field-rate write: exactly one logged write, and 0x0A2 and 0x0A4
    // keep their bytes.
    ASSERT_EQ(Writes(), 1u);
    EXPECT_EQ(chip.Writes()[0].reg, 0x091u);
    EXPECT_EQ(Field(0x091, 6, 1), bad.fieldRate60);
    EXPECT_EQ(chip.Byte(0x0A2), a2);
    EXPECT_EQ(chip.Byte(0x0A4), a4);
  }
}

// Each mode writes a whole 0x0E7 byte, and only mode 0 sets 0x0E6 bit 2; reading back gives the
// same mode.
TEST_F(VideoDecoderCore, DetectModesAndModeFoursPartialWrites) {
  struct Row {
    uint32_t mode;
    uint8_t e7, e6bit2;
  } rows[] = {{1, 0x01, 0}, {2, 0x13, 0}, {3, 0x23, 0}, {0, 0x22, 1}};
  for (const Row& row : rows) {
    ASSERT_EQ(tmhwVideoDec7136_SetDetectMode(kDecoderInstance, row.mode), 0u);
    EXPECT_EQ(chip.Byte(0x0E7), row.e7) << row.mode;
    EXPECT_EQ(Field(0x0E6, 2, 1), row.e6bit2) << row.mode;
    uint32_t mode = 9;
    ASSERT_EQ(tmhwVideoDec7136_GetDetectMode(kDecoderInstance, &mode), 0u);
    EXPECT_EQ(mode, row.mode);
  }
  // Mode 4 has left SD detection when it is refused.
  chip.log.clear();
  // Refused only after two writes, which leave 0x0E7 at 0x23 and 0x0E6 bit 2 clear.
  EXPECT_EQ(tmhwVideoDec7136_SetDetectMode(kDecoderInstance, 4), 0x88155009u);
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(chip.Byte(0x0E7), 0x23);
  EXPECT_EQ(Field(0x0E6, 2, 1), 0u);
}

// The second argument picks the direction: 1 writes *value into the id's field, 0 reads it back
// into *value.
TEST_F(VideoDecoderCore, SettingsById) {
  struct Row {
    uint32_t id, value;
    uint32_t reg, shift, width;
  } rows[] = {{0, 1, 0x041, 4, 1},
              {1, 5, 0x042, 5, 3},
              {2, 3, 0x042, 2, 3},
              {4, 6, 0x043, 4, 3},
              {11, 1, 0x0A3, 7, 1}};
  for (const Row& row : rows) {
    uint32_t value = row.value;
    ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, row.id, &value), 0u) << row.id;
    EXPECT_EQ(Field(row.reg, row.shift, row.width), row.value) << row.id;
    value = 0;
    ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 0, row.id, &value), 0u);
    EXPECT_EQ(value, row.value);
  }
  // Id 3 is two fields as one value: bit 0 in 0x43 bit 7, bits 2:1 in 0x42 bits 1:0.
  uint32_t value = 6;
  // 6 = 0b110: bit 0 (0) goes to 0x43 bit 7 and bits 2:1 (3) to 0x42 bits 1:0; with 0x43 bit 7
  // then set, the read gives 3 << 1 | 1 = 7.
  ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 3, &value), 0u);
  EXPECT_EQ(Field(0x043, 7, 1), 0u);
  EXPECT_EQ(Field(0x042, 0, 2), 3u);
  SetField(0x043, 7, 1, 1);
  ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 0, 3, &value), 0u);
  EXPECT_EQ(value, 7u);
  // Id 10 is write-only.
  value = 1;
  EXPECT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 10, &value), 0u);
  EXPECT_EQ(Field(0x04D, 2, 1), 1u);
  // Reading id 10 is refused with 77 rather than with the shared bad-value status.
  EXPECT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 0, 10, &value), 77u);
  // The refusals for id 5, a null pointer and instance 15 all come before any write.
  size_t writes = Writes();
  EXPECT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 5, &value), 0x88155009u);
  EXPECT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 1, nullptr), 0x88155028u);
  EXPECT_EQ(tmhwVideoDec7136_AccessSetting(15, 1, 1, &value), 0x88155005u);
  EXPECT_EQ(Writes(), writes);
  // A value wider than its field: the field takes the low bits, as every
  // field write does (id 3: bit 0 and bits 2:1 of the value).
  SetField(0x042, 0, 8, 0);
  // 0xFA & 7 = 2 lands in bits 7:5; bits 4:0, zeroed just before, stay 0.
  value = 0xFA;  // 0b11111010
  ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 1, &value), 0u);
  EXPECT_EQ(Field(0x042, 5, 3), 2u);
  EXPECT_EQ(Field(0x042, 0, 5), 0u);  // the neighbours untouched
  // Bit 0 = 1 goes to 0x43 bit 7; bits 2:1 = 0b10 = 2 go to 0x42 bits 1:0.
  value = 0xFD;                       // 0b11111101
  ASSERT_EQ(tmhwVideoDec7136_AccessSetting(kDecoderInstance, 1, 3, &value), 0u);
  EXPECT_EQ(Field(0x043, 7, 1), 1u);
  EXPECT_EQ(Field(0x042, 0, 2), 2u);
}

// With a forced standard (source 0), filter mode also writes 0x0A9 bit 6 inverted and 0x0A4 bit 3,
// the latter set only while ACSTD is not 5.
TEST_F(VideoDecoderCore, FilterModeAndInputPath) {
  SetField(0x0B0, 0, 2, 0);
  SetField(0x0A2, 4, 3, 2);
  ASSERT_EQ(tmhwVideoDec7136_SetFilterMode(kDecoderInstance, 1), 0u);
  EXPECT_EQ(Field(0x098, 7, 1), 1u);
  EXPECT_EQ(Field(0x0A9, 6, 1), 0u);
  EXPECT_EQ(Field(0x0A4, 3, 1), 1u);
  SetField(0x0A2, 4, 3, 5);  // the trigger value: no trap
  ASSERT_EQ(tmhwVideoDec7136_SetFilterMode(kDecoderInstance, 1), 0u);
  EXPECT_EQ(Field(0x0A4, 3, 1), 0u);
  ASSERT_EQ(tmhwVideoDec7136_SetFilterMode(kDecoderInstance, 0), 0u);
  EXPECT_EQ(Field(0x0A9, 6, 1), 1u);
  // Automatic standard: only the filter-mode bit.
  SetField(0x0B0, 0, 2, 1);
  chip.log.clear();
  ASSERT_EQ(tmhwVideoDec7136_SetFilterMode(kDecoderInstance, 1), 0u);
  // With automatic detection (source 1) the call is exactly one write.
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(tmhwVideoDec7136_SetFilterMode(kDecoderInstance, 2), 0x88155009u);

  // Both 3-bit fields of 0x104, bits 2:0 and 6:4, take 5.
  ASSERT_EQ(tmhwVideoDec7136_SetInputPath(kDecoderInstance, 3, 5), 0u);
  EXPECT_EQ(chip.Byte(0x104) & 0x77, 0x55);
  Init(1);  // version A: the second field is left alone
  ASSERT_EQ(tmhwVideoDec7136_SetInputPath(kDecoderInstance, 3, 2), 0u);
  EXPECT_EQ(chip.Byte(0x104) & 0x77, 0x02);
  // A value wider than the 3-bit field: its low bits.
  ASSERT_EQ(tmhwVideoDec7136_SetInputPath(kDecoderInstance, 1, 0xB), 0u);
  // 0xB = 0b1011, whose low three bits are 3.
  EXPECT_EQ(chip.Byte(0x104) & 0x77, 0x03);
}

// 37 bytes in six runs: 14 + 5 + 2 + 1 + 11 + 4.
TEST_F(VideoDecoderCore, BackupAndRestoreTheThirtySevenRegisters) {
  const std::pair<uint32_t, uint32_t> runs[] = {{0x090, 14}, {0x0A0, 5},  {0x0A8, 2},
                                                {0x0B0, 1},  {0x0E0, 11}, {0x101, 4}};
  // Values 1 to 37 in run order, so each restored byte shows which saved slot it came from.
  uint8_t v = 1;
  for (auto [first, count] : runs)
    for (uint32_t i = 0; i < count; ++i) chip.regs[first + i] = v++;
  chip.regs[0x09E] = 0xEE;  // not saved
  ASSERT_EQ(tmhwVideoDec7136_BackupRegisters(kDecoderInstance), 0u);
  EXPECT_EQ(chip.log.size(), 6u);  // one block read per run
  // Zeroing every byte, 0x09E included, proves restore writes the saved copy.
  for (auto& [reg, value] : chip.regs) value = 0;
  chip.log.clear();
  ASSERT_EQ(tmhwVideoDec7136_RestoreRegisters(kDecoderInstance), 0u);
  ASSERT_EQ(chip.Writes().size(), 6u);
  // The fifth block write starts at 0x0E0 and carries all 11 bytes of its run.
  EXPECT_EQ(chip.Writes()[4].reg, 0x0E0u);
  EXPECT_EQ(chip.Writes()[4].bytes.size(), 11u);
  v = 1;
  for (auto [first, count] : runs)
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(chip.Byte(first + i), v++) << std::hex << first + i;
  // 0x09E, outside every run, is neither saved nor restored.
  EXPECT_EQ(chip.Byte(0x09E), 0);
  // The backup hands the fake's read failure value 23 back unchanged.
  chip.failReads = 23;
  EXPECT_EQ(tmhwVideoDec7136_BackupRegisters(kDecoderInstance), 23u);
  EXPECT_EQ(tmhwVideoDec7136_RestoreRegisters(15), 0x88155005u);
}

}  // namespace
