// The analog capture filter's tables: VBI templates and their choice, the
// decoder-status table, preferred standards, the frame-rate rule and image
// sizes from hostile headers.
#include "driver/filters/analog_capture_tables.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/kernel/ke.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

TEST(AnalogCaptureVbiTemplates, LinesBuffersAndRates) {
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
    // The trace carries the enum's numeric value, so a failing expectation names its template row.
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

TEST(AnalogCaptureVbiTemplates, ChoiceAtCreationAndOnStandardSet) {
  // Creation: 525 lines only with a 525-line bit, so no standard gives 625.
  EXPECT_EQ(VbiTemplateAtCreation(0, false), VbiTemplateKind::Standard625);
  // With a single-bit standard both choices agree: 0x1 lies in Lines525Mask (0xA03) and 0x10 in
  // Lines625Mask (0x1FF5F4), and mce picks the Media Center member of the pair.
  EXPECT_EQ(VbiTemplateAtCreation(0x1, true), VbiTemplateKind::Mce525);
  EXPECT_EQ(VbiTemplateAtCreation(0x10, true), VbiTemplateKind::Mce625);
  // A standard set: 625 lines only with a 625-line bit, so 0 gives 525.
  EXPECT_EQ(VbiTemplateOnStandardSet(0, false), VbiTemplateKind::Standard525);
  EXPECT_EQ(VbiTemplateOnStandardSet(0x1, true), VbiTemplateKind::Mce525);
  EXPECT_EQ(VbiTemplateOnStandardSet(0x10, true), VbiTemplateKind::Mce625);
  // A 625-line bit without mce is the one case that yields the standard set's 625-line template.
  EXPECT_EQ(VbiTemplateOnStandardSet(0x10, false), VbiTemplateKind::Standard625);
}

TEST(AnalogCaptureVbiTemplates, ASwitchedRangeKeepsItsSetsHeadAndTakesTheTemplate) {
  // The head is every byte before ConfigCaps, that is the KSDATARANGE and the words after it; a
  // switched range must equal the set's first range there and the template from ConfigCaps on.
  constexpr size_t kHead = offsetof(KS_DATARANGE_VIDEO_VBI, ConfigCaps);
  for (bool mce : {true, false}) {
    const KS_DATARANGE_VIDEO_VBI& first = VbiRangeSet(mce)[0];
    for (VbiTemplateKind kind : {VbiTemplateKind::Mce625, VbiTemplateKind::Mce525,
                                 VbiTemplateKind::Standard625, VbiTemplateKind::Standard525}) {
      // Adding 10 for the Media Center set keeps the eight set and template pairs apart in the
      // trace.
      SCOPED_TRACE(static_cast<int>(kind) + (mce ? 10 : 0));
      const KS_DATARANGE_VIDEO_VBI* r = SwitchedVbiRange(&first.DataRange, kind);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::memcmp(r, &first, kHead), 0);
      EXPECT_EQ(std::memcmp(&r->ConfigCaps, &VbiTemplateOf(kind).caps, sizeof r->ConfigCaps), 0);
      EXPECT_EQ(std::memcmp(&r->VBIInfoHeader, &VbiTemplateOf(kind).info, sizeof r->VBIInfoHeader), 0);
      // A switched range switches again.
      EXPECT_EQ(SwitchedVbiRange(&r->DataRange, VbiTemplateKind::Mce525),
                SwitchedVbiRange(&first.DataRange, VbiTemplateKind::Mce525));
    }
  }
  // The standard set's head keeps its 525-line sample size under a 625-line
  // template.
  const KS_DATARANGE_VIDEO_VBI* r =
      SwitchedVbiRange(&VbiRangeSet(false)[0].DataRange, VbiTemplateKind::Standard625);
  // The head is kept from the standard set's 525-line first range, so SampleSize stays 25600 while
  // the 625-line info header reports a 27200-byte buffer.
  EXPECT_EQ(r->DataRange.SampleSize, 25600u);
  EXPECT_EQ(r->VBIInfoHeader.BufferSize, 27200u);
  // A range of neither set's head.
  KS_DATARANGE_VIDEO_VBI foreign = VbiRangeSet(false)[0];
  // One changed head field, the sample size here and the format size below, makes the head match
  // neither set, so no range comes back; a null range is refused the same way.
  foreign.DataRange.SampleSize = 1234;
  EXPECT_EQ(SwitchedVbiRange(&foreign.DataRange, VbiTemplateKind::Mce625), nullptr);
  foreign = VbiRangeSet(false)[0];
  foreign.DataRange.FormatSize = 255;
  EXPECT_EQ(SwitchedVbiRange(&foreign.DataRange, VbiTemplateKind::Mce625), nullptr);
  EXPECT_EQ(SwitchedVbiRange(nullptr, VbiTemplateKind::Mce625), nullptr);
}

TEST(AnalogCaptureVbiTemplates, RangeSetsOneOf525ThenTwoOf625) {
  struct Row {
    bool mce;
    int index;
    uint32_t start, end, buffer;
    int64_t interval;
  } rows[] = {{true, 0, 10, 21, 28800, 333667}, {true, 1, 6, 22, 28800, 400000},
              {true, 2, 6, 23, 28800, 400000},  {false, 0, 10, 21, 25600, 333667},
              {false, 1, 7, 22, 25600, 400000}, {false, 2, 7, 23, 27200, 400000}};
  for (const Row& r : rows) {
    const KS_DATARANGE_VIDEO_VBI& range = VbiRangeSet(r.mce)[r.index];
    SCOPED_TRACE(r.index + (r.mce ? 10 : 0));
    // Every range of both sets shares the 256-byte format size and the VBI, RAW8 and VBI-specifier
    // GUIDs.
    EXPECT_EQ(range.DataRange.FormatSize, 256u);
    EXPECT_TRUE(range.DataRange.MajorFormat == KSDATAFORMAT_TYPE_VBI);
    EXPECT_TRUE(range.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_RAW8);
    EXPECT_TRUE(range.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_VBI);
    EXPECT_EQ(range.VBIInfoHeader.StartLine, r.start);
    EXPECT_EQ(range.VBIInfoHeader.EndLine, r.end);
    EXPECT_EQ(range.VBIInfoHeader.BufferSize, r.buffer);
    EXPECT_EQ(range.ConfigCaps.MinFrameInterval, r.interval);
  }
}

// A filter descriptor whose VBI pin carries three ranges from `list`: the
// factories copy the pins of a variant, not its range list, so every
// descriptor of the variant holds the same list.
struct VbiFilter {
  explicit VbiFilter(PKSDATARANGE* list) {
    // Pin 0 is plain video capture, so the VBI pin search has to pass it and land on pin 1.
    pins[0].PinDescriptor.Category = &PINNAME_VIDEO_CAPTURE;
    pins[1].PinDescriptor.Category = &PINNAME_VIDEO_VBI;
    pins[1].PinDescriptor.DataRangesCount = 3;
    // The pin holds the caller's list pointer itself, so two VbiFilter objects built on one list
    // see each other's switches, as descriptors of one variant do.
    pins[1].PinDescriptor.DataRanges = list;
    descriptor.PinDescriptorsCount = 2;
    descriptor.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    descriptor.PinDescriptors = pins;
  }
  // Reads through the pin's current list entry, so it shows whatever pointer the last switch left
  // there.
  const KS_DATARANGE_VIDEO_VBI& Range(int i) const {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pins[1].PinDescriptor.DataRanges[i]);
  }
  KSPIN_DESCRIPTOR_EX pins[2] = {};
  KSFILTER_DESCRIPTOR descriptor = {};
};

// The standard set's list as the driver image holds it.
struct StandardList {
  StandardList() {
    // Entries point straight at the driver's standard ranges; the const_cast only fits the
    // non-const list type, and the switch replaces entries instead of writing through them.
    for (int i = 0; i < 3; ++i) list[i] = const_cast<PKSDATARANGE>(&VbiRangeSet(false)[i].DataRange);
  }
  PKSDATARANGE list[3];
};

using AnalogCaptureVbiSwitch = KernelTest;

TEST_F(AnalogCaptureVbiSwitch, ReachesEveryDescriptorOfTheListAndWritesNoRangeInPlace) {
  StandardList shared;
  VbiFilter mine(shared.list);
  VbiFilter other(shared.list);
  const KS_DATARANGE_VIDEO_VBI* before = &mine.Range(0);
  // A PAL B standard with mce picks Mce625; `other` shares the list, so its first range now spans
  // 6..23 while its second, the standard set's 7..22 range, is untouched.
  ASSERT_EQ(SwitchVbiTemplate(&mine.descriptor, VbiTemplateOnStandardSet(0x10, true)), STATUS_SUCCESS);
  EXPECT_EQ(other.Range(0).VBIInfoHeader.StartLine, 6u);
  EXPECT_EQ(other.Range(0).VBIInfoHeader.EndLine, 23u);
  EXPECT_EQ(other.Range(1).VBIInfoHeader.EndLine, 22u);
  // A reader still holding the old range reads it whole.
  EXPECT_EQ(before->VBIInfoHeader.StartLine, 10u);
  EXPECT_EQ(before->VBIInfoHeader.EndLine, 21u);
  // Switching back through the other descriptor on NTSC installs Mce525, which `mine` then sees.
  ASSERT_EQ(SwitchVbiTemplate(&other.descriptor, VbiTemplateOnStandardSet(0x1, true)), STATUS_SUCCESS);
  EXPECT_EQ(mine.Range(0).VBIInfoHeader.StartLine, 10u);
  EXPECT_EQ(mine.Range(0).VBIInfoHeader.EndLine, 21u);
  // PAL B without mce gives Standard625 (7..23); the driver's own first range still ends at 21, so
  // no switch wrote a range in place.
  ASSERT_EQ(SwitchVbiTemplate(&mine.descriptor, VbiTemplateOnStandardSet(0x10, false)), STATUS_SUCCESS);
  EXPECT_EQ(other.Range(0).VBIInfoHeader.StartLine, 7u);
  EXPECT_EQ(other.Range(0).VBIInfoHeader.EndLine, 23u);
  EXPECT_EQ(VbiRangeSet(false)[0].VBIInfoHeader.EndLine, 21u);
}

TEST_F(AnalogCaptureVbiSwitch, RefusesOtherShapesUnknownRangesAndRaisedIrql) {
  StandardList two;
  VbiFilter twoRanges(two.list);
  twoRanges.pins[1].PinDescriptor.DataRangesCount = 2;
  // Two ranges instead of three is refused, and the list's first range keeps its 21 end line.
  EXPECT_EQ(SwitchVbiTemplate(&twoRanges.descriptor, VbiTemplateKind::Mce625), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(twoRanges.Range(0).VBIInfoHeader.EndLine, 21u);
  StandardList none;
  VbiFilter noVbiPin(none.list);
  noVbiPin.pins[1].PinDescriptor.Category = &PINNAME_VIDEO_CAPTURE;
  // With pin 1 recategorised there is no VBI pin, so the switch has nothing to change.
  EXPECT_EQ(SwitchVbiTemplate(&noVbiPin.descriptor, VbiTemplateKind::Mce625), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SwitchVbiTemplate(nullptr, VbiTemplateKind::Mce625), STATUS_UNSUCCESSFUL);
  StandardList foreign;
  KS_DATARANGE_VIDEO_VBI own = VbiRangeSet(false)[0];
  own.DataRange.SampleSize = 1;
  foreign.list[0] = &own.DataRange;
  VbiFilter unknown(foreign.list);
  // A first range whose head matches neither set is refused, and the list entry still points at
  // the caller's own range.
  EXPECT_EQ(SwitchVbiTemplate(&unknown.descriptor, VbiTemplateKind::Mce625), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(foreign.list[0], &own.DataRange);
  StandardList raised;
  VbiFilter atDispatch(raised.list);
  // Raising to DISPATCH_LEVEL puts the call above PASSIVE_LEVEL, which the switch refuses; the old
  // IRQL is restored before the list is checked.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(SwitchVbiTemplate(&atDispatch.descriptor, VbiTemplateKind::Mce625), STATUS_UNSUCCESSFUL);
  KeLowerIrql(old);
  EXPECT_EQ(atDispatch.Range(0).VBIInfoHeader.EndLine, 21u);
}

// Codes 6 and 7 are the only rows that leave the current standard alone and report no chroma lock;
// codes 10 and 11 set standard 0 with 750 and 1125 lines.
TEST(AnalogCaptureDecoderStatus, OneRowPerCode) {
  struct Row {
    uint32_t code;
    bool sets;
    uint32_t standard, lines, locked, chroma;
  } rows[] = {{1, true, 0x10, 625, 1, 1}, {2, true, 0x800, 525, 1, 1},   {3, true, 0x4, 625, 1, 1},
              {4, true, 0x1, 525, 1, 1},  {5, true, 0x40000, 625, 1, 1}, {6, false, 0, 625, 1, 0},
              {7, false, 0, 525, 1, 0},   {8, true, 0x1, 525, 1, 1},     {9, true, 0x10, 625, 1, 1},
              {10, true, 0, 750, 1, 1},   {11, true, 0, 1125, 1, 1}};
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

// Lines come from the masks: 0x800 is a 525-line bit and 0x100000 a 625-line one, while two bits,
// no bit or 0x8, which neither mask holds, give 0.
TEST(AnalogCaptureStandards, PreferredLines) {
  EXPECT_EQ(LinesOfPreferredStandard(0x1), 525u);
  EXPECT_EQ(LinesOfPreferredStandard(0x800), 525u);
  EXPECT_EQ(LinesOfPreferredStandard(0x10), 625u);
  EXPECT_EQ(LinesOfPreferredStandard(0x100000), 625u);
  // Two bits, none, and the bit no standard uses.
  EXPECT_EQ(LinesOfPreferredStandard(0x3), 0u);
  EXPECT_EQ(LinesOfPreferredStandard(0), 0u);
  EXPECT_EQ(LinesOfPreferredStandard(0x8), 0u);
}

TEST(AnalogCaptureProcAmp, SettingIndices) {
  // The mapping is not in id order: ids 1, 2 and 3 go to indices 2, 3 and 1, and 5 or above gives
  // -1.
  EXPECT_EQ(ProcAmpSettingIndex(0), 0);
  EXPECT_EQ(ProcAmpSettingIndex(1), 2);
  EXPECT_EQ(ProcAmpSettingIndex(2), 3);
  EXPECT_EQ(ProcAmpSettingIndex(3), 1);
  EXPECT_EQ(ProcAmpSettingIndex(4), 4);
  EXPECT_EQ(ProcAmpSettingIndex(5), -1);
}

TEST(AnalogCaptureFrameRate, FieldRatesDoubleAndStandardWins) {
  // With no standard a 50 Hz field time is accepted, doubles the height and becomes a 400000 frame
  // at 25 fps; a 60 Hz field time with PAL B still becomes 400000, since the standard decides the
  // rate.
  FrameRateAnswer a = ResolveFrameRate(200000, 0);
  EXPECT_TRUE(a.accepted);
  EXPECT_TRUE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  EXPECT_EQ(a.framesPerSecond, 25u);
  a = ResolveFrameRate(166833, 0x10);
  EXPECT_TRUE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  a = ResolveFrameRate(166833, 0);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  EXPECT_EQ(a.framesPerSecond, 30u);
  a = ResolveFrameRate(200000, 0x1);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  // A frame time with no standard comes back as 333667 and undoubled; a 625-line standard (0x4)
  // turns a 60 Hz frame time into 400000.
  a = ResolveFrameRate(400000, 0);
  EXPECT_FALSE(a.doubleHeight);
  EXPECT_EQ(a.avgTimePerFrame, 333667);
  a = ResolveFrameRate(333667, 0x4);
  EXPECT_EQ(a.avgTimePerFrame, 400000);
  // An unknown time is refused but still reports 25 fps, the rate the bit rate is then computed
  // at.
  a = ResolveFrameRate(123, 0x10);
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.framesPerSecond, 25u);
}

TEST(AnalogCaptureImageSize, SixtyFourBitArithmetic) {
  uint32_t size = 0;
  // 16 x 720 = 11520 bits, plus 31 and shifted right by 3 gives 1443, rounded down to 4 gives 1440
  // bytes, times 576 lines gives 829440; a negative height uses its magnitude.
  ASSERT_TRUE(VideoImageSize(16, 720, 576, &size));
  EXPECT_EQ(size, 829440u);
  ASSERT_TRUE(VideoImageSize(16, 720, -576, &size));
  EXPECT_EQ(size, 829440u);
  // A 36-bit row takes two 32-bit words.
  ASSERT_TRUE(VideoImageSize(12, 3, 1, &size));
  EXPECT_EQ(size, 8u);
  // What a 32-bit product would wrap into a small size.
  EXPECT_FALSE(VideoImageSize(32, 0x7FFFFFFF, 2, &size));
  // 16 x 65536 bits is a 131072-byte stride, times 65536 lines is 8 GB, past the 4 GB limit.
  EXPECT_FALSE(VideoImageSize(16, 65536, 65536, &size));
  EXPECT_FALSE(VideoImageSize(16, 720, INT_MIN, &size));
  EXPECT_FALSE(VideoImageSize(16, -720, 576, &size));
  EXPECT_FALSE(VideoImageSize(0, 720, 576, &size));
}

}  // namespace

namespace {

KS_VIDEOINFOHEADER CallerHeader(int32_t width, int32_t height, int64_t avgTime) {
  // Only biSize, width, height, bit count and frame time are set, so the rectangles, image size
  // and bit rate the test reads come from the shaping.
  KS_VIDEOINFOHEADER h{};
  h.AvgTimePerFrame = avgTime;
  h.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  h.bmiHeader.biWidth = width;
  h.bmiHeader.biHeight = height;
  h.bmiHeader.biBitCount = 16;
  return h;
}

TEST(AnalogCaptureVideoIntersection, FieldRateBecomesFrames) {
  // 288 lines at the 50 Hz field time double to 576, and 1440 bytes x 576 = 829440 at 25 fps gives
  // the bit rate.
  KS_VIDEOINFOHEADER h = CallerHeader(720, 288, 200000);
  uint32_t sample = 0;
  ASSERT_EQ(ShapeIntersectedVideo(&h, 0, &sample), STATUS_SUCCESS);
  EXPECT_EQ(h.bmiHeader.biHeight, 576);
  EXPECT_EQ(h.rcTarget.right, 720);
  EXPECT_EQ(h.rcTarget.bottom, 576);
  EXPECT_EQ(h.rcSource.bottom, 576);
  EXPECT_EQ(h.AvgTimePerFrame, 400000);
  EXPECT_EQ(sample, 829440u);
  EXPECT_EQ(h.bmiHeader.biSizeImage, 829440u);
  EXPECT_EQ(h.dwBitRate, 829440u * 25);
  // The standard wins over the asked rate.
  KS_VIDEOINFOHEADER2 h2{};
  h2.AvgTimePerFrame = 166833;
  h2.bmiHeader.biWidth = 720;
  h2.bmiHeader.biHeight = 240;
  h2.bmiHeader.biBitCount = 16;
  ASSERT_EQ(ShapeIntersectedVideo(&h2, 0x10, &sample), STATUS_SUCCESS);
  EXPECT_EQ(h2.AvgTimePerFrame, 400000);
  EXPECT_EQ(h2.bmiHeader.biHeight, 480);
  EXPECT_EQ(h2.dwBitRate, 720u * 2 * 480 * 25);
}

TEST(AnalogCaptureVideoIntersection, HostileHeadersRefused) {
  uint32_t sample = 7;
  KS_VIDEOINFOHEADER h = CallerHeader(720, 480, 123456);
  // 123456 is no delivered time, yet the bit rate is already written at 25 fps with the height
  // undoubled: 1440 x 480 x 25.
  EXPECT_EQ(ShapeIntersectedVideo(&h, 0, &sample), STATUS_NO_MATCH);
  EXPECT_EQ(h.dwBitRate, 720u * 2 * 480 * 25);
  h = CallerHeader(720, INT32_MIN, 400000);
  EXPECT_EQ(ShapeIntersectedVideo(&h, 0, &sample), STATUS_NO_MATCH);
  // 0x40000000 doubled is 0x80000000, above INT32_MAX, so the header is refused before any size is
  // computed.
  h = CallerHeader(720, 0x40000000, 200000);  // doubling overflows
  EXPECT_EQ(ShapeIntersectedVideo(&h, 0, &sample), STATUS_NO_MATCH);
  // At 16 bits a 0x7FFFFFFF width gives a stride of about 4 GB on its own, so four lines cannot
  // fit.
  h = CallerHeader(0x7FFFFFFF, 4, 400000);  // 32-bit product wraps
  EXPECT_EQ(ShapeIntersectedVideo(&h, 0, &sample), STATUS_NO_MATCH);
}

TEST(AnalogCaptureVideoIntersection, OutputGrid) {
  KS_VIDEO_STREAM_CONFIG_CAPS caps{};
  caps.MinOutputSize = {160, 120};
  caps.MaxOutputSize = {720, 576};
  caps.OutputGranularityX = 8;
  caps.OutputGranularityY = 2;
  // The grid starts at the minimum: 720 = 160 + 70 x 8 and 576 = 120 + 228 x 2 fit, while 722, 724
  // and 721 miss the 8-step grid and 577 the 2-step one.
  EXPECT_TRUE(OutputSizeOnGrid(caps, 720, 576));
  EXPECT_TRUE(OutputSizeOnGrid(caps, 720, -576));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 722, 576));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 724, 576));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 721, 576));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 720, 577));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 720, INT32_MIN));
  // With X granularity 0 only the minimum width itself fits, so 160 passes and 168 does not.
  caps.OutputGranularityX = 0;
  EXPECT_TRUE(OutputSizeOnGrid(caps, 160, 576));
  EXPECT_FALSE(OutputSizeOnGrid(caps, 168, 576));
}

}  // namespace
