// Test bed for the analog capture filter's video pins: a card on the
// kernel-streaming harness whose front end has the recording decoder tables
// behind its video adapter, a power record, OS services with a DMA page pool,
// and a bridge whose DMA streams are the real CDmaStream over a fake video
// channel. The fake channel fills the slot it works on when the test says so
// (writing its fill word through the slot's page table, and 0xFFFFFFFF into
// the buffer's mark word while it has bad buffers to report); the test then
// raises the stream's interrupt and deferred call. The filter is the analog
// capture filter of the seven-pin (or the HD) descriptor.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/adapters/testing/fake_decoder.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/device/front_end_power.h"
#include "driver/filters/analog_capture_descriptors.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/client.h"
#include "platform/ks/ks_guids.h"

namespace video_bed {

inline constexpr uint32_t kPage = 4096;

// A video channel that writes a frame into the slot it works on only when
// told to.
class FakeVideoChannel : public IDmaChannel {
 public:
  explicit FakeVideoChannel(uint32_t slots = 4, uint32_t vector = 0) : slotCount_(slots), vector_(vector) {}

  DrvStatus GetStreamTypes(uint32_t* types) override {
    if (types == nullptr) return Status::BadArgument;
    *types = DmaStreamType::Video;
    return Status::Ok;
  }
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t, DmaBufferLayout* out) override {
    if (out == nullptr || !(streamType & DmaStreamType::Video)) return Status::BadArgument;
    *out = {slotCount_, vector_};
    return Status::Ok;
  }
  DrvStatus GetPosition(uint32_t* slot) override {
    *slot = position_;
    return Status::Ok;
  }
  DrvStatus SetFormat(const DmaChannelFormat* f) override {
    format = *f;
    return Status::Ok;
  }
  DrvStatus Start() override {
    running = true;
    position_ = 0;
    ++starts;
    return Status::Ok;
  }
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* d) override {
    if (slot >= kMaxSlots) return Status::BadArgument;
    slots_[slot] = *d;
    return Status::Ok;
  }
  DrvStatus Reset() override {
    running = false;
    position_ = 0;
    return Status::Ok;
  }
  DrvStatus Stop() override {
    running = false;
    format = {};
    return Status::Ok;
  }
  DrvStatus ApplyFormat(const DmaChannelFormat* f) override {
    format = *f;
    return Status::Ok;
  }

  // The hardware finishes the slot it works on and moves to the next one.
  // False when the port is not running.
  bool FinishSlot() {
    if (!running) return false;
    const DmaBufferDescriptor& d = slots_[position_];
    if (d.state == DmaBufferState::Armed) {
      Write(d);
      if (d.markWord != nullptr && badBuffers > 0) {
        *d.markWord = 0xFFFFFFFF;
        --badBuffers;
      }
      ++framesWritten;
    }
    position_ = (position_ + 1) % slotCount_;
    return true;
  }

  uint32_t FrameBytes() const { return format.words[2] * format.words[3]; }

  DmaChannelFormat format{};
  bool running = false;
  uint32_t starts = 0;
  uint32_t fillWord = 0x10801080;  // black YUY2 pixels have no zero words
  uint32_t badBuffers = 0;
  uint32_t framesWritten = 0;
  bool overrun = false;  // a frame larger than the buffer it went to

 private:
  static constexpr uint32_t kMaxSlots = 8;

  // The frame through the slot's page table, as the port writes it; never
  // beyond the pages the table holds or the client's extent (noted instead).
  void Write(const DmaBufferDescriptor& d) {
    const uint32_t pages = d.pageTableLength / 8 - 1;
    uint64_t room = uint64_t(pages) * kPage - d.firstPageOffset;
    if (auto* pointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer); pointer && pointer->StreamHeader) {
      room = std::min<uint64_t>(room, pointer->StreamHeader->FrameExtent);
    }
    uint64_t bytes = FrameBytes();
    if (bytes > room) {
      overrun = true;
      bytes = room;
    }
    uint64_t at = d.firstPageOffset;
    for (uint32_t i = 0; bytes > 0; ++i) {
      const uint64_t entry = Entry(d, i);
      auto* page = static_cast<uint8_t*>(HwResolvePhysical(entry, kPage));
      const uint64_t inPage = at % kPage;
      const uint64_t chunk = std::min<uint64_t>(bytes, kPage - inPage);
      for (uint64_t k = 0; k < chunk; ++k)
        page[inPage + k] = uint8_t(fillWord >> (8 * ((at + k - d.firstPageOffset) % 4)));
      at += chunk;
      bytes -= chunk;
    }
  }
  static uint64_t Entry(const DmaBufferDescriptor& d, uint32_t i) {
    CDmaPage* table = i < 512 ? d.firstPage : d.secondPage;
    void* at = nullptr;
    table->GetVirtualAddress(&at);
    const auto* words = static_cast<const uint32_t*>(at);
    const uint32_t k = i % 512;
    return (uint64_t{words[2 * k + 1]} << 32) | words[2 * k];
  }

  uint32_t slotCount_;
  uint32_t vector_;
  uint32_t position_ = 0;
  DmaBufferDescriptor slots_[kMaxSlots] = {};
};

// The dispatcher's table, without a card: the streams register here.
class FakeDispatcher : public CMsiDispatcher {
 public:
  FakeDispatcher() : CMsiDispatcher(nullptr, nullptr) {}
  DrvStatus RegisterHandler(uint32_t, uint32_t, IMsiHandler* handler) override {
    handlers.push_back(handler);
    return Status::Ok;
  }
  void UnregisterHandler(IMsiHandler* handler) override {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++skippedFlushes;
    std::erase(handlers, handler);
  }
  std::vector<IMsiHandler*> handlers;
  // Unregistrations that came above PASSIVE_LEVEL: the real dispatcher
  // cannot wait there for the deferred calls still running the handler.
  int skippedFlushes = 0;
};

// A bridge that only opens and closes streams over fake channels.
class FakeBridge : public CBridgeDevice {
 public:
  explicit FakeBridge(COsServices* services)
      : CBridgeDevice(nullptr, nullptr, nullptr, nullptr, 0), services_(services) {}
  ~FakeBridge() override {
    for (CDmaStream*& s : streams) {
      delete s;
      s = nullptr;
    }
  }
  DrvStatus OpenDmaStream(uint32_t channel, CDmaStream** out) override {
    if (out == nullptr || channel >= kDmaChannels) return Status::BadArgument;
    if (streams[channel] != nullptr) return Status::AlreadyOpen;
    auto* stream = new CDmaStream(&channels[channel], services_, &dispatcher);
    if (stream->Status() != Status::Ok) {
      delete stream;
      return Status::NotInitialised;
    }
    streams[channel] = stream;
    *out = stream;
    ++opens;
    return Status::Ok;
  }
  DrvStatus CloseDmaStream(CDmaStream* stream) override {
    for (CDmaStream*& s : streams) {
      if (s == stream && s != nullptr) {
        delete s;
        s = nullptr;
        ++closes;
        return Status::Ok;
      }
    }
    return Status::NotFound;
  }

  FakeVideoChannel channels[kDmaChannels];
  CDmaStream* streams[kDmaChannels] = {};
  FakeDispatcher dispatcher;
  uint32_t opens = 0;
  uint32_t closes = 0;

 private:
  COsServices* services_;
};

struct NullConfig final : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return length;
  }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// Pin ids in the seven-pin descriptor.
inline constexpr ULONG kVideoPin = 0;
inline constexpr ULONG kVideoPortPin = 4;

struct Options {
  bool hd = false;
  uint32_t standardCode = 1;  // the decoder's: 1 PAL
  uint32_t fieldRate = 0;     // 0: 50 Hz
};

class Bed {
 public:
  Bed() = default;
  ~Bed() { Stop(); }
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  bool Start(const Options& options = {}) {
    fake_decoder::Reset();
    auto& fake = fake_decoder::Fake();
    fake.values["Video.GetStandard"] = options.standardCode;
    fake.values["Video.GetStatus"] = options.fieldRate;
    function_ = HwRegisterPciFunction(&config_);
    DEVICE_DESCRIPTION description{};
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0xFFFFFFFF;
    ULONG registers = 0;
    adapter_ = IoGetDmaAdapter(KernelWorld::PhysicalDeviceObject(function_), &description, &registers);
    if (adapter_ == nullptr) return false;

    harness = std::make_unique<KsCardHarness>(1);
    CCaptureDevice* card = harness->Card();
    delete card->services;
    card->services = new COsServices(harness->Bed().Pdo(), adapter_, new CDmaPagePool(adapter_));
    card->registry = card->services->CreateRegistry(harness->Bed().Pdo());
    harness->AddPowerRecords();
    bridge = new FakeBridge(card->services);
    sync_ = new dma_test::DispatchLevelSync();
    card->bridge = bridge;
    card->interruptSync = sync_;
    FrontEndRecord& fe = card->frontEnds[0];
    fe.bridge = bridge;
    fe.videoDmaChannel = 0;
    fe.videoOutput = 1;
    fe.videoParameter = 0;
    fe.encoderFeedOutput = 2;
    fe.encoderParameter = 1;
    fe.cableMode = 1;
    fe.decoder.Video = fake_decoder::MakeVideoTable();
    fe.videoAdapter = new CVideoDecoderAdapter(fe.decoder.Video);

    descriptor_ = options.hd ? kAnalogCaptureHdDescriptor : kAnalogCaptureEncoderDescriptor;
    // Front end 0, as the factory's per-card edit would make it.
    reference_ = *descriptor_.ReferenceGuid;
    reference_.Data4[7] = 0;
    descriptor_.ReferenceGuid = &reference_;
    category_ = descriptor_.Categories[0];
    PDMA_ADAPTER adapter = adapter_;
    const KSFILTER_DESCRIPTOR* d = &descriptor_;
    NTSTATUS status = harness->Start([adapter, d](CCaptureDevice*, PKSDEVICE device) {
      KsDeviceRegisterAdapterObject(device, adapter, kPage, sizeof(KSMAPPING));
      return KsCreateFilterFactory(device->FunctionalDeviceObject, d, nullptr, nullptr, 0, nullptr, nullptr,
                                   nullptr);
    });
    if (!NT_SUCCESS(status)) return false;
    client = std::make_unique<KsClient>("graph");
    std::vector<std::string> links = client->Interfaces(category_);
    if (links.empty()) return false;
    filter = client->OpenFilter(links[0]);
    return filter != nullptr;
  }

  void Stop() {
    pins.clear();
    filter.reset();
    client.reset();
    if (harness == nullptr) return;
    CCaptureDevice* card = harness->Card();
    FrontEndRecord& fe = card->frontEnds[0];
    CVideoDecoderAdapter* adapter = fe.videoAdapter;
    tmDecoderVideoCInterface* table = fe.decoder.Video;
    delete card->registry;
    card->registry = nullptr;
    harness.reset();
    delete adapter;
    fake_decoder::FreeTable(table);
    delete bridge;
    bridge = nullptr;
    delete sync_;
    sync_ = nullptr;
    adapter_->DmaOperations->PutDmaAdapter(adapter_);
    adapter_ = nullptr;
    HwUnregisterPciFunction(function_);
    function_ = nullptr;
  }

  CCaptureDevice* Card() { return harness->Card(); }
  FrontEndRecord& FrontEnd() { return harness->Card()->frontEnds[0]; }
  FakeVideoChannel& Channel() { return bridge->channels[0]; }
  CDmaStream* Stream() { return bridge->streams[0]; }
  AnalogVideoSettings* Settings() {
    auto* ks = static_cast<PKSFILTER>(filter->KernelObject());
    return static_cast<CAnalogCaptureFilter*>(ks->Context)->Settings();
  }
  CVideoCapturePin* VideoContext(KsPinHandle* pin) {
    return VideoCapturePinOf(static_cast<PKSPIN>(pin->KernelObject()));
  }

  // Creates a pin with `format`, kept until Stop; null with *status set when
  // refused.
  KsPinHandle* CreatePin(ULONG id, std::span<const uint8_t> format, NTSTATUS* status = nullptr) {
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    std::unique_ptr<KsPinHandle> pin = filter->CreatePin(id, format, &s);
    if (status != nullptr) *status = s;
    if (pin == nullptr) return nullptr;
    pins.push_back(std::move(pin));
    return pins.back().get();
  }

  // The hardware finishes `count` slots; each is followed by the channel's
  // interrupt and deferred call.
  void Finish(uint32_t count = 1) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Channel().FinishSlot()) return;
      Interrupt();
    }
  }
  // Lets the pins' processing and the client run for a millisecond.
  static void Yield() {
    KernelAttachScope attach("test");
    LARGE_INTEGER wait;
    wait.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  void Interrupt() {
    KernelAttachScope attach("card");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::vector<IMsiHandler*> handlers = bridge->dispatcher.handlers;
    for (IMsiHandler* h : handlers) h->OnInterrupt();
    for (IMsiHandler* h : handlers) h->OnDeferred();
    KeLowerIrql(old);
  }

  std::unique_ptr<KsCardHarness> harness;
  std::unique_ptr<KsClient> client;
  std::unique_ptr<KsFilterHandle> filter;
  std::vector<std::unique_ptr<KsPinHandle>> pins;
  FakeBridge* bridge = nullptr;

 private:
  NullConfig config_;
  HwPciFunction* function_ = nullptr;
  PDMA_ADAPTER adapter_ = nullptr;
  CInterruptSync* sync_ = nullptr;
  KSFILTER_DESCRIPTOR descriptor_{};
  GUID reference_{};
  GUID category_{};
};

// A KS_DATAFORMAT_VIDEOINFOHEADER for YUY2 of width x height at `frameTime`.
inline KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(int32_t width, int32_t height, int64_t frameTime = 400000,
                                                 bool hd = false) {
  KS_DATAFORMAT_VIDEOINFOHEADER f{};
  std::memcpy(&f.DataFormat, &VideoCaptureRange(hd, 0).DataRange, sizeof(KSDATAFORMAT));
  f.DataFormat.FormatSize = sizeof f;
  KS_VIDEOINFOHEADER& h = f.VideoInfoHeader;
  h.rcSource = {0, 0, width, height};
  h.rcTarget = {0, 0, width, height};
  h.AvgTimePerFrame = frameTime;
  h.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  h.bmiHeader.biWidth = width;
  h.bmiHeader.biHeight = height;
  h.bmiHeader.biPlanes = 1;
  h.bmiHeader.biBitCount = 16;
  h.bmiHeader.biCompression = AnalogVideo::kYuy2;
  h.bmiHeader.biSizeImage = uint32_t(width) * 2 * uint32_t(height < 0 ? -height : height);
  f.DataFormat.SampleSize = h.bmiHeader.biSizeImage;
  return f;
}

template <class T>
std::span<const uint8_t> Bytes(const T& s) {
  return {reinterpret_cast<const uint8_t*>(&s), sizeof(T)};
}

// The frame info after a completed frame's stream header.
inline KS_FRAME_INFO FrameInfo(const KsFrame* frame) {
  KS_FRAME_INFO info{};
  std::memcpy(&info, reinterpret_cast<const uint8_t*>(frame->header) + sizeof(KSSTREAM_HEADER), sizeof info);
  return info;
}

}  // namespace video_bed
