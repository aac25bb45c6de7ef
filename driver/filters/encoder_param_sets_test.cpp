// The encoder parameter sets' automation tables, value mappings, value
// check and capability record.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_param_sets.h"

namespace {

// Each known chip flag must map to its mode and back. For an unknown flag the mode must stay at
// the sentinel 77, which shows the lookup leaves it untouched.
TEST(EncoderParamMappings, BitRateModeBothWays) {
  struct Case {
    uint32_t chip;
    bool known;
    uint32_t mode;
  };
  // Besides the three flags, the cases are 0, a combination of two flags (3), flags past the table
  // (8, 16) and all bits set.
  const Case cases[] = {{1, true, 0},  {2, true, 1},  {4, true, 2},   {0, false, 0},
                        {3, false, 0}, {8, false, 0}, {16, false, 0}, {0xFFFFFFFF, false, 0}};
  for (const Case& c : cases) {
    uint32_t mode = 77;
    EXPECT_EQ(BitRateModeFromChip(c.chip, &mode), c.known) << c.chip;
    if (c.known) {
      EXPECT_EQ(mode, c.mode) << c.chip;
      EXPECT_EQ(ChipFlagOfBitRateMode(c.mode), c.chip);
    } else {
      EXPECT_EQ(mode, 77u) << c.chip;
    }
  }
  // Modes past 2 map to no flag.
  EXPECT_EQ(ChipFlagOfBitRateMode(3), 0u);
  EXPECT_EQ(ChipFlagOfBitRateMode(0xFFFFFFFF), 0u);
}

TEST(EncoderParamMappings, PictureSizeByLineSystem) {
  struct Case {
    uint32_t flag;
    EncoderPictureSize at525;
    EncoderPictureSize at625;
  };
  // Every flag is checked at both line systems, and the inverse must name the flag from either
  // system's size.
  const Case cases[] = {{1, {352, 240}, {352, 288}},
                        {2, {480, 480}, {480, 576}},
                        {4, {352, 480}, {352, 576}},
                        {8, {720, 480}, {720, 576}}};
  for (const Case& c : cases) {
    EncoderPictureSize size{};
    ASSERT_TRUE(PictureSizeOfChipFlag(c.flag, true, &size));
    EXPECT_EQ(size.width, c.at525.width);
    EXPECT_EQ(size.height, c.at525.height);
    ASSERT_TRUE(PictureSizeOfChipFlag(c.flag, false, &size));
    EXPECT_EQ(size.width, c.at625.width);
    EXPECT_EQ(size.height, c.at625.height);
    // Either system's height names the flag.
    EXPECT_EQ(ChipFlagOfPictureSize(c.at525), c.flag);
    EXPECT_EQ(ChipFlagOfPictureSize(c.at625), c.flag);
  }
  EncoderPictureSize size{};
  // 16 lies past the known flags and 3 combines two of them, so both are refused.
  EXPECT_FALSE(PictureSizeOfChipFlag(16, true, &size));
  EXPECT_FALSE(PictureSizeOfChipFlag(3, false, &size));
  // Mismatched or unknown sizes all give 0: full or 480 width with half height, a width not among
  // 352, 480 and 720, zeros and a huge width.
  EXPECT_EQ(ChipFlagOfPictureSize({720, 240}), 0u);
  EXPECT_EQ(ChipFlagOfPictureSize({480, 288}), 0u);
  EXPECT_EQ(ChipFlagOfPictureSize({704, 576}), 0u);
  EXPECT_EQ(ChipFlagOfPictureSize({0, 0}), 0u);
  EXPECT_EQ(ChipFlagOfPictureSize({0xFFFFFFFF, 480}), 0u);
}

TEST(EncoderParamMappings, LineSystemsOfDecoderStandards) {
  // Codes 0 to 9, of which only 2, 4 and 7 count as 525-line.
  for (uint32_t code = 0; code < 10; ++code) {
    EXPECT_EQ(Is525LineStandard(code), code == 2 || code == 4 || code == 7) << code;
  }
}

TEST(EncoderParamMappings, SetsWithTheirParameterAndSide) {
  const EncoderParamSetInfo* bitRate = FindEncoderParamSet(ENCAPIPARAM_BITRATE);
  ASSERT_NE(bitRate, nullptr);
  EXPECT_EQ(bitRate->parameter, 51u);
  EXPECT_EQ(bitRate->side, EncoderParamSide::Video);
  const EncoderParamSetInfo* audio = FindEncoderParamSet(KSPROPSETID_EncoderAudioBitRate);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->parameter, 103u);
  EXPECT_EQ(audio->side, EncoderParamSide::Audio);
  EXPECT_EQ(FindEncoderParamSet(KSPROPSETID_EncoderGopLength)->parameter, 150u);
  EXPECT_EQ(FindEncoderParamSet(KSPROPSETID_EncoderSwitch)->parameter, 151u);
  EXPECT_EQ(FindEncoderParamSet(KSPROPSETID_EncoderAnchorDistance)->parameter, 152u);
  EXPECT_EQ(FindEncoderParamSet(KSPROPSETID_EncoderPrefilter)->parameter, 56u);
  EXPECT_EQ(FindEncoderParamSet(CODECAPI_SETALLDEFAULTS)->side, EncoderParamSide::None);
  // KSPROPSETID_RemoteKeys is a known set these handlers do not serve, so the lookup gives none.
  EXPECT_EQ(FindEncoderParamSet(KSPROPSETID_RemoteKeys), nullptr);
}

EncoderParameterInfo Range(uint32_t minimum, uint32_t maximum, uint32_t step) {
  // Zero-initialised, so only the kind and range fields carry values.
  EncoderParameterInfo info{};
  info.kind = kParameterRange;
  info.first.range.minimum = minimum;
  info.first.range.maximum = maximum;
  info.stepOrCount = step;
  return info;
}

TEST(EncoderParamValidate, RangeStepsAndBounds) {
  // The same bit-rate range the restart fixture uses: 6,000,000 is 45 steps above the minimum, and
  // 6,000,001 is one off a step.
  const EncoderParameterInfo rate = Range(1'500'000, 15'000'000, 100'000);
  EXPECT_TRUE(ValidateEncoderValue(rate, 1'500'000));
  EXPECT_TRUE(ValidateEncoderValue(rate, 15'000'000));
  EXPECT_TRUE(ValidateEncoderValue(rate, 6'000'000));
  EXPECT_FALSE(ValidateEncoderValue(rate, 6'000'001));
  // A whole number of steps past the maximum is still refused: the chips
  // store what they are given.
  EXPECT_FALSE(ValidateEncoderValue(rate, 20'000'000));
  // One step past the maximum.
  EXPECT_FALSE(ValidateEncoderValue(rate, 15'100'000));
  // Below the minimum the difference wraps; 2^32 is no multiple of the step.
  EXPECT_FALSE(ValidateEncoderValue(rate, 1'400'000));

  // With step 0 only the bounds pass, so 10, inside them, is refused.
  const EncoderParameterInfo noStep = Range(1, 19, 0);
  EXPECT_TRUE(ValidateEncoderValue(noStep, 1));
  EXPECT_TRUE(ValidateEncoderValue(noStep, 19));
  EXPECT_FALSE(ValidateEncoderValue(noStep, 10));
}

// A list passes only its own values; a count of 0 or a null list refuses every value.
TEST(EncoderParamValidate, ListAndFlags) {
  uint32_t rates[] = {256'000, 384'000};
  EncoderParameterInfo list{};
  list.kind = kParameterList;
  list.first.list = rates;
  list.stepOrCount = 2;
  EXPECT_TRUE(ValidateEncoderValue(list, 384'000));
  EXPECT_FALSE(ValidateEncoderValue(list, 192'000));
  list.stepOrCount = 0;
  EXPECT_FALSE(ValidateEncoderValue(list, 256'000));
  list.first.list = nullptr;
  list.stepOrCount = 2;
  EXPECT_FALSE(ValidateEncoderValue(list, 256'000));

  EncoderParameterInfo flags{};
  flags.kind = kParameterFlags;
  // Flags 6 share bit 2 with the values 2 and 3, while 1 shares no bit and 0 has none.
  flags.first.flags = 6;
  EXPECT_TRUE(ValidateEncoderValue(flags, 2));
  EXPECT_TRUE(ValidateEncoderValue(flags, 3));
  EXPECT_FALSE(ValidateEncoderValue(flags, 1));
  EXPECT_FALSE(ValidateEncoderValue(flags, 0));

  EncoderParameterInfo unknown{};
  // A kind that is not range, list or flags refuses any value.
  unknown.kind = 3;
  EXPECT_FALSE(ValidateEncoderValue(unknown, 0));
}

// The record as its layout lists it, written independently of the driver's
// table.
std::vector<uint8_t> ExpectedRecord() {
  // Built from literal numbers rather than the driver's constants, so a wrong constant in the
  // driver shows as a byte mismatch.
  std::vector<uint8_t> r(11784, 0);
  auto put = [&](size_t offset, uint32_t value) { std::memcpy(&r[offset], &value, 4); };
  put(4, 1);
  put(8, 8);
  // Offset 48 holds the block count, 2.
  put(48, 2);
  for (int block = 0; block < 2; ++block) {
    // The blocks start at 56 and 576; block 0 is the 625-line one.
    const size_t b = 56 + size_t(block) * 520;
    const bool lines625 = block == 0;
    const uint32_t h = lines625 ? 576 : 480;
    put(b + 0, 1);
    put(b + 20, lines625 ? 16 : 1);
    put(b + 24, 1500000);
    put(b + 28, 15000000);
    put(b + 32, 100000);
    put(b + 36, 6000000);
    put(b + 40, 1);
    put(b + 44, 19);
    put(b + 48, 14);
    put(b + 52, 1);
    put(b + 56, 1);
    put(b + 60, 3);
    put(b + 64, 1);
    // 25 frames per second at 625 lines and 30 at 525.
    put(b + 72, lines625 ? 25 : 30);
    put(b + 112, lines625 ? 4 : 1);
    put(b + 120, 720);
    put(b + 124, h);
    put(b + 128, 480);
    put(b + 132, h);
    put(b + 136, 352);
    put(b + 140, h);
    put(b + 144, 352);
    put(b + 148, lines625 ? 288 : 240);
  }
  // The audio words lie past both blocks; offsets the driver writes as 0 are left to the initial
  // zero here.
  put(5256, 1);
  put(5264, 2);
  put(5284, 1);
  put(5292, 48000);
  put(5332, 1);
  put(5344, 2);
  put(5348, 2);
  put(5356, 384000);
  put(5360, 256000);
  return r;
}

TEST(EncoderCapabilityRecord, ByteForByte) {
  // Filled with 0xCD first, so any byte the writer skips, including those meant to be zero,
  // differs from the expected record.
  std::vector<uint8_t> record(kEncoderCapabilityRecordSize, 0xCD);
  WriteEncoderCapabilityRecord(record.data());
  const std::vector<uint8_t> expected = ExpectedRecord();
  ASSERT_EQ(record.size(), expected.size());
  // ASSERT stops at the first differing byte and names its offset.
  for (size_t i = 0; i < record.size(); ++i) ASSERT_EQ(record[i], expected[i]) << "byte " << i;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
TEST(EncoderParamTables, SetsPerFilterKindInOrder) {
  // The program-stream and transport-stream order, used for kinds 1 and 2.
  const GUID* const all[] = {&ENCAPIPARAM_BITRATE,
                             &ENCAPIPARAM_PEAK_BITRATE,
                             &ENCAPIPARAM_BITRATE_MODE,
                             &CODECAPI_AUDIO_ENCODER,
                             &CODECAPI_VIDEO_ENCODER,
                             &CODECAPI_SETALLDEFAULTS,
                             &CODECAPI_ALLSETTINGS,
                             &CODECAPI_CURRENTCHANGELIST,
                             &KSPROPSETID_EncoderPictureSize,
                             &KSPROPSETID_EncoderAudioBitRate,
                             &KSPROPSETID_EncoderPrefilter,
                             &KSPROPSETID_EncoderSwitch,
                             &KSPROPSETID_EncoderAnchorDistance,
                             &KSPROPSETID_EncoderGopLength,
                             &KSPROPSETID_EncoderCapabilities};
  // The audio-only filter's six sets, in table order.
  const GUID* const aes[] = {&ENCAPIPARAM_BITRATE_MODE,   &CODECAPI_AUDIO_ENCODER,
                             &CODECAPI_SETALLDEFAULTS,    &CODECAPI_ALLSETTINGS,
                             &CODECAPI_CURRENTCHANGELIST, &KSPROPSETID_EncoderAudioBitRate};
  // The video-only filter's twelve sets: all of them except the audio encoder, audio bit rate and
  // capability sets.
  const GUID* const ves[] = {
      &ENCAPIPARAM_BITRATE,        &ENCAPIPARAM_PEAK_BITRATE,          &ENCAPIPARAM_BITRATE_MODE,
      &CODECAPI_VIDEO_ENCODER,     &CODECAPI_SETALLDEFAULTS,           &CODECAPI_ALLSETTINGS,
      &CODECAPI_CURRENTCHANGELIST, &KSPROPSETID_EncoderPictureSize,    &KSPROPSETID_EncoderPrefilter,
      &KSPROPSETID_EncoderSwitch,  &KSPROPSETID_EncoderAnchorDistance, &KSPROPSETID_EncoderGopLength};
  struct Kind {
    uint32_t streamKind;
    std::span<const GUID* const> sets;
  };
  // Stream kinds 1 PS, 2 TS, 4 AES and 8 VES, each with its expected list.
  const Kind kinds[] = {{1, all}, {2, all}, {4, aes}, {8, ves}};
  for (const Kind& k : kinds) {
    const KSAUTOMATION_TABLE* table = EncoderAutomationTable(k.streamKind);
    ASSERT_NE(table, nullptr) << k.streamKind;
    // Asserted before the loop indexes PropertySets by the expected list.
    ASSERT_EQ(table->PropertySetsCount, k.sets.size()) << k.streamKind;
    EXPECT_EQ(table->PropertyItemSize, sizeof(KSPROPERTY_ITEM));
    EXPECT_EQ(table->MethodSetsCount, 0u);
    EXPECT_EQ(table->EventSetsCount, 0u);
    for (size_t i = 0; i < k.sets.size(); ++i) {
      const KSPROPERTY_SET& set = table->PropertySets[i];
      EXPECT_TRUE(*set.Set == *k.sets[i]) << "kind " << k.streamKind << " set " << i;
      // Every set carries exactly one property, with id 0, no fast I/O, no relations and no value
      // list.
      ASSERT_EQ(set.PropertiesCount, 1u);
      EXPECT_EQ(set.FastIoCount, 0u);
      EXPECT_EQ(set.PropertyItem[0].PropertyId, 0u);
      EXPECT_EQ(set.PropertyItem[0].MinProperty, sizeof(KSPROPERTY));
      EXPECT_EQ(set.PropertyItem[0].RelationsCount, 0u);
      EXPECT_EQ(set.PropertyItem[0].Values, nullptr);
    }
  }
  // Kinds are single values, so 16 and the combination 3 give no table.
  EXPECT_EQ(EncoderAutomationTable(16), nullptr);
  EXPECT_EQ(EncoderAutomationTable(3), nullptr);
  // The capability record's size is its handler's to check.
  EXPECT_EQ(kEncoderPsAutomationTable.PropertySets[14].PropertyItem[0].MinData, 0u);
  // Index 8 is the picture-size set, whose 8 matches sizeof(EncoderPictureSize); indices 6 and 5
  // are CODECAPI_ALLSETTINGS and CODECAPI_SETALLDEFAULTS.
  EXPECT_EQ(kEncoderPsAutomationTable.PropertySets[8].PropertyItem[0].MinData, 8u);
  EXPECT_EQ(kEncoderPsAutomationTable.PropertySets[6].PropertyItem[0].MinData, 8u);
  EXPECT_EQ(kEncoderPsAutomationTable.PropertySets[5].PropertyItem[0].MinData, 0u);
}

}  // namespace
