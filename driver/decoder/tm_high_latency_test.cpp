#include "driver/decoder/tm_high_latency.h"

#include <gtest/gtest.h>

#include <deque>

#include "driver/decoder/testing/decoder_on_card.h"
#include "driver/decoder/testing/fake_chip_access.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;

class HighLatencyOnCard : public DecoderOnCard {
 protected:
  void SetUp() override {
    DecoderOnCard::SetUp();
    ASSERT_EQ(CreateEpicsAwareRegisterAccess(chipAccess, &hl), 0u);
  }
  void TearDown() override {
    if (hl) {
      EXPECT_EQ(DestroyEpicsAwareRegisterAccess(hl), 0u);
    }
    DecoderOnCard::TearDown();
  }
  tmErrorCode_t Read(uint16_t reg, uint8_t* buffer, uint32_t n) {
    uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
    return hl->GetReg(hl, sub, 2, buffer, n);
  }
  tmErrorCode_t Write(uint16_t reg, std::vector<uint8_t> data) {
    uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
    return hl->SetReg(hl, sub, 2, data.data(), uint32_t(data.size()));
  }
  // The bus log without the status polls.
  std::vector<Access> BusWithoutPolls() {
    std::vector<Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus && a.reg != sim::Saa7136::kPortStatus) out.push_back(a);
    return out;
  }
  tmRegAccessCInterface* hl = nullptr;
};

TEST_F(HighLatencyOnCard, IndirectReadInProtocolOrderDropsTheLowAddressBits) {
  for (uint8_t i = 0; i < 4; ++i) Chip().SetReg(0x600 + i, uint8_t(i + 1));
  uint8_t buffer[4] = {};
  ASSERT_EQ(Read(0x601, buffer, 4), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Chip().Log(), (std::vector<Access>{{Path::Bus, false, 0x780, {0x01, 0x00}},
                                               {Path::Bus, true, 0x7A0, {0x00, 0x00, 0x01}},
                                               {Path::Indirect, false, 0x600, {1, 2, 3, 4}},
                                               {Path::Bus, false, 0x780, {0x03, 0x00}},
                                               {Path::Bus, false, 0x7A4, {1, 2, 3, 4}}}));
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
  // The version word: the select bit lands in the address's third byte.
  Chip().SetVersionCode(0xC12201);
  Chip().ClearLog();
  ASSERT_EQ(Read(0x630, buffer, 3), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{0x01, 0x22, 0xC1}));
  EXPECT_EQ(BusWithoutPolls().front(), (Access{Path::Bus, true, 0x7A0, {0x0C, 0x00, 0x01}}));
}

TEST_F(HighLatencyOnCard, OtherRegistersArePlainTransfers) {
  uint8_t buffer[2] = {};
  ASSERT_EQ(Write(0x518, {0xFF, 0x0F}), 0u);
  ASSERT_EQ(Read(0x002, buffer, 2), 0u);
  EXPECT_EQ(buffer[0], 0x36);
  EXPECT_EQ(Chip().Log(), (std::vector<Access>{{Path::Bus, true, 0x518, {0xFF, 0x0F}},
                                               {Path::Bus, false, 0x002, {0x36, 0x71}}}));
}

class HighLatencyLatencies : public HighLatencyOnCard, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HighLatencyLatencies, WriteAndReadBackAfterPortErrorAndReset) {
  uint32_t latency = GetParam();
  Chip().SetPortLatencies(latency, latency, latency);
  ASSERT_EQ(Write(0x640, {0x11, 0x22, 0x33, 0x44}), 0u);
  uint8_t buffer[4] = {};
  ASSERT_EQ(Read(0x640, buffer, 4), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(BusWithoutPolls(), (std::vector<Access>{{Path::Bus, true, 0x640, {0x11, 0x22, 0x33, 0x44}},
                                                    {Path::Bus, true, 0x7A0, {0x10, 0x00, 0x01}},
                                                    {Path::Bus, false, 0x7A4, {0x11, 0x22, 0x33, 0x44}}}));
  // The port reports an error: a protocol reset, then the read goes through.
  Chip().ClearLog();
  Chip().SetPortErrorUntilReset();
  ASSERT_EQ(Read(0x640, buffer, 2), 0u);
  EXPECT_EQ(Chip().PortResets(), 1u);
  auto bus = BusWithoutPolls();
  ASSERT_GE(bus.size(), 2u);
  // Read-ready is still up from the last read: bit 9 joins the protocol bits.
  EXPECT_EQ(bus[0], (Access{Path::Bus, false, 0x784, {0, 0, 0, 0}}));
  EXPECT_EQ(bus[1], (Access{Path::Bus, true, 0x784, {0, 0x02, 0x03, 0}}));
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

INSTANTIATE_TEST_SUITE_P(Polls, HighLatencyLatencies, ::testing::Values(0u, 1u, 1999u));

TEST_F(HighLatencyOnCard, ResetWithOnlyTheErrorUpAddsOnlyTheProtocolBits) {
  Chip().SetReg(0x787, 0x80);  // other control bits survive
  Chip().SetPortErrorUntilReset();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // as under the access's mutex
  EXPECT_EQ(HighLatencyProtocolReset(hl), 0u);
  KeLowerIrql(old);
  EXPECT_EQ(BusWithoutPolls().back(), (Access{Path::Bus, true, 0x784, {0, 0, 0x03, 0x80}}));
  EXPECT_EQ(Chip().Reg(0x786), 0);  // self-clearing
}

TEST_F(HighLatencyOnCard, APortThatNeverBecomesReadyTimesOut) {
  uint8_t buffer[4] = {9, 9, 9, 9};
  Chip().SetNeverWriteReady(true);
  EXPECT_EQ(Read(0x600, buffer, 4), 31u);
  EXPECT_TRUE(BusWithoutPolls().empty());  // nothing selected, nothing read
  EXPECT_EQ(Write(0x600, {1}), 31u);
  EXPECT_TRUE(BusWithoutPolls().empty());
  EXPECT_EQ(Chip().StatusPolls(), 4u * kHlPollBudget);
  Chip().SetNeverWriteReady(false);
  Chip().SetNeverReadReady(true);
  Chip().ClearLog();
  EXPECT_EQ(Read(0x600, buffer, 4), 31u);
  // The address went out; the stale data register was never read.
  EXPECT_EQ(BusWithoutPolls(), (std::vector<Access>{{Path::Bus, true, 0x7A0, {0x00, 0x00, 0x01}}}));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
}

TEST_F(HighLatencyOnCard, ErrorThatAResetCannotClearEndsTheOperation) {
  Chip().SetPortErrorUntilReset();
  Chip().SetResetNeverEnds(true);
  uint8_t buffer[4] = {};
  EXPECT_EQ(Read(0x600, buffer, 4), 31u);
  EXPECT_EQ(Chip().PortResets(), 1u);
  EXPECT_TRUE(BusWithoutPolls().size() == 2);  // the reset's control read and write, nothing else
}

TEST_F(HighLatencyOnCard, PortErrorWhileWaitingForTheWordEndsTheReadWithoutAReset) {
  uint8_t buffer[4] = {7, 7, 7, 7};
  Chip().SetPortErrorOnNextAccess();
  EXPECT_EQ(Read(0x600, buffer, 4), 20u);
  EXPECT_EQ(Chip().PortResets(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{7, 7, 7, 7}));
  // The next operation finds the error on its write-ready wait and resets.
  EXPECT_EQ(Read(0x600, buffer, 4), 0u);
  EXPECT_EQ(Chip().PortResets(), 1u);
  // An error after a write is cleared by a reset in the write's final wait.
  Chip().SetPortErrorOnNextAccess();
  EXPECT_EQ(Write(0x604, {1, 2}), 0u);
  EXPECT_EQ(Chip().PortResets(), 2u);
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

// A port error that comes back after each reset: both attempts of the wait
// end in a reset that succeeded, and a reset that succeeded leaves the port
// write-ready, so the read goes on.
TEST_F(HighLatencyOnCard, TwoPortErrorsEachClearedByAResetLetTheReadGoOn) {
  FakeChipAccess port;
  port.SetBytes(0x7A4, {0x11, 0x22, 0x33, 0x44});
  // Status as each read of 0x780 finds it: error, (reset) error, ready;
  // error, (reset) error, ready; then read-ready for the word.
  std::deque<uint8_t> status{0x09, 0x09, 0x01, 0x09, 0x09, 0x01, 0x03};
  port.beforeRead = [&](uint32_t reg) {
    if (reg == kHlPortStatus && !status.empty()) {
      port.regs[kHlPortStatus] = status.front();
      status.pop_front();
    }
  };
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(CreateEpicsAwareRegisterAccess(port.Table(), &access), 0u);
  uint8_t sub[2] = {0x00, 0x06}, buffer[4] = {};
  EXPECT_EQ(access->GetReg(access, sub, 2, buffer, 4), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  std::vector<uint32_t> written;
  for (const auto& w : port.Writes()) written.push_back(w.reg);
  EXPECT_EQ(written, (std::vector<uint32_t>{kHlPortControl, kHlPortControl, kHlIndirectAddress}));
  EXPECT_TRUE(status.empty());
  EXPECT_EQ(DestroyEpicsAwareRegisterAccess(access), 0u);
}

// A port error cleared by a reset, then a port that does not come back
// within the second attempt's polls: the second attempt's time-out is the
// answer, as for two time-outs. Going on would select a word (or write
// bytes) into a port that has not taken the last one: a stale word read, or
// bytes lost, reported as done.
TEST_F(HighLatencyOnCard, AResetThatSucceededThenATimeOutEndsTheOperation) {
  FakeChipAccess port;
  port.SetBytes(0x7A4, {0x11, 0x22, 0x33, 0x44});
  // Status as each read of 0x780 finds it: error, (reset) error, ready once
  // the reset ends, then nothing for every later poll.
  std::deque<uint8_t> status;
  port.beforeRead = [&](uint32_t reg) {
    if (reg != kHlPortStatus) return;
    port.regs[kHlPortStatus] = status.empty() ? 0x00 : status.front();
    if (!status.empty()) status.pop_front();
  };
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(CreateEpicsAwareRegisterAccess(port.Table(), &access), 0u);
  auto written = [&] {
    std::vector<uint32_t> regs;
    for (const auto& w : port.Writes()) regs.push_back(w.reg);
    return regs;
  };
  uint8_t sub[2] = {0x00, 0x06}, buffer[4] = {9, 9, 9, 9};
  status = {0x09, 0x09, 0x01};
  EXPECT_EQ(access->GetReg(access, sub, 2, buffer, 4), 31u);
  EXPECT_EQ(written(), std::vector<uint32_t>{kHlPortControl});  // the reset's, and no word selected
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
  port.log.clear();
  status = {0x09, 0x09, 0x01};
  const uint8_t data[2] = {0x5A, 0xA5};
  EXPECT_EQ(access->SetReg(access, sub, 2, data, 2), 31u);
  EXPECT_EQ(written(), std::vector<uint32_t>{kHlPortControl});  // the bytes never went out
  EXPECT_EQ(DestroyEpicsAwareRegisterAccess(access), 0u);
}

// Once the bytes are out, a port slow to take the next write is only
// reported; the next operation waits for it as usual.
TEST_F(HighLatencyOnCard, WriteWhoseFinalWaitFailsIsOnlyReported) {
  Chip().SetPortLatencies(2 * kHlPollBudget + 1, 0, 0);
  EXPECT_EQ(Write(0x650, {0x5A}), 0u);
  EXPECT_EQ(Chip().Reg(0x650), 0x5A);  // the bytes went out
  Chip().SetPortLatencies(0, 0, 0);
  EXPECT_EQ(Write(0x654, {0xA5}), 0u);
  EXPECT_EQ(Chip().Reg(0x654), 0xA5);
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

TEST_F(HighLatencyOnCard, ReadOfMoreThanFourBytesFailsAfterTheAddressWrite) {
  uint8_t buffer[5] = {};
  EXPECT_EQ(Read(0x600, buffer, 5), 19u);
  EXPECT_EQ(BusWithoutPolls(), (std::vector<Access>{{Path::Bus, true, 0x7A0, {0x00, 0x00, 0x01}}}));
}

TEST_F(HighLatencyOnCard, BadArgumentsAndTheDeInitEntry) {
  uint8_t sub[2] = {0x00, 0x06}, data[4] = {};
  EXPECT_EQ(hl->GetReg(hl, sub, 1, data, 4), 40u);
  EXPECT_EQ(hl->GetReg(hl, sub, 2, data, 0), 40u);
  EXPECT_EQ(hl->GetReg(hl, nullptr, 2, data, 4), 40u);
  EXPECT_EQ(hl->SetReg(hl, sub, 2, nullptr, 4), 40u);
  EXPECT_EQ(hl->SetReg(nullptr, sub, 2, data, 4), 40u);
  tmRegAccessCInterface bare = *hl;
  bare.privateData = nullptr;
  EXPECT_EQ(bare.GetReg(&bare, sub, 2, data, 4), 17u);
  EXPECT_EQ(HighLatencyReady(&bare, 0), 17u);
  EXPECT_EQ(HighLatencyProtocolReset(nullptr), 17u);
  EXPECT_EQ(hl->DeInit(hl), 19u);
  EXPECT_TRUE(Chip().Log().empty());
  tmRegAccessCInterface* none = nullptr;
  EXPECT_EQ(CreateEpicsAwareRegisterAccess(nullptr, &none), 40u);
  EXPECT_EQ(CreateEpicsAwareRegisterAccess(chipAccess, nullptr), 40u);
}

// A sequence holds the port: the chip access it hands out is used directly,
// and a DPC that wants the port runs only after the sequence ends.
TEST_F(HighLatencyOnCard, SequenceHoldsThePortUntilItEnds) {
  struct Probe {
    tmRegAccessCInterface* hl;
    std::vector<uint8_t> word = std::vector<uint8_t>(3);
    tmErrorCode_t result = 99;
  } probe{hl};
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* p = static_cast<Probe*>(context);
        uint8_t sub[2] = {0x04, 0x06};
        p->result = p->hl->GetReg(p->hl, sub, 2, p->word.data(), 3);
      },
      &probe);
  Chip().SetReg(0x604, 0x2A);
  tmRegAccessCInterface* direct = nullptr;
  ASSERT_EQ(HighLatencyBeginSequence(hl, &direct), 0u);
  EXPECT_EQ(direct, chipAccess);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  uint8_t sub[2] = {0xA0, 0x07}, address[4] = {0x00, 0x20, 0x00, 0x00};
  ASSERT_EQ(direct->SetReg(direct, sub, 2, address, 4), 0u);
  EXPECT_EQ(probe.result, 99u);  // still queued
  EXPECT_EQ(HighLatencyEndSequence(hl), 0u);
  KeFlushQueuedDpcs();  // on two processors it may be the other one's, still under way
  EXPECT_EQ(probe.result, 0u);
  EXPECT_EQ(probe.word[0], 0x2A);
  // A copy of the table is the same port; another access holds nothing.
  tmRegAccessCInterface copy = *hl;
  ASSERT_EQ(HighLatencyBeginSequence(&copy, &direct), 0u);
  EXPECT_EQ(direct, chipAccess);
  EXPECT_EQ(HighLatencyEndSequence(&copy), 0u);
  ASSERT_EQ(HighLatencyBeginSequence(chipAccess, &direct), 0u);
  EXPECT_EQ(direct, chipAccess);
  EXPECT_EQ(HighLatencyEndSequence(chipAccess), 0u);
  EXPECT_EQ(HighLatencyBeginSequence(nullptr, &direct), 40u);
  EXPECT_EQ(HighLatencyBeginSequence(hl, nullptr), 40u);
}

}  // namespace
