#include "driver/filters/encoder_pin.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "driver/adapters/decoder_adapters.h"
#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/filters/encoder_ranges.h"
#include "driver/filters/encoder_worker.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
// The tag of the pin's descriptor and framing copies.
constexpr ULONG kEditTag = 0x706D6156;
// The usage bits an encoder pin holds while acquired: decoder and analog module.
constexpr uint32_t kEncoderUsage = kUsageDecoder | kUsageModuleAnalog;
// The chip's stream-format parameter, told the stream kind when paused.
constexpr uint32_t kStreamFormatsParameter = kEncoderParamStreamFormats;
// The channel format code of every encoder transfer.
constexpr uint32_t kEncoderFormatCode = 8;
// KS_AnalogVideo bits of 525-line standards, and of 625-line ones.
constexpr uint32_t kAnalogVideo525 = 0x7;
constexpr uint32_t kAnalogVideo625 = 0x100FF0;
constexpr uint32_t kAnalogVideo625Secam = 0xFF000;
// Video systems the chip is told.
constexpr uint32_t kVideoSystem525 = 1;
constexpr uint32_t kVideoSystem625 = 16;

struct KindRow {
  uint32_t kind;
  uint32_t lineBytes;
  uint32_t lines;
  uint32_t streamType;
  uint32_t frameBytes;
  const GUID* subFormat;
  uint32_t minimumFormat;
};
constexpr KindRow kKinds[] = {
    {EncoderStreamKind::Ps, 128, 256, DmaStreamType::TransportStream2, kEncoderPsFrameBytes,
     &KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM, kEncoderStreamFormatBytes},
    {EncoderStreamKind::Ves, 128, 256, DmaStreamType::TransportStream2, kEncoderVesFrameBytes,
     &KSDATAFORMAT_SUBTYPE_MPEG2_VIDEO, kEncoderVideoFormatBytes},
    {EncoderStreamKind::Aes, 128, 64, DmaStreamType::TransportStream2, kEncoderAesFrameBytes,
     &KSDATAFORMAT_SUBTYPE_MPEG1Payload, kEncoderAudioFormatBytes},
    {EncoderStreamKind::Ts, 188, 312, DmaStreamType::TransportStream, kEncoderTsFrameBytes,
     &KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT, kEncoderStreamFormatBytes},
};

const KindRow* RowOfKind(uint32_t kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return &row;
  return nullptr;
}

const KindRow* RowOfSubFormat(const GUID& subFormat) {
  for (const KindRow& row : kKinds)
    if (*row.subFormat == subFormat) return &row;
  return nullptr;
}

// The stream kind an output pin's name stands for.
uint32_t KindOfPinName(const GUID* name) {
  if (name == nullptr) return EncoderStreamKind::Unknown;
  if (*name == kPinEncoderAes) return EncoderStreamKind::Aes;
  if (*name == kPinEncoderVes) return EncoderStreamKind::Ves;
  if (*name == kPinEncoderPs) return EncoderStreamKind::Ps;
  if (*name == PINNAME_BDA_TRANSPORT) return EncoderStreamKind::Ts;
  return EncoderStreamKind::Unknown;
}

// A buffer the stopped stream handed back unfilled: no data, no flags; the
// time the client put in stays.
void EmptyDrainedHeader(PKSSTREAM_HEADER header) {
  header->DataUsed = 0;
  header->Duration = 0;
  header->OptionsFlags = 0;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
}

// A program-stream buffer that goes downstream without passing the chip:
// no data, no time. The DataUsed a client left in its header would pass the
// chip's raw output off as program stream.
void ClearHeader(PKSSTREAM_HEADER header) {
  EmptyDrainedHeader(header);
  header->PresentationTime.Time = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and teardown
// ---------------------------------------------------------------------------
CEncoderPin::~CEncoderPin() {
  // Close took the stream down; this is for a pin that never closed: the
  // bridge must not keep a stream whose completion sink is gone.
  if (stream != nullptr) ReleaseStream();
  // Close ended the thread; a pin whose Initialize failed never started it.
  delete thread;
  thread = nullptr;
  delete wakeEvent;
  wakeEvent = nullptr;
  delete doneEvent;
  doneEvent = nullptr;
  delete delay;
  delay = nullptr;
  ReleaseSparePage();
  encoder = nullptr;
  filterContext = nullptr;
  streamKind = EncoderStreamKind::Unknown;
}

bool CEncoderPin::LayoutFor(uint32_t kind, DmaChannelFormat* channel, uint32_t* bytes) {
  const KindRow* row = RowOfKind(kind);
  if (row == nullptr) return false;
  if (channel != nullptr) {
    *channel = {};
    channel->words[0] = kEncoderFormatCode;
    channel->words[1] = row->lineBytes;
    channel->words[2] = row->lines;
    channel->words[3] = row->lineBytes;
    channel->flags = 0;
    channel->streamType = row->streamType;
  }
  if (bytes != nullptr) *bytes = row->frameBytes;
  return true;
}

CVideoDecoderAdapter* CEncoderPin::VideoAdapter() {
  return frontEnd != nullptr ? frontEnd->videoAdapter : nullptr;
}

void CEncoderPin::ReleaseSparePage() {
  delete format.sparePage;
  format.sparePage = nullptr;
}

NTSTATUS CEncoderPin::Initialize(PKSPIN ksPin, PIRP irp) {
  CCaptureDevice* card = GetDevice(ksPin);
  if (card == nullptr) return kUnsuccessful;
  RequestUsageOnAllFrontEnds(card, kUsageDecoder);
  if (NTSTATUS s = Create(ksPin, irp); s != STATUS_SUCCESS) return s;

  delay = services->CreateDelay();
  if (delay == nullptr) return kNoResources;
  PKSFILTER ksFilter = KsGetFilterFromIrp(irp);
  filterContext = ksFilter != nullptr ? static_cast<CEncoderFilter*>(ksFilter->Context) : nullptr;
  if (filterContext == nullptr) return kUnsuccessful;
  if (doneEvent == nullptr) doneEvent = services->CreateEvent();
  if (wakeEvent == nullptr) wakeEvent = services->CreateEvent();
  if (thread == nullptr) thread = services->CreateThread();
  if (doneEvent == nullptr || wakeEvent == nullptr || thread == nullptr) return kUnsuccessful;
  stopRequest = 0;
  flushRequest = 0;

  if (ksPin->Descriptor == nullptr || GetFrontEndFromPin(ksPin) == nullptr) return kUnsuccessful;
  IEncoderChip* chip = frontEnd->encoderChip;
  if (chip == nullptr || chip->SetState(kEncoderIdle) != Status::Ok) return kUnsuccessful;

  streamKind = KindOfPinName(ksPin->Descriptor->PinDescriptor.Name);
  const KindRow* row = RowOfKind(streamKind);
  if (row == nullptr) return kUnsuccessful;
  if (ksPin->ConnectionFormat == nullptr || ksPin->ConnectionFormat->SubFormat != *row->subFormat) {
    return kUnsuccessful;
  }
  ksPin->StreamHeaderSize = sizeof(KSSTREAM_HEADER);

  // A pin without its thread would queue program-stream buffers nobody
  // takes: refuse it.
  if (thread->Start(&CEncoderPin::PostProcessingLoop, this) != Status::Ok) return kUnsuccessful;
  threadStarted = true;
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Close(PIRP) {
  // A pin whose Acquire failed stays registered with the worker (it adds
  // the pin before the Acquire): it must not outlive this context there.
  CEncoderWorker* worker = filterContext != nullptr ? filterContext->GetEncoderWorker() : nullptr;
  if (worker != nullptr && pin != nullptr) worker->RemovePin(pin);
  // Only a thread that started can be waited for. The loop flushes its
  // queue and says so; the thread object's deletion then waits until the
  // thread has ended.
  if (thread != nullptr && threadStarted) {
    stopRequest = 1;
    wakeEvent->Set(0);
    doneEvent->Wait(0);
    doneEvent->Clear();
    doneEvent->Wait(kThreadEndWaitMs);
    delete thread;
    thread = nullptr;
    threadStarted = false;
  }
  // A pin closed without a Stop that got this far (its Acquire failed half
  // way, or the client closed it while acquired) still holds its stream.
  if (stream != nullptr || usageHeld != 0) Stop();
  delete lock;
  lock = nullptr;
  delete clock;
  clock = nullptr;
  delete dummyPage;
  dummyPage = nullptr;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// State changes
// ---------------------------------------------------------------------------
NTSTATUS CEncoderPin::Acquire() {
  CCaptureDevice* card = GetDevice(pin);
  if (card == nullptr || GetFrontEndFromPin(pin) == nullptr || frontEnd->bridge == nullptr ||
      frontEnd->encoderChip == nullptr || VideoAdapter() == nullptr) {
    return kUnsuccessful;
  }
  encoder = frontEnd->encoderChip;
  if (VideoAdapter()->EnableOutput(frontEnd->encoderFeedOutput, 1, 0) != Status::Ok) return kUnsuccessful;
  if (pin->DeviceState != KSSTATE_PAUSE) encoder->SetState(kEncoderIdle);
  if (clock == nullptr) {
    clock = CreatePinClock(pin);
    if (clock == nullptr) return kUnsuccessful;
  }
  if (stream == nullptr &&
      frontEnd->bridge->OpenDmaStream(frontEnd->encoderDmaChannel, &stream) != Status::Ok) {
    stream = nullptr;
    return kUnsuccessful;
  }
  if (format.sparePage == nullptr) {
    const KSALLOCATOR_FRAMING_EX* framing = pin->Descriptor->AllocatorFraming;
    frameSize = framing != nullptr ? framing->FramingItem[0].PhysicalRange.MinFrameSize : 0;
    if (frameSize == 0) return kUnsuccessful;
    format.sparePage = services->GetDmaPage();
    if (format.sparePage == nullptr) return kUnsuccessful;
    if (BuildSparePageTable(format.sparePage, dummyPage, frameSize) != Status::Ok) {
      ReleaseSparePage();
      return kUnsuccessful;
    }
  }
  if (!LayoutFor(streamKind, &format.channel, nullptr)) return kUnsuccessful;
  format.clock = clock;
  format.interruptSync = card->interruptSync;
  format.sink = this;
  format.maxBuffers = kMaxOutstanding;
  format.reserved = 0;
  if (usageHeld == 0 && filterContext != nullptr) {
    if (filterContext->closedMarker == 0 && filterContext->power != nullptr) {
      filterContext->power->AcquireCounted(kEncoderUsage);
    }
    usageHeld = 1;
  }
  if (stream->Configure(&format) != Status::Ok) return kUnsuccessful;
  sequence = 0;
  completedCount = 0;
  postRecord.discontinuityCount = 0;
  SetAccepting(this, 1);
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Run(uint32_t) {
  CCaptureDevice* card = GetDevice(pin);
  if (stream == nullptr || card == nullptr || card->services == nullptr ||
      GetFrontEndFromPin(pin) == nullptr || frontEnd->encoderChip == nullptr || VideoAdapter() == nullptr) {
    return kUnsuccessful;
  }
  encoder = frontEnd->encoderChip;
  if (VideoAdapter()->EnableOutput(frontEnd->encoderFeedOutput, 1, 0) != Status::Ok) return kUnsuccessful;
  // The chip starts once enough buffers wait for its first output; Process
  // comes back here when they do.
  if (runPending == 0 && submittedCount < kBuffersBeforeStart) {
    runPending = 1;
    return STATUS_SUCCESS;
  }
  runPending = 0;

  const uint32_t standard = frontEnd->analogStandard;
  uint32_t system;
  if (standard & kAnalogVideo525) {
    system = kVideoSystem525;
  } else if ((standard & kAnalogVideo625) || (standard & kAnalogVideo625Secam)) {
    system = kVideoSystem625;
  } else {
    uint32_t code = 0;
    VideoAdapter()->GetStandard(&code);
    switch (code) {
      case 2:
      case 4:
      case 7:
        system = kVideoSystem525;
        break;
      case 1:
      case 3:
      case 5:
      case 6:
        system = kVideoSystem625;
        break;
      default: {
        uint32_t status = 0;
        VideoAdapter()->GetStatus(&status, 0, 0);
        system = status != 0 ? kVideoSystem525 : kVideoSystem625;
        break;
      }
    }
  }
  if (encoder->SetVideoSystem(system) != Status::Ok) return kUnsuccessful;

  stream->UpdateFormat(&format);
  if (stream->Start(inTransition) != Status::Ok) return kUnsuccessful;
  delay->Sleep(kStartSettleMs);
  if (encoder->SetState(kEncoderEncoding) != Status::Ok) {
    delay->Sleep(kStartSettleMs);
    if (encoder->SetState(kEncoderEncoding) != Status::Ok) {
      // The stream stops again, so the pin can still pause and stop.
      stream->Reset();
      return kUnsuccessful;
    }
  }
  counters[0] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Drain(bool counting) {
  DmaBufferDescriptor d{};
  while (stream->Status() == Status::Ok && stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) continue;
    CompleteBuffer(&d, 0);
    auto* streamPointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (streamPointer == nullptr) {
      if (counting) return kNoStreamPointer;
      continue;
    }
    EmptyDrainedHeader(streamPointer->StreamHeader);
    if (counting) ++completedCount;
    KsStreamPointerDelete(streamPointer);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Pause(uint32_t) {
  if (stream == nullptr) return kUnsuccessful;
  if (pin->DeviceState == KSSTATE_PAUSE && replaying == 0) return STATUS_SUCCESS;
  if (GetFrontEndFromPin(pin) == nullptr || frontEnd->encoderChip == nullptr || VideoAdapter() == nullptr) {
    return kUnsuccessful;
  }
  encoder = frontEnd->encoderChip;
  stream->Reset();
  runPending = 0;
  if (pin->DeviceState == KSSTATE_RUN) {
    encoder->SetState(kEncoderStopped64);
    // A restart by the worker only stops the chip; its Run starts it again
    // over the buffers still queued.
    if (inTransition == 0) return STATUS_SUCCESS;
    if (thread != nullptr) {
      flushRequest = 1;
      wakeEvent->Set(0);
    }
    stream->Stop();
    return Drain(true);
  }
  const uint32_t kind = streamKind;
  if (encoder->SetState(kEncoderStopped2) != Status::Ok ||
      encoder->SetParameter(kStreamFormatsParameter, sizeof kind, &kind) != Status::Ok) {
    return kUnsuccessful;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Stop() {
  if (usageHeld != 0 && filterContext != nullptr) {
    filterContext->ReleaseUsage(kEncoderUsage);
    usageHeld = 0;
  }
  // A stop whose stream is closed already (its close failed): nothing to
  // take down, and the pin stays usable.
  if (stream == nullptr) {
    delete clock;
    clock = nullptr;
    return STATUS_SUCCESS;
  }
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  // The decoder's feed goes off first. Whatever it answers (after a surprise
  // removal it never can), the stream is taken down: a stream left open
  // would keep the channel and call a pin that is gone. The failure is
  // reported after.
  NTSTATUS result = STATUS_SUCCESS;
  if (fe == nullptr || VideoAdapter() == nullptr ||
      VideoAdapter()->EnableOutput(fe->encoderFeedOutput, 0, 0) != Status::Ok) {
    result = kUnsuccessful;
  }
  if (ReleaseStream() != Status::Ok) result = kUnsuccessful;
  submittedCount = 0;
  if (fe != nullptr && fe->encoderChip != nullptr) {
    encoder = fe->encoderChip;
    encoder->SetState(kEncoderStopped2);
    delay->Sleep(kStopSettleMs);
    encoder->SetState(kEncoderIdle);
  }
  delete clock;
  clock = nullptr;
  return result;
}

DrvStatus CEncoderPin::ReleaseStream() {
  // Process hands in nothing more once this is said under the pin lock. The
  // stream then stops outside the lock, at PASSIVE_LEVEL: stopping waits for
  // a completion still running on another processor before the stream may
  // go, which it cannot do at DISPATCH_LEVEL.
  SetAccepting(this, 0);
  stream->Stop();
  Drain(false);
  stream->Release();
  ReleaseSparePage();
  CDmaStream* closing = DetachStream(this);
  CBridgeDevice* bridge = frontEnd != nullptr && frontEnd->bridge != nullptr ? frontEnd->bridge
                          : device != nullptr                                ? device->bridge
                                                                             : nullptr;
  return bridge != nullptr ? bridge->CloseDmaStream(closing) : Status::NotInitialised;
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------
NTSTATUS CEncoderPin::Process() {
  if (!TakesBuffers(this)) return STATUS_SUCCESS;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading == nullptr) return kUnsuccessful;
  // A frame shorter than a transfer would have the chip's output cut by the
  // page table's dummy tail, one in more pieces than a page table holds
  // cannot be described: either goes back empty.
  if (leading->StreamHeader == nullptr || leading->StreamHeader->FrameExtent < frameSize) {
    return RefuseUnfillable(this, leading, nullptr, Unfillable::Short);
  }
  PKSSTREAM_POINTER clone = nullptr;
  if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 0, &clone)) || clone == nullptr)
    return kUnsuccessful;
  if (clone->Offset == nullptr || clone->Offset->Remaining > pageTableCapacity) {
    return RefuseUnfillable(this, leading, clone, Unfillable::Scattered);
  }
  DmaBufferDescriptor d{};
  if (MapStreamPointer(&d, clone) != Status::Ok) {
    KsStreamPointerDelete(clone);
    return kUnsuccessful;
  }
  // The stream is read again under the lock: Stop may have begun since the
  // look above, and it says so under this lock before taking the stream
  // down.
  DrvStatus submitted = Status::WrongStreamState;
  lock->Acquire();
  if (accepting != 0 && stream != nullptr) {
    submitted = stream->Status() == Status::Ok ? stream->SubmitBuffer(&d) : stream->Status();
  }
  if (submitted == Status::Ok) {
    ++submittedCount;
    lock->Release();
    const NTSTATUS advanced = KsStreamPointerAdvance(leading);
    if (runPending == 1 && submittedCount >= kBuffersBeforeStart) {
      // The deferred start is a state change of its own: it waits for any
      // other of the front end (a pause or stop would close the stream
      // under it) and is dropped when a pause came first.
      CFrontEndStateLock busy(frontEnd, services);
      if (busy.Held() && runPending == 1 && TakesBuffers(this)) return Run(0);
    }
    return advanced;
  }
  lock->Release();
  if (submitted == Status::DeviceGone) return FailLeadingDeviceGone(leading, clone, &d);
  // Refused: the clone and its page-table pages go back.
  CompleteBuffer(&d, 0);
  KsStreamPointerDelete(clone);
  return kUnsuccessful;
}

bool CEncoderPin::Enqueue(PKSSTREAM_POINTER streamPointer) {
  return queue.Append(streamPointer) == Status::Ok;
}

PKSSTREAM_POINTER CEncoderPin::Dequeue() {
  if (queue.Empty()) return nullptr;
  PKSSTREAM_POINTER first = queue[0];
  for (uint32_t i = 1; i < queue.Count(); ++i) queue[i - 1] = queue[i];
  queue.RemoveLast();
  return first;
}

void CEncoderPin::Notify() {
  lastNotifyResult = 0;
  if (frontEnd == nullptr || stream == nullptr) return;
  // The stream calls once per interrupt, and one interrupt may have
  // completed several slots: every buffer done by now is handed on, or the
  // rest would wait in the stream until the frames ran out.
  while (stream->Status() == Status::Ok) {
    DmaBufferDescriptor d{};
    if (stream->FetchCompleted(&d) != Status::Ok) return;
    if (CompleteIfDeviceGone(&d)) {
      KsPinAttemptProcessing(pin, TRUE);
      continue;
    }
    CompleteBuffer(&d, 1);
    auto* streamPointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (streamPointer == nullptr) {
      lastNotifyResult = kNoStreamPointer;
      return;
    }
    HandOn(streamPointer, d);
  }
}

void CEncoderPin::HandOn(PKSSTREAM_POINTER streamPointer, const DmaBufferDescriptor& d) {
  PKSSTREAM_HEADER header = streamPointer->StreamHeader;
  uint32_t bytes = 0;
  LayoutFor(streamKind, nullptr, &bytes);
  if (streamKind != EncoderStreamKind::Ps) header->DataUsed = std::min<uint32_t>(bytes, header->FrameExtent);
  header->Duration = 0;
  header->OptionsFlags = 0;
  header->PresentationTime.Numerator = 1;
  header->PresentationTime.Denominator = 1;
  header->PresentationTime.Time = d.timeStamp;
  header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  if (d.droppedCount > counters[0]) {
    counters[0] = d.droppedCount;
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
  }
  if (streamKind != EncoderStreamKind::Ps) {
    KsStreamPointerDelete(streamPointer);
    KsPinAttemptProcessing(pin, TRUE);
    return;
  }
  if (stopRequest == 0 && pin->DeviceState == KSSTATE_RUN && inTransition == 0) {
    lock->Acquire();
    const bool queued = Enqueue(streamPointer);
    lock->Release();
    if (queued) {
      wakeEvent->Set(0);
      return;
    }
  }
  ClearHeader(header);
  KsStreamPointerDelete(streamPointer);
}

// ---------------------------------------------------------------------------
// Post-processing
// ---------------------------------------------------------------------------
void CEncoderPin::Flush(bool locked) {
  if (locked) lock->Acquire();
  while (PKSSTREAM_POINTER streamPointer = Dequeue()) {
    // The header keeps the stamp Notify gave it; the raw bytes are no data.
    streamPointer->StreamHeader->DataUsed = 0;
    KsStreamPointerDelete(streamPointer);
  }
  if (locked) lock->Release();
}

bool CEncoderPin::PostProcessOne() {
  lock->Acquire();
  PKSSTREAM_POINTER streamPointer = Dequeue();
  if (streamPointer == nullptr) {
    lock->Release();
    return false;
  }
  PKSSTREAM_HEADER header = streamPointer->StreamHeader;
  const uint32_t valid = std::min<uint32_t>(kEncoderPsFrameBytes, header->FrameExtent);
  postRecord.validBytes = valid;
  postRecord.resultBytes = valid;
  postRecord.data = static_cast<uint8_t*>(header->Data);
  if (header->OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) ++postRecord.discontinuityCount;
  if (encoder != nullptr && encoder->ProcessBuffer(&postRecord) == Status::Ok) {
    header->DataUsed = std::min<uint32_t>(postRecord.resultBytes, header->FrameExtent);
  } else {
    header->DataUsed = 0;
  }
  ++completedCount;
  KsStreamPointerDelete(streamPointer);
  lock->Release();
  KsPinAttemptProcessing(pin, FALSE);
  return true;
}

void CEncoderPin::PostProcessingLoop(PVOID context) {
  auto* self = static_cast<CEncoderPin*>(context);
  // One buffer at a time: a stop or flush asked for meanwhile is seen
  // before the next one.
  while (self->stopRequest == 0) {
    self->wakeEvent->Clear();
    if (self->flushRequest != 0) {
      self->Flush(true);
      self->flushRequest = 0;
    } else if (self->PostProcessOne()) {
      continue;
    }
    self->wakeEvent->Wait(0);
  }
  self->Flush(false);
  self->stopRequest = 0;
  self->doneEvent->Set(0);
  self->thread->Exit();
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
NTSTATUS EncoderPinCreate(PKSPIN pin, PIRP irp) {
  if (pin == nullptr || irp == nullptr) return kUnsuccessful;
  auto* context = new CEncoderPin();
  if (context == nullptr) return kNoResources;
  if (context->Initialize(pin, irp) != STATUS_SUCCESS) {
    delete context;
    pin->Context = nullptr;
    return kUnsuccessful;
  }
  pin->Context = static_cast<CCapturePinBase*>(context);
  return STATUS_SUCCESS;
}

NTSTATUS EncoderPinIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE caller,
                             PKSDATARANGE descriptor, ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (context == nullptr || irp == nullptr || pin == nullptr || caller == nullptr || descriptor == nullptr ||
      dataSize == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const GUID& major = caller->MajorFormat;
  const GUID& sub = caller->SubFormat;

  if (major == KSDATAFORMAT_TYPE_STREAM &&
      (sub == KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM || sub == KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT)) {
    *dataSize = kEncoderStreamFormatBytes;
    if (caller->FormatSize != kEncoderStreamFormatBytes) return STATUS_NO_MATCH;
    if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (data == nullptr) return kUnsuccessful;
    if (bufferSize < kEncoderStreamFormatBytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(data, caller, kEncoderStreamFormatBytes);
    return STATUS_SUCCESS;
  }

  if (major == KSDATAFORMAT_TYPE_AUDIO && sub == KSDATAFORMAT_SUBTYPE_MPEG1Payload &&
      caller->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    *dataSize = kEncoderAudioFormatBytes;
    if (caller->FormatSize != sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (data == nullptr) return kUnsuccessful;
    if (bufferSize < kEncoderAudioFormatBytes) return STATUS_BUFFER_TOO_SMALL;
    if (descriptor->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(caller);
    const auto* d = reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptor);
    if (c->MaximumSampleFrequency < d->MinimumSampleFrequency ||
        c->MinimumSampleFrequency > d->MaximumSampleFrequency ||
        c->MaximumBitsPerSample < d->MinimumBitsPerSample ||
        c->MinimumBitsPerSample > d->MaximumBitsPerSample) {
      return STATUS_NO_MATCH;
    }
    // The format the chip makes: the caller's maxima only where the
    // descriptor's range allows them.
    const uint32_t rate = std::min(c->MaximumSampleFrequency, d->MaximumSampleFrequency);
    const uint32_t bits = std::min(c->MaximumBitsPerSample, d->MaximumBitsPerSample);
    const uint32_t channels = std::min(c->MaximumChannels, d->MaximumChannels);
    if (rate == 0 || channels == 0) return STATUS_NO_MATCH;
    KSDATAFORMAT_MPEG1WAVEFORMAT format{};
    std::memcpy(&format.DataFormat, descriptor, sizeof(KSDATAFORMAT));
    format.DataFormat.FormatSize = kEncoderAudioFormatBytes;
    format.DataFormat.SampleSize = kEncoderAesFrameBytes;
    format.WaveFormat.wfx.wFormatTag = WAVE_FORMAT_MPEG;
    format.WaveFormat.wfx.nChannels = static_cast<WORD>(channels);
    format.WaveFormat.wfx.nSamplesPerSec = rate;
    format.WaveFormat.wfx.nAvgBytesPerSec = 32000;
    format.WaveFormat.wfx.nBlockAlign = static_cast<WORD>(36864000u / rate);
    format.WaveFormat.wfx.wBitsPerSample = static_cast<WORD>(bits);
    format.WaveFormat.wfx.cbSize = 22;
    format.WaveFormat.fwHeadLayer = ACM_MPEG_LAYER2;
    format.WaveFormat.dwHeadBitrate = 256000;
    format.WaveFormat.fwHeadMode = ACM_MPEG_STEREO;
    format.WaveFormat.fwHeadModeExt = 1;
    format.WaveFormat.wHeadEmphasis = 1;
    format.WaveFormat.fwHeadFlags = ACM_MPEG_ORIGINALHOME | ACM_MPEG_PROTECTIONBIT | ACM_MPEG_ID_MPEG1;
    std::memcpy(data, &format, sizeof format);
    return STATUS_SUCCESS;
  }

  if (major == KSDATAFORMAT_TYPE_VIDEO && sub == KSDATAFORMAT_SUBTYPE_MPEG2_VIDEO) {
    *dataSize = kEncoderVideoFormatBytes;
    if (caller->FormatSize != kEncoderVideoFormatBytes) return STATUS_NO_MATCH;
    if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
    if (data == nullptr) return kUnsuccessful;
    if (bufferSize < kEncoderVideoFormatBytes) return STATUS_BUFFER_TOO_SMALL;
    if (descriptor->FormatSize < kEncoderVideoFormatBytes) return STATUS_NO_MATCH;
    EncoderVideoRange format{};
    std::memcpy(static_cast<void*>(&format), descriptor, 200);
    format.VideoInfo.cbSequenceHeader = 22;
    static constexpr uint8_t kSequenceHeaderCode[4] = {0x00, 0x00, 0x01, 0xB3};
    std::memcpy(format.VideoInfo.bSequenceHeader, kSequenceHeaderCode, sizeof kSequenceHeaderCode);
    std::memcpy(data, &format, sizeof format);
    return STATUS_SUCCESS;
  }

  *dataSize = 0;
  return STATUS_NO_MATCH;
}

NTSTATUS EncoderPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE*,
                                 const KSATTRIBUTE_LIST*) {
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const PKSDATAFORMAT connection = pin->ConnectionFormat;
  if (connection == nullptr) return kUnsuccessful;
  // The pin's own copies of its descriptor and framing take the format's
  // frame size; they are made, and the framing's steps and frame count set,
  // before the format itself is looked at.
  if (pin->Descriptor == nullptr || !NT_SUCCESS(KsEdit(pin, &pin->Descriptor, kEditTag))) {
    return kUnsuccessful;
  }
  auto* descriptor = const_cast<KSPIN_DESCRIPTOR_EX*>(pin->Descriptor);
  if (descriptor->AllocatorFraming == nullptr ||
      !NT_SUCCESS(KsEdit(pin, &descriptor->AllocatorFraming, kEditTag))) {
    return kUnsuccessful;
  }
  auto* framing = const_cast<KSALLOCATOR_FRAMING_EX*>(descriptor->AllocatorFraming);
  KS_FRAMING_ITEM& item = framing->FramingItem[0];
  item.FramingRange.Range.Stepping = 0;
  item.PhysicalRange.Stepping = 0;
  item.Frames = CEncoderPin::kMaxOutstanding;
  const KindRow* row = RowOfSubFormat(connection->SubFormat);
  if (row == nullptr) return STATUS_NO_MATCH;
  if (connection->FormatSize < row->minimumFormat) return kUnsuccessful;
  item.PhysicalRange.MinFrameSize = item.PhysicalRange.MaxFrameSize = row->frameBytes;
  item.FramingRange.Range.MinFrameSize = item.FramingRange.Range.MaxFrameSize = row->frameBytes;

  if (pin->DeviceState == KSSTATE_STOP) return STATUS_SUCCESS;
  auto* context = static_cast<CCapturePinBase*>(pin->Context);
  if (context == nullptr) return kUnsuccessful;
  // The replay changes the pin's state like a state change does: the
  // worker's restart must not run into it.
  CFrontEndStateLock busy(context->GetFrontEndFromPin(pin), context->services);
  if (!busy.Held()) return kUnsuccessful;
  auto first = [](std::initializer_list<NTSTATUS (*)(CCapturePinBase*)> steps, CCapturePinBase* c) {
    for (auto step : steps) {
      const NTSTATUS s = step(c);
      if (s != STATUS_SUCCESS) return s;
    }
    return STATUS_SUCCESS;
  };
  constexpr auto acquire = [](CCapturePinBase* c) { return c->Acquire(); };
  constexpr auto pause = [](CCapturePinBase* c) { return c->Pause(1); };
  constexpr auto run = [](CCapturePinBase* c) { return c->Run(1); };
  constexpr auto stop = [](CCapturePinBase* c) { return c->Stop(); };
  // The last Pause of a paused pin's replay must do its work, though the
  // pin's state already says Pause (the hardware went down to Acquire).
  struct Replay {
    CEncoderPin* pin;
    explicit Replay(CEncoderPin* p) : pin(p) { pin->replaying = 1; }
    ~Replay() { pin->replaying = 0; }
  } replay(static_cast<CEncoderPin*>(context));
  switch (pin->DeviceState) {
    case KSSTATE_ACQUIRE:
      if (first({acquire, pause}, context) != STATUS_SUCCESS) return kUnsuccessful;
      return first({acquire, stop, acquire, pause}, context);
    case KSSTATE_PAUSE:
      return first({acquire, stop, acquire, pause}, context);
    case KSSTATE_RUN: {
      PKSGATE gate = KsPinGetAndGate(pin);
      if (gate == nullptr) return kUnsuccessful;
      KsGateTurnInputOff(gate);
      if (NTSTATUS s = first({pause, acquire, stop, acquire, pause, run}, context); s != STATUS_SUCCESS)
        return s;
      KsGateTurnInputOn(gate);
      KsPinAttemptProcessing(pin, TRUE);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NO_MATCH;
  }
}
