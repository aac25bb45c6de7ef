/*
 * Builds the kernel-streaming BDA tuner filters for ATSC, ATSC with an added QAM demodulator node,
 * DVB-T, DVB-C and DVB-S, each with an RF-tuner node and one or more demodulator nodes. Property
 * sets write tuning values into a per-filter state of the standard's type, found through the IRP,
 * and mark changes pending. The change-sync check method then tunes the front-end module with the
 * stored request. Signal statistics and some demodulator reads go to the module directly. Traits
 * specialisations and overloads carry the per-standard differences, so each templated handler has
 * one body for all four state types.
 */
#include "driver/filters/bda_tuner_filter.h"

#include <cstring>
#include <iterator>
#include <type_traits>

#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/tuner_common.h"
#include "platform/ks/bdamedia.h"

namespace {

// A reference GUID whose last Data4 byte equals this value marks a filter with no front end, and
// Create refuses it.
constexpr uint8_t kNoFrontEnd = 255;
// Answered for the sample-time property without touching the device or module.
constexpr uint32_t kSampleTimeMs = 100;
// The only buffer size the transport-pin intersection accepts, and the size it reports to a size
// query.
constexpr uint32_t kDataRangeSize = sizeof(KSDATARANGE);
// Longest DiSEqC command the send accepts, and the number of words in the fixed reply.
constexpr uint32_t kMaxDiseqcBytes = 8;
// Between the words of the fixed DiSEqC reply record.
constexpr uint32_t kDiseqcReplyStep = 17;
// DVB-S symbol rates above this are taken as symbols per second and divided by 1000 into
// kilosymbols.
constexpr uint32_t kSymbolRateKspsLimit = 999999;
// The A/V decoder register the ATSC and DVB-T tunes set up: its 16-bit
// address in memory order, as the decoder's register access takes it.
constexpr uint8_t kDecoderRegister40[2] = {0x40, 0x00};
// Mask of the bits of register 0x40 that survive the digital set-up.
constexpr uint8_t kRegister40Keep = 0xC0;
// Bits OR-ed into register 0x40 after masking.
constexpr uint8_t kRegister40Digital = 0x34;

// --- per-standard traits -------------------------------------------------------
template <class S>
struct Traits;
// ATSC acquires module usage before allocating its state, needs a capture device to tune, and
// updates the decoder register after a tune.
template <>
struct Traits<AtscTuningState> {
  static constexpr uint32_t kind = kFrontEndAtsc;
  static constexpr bool usageFirst = true;
  static constexpr bool needsDevice = true;
  static constexpr bool registerUpdate = true;
};
// DVB-T acquires usage first and updates the decoder register, but tunes even when the IRP yields
// no capture device.
template <>
struct Traits<DvbtTuningState> {
  static constexpr uint32_t kind = kFrontEndDvbt;
  static constexpr bool usageFirst = true;
  static constexpr bool needsDevice = false;
  static constexpr bool registerUpdate = true;
};
// DVB-C acquires usage after allocating its state, needs a device to tune, and leaves the decoder
// register alone.
template <>
struct Traits<DvbcTuningState> {
  static constexpr uint32_t kind = kFrontEndDvbc;
  static constexpr bool usageFirst = false;
  static constexpr bool needsDevice = true;
  static constexpr bool registerUpdate = false;
};
// DVB-S behaves like DVB-C: usage after allocation, device needed, no register update.
template <>
struct Traits<DvbsTuningState> {
  static constexpr uint32_t kind = kFrontEndDvbs;
  static constexpr bool usageFirst = false;
  static constexpr bool needsDevice = true;
  static constexpr bool registerUpdate = false;
};

// ATSC and DVB-C keep the multiplier on the state itself; DVB-T and DVB-S keep it inside the
// request handed to the module.
uint32_t& Multiplier(AtscTuningState& s) {
  return s.frequencyMultiplier;
}
uint32_t& Multiplier(DvbtTuningState& s) {
  return s.request.frequencyMultiplier;
}
uint32_t& Multiplier(DvbcTuningState& s) {
  return s.frequencyMultiplier;
}
uint32_t& Multiplier(DvbsTuningState& s) {
  return s.request.frequencyMultiplier;
}

// A multiplier of 0 becomes 1 (and stays) before it divides.
uint32_t Divisor(uint32_t& multiplier) {
  // Writing 1 back means later sets also multiply by 1 instead of zeroing the frequency.
  if (multiplier == 0) multiplier = 1;
  return multiplier;
}

// ATSC builds a module request from its frequency and modulation; the other standards pass their
// stored request as is.
DrvStatus TuneModule(FrontEndRecord* fe, AtscTuningState& s) {
  AtscTuneRequest request{s.frequency, s.modulation};
  return fe->module->Tune(&request, sizeof request, kFrontEndAtsc);
}
DrvStatus TuneModule(FrontEndRecord* fe, DvbtTuningState& s) {
  return fe->module->Tune(&s.request, sizeof s.request, kFrontEndDvbt);
}
DrvStatus TuneModule(FrontEndRecord* fe, DvbcTuningState& s) {
  return fe->module->Tune(&s.request, sizeof s.request, kFrontEndDvbc);
}
DrvStatus TuneModule(FrontEndRecord* fe, DvbsTuningState& s) {
  return fe->module->Tune(&s.request, sizeof s.request, kFrontEndDvbs);
}

// The demodulator fields by property id, and the module's id for those a
// get reads from the demodulator (0: the stored value).
struct DemodField {
  // The state field the property reads or writes; null when the standard has no such property.
  uint32_t* field;
  // Non-zero means a get first refreshes the field from the demodulator with this id.
  uint32_t moduleId;
};
DemodField DemodFieldOf(AtscTuningState& s, ULONG id) {
  // ATSC exposes only the modulation type, and always from the stored value.
  return id == KSPROPERTY_BDA_MODULATION_TYPE ? DemodField{&s.modulation, 0} : DemodField{nullptr, 0};
}
DemodField DemodFieldOf(DvbtTuningState& s, ULONG id) {
  // Most DVB-T values come back from the demodulator; only the two FEC types are answered from the
  // stored request.
  DvbtTuneRequest& r = s.request;
  switch (id) {
    case KSPROPERTY_BDA_MODULATION_TYPE:
      return {&r.modulation, kDemodInfoModulation};
    case KSPROPERTY_BDA_INNER_FEC_TYPE:
      return {&r.innerFecType, 0};
    case KSPROPERTY_BDA_INNER_FEC_RATE:
      return {&r.innerFecRate, kDemodInfoHighPriorityCodeRate};
    case KSPROPERTY_BDA_OUTER_FEC_TYPE:
      return {&r.outerFecType, 0};
    case KSPROPERTY_BDA_OUTER_FEC_RATE:
      return {&r.outerFecRate, kDemodInfoLowPriorityCodeRate};
    case KSPROPERTY_BDA_SPECTRAL_INVERSION:
      return {&r.spectralInversion, kDemodInfoSpectralInversion};
    case KSPROPERTY_BDA_GUARD_INTERVAL:
      return {&r.guardInterval, kDemodInfoGuardInterval};
    case KSPROPERTY_BDA_TRANSMISSION_MODE:
      return {&r.transmissionMode, kDemodInfoTransmissionMode};
    default:
      return {nullptr, 0};
  }
}
template <class Request>
DemodField CableOrSatelliteField(Request& r, ULONG id) {
  switch (id) {
    case KSPROPERTY_BDA_MODULATION_TYPE:
      return {&r.modulation, 0};
    case KSPROPERTY_BDA_INNER_FEC_TYPE:
      return {&r.innerFecType, 0};
    case KSPROPERTY_BDA_INNER_FEC_RATE:
      return {&r.innerFecRate, 0};
    case KSPROPERTY_BDA_OUTER_FEC_TYPE:
      return {&r.outerFecType, 0};
    case KSPROPERTY_BDA_OUTER_FEC_RATE:
      return {&r.outerFecRate, 0};
    case KSPROPERTY_BDA_SPECTRAL_INVERSION:
      return {&r.spectralInversion, 0};
    default:
      return {nullptr, 0};
  }
}
DemodField DemodFieldOf(DvbcTuningState& s, ULONG id) {
  // The symbol rate is the one field whose name differs between the DVB-C and DVB-S requests.
  if (id == KSPROPERTY_BDA_SYMBOL_RATE) return {&s.request.symbolRate, 0};
  return CableOrSatelliteField(s.request, id);
}
DemodField DemodFieldOf(DvbsTuningState& s, ULONG id) {
  if (id == KSPROPERTY_BDA_SYMBOL_RATE) return {&s.request.symbolRateKsps, 0};
  return CableOrSatelliteField(s.request, id);
}

// The value a demodulator set stores; false refuses it.
bool DemodValue(AtscTuningState&, ULONG, uint32_t* value) {
  // Only 64-QAM, 256-QAM and 8-VSB are accepted for ATSC; any other value makes the set fail and
  // leaves the state unchanged.
  return *value == BDA_MOD_64QAM || *value == BDA_MOD_256QAM || *value == BDA_MOD_8VSB;
}
bool DemodValue(DvbtTuningState&, ULONG, uint32_t*) {
  return true;
}
bool DemodValue(DvbcTuningState&, ULONG, uint32_t*) {
  return true;
}
bool DemodValue(DvbsTuningState&, ULONG id, uint32_t* value) {
  // Symbol rates given in symbols per second are kept in kilosymbols.
  if (id == KSPROPERTY_BDA_SYMBOL_RATE && *value > kSymbolRateKspsLimit) *value /= 1000;
  return true;
}

template <class S>
S* StateOf(PIRP irp) {
  // Whatever GetFilterSettings returns for the IRP is taken to be the state of type S; the caller
  // must pick the S that matches the filter.
  return static_cast<S*>(GetFilterSettings(irp));
}

ULONG ValueOf(PVOID data) {
  ULONG value;
  // Copied bytewise so an unaligned property buffer is read without an aligned ULONG access.
  std::memcpy(&value, data, sizeof value);
  return value;
}

NTSTATUS Answer(PIRP irp, PVOID data, uint32_t value) {
  std::memcpy(data, &value, sizeof value);
  // Reports four bytes written, so every property get through here returns exactly one 32-bit
  // value.
  irp->IoStatus.Information = sizeof value;
  return STATUS_SUCCESS;
}

// The front end of a state when it has its module.
FrontEndRecord* FrontEndOf(CDeviceBoundObject* state, PIRP irp) {
  FrontEndRecord* fe = state->GetFrontEndFromIrp(irp);
  // Null unless both the record and its module exist, so callers can call fe->module without
  // further checks.
  return fe != nullptr && fe->module != nullptr ? fe : nullptr;
}

// After an ATSC or DVB-T tune: the decoder's register 0x40 keeps its top two
// bits and takes the digital set-up. Both transfers' results are ignored.
void UpdateDecoderRegister(FrontEndRecord* fe) {
  tmRegAccessCInterface* r = fe->decoderRegisters;
  // Without a register interface or either accessor the update is skipped silently.
  if (r == nullptr || r->GetReg == nullptr || r->SetReg == nullptr) return;
  uint8_t value = 0;
  // A failed read leaves the kept bits at zero. Example: a read of 0xFF gives (0xFF & 0xC0) | 0x34
  // = 0xF4; a failed read writes 0x34.
  if (r->GetReg(r, kDecoderRegister40, sizeof kDecoderRegister40, &value, 1) != Status::Ok) value = 0;
  const uint8_t updated = uint8_t((value & kRegister40Keep) | kRegister40Digital);
  r->SetReg(r, kDecoderRegister40, sizeof kDecoderRegister40, &updated, 1);
}

// --- BdaChangeSync -------------------------------------------------------------
template <class S>
NTSTATUS StartChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  // Fails before BDA bookkeeping when the IRP carries no state.
  if (StateOf<S>(irp) == nullptr) return STATUS_UNSUCCESSFUL;
  return BdaStartChanges(irp);
}

// The only place besides the ATSC frequency set where a tune happens.
template <class S>
NTSTATUS CheckChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  S* state = StateOf<S>(irp);
  if (state == nullptr) return STATUS_UNSUCCESSFUL;
  BDA_CHANGE_STATE ignored;
  // The change state is fetched and discarded; only BdaCheckChanges' status is passed on.
  BdaGetChangeState(irp, &ignored);
  const NTSTATUS result = BdaCheckChanges(irp);
  // With nothing pending the check does no tune and returns the BDA library's result.
  if (state->changesPending != 1) return result;
  // Cleared before any of the checks below, so a failed power, device, front-end or tune step is
  // not retried by a later check unless another set marks changes pending again.
  state->changesPending = 0;
  if (state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  if (Traits<S>::needsDevice && state->GetDeviceFromIrp(irp) == nullptr) return STATUS_UNSUCCESSFUL;
  FrontEndRecord* fe = FrontEndOf(state, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  // Module usage is claimed for this IRP before the module is driven; the signal and demodulator
  // reads do the same.
  AcquireUsageForIrp(irp, kUsageModuleDigital);
  if (TuneModule(fe, *state) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // On success the caller still gets BdaCheckChanges' status, not STATUS_SUCCESS.
  if (Traits<S>::registerUpdate) UpdateDecoderRegister(fe);
  return result;
}

NTSTATUS CommitChanges(PIRP irp, PKSIDENTIFIER, PVOID) {
  return BdaCommitChanges(irp);
}

NTSTATUS GetChangeState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  return ReadBdaChangeState(irp, data);
}

// --- KSPROPSETID_BdaFrequencyFilter ---------------------------------------------
template <class S>
NTSTATUS MultiplierGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  S* state = StateOf<S>(irp);
  if (state == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // Returns the stored multiplier as is, even 0; only the frequency gets turn it into 1.
  return Answer(irp, data, Multiplier(*state));
}

template <class S>
NTSTATUS MultiplierSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  S* state = StateOf<S>(irp);
  // Sets are refused while the front end has no power; gets of stored values are not.
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // Only stored; the new multiplier applies to the next frequency set, and frequencies stored
  // earlier are not rescaled.
  Multiplier(*state) = ValueOf(data);
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

// ATSC and DVB-T answer the card's last digital frequency.
template <class S>
NTSTATUS LastFrequencyGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  S* state = StateOf<S>(irp);
  // The frequency read lives on the capture device, so ATSC and DVB-T report the last one set
  // through either filter type on that device.
  CCaptureDevice* card = state != nullptr ? state->GetDeviceFromIrp(irp) : nullptr;
  if (card == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // Example: a stored 474000000 with multiplier 1000 is answered as 474000; multiplier 0 is first
  // stored as 1 and the full value is returned.
  return Answer(irp, data, card->lastDigitalFrequency / Divisor(Multiplier(*state)));
}

// Tunes at once; the frequency stays pending, so the next check tunes it
// again.
NTSTATUS AtscFrequencySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<AtscTuningState>(irp);
  CCaptureDevice* card = state != nullptr ? state->GetDeviceFromIrp(irp) : nullptr;
  if (card == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // A 32-bit unsigned product: multiplier 1000 and value 474000 store 474000000.
  state->frequency = state->frequencyMultiplier * ValueOf(data);
  // Updated before the tune, so the frequency get reports it even when the tune below fails.
  card->lastDigitalFrequency = state->frequency;
  state->changesPending = 1;
  FrontEndRecord* fe = FrontEndOf(state, irp);
  // Fails after the frequency and pending flag are stored, so the next check still tries to tune
  // it.
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  AcquireUsageForIrp(irp, kUsageModuleDigital);
  if (TuneModule(fe, *state) != Status::Ok) return STATUS_UNSUCCESSFUL;
  // Unlike the check method, this tune updates the decoder register without consulting Traits.
  UpdateDecoderRegister(fe);
  return STATUS_SUCCESS;
}

NTSTATUS DvbtFrequencySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbtTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // Unlike ATSC, a missing device does not refuse the set; only the card's last frequency is left
  // unchanged.
  CCaptureDevice* card = state->GetDeviceFromIrp(irp);
  state->request.frequency = state->request.frequencyMultiplier * ValueOf(data);
  if (card != nullptr) card->lastDigitalFrequency = state->request.frequency;
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

NTSTATUS DvbcFrequencyGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbcTuningState>(irp);
  if (state == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // Answered from the state's stored frequency, not from the device, and scaled back by the
  // multiplier.
  return Answer(irp, data, state->request.frequencyHz / Divisor(state->frequencyMultiplier));
}

NTSTATUS DvbcFrequencySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbcTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // Stored in the request in multiplied form, for example multiplier 1000 and value 602000 give
  // 602000000.
  state->request.frequencyHz = state->frequencyMultiplier * ValueOf(data);
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

// The DVB-S fields a frequency-filter or LNB set stores as given.
uint32_t* DvbsField(DvbsTuningState& s, const GUID& set, ULONG id) {
  // The LNB set and the frequency-filter set are both routed to DvbsStoreSet, so the set GUID
  // picks the table before the id is looked at.
  DvbsTuneRequest& r = s.request;
  if (set == KSPROPSETID_BdaLNBInfo) {
    switch (id) {
      case KSPROPERTY_BDA_LNB_LOF_LOW_BAND:
        return &r.lowBandOscillatorKhz;
      case KSPROPERTY_BDA_LNB_LOF_HIGH_BAND:
        return &r.highBandOscillatorKhz;
      case KSPROPERTY_BDA_LNB_SWITCH_FREQUENCY:
        return &r.lnbSwitchKhz;
      default:
        return nullptr;
    }
  }
  switch (id) {
    case KSPROPERTY_BDA_RF_TUNER_FREQUENCY:
      return &r.frequencyKhz;
    case KSPROPERTY_BDA_RF_TUNER_TRANSPONDER:
      return &r.transponder;
    case KSPROPERTY_BDA_RF_TUNER_BANDWIDTH:
      return &r.bandwidth;
    default:
      return nullptr;
  }
}

NTSTATUS DvbsFrequencyGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // Answered as stored, with no multiplier applied on either get or set.
  return Answer(irp, data, state->request.frequencyKhz);
}

NTSTATUS DvbsStoreSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // Ids not in either table fail, so a mismatched automation entry is refused instead of writing
  // somewhere.
  uint32_t* field = DvbsField(*state, request->Set, request->Id);
  if (field == nullptr) return STATUS_UNSUCCESSFUL;
  *field = ValueOf(data);
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

NTSTATUS DvbtBandwidthSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbtTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // The bandwidth is write-only here; no get handler exists for it in the DVB-T table.
  state->request.bandwidth = ValueOf(data);
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

NTSTATUS DvbsPolaritySet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  const ULONG value = ValueOf(data);
  // Values above BDA_POLARISATION_MAX are stored as not-set instead of being refused, and the set
  // still succeeds.
  state->request.polarisation = value <= ULONG(BDA_POLARISATION_MAX) ? value : kBdaNotSet;
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

// Tone, burst and DiSEqC words (top nibble 0, 1, 2 or 0xE) are the module's
// to read; any other word is dropped and the set still succeeds.
NTSTATUS DvbsRangeSet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  const ULONG value = ValueOf(data);
  // Only the top four bits decide. Example: 0x20000005 has top 2 and is stored; 0x30000000 has top
  // 3 and is dropped without an error.
  const ULONG top = value >> 28;
  if (top == 0 || top == 1 || top == 2 || top == 0xE) {
    state->request.rangeWord = value;
    state->changesPending = 1;
  }
  return STATUS_SUCCESS;
}

// --- KSPROPSETID_BdaSignalStats ---------------------------------------------------
template <class S>
NTSTATUS SignalGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  // Sample time is answered even without a state or device.
  if (request->Id == KSPROPERTY_BDA_SAMPLE_TIME) return Answer(irp, data, kSampleTimeMs);
  // Indexed by property id, so the order must follow the signal-stats ids, strength through
  // locked; sample time, id 4, was handled above and higher ids fail the bounds check.
  static constexpr uint32_t kQueries[] = {kSignalStrength, kSignalQuality, kSignalPresent, kSignalLocked};
  S* state = StateOf<S>(irp);
  // Signal reads always need a capture device, whatever the standard's needsDevice trait says.
  if (state == nullptr || request->Id >= std::size(kQueries) || state->GetDeviceFromIrp(irp) == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  FrontEndRecord* fe = FrontEndOf(state, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  AcquireUsageForIrp(irp, kUsageModuleDigital);
  int32_t value = 0;
  // Traits<S>::kind tells the module which front-end kind is asking.
  if (fe->module->GetStatus(kQueries[request->Id], Traits<S>::kind, &value) != Status::Ok) {
    // Zero is written to the caller's buffer before the failure is returned.
    Answer(irp, data, 0);
    return STATUS_UNSUCCESSFUL;
  }
  return Answer(irp, data, uint32_t(value));
}

// --- KSPROPSETID_BdaDigitalDemodulator -------------------------------------------
template <class S>
NTSTATUS DemodGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  S* state = StateOf<S>(irp);
  if (state == nullptr || data == nullptr) return STATUS_UNSUCCESSFUL;
  // Unknown ids yield a null field and fail, so every demodulator item must have a case in the
  // matching DemodFieldOf.
  DemodField f = DemodFieldOf(*state, request->Id);
  if (f.field == nullptr) return STATUS_UNSUCCESSFUL;
  if (f.moduleId != 0) {
    // The demodulator's own value replaces the stored one.
    FrontEndRecord* fe = FrontEndOf(state, irp);
    if (fe == nullptr) return STATUS_UNSUCCESSFUL;
    AcquireUsageForIrp(irp, kUsageModuleDigital);
    // The module writes straight into the state field, so a successful read also replaces the
    // stored value a later tune would send.
    if (fe->module->GetDemodInfo(f.moduleId, f.field, sizeof *f.field) != Status::Ok)
      return STATUS_UNSUCCESSFUL;
  }
  return Answer(irp, data, *f.field);
}

template <class S>
NTSTATUS DemodSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  S* state = StateOf<S>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  DemodField f = DemodFieldOf(*state, request->Id);
  uint32_t value = ValueOf(data);
  // The value is checked or converted before storing; a refused value leaves the field and the
  // pending flag untouched.
  if (f.field == nullptr || !DemodValue(*state, request->Id, &value)) return STATUS_UNSUCCESSFUL;
  *f.field = value;
  state->changesPending = 1;
  return STATUS_SUCCESS;
}

NTSTATUS AutodemodulateGet(PIRP irp, PKSIDENTIFIER, PVOID) {
  // Start and stop do nothing but confirm the DVB-T state exists.
  return StateOf<DvbtTuningState>(irp) != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// --- KSPROPSETID_BdaDiseqCommand ---------------------------------------------------
enum DiseqcId : ULONG {
  // Property ids within the DiSEqC command set as this filter lays them out; the four settings
  // come first, then send and response.
  kDiseqcEnable = 0,
  kDiseqcLnbSource = 1,
  kDiseqcUseToneBurst = 2,
  kDiseqcRepeats = 3,
  kDiseqcSend = 4,
  kDiseqcResponse = 5,
};

uint32_t* DiseqcField(DvbsTuningState& s, ULONG id) {
  switch (id) {
    case kDiseqcEnable:
      // Only the four stored settings have fields; send and response have their own handlers and
      // yield null here.
      return &s.request.diseqcEnable;
    case kDiseqcLnbSource:
      return &s.request.diseqcLnbSource;
    case kDiseqcUseToneBurst:
      return &s.request.diseqcUseToneBurst;
    case kDiseqcRepeats:
      return &s.request.diseqcRepeatCount;
    default:
      return nullptr;
  }
}

NTSTATUS DiseqcGet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  // Unlike the other gets, DiSEqC reads are refused while the front end has no power.
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  uint32_t* field = DiseqcField(*state, request->Id);
  if (field == nullptr) return STATUS_UNSUCCESSFUL;
  return Answer(irp, data, *field);
}

// Stored without marking changes pending.
NTSTATUS DiseqcSet(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  uint32_t* field = DiseqcField(*state, request->Id);
  if (field == nullptr) return STATUS_UNSUCCESSFUL;
  *field = ValueOf(data);
  return STATUS_SUCCESS;
}

// A u32 length and eight u32 words, one command byte in the low 8 bits of
// each.
struct DiseqcCommand {
  // Number of words to send; more than kMaxDiseqcBytes is refused.
  uint32_t length;
  // Only the low byte of each word is sent. Example: 0x1FF is sent as 0xFF.
  uint32_t words[kMaxDiseqcBytes];
};
// 4 bytes of length plus 8 words of 4 bytes; the send item's MinData is sizeof(DiseqcCommand), so
// the copy below never reads past the checked size.
static_assert(sizeof(DiseqcCommand) == 36);

NTSTATUS DiseqcSend(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  DiseqcCommand command;
  std::memcpy(&command, data, sizeof command);
  if (command.length > kMaxDiseqcBytes) return STATUS_UNSUCCESSFUL;
  DiseqcMessage message{};
  // Repeat count comes from the stored setting, so it must be set before the send to take effect.
  message.repeatCount = state->request.diseqcRepeatCount;
  for (uint32_t i = 0; i < command.length; ++i) message.bytes[i] = uint8_t(command.words[i]);
  // Length 0 passes the check and sends an empty message.
  message.length = uint8_t(command.length);
  FrontEndRecord* fe = FrontEndOf(state, irp);
  if (fe == nullptr) return STATUS_UNSUCCESSFUL;
  // Sent at once through the module, not at the next change check, and without claiming module
  // usage first.
  if (fe->module->SetProperty(kFrontEndPropertyDiseqcMessage, &message, sizeof message) != Status::Ok) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// No module reads DiSEqC replies back; the record is a fixed one: a length
// of 8, a zero word, then the eight words 0, 17, ..., 119.
NTSTATUS DiseqcResponse(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* state = StateOf<DvbsTuningState>(irp);
  if (state == nullptr || data == nullptr || state->HasFrontEndPower(irp) == 0) return STATUS_UNSUCCESSFUL;
  // Ten words, 40 bytes, which matches the MinData of 40 given for the response item.
  uint32_t reply[2 + kMaxDiseqcBytes] = {kMaxDiseqcBytes, 0};
  for (uint32_t i = 0; i < kMaxDiseqcBytes; ++i) reply[2 + i] = i * kDiseqcReplyStep;
  std::memcpy(data, reply, sizeof reply);
  // Reports all 40 bytes written; the buffer is at least that size by the item's MinData.
  irp->IoStatus.Information = sizeof reply;
  return STATUS_SUCCESS;
}

// --- output pin intersection ----------------------------------------------------------
// The caller's range, whole, as the format.
NTSTATUS IntersectTransport(PVOID, PIRP irp, PKSP_PIN, PKSDATARANGE dataRange, PKSDATARANGE, ULONG bufferSize,
                            PVOID data, PULONG dataSize) {
  if (irp == nullptr || dataRange == nullptr || dataSize == nullptr) return STATUS_UNSUCCESSFUL;
  // A zero-size buffer is a size query: the needed size is returned with STATUS_BUFFER_OVERFLOW.
  if (bufferSize == 0) {
    *dataSize = kDataRangeSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Exactly one range's room: any other size is refused.
  if (bufferSize != kDataRangeSize || data == nullptr) return STATUS_BUFFER_TOO_SMALL;
  // A caller range shorter than a KSDATARANGE cannot be copied whole, so it does not match.
  if (dataRange->FormatSize < kDataRangeSize) return STATUS_NO_MATCH;
  // The caller's range is handed back as the format; the pin's own range is not consulted.
  std::memcpy(data, dataRange, kDataRangeSize);
  *dataSize = kDataRangeSize;
  return STATUS_SUCCESS;
}

// --- create and close -----------------------------------------------------------------------
template <class S>
NTSTATUS Create(PKSFILTER filter, PIRP irp) {
  auto* context = new CBdaTunerFilter();
  // Allocation failure is the only case reported as STATUS_INSUFFICIENT_RESOURCES; every other
  // failure returns STATUS_UNSUCCESSFUL.
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Requires BDA filter set-up, a device for the filter, and a context that has no settings yet.
  bool ok = NT_SUCCESS(BdaInitFilter(filter, nullptr)) && context->GetDevice(filter) != nullptr &&
            context->settings == nullptr;
  // ATSC and DVB-T claim usage here, before the reference check and allocation; the others claim
  // it after.
  if (ok && Traits<S>::usageFirst) {
    ok = context->AcquireUsage(kUsageModuleDigital, filter) == Status::Ok;
  }
  const GUID* reference = filter->Descriptor != nullptr ? filter->Descriptor->ReferenceGuid : nullptr;
  // A missing descriptor or reference GUID fails creation, as does a GUID marking no front end.
  ok = ok && reference != nullptr && reference->Data4[7] != kNoFrontEnd;
  if (ok) {
    context->settings = new S();
    if (context->settings == nullptr) {
      ok = false;
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (ok && !Traits<S>::usageFirst) {
    ok = context->AcquireUsage(kUsageModuleDigital, filter) == Status::Ok;
  }
  (void)irp;
  if (!ok) {
    // On any failure the half-built context is deleted and the filter is left without one.
    delete context;
    filter->Context = nullptr;
    return status;
  }
  // Only a fully built context is published, so handlers that reach settings through the filter
  // never see a partial one.
  filter->Context = context;
  return STATUS_SUCCESS;
}

template <class S>
NTSTATUS Close(PKSFILTER filter, PIRP) {
  auto* context = static_cast<CBdaTunerFilter*>(filter->Context);
  // Checked before the context is deleted.
  const bool deviceGone = KsGetDevice(filter) == nullptr || KsGetDevice(filter)->Context == nullptr;
  delete context;
  filter->Context = nullptr;
  // Only DVB-T reports a failure when the device or its context is gone; the context is deleted in
  // every case.
  return std::is_same_v<S, DvbtTuningState> && deviceGone ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// --- automation tables --------------------------------------------------------------------
constexpr ULONG kNodeProperty = sizeof(KSP_NODE);

// Node properties by default: one ULONG of data and a KSP_NODE header; callers override both where
// a property differs.
constexpr KSPROPERTY_ITEM Item(ULONG id, PFNKSHANDLER get, PFNKSHANDLER set, ULONG minData = sizeof(ULONG),
                               ULONG minProperty = kNodeProperty) {
  return KSPROPERTY_ITEM{.PropertyId = id,
                         .GetPropertyHandler = get,
                         .MinProperty = minProperty,
                         .MinData = minData,
                         .SetPropertyHandler = set};
}

template <class S>
constexpr KSMETHOD_ITEM kChangeSync[] = {
    {.MethodId = KSMETHOD_BDA_START_CHANGES,
     .MethodHandler = &StartChanges<S>,
     .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_CHECK_CHANGES,
     .MethodHandler = &CheckChanges<S>,
     .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_COMMIT_CHANGES, .MethodHandler = &CommitChanges, .MinMethod = sizeof(KSMETHOD)},
    {.MethodId = KSMETHOD_BDA_GET_CHANGE_STATE,
     .MethodHandler = &GetChangeState,
     .MinMethod = sizeof(KSMETHOD),
     .Flags = KSMETHOD_TYPE_READ},
};
template <class S>
constexpr KSMETHOD_SET kFilterMethods[] = {
    {.Set = &KSMETHODSETID_BdaChangeSync, .MethodsCount = 4, .MethodItem = kChangeSync<S>}};
template <class S>
constexpr KSAUTOMATION_TABLE kFilterAutomation = {
    .MethodSetsCount = 1, .MethodItemSize = sizeof(KSMETHOD_ITEM), .MethodSets = kFilterMethods<S>};

template <class S>
constexpr KSPROPERTY_ITEM kSignalItems[] = {
    Item(KSPROPERTY_BDA_SIGNAL_STRENGTH, &SignalGet<S>, nullptr),
    Item(KSPROPERTY_BDA_SIGNAL_QUALITY, &SignalGet<S>, nullptr),
    Item(KSPROPERTY_BDA_SIGNAL_PRESENT, &SignalGet<S>, nullptr),
    Item(KSPROPERTY_BDA_SIGNAL_LOCKED, &SignalGet<S>, nullptr),
    Item(KSPROPERTY_BDA_SAMPLE_TIME, &SignalGet<S>, nullptr),
};

// Node 0: the RF tuner.
const KSPROPERTY_ITEM kAtscFrequencyItems[] = {
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY, &LastFrequencyGet<AtscTuningState>, &AtscFrequencySet),
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, &MultiplierGet<AtscTuningState>,
         &MultiplierSet<AtscTuningState>),
};
const KSPROPERTY_ITEM kDvbtFrequencyItems[] = {
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY, &LastFrequencyGet<DvbtTuningState>, &DvbtFrequencySet),
    Item(KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, nullptr, &DvbtBandwidthSet),
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, &MultiplierGet<DvbtTuningState>,
         &MultiplierSet<DvbtTuningState>),
};
const KSPROPERTY_ITEM kDvbcFrequencyItems[] = {
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY, &DvbcFrequencyGet, &DvbcFrequencySet),
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, &MultiplierGet<DvbcTuningState>,
         &MultiplierSet<DvbcTuningState>),
};
const KSPROPERTY_ITEM kDvbsFrequencyItems[] = {
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY, &DvbsFrequencyGet, &DvbsStoreSet),
    Item(KSPROPERTY_BDA_RF_TUNER_POLARITY, nullptr, &DvbsPolaritySet),
    Item(KSPROPERTY_BDA_RF_TUNER_RANGE, nullptr, &DvbsRangeSet),
    Item(KSPROPERTY_BDA_RF_TUNER_TRANSPONDER, nullptr, &DvbsStoreSet),
    Item(KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, nullptr, &DvbsStoreSet),
    Item(KSPROPERTY_BDA_RF_TUNER_FREQUENCY_MULTIPLIER, &MultiplierGet<DvbsTuningState>,
         &MultiplierSet<DvbsTuningState>),
};
const KSPROPERTY_ITEM kLnbItems[] = {
    Item(KSPROPERTY_BDA_LNB_LOF_LOW_BAND, nullptr, &DvbsStoreSet),
    Item(KSPROPERTY_BDA_LNB_LOF_HIGH_BAND, nullptr, &DvbsStoreSet),
    Item(KSPROPERTY_BDA_LNB_SWITCH_FREQUENCY, nullptr, &DvbsStoreSet),
};
const KSPROPERTY_ITEM kDiseqcItems[] = {
    Item(kDiseqcEnable, &DiseqcGet, &DiseqcSet),
    Item(kDiseqcLnbSource, &DiseqcGet, &DiseqcSet),
    Item(kDiseqcUseToneBurst, &DiseqcGet, &DiseqcSet),
    Item(kDiseqcRepeats, &DiseqcGet, &DiseqcSet),
    Item(kDiseqcSend, nullptr, &DiseqcSend, sizeof(DiseqcCommand)),
    Item(kDiseqcResponse, &DiseqcResponse, nullptr, 40),
};

// Pairs a standard's frequency items with its signal stats; DVB-S has more sets and is built by
// hand below.
template <class S, const KSPROPERTY_ITEM* Items, ULONG Count>
constexpr KSPROPERTY_SET kTunerNodeSets[] = {
    {.Set = &KSPROPSETID_BdaFrequencyFilter, .PropertiesCount = Count, .PropertyItem = Items},
    {.Set = &KSPROPSETID_BdaSignalStats, .PropertiesCount = 5, .PropertyItem = kSignalItems<S>},
};
// DVB-S adds LNB and DiSEqC sets to the tuner node, four sets in all.
const KSPROPERTY_SET kDvbsTunerNodeSets[] = {
    {.Set = &KSPROPSETID_BdaFrequencyFilter,
     .PropertiesCount = std::size(kDvbsFrequencyItems),
     .PropertyItem = kDvbsFrequencyItems},
    {.Set = &KSPROPSETID_BdaSignalStats, .PropertiesCount = 5, .PropertyItem = kSignalItems<DvbsTuningState>},
    {.Set = &KSPROPSETID_BdaLNBInfo, .PropertiesCount = std::size(kLnbItems), .PropertyItem = kLnbItems},
    {.Set = &KSPROPSETID_BdaDiseqCommand,
     .PropertiesCount = std::size(kDiseqcItems),
     .PropertyItem = kDiseqcItems},
};

constexpr KSAUTOMATION_TABLE PropertyTable(const KSPROPERTY_SET* sets, ULONG count) {
  return KSAUTOMATION_TABLE{
      .PropertySetsCount = count, .PropertyItemSize = sizeof(KSPROPERTY_ITEM), .PropertySets = sets};
}

const KSAUTOMATION_TABLE kAtscTunerNode =
    PropertyTable(kTunerNodeSets<AtscTuningState, kAtscFrequencyItems, std::size(kAtscFrequencyItems)>, 2);
const KSAUTOMATION_TABLE kDvbtTunerNode =
    PropertyTable(kTunerNodeSets<DvbtTuningState, kDvbtFrequencyItems, std::size(kDvbtFrequencyItems)>, 2);
const KSAUTOMATION_TABLE kDvbcTunerNode =
    PropertyTable(kTunerNodeSets<DvbcTuningState, kDvbcFrequencyItems, std::size(kDvbcFrequencyItems)>, 2);
const KSAUTOMATION_TABLE kDvbsTunerNode = PropertyTable(kDvbsTunerNodeSets, std::size(kDvbsTunerNodeSets));

// Node 1 (and node 2 of the digital-cable filter): the demodulator.
template <class S>
constexpr KSPROPERTY_ITEM Demod(ULONG id) {
  return Item(id, &DemodGet<S>, &DemodSet<S>);
}
const KSPROPERTY_ITEM kAtscDemodItems[] = {Demod<AtscTuningState>(KSPROPERTY_BDA_MODULATION_TYPE)};
const KSPROPERTY_ITEM kDvbtDemodItems[] = {
    Demod<DvbtTuningState>(KSPROPERTY_BDA_MODULATION_TYPE),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_INNER_FEC_TYPE),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_INNER_FEC_RATE),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_OUTER_FEC_TYPE),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_OUTER_FEC_RATE),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_SPECTRAL_INVERSION),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_GUARD_INTERVAL),
    Demod<DvbtTuningState>(KSPROPERTY_BDA_TRANSMISSION_MODE),
};
template <class S>
constexpr KSPROPERTY_ITEM kCableOrSatelliteDemodItems[] = {
    Demod<S>(KSPROPERTY_BDA_MODULATION_TYPE),    Demod<S>(KSPROPERTY_BDA_INNER_FEC_TYPE),
    Demod<S>(KSPROPERTY_BDA_INNER_FEC_RATE),     Demod<S>(KSPROPERTY_BDA_OUTER_FEC_TYPE),
    Demod<S>(KSPROPERTY_BDA_OUTER_FEC_RATE),     Demod<S>(KSPROPERTY_BDA_SYMBOL_RATE),
    Demod<S>(KSPROPERTY_BDA_SPECTRAL_INVERSION),
};
const KSPROPERTY_ITEM kAutodemodulateItems[] = {
    Item(KSPROPERTY_BDA_AUTODEMODULATE_START, &AutodemodulateGet, nullptr, 0, sizeof(KSPROPERTY)),
    Item(KSPROPERTY_BDA_AUTODEMODULATE_STOP, &AutodemodulateGet, nullptr, 0, sizeof(KSPROPERTY)),
};

const KSPROPERTY_SET kAtscDemodSets[] = {{.Set = &KSPROPSETID_BdaDigitalDemodulator,
                                          .PropertiesCount = std::size(kAtscDemodItems),
                                          .PropertyItem = kAtscDemodItems}};
const KSPROPERTY_SET kDvbtDemodSets[] = {
    {.Set = &KSPROPSETID_BdaDigitalDemodulator,
     .PropertiesCount = std::size(kDvbtDemodItems),
     .PropertyItem = kDvbtDemodItems},
    {.Set = &KSPROPSETID_BdaAutodemodulate,
     .PropertiesCount = std::size(kAutodemodulateItems),
     .PropertyItem = kAutodemodulateItems},
};
const KSPROPERTY_SET kDvbcDemodSets[] = {{.Set = &KSPROPSETID_BdaDigitalDemodulator,
                                          .PropertiesCount = 7,
                                          .PropertyItem = kCableOrSatelliteDemodItems<DvbcTuningState>}};
const KSPROPERTY_SET kDvbsDemodSets[] = {{.Set = &KSPROPSETID_BdaDigitalDemodulator,
                                          .PropertiesCount = 7,
                                          .PropertyItem = kCableOrSatelliteDemodItems<DvbsTuningState>}};
const KSAUTOMATION_TABLE kAtscDemodNode = PropertyTable(kAtscDemodSets, std::size(kAtscDemodSets));
const KSAUTOMATION_TABLE kDvbtDemodNode = PropertyTable(kDvbtDemodSets, std::size(kDvbtDemodSets));
const KSAUTOMATION_TABLE kDvbcDemodNode = PropertyTable(kDvbcDemodSets, std::size(kDvbcDemodSets));
const KSAUTOMATION_TABLE kDvbsDemodNode = PropertyTable(kDvbsDemodSets, std::size(kDvbsDemodSets));

const KSNODE_DESCRIPTOR kAtscNodes[] = {
    {.AutomationTable = &kAtscTunerNode, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kAtscDemodNode, .Type = &KSNODE_BDA_8VSB_DEMODULATOR}};
// The added QAM node shares the ATSC demodulator automation, so both demodulator nodes read and
// write the same stored modulation.
const KSNODE_DESCRIPTOR kAtscDcNodes[] = {
    {.AutomationTable = &kAtscTunerNode, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kAtscDemodNode, .Type = &KSNODE_BDA_8VSB_DEMODULATOR},
    {.AutomationTable = &kAtscDemodNode, .Type = &KSNODE_BDA_QAM_DEMODULATOR}};
const KSNODE_DESCRIPTOR kDvbtNodes[] = {
    {.AutomationTable = &kDvbtTunerNode, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kDvbtDemodNode, .Type = &KSNODE_BDA_COFDM_DEMODULATOR}};
const KSNODE_DESCRIPTOR kDvbcNodes[] = {
    {.AutomationTable = &kDvbcTunerNode, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kDvbcDemodNode, .Type = &KSNODE_BDA_QAM_DEMODULATOR}};
const KSNODE_DESCRIPTOR kDvbsNodes[] = {
    {.AutomationTable = &kDvbsTunerNode, .Type = &KSNODE_BDA_RF_TUNER},
    {.AutomationTable = &kDvbsDemodNode, .Type = &KSNODE_BDA_QPSK_DEMODULATOR}};

// --- pins, connections, descriptors ------------------------------------------------------
constexpr ULONG kPinFlags = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                            KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT | KSPIN_FLAG_FIXED_FORMAT;
const KSDATARANGE kAntennaRange = {.FormatSize = sizeof(KSDATARANGE),
                                   .MajorFormat = KSDATAFORMAT_TYPE_BDA_ANTENNA,
                                   .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                                   .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
const KSDATARANGE kTransportRange = {.FormatSize = sizeof(KSDATARANGE),
                                     .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                                     .SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT,
                                     .Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT};
const PKSDATARANGE kAntennaRanges[] = {const_cast<PKSDATARANGE>(&kAntennaRange)};
const PKSDATARANGE kTransportRanges[] = {const_cast<PKSDATARANGE>(&kTransportRange)};
// Ties the transport pin to the medium named by kMediumBdaTransport.
const KSPIN_MEDIUM kTransportMedium[] = {{kMediumBdaTransport, 0, 0}};

constexpr KSPIN_DESCRIPTOR_EX Antenna(KSPIN_COMMUNICATION communication) {
  return KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.DataRangesCount = 1,
                                               .DataRanges = kAntennaRanges,
                                               .DataFlow = KSPIN_DATAFLOW_IN,
                                               .Communication = communication},
                             .Flags = kPinFlags,
                             .InstancesPossible = 1,
                             .InstancesNecessary = 1};
}
constexpr KSPIN_DESCRIPTOR_EX Transport(KSPIN_COMMUNICATION communication) {
  return KSPIN_DESCRIPTOR_EX{.PinDescriptor = {.MediumsCount = 1,
                                               .Mediums = kTransportMedium,
                                               .DataRangesCount = 1,
                                               .DataRanges = kTransportRanges,
                                               .DataFlow = KSPIN_DATAFLOW_OUT,
                                               .Communication = communication,
                                               .Category = &PINNAME_BDA_TRANSPORT,
                                               .Name = &PINNAME_BDA_TRANSPORT},
                             .Flags = kPinFlags,
                             .InstancesPossible = 1,
                             .InstancesNecessary = 1,
                             .IntersectHandler = &IntersectTransport};
}
// Both pins take either communication role; DVB-T alone declares the antenna a sink and the
// transport a source.
const KSPIN_DESCRIPTOR_EX kPins[] = {Antenna(KSPIN_COMMUNICATION_BOTH), Transport(KSPIN_COMMUNICATION_BOTH)};
const KSPIN_DESCRIPTOR_EX kDvbtPins[] = {Antenna(KSPIN_COMMUNICATION_SINK),
                                         Transport(KSPIN_COMMUNICATION_SOURCE)};

// Filter pin 0 enters the tuner (node 0), the tuner feeds the demodulator (node 1), and the
// demodulator feeds filter pin 1.
const KSTOPOLOGY_CONNECTION kConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, KSFILTER_NODE, 1}};
// Adds a parallel branch from the tuner through node 2 to filter pin 1, five connections in all.
const KSTOPOLOGY_CONNECTION kAtscDcConnections[] = {
    {KSFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, KSFILTER_NODE, 1}, {0, 0, 2, 1}, {2, 0, KSFILTER_NODE, 1}};
const GUID kCategories[] = {KSCATEGORY_BDA_NETWORK_TUNER};

template <class S>
constexpr KSFILTER_DISPATCH kDispatch = {.Create = &Create<S>, .Close = &Close<S>};

template <class S>
constexpr KSFILTER_DESCRIPTOR Descriptor(const GUID* reference, const KSPIN_DESCRIPTOR_EX* pins,
                                         const KSNODE_DESCRIPTOR* nodes, ULONG nodeCount,
                                         const KSTOPOLOGY_CONNECTION* connections, ULONG connectionCount) {
  // Every filter uses the standard's change-sync methods and dispatch, so Create and Close
  // allocate and free its state type.
  return KSFILTER_DESCRIPTOR{.Dispatch = &kDispatch<S>,
                             .AutomationTable = &kFilterAutomation<S>,
                             .Version = KSFILTER_DESCRIPTOR_VERSION,
                             .Flags = 0,
                             .ReferenceGuid = reference,
                             .PinDescriptorsCount = 2,
                             .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
                             .PinDescriptors = pins,
                             .CategoriesCount = 1,
                             .Categories = kCategories,
                             .NodeDescriptorsCount = nodeCount,
                             .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
                             .NodeDescriptors = nodes,
                             .ConnectionsCount = connectionCount,
                             .Connections = connections};
}

// A joint at connection index 1, the tuner-to-demodulator link, is where the BDA library splits
// the pair into the tuner's and demodulator's parts.
const ULONG kJoints[] = {1};
// Pairs antenna pin 0 with transport pin 1, exactly one each way.
const BDA_PIN_PAIRING kPairing[] = {{.ulInputPin = 0,
                                     .ulOutputPin = 1,
                                     .ulcMaxInputsPerOutput = 1,
                                     .ulcMinInputsPerOutput = 1,
                                     .ulcMaxOutputsPerInput = 1,
                                     .ulcMinOutputsPerInput = 1,
                                     .ulcTopologyJoints = 1,
                                     .pTopologyJoints = kJoints}};

}  // namespace

// Node and connection counts are passed as literals and must match the arrays given.
const KSFILTER_DESCRIPTOR kAtscTunerFilterDescriptor =
    Descriptor<AtscTuningState>(&kRefAtscTuner, kPins, kAtscNodes, 2, kConnections, 3);
const KSFILTER_DESCRIPTOR kAtscDcTunerFilterDescriptor =
    Descriptor<AtscTuningState>(&kRefAtscDcTuner, kPins, kAtscDcNodes, 3, kAtscDcConnections, 5);
const KSFILTER_DESCRIPTOR kDvbtTunerFilterDescriptor =
    Descriptor<DvbtTuningState>(&kRefDvbtTuner, kDvbtPins, kDvbtNodes, 2, kConnections, 3);
const KSFILTER_DESCRIPTOR kDvbcTunerFilterDescriptor =
    Descriptor<DvbcTuningState>(&kRefDvbcTuner, kPins, kDvbcNodes, 2, kConnections, 3);
const KSFILTER_DESCRIPTOR kDvbsTunerFilterDescriptor =
    Descriptor<DvbsTuningState>(&kRefDvbsTuner, kPins, kDvbsNodes, 2, kConnections, 3);

// Each template offers its filter with the single antenna-to-transport pairing.
const BDA_FILTER_TEMPLATE kAtscTunerTemplate = {&kAtscTunerFilterDescriptor, 1, kPairing};
const BDA_FILTER_TEMPLATE kAtscDcTunerTemplate = {&kAtscDcTunerFilterDescriptor, 1, kPairing};
const BDA_FILTER_TEMPLATE kDvbtTunerTemplate = {&kDvbtTunerFilterDescriptor, 1, kPairing};
const BDA_FILTER_TEMPLATE kDvbcTunerTemplate = {&kDvbcTunerFilterDescriptor, 1, kPairing};
const BDA_FILTER_TEMPLATE kDvbsTunerTemplate = {&kDvbsTunerFilterDescriptor, 1, kPairing};
