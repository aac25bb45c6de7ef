/*
 * Tests the device entries on a simulated card whose chip logs each access by path, register and
 * bytes, so expected write sequences can be compared exactly. The DeviceOnCard fixture makes the
 * device and fills the decoder interfaces with stub HALs that record each SetPowerState call. It
 * also narrows the log to bus writes, or to writes of 0x518-0x51B. The tests cover Open's
 * settings, version detection and clock image, the power walk, the gate, bus switch and bus
 * layers, the register access and DeInit. DeviceFactoryTest runs the factories over a fake chip
 * access and checks at teardown that every slot is free again.
 */
#include "driver/decoder/tm_device.h"

#include <gtest/gtest.h>

#include "driver/decoder/testing/decoder_hal_fixture.h"
#include "driver/decoder/testing/fake_chip_access.h"
#include "driver/decoder/testing/refusing_access.h"
#include "driver/decoder/tm_gate.h"
#include "platform/kernel/testing/test_helpers.h"
#include "sim/chips/i2c_register_chip.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
using Bytes = std::vector<uint8_t>;

// An expected bus write: reg is the first register and bytes the data written from it.
Access BusWrite(uint16_t reg, Bytes bytes) {
  return {Path::Bus, true, reg, std::move(bytes)};
}

// The clock images by variant and version A, in block order 0x400, 0x585,
// 0x080, 0x7A8, 0x7AE, 0x7B4, 0x7BA.
const Bytes kImage32110 = {0x80, 0x07, 0x3F, 0x38, 0x08, 0x01, 0x04, 0x00, 0x1A, 0x38, 0x08, 0xC1, 0x00,
                           0x01, 0x3F, 0x38, 0x08, 0x01, 0x07, 0x81, 0x79, 0x09, 0x1F, 0x01, 0x20, 0xD7,
                           0x1A, 0x00, 0x81, 0x87, 0x35, 0x31, 0x03, 0x01, 0x38, 0xAB, 0x1A, 0x00};
// Like each image here, 38 bytes long, cut up by the offsets and lengths of kBlocks.
const Bytes kImage6000 = {0x80, 0x03, 0x3F, 0x38, 0x08, 0x01, 0x04, 0x00, 0x2B, 0x38, 0x08, 0xC1, 0x00,
                          0x01, 0x3F, 0x38, 0x08, 0x01, 0x07, 0x81, 0x79, 0x09, 0x1F, 0x01, 0x23, 0x11,
                          0x88, 0x00, 0x81, 0x07, 0x35, 0x31, 0x03, 0x01, 0x22, 0xD8, 0x28, 0x01};
const Bytes kImage32110A = {0x80, 0x03, 0x3F, 0x31, 0x03, 0x05, 0x03, 0x01, 0x1A, 0x31, 0x03, 0xC5, 0x80,
                            0x03, 0x3F, 0x31, 0x03, 0x01, 0x81, 0x81, 0x39, 0x31, 0x03, 0x01, 0x20, 0xD7,
                            0x1A, 0x00, 0x81, 0x87, 0x35, 0x31, 0x03, 0x01, 0x38, 0xAB, 0x1A, 0x00};
const Bytes kImage6000A = {0x80, 0x03, 0x3F, 0x31, 0x03, 0x01, 0x04, 0x01, 0x2B, 0x31, 0x03, 0xC1, 0x00,
                           0x01, 0x3F, 0x31, 0x03, 0x01, 0x07, 0x81, 0x4F, 0x09, 0x1F, 0x01, 0x23, 0x11,
                           0x88, 0x00, 0x81, 0x07, 0x35, 0x31, 0x03, 0x01, 0x22, 0xD8, 0x28, 0x01};

// A slice of an image: offset and length index the image, and reg is the first register it lands
// at.
struct Block {
  uint16_t reg;
  size_t offset, length;
};
// Blocks in image order; kLoadOrder holds the same blocks in the order Open writes them, 0x080
// first.
constexpr Block kBlocks[] = {{0x400, 0, 6},  {0x585, 6, 6},  {0x080, 12, 6}, {0x7A8, 18, 6},
                             {0x7AE, 24, 4}, {0x7B4, 28, 6}, {0x7BA, 34, 4}};
constexpr Block kLoadOrder[] = {{0x080, 12, 6}, {0x400, 0, 6},  {0x585, 6, 6}, {0x7A8, 18, 6},
                                {0x7AE, 24, 4}, {0x7B4, 28, 6}, {0x7BA, 34, 4}};

// Expected writes of a whole image, one multi-byte write per block, in load order.
std::vector<Access> ImageWrites(const Bytes& image) {
  std::vector<Access> out;
  for (const Block& b : kLoadOrder)
    out.push_back(BusWrite(b.reg, Bytes(image.begin() + b.offset, image.begin() + b.offset + b.length)));
  return out;
}

class DeviceOnCard : public DecoderHalOnCard {
 protected:
  // Writes on the bus path only; accesses on other paths are left out.
  std::vector<Access> BusWrites() {
    std::vector<Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus && a.write) out.push_back(a);
    return out;
  }
  // Writes that touched the clock control bytes 0x518-0x51B.
  std::vector<Access> ControlWrites() {
    std::vector<Access> out;
    for (const auto& a : BusWrites())
      if (a.reg >= 0x518 && a.reg <= 0x51B) out.push_back(a);
    return out;
  }
  // Makes the device with the default variant, puts the stub HALs into interfaces and opens,
  // asserting success.
  void OpenDevice() {
    MakeDevice();
    stubs.Fill(&interfaces);
    ASSERT_EQ(device->Open(device, &interfaces), 0u);
  }
  // Records each SetPowerState call as the HAL letter and the state, as in E2; failHal and
  // failWith make one HAL answer an error.
  StubHals stubs;
};

// A version word the simulated chip reports, and the chipVersion Open should derive from it.
struct VersionCase {
  uint32_t code;
  int32_t version;
};
class DeviceVersions : public DeviceOnCard,
                       public ::testing::WithParamInterface<std::tuple<VersionCase, uint32_t>> {};

// For each pair, Open must store the mapped version and the variant. Every image register must
// hold the image for that variant, with the A image only for version A. The last bus writes must
// be the blocks in load order, followed by three control writes. Example: code 0x1E2231 maps to
// version 4, so the variant's plain image is expected.
TEST_P(DeviceVersions, OpenDetectsTheVersionAndLoadsItsImage) {
  auto [c, variant] = GetParam();
  Chip().SetVersionCode(c.code);
  MakeDevice(variant);
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &info), 0u);
  EXPECT_EQ(info.chipVersion, c.version);
  EXPECT_EQ(info.open, 1);
  EXPECT_EQ(info.clockVariant, variant);
  bool a = c.version == tmDecoderChipVersionA;
  const Bytes& image =
      variant == kClockVariant32110 ? (a ? kImage32110A : kImage32110) : (a ? kImage6000A : kImage6000);
  for (const Block& b : kBlocks)
    for (size_t i = 0; i < b.length; ++i)
      EXPECT_EQ(Chip().Reg(uint16_t(b.reg + i)), image[b.offset + i]) << std::hex << b.reg + i;
  // Blocks in load order, then the control bytes.
  std::vector<Access> expected = ImageWrites(image);
  expected.push_back(BusWrite(0x51B, {0xFF}));
  expected.push_back(BusWrite(0x518, {0xFF, 0x0F}));
  expected.push_back(BusWrite(0x51A, {0xFF, 0xFF}));
  std::vector<Access> writes = BusWrites();
  // Earlier writes, the settings and detection, are not compared here, only the tail.
  ASSERT_GE(writes.size(), expected.size());
  EXPECT_EQ(std::vector<Access>(writes.end() - expected.size(), writes.end()), expected);
  EXPECT_TRUE(Chip().ProtocolViolations().empty());
}

// Five codes, the last matching none and so giving version 4, times two variants: ten runs.
INSTANTIATE_TEST_SUITE_P(
    Chips, DeviceVersions,
    ::testing::Combine(::testing::Values(VersionCase{0xC12201, 1}, VersionCase{0xA22011, 2},
                                         VersionCase{0xDC2021, 4}, VersionCase{0x1E2231, 4},
                                         VersionCase{0x123456, 4}),
                       ::testing::Values(kClockVariant6000, kClockVariant32110)));

// Presets the clock-control registers so the restore can be told apart from the detection values.
// Field writes merge into their register: 0x201 gets 0x01, then 0x31 (6 shifted up 3, bit 0 kept),
// and 0x0A8 gets 0x00, then 0x30. During detection, 0x519's low four bits become 8 under the
// preset 0x34, giving 0x38, and 0x51B gets 0x78 with 0x21 set, 0x79. 0x784's bit 9 gives bytes 00
// 02. The restore writes the presets back, and 00 00 to 0x784.
TEST_F(DeviceOnCard, OpenWritesInOrderAndRestoresTheFieldsVersionDetectionChanged) {
  MakeDevice();
  Chip().SetVersionCode(0xDC2021);
  for (auto [reg, value] : std::vector<std::pair<uint16_t, uint8_t>>{
           {0x518, 0x12}, {0x519, 0x34}, {0x51A, 0x56}, {0x51B, 0x78}, {0x7AC, 0xAA}, {0x7AD, 0x01}})
    Chip().SetReg(reg, value);
  Chip().ClearLog();
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  std::vector<Access> expected = {
      BusWrite(0x101, {0x08}), BusWrite(0x201, {0x01}), BusWrite(0x241, {0x01}), BusWrite(0x0A8, {0x00}),
      BusWrite(0x0A8, {0x30}), BusWrite(0x201, {0x31}), BusWrite(0x241, {0x31}), BusWrite(0x202, {0x18}),
      BusWrite(0x242, {0x18}),
      // While the version is read.
      BusWrite(0x518, {0x01}), BusWrite(0x519, {0x38}), BusWrite(0x51A, {0x00}), BusWrite(0x51B, {0x79}),
      BusWrite(0x7AC, {0xAA, 0x01}), BusWrite(0x784, {0x00, 0x02}), BusWrite(0x7A0, {0x0C, 0x00, 0x01}),
      // Restored.
      BusWrite(0x518, {0x12}), BusWrite(0x519, {0x34}), BusWrite(0x51A, {0x56}), BusWrite(0x51B, {0x78}),
      BusWrite(0x7AC, {0xAA, 0x01}), BusWrite(0x784, {0x00, 0x00})};
  for (const Access& a : ImageWrites(kImage6000)) expected.push_back(a);
  for (const Access& a :
       {BusWrite(0x51B, {0xFF}), BusWrite(0x518, {0xFF, 0x0F}), BusWrite(0x51A, {0xFF, 0xFF})})
    expected.push_back(a);
  EXPECT_EQ(BusWrites(), expected);
  // The byte holding 0x784's bit 9 ends at its preset 0.
  EXPECT_EQ(Chip().Reg(0x785), 0x00);
}

// Version detection reads the identity, then saves the clock-control fields
// (0x784 before 0x7AC) before it changes any of them.
TEST_F(DeviceOnCard, VersionDetectionSavesTheFieldsBeforeItChangesThem) {
  MakeDevice();
  Chip().ClearLog();
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  std::vector<uint16_t> reads;
  // Detection starts at the first bus read of 0x002; reads are collected up to the first write
  // after it, where the fields start being changed.
  bool detecting = false;
  for (const auto& a : Chip().Log()) {
    if (a.path != Path::Bus) continue;
    detecting = detecting || (!a.write && a.reg == 0x002);
    if (!detecting) continue;
    if (a.write) break;
    reads.push_back(a.reg);
  }
  EXPECT_EQ(reads, (std::vector<uint16_t>{0x002, 0x006, 0x518, 0x519, 0x51A, 0x51B, 0x784, 0x7AC}));
}

// An identity word other than the chip's constant leaves chipVersion at 0, and that is the version
// the clock unit is handed.
TEST_F(DeviceOnCard, AnotherChipFailsOpenAtTheClockUnit) {
  Chip().SetIdentity(0x7136);
  MakeDevice();
  EXPECT_EQ(device->Open(device, &interfaces), 0x10010009u);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &info), 0u);
  EXPECT_EQ(info.chipVersion, 0);
  EXPECT_EQ(info.open, 0);
  EXPECT_TRUE(ControlWrites().size() == 8);  // only version detection's own writes and their restore
}

// An Open that fails once the clock unit is taken gives it back: the chip
// that refused one block of the clock image opens at the next try.
TEST_F(DeviceOnCard, AFailedOpenGivesTheClockUnitBack) {
  // Writes to 0x7BA, the last block the image load writes, are refused, so Open fails after the
  // clock unit was taken.
  RefusingAccess refusing(chipAccess);
  refusing.refused = 0x7BA;
  uint32_t variant = kClockVariant6000;
  ComponentDescriptor component = DecoderComponent(&variant);
  tmDeviceCInterface* table = nullptr;
  // A table made by the factory over the refusing access; the test frees it itself after DeInit.
  ASSERT_EQ(tmDecoderFct_Device(&component, &refusing.table, &table), 0u);
  EXPECT_EQ(table->Open(table, &interfaces), 24u);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(table, &info), 0u);
  EXPECT_EQ(info.open, 0);
  EXPECT_EQ(tmCstClock_Instance(info.instance)->state, tmCstClockClosed);
  refusing.refused = 0;
  ASSERT_EQ(table->Open(table, &interfaces), 0u);
  // 0x22 is byte 34 of kImage6000, the first byte of the 0x7BA block.
  EXPECT_EQ(Chip().Reg(0x7BA), 0x22);  // the image's last block is in
  EXPECT_EQ(table->Close(table), 0u);
  EXPECT_EQ(table->DeInit(table), 0u);
  PoolFree(table);
}

// Status numbers as the entries return them: 9 for BadArgument, 40 for NullPointer, 17 for
// NotInitialised. The null interfaces check comes before the already-open check, hence 40 on an
// open device.
TEST_F(DeviceOnCard, OpenTwiceAndClose) {
  OpenDevice();
  EXPECT_EQ(device->Open(device, &interfaces), 9u);
  EXPECT_EQ(device->Open(device, nullptr), 40u);
  EXPECT_EQ(device->Close(device), 0u);
  // Close leaves zeros in 0x518-0x51B as its last control write.
  EXPECT_EQ(ControlWrites().back(), BusWrite(0x518, {0, 0, 0, 0}));
  EXPECT_EQ(device->Close(device), 0u);
  uint32_t state = 0;
  EXPECT_EQ(device->GetPowerState(device, &state), 17u);
  EXPECT_EQ(device->SetPowerState(device, 1), 17u);
  ASSERT_EQ(device->Open(device, &interfaces), 0u);  // opens again
  EXPECT_EQ(device->GetPowerState(device, &state), 0u);
  EXPECT_EQ(device->GetPowerState(device, nullptr), 9u);
  EXPECT_EQ(device->Close(nullptr), 40u);
}

// Each step gives the target state, the control writes expected, the HAL calls in fan-out order,
// and whether 0x7BA was written again by a clock reload.
TEST_F(DeviceOnCard, PowerWalkWritesTheControlBytesAndPassesTheStateOn) {
  OpenDevice();
  Chip().ClearLog();
  struct Step {
    uint32_t to;
    std::vector<Access> control;
    std::vector<std::string> halls;
    bool reload;
  };
  // Going 0 to 1 and back tells only Video and does not reload. Leaving 2 or 3 reloads and tells
  // all four HALs, Rc included; entering 2 or 3 tells Event, Video and Audio.
  const Step walk[] = {
      {1, {BusWrite(0x518, {0x03, 0x0C, 0x80, 0xC0})}, {"V1"}, false},
      {0, {BusWrite(0x518, {0xFF, 0x0F, 0xFF, 0xFF}), BusWrite(0x51A, {0xFF, 0xFF})}, {"V0"}, false},
      {2, {BusWrite(0x51A, {0x00, 0xFF})}, {"E2", "V2", "A2"}, false},
      {0,
       {BusWrite(0x518, {0xFF, 0x0F, 0x00, 0xFF}), BusWrite(0x51A, {0xFF, 0xFF})},
       {"E0", "V0", "A0", "R0"},
       true},
      {3,
       {BusWrite(0x51A, {0x00, 0xFF}), BusWrite(0x518, {0x00, 0x00, 0x00, 0x81})},
       {"E3", "V3", "A3"},
       false},
      {0,
       {BusWrite(0x518, {0xFF, 0x0F, 0x00, 0xFF}), BusWrite(0x51A, {0xFF, 0xFF})},
       {"E0", "V0", "A0", "R0"},
       true},
  };
  for (const Step& s : walk) {
    Chip().ClearLog();
    stubs.calls.clear();
    ASSERT_EQ(device->SetPowerState(device, s.to), 0u) << s.to;
    EXPECT_EQ(ControlWrites(), s.control) << "to " << s.to;
    EXPECT_EQ(stubs.calls, s.halls) << "to " << s.to;
    // Any bus access to 0x7BA, the last block of the load, marks a reload.
    bool reloaded = !Chip().BusAccessesIn(0x7BA, 0x7BA).empty();
    EXPECT_EQ(reloaded, s.reload) << "to " << s.to;
    uint32_t state = 9;
    EXPECT_EQ(device->GetPowerState(device, &state), 0u);
    EXPECT_EQ(state, s.to);
  }
  EXPECT_EQ(device->SetPowerState(device, 0), 0u);  // same state: nothing
  // A state above 3 (no caller passes one) goes down the way a higher state
  // does: passed on, no clock step of its own, and kept.
  Chip().ClearLog();
  stubs.calls.clear();
  EXPECT_EQ(device->SetPowerState(device, 4), 0u);
  EXPECT_EQ(stubs.calls, (std::vector<std::string>{"E4", "V4", "A4"}));
  EXPECT_TRUE(ControlWrites().empty());
  uint32_t state = 0;
  EXPECT_EQ(device->GetPowerState(device, &state), 0u);
  EXPECT_EQ(state, 4u);
}

// From 3 to 0, the first eight bus writes are the power-up settings: 0x105 gets 1 in bits 4-5
// (0x10), then bit 3 (0x18).
TEST_F(DeviceOnCard, PowerUpWritesTheOutputSettingsFirst) {
  OpenDevice();
  ASSERT_EQ(device->SetPowerState(device, 3), 0u);
  Chip().ClearLog();
  ASSERT_EQ(device->SetPowerState(device, 0), 0u);
  std::vector<Access> writes = BusWrites();
  ASSERT_GE(writes.size(), 8u);
  EXPECT_EQ(std::vector<Access>(writes.begin(), writes.begin() + 8),
            (std::vector<Access>{BusWrite(0x201, {0x31}), BusWrite(0x241, {0x31}), BusWrite(0x105, {0x10}),
                                 BusWrite(0x105, {0x18}), BusWrite(0x201, {0x31}), BusWrite(0x241, {0x31}),
                                 BusWrite(0x202, {0x18}), BusWrite(0x242, {0x18})}));
}

// A HAL's failure does not stop the walk and is counted, not returned: the
// device is in the state asked for.
TEST_F(DeviceOnCard, PowerWalkGoesOnAfterAFailureAndCountsIt) {
  OpenDevice();
  Chip().ClearLog();
  // Event answers 6, yet Video and Audio are still called, the state is stored, and powerFailures
  // counts the one failure.
  stubs.failHal = 'E';
  stubs.failWith = 6;
  EXPECT_EQ(device->SetPowerState(device, 2), 0u);
  EXPECT_EQ(stubs.calls, (std::vector<std::string>{"E2", "V2", "A2"}));
  EXPECT_EQ(ControlWrites(), (std::vector<Access>{BusWrite(0x51A, {0x00, 0xFF})}));
  uint32_t state = 0;
  EXPECT_EQ(device->GetPowerState(device, &state), 0u);
  EXPECT_EQ(state, 2u);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &info), 0u);
  EXPECT_EQ(info.powerFailures, 1u);
  // HALs that are not there are skipped.
  interfaces.Audio = nullptr;
  interfaces.Rc = nullptr;
  stubs.calls.clear();
  stubs.failHal = 0;
  EXPECT_EQ(device->SetPowerState(device, 0), 0u);
  // From 2 to 0, Rc would be called too, but it is null like Audio.
  EXPECT_EQ(stubs.calls, (std::vector<std::string>{"E0", "V0"}));
}

TEST_F(DeviceOnCard, GateWritesOnlyOnChangeAndReportsTheStateItSet) {
  OpenDevice();
  Chip().ClearLog();
  tmIGate* gate = nullptr;
  uint8_t descriptor = 0;
  // Rejected in turn: gate number 1, a null descriptor with length 1, and a null out. A null
  // descriptor with length 0 is then accepted, and setting 1 twice makes one silent write.
  EXPECT_EQ(device->CreateGate(device, 1, &descriptor, 1, &gate), 9u);
  EXPECT_EQ(device->CreateGate(device, 0, nullptr, 1, &gate), 9u);
  EXPECT_EQ(device->CreateGate(device, 0, nullptr, 0, nullptr), 9u);
  ASSERT_EQ(device->CreateGate(device, 0, nullptr, 0, &gate), 0u);
  ASSERT_EQ(gate->SetState(gate, 1, 0), 0u);
  ASSERT_EQ(gate->SetState(gate, 1, 0), 0u);
  EXPECT_EQ(Chip().SilentWrites(), Bytes{1});
  // Changing the register behind the gate does not change what GetState reports: it returns the
  // state last set.
  Chip().SetReg(0x523, 0);
  uint32_t state = 0;
  EXPECT_EQ(gate->GetState(gate, &state), 0u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(gate->GetState(gate, nullptr), 40u);
  // The settle time after a change: max(delay asked, 1 ms).
  uint64_t before = KeQueryInterruptTime();
  ASSERT_EQ(gate->SetState(gate, 1, 5), 0u);
  // KeQueryInterruptTime counts 100 ns units, so 5 ms is 50000.
  EXPECT_GE(KeQueryInterruptTime() - before, 5u * 10000);
  EXPECT_EQ(device->DestroyGate(device, gate), 0u);
  EXPECT_EQ(device->DestroyGate(device, nullptr), 9u);
  tmIGate empty{};
  EXPECT_EQ(device->DestroyGate(device, &empty), 9u);
}

// The tuner at 0xC2 sits behind the chip's pass-through gate. The handle made with device as its
// last argument opens the gate around each transfer, seen as one silent write of 1 and one of 0
// per transfer. The handle made without it finds the gate closed.
TEST_F(DeviceOnCard, BridgeHandleGatedByTheDecoderReachesTheChipBehindOnlyDuringItsTransfers) {
  OpenDevice();
  sim::I2cRegisterChip tuner(0xC2, 1, 64);
  DecoderBus().Attach(&tuner, Chip().PassThroughGate());
  uint8_t address = 0xC2;
  tmRegAccessCInterface* gated = nullptr;
  tmRegAccessCInterface* ungated = nullptr;
  ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, kDecoderBus, &address, 1, &gated, device), 0u);
  ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, kDecoderBus, &address, 1, &ungated, nullptr), 0u);
  Chip().ClearLog();
  uint8_t sub = 3, data = 0x42, read = 0;
  ASSERT_EQ(gated->SetReg(gated, &sub, 1, &data, 1), 0u);
  EXPECT_EQ(tuner.Reg(3), 0x42);
  EXPECT_FALSE(Chip().PassThroughOpen());
  ASSERT_EQ(gated->GetReg(gated, &sub, 1, &read, 1), 0u);
  EXPECT_EQ(read, 0x42);
  EXPECT_EQ(Chip().SilentWrites(), (Bytes{1, 0, 1, 0}));
  // Between transfers the chip is out of reach.
  EXPECT_NE(ungated->SetReg(ungated, &sub, 1, &data, 1), 0u);
  bridgeTable->DestroyBusLayer(bridgeTable, gated);
  bridgeTable->DestroyBusLayer(bridgeTable, ungated);
  DecoderBus().Detach(&tuner);
}

// Two chips behind the decoder's gate, each with its own gated handle, used
// from two threads at once: no transfer of either finds the gate closed by
// the other's (the gate's settle time lets the threads interleave).
TEST_F(DeviceOnCard, TwoThreadsThroughTheGateLoseNoTransfer) {
  OpenDevice();
  sim::I2cRegisterChip first(0xC2, 1, 64), second(0xC4, 1, 64);
  DecoderBus().Attach(&first, Chip().PassThroughGate());
  DecoderBus().Attach(&second, Chip().PassThroughGate());
  struct User {
    tmRegAccessCInterface* handle = nullptr;
    uint8_t address;
    int failed = 0;
  } users[2] = {{nullptr, 0xC2}, {nullptr, 0xC4}};
  for (User& u : users) {
    ASSERT_EQ(bridgeTable->CreateBusLayer(bridgeTable, kDecoderBus, &u.address, 1, &u.handle, device), 0u);
  }
  auto transfers = [](PVOID context) {
    auto* u = static_cast<User*>(context);
    for (uint32_t i = 0; i < 20; ++i) {
      uint8_t sub = uint8_t(i % 64), data = uint8_t(i + u->address), read = 0;
      if (u->handle->SetReg(u->handle, &sub, 1, &data, 1) != 0) ++u->failed;
      if (u->handle->GetReg(u->handle, &sub, 1, &read, 1) != 0 || read != data) ++u->failed;
    }
  };
  PKTHREAD threads[2] = {kernel_test::StartThread(transfers, &users[0]),
                         kernel_test::StartThread(transfers, &users[1])};
  for (PKTHREAD t : threads) kernel_test::Join(t);
  EXPECT_EQ(users[0].failed, 0);
  EXPECT_EQ(users[1].failed, 0);
  // The gate ends closed once both threads are done.
  EXPECT_FALSE(Chip().PassThroughOpen());
  for (User& u : users) bridgeTable->DestroyBusLayer(bridgeTable, u.handle);
  DecoderBus().Detach(&first);
  DecoderBus().Detach(&second);
}

TEST_F(DeviceOnCard, BusSwitchEntries) {
  OpenDevice();
  tmSilentBusSwitch_Castor* busSwitch = nullptr;
  // A null out gives 9, and so does a table with no record, before anything is allocated.
  EXPECT_EQ(device->CreateBusSwitch(device, nullptr), 9u);
  ASSERT_EQ(device->CreateBusSwitch(device, &busSwitch), 0u);
  uint8_t on = 7;
  ASSERT_EQ(busSwitch->SetState(busSwitch, 1), 0u);
  ASSERT_EQ(busSwitch->GetState(busSwitch, &on), 0u);
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(Chip().PassThroughOpen());
  ASSERT_EQ(busSwitch->SetState(busSwitch, 0), 0u);
  EXPECT_EQ(device->DestroyBusSwitch(device, busSwitch), 0u);
  EXPECT_EQ(device->DestroyBusSwitch(device, nullptr), 9u);
  tmSilentBusSwitch_Castor empty{};  // a table with no Delete to call
  EXPECT_EQ(device->DestroyBusSwitch(device, &empty), 9u);
  tmDeviceCInterface none{};
  EXPECT_EQ(DeviceOnCard::device->CreateBusSwitch(&none, &busSwitch), 9u);
}

TEST_F(DeviceOnCard, ChipBehindTheDecodersOwnMaster) {
  OpenDevice();
  sim::I2cRegisterChip behind(0xC0, 1, 64);
  Chip().DownstreamBus().Attach(&behind);
  uint8_t descriptor[2] = {0xC0, 0x00};
  // Preset to a non-null value so the test sees the bus-4 refusal clear it.
  tmRegAccessCInterface* layer = reinterpret_cast<tmRegAccessCInterface*>(1);
  auto speed = reinterpret_cast<tmDeviceCInterface*>(uintptr_t(1));
  // Only buses 5 and 6 are accepted, so bus 4 gives 19 with out cleared; a null speed or
  // descriptor gives 40.
  EXPECT_EQ(device->CreateBusLayer(device, 4, descriptor, 2, &layer, speed), 19u);
  EXPECT_EQ(layer, nullptr);
  EXPECT_EQ(device->CreateBusLayer(device, 5, descriptor, 2, &layer, nullptr), 40u);
  EXPECT_EQ(device->CreateBusLayer(device, 5, nullptr, 2, &layer, speed), 40u);
  ASSERT_EQ(device->CreateBusLayer(device, 5, descriptor, 2, &layer, speed), 0u);
  uint8_t sub = 9, data[2] = {0xDE, 0xAD};
  ASSERT_EQ(layer->SetReg(layer, &sub, 1, data, 2), 0u);
  EXPECT_EQ(behind.Reg(9), 0xDE);
  EXPECT_EQ(behind.Reg(10), 0xAD);
  // The layer reads its creator's descriptor at every transfer.
  sim::I2cRegisterChip next(0xC2, 1, 64);
  Chip().DownstreamBus().Attach(&next);
  // The layer kept the pointer, so editing the array moves the next transfer to 0xC2 and leaves
  // the first chip unchanged.
  descriptor[0] = 0xC2;
  data[0] = 0x42;
  ASSERT_EQ(layer->SetReg(layer, &sub, 1, data, 1), 0u);
  EXPECT_EQ(next.Reg(9), 0x42);
  EXPECT_EQ(behind.Reg(9), 0xDE);
  Chip().DownstreamBus().Detach(&next);
  EXPECT_EQ(device->DestroyBusLayer(device, layer), 0u);
  EXPECT_EQ(device->DestroyBusLayer(device, nullptr), 40u);
  // Preset to a non-null value so the test sees CreateGpioLayer clear it.
  tmGpioCInterface* gpio = reinterpret_cast<tmGpioCInterface*>(1);
  EXPECT_EQ(device->CreateGpioLayer(device, &gpio), 19u);
  EXPECT_EQ(gpio, nullptr);
  EXPECT_EQ(device->CreateGpioLayer(device, nullptr), 19u);  // nothing written through
  EXPECT_EQ(device->DestroyGpioLayer(device, nullptr), 19u);
  Chip().DownstreamBus().Detach(&behind);
}

// There is no Open here, since the access exists from Init. Its sub-address goes low byte first:
// {0x40, 0x06} for 0x640.
TEST_F(DeviceOnCard, GetRegAccessRoutesThroughTheHighLatencyPort) {
  MakeDevice();
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  EXPECT_NE(access, chipAccess);
  EXPECT_EQ(device->GetRegAccess(device, nullptr), 40u);
  Chip().SetReg(0x640, 0x77);
  uint8_t sub[2] = {0x40, 0x06}, value = 0;
  ASSERT_EQ(access->GetReg(access, sub, 2, &value, 1), 0u);
  EXPECT_EQ(value, 0x77);
  ITmDevice* none = nullptr;
  EXPECT_EQ(tmDeviceCWrapper_GetDevice(device, &none), 19u);  // the decoder holds no ITmDevice
  EXPECT_EQ(none, nullptr);
}

TEST_F(DeviceOnCard, DeInitWritesTheShutdownRegisterAndFreesTheSlot) {
  OpenDevice();
  // The shutdown register is preset to 0x5A so the 0 that DeInit writes shows.
  Chip().SetReg(0x403, 0x5A);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(device, &info), 0u);
  ASSERT_EQ(tmDecoderHalCst_DeviceInstance(info.instance), device);
  const tmDeviceCInterface before = *device;
  ASSERT_EQ(device->DeInit(device), 0u);  // still open: the clock unit is closed on the way
  EXPECT_EQ(Chip().Reg(0x403), 0x00);
  // The table is the caller's to free, and DeInit leaves it as it was.
  EXPECT_EQ(device->Open, before.Open);
  EXPECT_EQ(device->privateData, before.privateData);
  EXPECT_EQ(tmDecoderHalCst_DeviceInstance(info.instance), nullptr);
  EXPECT_EQ(tmCstClock_Instance(info.instance)->state, tmCstClockClosed);
  PoolFree(device);
  device = nullptr;
}

// --- Factories and instances, over fakes ----------------------------------------

class DeviceFactoryTest : public KernelTest {
 protected:
  // Every test must leave all device slots free and no event contexts behind.
  void TearDown() override {
    for (uint32_t i = 0; i < kDecoderInstances; ++i) EXPECT_EQ(tmDecoderHalCst_DeviceInstance(i), nullptr);
    EXPECT_EQ(tmDecoderHalCst_EventContexts(), 0u);
    KernelTest::TearDown();
  }
  // size counts the base descriptor plus extraLength configuration bytes. extraData points at
  // variant_, so 4 bytes carry the whole clock variant and 3 are too short.
  ComponentDescriptor Component(uint16_t typeCode, uint8_t extraLength) {
    ComponentDescriptor d{};
    d.size = uint8_t(kComponentDescriptorBaseSize + extraLength);
    d.typeCode = typeCode;
    d.extraData = reinterpret_cast<const uint8_t*>(&variant_);
    return d;
  }
  FakeChipAccess chip_;
  uint32_t variant_ = kClockVariant32110;
};

// Null arguments give 40. Another implementation id gives 19 with device cleared. A 3-byte
// configuration, or a size under the base descriptor, gives 40.
TEST_F(DeviceFactoryTest, FactoriesCheckTheirArgumentsAndTheImplementationId) {
  tmDeviceCInterface* device = reinterpret_cast<tmDeviceCInterface*>(1);
  ComponentDescriptor good = Component(1, 4), otherId = Component(2, 4), shortConfig = Component(1, 3);
  EXPECT_EQ(tmDecoderFct_Device(nullptr, chip_.Table(), &device), 40u);
  EXPECT_EQ(tmDecoderFct_Device(&good, nullptr, &device), 40u);
  EXPECT_EQ(tmDecoderFct_Device(&good, chip_.Table(), nullptr), 40u);
  EXPECT_EQ(tmDecoderFct_Device(&otherId, chip_.Table(), &device), 19u);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(tmDecoderFct_Device(&shortConfig, chip_.Table(), &device), 40u);
  ComponentDescriptor tiny = good;
  tiny.size = 3;  // less than the descriptor itself
  EXPECT_EQ(tmDecoderFct_Device(&tiny, chip_.Table(), &device), 40u);
  tmDecoderEventCInterface* events = nullptr;
  EXPECT_EQ(tmDecoderFct_Event(&otherId, &events), 19u);
  EXPECT_EQ(events, nullptr);
  EXPECT_EQ(tmDecoderFct_Event(nullptr, &events), 40u);
  ASSERT_EQ(tmDecoderFct_Event(&good, &events), 0u);
  EXPECT_EQ(events->DeInit(events), 0u);
  PoolFree(events);
  // Fails the nth pool allocation for n from 1 to 8. A creation that needs fewer allocations
  // succeeds and is torn down; any that fails must leave device null, and TearDown checks that no
  // slot stays taken.
  for (uint32_t n = 1; n <= 8; ++n) {  // every allocation of a device in turn
    World().FailNth(KernelFault::Pool, n);
    tmErrorCode_t result = tmDecoderFct_Device(&good, chip_.Table(), &device);
    World().ClearFaults();
    if (result == 0) {
      device->DeInit(device);
      PoolFree(device);
    } else {
      EXPECT_EQ(device, nullptr) << n;
    }
  }
}

// A gate write that fails still takes its settle time; the gate keeps the
// state it had.
TEST_F(DeviceFactoryTest, AGateWriteThatFailsStillTakesItsSettleTime) {
  tmIGate* gate = nullptr;
  const tmCastorGateDelays delays{1, 0};
  // Made directly over the fake chip, with the same delays Init uses.
  ASSERT_EQ(tmCastorGate_Create(chip_.Table(), &delays, &gate), 0u);
  chip_.failWriteRegs.insert(kGateRegister);
  uint64_t before = KeQueryInterruptTime();
  // Fails with 24, yet waits the full 5 ms asked; with 0 asked it still waits 1 ms, and GetState
  // keeps 0.
  EXPECT_EQ(gate->SetState(gate, 1, 5), 24u);
  EXPECT_EQ(KeQueryInterruptTime() - before, 5u * 10000);
  before = KeQueryInterruptTime();
  EXPECT_EQ(gate->SetState(gate, 1, 0), 24u);  // the minimum after a write
  EXPECT_EQ(KeQueryInterruptTime() - before, 1u * 10000);
  uint32_t state = 7;
  EXPECT_EQ(gate->GetState(gate, &state), 0u);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(gate->Delete(gate), 0u);
}

// Fills all 15 slots; the next device is refused with 19 and a null out.
TEST_F(DeviceFactoryTest, ASixteenthDeviceIsRefused) {
  ComponentDescriptor good = Component(1, 4);
  std::vector<tmDeviceCInterface*> devices;
  for (uint32_t i = 0; i < kDecoderInstances; ++i) {
    tmDeviceCInterface* d = nullptr;
    ASSERT_EQ(tmDecoderFct_Device(&good, chip_.Table(), &d), 0u);
    devices.push_back(d);
  }
  tmDeviceCInterface* extra = nullptr;
  EXPECT_EQ(tmDecoderFct_Device(&good, chip_.Table(), &extra), 19u);
  EXPECT_EQ(extra, nullptr);
  // A freed slot is taken again.
  devices[7]->DeInit(devices[7]);
  PoolFree(devices[7]);
  ASSERT_EQ(tmDecoderFct_Device(&good, chip_.Table(), &devices[7]), 0u);
  tmDecoderHalCst_DeviceInfo info{};
  ASSERT_EQ(tmDecoderHalCst_DeviceGetInfo(devices[7], &info), 0u);
  EXPECT_EQ(info.instance, 7u);
  for (tmDeviceCInterface* d : devices) {
    d->DeInit(d);
    PoolFree(d);
  }
}

}  // namespace
