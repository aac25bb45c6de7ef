#include "driver/entry/testing/proxy_card_bed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "driver/device/front_end_power.h"
#include "driver/entry/testing/analog_capture_rig.h"
#include "platform/ks/ksmedia_tv.h"
#include "platform/ksproxy/ks_link_client.h"

namespace proxy_card {

namespace {
// Copies the GUID's 16 in-memory bytes as they lie, so the field byte order is the host layout the
// proxy side also reads.
ksproxy::Guid16 Bytes16(const GUID& g) {
  ksproxy::Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}
constexpr uint32_t kStrengthQuery = 2;
// Tune-record kind that Tunes reports, alongside FM tunes.
constexpr uint32_t kAnalogKind = 32;
}  // namespace

const ksproxy::Guid16 kCrossbarSet = Bytes16(PROPSETID_VIDCAP_CROSSBAR);
const ksproxy::Guid16 kTunerSet = Bytes16(PROPSETID_TUNER);
const ksproxy::Guid16 kYuy2 = Bytes16(MEDIASUBTYPE_YUY2);
const ksproxy::Guid16 kPcm = Bytes16(KSDATAFORMAT_SUBTYPE_PCM);
const ksproxy::Guid16 kVideoInfo = Bytes16(KSDATAFORMAT_SPECIFIER_VIDEOINFO);
const ksproxy::Guid16 kVbiInfo = Bytes16(KSDATAFORMAT_SPECIFIER_VBI);

// Owned through machine_. The world must outlive the rig and client, so the destructor resets
// those first and the world last.
struct ProxyCardBed::Machine {
  bool realTime = false;
  std::unique_ptr<KernelWorld> world;
  std::unique_ptr<device_rig::Rig> rig;
  std::unique_ptr<KsClient> client;
  size_t card = 0;
};

namespace {
// Holds the machine for the bed's own calls in real time (in virtual time
// the test's thread holds it already).
struct Enter {
  // In virtual time the scope stays empty and nothing is attached.
  explicit Enter(bool realTime) {
    if (realTime) scope.emplace("bed");
  }
  std::optional<KernelAttachScope> scope;
};
}  // namespace

ProxyCardBed::ProxyCardBed(bool realTime) : machine_(std::make_unique<Machine>()) {
  machine_->realTime = realTime;
  KernelWorldOptions options;
  if (realTime) {
    options.realTime = true;
    options.attachCreator = false;
  }
  machine_->world = std::make_unique<KernelWorld>(options);
  Enter enter(realTime);
  KsResetOptions();
  device_rig::ResetStandIns();
  machine_->rig = std::make_unique<device_rig::Rig>(*machine_->world);
}

// The world is reset outside the Enter block because the scope is attached to that world.
ProxyCardBed::~ProxyCardBed() {
  g_mceVariant = 0;
  {
    Enter enter(machine_->realTime);
    machine_->client.reset();
    machine_->rig.reset();
    KsLiveObjects live = KsLiveObjectCount();
    if (!live.Empty()) ADD_FAILURE() << "kernel-streaming objects left: " << live.Describe();
    for (const auto& e : machine_->world->TakeErrors()) ADD_FAILURE() << e;
    KernelLeftovers left = machine_->world->Leftovers();
    if (!left.Empty()) ADD_FAILURE() << left.detail;
    KsResetOptions();
  }
  machine_->world.reset();
}

bool ProxyCardBed::StartModuleCard(uint16_t typeCode) {
  Enter enter(machine_->realTime);
  // A failed driver load is reported as false rather than asserted.
  if (machine_->rig->loadStatus != STATUS_SUCCESS) return false;
  // The front end answers television caps (NTSC-M and PAL-B/G, 55 to 801 MHz)
  // and FM radio (87.5 to 108 MHz).
  fake_frontend::Fake().modeCaps[kFrontEndAnalogTv] = {
      55250000, 801250000, 62500, 120, KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_B, 0, 1};
  fake_frontend::Fake().modeCaps[kFrontEndFm] = {87500000, 108000000, 50000, 120, 0, 0, 1};
  // With a single card on the rig, it takes the first bus place.
  machine_->card = machine_->rig->Add({sim::boards::ModuleBoard(typeCode)});
  // These zeroed AnlgVideoCap settings match StartAnalogCard's, so no mute follows a channel
  // change or Run.
  const std::string settings =
      machine_->rig->Pnp().DriverKey(machine_->rig->cards[machine_->card].pnp) + "\\AnlgVideoCap";
  machine_->world->SetRegistryDword(settings, "MuteVideoInChannelChange", 0);
  machine_->world->SetRegistryDword(settings, "EarlyMuteNumber", 0);
  machine_->world->SetRegistryDword(settings, "EarlyCheckWindow", 0);
  if (machine_->rig->Start(machine_->card) != STATUS_SUCCESS) return false;
  // The client is created only after the start succeeds; the Open methods depend on it.
  machine_->client = std::make_unique<KsClient>("graph", true);
  return true;
}

namespace {
// Takes the first link of the category. A missing link or a failed open is recorded as a non-fatal
// failure and returns null, so the test keeps running.
std::unique_ptr<ksproxy::KsLinkFilter> OpenFirst(KsClient* client, const GUID& category) {
  if (client == nullptr) return nullptr;
  std::vector<std::string> links = client->Interfaces(category);
  if (links.empty()) {
    ADD_FAILURE() << "no filter of the category";
    return nullptr;
  }
  int32_t status = 0;
  auto link = ksproxy::OpenKsLinkFilter(*client, links[0], &status);
  if (link == nullptr) ADD_FAILURE() << "open: status " << std::hex << status;
  return link;
}
}  // namespace

std::unique_ptr<ksproxy::KsLinkFilter> ProxyCardBed::OpenCrossbar() {
  return OpenFirst(machine_->client.get(), KSCATEGORY_CROSSBAR);
}
std::unique_ptr<ksproxy::KsLinkFilter> ProxyCardBed::OpenTvTuner() {
  return OpenFirst(machine_->client.get(), KSCATEGORY_TVTUNER);
}
std::unique_ptr<ksproxy::KsLinkFilter> ProxyCardBed::OpenTvAudio() {
  return OpenFirst(machine_->client.get(), KSCATEGORY_TVAUDIO);
}
// Matches the card by PCI device number and friendly-name suffix. An empty match returns null
// without recording a failure, and the open status is discarded.
std::unique_ptr<ksproxy::KsLinkFilter> ProxyCardBed::OpenAnalogCapture() {
  if (machine_->client == nullptr) return nullptr;
  const std::string link = analog_capture_rig::FindLink(
      *machine_->client, machine_->rig->cards[machine_->card].pciDevice, " Analog Capture");
  return link.empty() ? nullptr : ksproxy::OpenKsLinkFilter(*machine_->client, link, nullptr);
}

void ProxyCardBed::SetRegistryString(const std::string& key, const std::string& name,
                                     const std::string& value) {
  machine_->world->SetRegistryString(key, name, value);
}

void ProxyCardBed::SetRegistryBinary(const std::string& key, const std::string& name,
                                     const std::vector<uint8_t>& value) {
  machine_->world->SetRegistryValue(key, name, REG_BINARY, value);
}

std::optional<std::vector<uint8_t>> ProxyCardBed::RegistryValue(const std::string& key,
                                                                const std::string& name) {
  auto value = machine_->world->GetRegistryValue(key, name);
  if (!value) return std::nullopt;
  return value->data;
}

// ProcessorPolicyPath fills a 200-byte buffer with a path relative to the Control key; it is then
// prefixed with that root.
std::string ProxyCardBed::ProcessorPolicyKey(uint32_t index) {
  char path[200];
  ProcessorPolicyPath(index, path, sizeof path);
  return std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\") + path;
}

// Only modules still alive are read. The frequency is the record's first word, and the standard
// comes from bytes 8 to 11 when the record has at least 12 bytes. An 8-byte record, for example,
// keeps Tune's default standard.
std::vector<ProxyCardBed::Tune> ProxyCardBed::Tunes() const {
  Enter enter(machine_->realTime);
  std::vector<Tune> out;
  for (const fake_frontend::ModuleRecord& m : fake_frontend::Fake().modules) {
    if (!m.alive) continue;
    for (const fake_frontend::TuneRecord& t : m.tunes) {
      if (t.kind != kAnalogKind && t.kind != kFrontEndFm) continue;
      Tune tune;
      tune.frequency = t.FirstWord();
      if (t.bytes.size() >= 12) std::memcpy(&tune.standard, t.bytes.data() + 8, 4);
      out.push_back(tune);
    }
  }
  return out;
}

void ProxyCardBed::SetSignalStrength(int32_t strength) {
  Enter enter(machine_->realTime);
  // A result of 0 with the value makes the strength query answer `strength`.
  fake_frontend::Fake().statusResults[kStrengthQuery] = 0;
  fake_frontend::Fake().statusValues[kStrengthQuery] = strength;
}

bool ProxyCardBed::ProcessorPowerOverridden() const {
  Enter enter(machine_->realTime);
  CCaptureDevice* device = machine_->rig->Context(machine_->card);
  // False once the device context is gone, for example after removal, or when no processor-power
  // record exists.
  return device != nullptr && device->processorPower != nullptr && device->processorPower->overridden != 0;
}

}  // namespace proxy_card

namespace proxy_card {

void ProxyCardBed::SetMediaCenterVariant(bool mediaCenter) {
  // Set without Enter; the destructor puts it back to 0.
  g_mceVariant = mediaCenter ? 1 : 0;
}

void ProxyCardBed::SetDecoderSettingRange(int32_t minimum, int32_t maximum, int32_t step,
                                          int32_t defaultValue) {
  Enter enter(machine_->realTime);
  // Negative settings are stored in two's complement, so a minimum of -10 becomes 0xFFFFFFF6.
  fake_decoder::Fake().range = {
      1, 0, uint32_t(minimum), uint32_t(maximum), uint32_t(step), uint32_t(defaultValue)};
}

int64_t ProxyCardBed::LastDecoderArgument(const std::string& name) const {
  Enter enter(machine_->realTime);
  const auto& calls = fake_decoder::Fake().calls;
  // Walks from the newest call, so the latest matching call with arguments wins. -1 means no such
  // call, which a last argument of -1 would also return.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->entry == name && !it->args.empty()) return it->args.back();
  }
  return -1;
}

void ProxyCardBed::SetDecoderValue(const std::string& name, int64_t value) {
  Enter enter(machine_->realTime);
  fake_decoder::Fake().values[name] = value;
}

bool ProxyCardBed::HasCrossbar() {
  return machine_->client != nullptr && !machine_->client->Interfaces(KSCATEGORY_CROSSBAR).empty();
}

}  // namespace proxy_card
