// A started card with its analog capture filter open as an administrator and
// as a plain user, and the request layouts of the filter's private sets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/device/ks_ids.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/filters/analog_capture_filter.h"
#include "driver/filters/analog_capture_handlers.h"
#include "driver/filters/testing/vbi_ranges.h"

namespace analog_capture_rig {

using namespace device_rig;

inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  std::memcpy(v.data() + at, &value, 4);
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at = 0) {
  uint32_t value = 0;
  std::memcpy(&value, v.data() + at, 4);
  return value;
}
inline uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  uint16_t value = 0;
  std::memcpy(&value, v.data() + at, 2);
  return value;
}
// The bytes after the 24-byte KSPROPERTY of a request `total` bytes long,
// and offsets into them for a request offset.
inline std::vector<uint8_t> Extra(size_t total) {
  return std::vector<uint8_t>(total - 24);
}
inline constexpr size_t At(size_t requestOffset) {
  return requestOffset - 24;
}

// The link of the card's filter whose friendly name ends in `suffix`.
inline std::string FindLink(KsClient& client, uint32_t pciDevice, const std::string& suffix) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "%02X", pciDevice);
  for (const std::string& link : client.Interfaces(KSCATEGORY_CAPTURE)) {
    if (link.size() < 38 || link.compare(link.size() - 5, 2, tag) != 0) continue;
    std::string name = client.InterfaceString(link, "FriendlyName").value_or("");
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        (suffix.find("HD") != std::string::npos || name.find(" HD ") == std::string::npos)) {
      return link;
    }
  }
  return {};
}

class AnalogCaptureTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    RestoreDriverWideVbiRanges();
  }
  void TearDown() override {
    CloseFilters();
    rig.reset();
    EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    g_mceVariant = 0;
    RestoreDriverWideVbiRanges();
    KsTest::TearDown();
  }
  void CloseFilters() {
    filter.reset();
    plainFilter.reset();
    admin.reset();
    plain.reset();
  }

  // Adds a card of `image` (settings from `dwords` in its Parameters key),
  // starts it and opens its analog capture filter (`suffix`) as an
  // administrator and as a plain user.
  void StartCard(const sim::BoardImage& image, std::vector<std::pair<std::string, uint32_t>> dwords = {},
                 const std::string& suffix = " Analog Capture") {
    if (rig == nullptr) rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
    c = rig->Add({image});
    for (auto& [name, value] : dwords) rig->SetDword(c, name, value);
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    Open(c, suffix);
  }
  void Open(size_t card, const std::string& suffix = " Analog Capture") {
    admin = std::make_unique<KsClient>("tool", true);
    plain = std::make_unique<KsClient>("user", false);
    const std::string link = FindLink(*admin, rig->cards[card].pciDevice, suffix);
    ASSERT_FALSE(link.empty());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    filter = admin->OpenFilter(link, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    plainFilter = plain->OpenFilter(link, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
  void SetDecoderDword(const std::string& name, uint32_t value) {
    World().SetRegistryDword(rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\Decoder", name, value);
  }

  CCaptureDevice* Card() { return rig->Context(c); }
  sim::SimulatedBoard& Board() { return rig->Board(c); }
  PKSFILTER KsFilter(KsFilterHandle& f) { return static_cast<PKSFILTER>(f.KernelObject()); }
  CAnalogCaptureFilter* Context(KsFilterHandle& f) { return AnalogCaptureFilterOf(KsFilter(f)); }
  FrontEndRecord& FrontEnd() { return Card()->frontEnds[0]; }

  // A CaptureExtension request: `total` bytes of property (fields after the
  // header from `fields` at their request offsets), `data` bytes of data.
  KsRequestResult Extension(KsFilterHandle& f, ULONG id, ULONG flags, size_t total,
                            std::vector<std::pair<size_t, uint32_t>> fields = {}, ULONG dataLength = 0,
                            std::vector<uint8_t> dataIn = {}) {
    std::vector<uint8_t> e = Extra(total);
    for (auto& [at, value] : fields) Put32(e, At(at), value);
    return f.Property(KSPROPSETID_CaptureExtension, id, flags, e, dataLength == 0 ? ULONG(total) : dataLength,
                      dataIn);
  }

  std::unique_ptr<Rig> rig;
  size_t c = 0;
  std::unique_ptr<KsClient> admin, plain;
  std::unique_ptr<KsFilterHandle> filter, plainFilter;
};

}  // namespace analog_capture_rig
