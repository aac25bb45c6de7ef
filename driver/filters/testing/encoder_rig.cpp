/*
 * Provides the fakes and the rig that the encoder filter tests drive. EncoderRig builds one card
 * through KsCardHarness and wires its front end to a recording FakeEncoderChip, a
 * FakeVideoAdapter, a FakeBridge and FakeDecoderEvents. Real CDmaStreams run over a
 * FakeDmaChannel. A test moves data with Complete, CompleteBurst or Skip: each fills slots at the
 * channel position and advances it at DISPATCH_LEVEL, then queues one DPC. That DPC calls whatever
 * IMsiHandler the stream registered with the bridge's FakeDispatcher. RunFor then gives DPCs and
 * threads virtual time to react.
 */
#include "driver/filters/testing/encoder_rig.h"

#include <cstring>

#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/testing/dma_test_support.h"
#include "driver/filters/encoder_ranges.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/filter_factories.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/ks/ks_guids.h"

namespace encoder_test {

void RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  // A negative due time is relative and counted in 100-nanosecond units, so 5 ms becomes -50000.
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// ---------------------------------------------------------------------------
// FakeEncoderChip
// ---------------------------------------------------------------------------
FakeEncoderChip::FakeEncoderChip() {
  EncoderParameterInfo formats{};
  formats.kind = kParameterFlags;
  // All four flag bits are offered by default; EncoderRig overwrites this with its `kinds`
  // argument.
  formats.first.flags = 0xF;
  parameters[kEncoderParamStreamFormats] = formats;
}

DrvStatus FakeEncoderChip::Log(const std::string& call) {
  calls.push_back(call);
  if (onCall) onCall(call);
  // A call with no registered failure, or with its count used up (times reached 0), succeeds. A
  // negative count never decrements, so it fails on every call. Example: Fail("GetState", s, 2)
  // fails the next two GetState calls, and the third succeeds.
  auto failure = failures_.find(call);
  if (failure == failures_.end() || failure->second.times == 0) return Status::Ok;
  if (failure->second.times > 0) --failure->second.times;
  return failure->second.status;
}

void FakeEncoderChip::Fail(const std::string& call, DrvStatus status, int times) {
  failures_[call] = Failure{status, times};
}

std::vector<std::string> FakeEncoderChip::Calls(std::initializer_list<const char*> prefixes) const {
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    for (const char* prefix : prefixes) {
      // rfind at position 0 matches only when the call text begins with the prefix. The break
      // keeps a call that matches two prefixes from being added twice.
      if (call.rfind(prefix, 0) == 0) {
        out.push_back(call);
        break;
      }
    }
  }
  return out;
}

DrvStatus FakeEncoderChip::GetVersion(uint32_t* major, uint32_t* version) {
  if (major) *major = 0;
  if (version) *version = 0;
  return Log("GetVersion");
}
DrvStatus FakeEncoderChip::GetState(uint32_t* out) {
  if (out) *out = state;
  return Log("GetState");
}
DrvStatus FakeEncoderChip::SetState(uint32_t value) {
  DrvStatus s = Log("SetState " + std::to_string(value));
  // The recorded state changes only when the call succeeds, so an injected failure leaves GetState
  // reporting the previous value.
  if (s == Status::Ok) state = value;
  return s;
}
DrvStatus FakeEncoderChip::GetPowerState(uint32_t* out) {
  if (out) *out = 0;
  return Log("GetPowerState");
}
DrvStatus FakeEncoderChip::SetPowerState(uint32_t value) {
  return Log("SetPowerState " + std::to_string(value));
}
DrvStatus FakeEncoderChip::Query(void*) {
  return Status::NotSupported;
}
DrvStatus FakeEncoderChip::GetParameterInfo(uint32_t, uint32_t id, uint32_t size, EncoderParameterInfo* out) {
  // The call is logged and any injected failure returned before the table lookup. An unknown id
  // then yields NotSupported even when `out` is null.
  DrvStatus s = Log("GetParameterInfo " + std::to_string(id));
  if (s != Status::Ok) return s;
  auto it = parameters.find(id);
  if (it == parameters.end()) return Status::NotSupported;
  if (out == nullptr || size < sizeof *out) return Status::BadArgument;
  // The whole table entry is copied over the caller's record, but the caller's reserved field is
  // saved first and restored afterwards.
  const uint32_t reserved = out->reserved;
  *out = it->second;
  out->reserved = reserved;
  return Status::Ok;
}
DrvStatus FakeEncoderChip::GetParameter(uint32_t id, uint32_t, uint32_t* out) {
  DrvStatus s = Log("GetParameter " + std::to_string(id));
  // operator[] on the map inserts 0 for an id never set, so unknown parameters read as 0.
  if (s == Status::Ok && out != nullptr) *out = values[id];
  return s;
}
DrvStatus FakeEncoderChip::SetParameter(uint32_t id, uint32_t size, const uint32_t* in) {
  // A null input is logged and stored as 0. The size argument is ignored.
  const uint32_t value = in != nullptr ? *in : 0;
  DrvStatus s = Log("SetParameter " + std::to_string(id) + " " + std::to_string(value));
  (void)size;
  if (s == Status::Ok) values[id] = value;
  return s;
}
DrvStatus FakeEncoderChip::SetInputParameters(uint32_t, uint32_t) {
  return Log("SetInputParameters");
}
DrvStatus FakeEncoderChip::NotifyTunerLocked(uint32_t kind) {
  return Log("NotifyTunerLocked " + std::to_string(kind));
}
DrvStatus FakeEncoderChip::SetVideoSystem(uint32_t standard) {
  return Log("SetVideoSystem " + std::to_string(standard));
}
DrvStatus FakeEncoderChip::GetStatusWord(uint16_t* out) {
  if (out) *out = 0;
  return Log("GetStatusWord");
}
DrvStatus FakeEncoderChip::ProcessBuffer(EncoderBufferRecord* buffer) {
  DrvStatus s = Log("ProcessBuffer");
  // A null buffer is logged before it is rejected, so it still shows up in `calls`.
  if (buffer == nullptr) return Status::BadArgument;
  // The discontinuity count is recorded even when an injected failure is about to be returned.
  discontinuities.push_back(buffer->discontinuityCount);
  if (s != Status::Ok) return s;
  for (uint32_t i = 0; i < buffer->validBytes; ++i) ++buffer->data[i];
  // The result shrinks by `trim`, but never below zero. With the default trim of 100, 1000 valid
  // bytes give 900, and 80 valid bytes give 0.
  buffer->resultBytes = buffer->validBytes > trim ? buffer->validBytes - trim : 0;
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// FakeVideoAdapter
// ---------------------------------------------------------------------------
DrvStatus FakeVideoAdapter::GetStandard(uint32_t* out) {
  if (out) *out = standard;
  return Status::Ok;
}
DrvStatus FakeVideoAdapter::GetStatus(uint32_t* out, uint32_t, uint32_t) {
  if (out) *out = status;
  return Status::Ok;
}
DrvStatus FakeVideoAdapter::EnableOutput(uint32_t port, uint32_t enable, uint32_t) {
  calls.push_back("EnableOutput " + std::to_string(port) + " " + std::to_string(enable));
  return enableResult;
}

// ---------------------------------------------------------------------------
// FakeDmaChannel
// ---------------------------------------------------------------------------
DrvStatus FakeDmaChannel::GetStreamTypes(uint32_t* types) {
  if (types == nullptr) return Status::BadArgument;
  *types = DmaStreamType::TransportStream | DmaStreamType::TransportStream2;
  return Status::Ok;
}
DrvStatus FakeDmaChannel::GetBufferLayout(uint32_t streamType, uint32_t, DmaBufferLayout* out) {
  if (out == nullptr ||
      (streamType & (DmaStreamType::TransportStream | DmaStreamType::TransportStream2)) == 0) {
    return Status::BadArgument;
  }
  *out = {kSlots, kVector};
  return Status::Ok;
}
DrvStatus FakeDmaChannel::GetPosition(uint32_t* slot) {
  if (slot == nullptr) return Status::BadArgument;
  *slot = position;
  return Status::Ok;
}
DrvStatus FakeDmaChannel::SetFormat(const DmaChannelFormat* f) {
  if (f == nullptr) return Status::BadArgument;
  format = *f;
  calls.push_back("SetFormat");
  return Status::Ok;
}
DrvStatus FakeDmaChannel::Start() {
  running = true;
  // Starting rewinds the position to slot 0, so the first Complete fills slot 0.
  position = 0;
  calls.push_back("Start");
  return Status::Ok;
}
DrvStatus FakeDmaChannel::SetBuffer(uint32_t slot, const DmaBufferDescriptor* descriptor) {
  if (slot >= kSlots || descriptor == nullptr) return Status::BadArgument;
  slots[slot].descriptor = *descriptor;
  slots[slot].set = true;
  return Status::Ok;
}
DrvStatus FakeDmaChannel::Reset() {
  // Reset only stops the channel. The programmed slots stay, and FillCurrent skips them while it
  // is not running.
  running = false;
  calls.push_back("Reset");
  return Status::Ok;
}
DrvStatus FakeDmaChannel::Stop() {
  running = false;
  // Stop forgets every programmed descriptor. A slot must be set again before FillCurrent writes
  // to it.
  for (FakeSlot& s : slots) s = FakeSlot{};
  calls.push_back("Stop");
  return Status::Ok;
}
DrvStatus FakeDmaChannel::ApplyFormat(const DmaChannelFormat* f) {
  if (f != nullptr) format = *f;
  calls.push_back("ApplyFormat");
  return Status::Ok;
}

void FakeDmaChannel::FillCurrent(uint32_t bytes, uint32_t fill) {
  const FakeSlot& slot = slots[position];
  // A reset channel writes nothing: the stream may have handed the slot's
  // pages back already.
  if (!running || !slot.set || slot.descriptor.state == DmaBufferState::Spare ||
      slot.descriptor.firstPage == nullptr) {
    content.clear();  // into the dummy page
    return;
  }
  const DmaBufferDescriptor& d = slot.descriptor;
  // Writing the stale DataUsed into the stream pointer's header makes the header look reused
  // before the new data arrives.
  if (staleDataUsed != 0 && d.streamPointer != nullptr) {
    static_cast<PKSSTREAM_POINTER>(d.streamPointer)->StreamHeader->DataUsed = staleDataUsed;
  }
  // The page table holds 8-byte entries, each a low then a high 32-bit word of a physical address.
  // The entry count used here is one less than the table's length divided by 8.
  const uint32_t pages = d.pageTableLength / 8 - 1;
  void* table = nullptr;
  d.firstPage->GetVirtualAddress(&table);
  void* second = nullptr;
  if (d.secondPage != nullptr) d.secondPage->GetVirtualAddress(&second);
  uint32_t k = 0;
  for (uint32_t p = 0; p < pages && k < bytes; ++p) {
    // A 4096-byte page holds 512 entries, so entries from 512 on are read from the second table
    // page. Example: entry 600 is index 88 of the second page.
    const uint32_t* entries = static_cast<const uint32_t*>(p < 512 ? table : second);
    const uint32_t e = p % 512;
    const uint64_t physical = (uint64_t{entries[2 * e + 1]} << 32) | entries[2 * e];
    const uint32_t start = p == 0 ? d.firstPageOffset : 0;
    // Only the first page starts at firstPageOffset. With an offset of 100 and 6000 bytes, page 0
    // takes 3996 bytes and page 1 the remaining 2004.
    const uint32_t length = std::min<uint32_t>(4096 - start, bytes - k);
    auto* host = static_cast<uint8_t*>(HwResolvePhysical(physical + start, length));
    // When a physical address does not resolve, the fill stops there and `content` is kept for the
    // next fill.
    if (host == nullptr) return;
    for (uint32_t i = 0; i < length; ++i, ++k) {
      // The pattern is truncated to a byte. Example: fill 3 gives byte 0 the value 21, and byte
      // 240 wraps to 5.
      host[i] = k < content.size() ? content[k] : static_cast<uint8_t>(fill * 7 + k);
    }
  }
  content.clear();
}

// ---------------------------------------------------------------------------
// Dispatcher, sync and bridge
// ---------------------------------------------------------------------------
DrvStatus FakeDispatcher::RegisterHandler(uint32_t, uint32_t, IMsiHandler* h) {
  handler = h;
  return Status::Ok;
}
void FakeDispatcher::UnregisterHandler(IMsiHandler* h) {
  // Counts unregistrations above PASSIVE_LEVEL, where the comment in the header says the real
  // dispatcher could not wait for its deferred calls.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++skippedFlushes;
  // A different handler leaves the registered one in place.
  if (handler == h) handler = nullptr;
}

FakeBridge::~FakeBridge() {
  // A stream the test left open is deleted together with the bridge.
  delete open;
  open = nullptr;
}

DrvStatus FakeBridge::OpenDmaStream(uint32_t channelNumber, CDmaStream** out) {
  if (out == nullptr) return Status::BadArgument;
  // The checks run in order: a null out pointer, then the injected open result, then a second
  // open. Only one stream can be open at a time.
  if (openResult != Status::Ok) return openResult;
  if (open != nullptr) return Status::AlreadyOpen;
  // The stream uses the fake channel, the services given at construction and the fake dispatcher.
  // InterruptDpc reaches the stream's handler through that dispatcher.
  auto* stream = new CDmaStream(&channel, services_, &dispatcher);
  if (stream == nullptr) return Status::NoMemory;
  open = stream;
  openedChannel = channelNumber;
  ++opens;
  *out = stream;
  return Status::Ok;
}

DrvStatus FakeBridge::CloseDmaStream(CDmaStream* stream) {
  // Only the stream currently open can be closed; anything else gives NotFound.
  if (stream == nullptr || stream != open) return Status::NotFound;
  // The stream is deleted before closeResult is returned, so an injected close failure still frees
  // it.
  delete open;
  open = nullptr;
  return closeResult;
}

// ---------------------------------------------------------------------------
// FakeDecoderEvents
// ---------------------------------------------------------------------------
FakeDecoderEvents::FakeDecoderEvents() {
  table_.Subscribe = &FakeDecoderEvents::Subscribe;
  table_.Unsubscribe = &FakeDecoderEvents::Unsubscribe;
  // The static table functions receive only the table, so privateData leads them back to this
  // object.
  table_.privateData = this;
}

uint32_t FakeDecoderEvents::Subscribe(tmDecoderEventCInterface* self, tmDecoderEventSubscription** out,
                                      uint32_t id, tmDecoderEventCallback callback, void* user) {
  auto* events = static_cast<FakeDecoderEvents*>(self->privateData);
  events->calls.push_back("Subscribe " + std::to_string(id));
  // The call is recorded before the injected result or the argument checks apply.
  if (events->subscribeResult != 0) return events->subscribeResult;
  if (out == nullptr || callback == nullptr) return 9;
  // Each subscription sits behind a unique_ptr, so the handle, which is the Subscription's own
  // address, stays valid as the vector grows.
  events->subscriptions_.push_back(std::make_unique<Subscription>(Subscription{id, callback, user, true}));
  *out = reinterpret_cast<tmDecoderEventSubscription*>(events->subscriptions_.back().get());
  return 0;
}

uint32_t FakeDecoderEvents::Unsubscribe(tmDecoderEventCInterface* self,
                                        tmDecoderEventSubscription* subscription) {
  auto* events = static_cast<FakeDecoderEvents*>(self->privateData);
  events->calls.push_back("Unsubscribe");
  if (events->unsubscribeResult != 0) return events->unsubscribeResult;
  for (auto& s : events->subscriptions_) {
    if (reinterpret_cast<tmDecoderEventSubscription*>(s.get()) == subscription && s->live) {
      // Entries are marked dead, never erased, so old handles stay comparable. A second
      // unsubscribe of the same handle finds no live match and returns 9.
      s->live = false;
      return 0;
    }
  }
  return 9;
}

void FakeDecoderEvents::Raise(uint32_t eventId) {
  for (auto& s : subscriptions_) {
    // Only live subscriptions for this event id are called back, each with its user pointer and
    // its own handle.
    if (s->live && s->id == eventId)
      s->callback(eventId, s->user, 1, reinterpret_cast<tmDecoderEventSubscription*>(s.get()));
  }
}

size_t FakeDecoderEvents::Subscribers() const {
  size_t n = 0;
  // Dead entries stay in the vector, so only the live ones are counted.
  for (const auto& s : subscriptions_) n += s->live ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------------
std::vector<uint8_t> OutputFormat(uint32_t kind) {
  auto bytes = [](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  };
  switch (kind) {
    case EncoderStreamKind::Ps:
      return bytes(&kEncoderPsRange, sizeof kEncoderPsRange);
    case EncoderStreamKind::Ts:
      return bytes(&kEncoderTsRange, sizeof kEncoderTsRange);
    // The AES case is built rather than copied: the KSDATAFORMAT header comes from the AES range,
    // FormatSize grows to cover the whole wave-format struct, and the wave fields are filled with
    // MPEG, 2 channels and 48000 samples per second.
    case EncoderStreamKind::Aes: {
      KSDATAFORMAT_MPEG1WAVEFORMAT format{};
      std::memcpy(static_cast<void*>(&format.DataFormat), &kEncoderAesRange.DataRange, sizeof(KSDATAFORMAT));
      format.DataFormat.FormatSize = sizeof format;
      format.WaveFormat.wfx.wFormatTag = WAVE_FORMAT_MPEG;
      format.WaveFormat.wfx.nChannels = 2;
      format.WaveFormat.wfx.nSamplesPerSec = 48000;
      return bytes(&format, sizeof format);
    }
    case EncoderStreamKind::Ves:
      return bytes(&kEncoderVesRange, sizeof kEncoderVesRange);
    default:
      // An unknown kind gives an empty format.
      return {};
  }
}

// ---------------------------------------------------------------------------
// EncoderRig
// ---------------------------------------------------------------------------
EncoderRig::EncoderRig(uint32_t kinds) : harness_(std::make_unique<KsCardHarness>(1)) {
  CCaptureDevice* card = harness_->Card();
  // Services with a DMA page pool: the pins take their pages from it.
  adapter_ = dma_test::GetDmaAdapter(harness_->Bed().Pdo());
  // The harness's plain services are replaced before the bridge is built, because the bridge and
  // the pins must share the page-pool services. The harness destructor later deletes these
  // replacement services.
  delete card->services;
  card->services = dma_test::NewServicesWithPagePool(harness_->Bed().Pdo(), adapter_);
  harness_->AddPowerRecords();
  sync = new dma_test::DispatchLevelSync();
  card->interruptSync = sync;
  chip = new FakeEncoderChip();
  // Only the flag bits in `kinds` are offered by the chip. OpenFilter then finds no interface for
  // a kind that was left out.
  chip->parameters[kEncoderParamStreamFormats].first.flags = kinds;
  video = new FakeVideoAdapter();
  bridge = new FakeBridge(card->services);
  FrontEndRecord& fe = card->frontEnds[0];
  fe.encoderChip = chip;
  fe.videoAdapter = video;
  fe.bridge = bridge;
  fe.encoderDmaChannel = kEncoderChannel;
  fe.encoderFeedOutput = kFeedOutput;
  fe.decoder.Event = events.Table();
  // The pin state-change steps the driver's entry sets.
  g_pinStateSteps.workerAddPin = &EncoderWorkerAddPinStep;
  g_pinStateSteps.workerRemovePin = &EncoderWorkerRemovePinStep;
  // A single DPC object serves every interrupt the rig raises; it carries the rig as its context.
  KeInitializeDpc(&dpc_, &EncoderRig::InterruptDpc, this);
  // The harness returns the step's status, so startStatus holds the result of
  // CreateEncoderFactories even though the device itself reports a successful start.
  startStatus = harness_->Start([this](CCaptureDevice* c, PKSDEVICE device) {
    // As the hardware start does: the pins' buffers come as mappings.
    KsDeviceRegisterAdapterObject(device, adapter_, 4096, sizeof(KSMAPPING));
    return CreateEncoderFactories(c, device, "Card", 0);
  });
  // The client is created only after the start, once the factories have registered their
  // interfaces.
  client_ = std::make_unique<KsClient>("graph");
}

EncoderRig::~EncoderRig() {
  // Teardown order matters: client handles close first, then the device goes while the fakes it
  // calls still exist. The fakes and the adapter are released only after that.
  client_.reset();
  harness_.reset();  // the device goes, with every filter, pin and stream page
  delete bridge;
  delete video;
  delete chip;
  delete sync;
  dma_test::PutDmaAdapter(adapter_);
  g_pinStateSteps.workerAddPin = nullptr;
  g_pinStateSteps.workerRemovePin = nullptr;
}

std::map<std::string, std::string> EncoderRig::Interfaces() {
  std::map<std::string, std::string> out;
  for (const std::string& link : client_->Interfaces(KSCATEGORY_ENCODER)) {
    auto name = client_->InterfaceString(link, "FriendlyName");
    // Interfaces without a FriendlyName are left out of the map.
    if (name) out[*name] = link;
  }
  return out;
}

std::unique_ptr<KsFilterHandle> EncoderRig::OpenFilter(uint32_t kind, NTSTATUS* status) {
  // Any kind other than PS, TS or AES falls through to the VES name.
  const char* suffix = kind == EncoderStreamKind::Ps    ? "Card MPEG PS Encoder"
                       : kind == EncoderStreamKind::Ts  ? "Card MPEG TS Encoder"
                       : kind == EncoderStreamKind::Aes ? "Card MPEG AES Encoder"
                                                        : "Card MPEG VES Encoder";
  auto interfaces = Interfaces();
  auto it = interfaces.find(suffix);
  if (it == interfaces.end()) {
    if (status) *status = STATUS_NOT_FOUND;
    return nullptr;
  }
  return client_->OpenFilter(it->second, status);
}

std::unique_ptr<KsPinHandle> EncoderRig::CreateOutput(KsFilterHandle& filter, uint32_t kind,
                                                      NTSTATUS* status) {
  return filter.CreatePin(0, OutputFormat(kind), status);
}

CEncoderPin* EncoderRig::PinOf(KsPinHandle& pin) {
  auto* ks = static_cast<PKSPIN>(pin.KernelObject());
  // The pin context holds a CCapturePinBase pointer, so the cast goes through that base before
  // reaching CEncoderPin.
  return ks != nullptr ? static_cast<CEncoderPin*>(static_cast<CCapturePinBase*>(ks->Context)) : nullptr;
}

CEncoderFilter* EncoderRig::FilterOf(KsFilterHandle& filter) {
  auto* ks = static_cast<PKSFILTER>(filter.KernelObject());
  return ks != nullptr ? static_cast<CEncoderFilter*>(ks->Context) : nullptr;
}

void EncoderRig::InterruptDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* rig = static_cast<EncoderRig*>(context);
  IMsiHandler* handler = rig->bridge->dispatcher.handler;
  // No interrupt reaches a stream that has not registered a handler, or has unregistered it.
  if (handler == nullptr) return;
  handler->OnInterrupt();
  for (uint32_t i = 0; i < rig->deferredCalls_; ++i) handler->OnDeferred();
  // The count goes back to 1, so Complete and Skip get one deferred call per interrupt.
  // CompleteBurst(3, n, 3) gives one OnInterrupt followed by three OnDeferred.
  rig->deferredCalls_ = 1;
}

void EncoderRig::CompleteBurst(uint32_t count, uint32_t bytes, uint32_t deferred) {
  FakeDmaChannel& channel = bridge->channel;
  KIRQL old;
  // At DISPATCH_LEVEL the queued DPC cannot run until the IRQL is lowered, so all `count` fills
  // finish before the handler sees any of them.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (uint32_t i = 0; i < count; ++i) {
    channel.FillCurrent(bytes, fills++);
    // The position wraps around the eight slots. Starting at 6, three completions fill slots 6, 7
    // and 0 and leave the position at 1.
    channel.position = (channel.position + 1) % FakeDmaChannel::kSlots;
  }
  deferredCalls_ = deferred;
  KeInsertQueueDpc(&dpc_, nullptr, nullptr);
  KeLowerIrql(old);
}

void EncoderRig::Complete(uint32_t count, uint32_t bytes, int64_t ms) {
  FakeDmaChannel& channel = bridge->channel;
  for (uint32_t i = 0; i < count; ++i) {
    {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      channel.FillCurrent(bytes, fills++);
      channel.position = (channel.position + 1) % FakeDmaChannel::kSlots;
      KeInsertQueueDpc(&dpc_, nullptr, nullptr);
      KeLowerIrql(old);
    }
    // The pause lets each slot's DPC, and any work it wakes, run before the next slot is filled.
    RunFor(1);
  }
  RunFor(ms);
}

void EncoderRig::Skip(uint32_t count) {
  FakeDmaChannel& channel = bridge->channel;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Skip moves the position without filling, so the skipped buffers keep whatever they held.
  channel.position = (channel.position + count) % FakeDmaChannel::kSlots;
  KeInsertQueueDpc(&dpc_, nullptr, nullptr);
  KeLowerIrql(old);
  RunFor(1);
}

}  // namespace encoder_test
