#include "driver/core/testing/proxy_card_bed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/core/front_end_power.h"
#include "driver/core/testing/analog_capture_rig.h"
#include "platform/ks/ksmedia_tv.h"
#include "platform/ksproxy/ks_link_client.h"

namespace proxy_card {

namespace {
// Copies the GUID's 16 bytes as they lie in memory, so the proxy's byte form matches the kernel's
// structure byte for byte.
ksproxy::Guid16 Bytes16(const GUID& g) {
  ksproxy::Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}
}  // namespace

const ksproxy::Guid16 kCrossbarSet = Bytes16(PROPSETID_VIDCAP_CROSSBAR);
const ksproxy::Guid16 kTunerSet = Bytes16(PROPSETID_TUNER);
const ksproxy::Guid16 kYuy2 = Bytes16(MEDIASUBTYPE_YUY2);
const ksproxy::Guid16 kVideoInfo = Bytes16(KSDATAFORMAT_SPECIFIER_VIDEOINFO);
const ksproxy::Guid16 kVbiInfo = Bytes16(KSDATAFORMAT_SPECIFIER_VBI);

// Kept behind a pointer so the header needs none of the kernel, rig or client types; card is the
// rig's index of the started card.
struct ProxyCardBed::Machine {
  std::unique_ptr<KernelWorld> world;
  std::unique_ptr<device_rig::Rig> rig;
  std::unique_ptr<KsClient> client;
  size_t card = 0;
};

ProxyCardBed::ProxyCardBed() : machine_(std::make_unique<Machine>()) {
  machine_->world = std::make_unique<KernelWorld>(KernelWorldOptions{});
  KsResetOptions();
  device_rig::ResetStandIns();
  machine_->rig = std::make_unique<device_rig::Rig>(*machine_->world);
}

// The client and rig go first so the objects they hold are released and not counted as left over;
// the world goes last because every check reads it.
ProxyCardBed::~ProxyCardBed() {
  machine_->client.reset();
  machine_->rig.reset();
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) ADD_FAILURE() << "kernel-streaming objects left: " << live.Describe();
  for (const auto& e : machine_->world->TakeErrors()) ADD_FAILURE() << e;
  KernelLeftovers left = machine_->world->Leftovers();
  if (!left.Empty()) ADD_FAILURE() << left.detail;
  KsResetOptions();
  machine_->world.reset();
}

bool ProxyCardBed::StartModuleCard(uint16_t typeCode) {
  // A driver that failed to load gets no card at all.
  if (machine_->rig->loadStatus != STATUS_SUCCESS) return false;
  // The front end answers television caps (NTSC-M and PAL-B/G, 55 to 801 MHz).
  fake_frontend::Fake().modeCaps[kFrontEndAnalogTv] = {
      55250000, 801250000, 62500, 120, KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_B, 0, 1};
  // The front end's analog-TV caps are set above, before the card is added and started, so the
  // tuner sees them when the device starts.
  machine_->card = machine_->rig->Add({sim::boards::ModuleBoard(typeCode)});
  if (machine_->rig->Start(machine_->card) != STATUS_SUCCESS) return false;
  // The client is made only after the card started; until then every Open call gives null.
  machine_->client = std::make_unique<KsClient>("graph", true);
  return true;
}

namespace {
// Takes the first link the client lists for the category. An empty list or a failed open is
// reported as a test failure and gives null; a missing client gives null with no failure.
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
// Chooses the link by the card's PCI device and the " Analog Capture" name suffix; a missing link
// or failed open gives null without any reported failure.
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
  // A missing value gives nullopt; only the data bytes come back, without the value's type.
  if (!value) return std::nullopt;
  return value->data;
}

// ProcessorPolicyPath writes a path relative to the control key into the 200-byte buffer; the
// machine's control key is prefixed to it here.
std::string ProxyCardBed::ProcessorPolicyKey(uint32_t index) {
  char path[200];
  ProcessorPolicyPath(index, path, sizeof path);
  return std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\") + path;
}

}  // namespace proxy_card
