// A card for the VBI and audio capture pins: one front end on a kernel-
// streaming device, a page pool, a bridge whose streams are real CDmaStreams
// over fake DMA channels the test completes slot by slot, and decoder
// adapters that record what the pins ask. The test filter carries the video
// capture pin, the VBI pin, the audio pin and the analog video input pin,
// named as in the five-pin variants, or as in the seven-pin ones, on the
// analog capture filter's own context.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/device/driver_state.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/capture_formats.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/ks/client.h"
#include "platform/ks/ks_guids.h"

namespace vbi_audio_rig {

inline constexpr uint32_t kVbiChannel = 2;
inline constexpr uint32_t kAudioChannel = 10;

// A DMA channel of eight slots that completes them when the test says so.
// It writes the slot number into a buffer's mark word when it takes the
// buffer, and the field bit when it finishes the slot (the VBI channel's
// habit); it fills each finished buffer with its lines x stride bytes of a
// counter, through the buffer's page table.
class FakeDmaChannel : public IDmaChannel {
 public:
  explicit FakeDmaChannel(uint32_t types) : types_(types) {}

  DrvStatus GetStreamTypes(uint32_t* types) override {
    *types = types_;
    return Status::Ok;
  }
  DrvStatus GetBufferLayout(uint32_t type, uint32_t, DmaBufferLayout* out) override {
    if (out == nullptr || (type & types_) == 0) return Status::BadArgument;
    *out = {8, 0};
    return Status::Ok;
  }
  DrvStatus GetPosition(uint32_t* slot) override {
    *slot = position;
    return Status::Ok;
  }
  DrvStatus SetFormat(const DmaChannelFormat* f) override {
    format = *f;
    ++formatsSet;
    return Status::Ok;
  }
  DrvStatus Start() override {
    ++starts;
    return Status::Ok;
  }
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* d) override {
    slots[slot] = *d;
    if (d->markWord != nullptr) *d->markWord = slot;
    return Status::Ok;
  }
  DrvStatus Reset() override {
    ++resets;
    position = 0;
    return Status::Ok;
  }
  DrvStatus Stop() override {
    ++stops;
    return Status::Ok;
  }
  DrvStatus ApplyFormat(const DmaChannelFormat* f) override {
    format = *f;
    ++formatsApplied;
    return Status::Ok;
  }

  // Finishes the slot the hardware is on: its buffer gets the frame's bytes
  // (lines x stride bytes of the count of slots finished so far, plus one) and the field bit, and the
  // position moves on.
  void FinishSlot(uint32_t field) {
    DmaBufferDescriptor& d = slots[position];
    if (d.state == DmaBufferState::Armed) {
      Fill(d, format.words[2] * format.words[3], uint8_t(counter + 1));
      if (d.markWord != nullptr) *d.markWord = (*d.markWord & ~1u) | (field & 1);
    }
    ++counter;
    position = (position + 1) % 8;
  }

  // Writes `bytes` bytes from the buffer's start through its page table.
  static void Fill(const DmaBufferDescriptor& d, uint32_t bytes, uint8_t value) {
    void* at = nullptr;
    if (d.firstPage == nullptr || d.firstPage->GetVirtualAddress(&at) != Status::Ok) return;
    const auto* table = static_cast<const uint32_t*>(at);
    uint32_t offset = d.firstPageOffset;
    for (uint32_t entry = 0; bytes != 0 && entry < 512; ++entry) {
      const uint64_t page = table[2 * entry] | (uint64_t(table[2 * entry + 1]) << 32);
      const uint32_t chunk = std::min(bytes, dma_test::kPage - offset);
      std::memset(static_cast<uint8_t*>(HwResolvePhysical(page, dma_test::kPage)) + offset, value, chunk);
      bytes -= chunk;
      offset = 0;
    }
  }

  uint32_t types_;
  uint32_t position = 0;
  uint32_t counter = 0;
  DmaChannelFormat format{};
  DmaBufferDescriptor slots[8] = {};
  int formatsSet = 0, formatsApplied = 0, starts = 0, resets = 0, stops = 0;
};

// Takes registrations without a vector table: the test runs the stream's
// interrupt and deferred steps itself.
class FakeDispatcher : public CMsiDispatcher {
 public:
  explicit FakeDispatcher(COsServices* services) : CMsiDispatcher(nullptr, services) {}
  DrvStatus RegisterHandler(uint32_t, uint32_t, IMsiHandler*) override {
    ++registered;
    return Status::Ok;
  }
  void UnregisterHandler(IMsiHandler*) override {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++skippedFlushes;
    ++unregistered;
  }
  int registered = 0, unregistered = 0;
  // Unregistrations that came above PASSIVE_LEVEL: the real dispatcher
  // cannot wait there for the deferred calls still running the handler.
  int skippedFlushes = 0;
};

// A bridge with no hardware whose streams run over the fake channels.
class FakeBridge : public CBridgeDevice {
 public:
  explicit FakeBridge(COsServices* services)
      : CBridgeDevice(nullptr, services, nullptr, nullptr, 0),
        services_(services),
        dispatcher_(services),
        vbi_(DmaStreamType::Vbi),
        audio_(DmaStreamType::Audio) {}
  ~FakeBridge() override {
    for (auto*& s : open_) delete s;
  }
  DrvStatus OpenDmaStream(uint32_t channel, CDmaStream** out) override {
    ++opens;
    if (openFails) return Status::NotInitialised;
    if (out == nullptr || channel >= kDmaChannels) return Status::BadArgument;
    IDmaChannel* c = channel == kVbiChannel     ? static_cast<IDmaChannel*>(&vbi_)
                     : channel == kAudioChannel ? static_cast<IDmaChannel*>(&audio_)
                                                : nullptr;
    if (c == nullptr) return Status::NotInitialised;
    if (open_[channel] != nullptr) return Status::AlreadyOpen;
    open_[channel] = new CDmaStream(c, services_, &dispatcher_);
    *out = open_[channel];
    return Status::Ok;
  }
  DrvStatus CloseDmaStream(CDmaStream* stream) override {
    for (auto*& s : open_) {
      if (s == stream && s != nullptr) {
        delete s;
        s = nullptr;
        ++closes;
        return Status::Ok;
      }
    }
    return Status::NotFound;
  }
  using CBridgeDevice::Open;
  CDmaStream* Open(uint32_t channel) const { return open_[channel]; }
  FakeDmaChannel& Vbi() { return vbi_; }
  FakeDmaChannel& Audio() { return audio_; }
  FakeDispatcher& Dispatcher() { return dispatcher_; }

  bool openFails = false;
  int opens = 0, closes = 0;

 private:
  COsServices* services_;
  FakeDispatcher dispatcher_;
  FakeDmaChannel vbi_;
  FakeDmaChannel audio_;
  CDmaStream* open_[kDmaChannels] = {};
};

struct OutputCall {
  uint32_t port, kind;
  VideoOutputFormat window;
};

class FakeVideoAdapter : public CVideoDecoderAdapter {
 public:
  FakeVideoAdapter() : CVideoDecoderAdapter(nullptr) {}
  DrvStatus GetStandard(uint32_t* standard) override {
    *standard = standardCode;
    return standardResult;
  }
  DrvStatus GetStatus(uint32_t* status, uint32_t, uint32_t) override {
    ++statusReads;
    *status = fieldRate;
    return statusResult;
  }
  DrvStatus SetOutputFormat(uint32_t port, uint32_t kind, const VideoOutputFormat* f) override {
    outputs.push_back({port, kind, *f});
    return Status::Ok;
  }
  DrvStatus EnableOutput(uint32_t port, uint32_t enable, uint32_t) override {
    enables.push_back({port, enable});
    return enable ? Status::Ok : disableResult;
  }
  uint32_t standardCode = 1;
  uint32_t fieldRate = 0;  // 0: 50 Hz
  DrvStatus standardResult = Status::Ok;
  DrvStatus statusResult = Status::Ok;
  DrvStatus disableResult = Status::Ok;
  int statusReads = 0;
  std::vector<OutputCall> outputs;
  std::vector<std::pair<uint32_t, uint32_t>> enables;
};

class FakeAudioAdapter : public CAudioDecoderAdapter {
 public:
  FakeAudioAdapter() : CAudioDecoderAdapter(nullptr) {}
  DrvStatus SetValue(uint32_t what, uint32_t, uint32_t b) override {
    if (what == kAudioSampleRateSelection) rateIndex = int32_t(b);
    return Status::Ok;
  }
  int32_t rateIndex = -1;
};

inline const KSDATARANGE kAnalogVideo = {.FormatSize = sizeof(KSDATARANGE),
                                         .MajorFormat = KSDATAFORMAT_TYPE_ANALOGVIDEO,
                                         .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                         .Specifier = KSDATAFORMAT_SPECIFIER_ANALOGVIDEO};
inline const PKSDATARANGE kAnalogVideoRanges[] = {const_cast<PKSDATARANGE>(&kAnalogVideo)};
// Every test filter owns copies of the driver-wide VBI ranges and a range
// list of its own (a template switch at its creation replaces the list's
// first entry).
inline KS_DATARANGE_VIDEO_VBI g_vbiRanges[2][3];
inline PKSDATARANGE g_vbiRangePointers[2][3];
inline KSPIN_DESCRIPTOR_EX g_pins[2][4];
inline KSFILTER_DESCRIPTOR g_filters[2];
inline const GUID kRigCategory = {
    0x7A1C0E55, 0x1B0B, 0x4C3A, {0x9E, 0x10, 0x31, 0x30, 0x00, 0x00, 0x00, 0x01}};
inline const GUID kRigReference = {
    0x7A1C0E56, 0x1B0B, 0x4C3A, {0x9E, 0x10, 0x31, 0x30, 0x00, 0x00, 0x00, 0x00}};

// Pins 0 video, 1 VBI, 2 audio, 3 analog video input; sevenPinNames
// gives pins 0 and 2 the names of the seven-pin variants.
inline const KSFILTER_DESCRIPTOR* RigFilter(bool sevenPinNames, bool mce) {
  const int k = sevenPinNames ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    g_vbiRanges[k][i] = VbiRangeSet(mce)[i];
    g_vbiRangePointers[k][i] = &g_vbiRanges[k][i].DataRange;
  }
  constexpr ULONG kStreaming = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | KSPIN_FLAG_GENERATE_MAPPINGS;
  g_pins[k][0] = {.Dispatch = &kVideoCapturePinDispatch,
                  .AutomationTable = &kVideoCapturePinAutomation,
                  .PinDescriptor = {.DataRangesCount = 1,
                                    .DataRanges = kVideoCaptureRanges,
                                    .DataFlow = KSPIN_DATAFLOW_OUT,
                                    .Communication = KSPIN_COMMUNICATION_BOTH,
                                    .Category = &PINNAME_VIDEO_CAPTURE,
                                    .Name = sevenPinNames ? &kPinVideoCapture7 : &PINNAME_VIDEO_CAPTURE},
                  .Flags = kStreaming,
                  .InstancesPossible = 1,
                  .AllocatorFraming = &kVideoCaptureFraming,
                  .IntersectHandler = &VideoCaptureIntersect};
  g_pins[k][1] = {.Dispatch = &kVbiCapturePinDispatch,
                  .PinDescriptor = {.DataRangesCount = 3,
                                    .DataRanges = g_vbiRangePointers[k],
                                    .DataFlow = KSPIN_DATAFLOW_OUT,
                                    .Communication = KSPIN_COMMUNICATION_BOTH,
                                    .Category = &PINNAME_VIDEO_VBI,
                                    .Name = &PINNAME_VIDEO_VBI},
                  .Flags = kStreaming,
                  .InstancesPossible = 1,
                  .AllocatorFraming = mce ? &kVbiCaptureFramingMce : &kVbiCaptureFramingStandard,
                  .IntersectHandler = &VbiCaptureIntersect};
  g_pins[k][2] = {.Dispatch = &kAudioCapturePinDispatch,
                  .PinDescriptor = {.DataRangesCount = 1,
                                    .DataRanges = kAudioCaptureRanges,
                                    .DataFlow = KSPIN_DATAFLOW_OUT,
                                    .Communication = KSPIN_COMMUNICATION_BOTH,
                                    .Category = &PINNAME_VIDEO_CAPTURE,
                                    .Name = sevenPinNames ? &kPinAudioCapture7 : &kPinAudioCapture5},
                  .Flags = kStreaming,
                  .InstancesPossible = 1,
                  .AllocatorFraming = &kAudioCaptureFraming,
                  .IntersectHandler = &AudioCaptureIntersect};
  g_pins[k][3] = {.Dispatch = &kAnalogVideoInPinDispatch,
                  .PinDescriptor = {.DataRangesCount = 1,
                                    .DataRanges = kAnalogVideoRanges,
                                    .DataFlow = KSPIN_DATAFLOW_IN,
                                    .Communication = KSPIN_COMMUNICATION_BOTH,
                                    .Category = &PINNAME_VIDEO_ANALOGVIDEOIN,
                                    .Name = &PINNAME_VIDEO_ANALOGVIDEOIN},
                  .Flags = KSPIN_FLAG_USE_STANDARD_TRANSPORT,
                  .InstancesPossible = 1};
  g_filters[k] = {.Dispatch = &kAnalogCaptureFilterDispatch,
                  .Version = KSFILTER_DESCRIPTOR_VERSION,
                  .ReferenceGuid = &kRigReference,
                  .PinDescriptorsCount = 4,
                  .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                  .PinDescriptors = g_pins[k],
                  .CategoriesCount = 1,
                  .Categories = &kRigCategory};
  return &g_filters[k];
}

// Formats a client connects with.
using capture_formats::PcmFormat;
using capture_formats::VbiFormat;

// The video range's own default format.
inline std::vector<uint8_t> VideoFormat() {
  const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(kVideoCaptureRanges[0]);
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat = range->DataRange;
  format.DataFormat.FormatSize = sizeof format;
  format.VideoInfoHeader = range->VideoInfoHeader;
  std::vector<uint8_t> bytes(sizeof format);
  std::memcpy(bytes.data(), &format, sizeof format);
  return bytes;
}

// The card, the filter and a client.
class Rig {
 public:
  explicit Rig(bool sevenPinNames = false, bool mce = true) {
    g_mceVariant = mce ? 1 : 0;
    harness = std::make_unique<KsCardHarness>(1);
    CCaptureDevice* card = harness->Card();
    PDEVICE_OBJECT pdo = harness->Bed().Pdo();
    adapter = dma_test::GetDmaAdapter(pdo);
    delete card->services;
    card->services = dma_test::NewServicesWithPagePool(pdo, adapter);
    card->interruptSync = new dma_test::DispatchLevelSync();
    harness->AddPowerRecords();
    bridge = new FakeBridge(card->services);
    FrontEndRecord& fe = card->frontEnds[0];
    fe.bridge = bridge;
    fe.vbiDmaChannel = kVbiChannel;
    fe.audioDmaChannel = kAudioChannel;
    fe.vbiOutput = 1;
    fe.vbiParameter = 1;
    fe.videoAdapter = &video;
    fe.audioAdapter = &audio;
    fe.captureFlags = &captureFlags;
    const KSFILTER_DESCRIPTOR* descriptor = RigFilter(sevenPinNames, mce);
    EXPECT_EQ(harness->Start([descriptor, this](CCaptureDevice* c, PKSDEVICE device) {
      KsDeviceRegisterAdapterObject(device, adapter, 4096, 16);
      PKSFILTERFACTORY factory = nullptr;
      const KSFILTER_DESCRIPTOR* copy = nullptr;
      return CreateFilterFactory(c, &factory, &copy, 0, device, descriptor, nullptr);
    }),
              STATUS_SUCCESS);
    client = std::make_unique<KsClient>("graph");
    filter = client->OpenFilter(client->Interfaces(kRigCategory).at(0));
  }
  ~Rig() {
    filter.reset();
    client.reset();
    CCaptureDevice* card = harness->Card();
    delete bridge;
    card->frontEnds[0].bridge = nullptr;
    delete card->interruptSync;
    card->interruptSync = nullptr;
    harness.reset();  // the services and their pool with it
    dma_test::PutDmaAdapter(adapter);
    g_mceVariant = 0;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  PKSFILTER KsFilter() const { return static_cast<PKSFILTER>(filter->KernelObject()); }
  CAnalogCaptureFilter* Context() const { return static_cast<CAnalogCaptureFilter*>(KsFilter()->Context); }
  FrontEndRecord& FrontEnd() { return harness->Card()->frontEnds[0]; }
  // The VBI ranges the test filter's pin lists now.
  const KS_DATARANGE_VIDEO_VBI& VbiRange(uint32_t i) const {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(
        KsFilter()->Descriptor->PinDescriptors[1].PinDescriptor.DataRanges[i]);
  }

  // Runs `count` slots of a channel through the stream after a field's time
  // (20 ms) went by: the interrupt, then the deferred call that wakes the
  // pin.
  void Complete(uint32_t channel, uint32_t count, uint32_t field = 0) {
    FakeDmaChannel& c = channel == kVbiChannel ? bridge->Vbi() : bridge->Audio();
    CDmaStream* stream = bridge->Open(channel);
    ASSERT_NE(stream, nullptr);
    LARGE_INTEGER field20ms;
    field20ms.QuadPart = -200000;
    KeDelayExecutionThread(KernelMode, FALSE, &field20ms);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (uint32_t i = 0; i < count; ++i) {
      c.FinishSlot(field);
      stream->OnInterrupt();
    }
    stream->OnDeferred();
    KeLowerIrql(old);
  }

  std::unique_ptr<KsCardHarness> harness;
  PDMA_ADAPTER adapter = nullptr;
  FakeBridge* bridge = nullptr;
  FakeVideoAdapter video;
  FakeAudioAdapter audio;
  uint32_t captureFlags = 0;
  std::unique_ptr<KsClient> client;
  std::unique_ptr<KsFilterHandle> filter;
};

}  // namespace vbi_audio_rig
