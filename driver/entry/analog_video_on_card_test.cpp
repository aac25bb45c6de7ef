// The video capture pin end to end: the driver started on a simulated card
// by the PnP manager, its analog capture filter opened by a client, and
// frames captured by the card's DMA engine on video channel 0 through the
// bridge's real channel and stream into the client's buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/entry/device_object.h"
#include "driver/entry/testing/device_rig.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/testing/video_pin_bed.h"
#include "sim/bridge/dma_sources.h"

namespace {

using namespace device_rig;
using sim::DmaSources;

constexpr uint32_t kWidth = 720, kHeight = 576;
constexpr uint32_t kStride = kWidth * 2;
constexpr uint32_t kFrame = kStride * kHeight;

class VideoOnCardTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    g_mceVariant = 0;
    g_irReceiverMark = 2;
  }
  void TearDown() override {
    pin.reset();
    filter.reset();
    client.reset();
    rig.reset();
    KsTest::TearDown();
  }

  // The link of the card's " Analog Capture" filter.
  std::string AnalogCaptureLink() {
    for (const std::string& link : client->Interfaces(KSCATEGORY_VIDEO)) {
      std::string name = client->InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
          name.find(" HD ") == std::string::npos) {
        return link;
      }
    }
    return {};
  }

  std::unique_ptr<Rig> rig;
  std::unique_ptr<KsClient> client;
  std::unique_ptr<KsFilterHandle> filter;
  std::unique_ptr<KsPinHandle> pin;
};

// The frame number a buffer holds when its lines interleave one frame's two
// fields in order; false when a line is misplaced or torn.
bool OneFrame(const uint8_t* data, uint32_t* frame) {
  uint32_t f0 = 0, field0 = 0, line0 = 0;
  if (!DmaSources::ReadLine(data, kStride, &f0, &field0, &line0) || line0 != 0) return false;
  for (uint32_t l = 0; l < kHeight; ++l) {
    const uint32_t field = (field0 + l) % 2;
    if (!DmaSources::IsLine(data + l * kStride, kStride, f0, field, l / 2)) return false;
  }
  *frame = f0;
  return true;
}

TEST_F(VideoOnCardTest, FramesArriveInOrderWithTheirFieldsInterleaved) {
  rig = std::make_unique<Rig>(World());
  ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
  size_t c = rig->Add({sim::boards::ModuleBoard(41)});
  // One empty frame after Run, no early mute: every picture is the card's.
  const std::string settings = rig->Pnp().DriverKey(rig->cards[c].pnp) + "\\AnlgVideoCap";
  World().SetRegistryDword(settings, "MuteVideoInChannelChange", 0);
  World().SetRegistryDword(settings, "EarlyMuteNumber", 0);
  World().SetRegistryDword(settings, "EarlyCheckWindow", 0);
  ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);

  client = std::make_unique<KsClient>("graph");
  const std::string link = AnalogCaptureLink();
  ASSERT_FALSE(link.empty());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  filter = client->OpenFilter(link, &status);
  ASSERT_NE(filter, nullptr) << std::hex << status;
  const KS_DATAFORMAT_VIDEOINFOHEADER format = video_bed::VideoFormat(kWidth, kHeight);
  pin = filter->CreatePin(0, video_bed::Bytes(format), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_EQ(pin->Submit(pin->NewFrame(kFrame, 128 * i, AnalogVideo::kFrameHeaderSize)), STATUS_PENDING);
  }

  std::vector<uint32_t> numbers;
  std::vector<int64_t> times;
  uint32_t empty = 0;
  for (int round = 0; round < 40 && numbers.size() < 20; ++round) {
    pin->WaitCompleted(1, 200);
    while (KsFrame* frame = pin->TakeCompleted()) {
      ASSERT_EQ(frame->status, STATUS_SUCCESS);
      if (frame->header->DataUsed == 0) {
        ++empty;
      } else {
        ASSERT_EQ(frame->header->DataUsed, kFrame);
        uint32_t number = 0;
        EXPECT_TRUE(OneFrame(frame->data, &number)) << "buffer " << numbers.size();
        numbers.push_back(number);
        times.push_back(frame->header->PresentationTime.Time);
        EXPECT_EQ(frame->header->Duration, 400000);
      }
      ASSERT_EQ(pin->Submit(frame), STATUS_PENDING);
    }
  }
  EXPECT_EQ(empty, 1u);
  ASSERT_GE(numbers.size(), 20u);
  for (size_t i = 1; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_GT(times[i], times[i - 1]) << i;
  }
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  std::vector<KsFrame*> idle;
  while (KsFrame* frame = pin->TakeCompleted()) idle.push_back(frame);
  EXPECT_EQ(idle.size(), 6u);  // every buffer came back

  // The channel is free again: a second run captures as well.
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (KsFrame* frame : idle) ASSERT_EQ(pin->Submit(frame), STATUS_PENDING);
  uint32_t pictures = 0;
  for (int round = 0; round < 40 && pictures < 3; ++round) {
    pin->WaitCompleted(1, 200);
    while (KsFrame* frame = pin->TakeCompleted()) {
      uint32_t number = 0;
      if (frame->header->DataUsed == kFrame && OneFrame(frame->data, &number)) ++pictures;
      ASSERT_EQ(pin->Submit(frame), STATUS_PENDING);
    }
  }
  EXPECT_EQ(pictures, 3u);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
