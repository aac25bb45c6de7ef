// CardHost: the kernel side of a host program's card.
#include "tools/cardhost/card_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/core/testing/live_card.h"
#include "platform/kernel/world_ext.h"
#include "platform/ks/client.h"
#include "platform/ks/ks_guids.h"
#include "platform/ks/ks_world.h"
#include "platform/ksproxy/ks_link_client.h"
#include "sim/boards/board_images.h"

namespace cardhost {
namespace {

struct BoardImage {
  const char* name;
  sim::BoardImage (*image)();
};

const BoardImage kImages[] = {
    {"41", [] { return sim::boards::ModuleBoard(41); }},
    {"48", [] { return sim::boards::ModuleBoard(48); }},
    {"134", [] { return sim::boards::ModuleBoard(134); }},
    {"135", [] { return sim::boards::ModuleBoard(135); }},
    {"136", [] { return sim::boards::ModuleBoard(136); }},
    {"137", [] { return sim::boards::ModuleBoard(137); }},
    {"138", [] { return sim::boards::ModuleBoard(138); }},
    {"139", [] { return sim::boards::ModuleBoard(139); }},
    {"dual", [] { return sim::boards::TwoFrontEndBoard(); }},
};

const BoardImage* FindBoard(const std::string& name) {
  if (name.empty()) return &kImages[0];
  for (const BoardImage& b : kImages) {
    if (name == b.name) return &b;
  }
  return nullptr;
}

std::string Hex(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}
// While a hold is set and the consumer keeps up, virtual time runs on in
// steps this long: the consumer's state is looked at between them, so time
// overshoots the moment it falls behind by one step at most, however busy
// the machine is.
constexpr LONGLONG kHoldStep100ns = 50'000;  // 5 ms

ksproxy::Guid16 Bytes16(const GUID& g) {
  ksproxy::Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct CardHost::Machine {
  std::unique_ptr<live_card::LiveCard> card;
  // The program thread's hold on the simulated CPU (holdCpu).
  std::unique_ptr<KernelAttachScope> cpu;
  bool started = false;
  bool removed = false;
  std::vector<std::string> problems;

  std::mutex holdLock;
  std::function<bool()> behind;
  std::atomic<bool> holdSet{false};
  std::atomic<bool> held{false};
  std::atomic<bool> quit{false};
  std::thread hold;
  // Ends the hold thread's step early (the hold cleared, the host stopping):
  // its waits keep no clock going, so nothing else would.
  KEVENT holdWake;
  // Hold figures (the hold thread writes them under holdLock).
  HoldStats stats;
};

const std::vector<BoardType>& BoardTypes() {
  // What the driver publishes on each board (the card host's test starts
  // every one and holds this table to it).
  static const std::vector<BoardType> types = {
      {"41", "TDA8275A tuner, TDA10046 demodulator", true, false, {"DVB-T"}},
      {"48", "TDA18271 tuner, TDA10048 demodulator", true, false, {"DVB-T"}},
      {"134", "silicon tuner, AF9013 demodulator", false, false, {"DVB-T"}},
      {"135", "TDA18271 tuner with the radio path, 3304 demodulator", true, true, {"ATSC"}},
      {"136", "TDA18271 tuner with the radio path, module 136 demodulator", true, true, {"DVB-T"}},
      {"137", "zero-IF satellite tuner, ZL1031x demodulator, LNB supply", false, false, {"DVB-S"}},
      {"138", "TDA18271 tuner with the radio path, AF9013 demodulator", true, true, {"DVB-T"}},
      {"139", "TDA18271 tuner, module 139 demodulator", true, false, {"DVB-T"}},
      {"dual", "two front ends: module 48 and module 41", true, false, {"DVB-T"}},
  };
  return types;
}

std::vector<std::string> BoardNames() {
  std::vector<std::string> names;
  for (const BoardType& b : BoardTypes()) names.push_back(b.name);
  return names;
}

std::string DescribeBoards() {
  std::string text;
  for (const BoardType& b : BoardTypes()) {
    std::string records;
    if (b.analogTv) records = "TV channels, ";
    if (b.fmRadio) records += "FM radio, ";
    records += "composite and S-Video";
    for (const std::string& d : b.digital) records += ", " + d;
    text += "  " + b.name + std::string(b.name.size() < 6 ? 6 - b.name.size() : 1, ' ') + records;
    if (b.name == BoardTypes().front().name) text += " (the default)";
    text += "\n        " + b.hardware + "\n";
  }
  return text;
}

CardHost::CardHost(const CardHostOptions& options)
    : options_(options), machine_(std::make_unique<Machine>()) {}

CardHost::~CardHost() {
  Stop();
}

bool CardHost::Fail(const std::string& what) {
  error_ = what;
  return false;
}

bool CardHost::Start() {
  Machine& m = *machine_;
  if (m.card != nullptr) return Fail("the card was started already");
  const BoardImage* type = FindBoard(options_.board);
  if (type == nullptr)
    return Fail("no board type '" + options_.board + "'; the types are:\n" + DescribeBoards());
  live_card::LiveCardOptions o;
  o.image = type->image();
  o.realTime = options_.realTime;
  o.realTimeScale = options_.realTimeScale > 0 ? options_.realTimeScale : 1.0;
  o.attachCreator = false;
  if (options_.seed) o.scheduleSeed = *options_.seed;
  m.card = std::make_unique<live_card::LiveCard>(o);
  if (options_.holdCpu && !options_.realTime) {
    m.cpu = std::make_unique<KernelAttachScope>("program");
    KernelExcludeOtherHosts(true);
  }
  if (m.card->LoadStatus() != STATUS_SUCCESS)
    return Fail("the driver does not load (status " + Hex(m.card->LoadStatus()) + ")");
  {
    KernelAttachScope attach("card host");
    // A frame's pages lie side by side, as in a buffer an application
    // allocates in one piece: the driver maps them in few, long runs.
    KsSetContiguousMappings(true);
    KeInitializeEvent(&m.holdWake, SynchronizationEvent, FALSE);
  }
  const NTSTATUS status = m.card->Start();
  if (status != STATUS_SUCCESS) return Fail("the card does not start (status " + Hex(status) + ")");
  m.started = true;
  m.hold = std::thread([this] { HoldLoop(); });
  return true;
}

std::unique_ptr<ksproxy::KsLinkFilter> CardHost::Open(const ksproxy::Guid16& category,
                                                      const std::string& nameSuffix, int32_t* status) {
  Machine& m = *machine_;
  int32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = ksproxy::kStatusNotFound;
  if (!m.started || m.removed) return nullptr;
  GUID g;
  std::memcpy(&g, category.data(), 16);
  KsClient& client = m.card->Client();
  for (const std::string& link : m.card->Links(g)) {
    const std::string name = client.InterfaceString(link, "FriendlyName").value_or("");
    if (!nameSuffix.empty() && !EndsWith(name, nameSuffix)) continue;
    // The standard-definition filter unless the caller asks for HD.
    if (nameSuffix.find("HD") == std::string::npos && name.find(" HD ") != std::string::npos) continue;
    return ksproxy::OpenKsLinkFilter(client, link, status);
  }
  return nullptr;
}

std::unique_ptr<ksproxy::KsLinkFilter> CardHost::Open(CardFilter which, int32_t* status) {
  switch (which) {
    case CardFilter::AnalogCapture:
      return Open(Bytes16(KSCATEGORY_CAPTURE), " Analog Capture", status);
    case CardFilter::AnalogTvTuner:
      return Open(Bytes16(KSCATEGORY_TVTUNER), " Analog TV Tuner", status);
    case CardFilter::AnalogTvAudio:
      return Open(Bytes16(KSCATEGORY_TVAUDIO), "", status);
    case CardFilter::Crossbar:
      return Open(Bytes16(KSCATEGORY_CROSSBAR), "", status);
    case CardFilter::DigitalTuner:
      return Open(Bytes16(KSCATEGORY_BDA_NETWORK_TUNER), "", status);
    case CardFilter::DigitalCapture:
      return Open(Bytes16(KSCATEGORY_BDA_RECEIVER_COMPONENT), "", status);
    case CardFilter::MainDevice:
      return Open(Bytes16(KSCATEGORY_CAPTURE), " Main Device", status);
  }
  return nullptr;
}

std::vector<std::string> CardHost::FilterNames() {
  Machine& m = *machine_;
  std::vector<std::string> names;
  if (!m.started || m.removed) return names;
  for (const GUID& g :
       {KSCATEGORY_CAPTURE, KSCATEGORY_TVTUNER, KSCATEGORY_TVAUDIO, KSCATEGORY_CROSSBAR,
        KSCATEGORY_BDA_NETWORK_TUNER, KSCATEGORY_BDA_RECEIVER_COMPONENT, KSCATEGORY_ENCODER}) {
    for (const std::string& link : m.card->Links(g)) {
      std::string name = m.card->Client().InterfaceString(link, "FriendlyName").value_or("");
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t CardHost::NowNs() const {
  return machine_->card != nullptr ? static_cast<int64_t>(machine_->card->World().Now()) : 0;
}

void CardHost::Wait(int64_t ms) {
  if (machine_->started) machine_->card->RunFor(ms);
}

void CardHost::SetTimeHold(std::function<bool()> behind) {
  const bool clear = behind == nullptr;
  {
    std::lock_guard<std::mutex> lock(machine_->holdLock);
    machine_->holdSet = !clear;
    machine_->behind = std::move(behind);
  }
  if (clear) WakeHold();
}

void CardHost::ReleaseCpu(int programThreads, double wallSeconds) {
  Machine& m = *machine_;
  if (m.cpu == nullptr || m.card == nullptr) return;
  KernelWorld& world = m.card->World();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wallSeconds);
  while (world.HostThreadsWaitingForCpu() < static_cast<size_t>(programThreads) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  KernelExcludeOtherHosts(false);
  m.cpu.reset();
}

void CardHost::WakeHold() {
  Machine& m = *machine_;
  if (m.card == nullptr || !m.hold.joinable()) return;
  KernelAttachScope attach("card host");
  KeSetEvent(&m.holdWake, 0, FALSE);
}

bool CardHost::TimeHeld() const {
  return machine_->held;
}

CardHost::HoldStats CardHost::TimeHoldStats() const {
  std::lock_guard<std::mutex> lock(machine_->holdLock);
  return machine_->stats;
}

// While a hold is set this thread stays in the kernel, so virtual time runs
// past the consumer's state only a step at a time while the consumer keeps
// up, not at all while it is behind. Then it holds the simulated CPU and lets every
// thread that is ready run at the current instant (a zero delay), so a
// consumer reading what was captured, and the kernel work that hands it
// over, go on. It never gives up: a consumer that makes no progress is the
// program's to notice (TimeHeld), as losing what the card captured would be
// silent.
void CardHost::HoldLoop() {
  Machine& m = *machine_;
  if (options_.realTime) return;
  const auto behind = [&m] {
    std::lock_guard<std::mutex> lock(m.holdLock);
    return m.behind && m.behind();
  };
  while (!m.quit) {
    if (!m.holdSet) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // Its waits keep no clock going: as without a hold, virtual time runs
    // only while a program thread waits in the kernel (for the card).
    KernelHostThreadScope scope("time hold", false);
    while (!m.quit && m.holdSet) {
      if (!behind()) {
        LARGE_INTEGER step;
        step.QuadPart = -kHoldStep100ns;
        KeWaitForSingleObject(&m.holdWake, Executive, KernelMode, FALSE, &step);
        continue;
      }
      const auto since = std::chrono::steady_clock::now();
      m.held = true;
      while (!m.quit && behind()) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        KeDelayExecutionThread(KernelMode, FALSE, &zero);
        if (m.card->World().HostThreadsWaitingForCpu() == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      m.held = false;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      std::lock_guard<std::mutex> lock(m.holdLock);
      ++m.stats.holds;
      m.stats.heldWallSeconds += wall;
      m.stats.longestWallSeconds = std::max(m.stats.longestWallSeconds, wall);
    }
  }
}

int32_t CardHost::SurpriseRemove() {
  Machine& m = *machine_;
  if (!m.started || m.removed) return STATUS_INVALID_DEVICE_STATE;
  m.removed = true;
  return m.card->SurpriseRemove();
}

bool CardHost::Stop() {
  Machine& m = *machine_;
  if (m.card == nullptr) return m.problems.empty();
  m.cpu.reset();
  m.quit = true;
  WakeHold();
  if (m.hold.joinable()) m.hold.join();
  for (std::string& p : m.card->Shutdown()) m.problems.push_back(std::move(p));
  m.card.reset();
  m.started = false;
  return m.problems.empty();
}

std::vector<std::string> CardHost::Problems() {
  Machine& m = *machine_;
  if (m.card != nullptr) {
    KernelAttachScope attach("card host");
    for (std::string& e : m.card->World().TakeErrors()) m.problems.push_back(std::move(e));
  }
  return m.problems;
}

KsClient* CardHost::Client() {
  return machine_->started && !machine_->removed ? &machine_->card->Client() : nullptr;
}

sim::LiveBoard* CardHost::Board() {
  return machine_->started ? &machine_->card->Board() : nullptr;
}

sim::RfScene* CardHost::Scene() {
  return machine_->started ? &machine_->card->Board().Scene() : nullptr;
}

}  // namespace cardhost
