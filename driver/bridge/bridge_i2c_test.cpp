#include "driver/bridge/bridge_i2c.h"

#include <gtest/gtest.h>

#include "driver/bridge/testing/bridge_test_fixture.h"
#include "platform/kernel/testing/test_helpers.h"
#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/saa7136.h"

namespace {

using sim::W;

class BridgeI2cTest : public BridgeOnCard {
 protected:
  void SetUp() override {
    BridgeOnCard::SetUp();
    Build({.deviceId = 0x7160, .revision = 1});
    ASSERT_EQ(bridge->GetInitStatus(), Status::Ok);
    // Bus 0 is the controller at 0xC000 on this revision, bus 1 the one at 0xB000.
    card->I2c(0xC000).Bus().Attach(&chip8);
    card->I2c(0xC000).Bus().Attach(&chip16);
    card->I2c(0xB000).Bus().Attach(&eeprom);
  }
  void TearDown() override {
    for (auto* h : handles) delete h;
    BridgeOnCard::TearDown();
  }
  IRegisterDevice* Open(uint32_t bus, uint8_t address, tmDeviceCInterface* gate = nullptr) {
    IRegisterDevice* handle = nullptr;
    EXPECT_EQ(bridge->CreateBusLayer(bus, &address, 1, &handle, gate), Status::Ok);
    handles.push_back(handle);
    return handle;
  }
  sim::I2cBus& Bus0() { return card->I2c(0xC000).Bus(); }

  sim::I2cRegisterChip chip8{0x42, 1, 256};
  sim::I2cRegisterChip chip16{0x90, 2, 0x4000};
  sim::I2cEeprom eeprom{0xA0, 8192};
  std::vector<IRegisterDevice*> handles;
};

TEST_F(BridgeI2cTest, RegisterChipWithOneByteSubAddress) {
  IRegisterDevice* chip = Open(0, 0x42);
  uint8_t sub = 0x10;
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(chip->Write(&sub, 1, data, 3), Status::Ok);
  EXPECT_EQ(chip8.Reg(0x12), 3);
  uint8_t back[3] = {};
  ASSERT_EQ(chip->Read(&sub, 1, back, 3), Status::Ok);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(data, data + 3));
}

TEST_F(BridgeI2cTest, TwoByteSubAddressGoesOutMostSignificantFirst) {
  IRegisterDevice* chip = Open(0, 0x90);
  uint16_t sub = 0x1234;  // held least significant byte first
  const uint8_t data[] = {0xAB};
  ASSERT_EQ(chip->Write(reinterpret_cast<uint8_t*>(&sub), 2, data, 1), Status::Ok);
  EXPECT_EQ(chip16.Reg(0x1234), 0xAB);
  ASSERT_FALSE(Bus0().Messages().empty());
  EXPECT_EQ(Bus0().Messages().back().bytes, (std::vector<uint8_t>{0x12, 0x34, 0xAB}));
  uint8_t back = 0;
  ASSERT_EQ(chip->Read(reinterpret_cast<uint8_t*>(&sub), 2, &back, 1), Status::Ok);
  EXPECT_EQ(back, 0xAB);
}

TEST_F(BridgeI2cTest, BoardEepromReadThroughCreateBusLayer) {
  std::vector<uint8_t> image(64);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  eeprom.Load(image, 0x100);
  IRegisterDevice* device = Open(1, 0xA0);
  uint16_t at = 0x100;
  std::vector<uint8_t> read(64);
  ASSERT_EQ(device->Read(reinterpret_cast<uint8_t*>(&at), 2, read.data(), 64), Status::Ok);
  EXPECT_EQ(read, image);
}

TEST_F(BridgeI2cTest, MasterWriteReadWithoutWritePartStartsWithReadAddress) {
  uint8_t byte = 0;
  chip8.SetReg(0, 0x5A);
  ASSERT_EQ(bridge->I2cMaster(0)->WriteRead(0x42, nullptr, 0, &byte, 1), Status::Ok);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(Bus0().Messages().back().address, 0x43);
  EXPECT_EQ(bridge->I2cMaster(0)->WriteRead(0x42, nullptr, 0, &byte, 0), Status::BadArgument);
  EXPECT_EQ(bridge->I2cMaster(0)->WriteRead(0, nullptr, 0, &byte, 1), Status::BadArgument);
  EXPECT_EQ(bridge->I2cMaster(0)->Write(0x42, nullptr, 1), Status::BadArgument);
  EXPECT_EQ(bridge->I2cMaster(0)->SetSpeed(4), Status::BadArgument);
}

TEST_F(BridgeI2cTest, AbsentChipFailsBothWays) {
  IRegisterDevice* absent = Open(0, 0x50);
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(absent->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
  EXPECT_EQ(absent->Read(&sub, 1, &data, 1), Status::I2cReadFailure);
  // No acknowledge of the read address: the bytes would be the pull-ups, so
  // the read fails instead of returning 0xFF as data.
  EXPECT_EQ(absent->Read(nullptr, 0, &data, 1), Status::I2cReadFailure);
  EXPECT_EQ(Bus0().Messages().back().address, 0x51);
  EXPECT_FALSE(Bus0().Messages().back().acked);
  EXPECT_FALSE(Bus0().InTransfer());  // the failed read released the bus
  // The bus still works afterwards.
  IRegisterDevice* chip = Open(0, 0x42);
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::Ok);
}

TEST_F(BridgeI2cTest, NackingChipFailsTheWritePhase) {
  chip8.SetAddressNack(true);
  IRegisterDevice* chip = Open(0, 0x42);
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
  EXPECT_EQ(chip->Read(&sub, 1, &data, 1), Status::I2cReadFailure);
}

// A chip that takes its address but refuses a register: the write did not
// land, so it fails like the read of that register does.
TEST_F(BridgeI2cTest, ByteRefusedAfterTheAddressFailsTheWrite) {
  sim::Saa7136 decoder{0x40};
  Bus0().Attach(&decoder);
  decoder.SetRegisterNack(0x101, true);
  IRegisterDevice* handle = Open(0, 0x40);
  struct Case {
    uint16_t reg;
    std::vector<uint8_t> data;
  };
  for (const Case& c : {Case{0x101, {7}}, Case{0x100, {1, 2}}}) {  // the second lands on 0x101
    uint16_t sub = c.reg;
    EXPECT_EQ(handle->Write(reinterpret_cast<uint8_t*>(&sub), 2, c.data.data(), uint32_t(c.data.size())),
              Status::I2cWriteFailure)
        << c.reg;
    EXPECT_FALSE(Bus0().InTransfer());  // the stop still went out
  }
  EXPECT_EQ(decoder.Reg(0x101), 0);
  uint16_t sub = 0x101;
  uint8_t back = 0;
  EXPECT_EQ(handle->Read(reinterpret_cast<uint8_t*>(&sub), 2, &back, 1), Status::I2cReadFailure);
  // The next write to an accepted register goes through.
  sub = 0x102;
  uint8_t value = 0x5A;
  EXPECT_EQ(handle->Write(reinterpret_cast<uint8_t*>(&sub), 2, &value, 1), Status::Ok);
  EXPECT_EQ(decoder.Reg(0x102), 0x5A);
  Bus0().Detach(&decoder);
}

// A chip that takes its address but refuses the sub-address, and still
// answers a read: the register was never selected, so what it sends is not
// the register asked for.
TEST_F(BridgeI2cTest, SubAddressRefusedFailsTheReadsWritePart) {
  struct RefusesBytes : sim::I2cSlave {
    RefusesBytes() : sim::I2cSlave(0x60) {}
    bool OnStart(bool) override { return true; }
    bool OnWrite(uint8_t) override { return false; }
    uint8_t OnRead(bool) override { return 0x77; }
    void OnStop() override {}
  } chip;
  Bus0().Attach(&chip);
  uint8_t sub = 0x10, byte = 0;
  EXPECT_EQ(bridge->I2cMaster(0)->WriteRead(0x60, &sub, 1, &byte, 1), Status::I2cReadFailure);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(Bus0().Messages().back().address, 0x60);  // no read address went out
  Bus0().Detach(&chip);
}

// A controller whose event latch never reports the address phase: whether
// the chip took its address is unknown, so the write fails there and no data
// goes out (here no chip answers the address at all).
TEST_F(BridgeI2cTest, AddressPhaseWithoutAnEventFailsTheWrite) {
  card->I2c(0xC000).SetEventsLost(true);
  IRegisterDevice* absent = Open(0, 0x50);
  card->Log().Clear();
  uint8_t sub = 0x10, data = 0x5A;
  EXPECT_EQ(absent->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
  EXPECT_EQ(card->Log().ValuesWritten(0xC000), (std::vector<uint32_t>{0x150}));  // the address word only
  card->Log().Clear();
  EXPECT_EQ(bridge->I2cMaster(0)->WriteRead(0x50, &sub, 1, &data, 1), Status::I2cReadFailure);
  EXPECT_EQ(card->Log().ValuesWritten(0xC000), (std::vector<uint32_t>{0x150}));
  // A read address without an event: a stop ends the read, whose byte (the
  // pull-ups) is not handed out.
  card->Log().Clear();
  data = 0x5A;
  EXPECT_EQ(bridge->I2cMaster(0)->WriteRead(0x50, nullptr, 0, &data, 1), Status::I2cReadFailure);
  EXPECT_EQ(card->Log().ValuesWritten(0xC000), (std::vector<uint32_t>{0x151, 0x200}));
  EXPECT_EQ(data, 0x5A);
}

TEST_F(BridgeI2cTest, StuckTransmitterResetsTheControllerThenFails) {
  IRegisterDevice* chip = Open(0, 0x42);
  card->I2c(0xC000).SetStuck(true);
  card->Log().Clear();
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
  // A full controller reset after the wait ran out.
  EXPECT_EQ(card->Log().ValuesWritten(0xC00C),
            (std::vector<uint32_t>{0xCC, 0xC1, 0xC0, 0x80, 0x00, 0x80, 0xC0}));
  EXPECT_EQ(card->Log().ValuesWritten(0xC000).size(), 0u);  // no word was queued
  card->I2c(0xC000).SetStuck(false);
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::Ok);
}

TEST_F(BridgeI2cTest, SurpriseRemovalGivesElevenWithoutBusAccess) {
  IRegisterDevice* chip = Open(0, 0x42);
  card->SurpriseRemove();
  bridge->MarkSurpriseRemoved();
  bar->Invalidate();
  card->Log().Clear();
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_EQ(chip->Read(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_EQ(bridge->I2cMaster(1)->Write(0xA0, &data, 1), Status::DeviceGone);
  EXPECT_TRUE(card->Log().Entries().empty());
}

// A speed asked for while the card is away is the one the bus comes back at.
TEST_F(BridgeI2cTest, SpeedSetWhileGoneHoldsAfterTheRestore) {
  CBridgeI2cMaster* master = bridge->I2cMaster(0);
  bridge->MarkSurpriseRemoved();
  card->Log().Clear();
  EXPECT_EQ(master->SetSpeed(2), Status::DeviceGone);
  EXPECT_TRUE(card->Log().Entries().empty());
  EXPECT_EQ(master->Revive(), Status::Ok);
  EXPECT_EQ(master->SpeedCode(), 2u);
  EXPECT_EQ(card->BarRead(0xC010), 0x130u);
}

// The card goes away just as the last byte of a read is clocked in: the byte
// never reaches the buffer, so the read is not reported as done.
TEST_F(BridgeI2cTest, CardVanishingOnTheLastByteFailsTheRead) {
  IRegisterDevice* chip = Open(0, 0x42);
  chip8.SetReg(0x20, 0x5A);
  card->I2c(0xC000).VanishAfterNextStop();
  uint8_t sub = 0x20, byte = 0xEE;
  EXPECT_EQ(chip->Read(&sub, 1, &byte, 1), Status::DeviceGone);
  EXPECT_EQ(byte, 0xEE);
  EXPECT_EQ(bridge->I2cMaster(0)->Status(), Status::DeviceGone);
}

TEST_F(BridgeI2cTest, ControllerReadingAllOnesMarksTheMasterGone) {
  IRegisterDevice* chip = Open(0, 0x42);
  card->I2c(0xC000).SetAllOnes(true);
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_EQ(bridge->I2cMaster(0)->Status(), Status::DeviceGone);
  card->Log().Clear();
  EXPECT_EQ(chip->Read(&sub, 1, &data, 1), Status::DeviceGone);
  EXPECT_TRUE(card->Log().Entries().empty());
}

// An invalidated handle refuses like one that was never usable (the master's
// own 11 tells a removed card), and touches no bus.
TEST_F(BridgeI2cTest, InvalidatedHandleRefusesWithoutBusAccess) {
  IRegisterDevice* chip = Open(0, 0x42);
  EXPECT_EQ(chip->Invalidate(), Status::Ok);
  Bus0().ClearMessages();
  uint8_t sub = 0, data = 0;
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::BadArgument);
  EXPECT_EQ(chip->Read(&sub, 1, &data, 1), Status::BadArgument);
  EXPECT_EQ(chip->Write(nullptr, 1, &data, 1), Status::BadArgument);
  EXPECT_TRUE(Bus0().Messages().empty());
}

// A sub-address and data length that together pass 4 GB would wrap the size
// of the transfer buffer.
TEST_F(BridgeI2cTest, WriteLengthsThatWrapAreRefused) {
  IRegisterDevice* chip = Open(0, 0x42);
  const uint8_t sub[4] = {}, data[4] = {};
  Bus0().ClearMessages();
  EXPECT_EQ(chip->Write(sub, 4, data, 0xFFFFFFFE), Status::BadArgument);
  EXPECT_EQ(chip->Write(sub, 0xFFFFFFFF, data, 1), Status::BadArgument);
  EXPECT_TRUE(Bus0().Messages().empty());
}

// Each buffer the handle needs, refused in turn: the reversed sub-address
// (28), then the write's one buffer of sub-address and data (12). Nothing
// reaches the bus.
TEST_F(BridgeI2cTest, RefusedTransferBuffersFailWithoutBusAccess) {
  IRegisterDevice* chip = Open(0, 0x42);
  Bus0().ClearMessages();
  struct Case {
    bool write;
    uint32_t failing;
    DrvStatus status;
  };
  for (Case c : {Case{true, 1, Status::NoTransferMemory}, Case{true, 2, Status::NoMemory},
                 Case{false, 1, Status::NoTransferMemory}}) {
    uint8_t sub = 0x10, data = 0x33;
    World().FailNth(KernelFault::Pool, c.failing);
    DrvStatus result = c.write ? chip->Write(&sub, 1, &data, 1) : chip->Read(&sub, 1, &data, 1);
    World().ClearFaults();
    EXPECT_EQ(result, c.status) << c.write << " " << c.failing;
  }
  EXPECT_TRUE(Bus0().Messages().empty());
}

// A decoder-like chip whose register 0x523 bit 0 opens a pass-through to a
// tuner behind it, and a gate provider that switches it over the bus.
class BridgeI2cGateTest : public BridgeI2cTest {
 protected:
  struct Switch {
    tmSilentBusSwitch_Castor table;
    BridgeI2cGateTest* test;
  };

  void SetUp() override {
    BridgeI2cTest::SetUp();
    Bus0().Attach(&decoder);
    Bus0().Attach(&tuner, [this] { return (decoder.Reg(0x523) & 1) != 0; });
    decoderHandle = Open(0, 0x40);
    provider.privateData = this;
    provider.CreateBusSwitch = [](tmDeviceCInterface* self, tmSilentBusSwitch_Castor** out) -> uint32_t {
      auto* test = static_cast<BridgeI2cGateTest*>(self->privateData);
      auto* s = new Switch{{}, test};
      s->table.privateData = s;
      s->table.SetState = [](tmSilentBusSwitch_Castor* sw, uint8_t on) -> uint32_t {
        auto* t = static_cast<Switch*>(sw->privateData)->test;
        t->states.push_back(on);
        uint16_t reg = 0x523;
        uint8_t value = on ? 1 : 0;
        return t->decoderHandle->Write(reinterpret_cast<uint8_t*>(&reg), 2, &value, 1);
      };
      ++test->created;
      *out = &s->table;
      return 0;
    };
    provider.DestroyBusSwitch = [](tmDeviceCInterface* self, tmSilentBusSwitch_Castor* sw) -> uint32_t {
      ++static_cast<BridgeI2cGateTest*>(self->privateData)->destroyed;
      delete static_cast<Switch*>(sw->privateData);
      return 0;
    };
  }

  // Reached by the switch tables' callbacks, also those a test installs.
 public:
  sim::I2cRegisterChip decoder{0x40, 2, 0x800};
  sim::I2cRegisterChip tuner{0xC0, 1, 64};
  IRegisterDevice* decoderHandle = nullptr;
  tmDeviceCInterface provider{};
  std::vector<uint8_t> states;
  int created = 0, destroyed = 0;
};

TEST_F(BridgeI2cGateTest, GatedHandleOpensAndClosesTheGateAroundEachTransfer) {
  IRegisterDevice* tunerHandle = Open(0, 0xC0, &provider);
  uint8_t sub = 5, data = 0x77;
  ASSERT_EQ(tunerHandle->Write(&sub, 1, &data, 1), Status::Ok);
  EXPECT_EQ(tuner.Reg(5), 0x77);
  uint8_t back = 0;
  ASSERT_EQ(tunerHandle->Read(&sub, 1, &back, 1), Status::Ok);
  EXPECT_EQ(back, 0x77);
  EXPECT_EQ(states, (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(created, 2);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(decoder.Reg(0x523) & 1, 0);  // closed after the transfer
  // Without the gate the tuner cannot be reached.
  IRegisterDevice* direct = Open(0, 0xC0);
  EXPECT_EQ(direct->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
}

TEST_F(BridgeI2cGateTest, FailedSwitchCreationGivesTwentyAndNoTransfer) {
  provider.CreateBusSwitch = [](tmDeviceCInterface*, tmSilentBusSwitch_Castor** out) -> uint32_t {
    *out = nullptr;
    return 12;
  };
  IRegisterDevice* tunerHandle = Open(0, 0xC0, &provider);
  Bus0().ClearMessages();
  uint8_t sub = 5, data = 0x77;
  EXPECT_EQ(tunerHandle->Write(&sub, 1, &data, 1), Status::SystemFailure);
  EXPECT_TRUE(Bus0().Messages().empty());
}

// A gate or switch that refuses to open is closed again all the same; the
// transfer does not run and the refusal is the answer.
TEST_F(BridgeI2cGateTest, RefusedOpeningIsClosedAgainWithoutTransfer) {
  provider.CreateBusSwitch = [](tmDeviceCInterface* self, tmSilentBusSwitch_Castor** out) -> uint32_t {
    auto* test = static_cast<BridgeI2cGateTest*>(self->privateData);
    auto* s = new Switch{{}, test};
    s->table.privateData = s;
    s->table.SetState = [](tmSilentBusSwitch_Castor* sw, uint8_t on) -> uint32_t {
      static_cast<Switch*>(sw->privateData)->test->states.push_back(on);
      return on ? Status::I2cWriteFailure : Status::Ok;
    };
    ++test->created;
    *out = &s->table;
    return 0;
  };
  IRegisterDevice* tunerHandle = Open(0, 0xC0, &provider);
  Bus0().ClearMessages();
  uint8_t sub = 5, data = 0x77;
  EXPECT_EQ(tunerHandle->Write(&sub, 1, &data, 1), Status::I2cWriteFailure);
  EXPECT_EQ(tunerHandle->Read(&sub, 1, &data, 1), Status::I2cWriteFailure);
  EXPECT_EQ(states, (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(created, 2);
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(Bus0().Messages().empty());

  struct Gate : IRegisterGate {
    DrvStatus SetState(uint32_t state, uint32_t reserved, uint32_t value) override {
      calls.push_back({state, reserved, value});
      return state ? Status::SystemFailure : Status::Ok;
    }
    std::vector<std::vector<uint32_t>> calls;
  } gate;
  IRegisterDevice* chip = Open(0, 0x42);
  ASSERT_EQ(chip->AttachGate(&gate), Status::Ok);
  EXPECT_EQ(chip->Write(&sub, 1, &data, 1), Status::SystemFailure);
  EXPECT_EQ(gate.calls, (std::vector<std::vector<uint32_t>>{{1, 0, 0}, {0, 0, 0}}));
  EXPECT_TRUE(Bus0().Messages().empty());
}

// While one thread's transfer holds the gate open, a gated transfer from a
// caller that cannot wait (DISPATCH_LEVEL) is refused with 20 and touches
// neither its gate nor the bus; the holder's transfer is not cut off.
TEST_F(BridgeI2cGateTest, GatedTransferThatCannotWaitForTheGateIsRefused) {
  struct Holder {
    KEVENT opened, release;
    IRegisterDevice* handle = nullptr;
    DrvStatus result = 0xFFFF;
  } holder;
  KeInitializeEvent(&holder.opened, NotificationEvent, FALSE);
  KeInitializeEvent(&holder.release, NotificationEvent, FALSE);
  struct HoldingGate : IRegisterGate {
    explicit HoldingGate(Holder& h) : holder(h) {}
    DrvStatus SetState(uint32_t state, uint32_t, uint32_t) override {
      if (state == 1) {
        KeSetEvent(&holder.opened, 0, FALSE);
        KeWaitForSingleObject(&holder.release, Executive, KernelMode, FALSE, nullptr);
      }
      return Status::Ok;
    }
    Holder& holder;
  } holdingGate(holder);
  struct CountingGate : IRegisterGate {
    DrvStatus SetState(uint32_t, uint32_t, uint32_t) override {
      ++calls;
      return Status::Ok;
    }
    int calls = 0;
  } otherGate;
  holder.handle = Open(0, 0x42);
  ASSERT_EQ(holder.handle->AttachGate(&holdingGate), Status::Ok);
  IRegisterDevice* other = Open(0, 0x90);
  ASSERT_EQ(other->AttachGate(&otherGate), Status::Ok);
  Bus0().ClearMessages();

  PKTHREAD thread = kernel_test::StartThread(
      [](PVOID context) {
        auto* h = static_cast<Holder*>(context);
        uint8_t sub = 0x10, data = 0x66;
        h->result = h->handle->Write(&sub, 1, &data, 1);
      },
      &holder);
  KeWaitForSingleObject(&holder.opened, Executive, KernelMode, FALSE, nullptr);
  KIRQL old = KeRaiseIrqlToDpcLevel();
  uint16_t sub = 0x100;
  uint8_t data = 0x99;
  DrvStatus refused = other->Write(reinterpret_cast<uint8_t*>(&sub), 2, &data, 1);
  KeLowerIrql(old);
  EXPECT_EQ(refused, Status::SystemFailure);
  EXPECT_EQ(otherGate.calls, 0);
  EXPECT_TRUE(Bus0().Messages().empty());
  KeSetEvent(&holder.release, 0, FALSE);
  kernel_test::Join(thread);
  EXPECT_EQ(holder.result, Status::Ok);
  EXPECT_EQ(chip8.Reg(0x10), 0x66);
  EXPECT_EQ(chip16.Reg(0x100), 0);
}

TEST_F(BridgeI2cTest, AttachedGateBracketsTransfers) {
  struct Gate : IRegisterGate {
    DrvStatus SetState(uint32_t state, uint32_t reserved, uint32_t value) override {
      calls.push_back({state, reserved, value});
      return 0;
    }
    std::vector<std::vector<uint32_t>> calls;
  } gate;
  IRegisterDevice* chip = Open(0, 0x42);
  EXPECT_EQ(chip->SetGateState(0, 0, 1), Status::NotSupported);
  EXPECT_EQ(chip->AttachGate(nullptr), Status::BadArgument);
  EXPECT_EQ(chip->AttachGate(&gate), Status::Ok);
  EXPECT_EQ(chip->AttachGate(&gate), Status::AlreadyOpen);
  uint8_t sub = 0, data = 0;
  ASSERT_EQ(chip->Write(&sub, 1, &data, 1), Status::Ok);
  EXPECT_EQ(gate.calls, (std::vector<std::vector<uint32_t>>{{1, 0, 0}, {0, 0, 0}}));
}

TEST_F(BridgeI2cTest, BusResetStatuses) {
  CBridgeI2cMaster* master = bridge->I2cMaster(0);
  // A controller that never leaves its reset request: 17.
  card->I2c(0xC000).SetStuckInReset(true);
  EXPECT_EQ(master->SetSpeed(1), Status::NotInitialised);
  card->I2c(0xC000).SetStuckInReset(false);
  // A held bus never shows the idle nibble after the reset: 20.
  card->I2c(0xC000).SetStuck(true);
  EXPECT_EQ(master->SetSpeed(1), Status::SystemFailure);
  card->I2c(0xC000).SetStuck(false);
  EXPECT_EQ(master->SetSpeed(2), Status::Ok);
  EXPECT_EQ(master->SpeedCode(), 2u);
  EXPECT_EQ(card->BarRead(0xC010), 0x130u);
  EXPECT_EQ(card->BarRead(0xC014), 0x145u);
  EXPECT_EQ(card->BarRead(0xC028), 0x120u);
}

// A master that could not make its gate event, delay or lock, or that has no
// controller, never became usable: a speed set answers its status, keeps the
// code it had and touches no register (a reset would wait on the missing
// delay or write through the missing block).
TEST_F(BridgeI2cTest, AMasterThatWasNeverMadeRefusesASpeedWithoutTouchingTheController) {
  CI2cBlock* block = bridge->I2cMaster(0)->Block();
  struct Case {
    CI2cBlock* block;
    uint32_t failing;  // 0: no failed allocation
    DrvStatus status;
  };
  // The event first: a reset without it would run and show on the card.
  for (Case c : {Case{block, 3, Status::NoMemory}, Case{block, 2, Status::NoMemory},
                 Case{block, 1, Status::NoMemory}, Case{nullptr, 0, Status::BadArgument}}) {
    if (c.failing) World().FailNth(KernelFault::Pool, c.failing);
    CBridgeI2cMaster master(c.block, services);
    World().ClearFaults();
    ASSERT_EQ(master.Status(), c.status) << c.failing;
    card->Log().Clear();
    EXPECT_EQ(master.SetSpeed(2), c.status) << c.failing;
    EXPECT_EQ(master.SpeedCode(), 0u) << c.failing;
    EXPECT_TRUE(card->Log().Entries().empty()) << c.failing;
  }
}

}  // namespace
