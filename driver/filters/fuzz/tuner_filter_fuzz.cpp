#include "driver/filters/fuzz/tuner_filter_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_card.h"
#include "platform/kernel/world.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ks_world.h"

using namespace tuner_bed;

namespace {

// Each kind's sets a request may address; byte 1 picks one modulo the list's length, so the
// trailing GUID_NULL entry can be chosen as well.
const GUID* const kCrossbarSets[] = {&PROPSETID_VIDCAP_CROSSBAR, &KSPROPSETID_Pin, &KSPROPSETID_Topology,
                                     &GUID_NULL};
const GUID* const kTunerSets[] = {&PROPSETID_TUNER, &KSMETHODSETID_BdaChangeSync, &KSPROPSETID_Pin,
                                  &GUID_NULL};
const GUID* const kTvAudioSets[] = {&PROPSETID_VIDCAP_TVAUDIO, &KSPROPSETID_Pin, &GUID_NULL};
const GUID* const kBdaSets[] = {&KSMETHODSETID_BdaChangeSync,   &KSPROPSETID_BdaFrequencyFilter,
                                &KSPROPSETID_BdaSignalStats,    &KSPROPSETID_BdaDigitalDemodulator,
                                &KSPROPSETID_BdaLNBInfo,        &KSPROPSETID_BdaDiseqCommand,
                                &KSPROPSETID_BdaAutodemodulate, &KSPROPSETID_Pin,
                                &KSPROPSETID_Topology,          &GUID_NULL};

// Property flag combinations, chosen by byte 3 modulo 9; the final 0 sends a request that carries
// no type flag at all.
constexpr ULONG kPropertyFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    0,
};
// Method flag combinations, chosen modulo 6 when byte 0 asks for a method; the combination with
// the topology bit makes Run add a node, because Run tests that bit through the property topology
// flag.
constexpr ULONG kMethodFlags[] = {
    KSMETHOD_TYPE_NONE,       KSMETHOD_TYPE_READ,
    KSMETHOD_TYPE_WRITE,      KSMETHOD_TYPE_NONE | KSMETHOD_TYPE_TOPOLOGY,
    KSMETHOD_TYPE_SETSUPPORT, KSMETHOD_TYPE_BASICSUPPORT,
};

// Factory hook handed to TunerCard::Start: it creates the factories of all eight kinds in order,
// each with the same name string and zero, and returns the first failing status without creating
// the factories after it.
NTSTATUS MakeFactories(CCaptureDevice* card, PKSDEVICE device) {
  NTSTATUS(*const makers[])
  (CCaptureDevice*, PKSDEVICE, const char*, uint32_t) = {
      &CreateCrossbarFactory,    &CreateAnalogTunerFactory, &CreateTvAudioFactory,   &CreateAtscTunerFactory,
      &CreateAtscDcTunerFactory, &CreateDvbtTunerFactory,   &CreateDvbcTunerFactory, &CreateDvbsTunerFactory};
  for (auto maker : makers) {
    NTSTATUS s = maker(card, device, "7160", 0);
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

// Maps a harness kind to the interface category its filters are opened under; every kind not
// named, BdaTuner included, falls through the default case to the network tuner category.
const GUID& CategoryOf(TunerFuzzKind kind) {
  switch (kind) {
    case TunerFuzzKind::Crossbar:
      return KSCATEGORY_CROSSBAR;
    case TunerFuzzKind::AnalogTuner:
      return KSCATEGORY_TVTUNER;
    case TunerFuzzKind::TvAudio:
      return KSCATEGORY_TVAUDIO;
    default:
      return KSCATEGORY_BDA_NETWORK_TUNER;
  }
}

// Prints the first error the verifier has gathered and aborts on it, so the fuzzer records the
// current input as a crash.
void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

}  // namespace

TunerFilterFuzz::TunerFilterFuzz(TunerFuzzKind kind) : kind_(kind) {
  world_ = std::make_unique<KernelWorld>();
  TunerCard::ResetStandIns();
  auto& fake = fake_frontend::Fake();
  fake.modeCaps[kFrontEndAnalogTv] = {55250000, 801250000, 62500, 120, 0x1FFFF7, 0, 1};
  fake.modeCaps[kFrontEndFm] = {87500000, 108000000, 50000, 30, 0, 0, 1};
  fake.demodInfo[kDemodInfoAnalogInputs] = {2, 0};
  fake.lockedFrequencies = {211250000, 83250000 + 750000};
  fake.statusValues = {{kSignalStrength, 60}, {kSignalFrequencyOffset, 3}, {kSignalLocked, 1}};
  fake_decoder::Fake().range = {4, 0, 0x73, 0, 0, 1};
  card_ = std::make_unique<TunerCard>();
  FrontEndSetup setup;
  setup.caps = 0x7F;
  if (!card_->Start({setup}, &MakeFactories)) std::abort();
  // Front end 0's power record gets pinBookkeeping set only after the card has started; the final
  // Check aborts if setup itself left verifier errors.
  card_->FrontEnd(0).power->pinBookkeeping = 1;
  OpenAll();
  Check(*world_);
}

// The destructor discards Shutdown's report; the world is destroyed last, after the filters and
// the card.
TunerFilterFuzz::~TunerFilterFuzz() {
  Shutdown();
  world_.reset();
}

// The filter pointers are dropped before the card goes, and the three sources are read only after
// the card is gone, so anything still held at that point shows in the text. An empty string means
// nothing was left.
std::string TunerFilterFuzz::Shutdown() {
  filters_.clear();
  card_.reset();
  std::string left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

// Opens from scratch: both lists are emptied, then one filter is opened per interface the client
// lists for the kind's category. With n interfaces filters_ holds n entries, and n + 1 for TV
// audio, whose interface 0 is opened twice.
void TunerFilterFuzz::OpenAll() {
  filters_.clear();
  card_->handles.clear();
  const size_t count = card_->client->Interfaces(CategoryOf(kind_)).size();
  for (size_t i = 0; i < count; ++i) filters_.push_back(card_->Open(CategoryOf(kind_), i));
  // Two TV audio filters share the monitor.
  if (kind_ == TunerFuzzKind::TvAudio) filters_.push_back(card_->Open(CategoryOf(kind_), 0));
}

// Inputs shorter than the 8-byte header are ignored, as is every input while no filter is open.
void TunerFilterFuzz::Run(const uint8_t* data, size_t size) {
  if (size < 8 || filters_.empty()) return;
  // A value of 3 has no case of its own and is sent as a property request, like 0.
  const uint8_t what = data[0] & 3;
  // Bits 2-7 choose the filter modulo the open count: data[0] = 0x0D gives what 1 (a method) and
  // filter 3 % filters_.size().
  const size_t which = (data[0] >> 2) % filters_.size();
  const bool method = what == 1;
  std::span<const GUID* const> sets;
  switch (kind_) {
    case TunerFuzzKind::Crossbar:
      sets = kCrossbarSets;
      break;
    case TunerFuzzKind::AnalogTuner:
      sets = kTunerSets;
      break;
    case TunerFuzzKind::TvAudio:
      sets = kTvAudioSets;
      break;
    default:
      sets = kBdaSets;
      break;
  }
  KSIDENTIFIER id{};
  id.Set = *sets[data[1] % sets.size()];
  id.Id = data[2];
  id.Flags = method ? kMethodFlags[data[3] % std::size(kMethodFlags)]
                    : kPropertyFlags[data[3] % std::size(kPropertyFlags)];
  const bool topology = (id.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
  // Byte 6 is the low byte and byte 7 the high one: 0x10, 0x05 give 0x0510 = 1296, which wraps to
  // 272.
  const ULONG outputLength = (data[6] | data[7] << 8) % 1024;
  const uint8_t* rest = data + 8;
  const size_t restSize = size - 8;
  // Byte 5 is clamped to the bytes present: with 20 bytes in all and byte 5 at 50, all 12
  // remaining bytes go to the request and the data buffer stays empty.
  const size_t extraSize = std::min<size_t>(data[5], restSize);

  // The request is the identifier, then for topology flags a node id from byte 4 and a zero ULONG,
  // as in KSP_NODE, then the extra bytes; every byte after the extra ones forms the data buffer.
  std::vector<uint8_t> request(sizeof id);
  std::memcpy(request.data(), &id, sizeof id);
  if (topology) {
    const ULONG node[2] = {data[4], 0};
    request.insert(request.end(), reinterpret_cast<const uint8_t*>(node),
                   reinterpret_cast<const uint8_t*>(node) + sizeof node);
  }
  request.insert(request.end(), rest, rest + extraSize);
  std::vector<uint8_t> dataIn(rest + extraSize, rest + restSize);

  KsFilterHandle* filter = filters_[which];
  // A null entry cannot take a request, so it reopens every filter just as what 2 does.
  if (what == 2 || filter == nullptr) {
    OpenAll();
  } else if (method) {
    filter->MethodRaw(request, outputLength, dataIn);
  } else {
    filter->PropertyRaw(request, outputLength, dataIn);
  }
  // The stand-ins' records would grow without end.
  fake_decoder::Fake().calls.clear();
  for (auto& module : fake_frontend::Fake().modules) {
    module.calls.clear();
    module.tunes.clear();
    module.properties.clear();
  }
  // The register logs are cleared for the same reason; Check comes last so that an error raised by
  // this request aborts on this input.
  for (auto& r : card_->registers) r->log.clear();
  Check(*world_);
}

// Built once, on the first call, with that call's kind; later calls reuse it whatever kind they
// pass, and it is never deleted.
int RunTunerFilterFuzz(TunerFuzzKind kind, const uint8_t* data, size_t size) {
  static TunerFilterFuzz* target = new TunerFilterFuzz(kind);
  target->Run(data, size);
  return 0;
}
