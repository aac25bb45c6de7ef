// The satellite tuner plug-in through the ZL1031x driver's callbacks (the
// repeater opened around every tuner transfer) on the chip bench.
#include "driver/frontend/sat_tuner_plugin.h"

#include <gtest/gtest.h>

#include "driver/frontend/front_end_module137.h"
#include "driver/frontend/testing/sat_front_end_bench.h"
#include "driver/frontend/zl1031x.h"
#include "driver/frontend/zl1031x_placeholder_data.h"

namespace {

using namespace sat_tuner;

class SatTunerTest : public SatChipBench {
 protected:
  void SetUp() override {
    SatChipBench::SetUp();
    delay = services->CreateDelay();
    context = new Zl1031xContext();
    ASSERT_NE(context, nullptr);
    context->bus = Bus();
    context->delay = delay;
    context->tunerAddress = kTunerAddress;
    context->demodAddress = kDemodAddress;
    ASSERT_NE(Zl1031xCreate(context, CFrontEndModule137::DriverConfig(kDemodAddress)), nullptr);
    plugin = context->plugin;
    record = context->instance->tuner;
  }
  void TearDown() override {
    delete context;
    delete delay;
    SatChipBench::TearDown();
  }
  size_t TunerWrites() const {
    size_t n = 0;
    for (const auto& t : tuner->Log())
      if (!t.read && !t.bytes.empty()) ++n;
    return n;
  }

  COsDelay* delay = nullptr;
  Zl1031xContext* context = nullptr;
  CSatTunerPlugin* plugin = nullptr;
  SatTunerRecord* record = nullptr;
};

TEST_F(SatTunerTest, RecordHoldsTheTunerAndTheSignalPathValues) {
  EXPECT_EQ(record->address, kTunerAddress);
  EXPECT_EQ(record->reference, 10111);
  EXPECT_EQ(record->demodValue29, 0xAA);
  EXPECT_EQ(record->demodValue2A, 0xFF);
  EXPECT_EQ(record->demodValue2B, 0x00);
  EXPECT_EQ(record->context, context->instance);
  EXPECT_EQ(plugin->Get(record, kGetAddress), kTunerAddress);
  EXPECT_EQ(kStepKhz, 1011u);
}

TEST_F(SatTunerTest, TuneWritesTheDividerAndGetReadsTheFrequencyBack) {
  // The top byte (the symbol rate in MHz) is not part of the frequency.
  EXPECT_EQ(plugin->Set(record, kSetFrequency, (27u << 24) | 1'000'000), 1u);
  EXPECT_EQ(tuner->Divider(), 989u);
  EXPECT_EQ(tuner->Reg(0), 0x03);
  EXPECT_EQ(tuner->Reg(1), 0xDD);
  EXPECT_EQ(plugin->Get(record, kGetFrequency), 999'879u);
  EXPECT_EQ(tuner->FrequencyHz(), 999'879'000);
  // One write of both divider bytes, high first.
  auto writes = tuner->WritesTo(0);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().bytes, (std::vector<uint8_t>{0x03, 0xDD}));
  // Every tuner transfer happened with the repeater open, and it is closed
  // again.
  EXPECT_FALSE(demod->RepeaterOpen());
  EXPECT_GE(demod->ValuesWritten(zl1031x_placeholder::kRepeater.reg).size(), 4u);
}

TEST_F(SatTunerTest, BandwidthIsLimitedCodedAndNotRewrittenWhenTheSame) {
  struct Case {
    uint32_t value;
    uint8_t code;
  } cases[] = {{0, 39}, {8, 39}, {22, 110}, {40, 200}, {50, 200}, {1000, 200}};
  for (const Case& c : cases) EXPECT_EQ(CSatTunerPlugin::BandwidthCode(c.value), c.code) << c.value;

  EXPECT_EQ(plugin->Set(record, kSetBandwidth, 50), 1u);
  EXPECT_EQ(tuner->Reg(sim::ZeroIfTunerModel::kFilterCode), 200);
  EXPECT_EQ(tuner->FilterCode(), 200);
  EXPECT_EQ(tuner->FilterLoads(), 1u);
  EXPECT_EQ(record->bandwidthCode, 200);
  size_t writes = TunerWrites();
  EXPECT_EQ(plugin->Set(record, kSetBandwidth, 40), 1u);  // the same code
  EXPECT_EQ(TunerWrites(), writes);
  // A tune forgets the code, so the next request writes it again.
  plugin->Set(record, kSetFrequency, 1'200'000);
  EXPECT_EQ(record->bandwidthCode, 0);
  EXPECT_EQ(plugin->Set(record, kSetBandwidth, 50), 1u);
  EXPECT_EQ(tuner->FilterLoads(), 2u);
}

TEST_F(SatTunerTest, SmallOffsetsLeaveTheTunerAloneLargerOnesRetune) {
  plugin->Set(record, kSetFrequency, 1'000'000);
  uint32_t retunes = tuner->Retunes();
  for (int32_t offset : {560, -560, 0, 100}) {
    EXPECT_EQ(plugin->Set(record, kSetOffset, uint32_t(offset)), 0u) << offset;
    EXPECT_EQ(tuner->Retunes(), retunes) << offset;
  }
  EXPECT_EQ(plugin->Set(record, kSetOffset, 561), 1u);
  EXPECT_EQ(tuner->Retunes(), retunes + 1);
  EXPECT_EQ(tuner->Divider(), (999'879u + 561) / 1011);  // 989: within the same step
  EXPECT_EQ(plugin->Set(record, kSetOffset, uint32_t(-2000)), 1u);
  EXPECT_EQ(tuner->Divider(), (999'879u - 2000) / 1011);
}

TEST_F(SatTunerTest, NullRecordOrMissingCallbacksAnswerZero) {
  EXPECT_EQ(plugin->Get(nullptr, kGetAddress), 0u);
  EXPECT_EQ(plugin->Set(nullptr, kSetFrequency, 1'000'000), 0u);
  EXPECT_EQ(plugin->Set(nullptr, kSetAddress, 0xC2), 0u);
  SatTunerRecord bare = *record;
  bare.tunerWrite = nullptr;
  EXPECT_EQ(plugin->Set(&bare, kSetAddress, 0xC2), 0u);
  bare = *record;
  bare.context = nullptr;
  EXPECT_EQ(plugin->Set(&bare, kSetAddress, 0xC2), 0u);
  // A record made without context or callbacks exists, and refuses.
  SatTunerRecord* empty = plugin->Create(0xC2, SatTunerCallbacks{});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->address, 0xC2);
  EXPECT_EQ(plugin->Set(empty, kSetAddress, 0xC4), 0u);
  plugin->Destroy(empty);
  EXPECT_EQ(plugin->Set(record, 8, 1), 0u);  // no such id
  EXPECT_EQ(plugin->Get(record, 3), 0u);
}

TEST_F(SatTunerTest, InitialisationStartsTheTunerAndHandsTheDemodulatorItsInput) {
  demod->SetReg(0x27, 0x01);
  EXPECT_EQ(plugin->Set(record, kSetFlags, kFlagInitialise), 1u);
  EXPECT_TRUE(tuner->Running());
  EXPECT_EQ(tuner->ValuesWritten(kReset), (std::vector<uint8_t>{0x40, 0x40}));
  EXPECT_EQ(tuner->Reg(kConfig), 0x2A);
  EXPECT_EQ(tuner->Reg(kReference), 10);
  EXPECT_EQ(tuner->Reg(kGain), 0x38);
  EXPECT_EQ(tuner->Divider(), 0x05FDu);
  EXPECT_EQ(record->bandwidthCode, 0);
  // The demodulator's side: 0x27 bit 0 cleared, 0x29 / 0x2B / 0x2A, 0x27 =
  // 0xA4, 0x1A bit 6 set, in this order.
  std::vector<std::pair<uint32_t, uint8_t>> expected{{0x27, 0x00}, {0x29, 0xAA}, {0x2B, 0x00},
                                                     {0x2A, 0xFF}, {0x27, 0xA4}, {0x1A, 0x40}};
  std::vector<std::pair<uint32_t, uint8_t>> seen;
  for (const auto& t : demod->Log())
    if (!t.read && !t.bytes.empty() && t.reg != zl1031x_placeholder::kRepeater.reg)
      seen.push_back({t.reg, t.bytes[0]});
  EXPECT_EQ(seen, expected);
}

// Through the driver's callbacks every transfer to the reset register
// reports success, so the start reads it once; the rest of the programming
// is made whatever fails, and only a tuner that took all of it gets the
// demodulator's input.
TEST_F(SatTunerTest, TunerThatNeverAnswersIsProgrammedThroughButGetsNoInput) {
  tuner->SetAddressNack(true);
  demod->ClearLog();
  bus->ClearMessages();
  EXPECT_EQ(plugin->Set(record, kSetFlags, kFlagInitialise), 0u);
  // Every write went out and was refused at the address: the reset write,
  // the pointer of its read, the reset write of the read-modify-write, the
  // pointer of the reset read; registers 2, 6, 7, the divider and the
  // pointer of the read of register 8 (a read whose pointer failed is not
  // made).
  size_t attempts = 0;
  for (const auto& m : bus->Messages()) {
    if (m.address != kTunerAddress) continue;
    EXPECT_FALSE(m.acked);
    ++attempts;
  }
  EXPECT_EQ(attempts, 9u);
  EXPECT_EQ(demod->WriteCount(0x27), 0u);
  EXPECT_EQ(demod->WriteCount(0x29), 0u);
  EXPECT_EQ(demod->WriteCount(0x1A), 0u);
  EXPECT_FALSE(demod->RepeaterOpen());
  // A tuner that answers again is started in full.
  tuner->SetAddressNack(false);
  EXPECT_EQ(plugin->Set(record, kSetFlags, kFlagInitialise), 1u);
  EXPECT_EQ(demod->Reg(0x29), 0xAA);
}

// A bandwidth whose code did not reach the chip is not taken as set: the
// same request writes it again.
TEST_F(SatTunerTest, BandwidthThatDidNotGetThroughIsWrittenAgain) {
  plugin->Set(record, kSetFlags, kFlagInitialise);
  tuner->SetAddressNack(true);
  EXPECT_EQ(plugin->Set(record, kSetBandwidth, 22), 0u);
  EXPECT_EQ(tuner->FilterLoads(), 0u);
  tuner->SetAddressNack(false);
  EXPECT_EQ(plugin->Set(record, kSetBandwidth, 22), 1u);
  EXPECT_EQ(tuner->FilterLoads(), 1u);
  EXPECT_EQ(tuner->FilterCode(), 110);
}

// The repeater is opened, the tuner addressed and the repeater closed,
// each whatever the one before did.
TEST_F(SatTunerTest, PassThroughMakesItsThreeTransfersEvenWhenTheOpeningFails) {
  demod->SetAddressNack(true);
  bus->ClearMessages();
  EXPECT_EQ(plugin->Set(record, kSetFrequency, 1'000'000), 0u);
  std::vector<uint8_t> addresses;
  for (const auto& m : bus->Messages()) addresses.push_back(m.address);
  EXPECT_EQ(addresses, (std::vector<uint8_t>{kDemodAddress, kTunerAddress, kDemodAddress}));
  EXPECT_EQ(tuner->Retunes(), 0u);
}

TEST_F(SatTunerTest, StatusAndFlagIds) {
  plugin->Set(record, kSetFlags, kFlagInitialise);
  EXPECT_EQ(plugin->Get(record, kGetPowered), 1u);
  EXPECT_EQ(plugin->Set(record, kSetPower, 0), 1u);  // bit 0 clear: standby
  EXPECT_TRUE(tuner->Standby());
  EXPECT_EQ(plugin->Get(record, kGetPowered), 0u);
  plugin->Set(record, kSetPower, 1);
  EXPECT_FALSE(tuner->Standby());

  EXPECT_EQ(plugin->Set(record, kSetGain, 0x0F), 1u);
  EXPECT_EQ(tuner->Reg(kGain) & kGainMask, 0x78);
  EXPECT_EQ(plugin->Get(record, kGetGain), 0x0Fu);

  EXPECT_EQ(plugin->Get(record, kGetStatus), kStatusRunning);
  EXPECT_EQ(plugin->Set(record, kSetFlags, kFlagControl | kFlagPower), 1u);
  EXPECT_EQ(plugin->Get(record, kGetStatus), kStatusRunning | kStatusControl | kStatusPower);
  EXPECT_EQ(plugin->Set(record, kClearFlags, kFlagControl), 1u);
  EXPECT_EQ(plugin->Get(record, kGetStatus), kStatusRunning | kStatusPower);
  EXPECT_EQ(plugin->Get(record, kGetReadable), 1u);
  for (uint32_t id : {1u, 7u, 98u}) EXPECT_EQ(plugin->Get(record, id), 1u) << id;

  tuner->SetAddressNack(true);
  EXPECT_EQ(plugin->Get(record, kGetReadable), 0u);
  EXPECT_EQ(plugin->Set(record, kSetFrequency, 1'000'000), 0u);
}

}  // namespace
