#include "driver/decoder/tm_i2c_master.h"

#include <gtest/gtest.h>

#include <deque>

#include "driver/decoder/testing/decoder_on_card.h"
#include "sim/chips/i2c_register_chip.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;

constexpr uint8_t kTuner = 0xC0;
const uint8_t kTunerDescriptor[1] = {kTuner};

class I2cMasterOnCard : public DecoderOnCard {
 protected:
  void SetUp() override {
    DecoderOnCard::SetUp();
    Chip().DownstreamBus().Attach(&tuner);
  }
  void TearDown() override {
    for (auto& l : layers_) {
      if (l.table.DeInit) l.table.DeInit(&l.table);
    }
    Chip().DownstreamBus().Detach(&tuner);
    DecoderOnCard::TearDown();
  }
  tmRegAccessCInterface* Layer(uint32_t bus, uint8_t address = kTuner, tmErrorCode_t expect = 0) {
    layers_.emplace_back();
    Made& l = layers_.back();
    l.descriptor[0] = address;
    l.layer.bus = bus;
    l.layer.descriptor = l.descriptor;
    l.layer.descriptorLength = 1;
    l.layer.chipAccess = chipAccess;
    EXPECT_EQ(tmRegisterAccessCst_I2cMasterInit(&l.table, &l.layer, 1), expect);
    return &l.table;
  }
  std::vector<Access> Windows() {
    std::vector<Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus && a.write && a.reg + a.bytes.size() == 0x536) out.push_back(a);
    return out;
  }
  std::vector<Access> MasterTransfers() {
    std::vector<Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Master) out.push_back(a);
    return out;
  }

  sim::I2cRegisterChip tuner{kTuner, 1, 256};

 private:
  struct Made {
    uint8_t descriptor[1] = {};
    tmRegAccessCInterface table{};
    tmI2cMasterPrivate layer{};
  };
  std::deque<Made> layers_;
};

TEST_F(I2cMasterOnCard, InitChecksTheSequencerAndSetsTheSpeed) {
  tmRegAccessCInterface* t = Layer(5);
  EXPECT_EQ(Chip().Reg(0x522), 5);
  EXPECT_NE(t->SetReg, nullptr);
  tmRegAccessCInterface table{};
  tmI2cMasterPrivate layer{5, kTunerDescriptor, 1, 0, chipAccess, 0};
  EXPECT_EQ(tmRegisterAccessCst_I2cMasterInit(&table, &layer, 0), 40u);
  EXPECT_EQ(tmRegisterAccessCst_I2cMasterInit(nullptr, &layer, 1), 40u);
  EXPECT_EQ(table.SetReg, nullptr);
  // A refused speed: the table is filled all the same, and its DeInit gives
  // the shared mutex back.
  layer.speedSelector = 400;
  EXPECT_EQ(tmRegisterAccessCst_I2cMasterInit(&table, &layer, 1), 19u);
  EXPECT_EQ(table.SetReg, t->SetReg);
  EXPECT_EQ(table.privateData, &layer);
  ASSERT_EQ(table.DeInit(&table), 0u);
  layer.speedSelector = uint32_t(-2);
  ASSERT_EQ(tmRegisterAccessCst_I2cMasterInit(&table, &layer, 1), 0u);
  EXPECT_EQ(Chip().Reg(0x522), 1);
  EXPECT_EQ(table.DeInit(&table), 0u);
  Chip().SetReg(0x520, 0x20);  // a failed transfer still pending
  Layer(5, kTuner, 24);
}

TEST_F(I2cMasterOnCard, WriteAndReadAChipBehindTheDecoderWithExactWindows) {
  tmRegAccessCInterface* t = Layer(5);
  Chip().SetSequencerLatency(3);
  Chip().ClearLog();
  uint8_t sub = 0x05;
  const uint8_t data[2] = {0x11, 0x22};
  ASSERT_EQ(t->SetReg(t, &sub, 1, data, 2), 0u);
  EXPECT_EQ(tuner.Reg(5), 0x11);
  EXPECT_EQ(tuner.Reg(6), 0x22);
  uint8_t buffer[3] = {};
  tuner.SetReg(7, 0x33);
  ASSERT_EQ(t->GetReg(t, &sub, 1, buffer, 3), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(Windows(), (std::vector<Access>{{Path::Bus, true, 0x534 - 3, {0x11, 0x22, 0x05, 0xC0, 0x12}},
                                            {Path::Bus, true, 0x534 - 4, {0, 0, 0, 0x05, 0xC1, 0x13}}}));
  EXPECT_EQ(MasterTransfers(), (std::vector<Access>{{Path::Master, true, 0xC0, {0x05, 0x11, 0x22}},
                                                    {Path::Master, false, 0xC1, {0x05, 0x11, 0x22, 0x33}}}));
  // Silent mode around each transfer on bus 5.
  EXPECT_EQ(Chip().SilentWrites(), (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(Chip().BusAccessesIn(0x534 - 3, 0x533).back(),
            (Access{Path::Bus, false, 0x531, {0x11, 0x22, 0x33}}));
}

TEST_F(I2cMasterOnCard, BusSixLeavesSilentModeAlone) {
  tmRegAccessCInterface* t = Layer(6);
  uint8_t sub = 1, data = 2;
  ASSERT_EQ(t->SetReg(t, &sub, 1, &data, 1), 0u);
  EXPECT_TRUE(Chip().SilentWrites().empty());
  EXPECT_EQ(tuner.Reg(1), 2);
}

// A NACK: 66, silent mode off again, the status cleared; a write leaves the
// caller's bytes alone, a read gives the master's status in its first byte.
TEST_F(I2cMasterOnCard, NackGives66WithSilentModeOffAndTheStatusInAReadsFirstByte) {
  tmRegAccessCInterface* t = Layer(5);
  tuner.SetAddressNack(true);
  uint8_t sub = 0x05;
  const uint8_t data[2] = {0x11, 0x22};
  EXPECT_EQ(t->SetReg(t, &sub, 1, data, 2), 66u);
  EXPECT_EQ(data[0], 0x11);
  EXPECT_EQ(Chip().Reg(0x523), 0);
  EXPECT_EQ(Chip().Reg(0x520), 0);  // written back to clear
  uint8_t buffer[2] = {0x5A, 0x5A};
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 2), 66u);
  EXPECT_GT(buffer[0], 8);  // the master's failure status
  EXPECT_EQ(buffer[1], 0x5A);
  EXPECT_EQ(Chip().SilentWrites(), (std::vector<uint8_t>{1, 0, 1, 0}));
  // The next transfer starts clean.
  tuner.SetAddressNack(false);
  EXPECT_EQ(t->SetReg(t, &sub, 1, data, 2), 0u);
}

// A transfer that ends with the sequencer's error bit up but a master status
// of success is a failure: 24, the caller's buffer untouched.
TEST_F(I2cMasterOnCard, SequencerErrorAtTheEndOfATransferGives24) {
  tmRegAccessCInterface* t = Layer(5);
  tuner.SetReg(3, 0x42);
  Chip().SetSequencerErrorOnNextTransfer();
  uint8_t sub = 3, buffer[1] = {7};
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 1), 24u);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(Chip().Reg(0x523), 0);
}

// A window that never reached the chip started no transfer: the write's
// failure is the answer, not the status an earlier transfer left.
TEST_F(I2cMasterOnCard, AWindowTheChipRefusedFailsTheTransfer) {
  tmRegAccessCInterface* t = Layer(5);
  Chip().SetRegisterNack(0x534 - 3, true);
  Chip().ClearLog();
  uint8_t sub = 0x05;
  const uint8_t data[2] = {0x11, 0x22};
  EXPECT_NE(t->SetReg(t, &sub, 1, data, 2), 0u);
  EXPECT_EQ(tuner.Reg(5), 0);
  EXPECT_TRUE(MasterTransfers().empty());
  EXPECT_EQ(Chip().SilentWrites(), (std::vector<uint8_t>{1, 0}));
  Chip().SetRegisterNack(0x534 - 3, false);
  EXPECT_EQ(t->SetReg(t, &sub, 1, data, 2), 0u);
  EXPECT_EQ(tuner.Reg(5), 0x11);
}

// Silent mode that cannot be switched on does not hold the transfer back;
// the failure to switch it off again is the answer.
TEST_F(I2cMasterOnCard, ATransferGoesAheadWhenSilentModeCannotBeSet) {
  tmRegAccessCInterface* t = Layer(5);
  Chip().SetRegisterNack(0x523, true);
  uint8_t sub = 0x05;
  const uint8_t data[2] = {0x11, 0x22};
  EXPECT_NE(t->SetReg(t, &sub, 1, data, 2), 0u);
  EXPECT_EQ(tuner.Reg(5), 0x11);
  EXPECT_EQ(tuner.Reg(6), 0x22);
  Chip().SetRegisterNack(0x523, false);
}

// The bus speed that cannot be written fails the layer's Init.
TEST_F(I2cMasterOnCard, InitFailsWhenTheSpeedCannotBeWritten) {
  Chip().SetRegisterNack(0x522, true);
  tmRegAccessCInterface table{};
  tmI2cMasterPrivate layer{5, kTunerDescriptor, 1, 0, chipAccess, 0};
  EXPECT_NE(tmRegisterAccessCst_I2cMasterInit(&table, &layer, 1), 0u);
  ASSERT_NE(table.DeInit, nullptr);
  EXPECT_EQ(table.DeInit(&table), 0u);
  Chip().SetRegisterNack(0x522, false);
}

// A read of no data bytes runs its transfer and then its read-back of
// nothing, which the chip access refuses.
TEST_F(I2cMasterOnCard, AReadOfNoBytesStillReadsBack) {
  tmRegAccessCInterface* t = Layer(6);
  Chip().ClearLog();
  uint8_t sub = 0x05, buffer[1] = {7};
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 0), 9u);
  EXPECT_EQ(Windows(), (std::vector<Access>{{Path::Bus, true, 0x534 - 1, {0x05, 0xC1, 0x10}}}));
  EXPECT_EQ(buffer[0], 7);
  // A failed one has no byte to carry the master's status.
  tuner.SetAddressNack(true);
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 0), 66u);
  EXPECT_EQ(buffer[0], 7);
}

TEST_F(I2cMasterOnCard, StuckSequencerTimesOutWithSilentModeOff) {
  tmRegAccessCInterface* t = Layer(5);
  Chip().SetSequencerStuck(true);
  uint8_t sub = 0, buffer[1] = {7};
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 1), 31u);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(Chip().Reg(0x523), 0);
  // The next transfer finds the sequencer busy and says so.
  EXPECT_EQ(t->GetReg(t, &sub, 1, buffer, 1), 21u);
}

TEST_F(I2cMasterOnCard, OversizedAndMissingArgumentsTouchNothing) {
  tmRegAccessCInterface* t = Layer(5);
  Chip().ClearLog();
  uint8_t sub[2] = {0, 0}, data[256] = {};
  EXPECT_EQ(t->SetReg(t, sub, 2, data, 14), 9u);
  EXPECT_EQ(t->SetReg(t, sub, 1, data, 256), 9u);  // would wrap to 0 as a byte
  EXPECT_EQ(t->GetReg(t, sub, 16, data, 0), 9u);
  EXPECT_EQ(t->SetReg(t, nullptr, 1, data, 1), 40u);
  EXPECT_EQ(t->GetReg(t, sub, 1, nullptr, 1), 40u);
  EXPECT_EQ(t->SetReg(nullptr, sub, 1, data, 1), 40u);
  EXPECT_TRUE(Chip().Log().empty());
  EXPECT_EQ(t->SetReg(t, sub, 2, data, 13), 0u);  // fifteen bytes fit
}

}  // namespace
