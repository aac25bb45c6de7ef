// The I2C port on the real bridge and the simulated board: the three chips'
// handles made once and kept, the decoder's pass-through opened around each
// gated transfer (and the gated chip answering only then), one-transfer
// handles for other addresses, and the gate flags by board type.
#include "driver/adapters/i2c_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/adapters/testing/fake_decoder.h"
#include "driver/device/testing/board_harness.h"

namespace {

using namespace sim::boards;

// Messages on a bus as "address:bytes" strings ("80:05 23 01", "81:00" ...).
std::vector<std::string> Messages(sim::I2cBus& bus) {
  std::vector<std::string> out;
  for (const sim::I2cMessage& m : bus.Messages()) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X:", m.address);
    std::string s = text;
    for (size_t i = 0; i < m.bytes.size(); ++i) {
      std::snprintf(text, sizeof text, i ? " %02X" : "%02X", m.bytes[i]);
      s += text;
    }
    if (!m.acked) s += "!";
    out.push_back(s);
  }
  return out;
}

class I2cPortOnCard : public BoardOnCard {
 protected:
  CI2cPort* BringUpPort(const sim::BoardImage& image) {
    EXPECT_TRUE(StartCard(image));
    EXPECT_EQ(BringUp(), Status::Ok);
    board->Bus(kDecoderBus).ClearMessages();
    board->Bus(kEepromBus).ClearMessages();
    return FrontEnd(0).tunerPort;
  }
};

TEST_F(I2cPortOnCard, GatedTransfersOpenThePassThroughAroundThemselves) {
  CI2cPort* port = BringUpPort(ModuleBoard(41));
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Gated(CI2cPort::kOwn), 1);
  EXPECT_EQ(port->Gated(CI2cPort::kSecond), 0);
  EXPECT_EQ(port->Gated(CI2cPort::kThird), 0);
  EXPECT_EQ(port->Address(CI2cPort::kSecond), kSecondChipAddress);
  EXPECT_EQ(port->Address(CI2cPort::kThird), kThirdChipAddress);

  const uint8_t write[] = {0x05, 0xAA, 0xBB};
  ASSERT_EQ(port->Write(kTunerAddress, write, sizeof write), Status::Ok);
  EXPECT_EQ(board->ChipOf(sim::board_bits::kTuner)->Reg(5), 0xAA);
  EXPECT_EQ(board->ChipOf(sim::board_bits::kTuner)->Reg(6), 0xBB);
  EXPECT_FALSE(board->PassThroughOpen());
  // Read-modify-write of the pass-through bit on the decoder, register
  // number most significant byte first, around the tuner's message.
  EXPECT_EQ(Messages(board->Bus(kDecoderBus)),
            (std::vector<std::string>{"40:05 23", "41:00", "40:05 23 01", "C0:05 AA BB", "40:05 23", "41:01",
                                      "40:05 23 00"}));
  EXPECT_TRUE(port->HasHandle(CI2cPort::kOwn));
  EXPECT_EQ(fake_decoder::Fake().liveSwitches, 0);

  board->Bus(kDecoderBus).ClearMessages();
  uint8_t sub = 0x05, read[2] = {};
  ASSERT_EQ(port->WriteRead(kTunerAddress, &sub, 1, read, 2), Status::Ok);
  EXPECT_EQ(read[0], 0xAA);
  EXPECT_EQ(read[1], 0xBB);
  EXPECT_EQ(Messages(board->Bus(kDecoderBus)).size(), 8u);

  // A write part of several bytes (a 16-bit register number, high byte
  // first) reaches the wire in the order given, as Write's bytes do.
  board->Bus(kDecoderBus).ClearMessages();
  const uint8_t wide[] = {0x01, 0x1D};
  ASSERT_EQ(port->WriteRead(kTunerAddress, wide, sizeof wide, read, 1), Status::Ok);
  const std::vector<std::string> sent = Messages(board->Bus(kDecoderBus));
  EXPECT_NE(std::find(sent.begin(), sent.end(), "C0:01 1D"), sent.end());

  // The register face reaches the tuner the same way.
  uint8_t reg = 0x07, value = 0x42;
  ASSERT_EQ(port->RegisterFace()->Write(&reg, 1, &value, 1), Status::Ok);
  EXPECT_EQ(board->ChipOf(sim::board_bits::kTuner)->Reg(7), 0x42);
}

TEST_F(I2cPortOnCard, TheGatedChipAnswersOnlyWhileThePassThroughIsOpen) {
  BringUpPort(ModuleBoard(41));
  // A handle on the same bus without the decoder as gate provider.
  uint8_t address = kTunerAddress;
  IRegisterDevice* direct = nullptr;
  ASSERT_EQ(device->bridge->CreateBusLayer(kDecoderBus, &address, 1, &direct, nullptr), Status::Ok);
  uint8_t reg = 1, value = 9;
  EXPECT_NE(direct->Write(&reg, 1, &value, 1), Status::Ok);
  board->Decoder()->SetReg(sim::SimulatedBoard::kPassThroughRegister, 1);
  EXPECT_EQ(direct->Write(&reg, 1, &value, 1), Status::Ok);
  delete direct;
}

TEST_F(I2cPortOnCard, SecondAndThirdChipsKeepTheirHandlesWithoutGate) {
  CI2cPort* port = BringUpPort(ModuleBoard(41));
  const uint8_t second[] = {0x01, 0x11};
  const uint8_t third[] = {0x02, 0x22};
  ASSERT_EQ(port->Write(kSecondChipAddress, second, sizeof second), Status::Ok);
  ASSERT_EQ(port->Write(kThirdChipAddress, third, sizeof third), Status::Ok);
  ASSERT_EQ(port->Write(kThirdChipAddress, third, sizeof third), Status::Ok);
  EXPECT_EQ(board->ChipOf(sim::board_bits::kSecondChip)->Reg(1), 0x11);
  EXPECT_EQ(board->ChipOf(sim::board_bits::kThirdChip)->Reg(2), 0x22);
  EXPECT_EQ(Messages(board->Bus(kDecoderBus)),
            (std::vector<std::string>{"86:01 11", "10:02 22", "10:02 22"}));
  EXPECT_TRUE(port->HasHandle(CI2cPort::kSecond));
  EXPECT_TRUE(port->HasHandle(CI2cPort::kThird));
}

TEST_F(I2cPortOnCard, AFourthAddressGetsAHandleForOneTransfer) {
  CI2cPort* port = BringUpPort(ModuleBoard(48));
  size_t blocks = World().Leftovers().poolBlocks;
  // The decoder itself is none of the port's three chips.
  const uint8_t data[] = {0x05, 0x00};
  EXPECT_EQ(port->Write(kDecoderAddress, data, sizeof data), Status::Ok);
  EXPECT_EQ(World().Leftovers().poolBlocks, blocks);
  // Nobody at 0x30: the transfer fails and nothing stays either.
  EXPECT_EQ(port->Write(0x30, data, sizeof data), Status::I2cWriteFailure);
  EXPECT_EQ(World().Leftovers().poolBlocks, blocks);
  EXPECT_EQ(Messages(board->Bus(kDecoderBus)), (std::vector<std::string>{"40:05 00", "30:!"}));
}

TEST_F(I2cPortOnCard, AWriteOfNoBytesIsRefused) {
  CI2cPort* port = BringUpPort(ModuleBoard(41));
  const uint8_t data[] = {0x05};
  EXPECT_EQ(port->Write(kTunerAddress, data, 0), Status::BadArgument);
  EXPECT_EQ(port->Write(kTunerAddress, nullptr, 1), Status::BadArgument);
  EXPECT_TRUE(board->Bus(kDecoderBus).Messages().empty());
  // A sub-address alone is a write of no data bytes.
  EXPECT_EQ(port->Write(kSecondChipAddress, data, 1), Status::Ok);
}

TEST_F(I2cPortOnCard, Module41WithItsSecondChipOnTheOtherBusLosesItsOwnGate) {
  CI2cPort* port = BringUpPort(Module41SplitBusBoard());
  EXPECT_EQ(port->Gated(CI2cPort::kOwn), 0);
  EXPECT_EQ(port->ChipBus(CI2cPort::kSecond), kEepromBus);
  const uint8_t data[] = {0x03, 0x33};
  ASSERT_EQ(port->Write(kTunerAddress, data, sizeof data), Status::Ok);
  EXPECT_EQ(Messages(board->Bus(kDecoderBus)), std::vector<std::string>{"C0:03 33"});
  ASSERT_EQ(port->Write(kSecondChipAddress, data, sizeof data), Status::Ok);
  EXPECT_EQ(Messages(board->Bus(kEepromBus)), std::vector<std::string>{"86:03 33"});
}

TEST_F(I2cPortOnCard, InvalidatedPortAnswers11) {
  CI2cPort* port = BringUpPort(ModuleBoard(41));
  EXPECT_EQ(port->Invalidate(), Status::Ok);
  const uint8_t data[] = {0x01, 0x02};
  EXPECT_EQ(port->Write(kTunerAddress, data, 2), Status::DeviceGone);
  uint8_t buffer = 0;
  EXPECT_EQ(port->RegisterFace()->Read(data, 1, &buffer, 1), Status::DeviceGone);
  EXPECT_EQ(port->SetSpeed(1), Status::NotSupported);
  EXPECT_EQ(port->AttachGate(nullptr), Status::NotSupported);
  EXPECT_EQ(port->SetGateState(1, 0, 0), Status::NotSupported);
}

// A tm device of the test's own: counts bus layers and can let a second
// first transfer run while the first one's handle is being made.
struct RacingDevice {
  tmDeviceCInterface table{};
  int made = 0;
  int destroyed = 0;
  uint32_t createResult = 0;
  std::function<void()> whileMaking;
  tmRegAccessCInterface layers[4] = {};

  static RacingDevice* Of(tmDeviceCInterface* t) { return reinterpret_cast<RacingDevice*>(t); }

  RacingDevice() {
    table.CreateBusLayer = [](tmDeviceCInterface* t, uint32_t, const uint8_t*, uint32_t,
                              tmRegAccessCInterface** out, tmDeviceCInterface*) -> uint32_t {
      RacingDevice* d = Of(t);
      if (d->createResult != 0) return d->createResult;
      if (d->whileMaking) {
        auto again = std::move(d->whileMaking);
        again();
      }
      tmRegAccessCInterface* layer = &d->layers[d->made++];
      layer->SetReg = [](tmRegAccessCInterface*, const uint8_t*, uint32_t, const uint8_t*,
                         uint32_t) -> uint32_t { return 0; };
      layer->GetReg = [](tmRegAccessCInterface*, const uint8_t*, uint32_t, uint8_t*, uint32_t) -> uint32_t {
        return 0;
      };
      *out = layer;
      return 0;
    };
    table.DestroyBusLayer = [](tmDeviceCInterface* t, tmRegAccessCInterface*) -> uint32_t {
      ++Of(t)->destroyed;
      return 0;
    };
  }
};

class I2cPortTest : public KernelTest {};

TEST_F(I2cPortTest, TwoRacingFirstTransfersMakeOneHandle) {
  RacingDevice racing;
  auto* port = new CI2cPort(&racing.table, 0, nullptr, 0xC0, 0);
  const uint8_t data[] = {0x01, 0x02};
  racing.whileMaking = [&] { EXPECT_EQ(port->Write(0xC0, data, 2), Status::Ok); };
  EXPECT_EQ(port->Write(0xC0, data, 2), Status::Ok);
  EXPECT_EQ(racing.made, 2);
  EXPECT_EQ(racing.destroyed, 1);  // the loser's handle went back at once
  EXPECT_EQ(port->Write(0xC0, data, 2), Status::Ok);
  EXPECT_EQ(racing.made, 2);
  delete port;
  EXPECT_EQ(racing.destroyed, 2);
}

TEST_F(I2cPortTest, NoTmDeviceOrNoHandle) {
  CI2cPort orphan(nullptr, 0, nullptr, 0xC0, 41);
  const uint8_t data[] = {0x01, 0x02};
  EXPECT_EQ(orphan.GetStatus(), Status::NotInitialised);
  EXPECT_EQ(orphan.Write(0xC0, data, 2), Status::NotInitialised);
  RacingDevice failing;
  failing.createResult = 17;
  CI2cPort port(&failing.table, 0, nullptr, 0xC0, 0);
  EXPECT_EQ(port.Write(0xC0, data, 2), Status::NoMemory);
  EXPECT_EQ(port.Write(0x22, data, 2), Status::NoMemory);
}

// Without data there is no sub-address byte to send: nothing reaches the bus
// layer (a length of 0 would reach it as 0xFFFFFFFF data bytes).
TEST_F(I2cPortTest, AWriteWithoutItsSubAddressReachesNoBusLayer) {
  RacingDevice d;
  CI2cPort port(&d.table, 0, nullptr, 0xC0, 0);
  const uint8_t data[] = {0x01};
  EXPECT_EQ(port.Write(0xC0, data, 0), Status::BadArgument);
  EXPECT_EQ(port.Write(0xC0, nullptr, 1), Status::BadArgument);
  EXPECT_EQ(port.Write(0x22, data, 0), Status::BadArgument);
  EXPECT_EQ(d.made, 0);
  EXPECT_EQ(port.Write(0xC0, data, 1), Status::Ok);
  EXPECT_EQ(d.made, 1);
}

TEST_F(I2cPortTest, GateFlagsByTypeCode) {
  RacingDevice d;
  struct {
    uint16_t type;
    uint8_t own, second, third;
  } cases[] = {{39, 1, 1, 1}, {44, 1, 1, 0}, {49, 1, 1, 0},  {41, 1, 0, 0},  {48, 1, 0, 0},
               {52, 1, 0, 0}, {55, 1, 0, 0}, {132, 1, 0, 0}, {135, 0, 0, 0}, {0, 0, 0, 0}};
  for (auto c : cases) {
    CI2cPort port(&d.table, 0, nullptr, 0xC0, c.type);
    EXPECT_EQ(port.Gated(CI2cPort::kOwn), c.own) << c.type;
    EXPECT_EQ(port.Gated(CI2cPort::kSecond), c.second) << c.type;
    EXPECT_EQ(port.Gated(CI2cPort::kThird), c.third) << c.type;
  }
}

}  // namespace
