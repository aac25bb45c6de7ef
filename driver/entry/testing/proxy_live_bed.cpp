#include "driver/entry/testing/proxy_live_bed.h"

#include "driver/adapters/decoder_adapters.h"
#include "driver/device/capture_device.h"
#include "driver/device/front_end_record.h"
#include "driver/entry/testing/live_card.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/ksmedia.h"
#include "platform/ksproxy/ks_link_client.h"

namespace proxy_live {

namespace {
constexpr int64_t kTuneTail = 500;  // ms
}  // namespace

struct ProxyLiveBed::Machine {
  std::unique_ptr<live_card::LiveCard> card;
};

ProxyLiveBed::ProxyLiveBed() : machine_(std::make_unique<Machine>()) {
  live_card::LiveCardOptions o;
  o.realTime = true;
  o.attachCreator = false;
  // Every picture is the card's: no mute or early blanking after a start.
  o.settings = {{"AnlgVideoCap", "MuteVideoInChannelChange", 0},
                {"AnlgVideoCap", "EarlyMuteNumber", 0},
                {"AnlgVideoCap", "EarlyCheckWindow", 0}};
  machine_->card = std::make_unique<live_card::LiveCard>(std::move(o));
}

ProxyLiveBed::~ProxyLiveBed() {
  Shutdown();
}

bool ProxyLiveBed::Start() {
  return machine_->card->LoadStatus() == STATUS_SUCCESS && machine_->card->Start() == STATUS_SUCCESS;
}

namespace {
std::unique_ptr<ksproxy::KsLinkFilter> OpenLink(live_card::LiveCard& card, const std::string& link) {
  if (link.empty()) return nullptr;
  return ksproxy::OpenKsLinkFilter(card.Client(), link, nullptr);
}
}  // namespace

std::unique_ptr<ksproxy::KsLinkFilter> ProxyLiveBed::OpenTvTuner() {
  return OpenLink(*machine_->card, machine_->card->Link(KSCATEGORY_TVTUNER));
}

std::unique_ptr<ksproxy::KsLinkFilter> ProxyLiveBed::OpenAnalogCapture() {
  live_card::LiveCard& card = *machine_->card;
  for (const std::string& link : card.Links(KSCATEGORY_VIDEO)) {
    const std::string name = card.Client().InterfaceString(link, "FriendlyName").value_or("");
    if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
        name.find(" HD ") == std::string::npos) {
      return OpenLink(card, link);
    }
  }
  return nullptr;
}

uint32_t ProxyLiveBed::StationNumber(const std::string& channel) const {
  KernelAttachScope attach("bed");
  const sim::Station* s = machine_->card->Board().StationOn(channel);
  return s != nullptr ? s->number : 0;
}

bool ProxyLiveBed::WaitLocked(const std::string& channel, int64_t ms) {
  // The models and the driver's state are read with the machine held (its
  // threads move them).
  auto locked = [&](bool* known) {
    KernelAttachScope attach("bed");
    const sim::Station* s = machine_->card->Board().StationOn(channel);
    *known = s != nullptr;
    return s != nullptr && machine_->card->Board().LockedStation() == s;
  };
  auto shown = [&] {
    KernelAttachScope attach("bed");
    CCaptureDevice* device = machine_->card->Context();
    if (device == nullptr || device->frontEnds.Count() == 0) return false;
    CVideoDecoderAdapter* video = device->frontEnds[0].videoAdapter;
    uint32_t blank = 1;
    return video != nullptr && video->GetSetting(kVideoLastBlank, &blank) == Status::Ok && blank == 0;
  };
  bool known = false;
  int64_t t = 0;
  for (; t < ms && !locked(&known); t += 10) {
    if (!known) return false;
    machine_->card->RunFor(10);
  }
  if (!locked(&known)) return false;
  // The tune's thread goes on a little after the lock and unblanks the
  // picture last; a power change before it has ended (a filter opened)
  // stops it with the picture still blanked. So: its tail, then the
  // picture shown.
  machine_->card->RunFor(kTuneTail);
  for (; t < ms && !shown(); t += 10) machine_->card->RunFor(10);
  return shown();
}

std::vector<std::string> ProxyLiveBed::Shutdown() {
  return machine_->card != nullptr ? machine_->card->Shutdown() : std::vector<std::string>{};
}

}  // namespace proxy_live
