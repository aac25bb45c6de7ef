// A started card with its " Main Device" filter open, and the request
// layouts of the filter's sets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "driver/device/ks_ids.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/filters/main_device_filter.h"
#include "driver/filters/remote_control.h"

namespace main_device_rig {

using namespace device_rig;

inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  std::memcpy(v.data() + at, &value, 4);
}
inline void Put16(std::vector<uint8_t>& v, size_t at, uint16_t value) {
  std::memcpy(v.data() + at, &value, 2);
}
inline uint32_t Get32(const std::vector<uint8_t>& v, size_t at = 0) {
  uint32_t value = 0;
  std::memcpy(&value, v.data() + at, 4);
  return value;
}

// The bytes after the 24-byte KSPROPERTY of a request `total` bytes long.
inline std::vector<uint8_t> Extra(size_t total) {
  return std::vector<uint8_t>(total - 24);
}
// Offsets into Extra() for a request offset.
inline constexpr size_t At(size_t requestOffset) {
  return requestOffset - 24;
}
inline void Selector(std::vector<uint8_t>& extra, uint32_t mask, uint16_t typeCode, uint8_t ordinal) {
  Put32(extra, At(24), mask);
  Put16(extra, At(28), typeCode);
  extra[At(30)] = ordinal;
}
inline void Reference(std::vector<uint8_t>& v, size_t at, const KsUserBuffer* buffer, uint32_t length) {
  Put32(v, at, buffer != nullptr ? buffer->Address32() : 0);
  Put32(v, at + 4, length);
}
inline std::vector<uint8_t> DataReference(const KsUserBuffer* buffer, uint32_t length) {
  std::vector<uint8_t> data(8);
  Reference(data, 0, buffer, length);
  return data;
}

class MainDeviceTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
    g_remoteSettings = {};
    g_remoteCodeTranslator = TranslateRemoteCode;
  }
  void TearDown() override {
    filter.reset();
    plainFilter.reset();
    admin.reset();
    plain.reset();
    rig.reset();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    KsTest::TearDown();
  }

  // Starts a card (with a remote-control decoder when IREnable is set) and
  // opens its filter as an
  // administrator and as a plain user.
  void StartCard(uint32_t irEnable = 0) {
    StartBoard(irEnable != 0 ? sim::boards::RemoteControlBoard() : sim::boards::ModuleBoard(41), irEnable);
  }
  // The same with a board of the test's choice; `beforeStart` attaches
  // chips the image does not name.
  void StartBoard(const sim::BoardImage& image, uint32_t irEnable = 0,
                  const std::function<void(sim::SimulatedBoard&)>& beforeStart = {}) {
    rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
    c = rig->Add({image});
    if (beforeStart) beforeStart(rig->Board(c));
    if (irEnable != 0) rig->SetDword(c, "IREnable", irEnable);
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    // The start found no system IR receiver and took the mark 1; tests set
    // the mark they need.
    g_irReceiverMark = 2;
    admin = std::make_unique<KsClient>("tool", true);
    plain = std::make_unique<KsClient>("user", false);
    std::vector<std::string> links = admin->Interfaces(KSCATEGORY_MainDevice);
    ASSERT_EQ(links.size(), 1u);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    filter = admin->OpenFilter(links[0], &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    plainFilter = plain->OpenFilter(links[0], &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
  }
  CCaptureDevice* Card() { return rig->Context(c); }
  sim::SimulatedBoard& Board() { return rig->Board(c); }

  std::unique_ptr<Rig> rig;
  size_t c = 0;
  std::unique_ptr<KsClient> admin, plain;
  std::unique_ptr<KsFilterHandle> filter, plainFilter;
};

}  // namespace main_device_rig
