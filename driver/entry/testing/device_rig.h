// Test rig: the driver loaded by the PnP manager stand-in, with up to six
// simulated cards on the bus (each its own BAR, line, PCI address and board
// image), the recording decoder and front-end stand-ins behind board
// bring-up, and a kernel-streaming client to see the filters each card
// publishes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/device/capture_device.h"
#include "driver/entry/device_object.h"
#include "driver/filters/crossbar_filter.h"
#include "driver/filters/filter_descriptors.h"
#include "driver/filters/main_device_filter.h"
#include "driver/frontend/testing/fake_front_end.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "sim/boards/board_images.h"
#include "sim/boards/simulated_board.h"

namespace device_rig {

inline constexpr uint64_t kFirstBar = 0xE0000000;
inline constexpr uint64_t kBarStride = 0x01000000;
inline constexpr uint32_t kFirstPciDevice = 0x10;

inline void RunFor(int64_t ms) {
  LARGE_INTEGER wait;
  wait.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

// Fresh decoder and front-end stand-ins: every module type a board can name
// exists with the caps its configuration's first byte gives.
inline void ResetStandIns() {
  fake_decoder::Reset();
  fake_frontend::Reset();
  for (uint16_t code : {41, 48, 134, 135, 136, 137, 138, 139}) {
    fake_frontend::Fake().moduleCaps[code] = sim::boards::TunerConfig(code)[0] & 0x3F;
  }
  fake_frontend::Fake().encoderTypes = {0, 5};
}

struct CardSetup {
  sim::BoardImage image;
  sim::CardConfig config{};
  USHORT interruptFlags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
};

class Rig {
 public:
  struct Card {
    std::unique_ptr<sim::SimulatedBoard> board;
    int pnp = -1;
    uint32_t place = 0;
    uint32_t pciDevice = 0;
  };

  explicit Rig(KernelWorld& world) : world_(world), pnp_(std::make_unique<PnpManager>()) {
    loadStatus = pnp_->LoadDriver(&DriverEntry);
  }
  ~Rig() { Shutdown(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Removes every device, then takes the cards off the machine.
  void Shutdown() {
    pnp_.reset();
    cards.clear();
  }

  // Puts a card on the bus in the first free place and adds its device. The
  // card's index in `cards`.
  size_t Add(const CardSetup& setup, NTSTATUS* addStatus = nullptr) {
    uint32_t place = 0;
    while (
        std::any_of(cards.begin(), cards.end(), [&](const Card& c) { return c.board && c.place == place; })) {
      ++place;
    }
    Card card;
    card.place = place;
    card.pciDevice = kFirstPciDevice + place;
    sim::CardPlacement placement;
    placement.barPhysical = kFirstBar + place * kBarStride;
    placement.lineMode = setup.interruptFlags == CM_RESOURCE_INTERRUPT_LATCHED ? HwInterruptMode::Edge
                                                                               : HwInterruptMode::Level;
    card.board = std::make_unique<sim::SimulatedBoard>(setup.image, setup.config, placement);
    sim::KernelCard& k = card.board->Card();
    PnpDeviceResources r;
    r.barPhysical = k.BarPhysical();
    r.barLength = uint32_t(k.BarLength());
    r.vector = HwInterruptVector(k.Line());
    r.interruptFlags = setup.interruptFlags;
    r.address = card.pciDevice << 16;
    card.pnp = pnp_->AddDevice(k.Function(), r, addStatus);
    cards.push_back(std::move(card));
    return cards.size() - 1;
  }

  PnpManager& Pnp() { return *pnp_; }
  sim::SimulatedBoard& Board(size_t i) { return *cards[i].board; }
  NTSTATUS Start(size_t i) { return pnp_->StartDevice(cards[i].pnp); }
  NTSTATUS Stop(size_t i) { return pnp_->StopDevice(cards[i].pnp); }
  NTSTATUS Remove(size_t i) { return pnp_->RemoveDevice(cards[i].pnp); }
  NTSTATUS Power(size_t i, DEVICE_POWER_STATE state) { return pnp_->SetDevicePower(cards[i].pnp, state); }
  NTSTATUS SurpriseRemove(size_t i) {
    sim::KernelCard& k = cards[i].board->Card();
    return pnp_->SurpriseRemoveDevice(cards[i].pnp, [&k] { k.SurpriseRemove(); });
  }
  // Takes a removed card off the machine (its place becomes free).
  void Unplug(size_t i) { cards[i].board.reset(); }

  // The device context of a card while its device exists.
  CCaptureDevice* Context(size_t i) {
    PDEVICE_OBJECT top = pnp_->Top(cards[i].pnp);
    if (top == nullptr) return nullptr;
    PKSDEVICE device = KsGetDeviceForDeviceObject(top);
    return device != nullptr ? static_cast<CCaptureDevice*>(device->Context) : nullptr;
  }

  std::string Parameters(size_t i) { return pnp_->DriverKey(cards[i].pnp) + "\\Parameters"; }
  void SetDword(size_t i, const std::string& name, uint32_t value) {
    world_.SetRegistryDword(Parameters(i), name, value);
  }
  void SetString(size_t i, const std::string& name, const std::string& value) {
    world_.SetRegistryString(Parameters(i), name, value);
  }

  NTSTATUS loadStatus = STATUS_UNSUCCESSFUL;
  std::vector<Card> cards;

 private:
  KernelWorld& world_;
  std::unique_ptr<PnpManager> pnp_;
};

// One published filter: its friendly name and interface values.
struct Published {
  std::string name;
  std::string clsid;
  std::optional<uint32_t> tunerInstance;
  bool operator<(const Published& o) const { return name < o.name; }
};

// The filters a client sees for one card (by the PCI device number the
// reference GUIDs carry), sorted by name.
inline std::vector<Published> PublishedFilters(uint32_t pciDevice) {
  std::set<std::string> links;
  KsClient client;
  auto collect = [&](const KSFILTER_DESCRIPTOR* d) {
    for (ULONG c = 0; c < d->CategoriesCount; ++c) {
      for (const std::string& link : client.Interfaces(d->Categories[c])) links.insert(link);
    }
  };
  for (uint32_t k = 0; k < uint32_t(FilterKind::Count); ++k)
    collect(FilterTemplateOf(FilterKind(k)).descriptor);
  collect(&CrossbarFilterTemplate());  // the model's own descriptor has the template's category
  collect(&kMainDeviceFilterDescriptor);
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02X", pciDevice);
  std::vector<Published> out;
  std::set<std::string> seen;
  for (const std::string& link : links) {
    // "...{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxPPFF}": PP the PCI device number.
    if (link.size() < 38 || link.compare(link.size() - 5, 2, tag) != 0) continue;
    Published p;
    p.name = client.InterfaceString(link, "FriendlyName").value_or("");
    p.clsid = client.InterfaceString(link, "CLSID").value_or("");
    p.tunerInstance = client.InterfaceDword(link, "TunerInstanceID");
    // A filter with several categories shows once.
    if (!seen.insert(link.substr(link.size() - 38)).second) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::optional<uint32_t> RegDword(KernelWorld& world, const std::string& key, const std::string& name) {
  auto v = world.GetRegistryValue(key, name);
  if (!v || v->data.size() < 4) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, v->data.data(), 4);
  return value;
}

// A REG_SZ value (UTF-16, narrowed).
inline std::optional<std::string> RegString(KernelWorld& world, const std::string& key,
                                            const std::string& name) {
  auto v = world.GetRegistryValue(key, name);
  if (!v) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
    char c = char(v->data[i]);
    if (c == 0 && v->data[i + 1] == 0) break;
    out.push_back(c);
  }
  return out;
}

inline std::vector<std::string> Names(const std::vector<Published>& filters) {
  std::vector<std::string> names;
  for (const Published& p : filters) names.push_back(p.name);
  return names;
}

}  // namespace device_rig
