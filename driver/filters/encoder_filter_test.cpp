// The encoder filters: their descriptors, the factories a chip's stream
// kinds give, the filter context's binding, and the output pin's
// intersection.
#include "driver/filters/encoder_filter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/encoder_pin.h"
#include "driver/filters/encoder_ranges.h"
#include "driver/filters/filter_descriptors.h"
#include "driver/filters/testing/encoder_rig.h"
#include "platform/ks/ks_guids.h"

namespace {

using encoder_test::EncoderRig;

// --- descriptors -------------------------------------------------------------

struct DescriptorRow {
  const KSFILTER_DESCRIPTOR* descriptor;
  FilterKind kind;
  const GUID* reference;
  const GUID* outputName;
  ULONG pins;
  ULONG categories;
  ULONG rangeSize;
  // The stream-kind bit, 1, 2, 4 or 8, whose automation table the descriptor must share with
  // EncoderAutomationTable.
  uint32_t streamKind;
  ULONG propertySets;
};

// Each row pairs a filter's descriptor with its kind, output pin name, pin count, category count
// and output range size. The PS and TS filters have two inputs and two categories; the AES and VES
// filters have one of each.
TEST(EncoderDescriptors, FourFiltersWithTheirPinsRangesAndCategories) {
  const DescriptorRow rows[] = {
      {&kEncoderPsFilterDescriptor, FilterKind::EncoderPs, &kRefEncoderPs, &kPinEncoderPs, 3, 2, 88, 1, 15},
      {&kEncoderTsFilterDescriptor, FilterKind::EncoderTs, &kRefEncoderTs, &PINNAME_BDA_TRANSPORT, 3, 2, 88,
       2, 15},
      {&kEncoderAesFilterDescriptor, FilterKind::EncoderAes, &kRefEncoderAes, &kPinEncoderAes, 2, 1, 88, 4,
       6},
      {&kEncoderVesFilterDescriptor, FilterKind::EncoderVes, &kRefEncoderVes, &kPinEncoderVes, 2, 1, 344, 8,
       12},
  };
  for (const DescriptorRow& row : rows) {
    const KSFILTER_DESCRIPTOR& d = *row.descriptor;
    // Tags any failure in the loop with the row's range size: 88 for three rows, 344 for the video
    // row.
    SCOPED_TRACE(row.rangeSize);
    EXPECT_EQ(FilterTemplateOf(row.kind).descriptor, row.descriptor);
    // KSFILTER_DESCRIPTOR_VERSION is the all-ones ULONG, so every descriptor must declare the
    // current layout.
    EXPECT_EQ(d.Version, 0xFFFFFFFFu);
    EXPECT_EQ(d.Flags, 0u);
    EXPECT_EQ(*d.ReferenceGuid, *row.reference);
    ASSERT_NE(d.Dispatch, nullptr);
    EXPECT_EQ(d.Dispatch->Create, &EncoderFilterCreate);
    EXPECT_EQ(d.Dispatch->Close, &EncoderFilterClose);
    // The parameter sets of the filter's kind.
    ASSERT_EQ(d.AutomationTable, EncoderAutomationTable(row.streamKind));
    EXPECT_EQ(d.AutomationTable->PropertySetsCount, row.propertySets);
    EXPECT_EQ(d.NodeDescriptorsCount, 0u);
    EXPECT_EQ(d.ConnectionsCount, 0u);
    ASSERT_EQ(d.CategoriesCount, row.categories);
    EXPECT_EQ(d.Categories[0], KSCATEGORY_ENCODER);
    // Only the two-category filters (PS and TS, which mix the audio and video feeds) list the
    // multiplexer category after the encoder one.
    if (row.categories == 2) {
      EXPECT_EQ(d.Categories[1], KSCATEGORY_MULTIPLEXER);
    }
    ASSERT_EQ(d.PinDescriptorsCount, row.pins);

    // Pin 0 is always the single output. Its range size is what EncoderPinIntersect later answers
    // a size query with.
    const KSPIN_DESCRIPTOR_EX& out = d.PinDescriptors[0];
    EXPECT_EQ(*out.PinDescriptor.Name, *row.outputName);
    EXPECT_EQ(*out.PinDescriptor.Category, PINNAME_CAPTURE);
    EXPECT_EQ(out.PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(out.PinDescriptor.Communication, KSPIN_COMMUNICATION_BOTH);
    EXPECT_EQ(out.Flags, 0x100u);
    EXPECT_EQ(out.InstancesPossible, 1u);
    EXPECT_EQ(out.InstancesNecessary, 0u);
    EXPECT_EQ(out.IntersectHandler, &EncoderPinIntersect);
    ASSERT_NE(out.Dispatch, nullptr);
    EXPECT_EQ(out.Dispatch->Create, &EncoderPinCreate);
    EXPECT_EQ(out.Dispatch->Close, &PinDispatchClose);
    EXPECT_EQ(out.Dispatch->Process, &PinDispatchProcess);
    EXPECT_EQ(out.Dispatch->SetDataFormat, &EncoderPinSetDataFormat);
    EXPECT_EQ(out.Dispatch->SetDeviceState, &PinDispatchSetDeviceState);
    EXPECT_EQ(out.Dispatch->Reset, nullptr);
    EXPECT_EQ(out.AutomationTable, nullptr);
    ASSERT_EQ(out.PinDescriptor.DataRangesCount, 1u);
    EXPECT_EQ(out.PinDescriptor.DataRanges[0]->FormatSize, row.rangeSize);

    // One framing item at a 1:1 output ratio: 64 nonpaged frames of up to 32768 bytes, the same
    // frame size the PS range declares.
    const KSALLOCATOR_FRAMING_EX& framing = *out.AllocatorFraming;
    EXPECT_EQ(framing.CountItems, 1u);
    EXPECT_EQ(framing.OutputCompression.RatioNumerator, 1u);
    EXPECT_EQ(framing.OutputCompression.RatioDenominator, 1u);
    EXPECT_EQ(framing.FramingItem[0].MemoryType, KSMEMORY_TYPE_KERNEL_NONPAGED);
    EXPECT_EQ(framing.FramingItem[0].Flags, 0x80000002u);
    EXPECT_EQ(framing.FramingItem[0].Frames, 64u);
    EXPECT_EQ(framing.FramingItem[0].PhysicalRange.MaxFrameSize, 0xFFFFFFFFu);
    EXPECT_EQ(framing.FramingItem[0].FramingRange.Range.MaxFrameSize, 32768u);

    // Every pin after the output is an input fed over a medium. Each input has one bare 64-byte
    // KSDATARANGE, and no dispatch or intersect handler of its own.
    for (ULONG i = 1; i < d.PinDescriptorsCount; ++i) {
      const KSPIN_DESCRIPTOR_EX& in = d.PinDescriptors[i];
      EXPECT_EQ(in.Dispatch, nullptr);
      EXPECT_EQ(in.IntersectHandler, nullptr);
      EXPECT_EQ(in.Flags, 0x180040u);
      EXPECT_EQ(in.PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
      ASSERT_EQ(in.PinDescriptor.MediumsCount, 1u);
      ASSERT_EQ(in.PinDescriptor.DataRangesCount, 1u);
      EXPECT_EQ(in.PinDescriptor.DataRanges[0]->FormatSize, 64u);
      // The feed name decides both checks that follow: an audio feed needs the audio medium and
      // the analog-audio major type, and any other input needs the video ones.
      const bool audio = *in.PinDescriptor.Name == kPinEncoderAudioFeed;
      EXPECT_EQ(in.PinDescriptor.Mediums[0].Set, audio ? kMediumEncoderAudio : kMediumEncoderVideo);
      EXPECT_EQ(in.PinDescriptor.DataRanges[0]->MajorFormat,
                audio ? KSDATAFORMAT_TYPE_ANALOGAUDIO : KSDATAFORMAT_TYPE_VIDEO);
    }
  }
  // The elementary filters have only their own input.
  EXPECT_EQ(*kEncoderAesFilterDescriptor.PinDescriptors[1].PinDescriptor.Name, kPinEncoderAudioFeed);
  EXPECT_EQ(*kEncoderVesFilterDescriptor.PinDescriptors[1].PinDescriptor.Name, kPinEncoderVideoFeed);
}

TEST(EncoderDescriptors, RangesCarryTheTransportAndFormatDetails) {
  EXPECT_EQ(kEncoderPsRange.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM);
  EXPECT_EQ(kEncoderPsRange.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT);
  // 32768 bytes per frame is 128 program-stream packets of 256 bytes.
  EXPECT_EQ(kEncoderPsRange.ulcbPhyiscalPacket, 256u);
  EXPECT_EQ(kEncoderPsRange.ulcbPhyiscalFrame, 32768u);
  EXPECT_EQ(kEncoderTsRange.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT);
  EXPECT_EQ(kEncoderTsRange.ulcbPhyiscalPacket, 188u);
  // 58656 bytes per frame is 312 transport packets of 188 bytes.
  EXPECT_EQ(kEncoderTsRange.ulcbPhyiscalFrame, 58656u);
  EXPECT_EQ(kEncoderAesRange.MaximumChannels, 2u);
  EXPECT_EQ(kEncoderAesRange.MinimumSampleFrequency, 48000u);
  EXPECT_EQ(kEncoderAesRange.MaximumSampleFrequency, 48000u);
  EXPECT_EQ(kEncoderAesRange.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_MPEG1Payload);
  // The video range: the information block laid out as in a format.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&kEncoderVesRange);
  // The information block begins after the 64-byte KSDATARANGE header. Offset 32 in it is the bit
  // rate, and offset 40 is the 64-bit frame time in 100-nanosecond units.
  uint32_t word = 0;
  std::memcpy(&word, bytes + 64 + 8, 4);  // source rectangle's right
  EXPECT_EQ(word, 720u);
  std::memcpy(&word, bytes + 64 + 32, 4);
  EXPECT_EQ(word, 4000000u);
  int64_t timePerFrame = 0;
  std::memcpy(&timePerFrame, bytes + 64 + 40, 8);
  EXPECT_EQ(timePerFrame, 333667);
  // After the 112-byte header and the start time code comes the sequence-header byte count, 22.
  std::memcpy(&word, bytes + 64 + 112 + 4, 4);
  EXPECT_EQ(word, 22u);
  // Where a format carries the sequence header, the range holds these four bytes.
  // EncoderPinIntersect replaces them with a start code.
  const uint8_t header[] = {0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(std::memcmp(bytes + 196, header, 4), 0);
  // Every byte from 200 to the end of the 344-byte range stays zero.
  for (size_t i = 200; i < 344; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// --- intersection ------------------------------------------------------------

struct IntersectCall {
  NTSTATUS status;
  ULONG size;
  std::vector<uint8_t> data;
};

// Calls EncoderPinIntersect with a zeroed IRP and pin and a one-byte filter object. With withData
// false, the data pointer is null, so a size-only request can be made with a nonzero buffer size.
IntersectCall Intersect(const void* caller, const KSDATARANGE* own, ULONG bufferSize, bool withData = true) {
  IRP irp{};
  KSP_PIN pin{};
  uint8_t filter = 0;
  // The buffer holds at least one byte even for a zero size, and it is filled with 0xCC so tests
  // can see any untouched bytes. The size starts as 0xDEAD so a handler that never sets it shows
  // up.
  IntersectCall call{0, 0xDEAD, std::vector<uint8_t>(std::max<ULONG>(bufferSize, 1), 0xCC)};
  call.status = EncoderPinIntersect(&filter, &irp, &pin, static_cast<PKSDATARANGE>(const_cast<void*>(caller)),
                                    const_cast<PKSDATARANGE>(own), bufferSize,
                                    withData ? call.data.data() : nullptr, &call.size);
  return call;
}

TEST(EncoderIntersect, StreamRangeCopiesTheCallersEightyEightBytes) {
  EncoderTransportRange caller = kEncoderPsRange;
  // A frame size unlike the pin's own proves the answer is the caller's bytes, not the
  // descriptor's range.
  caller.ulcbPhyiscalFrame = 1234;
  IntersectCall call = Intersect(&caller, &kEncoderPsRange.DataRange, 88);
  ASSERT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(call.size, 88u);
  EXPECT_EQ(std::memcmp(call.data.data(), &caller, 88), 0);
  // Either stream subformat is copied as the caller gave it; the pin's own
  // range is matched to it by kernel streaming beforehand.
  call = Intersect(&kEncoderTsRange, &kEncoderPsRange.DataRange, 88);
  ASSERT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(call.data.data(), &kEncoderTsRange, 88), 0);
}

TEST(EncoderIntersect, SizesAndRefusals) {
  EncoderTransportRange shortStream = kEncoderTsRange;
  // 80 instead of the 88 bytes of a transport range, so the caller's range is too short to copy.
  shortStream.DataRange.FormatSize = 80;
  KSDATARANGE_AUDIO audio = kEncoderAesRange;
  EncoderVideoRange video = kEncoderVesRange;
  struct Case {
    const char* name;
    const void* caller;
    const KSDATARANGE* own;
    ULONG buffer;
    bool data;
    NTSTATUS status;
    ULONG size;
  };
  // A zero buffer is a size query and overflows. A buffer one byte short is too small. A full
  // buffer without a data pointer fails. In every case the needed size is still reported: 88, 104
  // or 344.
  const Case cases[] = {
      {"stream, FormatSize 80", &shortStream, &kEncoderTsRange.DataRange, 88, true, STATUS_NO_MATCH, 88},
      {"stream size query", &kEncoderTsRange, &kEncoderTsRange.DataRange, 0, true, STATUS_BUFFER_OVERFLOW,
       88},
      {"stream, no data", &kEncoderTsRange, &kEncoderTsRange.DataRange, 88, false, STATUS_UNSUCCESSFUL, 88},
      {"stream, short buffer", &kEncoderTsRange, &kEncoderTsRange.DataRange, 87, true,
       STATUS_BUFFER_TOO_SMALL, 88},
      {"audio size query", &audio, &kEncoderAesRange.DataRange, 0, true, STATUS_BUFFER_OVERFLOW, 104},
      {"audio, short buffer", &audio, &kEncoderAesRange.DataRange, 103, true, STATUS_BUFFER_TOO_SMALL, 104},
      {"video size query", &video, &kEncoderVesRange.DataRange, 0, true, STATUS_BUFFER_OVERFLOW, 344},
      {"video, short buffer", &video, &kEncoderVesRange.DataRange, 343, true, STATUS_BUFFER_TOO_SMALL, 344},
      {"video, no data", &video, &kEncoderVesRange.DataRange, 344, false, STATUS_UNSUCCESSFUL, 344},
  };
  for (const Case& c : cases) {
    IntersectCall call = Intersect(c.caller, c.own, c.buffer, c.data);
    EXPECT_EQ(call.status, c.status) << c.name;
    EXPECT_EQ(call.size, c.size) << c.name;
    // On any failure, the caller's buffer must keep its 0xCC fill: nothing is written before all
    // checks pass.
    if (c.status != STATUS_SUCCESS && c.data) {
      for (uint8_t b : call.data) ASSERT_EQ(b, 0xCC) << c.name << ": written on failure";
    }
  }
  // Anything else: size 0, no match.
  KSDATARANGE other = {.FormatSize = 64, .MajorFormat = KSDATAFORMAT_TYPE_VIDEO};
  IntersectCall call = Intersect(&other, &kEncoderVesRange.DataRange, 344);
  EXPECT_EQ(call.status, STATUS_NO_MATCH);
  EXPECT_EQ(call.size, 0u);
  // Missing arguments.
  ULONG size = 0;
  IRP irp{};
  KSP_PIN pin{};
  uint8_t filter = 0;
  auto* range = const_cast<PKSDATARANGE>(&kEncoderPsRange.DataRange);
  // Each of the filter, IRP, pin, caller range, own range and size pointer is required. The data
  // pointer here is just some non-null address.
  EXPECT_EQ(EncoderPinIntersect(nullptr, &irp, &pin, range, range, 88, &other, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EncoderPinIntersect(&filter, nullptr, &pin, range, range, 88, &other, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EncoderPinIntersect(&filter, &irp, nullptr, range, range, 88, &other, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EncoderPinIntersect(&filter, &irp, &pin, nullptr, range, 88, &other, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EncoderPinIntersect(&filter, &irp, &pin, range, nullptr, 88, &other, &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EncoderPinIntersect(&filter, &irp, &pin, range, range, 88, &other, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST(EncoderIntersect, AudioFormatStaysInsideTheDescriptorsRange) {
  // A caller offering up to 96 kHz, 6 channels and 16 bits gets the 48 kHz
  // stereo stream the chip makes, with no bits per sample (a coded stream
  // has none).
  KSDATARANGE_AUDIO caller = kEncoderAesRange;
  caller.MinimumSampleFrequency = 8000;
  caller.MaximumSampleFrequency = 96000;
  caller.MaximumChannels = 6;
  caller.MinimumBitsPerSample = 0;
  caller.MaximumBitsPerSample = 16;
  // 104 bytes is the 64-byte KSDATAFORMAT plus the 40-byte MPEG1WAVEFORMAT (18 bytes of
  // WAVEFORMATEX plus cbSize 22).
  IntersectCall call = Intersect(&caller, &kEncoderAesRange.DataRange, 104);
  ASSERT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(call.size, 104u);
  KSDATAFORMAT_MPEG1WAVEFORMAT format;
  std::memcpy(static_cast<void*>(&format), call.data.data(), sizeof format);
  EXPECT_EQ(format.DataFormat.FormatSize, 104u);
  EXPECT_EQ(format.DataFormat.SampleSize, 8192u);
  EXPECT_EQ(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_MPEG1Payload);
  EXPECT_EQ(format.WaveFormat.wfx.wFormatTag, 0x50);
  EXPECT_EQ(format.WaveFormat.wfx.nChannels, 2);
  EXPECT_EQ(format.WaveFormat.wfx.nSamplesPerSec, 48000u);
  // 32000 bytes per second is the 256000 bit/s head bit rate divided by 8.
  EXPECT_EQ(format.WaveFormat.wfx.nAvgBytesPerSec, 32000u);
  // One layer II frame of 1152 samples at 48000 Hz lasts 24 ms, and 24 ms at 256000 bit/s is 768
  // bytes.
  EXPECT_EQ(format.WaveFormat.wfx.nBlockAlign, 768);
  EXPECT_EQ(format.WaveFormat.wfx.wBitsPerSample, 0);
  EXPECT_EQ(format.WaveFormat.wfx.cbSize, 22);
  EXPECT_EQ(format.WaveFormat.fwHeadLayer, 2);
  EXPECT_EQ(format.WaveFormat.dwHeadBitrate, 256000u);
  EXPECT_EQ(format.WaveFormat.fwHeadMode, 1);
  EXPECT_EQ(format.WaveFormat.fwHeadModeExt, 1);
  EXPECT_EQ(format.WaveFormat.wHeadEmphasis, 1);
  EXPECT_EQ(format.WaveFormat.fwHeadFlags, 0x1C);
  EXPECT_EQ(format.WaveFormat.dwPTSLow, 0u);
  EXPECT_EQ(format.WaveFormat.dwPTSHigh, 0u);

  // Rates wholly above or below 48 kHz, bits outside 0..0, no channel, and
  // a short caller range: no match.
  struct Bad {
    ULONG minRate, maxRate, minBits, maxBits, channels, size;
  };
  // Each row breaks one rule. The rate range must hold 48000, the bit range must reach down to 0,
  // at least one channel is needed, and the caller's FormatSize must be 88, not 80.
  const Bad bad[] = {{48001, 96000, 0, 0, 2, 88},
                     {8000, 47999, 0, 0, 2, 88},
                     {48000, 48000, 8, 16, 2, 88},
                     {48000, 48000, 0, 0, 0, 88},
                     {48000, 48000, 0, 0, 2, 80}};
  for (const Bad& b : bad) {
    KSDATARANGE_AUDIO c = kEncoderAesRange;
    c.MinimumSampleFrequency = b.minRate;
    c.MaximumSampleFrequency = b.maxRate;
    c.MinimumBitsPerSample = b.minBits;
    c.MaximumBitsPerSample = b.maxBits;
    c.MaximumChannels = b.channels;
    c.DataRange.FormatSize = b.size;
    IntersectCall r = Intersect(&c, &kEncoderAesRange.DataRange, 104);
    EXPECT_EQ(r.status, STATUS_NO_MATCH) << b.minRate << "-" << b.maxRate << " size " << b.size;
    // Even with no match, the size reports the 104 bytes a format would need.
    EXPECT_EQ(r.size, 104u);
  }
}

TEST(EncoderIntersect, VideoFormatIsTheRangeWithASequenceHeaderStart) {
  // A 400-byte buffer: only 344 bytes are written, and the rest must keep the 0xCC fill.
  IntersectCall call = Intersect(&kEncoderVesRange, &kEncoderVesRange.DataRange, 400);
  ASSERT_EQ(call.status, STATUS_SUCCESS);
  EXPECT_EQ(call.size, 344u);
  // The first 180 bytes, up to the sequence-header count, come straight from the range.
  EXPECT_EQ(std::memcmp(call.data.data(), &kEncoderVesRange, 180), 0);
  uint32_t length = 0;
  std::memcpy(&length, call.data.data() + 180, 4);
  EXPECT_EQ(length, 22u);
  // The MPEG-2 sequence header start code takes the place of the range's four bytes at offset 196.
  const uint8_t start[] = {0x00, 0x00, 0x01, 0xB3};
  EXPECT_EQ(std::memcmp(call.data.data() + 196, start, 4), 0);
  for (size_t i = 200; i < 344; ++i) ASSERT_EQ(call.data[i], 0) << i;
  for (size_t i = 344; i < 400; ++i) ASSERT_EQ(call.data[i], 0xCC) << i;
  // Only a 344-byte caller range matches.
  EncoderVideoRange shorter = kEncoderVesRange;
  // FormatSize 200 rather than 344: the caller's range is refused even though its bytes match.
  shorter.DataRange.FormatSize = 200;
  EXPECT_EQ(Intersect(&shorter, &kEncoderVesRange.DataRange, 344).status, STATUS_NO_MATCH);
}

// --- factories and filters ------------------------------------------------------

class EncoderFilterTest : public KsTest {
 protected:
  // The rig is released first, so its filters and device are gone before the base fixture's own
  // teardown runs.
  void TearDown() override {
    rig_.reset();
    KsTest::TearDown();
  }
  std::unique_ptr<EncoderRig> rig_;
};

TEST_F(EncoderFilterTest, AllFourKindsGiveFourFactoriesWithTheEncoderValues) {
  // 0xF sets the four stream-kind bits 1, 2, 4 and 8, so the chip offers PS, TS, AES and VES.
  rig_ = std::make_unique<EncoderRig>(0xF);
  auto interfaces = rig_->Interfaces();
  ASSERT_EQ(interfaces.size(), 4u);
  for (const char* name :
       {"Card MPEG PS Encoder", "Card MPEG TS Encoder", "Card MPEG AES Encoder", "Card MPEG VES Encoder"}) {
    ASSERT_EQ(interfaces.count(name), 1u) << name;
    // Each factory's interface must also carry a CLSID string next to its name.
    EXPECT_TRUE(rig_->Client().InterfaceString(interfaces[name], "CLSID").has_value()) << name;
  }
  // Each filter binds to its own kind.
  const uint32_t kinds[] = {EncoderStreamKind::Ps, EncoderStreamKind::Ts, EncoderStreamKind::Aes,
                            EncoderStreamKind::Ves};
  for (uint32_t kind : kinds) {
    NTSTATUS status = 0;
    // The failing status is printed in hex next to the kind, to tell which open failed and why.
    auto filter = rig_->OpenFilter(kind, &status);
    ASSERT_NE(filter, nullptr) << kind << " " << std::hex << status;
    CEncoderFilter* context = EncoderRig::FilterOf(*filter);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->streamKind, kind);
    EXPECT_EQ(context->frontEndIndex, 0u);
    ASSERT_NE(context->Settings(), nullptr);
    EXPECT_EQ(context->Settings()->streamKind, kind);
    EXPECT_EQ(context->Settings()->frontEndIndex, 0u);
    EXPECT_EQ(context->EncoderChip(), rig_->chip);
    // A freshly opened filter has no output pin yet, and so nothing running.
    EXPECT_EQ(context->OutputPin(), nullptr);
    EXPECT_FALSE(context->OutputRunning());
  }
}

TEST_F(EncoderFilterTest, AChipWithOnlyTheProgramStreamGivesOneFactory) {
  // The PS bit alone: only one stream kind, so exactly one factory is made.
  rig_ = std::make_unique<EncoderRig>(EncoderStreamKind::Ps);
  auto interfaces = rig_->Interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces.begin()->first, "Card MPEG PS Encoder");
  // Only the PS slot holds a reference GUID; the others compare as GUID_NULL.
  EXPECT_NE(rig_->FrontEnd().encoderFilterGuids[2], nullptr);
  EXPECT_EQ(rig_->FrontEnd().encoderFilterGuids[0], nullptr);
}

TEST_F(EncoderFilterTest, CreateRefusesWhatItCannotBind) {
  rig_ = std::make_unique<EncoderRig>(0xF);
  // Without a filter or IRP, neither create nor close can find anything to bind or release.
  EXPECT_EQ(EncoderFilterCreate(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EncoderFilterClose(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  // A front end without power record: the usage request fails.
  CFrontEndPower* power = rig_->FrontEnd().power;
  // Clearing the power record makes the open fail. Restoring it right after keeps the later opens
  // in this test valid.
  rig_->FrontEnd().power = nullptr;
  NTSTATUS status = 0;
  EXPECT_EQ(rig_->OpenFilter(EncoderStreamKind::Ps, &status), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  rig_->FrontEnd().power = power;
  // A reference GUID the front end did not keep.
  const GUID* kept = rig_->FrontEnd().encoderFilterGuids[3];
  // Slot 3 holds the TS filter's reference GUID. With it gone, the TS open cannot be matched and
  // fails.
  rig_->FrontEnd().encoderFilterGuids[3] = nullptr;
  EXPECT_EQ(rig_->OpenFilter(EncoderStreamKind::Ts, &status), nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  rig_->FrontEnd().encoderFilterGuids[3] = kept;
  // The same open succeeds once the slot is restored, so the missing GUID alone caused the
  // refusal.
  EXPECT_NE(rig_->OpenFilter(EncoderStreamKind::Ts, &status), nullptr);
}

}  // namespace
