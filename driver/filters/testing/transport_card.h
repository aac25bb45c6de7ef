// A card for the transport-stream capture filter's tests and fuzz target: the
// kernel-streaming card harness with DMA pages, one digital front end whose
// module is the recording stand-in, and a bridge whose transport-stream
// channel is a fake: streams opened on it are the real CDmaStream, and the
// test plays the hardware by moving the channel's slot position and running
// the stream's interrupt and deferred calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/filters/digital_capture_filter.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/frontend/testing/fake_front_end.h"
#include "driver/os/kernel_helpers.h"
#include "platform/ks/client.h"

namespace transport_bed {

inline constexpr uint32_t kChannel = 7;
inline constexpr uint32_t kFrameBytes = CTransportPin::kFrameBytes;
inline constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

// The bridge's transport-stream channel as a stream sees it: eight slots, a
// position the test moves, and every call recorded.
class FakeTransportChannel : public IDmaChannel {
 public:
  static constexpr uint32_t kSlots = 8;

  DrvStatus GetStreamTypes(uint32_t* types) override {
    *types = DmaStreamType::TransportStream;
    return Status::Ok;
  }
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t, DmaBufferLayout* out) override {
    if (out == nullptr || streamType != DmaStreamType::TransportStream) return Status::BadArgument;
    if (layoutResult != Status::Ok) return layoutResult;
    *out = {kSlots, kChannel};
    return Status::Ok;
  }
  DrvStatus GetPosition(uint32_t* slot) override {
    *slot = position;
    return Status::Ok;
  }
  DrvStatus SetFormat(const DmaChannelFormat* f) override {
    format = *f;
    calls.push_back("SetFormat");
    return Status::Ok;
  }
  DrvStatus Start() override {
    running = true;
    calls.push_back("Start");
    return Status::Ok;
  }
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* d) override {
    if (slot < kSlots) slots[slot] = *d;
    return Status::Ok;
  }
  DrvStatus Reset() override {
    running = false;
    position = 0;
    calls.push_back("Reset");
    return Status::Ok;
  }
  DrvStatus Stop() override {
    running = false;
    calls.push_back("Stop");
    return Status::Ok;
  }
  DrvStatus ApplyFormat(const DmaChannelFormat* f) override {
    format = *f;
    return Status::Ok;
  }

  DrvStatus layoutResult = Status::Ok;  // non-zero: the stream cannot be configured
  DmaChannelFormat format{};
  uint32_t position = 0;
  bool running = false;
  DmaBufferDescriptor slots[kSlots] = {};
  std::vector<std::string> calls;
};

// A dispatcher that only keeps the registration; the test interrupts.
class FakeDispatcher : public CMsiDispatcher {
 public:
  explicit FakeDispatcher(COsServices* services) : CMsiDispatcher(nullptr, services) {}
  DrvStatus RegisterHandler(uint32_t, uint32_t, IMsiHandler* h) override {
    handler = h;
    return Status::Ok;
  }
  void UnregisterHandler(IMsiHandler* h) override {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++skippedFlushes;
    if (handler == h) handler = nullptr;
  }
  IMsiHandler* handler = nullptr;
  // Unregistrations that came above PASSIVE_LEVEL: the real dispatcher
  // cannot wait there for the deferred calls still running the handler.
  int skippedFlushes = 0;
};

// A bridge with the fake channel under whatever channel number is opened.
class FakeBridge : public CBridgeDevice {
 public:
  explicit FakeBridge(COsServices* services)
      : CBridgeDevice(nullptr, services, nullptr, nullptr, 0),
        streamServices(services),
        dispatcher(services) {}
  ~FakeBridge() override { delete stream; }

  DrvStatus OpenDmaStream(uint32_t channelNumber, CDmaStream** out) override {
    opened.push_back(channelNumber);
    if (openResult != Status::Ok) return openResult;
    if (stream != nullptr) return Status::AlreadyOpen;
    stream = new CDmaStream(&channel, streamServices, &dispatcher);
    *out = stream;
    return Status::Ok;
  }
  DrvStatus CloseDmaStream(CDmaStream* s) override {
    ++closes;
    if (s == nullptr || s != stream) return Status::NotFound;
    delete stream;
    stream = nullptr;
    return Status::Ok;
  }

  // The hardware fills the next `count` slots, interrupting after each;
  // the stream's deferred call runs once after the last.
  void Complete(uint32_t count) {
    if (stream == nullptr || !channel.running) return;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (uint32_t i = 0; i < count; ++i) {
      channel.position = (channel.position + 1) % FakeTransportChannel::kSlots;
      if (dispatcher.handler == stream) stream->OnInterrupt();
    }
    if (dispatcher.handler == stream) stream->OnDeferred();
    KeLowerIrql(old);
  }

  DrvStatus openResult = Status::Ok;
  COsServices* streamServices;
  FakeTransportChannel channel;
  FakeDispatcher dispatcher;
  CDmaStream* stream = nullptr;
  std::vector<uint32_t> opened;
  int closes = 0;
};

inline void RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// The output pin's data format.
inline std::vector<uint8_t> OutputFormat() {
  KSDATAFORMAT f{.FormatSize = sizeof(KSDATAFORMAT),
                 .SampleSize = kFrameBytes,
                 .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                 .SubFormat = KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                 .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return {b, b + sizeof f};
}

struct TransportSetup {
  uint8_t caps = 0x02;  // DVB-T
  bool module = true;   // the recording stand-in
  bool bridge = true;   // the fake bridge
  bool power = true;
  // Or the caller's own (kept by the caller): a card's bridge, its real
  // module and the interrupt synchronisation of its connected interrupt.
  CBridgeDevice* cardBridge = nullptr;
  IFrontEndModule* cardModule = nullptr;
  CInterruptSync* cardSync = nullptr;
  uint32_t channel = kChannel;  // of front end 0; front end i takes channel + i
  uint32_t frontEnds = 1;
};

class TransportCard {
 public:
  TransportCard() = default;
  ~TransportCard() { Stop(); }
  TransportCard(const TransportCard&) = delete;
  TransportCard& operator=(const TransportCard&) = delete;

  // Fresh front-end stand-ins with module type 41.
  static void ResetStandIns() {
    fake_frontend::Reset();
    fake_frontend::Fake().moduleCaps[41] = 0x22;
  }

  bool Start(TransportSetup setup = {}) {
    harness = std::make_unique<KsCardHarness>(setup.frontEnds);
    CCaptureDevice* card = harness->Card();
    adapter_ = dma_test::GetDmaAdapter(harness->Bed().Pdo());
    if (adapter_ == nullptr) return false;
    delete card->services;
    pool = new CDmaPagePool(adapter_);
    card->services = new COsServices(harness->Bed().Pdo(), adapter_, pool);
    ownSync_ = setup.cardSync == nullptr;
    card->interruptSync = ownSync_ ? new dma_test::DispatchLevelSync() : setup.cardSync;
    if (setup.power) harness->AddPowerRecords();
    if (setup.cardBridge == nullptr && setup.bridge) bridge = new FakeBridge(card->services);
    ownModule_ = setup.cardModule == nullptr;
    for (uint32_t i = 0; i < setup.frontEnds; ++i) {
      FrontEndRecord& fe = card->frontEnds[i];
      fe.caps = setup.caps;
      fe.transportDmaChannel = setup.channel + i;
      fe.bridge = setup.cardBridge != nullptr ? setup.cardBridge : bridge;
      if (setup.cardModule != nullptr) {
        fe.module = setup.cardModule;
      } else if (setup.module) {
        TunerDescriptor d{41, 0xC0, 0, 0x10, 0, nullptr};
        fe.module =
            CreateFrontEndModule(&d, nullptr, nullptr, card->services, nullptr, nullptr, nullptr, nullptr);
      }
    }
    const uint32_t mask = setup.caps & kFrontEndCapsDigital;
    const uint32_t count = setup.frontEnds;
    PDMA_ADAPTER adapter = adapter_;
    NTSTATUS s = harness->Start([adapter, mask, count](CCaptureDevice* c, PKSDEVICE device) {
      KsDeviceRegisterAdapterObject(device, adapter, 4096, sizeof(KSMAPPING));
      for (uint32_t i = 0; i < count; ++i) {
        NTSTATUS made = CreateDigitalCaptureFactory(c, device, "716x", i, mask);
        if (!NT_SUCCESS(made)) return made;
      }
      return STATUS_SUCCESS;
    });
    if (!NT_SUCCESS(s)) return false;
    client = std::make_unique<KsClient>("graph");
    return true;
  }

  // Pins and filters close first, then the module and the bridge go, then
  // the card.
  void Stop() {
    pins.clear();
    filters.clear();
    client.reset();
    if (harness == nullptr) return;
    CCaptureDevice* card = harness->Card();
    for (FrontEndRecord& fe : card->frontEnds) {
      if (ownModule_) delete fe.module;
      fe.module = nullptr;
      fe.bridge = nullptr;
    }
    delete bridge;
    bridge = nullptr;
    if (ownSync_) delete card->interruptSync;
    card->interruptSync = nullptr;
    harness.reset();
    pool = nullptr;
    dma_test::PutDmaAdapter(adapter_);
    adapter_ = nullptr;
  }

  CCaptureDevice* Card() { return harness->Card(); }
  FrontEndRecord& FrontEnd() { return harness->Card()->frontEnds[0]; }
  fake_frontend::ModuleRecord& Module() { return *fake_frontend::RecordOf(FrontEnd().module); }

  // The n-th capture filter (in link order).
  KsFilterHandle* OpenFilter(NTSTATUS* status = nullptr, size_t n = 0) {
    std::vector<std::string> links = client->Interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
    if (n >= links.size()) return nullptr;
    auto handle = client->OpenFilter(links[n], status);
    if (handle == nullptr) return nullptr;
    filters.push_back(std::move(handle));
    return filters.back().get();
  }
  KsPinHandle* CreateOutput(KsFilterHandle* filter, NTSTATUS* status = nullptr) {
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    auto pin = filter->CreatePin(1, OutputFormat(), &s);
    if (status != nullptr) *status = s;
    if (pin == nullptr) return nullptr;
    pins.push_back(std::move(pin));
    return pins.back().get();
  }
  // The pin context behind a client's pin.
  static CTransportPin* Context(KsPinHandle* pin) {
    auto* ks = static_cast<PKSPIN>(pin->KernelObject());
    return ks != nullptr ? static_cast<CTransportPin*>(static_cast<CCapturePinBase*>(ks->Context)) : nullptr;
  }

  std::unique_ptr<KsCardHarness> harness;
  std::unique_ptr<KsClient> client;
  std::vector<std::unique_ptr<KsFilterHandle>> filters;
  std::vector<std::unique_ptr<KsPinHandle>> pins;
  FakeBridge* bridge = nullptr;
  CDmaPagePool* pool = nullptr;  // the services'

 private:
  PDMA_ADAPTER adapter_ = nullptr;
  bool ownModule_ = true;
  bool ownSync_ = true;
};

}  // namespace transport_bed
