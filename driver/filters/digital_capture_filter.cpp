#include "driver/filters/digital_capture_filter.h"

#include <iterator>

#include "driver/bridge/bridge_device.h"
#include "driver/bridge/dma_page_pool.h"
#include "driver/bridge/dma_stream.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/capture_pin_steps.h"
#include "driver/frontend/front_end_module.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr uint32_t kDigitalUsage = kUsageModuleDigital;
constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER);  // no extension
constexpr ULONG kTimedFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
constexpr DrvStatus kNoStreamPointer = Status::NotInitialised;

bool ModuleAnswerOk(DrvStatus s) {
  return s == Status::Ok || s == Status::NotSupported;
}

}  // namespace

// ---------------------------------------------------------------------------
// CTransportPin
// ---------------------------------------------------------------------------
CTransportPin::~CTransportPin() {
  stream = nullptr;
  format = {};
  filter = nullptr;
}

NTSTATUS CTransportPin::Initialize(PKSPIN ksPin, PIRP irp) {
  CCaptureDevice* card = GetDevice(ksPin);
  if (card == nullptr) return STATUS_UNSUCCESSFUL;
  RequestUsageOnAllFrontEnds(card, kDigitalUsage);
  NTSTATUS status = Create(ksPin, irp);
  if (!NT_SUCCESS(status)) return status;
  PKSFILTER ksFilter = KsGetFilterFromIrp(irp);
  if (ksFilter == nullptr || ksFilter->Context == nullptr) return STATUS_UNSUCCESSFUL;
  filter = static_cast<CDigitalCaptureFilter*>(ksFilter->Context);
  ksPin->StreamHeaderSize = kHeaderSize;
  return STATUS_SUCCESS;
}

NTSTATUS CTransportPin::Close(PIRP) {
  // A pin whose Acquire failed half way never stops: the stream it opened
  // (the channel stays taken while it is open), the spare page and the usage
  // go here.
  if (stream != nullptr || usageHeld != 0) Stop();
  delete lock;
  lock = nullptr;
  delete clock;
  clock = nullptr;
  delete dummyPage;
  dummyPage = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CTransportPin::Acquire() {
  if (clock == nullptr) {
    clock = CreatePinClock(pin);
    if (clock == nullptr) return STATUS_UNSUCCESSFUL;
  }
  if (stream == nullptr) {
    FrontEndRecord* fe = GetFrontEndFromPin(pin);
    if (fe == nullptr || fe->bridge == nullptr) return STATUS_UNSUCCESSFUL;
    if (fe->bridge->OpenDmaStream(fe->transportDmaChannel, &stream) != Status::Ok || stream == nullptr) {
      stream = nullptr;
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (format.sparePage == nullptr) {
    CCaptureDevice* card = GetDevice(pin);
    if (services == nullptr || card == nullptr) return STATUS_UNSUCCESSFUL;
    frameSize = kFrameBytes;
    CDmaPage* spare = services->GetDmaPage();
    // A spare page whose table could not be built is not kept: the next
    // Acquire would configure the stream with it.
    if (spare == nullptr || BuildSparePageTable(spare, dummyPage, frameSize) != Status::Ok) {
      delete spare;
      return STATUS_UNSUCCESSFUL;
    }
    format.channel = DmaChannelFormat{
        {8, kPacketBytes, kPacketsPerFrame, kPacketBytes, 0, 0}, 0, DmaStreamType::TransportStream};
    format.sparePage = spare;
    format.clock = clock;
    format.interruptSync = card->interruptSync;
    format.sink = this;
    format.maxBuffers = kFramesOutstanding;
    format.reserved = 0;
  }
  if (filter != nullptr && usageHeld == 0) {
    if (filter->closedMarker == 0 && filter->power != nullptr) filter->power->AcquireCounted(kDigitalUsage);
    usageHeld = 1;
  }
  if (stream->Configure(&format) != Status::Ok) return STATUS_UNSUCCESSFUL;
  sequence = 0;
  SetAccepting(this, 1);
  return STATUS_SUCCESS;
}

DrvStatus CTransportPin::SwitchTransportOutput(uint32_t on) {
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe == nullptr || fe->module == nullptr) return Status::NotInitialised;
  return fe->module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on);
}

NTSTATUS CTransportPin::Run(uint32_t inTransitionFlag) {
  if (stream == nullptr) return STATUS_SUCCESS;
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe == nullptr || fe->module == nullptr) return STATUS_UNSUCCESSFUL;
  // A module without a switch (19) streams anyway.
  if (!ModuleAnswerOk(SwitchTransportOutput(1))) return STATUS_UNSUCCESSFUL;
  lastDropped = 0;
  int64_t now = 0;
  if (clock != nullptr && clock->GetTime(&now) == Status::Ok) {
    previousTime = now;
    lastDuration = 0;
  } else {
    previousTime = kNoClock;
    lastDuration = kNoClock;
  }
  stream->UpdateFormat(&format);
  stream->Start(inTransitionFlag);
  return STATUS_SUCCESS;
}

NTSTATUS CTransportPin::Pause(uint32_t inTransitionFlag) {
  if (stream == nullptr) return STATUS_SUCCESS;
  stream->Reset();
  if (pin->DeviceState == KSSTATE_RUN && inTransitionFlag != 0) {
    stream->Stop();
    Drain();
  }
  return STATUS_SUCCESS;
}

DrvStatus CTransportPin::Drain() {
  DrvStatus result = Status::Ok;
  DmaBufferDescriptor d{};
  while (stream->Status() == Status::Ok && stream->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) continue;
    CompleteBuffer(&d, 0);
    auto* pointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    // A buffer without its frame is reported, and the frames behind it still
    // go back: left in the released stream they would never complete.
    if (pointer == nullptr) {
      result = kNoStreamPointer;
      continue;
    }
    PKSSTREAM_HEADER header = pointer->StreamHeader;
    header->DataUsed = 0;
    header->Duration = 0;
    header->OptionsFlags = 0;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    KsStreamPointerDelete(pointer);
  }
  return result;
}

NTSTATUS CTransportPin::Stop() {
  if (usageHeld != 0 && filter != nullptr) filter->ReleaseUsage(kDigitalUsage);
  usageHeld = 0;
  if (stream == nullptr) return STATUS_SUCCESS;
  // Process hands in nothing more. The stream then stops outside the spin
  // lock, at PASSIVE_LEVEL: stopping waits for a completion still running on
  // another processor, which it cannot do at DISPATCH_LEVEL.
  SetAccepting(this, 0);
  stream->Stop();
  const DrvStatus drained = Drain();
  stream->Release();
  delete format.sparePage;
  format.sparePage = nullptr;
  // The module's switch talks I2C and may wait: never under the spin lock.
  SwitchTransportOutput(0);
  FrontEndRecord* fe = GetFrontEndFromPin(pin);
  if (fe != nullptr && fe->bridge != nullptr && fe->bridge->CloseDmaStream(stream) == Status::Ok) {
    DetachStream(this);
    delete clock;
    clock = nullptr;
    format.clock = nullptr;
  }
  // A drain that met a buffer without its frame is reported once the stream
  // is closed: left open, it would keep its channel from every later pin.
  return drained == Status::Ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CTransportPin::Process() {
  if (!TakesBuffers(this)) return STATUS_SUCCESS;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading == nullptr) return STATUS_UNSUCCESSFUL;
  // A frame the hardware cannot fill whole (shorter than a buffer, or in
  // more pieces than one page table holds) goes back empty at once, so it
  // does not hold up the frames behind it.
  if (leading->StreamHeader == nullptr || leading->StreamHeader->FrameExtent < frameSize) {
    return RefuseUnfillable(this, leading, nullptr, Unfillable::Short);
  }
  if (leading->Offset == nullptr || leading->Offset->Remaining > pageTableCapacity) {
    return RefuseUnfillable(this, leading, nullptr, Unfillable::Scattered);
  }
  PKSSTREAM_POINTER clone = nullptr;
  if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 0, &clone)) || clone == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  DmaBufferDescriptor d{};
  if (MapStreamPointer(&d, clone) != Status::Ok) {
    KsStreamPointerDelete(clone);
    return STATUS_UNSUCCESSFUL;
  }
  // The stream is read again under the lock: Stop may have begun since the
  // look above, and it says so under this lock before taking the stream
  // down.
  DrvStatus submitted = Status::WrongStreamState;
  lock->Acquire();
  if (accepting != 0 && stream != nullptr) {
    submitted = stream->Status() == Status::Ok ? stream->SubmitBuffer(&d) : stream->Status();
  }
  lock->Release();
  if (submitted == Status::Ok) {
    KsStreamPointerAdvance(leading);
    return STATUS_SUCCESS;
  }
  if (submitted == Status::DeviceGone) return FailLeadingDeviceGone(leading, clone, &d);
  // Refused: the page tables and the clone go, the frame stays queued.
  CompleteBuffer(&d, 0);
  KsStreamPointerDelete(clone);
  return STATUS_UNSUCCESSFUL;
}

void CTransportPin::Notify() {
  CDmaStream* s = stream;
  if (s == nullptr) return;
  DmaBufferDescriptor d{};
  // Every buffer done by now: a DPC that came late finds more than one.
  while (s->Status() == Status::Ok && s->FetchCompleted(&d) == Status::Ok) {
    if (CompleteIfDeviceGone(&d)) {
      KsPinAttemptProcessing(pin, TRUE);
      continue;
    }
    CompleteBuffer(&d, 1);
    auto* pointer = static_cast<PKSSTREAM_POINTER>(d.streamPointer);
    if (pointer == nullptr) return;
    PKSSTREAM_HEADER header = pointer->StreamHeader;
    // Every buffer is full; a frame is never reported past its extent.
    header->DataUsed = header->FrameExtent < frameSize ? header->FrameExtent : frameSize;
    header->OptionsFlags = 0;
    const bool discontinuity = d.droppedCount > lastDropped;
    if (discontinuity) {
      lastDropped = d.droppedCount;
      header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    }
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    const int64_t completion = d.timeStamp;
    if (lastDuration == kNoClock) {
      header->PresentationTime.Time = 0;
      header->Duration = 0;
    } else {
      if (discontinuity) {
        // The slots in between ran into the spare: this buffer is taken to
        // have filled in as long as the last one, up to its completion.
        header->PresentationTime.Time = completion - lastDuration;
        header->Duration = lastDuration;
      } else {
        header->PresentationTime.Time = previousTime;
        header->Duration = completion - previousTime;
        lastDuration = header->Duration;
      }
      header->OptionsFlags |= kTimedFlags;
      previousTime = completion;
    }
    KsStreamPointerDelete(pointer);
  }
  // Also when nothing was done (the slots ran on the spare): a frame refused
  // for want of pages waits at the leading edge, and once the ring holds
  // none of the pin's frames no completion would come to try it again.
  KsPinAttemptProcessing(pin, TRUE);
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------
NTSTATUS DigitalCaptureGetAllocatorFraming(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (irp == nullptr || request == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  auto* framing = static_cast<KSALLOCATOR_FRAMING*>(data);
  *framing = KSALLOCATOR_FRAMING{.OptionsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY,
                                 .PoolType = 0,  // non-paged
                                 .Frames = CTransportPin::kFramesOutstanding,
                                 .FrameSize = CTransportPin::kFrameBytes,
                                 .FileAlignment = 0,
                                 .Reserved = 0};
  irp->IoStatus.Information = sizeof(KSALLOCATOR_FRAMING);
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  auto* context = new CDigitalCaptureFilter();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (context->AcquireUsage(kDigitalUsage, filter) != Status::Ok) {
    delete context;
    return STATUS_UNSUCCESSFUL;
  }
  filter->Context = context;
  return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  if (filter->Context == nullptr) return STATUS_UNSUCCESSFUL;
  delete static_cast<CDigitalCaptureFilter*>(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
  auto* context = new CTransportPin();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(context->Initialize(pin, irp))) {
    delete context;
    return STATUS_UNSUCCESSFUL;
  }
  pin->Context = static_cast<CCapturePinBase*>(context);
  return STATUS_SUCCESS;
}

// --- descriptor ----------------------------------------------------------------
constexpr ULONG kInputPinFlags = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                                 KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
constexpr ULONG kOutputPinFlags = KSPIN_FLAG_GENERATE_MAPPINGS | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
static_assert(kInputPinFlags == 0x180040 && kOutputPinFlags == 0x10100);

const KSDATARANGE kInputRange = {.FormatSize = sizeof(KSDATARANGE),
                                 .SampleSize = 0,
                                 .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                 .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                                 .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
const KSDATARANGE kOutputRange = {.FormatSize = sizeof(KSDATARANGE),
                                  .SampleSize = CTransportPin::kFrameBytes,
                                  .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                  .SubFormat = KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT,
                                  .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const PKSDATARANGE kInputRanges[] = {const_cast<PKSDATARANGE>(&kInputRange)};
const PKSDATARANGE kOutputRanges[] = {const_cast<PKSDATARANGE>(&kOutputRange)};
// The first is the tuner output's medium (made unique per card and front
// end by the factory), so the graph builder pairs the two filters.
const KSPIN_MEDIUM kInputMediums[] = {{kMediumBdaTransport, 0, 0}, {kMediumBdaReceiver, 0, 0}};

const KSPROPERTY_ITEM kConnectionItems[] = {{.PropertyId = KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                             .GetPropertyHandler = &DigitalCaptureGetAllocatorFraming,
                                             .MinProperty = sizeof(KSPROPERTY),
                                             .MinData = sizeof(KSALLOCATOR_FRAMING)}};
const KSPROPERTY_SET kOutputSets[] = {{.Set = &KSPROPSETID_Connection,
                                       .PropertiesCount = std::size(kConnectionItems),
                                       .PropertyItem = kConnectionItems}};
const KSAUTOMATION_TABLE kOutputAutomation = {.PropertySetsCount = std::size(kOutputSets),
                                              .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                              .PropertySets = kOutputSets};

const KSPIN_DISPATCH kOutputDispatch = {.Create = &PinCreate,
                                        .Close = &PinDispatchClose,
                                        .Process = &PinDispatchProcess,
                                        .SetDeviceState = &PinDispatchSetDeviceState};

const KSPIN_DESCRIPTOR_EX kPins[] = {{.PinDescriptor = {.MediumsCount = std::size(kInputMediums),
                                                        .Mediums = kInputMediums,
                                                        .DataRangesCount = std::size(kInputRanges),
                                                        .DataRanges = kInputRanges,
                                                        .DataFlow = KSPIN_DATAFLOW_IN,
                                                        .Communication = KSPIN_COMMUNICATION_SINK,
                                                        .Category = &PINNAME_BDA_TRANSPORT,
                                                        .Name = &PINNAME_BDA_TRANSPORT},
                                      .Flags = kInputPinFlags,
                                      .InstancesPossible = 1,
                                      .InstancesNecessary = 0},
                                     {.Dispatch = &kOutputDispatch,
                                      .AutomationTable = &kOutputAutomation,
                                      .PinDescriptor = {.DataRangesCount = std::size(kOutputRanges),
                                                        .DataRanges = kOutputRanges,
                                                        .DataFlow = KSPIN_DATAFLOW_OUT,
                                                        .Communication = KSPIN_COMMUNICATION_SINK,
                                                        .Category = &PINNAME_BDA_TRANSPORT,
                                                        .Name = &PINNAME_BDA_TRANSPORT},
                                      .Flags = kOutputPinFlags,
                                      .InstancesPossible = 1,
                                      .InstancesNecessary = 1}};

const KSTOPOLOGY_CONNECTION kConnections[] = {{KSFILTER_NODE, 0, KSFILTER_NODE, 1}};
const GUID kCategories[] = {KSCATEGORY_BDA_RECEIVER_COMPONENT};
const KSFILTER_DISPATCH kFilterDispatch = {.Create = &FilterCreate, .Close = &FilterClose};

}  // namespace

const KSFILTER_DESCRIPTOR kDigitalCaptureFilterDescriptor = {.Dispatch = &kFilterDispatch,
                                                             .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                             .Flags = 0,
                                                             .ReferenceGuid = &kRefDigitalCapture,
                                                             .PinDescriptorsCount = std::size(kPins),
                                                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                             .PinDescriptors = kPins,
                                                             .CategoriesCount = std::size(kCategories),
                                                             .Categories = kCategories,
                                                             .ConnectionsCount = std::size(kConnections),
                                                             .Connections = kConnections};
