// The auxiliary video chip through device start and stop: the real chip
// driver on a simulated card whose board names it (the recording decoder
// stand-in behind bring-up). Start attaches it to the front end's decoder
// tables, so it follows the decoder's input and standard on the chip; stop
// detaches it before the decoder's tables go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "driver/entry/testing/device_rig.h"
#include "driver/frontend/aux_video_chip.h"

namespace {

using namespace device_rig;
using sim::board_bits::kAuxVideoChip;

class DeviceAuxChipTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    fake_decoder::Reset();
    g_mceVariant = 0;
    rig = std::make_unique<Rig>(World());
    ASSERT_EQ(rig->loadStatus, STATUS_SUCCESS);
  }
  void TearDown() override {
    rig.reset();
    EXPECT_EQ(fake_decoder::Fake().liveTables, 0);
    EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
    KsTest::TearDown();
  }
  CAuxVideoChip* StartChipCard() {
    card = rig->Add({sim::boards::AuxVideoChipBoard()});
    EXPECT_EQ(rig->Start(card), STATUS_SUCCESS);
    CCaptureDevice* context = rig->Context(card);
    if (context == nullptr || context->frontEnds.Count() == 0) return nullptr;
    return static_cast<CAuxVideoChip*>(context->frontEnds[0].auxChip);
  }
  static std::vector<uint32_t> SubscribedIds() {
    std::vector<uint32_t> ids;
    for (const auto& s : fake_decoder::Fake().subscribers) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<Rig> rig;
  size_t card = 0;
};

TEST_F(DeviceAuxChipTest, StartAttachesTheChipWhichFollowsTheDecoderUntilStop) {
  fake_decoder::Fake().values["Video.GetInput"] = 1;
  CAuxVideoChip* chip = StartChipCard();
  ASSERT_NE(chip, nullptr);
  EXPECT_TRUE(chip->Subscribed());
  EXPECT_EQ(chip->Input(), 1u);  // read from the decoder when attached
  EXPECT_EQ(SubscribedIds(),
            (std::vector<uint32_t>{kDecoderEventFieldRateChanged, kDecoderEventInputChanged}));

  // The decoder moves to input 2: the chip's input block is written for it.
  sim::I2cRegisterChip* model = rig->Board(card).ChipOf(kAuxVideoChip);
  ASSERT_NE(model, nullptr);
  fake_decoder::Fake().values["Video.GetInput"] = 2;
  fake_decoder::Raise(kDecoderEventInputChanged);
  EXPECT_EQ(chip->Input(), 2u);
  EXPECT_EQ(model->Reg(CAuxVideoChip::kRegInput + 1), 0xEF);
  EXPECT_EQ(model->Reg(CAuxVideoChip::kRegInput + 4), 0xD8);
  EXPECT_EQ(model->Reg(CAuxVideoChip::kRegMode), 0xC0);  // flagged: the decoder's status said so
  // A standard that clears the flag (decoder standard 2) changes the mode word.
  fake_decoder::Fake().values["Video.GetStandard"] = 2;
  fake_decoder::Raise(kDecoderEventFieldRateChanged);
  EXPECT_EQ(chip->StandardFlag(), 0u);
  EXPECT_EQ(model->Reg(CAuxVideoChip::kRegMode), 0xC1);

  // Stop: the chip lets go of the decoder's events before the tables go.
  ASSERT_EQ(rig->Stop(card), STATUS_SUCCESS);
  EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
  const auto& calls = fake_decoder::Fake().calls;
  auto last = [&](const std::string& entry) {
    auto it = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& c) { return c.entry == entry; });
    return calls.rend() - it;
  };
  EXPECT_LT(last("Event.Unsubscribe"), last("Event.DeInit"));
}

// A chip that cannot subscribe stays unattached; the card starts anyway.
TEST_F(DeviceAuxChipTest, AChipThatCannotSubscribeDoesNotFailTheStart) {
  fake_decoder::Fake().results["Event.Subscribe"] = 5;
  CAuxVideoChip* chip = StartChipCard();
  ASSERT_NE(chip, nullptr);
  EXPECT_FALSE(chip->Subscribed());
  EXPECT_TRUE(fake_decoder::Fake().subscribers.empty());
  EXPECT_FALSE(PublishedFilters(rig->cards[card].pciDevice).empty());
}

}  // namespace
