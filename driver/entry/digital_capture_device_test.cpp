// The transport-stream capture filter a started card publishes, through the
// PnP manager and the kernel-streaming client: the device's own start made
// its factory, the card's EEPROM named the front end's transport-stream
// channel, and the card's packet generator fills the frames.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/entry/testing/device_rig.h"
#include "driver/filters/digital_capture_filter.h"
#include "driver/filters/testing/transport_card.h"
#include "sim/bridge/dma_sources.h"

namespace {

using namespace device_rig;
using sim::DmaSources;

class DigitalCaptureOnDevice : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
  }
  void TearDown() override {
    rig.reset();
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    KsTest::TearDown();
  }
  std::unique_ptr<Rig> rig;
};

// The packet numbers of a captured frame, or none when a packet is not one
// the card generated.
std::vector<uint64_t> Packets(const KsFrame& f) {
  std::vector<uint64_t> numbers;
  for (uint32_t i = 0; i < CTransportPin::kPacketsPerFrame; ++i) {
    uint64_t n = 0;
    if (!DmaSources::ReadPacket(f.data + i * DmaSources::kPacketSize, &n)) return {};
    numbers.push_back(n);
  }
  return numbers;
}

TEST_F(DigitalCaptureOnDevice, TheStartedCardsCaptureFilterCarriesItsTransportPort) {
  rig = std::make_unique<Rig>(World());
  const size_t c = rig->Add({sim::boards::ModuleBoard(41)});
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
  {
    KsClient client("graph");
    std::vector<std::string> links = client.Interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(client.InterfaceString(links[0], "FriendlyName"), "7160 Digital Capture DVBT");
    std::unique_ptr<KsFilterHandle> filter = client.OpenFilter(links[0]);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<KsPinHandle> pin = filter->CreatePin(1, transport_bed::OutputFormat(), &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 6; ++i)
      ASSERT_EQ(pin->Submit(pin->NewFrame(transport_bed::kFrameBytes)), STATUS_PENDING);
    RunFor(120);  // five buffers at 50 Mbit/s, and a little
    std::vector<KsFrame*> done;
    while (KsFrame* f = pin->TakeCompleted()) done.push_back(f);
    ASSERT_GE(done.size(), 5u);
    uint64_t next = 0;
    for (size_t k = 0; k < done.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(done[k]->header->DataUsed, transport_bed::kFrameBytes);
      EXPECT_EQ(done[k]->header->OptionsFlags & 0x110u, 0x110u);
      std::vector<uint64_t> numbers = Packets(*done[k]);
      ASSERT_EQ(numbers.size(), CTransportPin::kPacketsPerFrame);
      if (k > 0) {
        EXPECT_EQ(numbers.front(), next);
      }
      next = numbers.back() + 1;
    }
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // The module's transport output went on at Run and off at Stop.
    std::vector<uint32_t> switched;
    for (const auto& m : fake_frontend::Fake().modules) {
      for (const auto& p : m.properties) {
        if (p.id != kFrontEndPropertyTransportOutput || p.bytes.size() != 4) continue;
        uint32_t v = 0;
        std::memcpy(&v, p.bytes.data(), 4);
        switched.push_back(v);
        EXPECT_EQ(p.irql, PASSIVE_LEVEL);
      }
    }
    EXPECT_EQ(switched, (std::vector<uint32_t>{1, 0}));
  }
  EXPECT_EQ(rig->Stop(c), STATUS_SUCCESS);
  EXPECT_EQ(rig->Remove(c), STATUS_SUCCESS);
}

}  // namespace
