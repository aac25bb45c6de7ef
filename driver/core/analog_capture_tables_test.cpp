// The analog capture filter's tables: VBI templates and their choice, the
// decoder-status table, preferred standards, the frame-rate rule and image
// sizes from hostile headers.
#include "driver/core/analog_capture_tables.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Checks each of the four VBI templates field by field; the 625-line kinds use a 400000 frame
// interval and the 525-line kinds 333667.
TEST(VbiTemplates, LinesBuffersAndRates) {
  struct Row {
    VbiTemplateKind kind;
    uint32_t start, end, standard, caps, buffer;
    int64_t interval;
    int32_t bits;
  } rows[] = {
      {VbiTemplateKind::Mce625, 6, 23, 0x10, 0x1FF5F4, 28800, 400000, 10368000},
      {VbiTemplateKind::Mce525, 10, 21, 0x1, 0xA03, 28800, 333667, 8294400},
      {VbiTemplateKind::Standard625, 7, 23, 0x10, 0x1FF5F4, 27200, 400000, 9792000},
      {VbiTemplateKind::Standard525, 10, 21, 0x1, 0xA03, 25600, 333667, 8294400},
  };
  for (const Row& r : rows) {
    const VbiTemplate& t = VbiTemplateOf(r.kind);
    SCOPED_TRACE(static_cast<int>(r.kind));
    EXPECT_EQ(t.info.StartLine, r.start);
    EXPECT_EQ(t.info.EndLine, r.end);
    EXPECT_EQ(t.info.VideoStandard, r.standard);
    EXPECT_EQ(t.info.BufferSize, r.buffer);
    EXPECT_EQ(t.info.SamplingFrequency, 27000000u);
    EXPECT_EQ(t.info.SamplesPerLine, 1440u);
    EXPECT_EQ(t.info.StrideInBytes, 1600u);
    EXPECT_EQ(t.info.ActualLineStartTime, 1022u);
    EXPECT_EQ(t.info.ActualLineEndTime, 6356u);
    EXPECT_EQ(t.caps.VideoStandard, r.caps);
    EXPECT_EQ(t.caps.MinFrameInterval, r.interval);
    EXPECT_EQ(t.caps.MaxFrameInterval, r.interval);
    EXPECT_EQ(t.caps.MaxBitsPerSecond, r.bits);
    // A raw line of every VBI line fits the buffer.
    EXPECT_GE(t.info.BufferSize, (r.end - r.start + 1) * t.info.StrideInBytes);
  }
}

TEST(VbiTemplates, ChoiceAtCreationAndOnStandardSet) {
  // Creation: 525 lines only with a 525-line bit, so no standard gives 625.
  EXPECT_EQ(VbiTemplateAtCreation(0, false), VbiTemplateKind::Standard625);
  // With the second argument true, these cases pick the Mce kind whose line count matches the
  // standard bit.
  EXPECT_EQ(VbiTemplateAtCreation(0x1, true), VbiTemplateKind::Mce525);
  EXPECT_EQ(VbiTemplateAtCreation(0x10, true), VbiTemplateKind::Mce625);
  // A standard set: 625 lines only with a 625-line bit, so 0 gives 525.
  EXPECT_EQ(VbiTemplateOnStandardSet(0, false), VbiTemplateKind::Standard525);
  EXPECT_EQ(VbiTemplateOnStandardSet(0x1, true), VbiTemplateKind::Mce525);
  EXPECT_EQ(VbiTemplateOnStandardSet(0x10, true), VbiTemplateKind::Mce625);
  // The same 625-line standard gives the Standard kind when the flag is false.
  EXPECT_EQ(VbiTemplateOnStandardSet(0x10, false), VbiTemplateKind::Standard625);
}

// Only the VBI header and config caps are overwritten; FormatSize and bFixedSizeSamples keep the
// values set before the call.
TEST(VbiTemplates, ApplyWritesCapsAndHeaderOnly) {
  KS_DATARANGE_VIDEO_VBI range{};
  range.DataRange.FormatSize = sizeof(range);
  range.bFixedSizeSamples = 1;
  ApplyVbiTemplate(&range, VbiTemplateOf(VbiTemplateKind::Mce525));
  EXPECT_EQ(range.VBIInfoHeader.StartLine, 10u);
  EXPECT_EQ(range.VBIInfoHeader.EndLine, 21u);
  EXPECT_EQ(range.ConfigCaps.VideoStandard, 0xA03u);
  EXPECT_EQ(range.DataRange.FormatSize, sizeof(range));
  EXPECT_EQ(range.bFixedSizeSamples, 1);
}

TEST(DecoderStatus, OneRowPerCode) {
  struct Row {
    uint32_t code;
    bool sets;
    uint32_t standard, lines, locked, chroma;
  } rows[] = {{1, true, 0x10, 625, 1, 1}, {2, true, 0x800, 525, 1, 1},   {3, true, 0x4, 625, 1, 1},
              {4, true, 0x1, 525, 1, 1},  {5, true, 0x40000, 625, 1, 1}, {6, false, 0, 625, 1, 0},
              {7, false, 0, 525, 1, 0},   {8, true, 0x1, 525, 1, 1},     {9, true, 0x10, 625, 1, 1},
              {10, true, 0, 750, 1, 1},   {11, true, 0, 1125, 1, 1}};
  // Codes 1 to 11 each have a row. Codes 6 and 7 set no standard and report no chroma lock, and
  // codes 10 and 11 set standard 0 with 750 and 1125 lines.
  for (const Row& r : rows) {
    const DecoderStatusRow* row = FindDecoderStatus(r.code);
    ASSERT_NE(row, nullptr) << r.code;
    EXPECT_EQ(row->setsStandard, r.sets) << r.code;
    EXPECT_EQ(row->standard, r.standard) << r.code;
    EXPECT_EQ(row->lines, r.lines) << r.code;
    EXPECT_EQ(row->locked, r.locked) << r.code;
    EXPECT_EQ(row->chromaLock, r.chroma) << r.code;
  }
  // No standard and unknown codes fall back.
  EXPECT_EQ(FindDecoderStatus(0), nullptr);
  EXPECT_EQ(FindDecoderStatus(12), nullptr);
}

// A single known standard bit maps to its line count. Two bits (0x3), no bits and the unused bit
// 0x8 all give 0.
TEST(Standards, PreferredAndSingle) {
  EXPECT_EQ(LinesOfPreferredStandard(0x1), 525u);
  EXPECT_EQ(LinesOfPreferredStandard(0x800), 525u);
  EXPECT_EQ(LinesOfPreferredStandard(0x10), 625u);
  EXPECT_EQ(LinesOfPreferredStandard(0x100000), 625u);
  // Two bits, none, and the bit no standard uses.
  EXPECT_EQ(LinesOfPreferredStandard(0x3), 0u);
  EXPECT_EQ(LinesOfPreferredStandard(0), 0u);
  EXPECT_EQ(LinesOfPreferredStandard(0x8), 0u);
  EXPECT_TRUE(IsSingleSupportedStandard(0x10));
  EXPECT_FALSE(IsSingleSupportedStandard(0x8));
  EXPECT_FALSE(IsSingleSupportedStandard(0x11));
  // 0x100000 has a line count but is not a single supported standard, so the two functions accept
  // different sets of bits.
  EXPECT_FALSE(IsSingleSupportedStandard(0x100000));
  EXPECT_FALSE(IsSingleSupportedStandard(0));
}

// Maps property indices 0 to 4 onto setting slots, swapping the order of 1, 2 and 3. Anything past
// 4 gives -1.
TEST(ProcAmp, SettingIndices) {
  EXPECT_EQ(ProcAmpSettingIndex(0), 0);
  EXPECT_EQ(ProcAmpSettingIndex(1), 2);
  EXPECT_EQ(ProcAmpSettingIndex(2), 3);
  EXPECT_EQ(ProcAmpSettingIndex(3), 1);
  EXPECT_EQ(ProcAmpSettingIndex(4), 4);
  EXPECT_EQ(ProcAmpSettingIndex(5), -1);
}

TEST(FrameRate, FieldRatesDoubleAndStandardWins) {
  // 200000 is half of the 400000 frame interval, so with no standard it is taken as a field rate:
  // the answer doubles the height and gives 400000 and 25 fps.
  FrameRateAnswer a = ResolveFrameRate(200000, 0);
  EXPECT_TRUE(a.accepted);
  EXPECT_TRUE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  EXPECT_EQ(a.framesPerSecond, 25u);
  // When a standard is given it decides the interval: a 625-line bit yields 400000 and a 525-line
  // bit yields 333667, whatever interval was asked for.
  a = ResolveFrameRate(166833, 0x10);
  EXPECT_TRUE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  a = ResolveFrameRate(166833, 0);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  EXPECT_EQ(a.framesPerSecond, 30u);
  a = ResolveFrameRate(200000, 0x1);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  a = ResolveFrameRate(400000, 0);
  EXPECT_FALSE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  a = ResolveFrameRate(333667, 0x4);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  // A rejected interval still reports the standard's 25 fps.
  a = ResolveFrameRate(123, 0x10);
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.framesPerSecond, 25u);
}

TEST(ImageSize, SixtyFourBitArithmetic) {
  uint32_t size = 0;
  // 720 pixels × 16 bits is 1440 bytes per row, and 1440 × 576 = 829440. A negative height gives
  // the same size.
  ASSERT_TRUE(VideoImageSize(16, 720, 576, &size));
  EXPECT_EQ(size, 829440u);
  ASSERT_TRUE(VideoImageSize(16, 720, -576, &size));
  EXPECT_EQ(size, 829440u);
  // A 36-bit row takes two 32-bit words.
  ASSERT_TRUE(VideoImageSize(12, 3, 1, &size));
  EXPECT_EQ(size, 8u);
  // What a 32-bit product would wrap into a small size.
  EXPECT_FALSE(VideoImageSize(32, 0x7FFFFFFF, 2, &size));
  EXPECT_FALSE(VideoImageSize(16, 65536, 65536, &size));
  // INT_MIN has no positive counterpart. A negative width and a zero bit count are refused as
  // well.
  EXPECT_FALSE(VideoImageSize(16, 720, INT_MIN, &size));
  EXPECT_FALSE(VideoImageSize(16, -720, 576, &size));
  EXPECT_FALSE(VideoImageSize(0, 720, 576, &size));
}

}  // namespace
