// Handlers of the encoder parameter sets. Every request finds its filter's
// settings record and refuses a set of the other side (video on the
// audio-only filter, audio on the video-only one) before it reaches the
// chip. The support handlers answer basic-support and default-value
// requests from the chip's description of the parameter and write the IRP's
// status themselves.
#include <cstring>
#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/encoder_worker.h"
#include "driver/filters/ks_framework.h"
#include "driver/os/pool.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kNotSupported = STATUS_NOT_SUPPORTED;
// STATUS_SOME_NOT_MAPPED, a success-class status: what a support handler
// answers a request that is neither basic support nor default values (the
// kernel-streaming dispatch sends it only those two).
constexpr NTSTATUS kNoSupportRequest = static_cast<NTSTATUS>(0x00000107);

constexpr ULONG kSupportRequests = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES;
// The 4-byte answer: get, set, basic support and default values.
constexpr ULONG kAccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | kSupportRequests;
constexpr ULONG kDescriptionAccess = kSupportRequests;
constexpr ULONG kDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION);
constexpr ULONG kMembersStart = kDescriptionBytes + sizeof(KSPROPERTY_MEMBERSHEADER);

// What a flag parameter's read starts from: no flag the mappings know.
constexpr uint32_t kUnknownFlag = 16;

NTSTATUS Answer(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  if (irp == nullptr) return status;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  return status;
}

// A failure leaves no answer behind.
NTSTATUS Fail(PIRP irp, NTSTATUS status) {
  if (irp != nullptr) irp->IoStatus.Information = 0;
  return status;
}

ULONG OutputLength(PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  return location != nullptr ? location->Parameters.DeviceIoControl.OutputBufferLength : 0;
}

// What every handler does first: the filter's context and settings record,
// the set's row, and the side check. Data is required unless `needsData` is
// false.
struct Call {
  EncoderFilterSettings* settings = nullptr;
  const EncoderParamSetInfo* row = nullptr;
};
NTSTATUS Begin(PIRP irp, PKSIDENTIFIER request, PVOID data, bool needsData, Call* call) {
  if (irp == nullptr || request == nullptr) return kUnsuccessful;
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  auto* context = filter != nullptr ? static_cast<CFilterContextBase*>(filter->Context) : nullptr;
  auto* settings = context != nullptr ? static_cast<EncoderFilterSettings*>(context->settings) : nullptr;
  const EncoderParamSetInfo* row = FindEncoderParamSet(request->Set);
  if (settings == nullptr || row == nullptr) return kUnsuccessful;
  if ((row->side == EncoderParamSide::Video && settings->streamKind == EncoderStreamKind::Aes) ||
      (row->side == EncoderParamSide::Audio && settings->streamKind == EncoderStreamKind::Ves)) {
    return kNotSupported;
  }
  if (needsData && data == nullptr) return kUnsuccessful;
  call->settings = settings;
  call->row = row;
  return STATUS_SUCCESS;
}

// The chip of the settings record's front end; the card and front end are
// cached in the record.
IEncoderChip* ChipOf(PIRP irp, EncoderFilterSettings* settings) {
  if (settings->device == nullptr) settings->device = settings->GetDeviceFromIrp(irp);
  if (settings->device == nullptr) return nullptr;
  FrontEndRecord* frontEnd = settings->GetFrontEndFromIrp(irp);
  return frontEnd != nullptr ? frontEnd->encoderChip : nullptr;
}

// Whether the filter's output pin runs. The pin is read under the filter's
// control mutex so it cannot go while its state is looked at.
bool OutputPinRuns(PIRP irp) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  if (filter == nullptr || filter->Descriptor == nullptr || filter->Descriptor->PinDescriptorsCount == 0) {
    return false;
  }
  KsFilterAcquireControl(filter);
  PKSPIN pin = KsFilterGetFirstChildPin(filter, 0);
  const bool runs = pin != nullptr && pin->ClientState == KSSTATE_RUN;
  KsFilterReleaseControl(filter);
  return runs;
}

// The decoder's line system of the settings record's front end.
NTSTATUS LineSystem(PIRP irp, EncoderFilterSettings* settings, bool* lines525) {
  FrontEndRecord* frontEnd = settings->GetFrontEndFromIrp(irp);
  if (frontEnd == nullptr || frontEnd->videoAdapter == nullptr) return kUnsuccessful;
  uint32_t standard = 0;
  if (frontEnd->videoAdapter->GetStandard(&standard) != Status::Ok) return kUnsuccessful;
  *lines525 = Is525LineStandard(standard);
  return STATUS_SUCCESS;
}

// A parameter's description with the list array it owns.
class ParameterInfo {
 public:
  ParameterInfo() = default;
  ~ParameterInfo() {
    if (info.kind == kParameterList) PoolFree(info.first.list);
  }
  ParameterInfo(const ParameterInfo&) = delete;
  ParameterInfo& operator=(const ParameterInfo&) = delete;

  EncoderParameterInfo info{};
};

NTSTATUS ReadInfo(PIRP irp, EncoderFilterSettings* settings, uint32_t id, ParameterInfo* holder) {
  return ReadEncoderParameterInfo(irp, settings, id, &holder->info);
}

// A set that changed a value the running pins encode with asks for their
// restart.
NTSTATUS AfterWrite(PIRP irp, uint32_t written, uint32_t previous) {
  if (written != previous && OutputPinRuns(irp)) return RequestEncoderRestart(irp);
  return STATUS_SUCCESS;
}

// The common support steps: the request type and the 4-byte access answer.
// Returns true when the request is answered.
bool SupportPreamble(PIRP irp, PKSIDENTIFIER request, PVOID data, NTSTATUS* status) {
  const ULONG flags = request->Flags;
  if ((flags & kSupportRequests) == 0) {
    *status = Answer(irp, kNoSupportRequest, 0);
    return true;
  }
  if (OutputLength(irp) == sizeof(ULONG)) {
    const ULONG access = kAccessFlags;
    std::memcpy(data, &access, sizeof access);
    *status = Answer(irp, STATUS_SUCCESS, sizeof access);
    return true;
  }
  return false;
}

// Support requests come as device-control requests; the mode, picture-size
// and switch handlers check it.
bool IsDeviceControl(PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  return location != nullptr && location->MajorFunction == IRP_MJ_DEVICE_CONTROL;
}

// The members a support request answers with.
struct Members {
  ULONG propType = VT_UI4;
  ULONG membersFlags = KSPROPERTY_MEMBER_VALUES;
  ULONG memberSize = 4;
  ULONG count = 1;
  ULONG flags = 0;
  const void* values = nullptr;  // memberSize x count bytes
};

// The description when the output holds one, and the members header and
// members when it holds them all.
NTSTATUS AnswerSupport(PIRP irp, PVOID data, const Members& m) {
  const uint64_t membersSize = uint64_t(m.memberSize) * m.count;
  const uint64_t descriptionSize = kMembersStart + membersSize;
  const ULONG length = OutputLength(irp);
  if (descriptionSize > 0xFFFFFFFFull || length < kDescriptionBytes) return Answer(irp, kUnsuccessful, 0);
  auto* out = static_cast<uint8_t*>(data);
  KSPROPERTY_DESCRIPTION description{};
  description.AccessFlags = kDescriptionAccess;
  description.DescriptionSize = ULONG(descriptionSize);
  description.PropTypeSet.Set = KSPROPTYPESETID_General;
  description.PropTypeSet.Id = m.propType;
  description.MembersListCount = 1;
  std::memcpy(out, &description, sizeof description);
  if (length < descriptionSize) return Answer(irp, STATUS_SUCCESS, kDescriptionBytes);
  const KSPROPERTY_MEMBERSHEADER header{m.membersFlags, ULONG(membersSize), m.count, m.flags};
  std::memcpy(out + kDescriptionBytes, &header, sizeof header);
  if (membersSize != 0) std::memcpy(out + kMembersStart, m.values, size_t(membersSize));
  return Answer(irp, STATUS_SUCCESS, ULONG_PTR(descriptionSize));
}

constexpr uint32_t kModeFlags[] = {1, 2, 4};
constexpr uint32_t kSizeFlags[] = {1, 2, 4, 8};

// The first steps of the mode, picture-size and switch support handlers: the
// common checks, the decoder's line system when `lines525` asks for it, the
// request checks, the 4-byte answer and the parameter's description, which
// must be a flag set: the mode and size handlers answer another kind with an
// empty success; the switch handler refuses it and, like a failed read,
// leaves the IRP's status alone (`quietRefusal`). True when the request is
// answered already.
struct FlagSupport {
  uint32_t id;
  bool* lines525 = nullptr;
  bool quietRefusal = false;
};
bool BeginFlagSupport(PIRP irp, PKSIDENTIFIER request, PVOID data, const FlagSupport& how, Call* call,
                      ParameterInfo* holder, NTSTATUS* status) {
  if (NTSTATUS s = Begin(irp, request, data, true, call); s != STATUS_SUCCESS) {
    *status = Answer(irp, s, 0);
    return true;
  }
  if (how.lines525 != nullptr) {
    if (NTSTATUS s = LineSystem(irp, call->settings, how.lines525); s != STATUS_SUCCESS) {
      *status = Answer(irp, s, 0);
      return true;
    }
  }
  if (!IsDeviceControl(irp)) {
    *status = Answer(irp, kUnsuccessful, 0);
    return true;
  }
  if (SupportPreamble(irp, request, data, status)) return true;
  if (NTSTATUS s = ReadInfo(irp, call->settings, how.id, holder); s != STATUS_SUCCESS) {
    *status = how.quietRefusal ? kUnsuccessful : Answer(irp, s, 0);
    return true;
  }
  if (holder->info.kind != kParameterFlags) {
    *status = how.quietRefusal ? kUnsuccessful : Answer(irp, STATUS_SUCCESS, 0);
    return true;
  }
  return false;
}

// A set of a flag parameter whose value the data names (0 for none): only a
// flag the chip offers reaches it, since the chips keep whatever they are
// given.
NTSTATUS SetOfferedFlag(PIRP irp, PKSIDENTIFIER request, PVOID data, uint32_t id,
                        uint32_t (*flagOf)(const void* data)) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  if (!call.settings->HasFrontEndPower(irp)) return Fail(irp, kUnsuccessful);
  ParameterInfo holder;
  if (NTSTATUS s = ReadInfo(irp, call.settings, id, &holder); s != STATUS_SUCCESS) return Fail(irp, s);
  if (holder.info.kind != kParameterFlags) return Fail(irp, kUnsuccessful);
  const uint32_t chip = flagOf(data);
  if (chip == 0 || (chip & holder.info.first.flags) == 0) return Fail(irp, kUnsuccessful);
  if (NTSTATUS s = WriteEncoderParameter(irp, call.settings, id, chip); s != STATUS_SUCCESS)
    return Fail(irp, s);
  return AfterWrite(irp, chip, holder.info.current);
}

}  // namespace

// ---------------------------------------------------------------------------
// Chip access and restart
// ---------------------------------------------------------------------------
NTSTATUS ReadEncoderParameter(PIRP irp, EncoderFilterSettings* settings, uint32_t id, uint32_t size,
                              uint32_t* out) {
  IEncoderChip* chip = ChipOf(irp, settings);
  if (chip == nullptr || chip->GetParameter(id, size, out) != Status::Ok) return kUnsuccessful;
  return STATUS_SUCCESS;
}

NTSTATUS WriteEncoderParameter(PIRP irp, EncoderFilterSettings* settings, uint32_t id, uint32_t value) {
  IEncoderChip* chip = ChipOf(irp, settings);
  if (chip == nullptr || chip->SetParameter(id, sizeof value, &value) != Status::Ok) return kUnsuccessful;
  return STATUS_SUCCESS;
}

NTSTATUS ReadEncoderParameterInfo(PIRP irp, EncoderFilterSettings* settings, uint32_t id,
                                  EncoderParameterInfo* info) {
  std::memset(info, 0, sizeof *info);
  IEncoderChip* chip = ChipOf(irp, settings);
  if (chip == nullptr) return kUnsuccessful;
  const DrvStatus first = chip->GetParameterInfo(0, id, sizeof *info, info);
  // A list: the first call gave the count (whatever it answered), the second
  // fills the array.
  if (info->kind != kParameterList) {
    if (first == Status::Ok) return STATUS_SUCCESS;
    std::memset(info, 0, sizeof *info);
    return kUnsuccessful;
  }
  const uint32_t count = info->stepOrCount;
  info->first.list = nullptr;
  if (count == 0) {
    info->kind = 0;
    return kUnsuccessful;
  }
  auto* values = static_cast<uint32_t*>(PoolAlloc(size_t(count) * sizeof(uint32_t)));
  if (values == nullptr) {
    info->kind = 0;
    return kUnsuccessful;
  }
  info->first.list = values;
  const DrvStatus second = chip->GetParameterInfo(0, id, sizeof *info, info);
  // The array is sized for the first count: an answer of another count or
  // kind cannot be read safely.
  if (second != Status::Ok || info->kind != kParameterList || info->stepOrCount != count ||
      info->first.list != values) {
    PoolFree(values);
    std::memset(info, 0, sizeof *info);
    return kUnsuccessful;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RequestEncoderRestart(PIRP irp) {
  PKSFILTER filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  auto* context = filter != nullptr ? static_cast<CFilterContextBase*>(filter->Context) : nullptr;
  CEncoderWorker* worker = context != nullptr ? context->GetEncoderWorker() : nullptr;
  if (worker == nullptr) return kUnsuccessful;
  worker->RequestRestart();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Generic parameters (51, 52, 56, 103, 150, 151 read, 152)
// ---------------------------------------------------------------------------
NTSTATUS EncoderParamGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  if (call.row->parameter == 0) return Fail(irp, kUnsuccessful);
  uint32_t value = 0;
  if (NTSTATUS s = ReadEncoderParameter(irp, call.settings, call.row->parameter, sizeof value, &value);
      s != STATUS_SUCCESS) {
    return Fail(irp, s);
  }
  std::memcpy(data, &value, sizeof value);
  irp->IoStatus.Information = sizeof value;
  return STATUS_SUCCESS;
}

NTSTATUS EncoderParamSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  const uint32_t id = call.row->parameter;
  if (id == 0 || !call.settings->HasFrontEndPower(irp)) return Fail(irp, kUnsuccessful);
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  ParameterInfo holder;
  if (NTSTATUS s = ReadInfo(irp, call.settings, id, &holder); s != STATUS_SUCCESS) return Fail(irp, s);
  if (!ValidateEncoderValue(holder.info, value) ||
      WriteEncoderParameter(irp, call.settings, id, value) != STATUS_SUCCESS) {
    return Fail(irp, kUnsuccessful);
  }
  return AfterWrite(irp, value, holder.info.current);
}

NTSTATUS EncoderParamSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, false, &call); s != STATUS_SUCCESS) return Answer(irp, s, 0);
  if (request->Flags == 0 || OutputLength(irp) == 0 || data == nullptr || call.row->parameter == 0) {
    return Answer(irp, kUnsuccessful, 0);
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (SupportPreamble(irp, request, data, &status)) return status;
  ParameterInfo holder;
  if (NTSTATUS s = ReadInfo(irp, call.settings, call.row->parameter, &holder); s != STATUS_SUCCESS) {
    return Answer(irp, s, 0);
  }
  const EncoderParameterInfo& info = holder.info;
  const bool basic = (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) != 0;
  Members m;
  const KSPROPERTY_STEPPING_LONG stepping{
      info.stepOrCount, 0, {LONG(info.first.range.minimum), LONG(info.first.range.maximum)}};
  const uint32_t defaultValue = info.defaultValue;
  switch (info.kind) {
    case kParameterRange:
      if (basic) {
        m.membersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
        m.memberSize = sizeof stepping;
        m.values = &stepping;
      } else {
        m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
        m.values = &defaultValue;
      }
      break;
    case kParameterList:
      if (basic) {
        m.count = info.stepOrCount;
        m.values = info.first.list;
      } else {
        m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
        m.values = &defaultValue;
      }
      break;
    case kParameterFlags:
      // A flag set has no basic-support answer of its own; asked with the
      // default values as well, it answers those.
      if ((request->Flags & KSPROPERTY_TYPE_DEFAULTVALUES) == 0) return Answer(irp, kUnsuccessful, 0);
      m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
      m.values = &defaultValue;
      break;
    default:
      return Answer(irp, kUnsuccessful, 0);
  }
  return AnswerSupport(irp, data, m);
}

// ---------------------------------------------------------------------------
// ENCAPIPARAM_BITRATE_MODE
// ---------------------------------------------------------------------------
NTSTATUS EncoderBitRateModeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  uint32_t chip = kUnknownFlag;
  if (NTSTATUS s = ReadEncoderParameter(irp, call.settings, kEncoderParamBitRateMode, sizeof chip, &chip);
      s != STATUS_SUCCESS) {
    return Fail(irp, s);
  }
  uint32_t mode = 0;
  if (!BitRateModeFromChip(chip, &mode)) return Fail(irp, kUnsuccessful);
  std::memcpy(data, &mode, sizeof mode);
  irp->IoStatus.Information = sizeof mode;
  return STATUS_SUCCESS;
}

NTSTATUS EncoderBitRateModeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SetOfferedFlag(irp, request, data, kEncoderParamBitRateMode, [](const void* in) {
    uint32_t mode = 0;
    std::memcpy(&mode, in, sizeof mode);
    return ChipFlagOfBitRateMode(mode);
  });
}

NTSTATUS EncoderBitRateModeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  ParameterInfo holder;
  NTSTATUS status = STATUS_SUCCESS;
  if (BeginFlagSupport(irp, request, data, {kEncoderParamBitRateMode}, &call, &holder, &status))
    return status;
  Members m;
  m.propType = VT_I4;
  uint32_t values[std::size(kModeFlags)] = {};
  if (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
    m.count = 0;
    for (uint32_t flag : kModeFlags) {
      if (holder.info.first.flags & flag) BitRateModeFromChip(flag, &values[m.count++]);
    }
    // No mode to list: an empty answer.
    if (m.count == 0) return Answer(irp, STATUS_SUCCESS, 0);
  } else {
    const uint32_t chipDefault = holder.info.defaultValue;
    values[0] = chipDefault == 1 ? 0 : chipDefault == 4 ? 2 : 1;
    m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
  }
  m.values = values;
  return AnswerSupport(irp, data, m);
}

// ---------------------------------------------------------------------------
// KSPROPSETID_EncoderPictureSize
// ---------------------------------------------------------------------------
NTSTATUS EncoderPictureSizeGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  bool lines525 = false;
  if (NTSTATUS s = LineSystem(irp, call.settings, &lines525); s != STATUS_SUCCESS) return Fail(irp, s);
  uint32_t chip = kUnknownFlag;
  if (NTSTATUS s = ReadEncoderParameter(irp, call.settings, kEncoderParamPictureSize, sizeof chip, &chip);
      s != STATUS_SUCCESS) {
    return Fail(irp, s);
  }
  EncoderPictureSize size{};
  if (!PictureSizeOfChipFlag(chip, lines525, &size)) return Fail(irp, kUnsuccessful);
  std::memcpy(data, &size, sizeof size);
  irp->IoStatus.Information = sizeof size;
  return STATUS_SUCCESS;
}

NTSTATUS EncoderPictureSizeSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return SetOfferedFlag(irp, request, data, kEncoderParamPictureSize, [](const void* in) {
    EncoderPictureSize size{};
    std::memcpy(&size, in, sizeof size);
    return ChipFlagOfPictureSize(size);
  });
}

NTSTATUS EncoderPictureSizeSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  ParameterInfo holder;
  NTSTATUS status = STATUS_SUCCESS;
  bool lines525 = false;
  if (BeginFlagSupport(irp, request, data, {kEncoderParamPictureSize, &lines525}, &call, &holder, &status))
    return status;
  Members m;
  m.memberSize = sizeof(EncoderPictureSize);
  EncoderPictureSize sizes[std::size(kSizeFlags)] = {};
  if (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
    m.count = 0;
    for (uint32_t flag : kSizeFlags) {
      if (holder.info.first.flags & flag) PictureSizeOfChipFlag(flag, lines525, &sizes[m.count++]);
    }
    // No size to list: an empty answer.
    if (m.count == 0) return Answer(irp, STATUS_SUCCESS, 0);
  } else {
    const uint32_t chipDefault = holder.info.defaultValue;
    if (!PictureSizeOfChipFlag(chipDefault, lines525, &sizes[0]))
      PictureSizeOfChipFlag(8, lines525, &sizes[0]);
    m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
  }
  m.values = sizes;
  return AnswerSupport(irp, data, m);
}

// ---------------------------------------------------------------------------
// KSPROPSETID_EncoderSwitch
// ---------------------------------------------------------------------------
NTSTATUS EncoderSwitchSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  if (!call.settings->HasFrontEndPower(irp) || call.settings->GetDeviceFromIrp(irp) == nullptr) {
    return Fail(irp, kUnsuccessful);
  }
  ParameterInfo holder;
  if (ReadInfo(irp, call.settings, kEncoderParamSwitch151, &holder) != STATUS_SUCCESS ||
      holder.info.kind != kParameterFlags || holder.info.first.flags == 0) {
    return Fail(irp, kUnsuccessful);
  }
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  // The value goes to the chip as given; a chip that does not take it is
  // answered, not passed over as a change.
  if (WriteEncoderParameter(irp, call.settings, kEncoderParamSwitch151, value) != STATUS_SUCCESS) {
    return Fail(irp, kUnsuccessful);
  }
  return AfterWrite(irp, value, holder.info.current);
}

NTSTATUS EncoderSwitchSupport(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  ParameterInfo holder;
  NTSTATUS status = STATUS_SUCCESS;
  if (BeginFlagSupport(irp, request, data, {kEncoderParamSwitch151, nullptr, true}, &call, &holder, &status))
    return status;
  if (holder.info.first.flags == 0) return Answer(irp, kNotSupported, 0);
  Members m;
  uint32_t values[2] = {1, 0};
  if (request->Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
    m.count = 2;
  } else {
    values[0] = holder.info.defaultValue;
    m.flags = KSPROPERTY_MEMBER_FLAG_DEFAULT;
  }
  m.values = values;
  return AnswerSupport(irp, data, m);
}

// ---------------------------------------------------------------------------
// CODECAPI sets and the capability record
// ---------------------------------------------------------------------------
NTSTATUS EncoderCodecApiIsEncoder(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, true, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  const uint32_t one = 1;
  std::memcpy(data, &one, sizeof one);
  irp->IoStatus.Information = sizeof one;
  return STATUS_SUCCESS;
}

NTSTATUS EncoderCodecApiRefused(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  NTSTATUS s = Begin(irp, request, data, true, &call);
  if (s == STATUS_SUCCESS) s = kNotSupported;
  return Fail(irp, s);
}

NTSTATUS EncoderCapabilitiesGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Call call;
  if (NTSTATUS s = Begin(irp, request, data, false, &call); s != STATUS_SUCCESS) return Fail(irp, s);
  if (IoGetCurrentIrpStackLocation(irp) == nullptr) return Fail(irp, kUnsuccessful);
  if (data == nullptr || OutputLength(irp) < kEncoderCapabilityRecordSize) {
    return Answer(irp, kUnsuccessful, 0);
  }
  WriteEncoderCapabilityRecord(static_cast<uint8_t*>(data));
  return Answer(irp, STATUS_SUCCESS, kEncoderCapabilityRecordSize);
}
