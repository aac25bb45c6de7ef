// Test rig of the encoder filters: a card on the kernel-streaming stand-in
// with one front end whose encoder chip, video decoder adapter and bridge
// are recording fakes. The bridge hands out real CDmaStreams over a fake DMA
// channel that the test drives: it fills the buffers programmed into its
// slots, moves its position on and raises the stream's interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapters/decoder_adapters.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_pin.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/frontend/encoder_chip.h"
#include "platform/ks/client.h"

namespace encoder_test {

// A chip that records its state and parameter calls ("SetState 8",
// "SetParameter 1 2", "SetVideoSystem 16", "ProcessBuffer"), answers
// parameter information from a table and transforms program-stream buffers:
// every byte + 1, the result `trim` bytes shorter.
class FakeEncoderChip : public IEncoderChip {
 public:
  FakeEncoderChip();
  DrvStatus GetVersion(uint32_t* major, uint32_t* version) override;
  DrvStatus GetState(uint32_t* state) override;
  DrvStatus SetState(uint32_t state) override;
  DrvStatus GetPowerState(uint32_t* state) override;
  DrvStatus SetPowerState(uint32_t state) override;
  DrvStatus Query(void* capability) override;
  DrvStatus GetParameterInfo(uint32_t unused, uint32_t id, uint32_t size, EncoderParameterInfo* out) override;
  DrvStatus GetParameter(uint32_t id, uint32_t size, uint32_t* out) override;
  DrvStatus SetParameter(uint32_t id, uint32_t size, const uint32_t* in) override;
  DrvStatus SetInputParameters(uint32_t a, uint32_t b) override;
  DrvStatus NotifyTunerLocked(uint32_t kind) override;
  DrvStatus SetVideoSystem(uint32_t standard) override;
  DrvStatus GetStatusWord(uint16_t* out) override;
  DrvStatus ProcessBuffer(EncoderBufferRecord* buffer) override;

  // Makes the call whose text is `call` fail with `status`, `times` times
  // (-1: always).
  void Fail(const std::string& call, DrvStatus status = Status::NotInitialised, int times = -1);
  // The calls whose text starts with one of the prefixes, in order.
  std::vector<std::string> Calls(std::initializer_list<const char*> prefixes = {"SetState", "SetParameter",
                                                                                "SetVideoSystem"}) const;

  std::vector<std::string> calls;
  std::map<uint32_t, EncoderParameterInfo> parameters;
  std::map<uint32_t, uint32_t> values;
  uint32_t state = kEncoderStopped1;
  uint32_t trim = 100;
  std::vector<uint32_t> discontinuities;  // the count each ProcessBuffer saw
  // Runs on every call once it is recorded (a chip that takes its time).
  std::function<void(const std::string& call)> onCall;

 private:
  DrvStatus Log(const std::string& call);
  struct Failure {
    DrvStatus status;
    int times;
  };
  std::map<std::string, Failure> failures_;
};

class FakeVideoAdapter : public CVideoDecoderAdapter {
 public:
  FakeVideoAdapter() : CVideoDecoderAdapter(nullptr) {}
  DrvStatus GetStandard(uint32_t* standard) override;
  DrvStatus GetStatus(uint32_t* status, uint32_t, uint32_t) override;
  DrvStatus EnableOutput(uint32_t port, uint32_t enable, uint32_t) override;

  uint32_t standard = 0;
  uint32_t status = 0;
  DrvStatus enableResult = Status::Ok;
  std::vector<std::string> calls;  // "EnableOutput <port> <on>"
};

// One hardware buffer slot as the channel holds it.
struct FakeSlot {
  DmaBufferDescriptor descriptor{};
  bool set = false;
};

// A transport-stream channel of eight slots: the test fills slots and moves
// the position; nothing runs on its own.
class FakeDmaChannel : public IDmaChannel {
 public:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kVector = 21;

  DrvStatus GetStreamTypes(uint32_t* types) override;
  DrvStatus GetBufferLayout(uint32_t streamType, uint32_t flags, DmaBufferLayout* out) override;
  DrvStatus GetPosition(uint32_t* slot) override;
  DrvStatus SetFormat(const DmaChannelFormat* format) override;
  DrvStatus Start() override;
  DrvStatus SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) override;
  DrvStatus Reset() override;
  DrvStatus Stop() override;
  DrvStatus ApplyFormat(const DmaChannelFormat* format) override;

  // Writes `bytes` of content into the buffer of the slot at the position
  // (nothing for the spare's dummy pages): `content` when a test put some
  // there (it is used up), else the pattern of fill n: byte k is
  // (n * 7 + k) & 0xFF.
  void FillCurrent(uint32_t bytes, uint32_t fill);
  std::vector<uint8_t> content;
  // Non-zero: FillCurrent also leaves this DataUsed in the buffer's header,
  // as a header reused from an earlier transfer would carry.
  uint32_t staleDataUsed = 0;

  FakeSlot slots[kSlots];
  uint32_t position = 0;
  bool running = false;
  DmaChannelFormat format{};
  std::vector<std::string> calls;
};

class FakeDispatcher : public CMsiDispatcher {
 public:
  FakeDispatcher() : CMsiDispatcher(nullptr, nullptr) {}
  DrvStatus RegisterHandler(uint32_t vector, uint32_t mode, IMsiHandler* handler) override;
  void UnregisterHandler(IMsiHandler* handler) override;
  IMsiHandler* handler = nullptr;
  // Unregistrations that came above PASSIVE_LEVEL: the real dispatcher
  // cannot wait there for the deferred calls still running the handler.
  int skippedFlushes = 0;
};

// The bridge's stream operations over the fake channel.
class FakeBridge : public CBridgeDevice {
 public:
  explicit FakeBridge(COsServices* services)
      : CBridgeDevice(nullptr, nullptr, nullptr, nullptr, 0), services_(services) {}
  ~FakeBridge() override;
  DrvStatus OpenDmaStream(uint32_t channel, CDmaStream** out) override;
  DrvStatus CloseDmaStream(CDmaStream* stream) override;

  FakeDmaChannel channel;
  FakeDispatcher dispatcher;
  CDmaStream* open = nullptr;
  uint32_t openedChannel = ~0u;
  DrvStatus openResult = Status::Ok;
  DrvStatus closeResult = Status::Ok;  // the stream goes even when this fails
  int opens = 0;

 private:
  COsServices* services_;
};

// The decoder's event table as far as the worker uses it: subscriptions
// keep their callback, and Raise delivers an event the way the decoder's
// event thread does.
class FakeDecoderEvents {
 public:
  FakeDecoderEvents();
  tmDecoderEventCInterface* Table() { return &table_; }
  void Raise(uint32_t eventId);
  size_t Subscribers() const;

  uint32_t subscribeResult = 0;
  uint32_t unsubscribeResult = 0;
  std::vector<std::string> calls;

 private:
  struct Subscription {
    uint32_t id;
    tmDecoderEventCallback callback;
    void* user;
    bool live;
  };
  static uint32_t Subscribe(tmDecoderEventCInterface* self, tmDecoderEventSubscription** out, uint32_t id,
                            tmDecoderEventCallback callback, void* user);
  static uint32_t Unsubscribe(tmDecoderEventCInterface* self, tmDecoderEventSubscription* subscription);
  tmDecoderEventCInterface table_{};
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

// The format of an output pin of `kind`.
std::vector<uint8_t> OutputFormat(uint32_t kind);

class EncoderRig {
 public:
  static constexpr uint32_t kEncoderChannel = 7;
  static constexpr uint8_t kFeedOutput = 3;

  // A card with one front end whose chip offers `kinds`; the factories are
  // made at the device's start.
  explicit EncoderRig(uint32_t kinds = 0xF);
  ~EncoderRig();

  // The filter of `kind` through its interface (by friendly name).
  std::unique_ptr<KsFilterHandle> OpenFilter(uint32_t kind, NTSTATUS* status = nullptr);
  // Its output pin with the kind's format.
  std::unique_ptr<KsPinHandle> CreateOutput(KsFilterHandle& filter, uint32_t kind,
                                            NTSTATUS* status = nullptr);
  // The filter's interfaces by friendly name.
  std::map<std::string, std::string> Interfaces();

  // The hardware completes `count` slots, each with `bytes` of content, one
  // interrupt each; then the DPCs and threads run for `ms`.
  void Complete(uint32_t count, uint32_t bytes, int64_t ms = 5);
  // The hardware moves on `count` slots at once, one interrupt.
  void Skip(uint32_t count);
  // `count` slots complete before the interrupt is serviced, then
  // `deferred` deferred calls run in one DPC (the dispatcher's pending
  // hits), so the pin's completions run back to back before any thread.
  void CompleteBurst(uint32_t count, uint32_t bytes, uint32_t deferred);

  static CEncoderPin* PinOf(KsPinHandle& pin);
  static CEncoderFilter* FilterOf(KsFilterHandle& filter);

  CCaptureDevice* Card() { return harness_->Card(); }
  FrontEndRecord& FrontEnd() { return harness_->Card()->frontEnds[0]; }
  KsCardHarness& Harness() { return *harness_; }
  KsClient& Client() { return *client_; }

  FakeEncoderChip* chip = nullptr;
  FakeVideoAdapter* video = nullptr;
  FakeBridge* bridge = nullptr;
  dma_test::DispatchLevelSync* sync = nullptr;
  FakeDecoderEvents events;
  NTSTATUS startStatus = STATUS_UNSUCCESSFUL;
  uint32_t fills = 0;

 private:
  static void InterruptDpc(PKDPC, PVOID context, PVOID, PVOID);
  uint32_t deferredCalls_ = 1;
  std::unique_ptr<KsCardHarness> harness_;
  std::unique_ptr<KsClient> client_;
  PDMA_ADAPTER adapter_ = nullptr;
  KDPC dpc_{};
};

// Lets DPCs, timers and threads run for `ms` of virtual time.
void RunFor(int64_t ms);

}  // namespace encoder_test
