// A parameter set while the program-stream pin runs: a changed value has
// the filter's worker pause and re-run the pin (the chip stopped, told the
// video system and started again); the same value, a refused value, a
// refused switch or a pin that does not run ask for nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/testing/encoder_rig.h"

namespace {

using encoder_test::EncoderRig;
using encoder_test::RunFor;
using Calls = std::vector<std::string>;

// The one status the chip-access layer gives for any chip failure, so the tests compare with it
// whatever Status the fake chip is told to report.
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

class EncoderParamRestartTest : public KsTest {
 protected:
  // Bit rate is a range of 1,500,000 to 15,000,000 in steps of 100,000 with 7,000,000 current, so
  // 6,000,000 is a valid change and 7,000,000 the same value. The switch supports flag 1, so a
  // value of 1 passes the value check. Both are installed on the fake chip before the filter is
  // opened.
  void SetUp() override {
    KsTest::SetUp();
    rig_ = std::make_unique<EncoderRig>(0xF);
    EncoderParameterInfo rate{};
    rate.kind = kParameterRange;
    rate.first.range.minimum = 1'500'000;
    rate.first.range.maximum = 15'000'000;
    rate.stepOrCount = 100'000;
    rate.defaultValue = 7'000'000;
    rate.current = 7'000'000;
    rig_->chip->parameters[kEncoderParamVideoBitRate] = rate;
    EncoderParameterInfo sw{};
    sw.kind = kParameterFlags;
    sw.first.flags = 1;
    rig_->chip->parameters[kEncoderParamSwitch151] = sw;
    filter_ = rig_->OpenFilter(EncoderStreamKind::Ps);
    ASSERT_NE(filter_, nullptr);
    pin_ = rig_->CreateOutput(*filter_, EncoderStreamKind::Ps);
    ASSERT_NE(pin_, nullptr);
  }
  void TearDown() override {
    // Stops the pin, then takes completed frames until none is left, before pin, filter and rig
    // are destroyed in that order.
    if (pin_ != nullptr) pin_->SetState(KSSTATE_STOP);
    while (pin_ != nullptr && pin_->TakeCompleted() != nullptr) {
    }
    pin_.reset();
    filter_.reset();
    rig_.reset();
    KsTest::TearDown();
  }

  // The pin running with the chip started (six buffers queued).
  void Running() {
    ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    uint32_t bytes = 0;
    // Only the byte count is wanted here, so no layout is passed.
    CEncoderPin::LayoutFor(EncoderStreamKind::Ps, nullptr, &bytes);
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(pin_->Submit(pin_->NewFrame(bytes, 64 * i)), STATUS_PENDING);
    RunFor(2);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig_->chip->Calls({"SetState"}).back(), "SetState 32");
    // Cleared so each test sees only the chip calls its own property set causes.
    rig_->chip->calls.clear();
  }

  NTSTATUS Set(const GUID& set, uint32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    // The status is taken before RunFor, so it is the handler's answer and not the outcome of a
    // restart.
    NTSTATUS status = filter_->Property(set, 0, KSPROPERTY_TYPE_SET, {}, 4, bytes).status;
    RunFor(400);  // the worker's restart, when asked, is done by then
    return status;
  }

  // Only these three kinds of chip call are kept, in the order they were made.
  Calls ChipCalls() { return rig_->chip->Calls({"SetState", "SetParameter", "SetVideoSystem"}); }

  std::unique_ptr<EncoderRig> rig_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> pin_;
};

TEST_F(EncoderParamRestartTest, AChangedBitRateRestartsTheRunningPin) {
  Running();
  ASSERT_EQ(Set(ENCAPIPARAM_BITRATE, 6'000'000), STATUS_SUCCESS);
  // The parameter write comes first; the restart then ends with the same SetState 32 that Running
  // left the chip in.
  EXPECT_EQ(ChipCalls(),
            (Calls{"SetParameter 51 6000000", "SetState 64", "SetVideoSystem 16", "SetState 32"}));
  // The restart stays inside the driver: the pin's client state is still RUN afterwards, and a
  // vanished kernel object counts as STOP so the check fails.
  EXPECT_EQ(
      pin_->KernelObject() != nullptr ? static_cast<PKSPIN>(pin_->KernelObject())->ClientState : KSSTATE_STOP,
      KSSTATE_RUN);
}

TEST_F(EncoderParamRestartTest, TheSameValueAsksNoRestart) {
  Running();
  ASSERT_EQ(Set(ENCAPIPARAM_BITRATE, 7'000'000), STATUS_SUCCESS);
  // The equal value is still written to the chip, but no other call follows it.
  EXPECT_EQ(ChipCalls(), Calls{"SetParameter 51 7000000"});
}

TEST_F(EncoderParamRestartTest, ARefusedValueChangesNothingAndAsksNoRestart) {
  Running();
  rig_->chip->Fail("SetParameter 51 9000000", Status::BadArgument);
  EXPECT_EQ(Set(ENCAPIPARAM_BITRATE, 9'000'000), kUnsuccessful);
  EXPECT_EQ(ChipCalls(), Calls{"SetParameter 51 9000000"});
}

TEST_F(EncoderParamRestartTest, ARefusedSwitchIsAnsweredAndAsksNoRestart) {
  Running();
  rig_->chip->Fail("SetParameter 151 1", Status::I2cWriteFailure);
  EXPECT_EQ(Set(KSPROPSETID_EncoderSwitch, 1), kUnsuccessful);
  EXPECT_EQ(ChipCalls(), Calls{"SetParameter 151 1"});
  // Accepted, the changed switch restarts the pin.
  rig_->chip->calls.clear();
  // With the same call now answered Ok, the write goes through.
  rig_->chip->Fail("SetParameter 151 1", Status::Ok, 0);
  EXPECT_EQ(Set(KSPROPSETID_EncoderSwitch, 1), STATUS_SUCCESS);
  EXPECT_EQ(ChipCalls(), (Calls{"SetParameter 151 1", "SetState 64", "SetVideoSystem 16", "SetState 32"}));
}

TEST_F(EncoderParamRestartTest, APinThatDoesNotRunIsNotRestarted) {
  // Paused only, never run, and the pause's own chip calls are cleared before the set.
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  rig_->chip->calls.clear();
  ASSERT_EQ(Set(ENCAPIPARAM_BITRATE, 6'000'000), STATUS_SUCCESS);
  EXPECT_EQ(ChipCalls(), Calls{"SetParameter 51 6000000"});
}

}  // namespace
