/*
 * Serves the analog tuner filter's KS tuner property set and the BDA change-sync methods, and
 * publishes the filter descriptor built from them. Create attaches a CAnalogTunerFilter context
 * holding an AnalogTunerState and a settings object, and reads registry tunables into that state.
 * Each property and method handler first resolves filter, context and state from its IRP and fails
 * when any is missing. CapsGet caches the supported modes and ModeCapsGet the strategy, input and
 * a starting frequency; later mode checks and StatusGet read those cached values. A mode set made
 * without front-end power only marks modePending, and the next frequency set applies the audio
 * path before it reprograms the sound standard.
 */
#include "driver/filters/analog_tuner_filter.h"

#include <iterator>

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/filters/tuner_common.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/os_services.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// Both usage bits are taken before a handler touches the decoder or the analog module.
constexpr uint32_t kUsageAnalogTuner = kUsageDecoder | kUsageModuleAnalog;
// A mode set that could not reach the hardware yet.
constexpr NTSTATUS kModePending = static_cast<NTSTATUS>(0x202);
// Country code compared with the front end's to decide whether US cable tuning rules apply.
constexpr uint32_t kUsCountry = 1;
// Subtracted from the requested frequency for the HRC cable plan, e.g. 55.25 MHz becomes 54.0 MHz.
constexpr uint32_t kHrcOffsetHz = 1250000;
// Tried in this order on channels 5 and 6 until the module reports a lock.
constexpr uint32_t kChannel5And6Offsets[] = {0, 750000, 2000000};
// Wait between writing the TV search mask and restarting detection.
constexpr uint32_t kAudioStandardSettleMs = 100;
// Standards a tune request carries (0x8 names none).
constexpr uint32_t kTunableStandards = 0x1FFFF7;

// Countries whose TV sound may be B/G or D/K besides their own standard, and
// where SECAM D/K is broadcast.
constexpr uint32_t kSecamDkCountries[] = {7, 36, 40, 48, 359, 370, 372, 420, 421};

// Used both to widen the TV sound search mask and to set the card's SECAM D/K flag after a tune.
bool SecamDkCountry(uint32_t country) {
  for (uint32_t c : kSecamDkCountries) {
    if (c == country) return true;
  }
  return false;
}

// Any value other than FM, including 0 or TV and FM together, selects the analog TV front-end
// kind.
uint32_t KindOf(uint32_t mode) {
  return mode == AnalogTunerState::kModeFm ? kFrontEndFm : kFrontEndAnalogTv;
}

bool SingleMode(uint32_t mode) {
  return mode == AnalogTunerState::kModeTv || mode == AnalogTunerState::kModeFm;
}

// The tuner context of a request and its state, when fully created.
struct Request {
  PKSFILTER filter = nullptr;
  CAnalogTunerFilter* context = nullptr;
  AnalogTunerState* state = nullptr;
};

// Fills in filter, context and state in turn and stops at the first null; a context without
// settings counts as not fully created even though no handler reads the settings.
bool Resolve(PIRP irp, Request* r) {
  r->filter = irp != nullptr ? KsGetFilterFromIrp(irp) : nullptr;
  r->context = r->filter != nullptr ? static_cast<CAnalogTunerFilter*>(r->filter->Context) : nullptr;
  if (r->context == nullptr || r->context->settings == nullptr) return false;
  r->state = r->context->state;
  return r->state != nullptr;
}

// A record without a module is treated as no record, so callers may use fe->module without another
// check.
FrontEndRecord* FrontEndOf(const Request& r, PIRP irp) {
  FrontEndRecord* fe = r.state->GetFrontEndFromIrp(irp);
  return fe != nullptr && fe->module != nullptr ? fe : nullptr;
}

// The audio decoder's search mask (TV) or FM standard (radio) for the
// standard; the adapter's answer decides.
NTSTATUS AudioStandard(AnalogTunerState* state, CCaptureDevice* card, FrontEndRecord* fe, uint32_t standard) {
  if (fe == nullptr || fe->audioAdapter == nullptr || card == nullptr || card->services == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The delay object lives only for this call and is deleted before the result is mapped.
  COsDelay* delay = card->services->CreateDelay();
  if (delay == nullptr) return STATUS_UNSUCCESSFUL;
  // A mixed or unknown standard gets AudioStandardFor's fallback step.
  AudioStandardStep step = AudioStandardFor(standard);
  // B/G and D/K searched as well: their bits join the mask. Adding 3 would
  // turn B/G (1) into L (4) and D/K (2) into L with B/G (5).
  if (state->audioStdDetectionEx != 0 && SecamDkCountry(fe->countryCode)) step.searchMask |= 3;
  DrvStatus result;
  // In TV the search mask is written, then after the settle wait detection restarts; in FM only
  // the FM code is set; any other mode gives NotSupported and so STATUS_UNSUCCESSFUL.
  if (state->mode == AnalogTunerState::kModeTv) {
    fe->audioAdapter->SetMode(step.searchMask);
    delay->Sleep(kAudioStandardSettleMs);
    result = fe->audioAdapter->Restart(0, 0, 0);
  } else if (state->mode == AnalogTunerState::kModeFm) {
    result = fe->audioAdapter->SetStandard(step.fmCode);
  } else {
    result = Status::NotSupported;
  }
  delete delay;
  return result == Status::Ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The modes the front end's module tunes, as "ForceFM" changes them.
uint32_t ModesOf(FrontEndRecord* fe, uint8_t forceFm) {
  // Only bits 0x30 of the module caps count: 0x10 alone gives 2, both bits give 3, anything else
  // gives 1; ForceFM 1 adds the FM bit, 2 removes it, other values leave the modes alone.
  const uint8_t caps = fe->module->GetCaps() & 0x30;
  uint32_t modes = caps == 0x10 ? 2 : caps == 0x30 ? 3 : 1;
  if (forceFm == 1) modes |= AnalogTunerState::kModeFm;
  if (forceFm == 2) modes &= ~AnalogTunerState::kModeFm;
  return modes;
}

NTSTATUS CapsGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  if (r.state->GetDeviceFromIrp(irp) == nullptr) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  const uint32_t modes = ModesOf(fe, r.state->forceFm);
  // The cached value is what ModeSet and ModeCapsGet test a requested mode against.
  r.state->modesSupported = modes;
  auto* out = static_cast<KSPROPERTY_TUNER_CAPS_S*>(data);
  out->ModesSupported = modes;
  // Pin 0 carries the video medium and pin 1 the TV audio medium, matching the order of the pin
  // table.
  FirstMediumOf(r.filter, 0, &out->VideoMedium);
  FirstMediumOf(r.filter, 1, &out->TVAudioMedium);
  irp->IoStatus.Information = sizeof *out;
  return STATUS_SUCCESS;
}

NTSTATUS ModeCapsGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  // The mode comes from the property request, not the data buffer, since a get has no input data.
  const auto in = ReadRequest<KSPROPERTY_TUNER_MODE_CAPS_S>(request);
  if ((in.Mode & r.state->modesSupported) == 0) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<KSPROPERTY_TUNER_MODE_CAPS_S*>(data);
  out->Mode = in.Mode;
  TunerModeCaps caps{};
  // Preset before the query, so whatever strategy the module leaves here is what gets reported and
  // stored.
  caps.strategy = kTunerStrategyDriverTunes;
  if (fe->module->GetModeCaps(KindOf(in.Mode), sizeof caps, &caps) != Status::Ok) return STATUS_UNSUCCESSFUL;
  out->MinFrequency = caps.minFrequencyHz;
  out->MaxFrequency = caps.maxFrequencyHz;
  out->TuningGranularity = caps.granularityHz;
  out->StandardsSupported = caps.analogStandards;
  out->Strategy = caps.strategy;
  // -1, the registry default read in Create, means the module's own settling time is reported.
  out->SettlingTime = r.state->settlingTime != -1 ? ULONG(r.state->settlingTime) : caps.settlingTimeMs;
  // Until a frequency has been set, the first mode-caps get starts it at the band minimum, which
  // also ends StatusGet's early return on frequency 0.
  if (r.state->frequency == 0) r.state->frequency = caps.minFrequencyHz;
  const uint32_t s = caps.strategy;
  // Only strategies 1, 2 and 4 are kept; any other value is stored as 0.
  r.state->strategy = s == 1 || s == 2 || s == 4 ? s : 0;
  uint32_t inputs[2] = {};
  // The module's answer is read as input count then current input; without it one input at index 0
  // is assumed.
  if (fe->module->GetDemodInfo(kDemodInfoAnalogInputs, inputs, sizeof inputs) == Status::Ok) {
    out->NumberOfInputs = inputs[0];
    r.state->input = inputs[1];
  } else {
    out->NumberOfInputs = 1;
    r.state->input = 0;
  }
  irp->IoStatus.Information = sizeof *out;
  return STATUS_SUCCESS;
}

NTSTATUS ModeGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  static_cast<KSPROPERTY_TUNER_MODE_S*>(data)->Mode = r.state->mode;
  irp->IoStatus.Information = sizeof(KSPROPERTY_TUNER_MODE_S);
  return STATUS_SUCCESS;
}

NTSTATUS ModeSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  const auto in = ReadRequest<KSPROPERTY_TUNER_MODE_S>(data);
  // TV and FM at once is no mode: every later sound-standard step would fail.
  if (!SingleMode(in.Mode) || (in.Mode & r.state->modesSupported) == 0) return STATUS_INVALID_PARAMETER;
  AcquireUsageForIrp(irp, kUsageAnalogTuner);
  FrontEndRecord* fe = r.state->GetFrontEndFromIrp(irp);
  if (fe == nullptr || fe->audioAdapter == nullptr) return STATUS_UNSUCCESSFUL;
  // Stored before the power check, so a pending mode is the one the next frequency set applies.
  r.state->mode = in.Mode;
  if (r.state->HasFrontEndPower(irp) == 0) {
    // Applied by the next frequency set.
    r.state->modePending = 1;
    // The pending code is in the NTSTATUS success range, so the caller sees success while the
    // hardware is still unchanged.
    return kModePending;
  }
  fe->audioAdapter->SetPath(in.Mode == AnalogTunerState::kModeFm ? 1 : 0, 0, 0);
  // The sound-standard result is not checked; the mode set succeeds once the path is written.
  AudioStandard(r.state, r.state->GetDeviceFromIrp(irp), fe, r.state->standard);
  return STATUS_SUCCESS;
}

NTSTATUS StandardGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  static_cast<KSPROPERTY_TUNER_STANDARD_S*>(data)->Standard = r.state->standard;
  irp->IoStatus.Information = sizeof(KSPROPERTY_TUNER_STANDARD_S);
  return STATUS_SUCCESS;
}

NTSTATUS StandardSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  // The data is the whole structure; exactly that much is read.
  const auto in = ReadRequest<KSPROPERTY_TUNER_STANDARD_S>(data);
  CCaptureDevice* card = r.state->GetDeviceFromIrp(irp);
  // Unlike a mode set, a standard set without front-end power fails and has no pending path.
  if (card == nullptr || r.state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  AcquireUsageForIrp(irp, kUsageAnalogTuner);
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  TunerModeCaps caps{};
  caps.strategy = kTunerStrategyDriverTunes;
  if (fe->module->GetModeCaps(KindOf(r.state->mode), sizeof caps, &caps) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  // Any bit shared with the mode's caps passes, so 0x11 with caps holding 0x10 is stored, and
  // AudioStandardFor then falls back because two bits name no single standard.
  if ((in.Standard & caps.analogStandards) == 0) return STATUS_UNSUCCESSFUL;
  r.state->standard = in.Standard;
  return AudioStandard(r.state, card, fe, in.Standard);
}

NTSTATUS FrequencyGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = r.state->GetFrontEndFromIrp(irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<KSPROPERTY_TUNER_FREQUENCY_S*>(data);
  // Both fields report the stored frequency, which after an HRC or probe tune is the frequency
  // actually tuned, not the one requested.
  out->Frequency = r.state->frequency;
  out->LastFrequency = r.state->frequency;
  out->TuningFlags = r.state->tuningFlags;
  out->Channel = r.state->channel;
  out->Country = fe->countryCode;
  irp->IoStatus.Information = sizeof *out;
  return STATUS_SUCCESS;
}

// One tune of the frequency set; the module's answer.
DrvStatus TuneOnce(FrontEndRecord* fe, uint32_t frequency, uint32_t standardBit, uint32_t kind) {
  // The audio monitor's applied format is reset before each tune, so every retry in a probe starts
  // the monitor afresh.
  if (fe->tvAudioMonitor != nullptr) fe->tvAudioMonitor->ResetAppliedFormat();
  AnalogTuneRequest request{frequency, fe->countryCode, standardBit, 0};
  return fe->module->Tune(&request, sizeof request, kind);
}

// Always asks about the analog TV lock, and counts a failed query as unlocked.
bool Locked(FrontEndRecord* fe) {
  int32_t value = 0;
  return fe->module->GetStatus(kSignalAnalogLockAfterTune, kFrontEndAnalogTv, &value) == Status::Ok &&
         value != 0;
}

NTSTATUS FrequencySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  const auto in = ReadRequest<KSPROPERTY_TUNER_FREQUENCY_S>(data);
  AnalogTunerState* state = r.state;
  CCaptureDevice* card = state->GetDeviceFromIrp(irp);
  if (card == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  AcquireUsageForIrp(irp, kUsageAnalogTuner);
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  const uint32_t kind = KindOf(state->mode);
  TunerModeCaps caps{};
  caps.strategy = kTunerStrategyDriverTunes;
  if (fe->module->GetModeCaps(kind, sizeof caps, &caps) != Status::Ok) return STATUS_UNSUCCESSFUL;
  const uint32_t f = in.Frequency;
  // The lower band limit is checked only in TV mode; the upper limit applies in every mode.
  if ((state->mode == AnalogTunerState::kModeTv && f < caps.minFrequencyHz) || f > caps.maxFrequencyHz) {
    return STATUS_INVALID_PARAMETER;
  }

  // Cleared by StatusGet once the frequency offset reads 0, which is when the encoder is told the
  // tuner locked.
  if (f != state->frequency) state->frequencyChanged = 1;
  fe->channelChangeFrames = 0;
  state->channel = in.Channel;
  if (in.Country != 0) fe->countryCode = in.Country;
  state->frequency = f;
  state->tuningFlags = in.TuningFlags;
  const uint32_t s = state->standard;
  // Only a single tunable standard bit reaches the module: 0x10 passes as 0x10, while 0x11, 0x8 or
  // 0 become 0.
  const uint32_t standardBit = (s & (s - 1)) == 0 && (s & kTunableStandards) != 0 ? s : 0;

  DrvStatus last;
  const bool usCable =
      state->enableHrc != 0 && state->mode == AnalogTunerState::kModeTv && fe->countryCode == kUsCountry;
  // Channels 5 and 6 try f, f + 0.75 MHz and f + 2 MHz until one locks; state->frequency stays at
  // f, and the status returned is the last tune's.
  if (usCable && (in.Channel == 5 || in.Channel == 6)) {
    // Channels 5 and 6 sit at different offsets in the cable plans.
    for (uint32_t offset : kChannel5And6Offsets) {
      last = TuneOnce(fe, f + offset, standardBit, kind);
      if (Locked(fe)) break;
    }
  } else if (usCable && fe->pendingCableMode == 1) {
    last = TuneOnce(fe, f, standardBit, kind);
  } else if (usCable && fe->pendingCableMode == 2) {
    // The HRC plan was settled earlier, so only its lowered frequency is tuned and stored.
    state->frequency = f - kHrcOffsetHz;
    last = TuneOnce(fe, state->frequency, standardBit, kind);
  } else if (usCable && fe->pendingCableMode == 0) {
    // Probe: the cable plan the front end expects first, then the other.
    const uint32_t hrc = f - kHrcOffsetHz;
    // If neither tune locks, pendingCableMode stays 0 so the next set probes again,
    // state->frequency keeps the first frequency, and the second tune's status is returned.
    const bool hrcFirst = fe->cableMode == 2;
    const uint32_t first = hrcFirst ? hrc : f;
    const uint32_t second = hrcFirst ? f : hrc;
    state->frequency = first;
    last = TuneOnce(fe, first, standardBit, kind);
    if (Locked(fe)) {
      fe->pendingCableMode = hrcFirst ? 2 : 1;
    } else {
      last = TuneOnce(fe, second, standardBit, kind);
      if (Locked(fe)) {
        fe->pendingCableMode = hrcFirst ? 1 : 2;
        state->frequency = second;
      }
    }
  } else {
    // Also taken for a pendingCableMode other than 0, 1 or 2.
    last = TuneOnce(fe, f, standardBit, kind);
  }

  // A mode set that found no power record is applied now.
  if (state->modePending != 0) {
    if (fe->audioAdapter != nullptr)
      fe->audioAdapter->SetPath(state->mode == AnalogTunerState::kModeFm, 0, 0);
    state->modePending = 0;
  }
  // The sound-standard result is ignored; only the tune's status decides the return.
  AudioStandard(state, card, fe, state->standard);
  card->secamDkCountry = SecamDkCountry(fe->countryCode) ? 1 : 0;
  // Records the single standard bit given to the module, 0 when none was.
  card->lastAnalogStandard = standardBit;
  return last == Status::Ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS InputGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  static_cast<KSPROPERTY_TUNER_INPUT_S*>(data)->InputIndex = r.state->input;
  irp->IoStatus.Information = sizeof(KSPROPERTY_TUNER_INPUT_S);
  return STATUS_SUCCESS;
}

NTSTATUS InputSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  const auto in = ReadRequest<KSPROPERTY_TUNER_INPUT_S>(data);
  if (r.state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  // The module knows its inputs and refuses one it lacks.
  const uint32_t words[2] = {0, in.InputIndex};
  if (fe->module->SetProperty(kFrontEndPropertyTunerInput, words, sizeof words) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  r.state->input = in.InputIndex;
  return STATUS_SUCCESS;
}

NTSTATUS StatusGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  Request r;
  if (!Resolve(irp, &r) || data == nullptr) return STATUS_UNSUCCESSFUL;
  AnalogTunerState* state = r.state;
  auto* out = static_cast<KSPROPERTY_TUNER_STATUS_S*>(data);
  // Every output field is set before any early return, so a success with no module query reports
  // the frequency with zero strength, offset and busy.
  out->CurrentFrequency = state->frequency;
  out->PLLOffset = 0;
  out->SignalStrength = 0;
  out->Busy = 0;
  irp->IoStatus.Information = sizeof *out;
  AcquireUsageForIrp(irp, kUsageAnalogTuner);
  // With no frequency yet, status succeeds without a front end.
  if (state->frequency == 0) return STATUS_SUCCESS;
  FrontEndRecord* fe = FrontEndOf(r, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  // Under the driver-tunes strategy the module is never asked for strength or offset.
  if (state->strategy == kTunerStrategyDriverTunes) return STATUS_SUCCESS;
  const uint32_t kind = KindOf(state->mode);
  int32_t strength = 0;
  DrvStatus s = fe->module->GetStatus(kSignalStrength, kind, &strength);
  if (s == Status::NotSupported) {
    // A module that cannot report strength is shown as strength 1 and its offset is still read.
    out->SignalStrength = 1;
  } else if (s != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  } else {
    out->SignalStrength = strength > 0 ? ULONG(strength) : 0;
    // No signal means no offset is read and no lock is reported.
    if (strength <= 0) return STATUS_SUCCESS;
  }
  int32_t afc = 0;
  if (fe->module->GetStatus(kSignalFrequencyOffset, kind, &afc) != Status::Ok) return STATUS_UNSUCCESSFUL;
  CCaptureDevice* card = state->GetDeviceFromIrp(irp);
  const bool raw = card != nullptr && card->ignoreAfcMapping != 0;
  // Unless the card asks for raw values, the offset is clamped to -1..1, e.g. 3 gives 1 and -5
  // gives -1, stored as 0xFFFFFFFF in the ULONG.
  out->PLLOffset = ULONG(raw ? afc : afc > 1 ? 1 : afc < -1 ? -1 : afc);
  // The encoder chip is told once per frequency change, on the first status read whose offset is
  // exactly 0.
  if (state->frequencyChanged != 0 && afc == 0) {
    state->frequencyChanged = 0;
    if (fe->encoderChip != nullptr) fe->encoderChip->NotifyTunerLocked(kind);
  }
  return STATUS_SUCCESS;
}

// --- BdaChangeSync: the change set only; nothing tunes here. -----------------
NTSTATUS StartChanges(PIRP irp, PKSIDENTIFIER request, PVOID) {
  // Resolve only proves a fully created context; the BDA support library keeps the change set.
  Request r;
  if (request == nullptr || !Resolve(irp, &r)) return STATUS_UNSUCCESSFUL;
  return BdaStartChanges(irp);
}

NTSTATUS CheckChanges(PIRP irp, PKSIDENTIFIER request, PVOID) {
  Request r;
  if (request == nullptr || !Resolve(irp, &r)) return STATUS_UNSUCCESSFUL;
  BDA_CHANGE_STATE ignored;
  // The change state read here is discarded before the check runs.
  BdaGetChangeState(irp, &ignored);
  return BdaCheckChanges(irp);
}

NTSTATUS CommitChanges(PIRP irp, PKSIDENTIFIER request, PVOID) {
  Request r;
  if (request == nullptr || !Resolve(irp, &r)) return STATUS_UNSUCCESSFUL;
  BDA_CHANGE_STATE ignored;
  BdaGetChangeState(irp, &ignored);
  // The check's result is dropped; only the commit decides the return.
  BdaCheckChanges(irp);
  return BdaCommitChanges(irp);
}

NTSTATUS GetChangeState(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  Request r;
  if (request == nullptr || !Resolve(irp, &r)) return STATUS_UNSUCCESSFUL;
  return ReadBdaChangeState(irp, data);
}

// Context is set before AcquireUsage and GetDevice, which are passed the filter.
NTSTATUS Create(PKSFILTER filter, PIRP) {
  auto* context = new CAnalogTunerFilter();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  filter->Context = context;
  CCaptureDevice* card = nullptr;
  bool ok = context->AcquireUsage(kUsageAnalogTuner, filter) == Status::Ok &&
            (card = context->GetDevice(filter)) != nullptr;
  if (ok) {
    context->state = new AnalogTunerState();
    context->settings = new CDeviceBoundObject();
    ok = context->state != nullptr && context->settings != nullptr;
  }
  // Without a registry or a front end the state keeps its constructed defaults and creation still
  // succeeds.
  if (ok && card->registry != nullptr && context->GetFrontEnd(filter) != nullptr) {
    AnalogTunerState* s = context->state;
    COsRegistry* registry = card->registry;
    uint32_t value = 0;
    registry->ReadDword("EnableAudioStdDetectionEx", &value, "AudioDecoder", 0);
    s->audioStdDetectionEx = value;
    value = 0;
    registry->ReadDword("EnableHRC", &value, "Parameters", 0);
    s->enableHrc = value;
    value = 0;
    registry->ReadDword("ForceFM", &value, "Parameters", 0);
    s->forceFm = uint8_t(value);
    // Each value is reset before its read, so a failed read leaves that default; SettlingTime
    // 0xFFFFFFFF becomes -1, meaning the module's own time.
    value = 0xFFFFFFFF;
    registry->ReadDword("SettlingTime", &value, "Parameters", 0xFFFFFFFF);
    s->settlingTime = int32_t(value);
  }
  // Deleting the context also deletes its state, and clearing Context makes later Resolve calls
  // fail.
  if (!ok) {
    delete context;
    filter->Context = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS Close(PKSFILTER filter, PIRP) {
  delete static_cast<CAnalogTunerFilter*>(filter->Context);
  filter->Context = nullptr;
  return STATUS_SUCCESS;
}

// MinProperty and MinData are the full structure sizes, which is what lets handlers read whole
// structures from the request and data buffers; caps, mode caps and status have no set handler.
const KSPROPERTY_ITEM kTunerItems[] = {
    {.PropertyId = KSPROPERTY_TUNER_CAPS,
     .GetPropertyHandler = &CapsGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_CAPS_S),
     .MinData = sizeof(KSPROPERTY_TUNER_CAPS_S)},
    {.PropertyId = KSPROPERTY_TUNER_MODE_CAPS,
     .GetPropertyHandler = &ModeCapsGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_MODE_CAPS_S),
     .MinData = sizeof(KSPROPERTY_TUNER_MODE_CAPS_S)},
    {.PropertyId = KSPROPERTY_TUNER_MODE,
     .GetPropertyHandler = &ModeGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_MODE_S),
     .MinData = sizeof(KSPROPERTY_TUNER_MODE_S),
     .SetPropertyHandler = &ModeSet},
    {.PropertyId = KSPROPERTY_TUNER_STANDARD,
     .GetPropertyHandler = &StandardGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_STANDARD_S),
     .MinData = sizeof(KSPROPERTY_TUNER_STANDARD_S),
     .SetPropertyHandler = &StandardSet},
    {.PropertyId = KSPROPERTY_TUNER_FREQUENCY,
     .GetPropertyHandler = &FrequencyGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_FREQUENCY_S),
     .MinData = sizeof(KSPROPERTY_TUNER_FREQUENCY_S),
     .SetPropertyHandler = &FrequencySet},
    {.PropertyId = KSPROPERTY_TUNER_INPUT,
     .GetPropertyHandler = &InputGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_INPUT_S),
     .MinData = sizeof(KSPROPERTY_TUNER_INPUT_S),
     .SetPropertyHandler = &InputSet},
    {.PropertyId = KSPROPERTY_TUNER_STATUS,
     .GetPropertyHandler = &StatusGet,
     .MinProperty = sizeof(KSPROPERTY_TUNER_STATUS_S),
     .MinData = sizeof(KSPROPERTY_TUNER_STATUS_S)},
};
const KSPROPERTY_SET kTunerSets[] = {
    {.Set = &PROPSETID_TUNER, .PropertiesCount = std::size(kTunerItems), .PropertyItem = kTunerItems}};

// Only the change-state read is flagged KSMETHOD_TYPE_READ; the other three use the default flags.
const KSMETHOD_ITEM kChangeSyncItems[] = {
    {.MethodId = KSMETHOD_BDA_START_CHANGES, .MethodHandler = &StartChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_CHECK_CHANGES, .MethodHandler = &CheckChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_COMMIT_CHANGES, .MethodHandler = &CommitChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_GET_CHANGE_STATE,
     .MethodHandler = &GetChangeState,
     .MinMethod = sizeof(KSMETHOD),
     .Flags = KSMETHOD_TYPE_READ},
};
const KSMETHOD_SET kTunerMethodSets[] = {{.Set = &KSMETHODSETID_BdaChangeSync,
                                          .MethodsCount = std::size(kChangeSyncItems),
                                          .MethodItem = kChangeSyncItems}};
const KSAUTOMATION_TABLE kTunerAutomation = {.PropertySetsCount = std::size(kTunerSets),
                                             .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                             .PropertySets = kTunerSets,
                                             .MethodSetsCount = std::size(kTunerMethodSets),
                                             .MethodItemSize = sizeof(KSMETHOD_ITEM),
                                             .MethodSets = kTunerMethodSets};

// Two output pins carrying only a medium, video first and sound second, the indices CapsGet reads
// them by.
const KSPIN_MEDIUM kVideoMedium[] = {{kMediumTunerVideo, 0, 0}};
const KSPIN_MEDIUM kSoundMedium[] = {{kMediumTunerSound, 0, 0}};
const KSPIN_DESCRIPTOR_EX kTunerPins[] = {MediumOnlyPin(KSPIN_DATAFLOW_OUT, kVideoMedium),
                                          MediumOnlyPin(KSPIN_DATAFLOW_OUT, kSoundMedium)};
const KSFILTER_DISPATCH kTunerDispatch = {.Create = &Create, .Close = &Close};
const GUID kTunerCategories[] = {KSCATEGORY_TVTUNER};

}  // namespace

const KSFILTER_DESCRIPTOR kAnalogTunerFilterDescriptor = {.Dispatch = &kTunerDispatch,
                                                          .AutomationTable = &kTunerAutomation,
                                                          .Version = KSFILTER_DESCRIPTOR_VERSION,
                                                          .Flags = 0,
                                                          .ReferenceGuid = &kRefAnalogTuner,
                                                          .PinDescriptorsCount = std::size(kTunerPins),
                                                          .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                                                          .PinDescriptors = kTunerPins,
                                                          .CategoriesCount = std::size(kTunerCategories),
                                                          .Categories = kTunerCategories};

// The destructor frees only the state.
CAnalogTunerFilter::~CAnalogTunerFilter() {
  delete state;
  state = nullptr;
}

// A single standard bit maps to its row's step, e.g. 0x1 gives {16, 12} and 0x10 gives {1, 11};
// zero, several bits, or a bit no row holds such as 0x8 gives the fallback {0, 11}.
AudioStandardStep AudioStandardFor(uint32_t standard) {
  struct Row {
    uint32_t bits;
    AudioStandardStep step;
  };
  static constexpr Row kRows[] = {
      {0x1 | 0x200 | 0x400 | 0x100000, {16, 12}},    // NTSC M, PAL M, PAL N, PAL N combination
      {0x2, {16, 11}},                               // NTSC M Japan
      {0x10 | 0x40 | 0x1000 | 0x4000, {1, 11}},      // PAL B, G, SECAM B, G
      {0x20 | 0x2000 | 0x10000 | 0x20000, {2, 11}},  // PAL D, SECAM D, K, K1
      {0x100, {8, 11}},                              // PAL I
      {0x40000 | 0x80000, {4, 11}},                  // SECAM L, L1
  };
  // One standard bit of a row; a mix of standards is none of them.
  const bool single = standard != 0 && (standard & (standard - 1)) == 0;
  for (const Row& row : kRows) {
    if (single && (standard & row.bits) != 0) return row.step;
  }
  return {0, 11};
}
