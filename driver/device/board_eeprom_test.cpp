// The board description: where the marker may sit, header and record checks,
// sub-blocks in bit order, descriptors and lookups, the service dump and its
// emulation.
#include "driver/device/board_eeprom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/device/testing/board_harness.h"
#include "driver/os/os_services.h"
#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/boards/board_image.h"
#include "sim/boards/board_images.h"

namespace {

using namespace sim;
using namespace sim::boards;

// An EEPROM in memory: two-byte sub-addresses are byte offsets.
class MemoryEeprom : public IRegisterDevice {
 public:
  explicit MemoryEeprom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Writes are refused with NotSupported.
  DrvStatus Write(const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
    return Status::NotSupported;
  }
  // Every call is counted, failing ones too, so `reads` shows whether the decode touched the
  // device at all. With `failReads` set, every read fails with I2cReadFailure.
  DrvStatus Read(const uint8_t* sub, uint32_t width, uint8_t* buffer, uint32_t length) override {
    ++reads;
    if (failReads) return Status::I2cReadFailure;
    uint32_t at = 0;
    // The `width` sub-address bytes become the offset in host byte order. On a little-endian host,
    // sub {0x00, 0x01} reads from offset 256.
    std::memcpy(&at, sub, width);
    // Bytes past the end of the image read as 0xFF. For example, a 300-byte image read for 16
    // bytes at 296 gives four image bytes, then twelve 0xFF.
    for (uint32_t i = 0; i < length; ++i) buffer[i] = at + i < bytes_.size() ? bytes_[at + i] : 0xFF;
    return Status::Ok;
  }
  DrvStatus Invalidate() override { return Status::Ok; }
  DrvStatus AttachGate(IRegisterGate*) override { return Status::NotSupported; }
  DrvStatus SetGateState(uint32_t, uint32_t, uint32_t) override { return Status::NotSupported; }
  int reads = 0;
  bool failReads = false;

 private:
  std::vector<uint8_t> bytes_;
};

// Config-space accesses report the whole length done and leave the buffer untouched.
struct StubConfig : IHwConfigSpace {
  uint32_t ConfigRead(uint32_t, void*, uint32_t length) override { return length; }
  uint32_t ConfigWrite(uint32_t, const void*, uint32_t length) override { return length; }
};

// Each test gets fresh services and a fresh registry over a physical device object made from the
// stub config space.
class BoardEepromTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pdo_ = KernelWorld::PhysicalDeviceObject(HwRegisterPciFunction(&config_));
    services_ = new COsServices(pdo_, nullptr);
    registry_ = services_->CreateRegistry(nullptr);
  }
  // The decoded object keeps pointers to the registry and the services, so it is released before
  // they are deleted.
  void TearDown() override {
    eeprom_.reset();
    delete registry_;
    delete services_;
    KernelTest::TearDown();
  }
  // Decodes `bytes` and keeps the object for the test.
  CBoardEeprom* Decode(const std::vector<uint8_t>& bytes) {
    // Each call replaces the previous device and object, so a pointer returned by an earlier
    // Decode must not be used after the next one.
    device_ = std::make_unique<MemoryEeprom>(bytes);
    eeprom_.reset(new CBoardEeprom(device_.get(), registry_, services_, 1));
    return eeprom_.get();
  }
  void SetParameter(const char* name, uint32_t value) {
    // The dump and emulation tests set DumpEEPROM and EmulateEEPROM here before they decode.
    World().SetRegistryDword(CardDriverKey() + "\\Parameters", name, value);
  }

  StubConfig config_;
  PDEVICE_OBJECT pdo_ = nullptr;
  COsServices* services_ = nullptr;
  COsRegistry* registry_ = nullptr;
  std::unique_ptr<MemoryEeprom> device_;
  struct Deleter {
    void operator()(CBoardEeprom* e) const { delete e; }
  };
  std::unique_ptr<CBoardEeprom, Deleter> eeprom_;
};

// Builds a single record on front end 0 (slot 3, bus 1, type code 41). Its one part-1 byte, 0xC0,
// is what the tuner descriptor reports as tunerAddress. `extraFlags` adds flag bits that have no
// sub-block in the layout.
RecordLayout OneRecord(std::vector<SubBlockLayout> subBlocks, uint32_t extraFlags = 0) {
  RecordLayout r;
  r.slot = 3;
  r.tmRecord = 0;
  r.bus = 1;
  r.typeCode = 41;
  r.frontEnd = 0;
  r.part1 = {0xC0};
  r.subBlocks = std::move(subBlocks);
  r.extraFlags = extraFlags;
  return r;
}

BoardImage ImageOf(std::vector<RecordLayout> records, uint32_t markerOffset = 0) {
  BoardImage image;
  image.markerOffset = markerOffset;
  image.records = std::move(records);
  return image;
}

// What one record takes of the data.
uint32_t RecordBytes(const RecordLayout& record) {
  // Used to find where the last record of a longer image begins in its data.
  return uint32_t(ImageOf({record}).Data().size());
}

// With the marker at 250, decoding works and the header starts at 255. One byte later, the decode
// fails with BadData. A marker at 0 is also accepted.
TEST_F(BoardEepromTest, MarkerMustLieWhollyInTheFirst256Bytes) {
  auto records = std::vector<RecordLayout>{OneRecord({{board_bits::kTuner, {}, {}, {0x22}, {}}})};
  CBoardEeprom* at250 = Decode(ImageOf(records, 250).Bytes());
  EXPECT_EQ(at250->Status(), Status::Ok);
  EXPECT_EQ(at250->HeaderOffset(), 255);
  EXPECT_EQ(at250->ComponentCount(), 1u);
  EXPECT_EQ(Decode(ImageOf(records, 251).Bytes())->Status(), Status::BadData);
  EXPECT_EQ(Decode(ImageOf(records, 0).Bytes())->Status(), Status::Ok);
}

// Each corruption is applied to a fresh one-tuner image, and the expected status shows which check
// catches it. Only the checksum case gives NotInitialised.
TEST_F(BoardEepromTest, HeaderAndRecordChecks) {
  auto tuner = [] { return OneRecord({{board_bits::kTuner, {}, {}, {0x22}, {}}}); };
  struct Case {
    const char* what;
    std::function<void(BoardImage&)> breakIt;
    DrvStatus status;
  };
  std::vector<Case> cases = {
      {"checksum off by one", [](BoardImage& i) { i.checksumDelta = 1; }, Status::NotInitialised},
      {"header length 9", [](BoardImage& i) { i.headerLength = 9; }, Status::BadData},
      {"data length 0", [](BoardImage& i) { i.dataLength = 0; }, Status::BadData},
      {"format 1", [](BoardImage& i) { i.format = 1; }, Status::BadArgument},
      {"record header length 15", [](BoardImage& i) { i.records[0].headerLength = 15; }, Status::BadArgument},
      {"part 2 length 0", [](BoardImage& i) { i.records[0].part2Length = 0; }, Status::BadArgument},
      {"record past the data", [](BoardImage& i) { i.records[0].part2Length = 200; },
       Status::NoTransferMemory},
      {"more records than data", [](BoardImage& i) { i.recordCount = 2; }, Status::NoTransferMemory},
      {"sub-block size byte 3",
       [](BoardImage& i) {
         // A sub-block whose size byte is 3 is rejected with BadArgument, even though its bytes
         // are all present.
         i.records[0].subBlocks[0].raw = std::vector<uint8_t>{3, 0, 0};
       },
       Status::BadArgument},
      {"extra data past part 2",
       [](BoardImage& i) {
         // Size 2 with an extra length of 5 is followed by only one extra byte, so the extra data
         // would run past the end of part 2.
         i.records[0].subBlocks[0].raw = std::vector<uint8_t>{2, 5, 0x22};
       },
       Status::NoTransferMemory},
      {"sub-block past part 2",
       [](BoardImage& i) {
         // The tuner's two-byte sub-block fits, but the encoder flag asks for a second sub-block
         // and no part-2 bytes remain for it.
         i.records[0].subBlocks[0].raw = std::vector<uint8_t>{2, 0};
         i.records[0].flags = board_bits::kTuner | board_bits::kEncoder;
       },
       Status::NoTransferMemory},
      {"route table past part 2",
       [](BoardImage& i) {
         // The crossbar sub-block declares more route entries than there are bytes after it in
         // part 2.
         i.records[0].subBlocks[0].raw = std::vector<uint8_t>{4, 3, 0, 0, 1, 2, 3};
         i.records[0].flags = board_bits::kCrossbar;
       },
       Status::NoTransferMemory},
  };
  // A second record cut by the end of the data `inHeader` bytes into its
  // header; the checksum still covers the data that is there.
  auto cutSecond = [tuner](BoardImage& i, uint32_t inHeader, uint8_t headerLength, uint16_t part1Length) {
    // The second record is a tuner like the first, with its header length and part-1 length
    // overridden.
    RecordLayout second = tuner();
    second.headerLength = headerLength;
    second.part1.assign(part1Length, 0xC0);
    i.records.push_back(second);
    const std::vector<uint8_t> whole = i.Data();
    // Start of the second record plus `inHeader`: the data then ends this many bytes into that
    // record's header.
    const uint32_t cut = uint32_t(whole.size()) - RecordBytes(second) + inHeader;
    i.dataLength = uint16_t(cut);
    // Subtracting each dropped byte keeps the checksum matching the shortened data. The decode
    // therefore gets past the checksum and reaches the record checks.
    for (uint32_t at = cut; at < whole.size(); ++at) i.checksumDelta -= whole[at];
  };
  // Read together, these three cases show that a bad header length or a part-1 length of 0 gives
  // BadArgument even when the header is cut. Only lengths that are acceptable so far lead to
  // NoTransferMemory for the overrun.
  cases.push_back({"record cut in its header, header length 15",
                   [cutSecond](BoardImage& i) { cutSecond(i, 1, 15, 1); }, Status::BadArgument});
  cases.push_back({"record cut in its header after a part-1 length of 0",
                   [cutSecond](BoardImage& i) { cutSecond(i, 14, 16, 0); }, Status::BadArgument});
  cases.push_back({"record cut in its header, lengths that fit so far",
                   [cutSecond](BoardImage& i) { cutSecond(i, 14, 16, 1); }, Status::NoTransferMemory});
  for (const Case& c : cases) {
    // Every case starts from an untouched image, so corruptions never combine.
    BoardImage image = ImageOf({tuner()});
    c.breakIt(image);
    CBoardEeprom* eeprom = Decode(image.Bytes());
    EXPECT_EQ(eeprom->Status(), c.status) << c.what;
    // Only for a checksum failure is nothing decoded; the test checks that no components were
    // made.
    if (c.status == Status::NotInitialised) {
      EXPECT_EQ(eeprom->ComponentCount(), 0u) << c.what;
    }
  }
}

// The descriptor keeps its size (40 plus the extra length) and the part-1
// length in a byte each: longer ones keep their low byte, and the component
// is still made with all its data reachable through the sub-block and the
// record view.
TEST_F(BoardEepromTest, LengthsBeyondTheDescriptorsBytesKeepTheirLowByte) {
  // The expected size is the low byte of 40 plus the extra length: 215 gives 255, 216 gives 256
  // and so 0, 255 gives 295 and so 39. Part-1 lengths behave the same way: 256 gives 0, 300 gives
  // 44.
  struct Case {
    uint32_t extra;
    uint32_t part1;
    uint8_t size;
    uint8_t part1Length;
  };
  for (const Case& c : {Case{215, 1, 255, 1}, Case{216, 1, 0, 1}, Case{255, 1, 39, 1}, Case{2, 256, 42, 0},
                        Case{2, 300, 42, 44}}) {
    RecordLayout r = OneRecord({{board_bits::kTuner, {}, {}, {}, {}}});
    r.subBlocks[0].extra.assign(c.extra, 0x11);
    // The last extra byte is marked so the check on `config` proves that the full length reached
    // the descriptor.
    r.subBlocks[0].extra.back() = 0x5A;
    r.part1.assign(c.part1, 0xC0);
    CBoardEeprom* eeprom = Decode(ImageOf({r}).Bytes());
    ASSERT_EQ(eeprom->Status(), Status::Ok) << c.extra << " " << c.part1;
    ASSERT_EQ(eeprom->ComponentCount(), 1u);
    const BoardComponent& tuner = eeprom->Component(0);
    EXPECT_EQ(tuner.descriptor.size, c.size);
    EXPECT_EQ(tuner.descriptor.part1Length, c.part1Length);
    EXPECT_EQ(tuner.subBlock->ExtraLength(), c.extra);
    TunerDescriptor d{};
    ASSERT_EQ(eeprom->BuildTunerDescriptor(&d, 0), Status::Ok);
    // The tuner descriptor's config length comes from the sub-block, not from the truncated size
    // byte.
    EXPECT_EQ(d.configLength, c.extra);
    EXPECT_EQ(d.config[c.extra - 1], 0x5A);
    EXPECT_EQ(d.tunerAddress, 0xC0);
  }
}

// The decoder flag's bit lies below the tuner's, so the decoder becomes component 0 with type 1
// and the tuner component 1 with type 64. Each component takes the next sub-block in that order.
TEST_F(BoardEepromTest, FlagBitsBecomeComponentsInBitOrderWithTheirOwnSubBlocks) {
  RecordLayout r = OneRecord(
      {{board_bits::kAvDecoder, {}, {}, {1, 2, 3, 4}, {}}, {board_bits::kTuner, {}, {}, {0x22, 0x25}, {}}});
  CBoardEeprom* eeprom = Decode(ImageOf({r}).Bytes());
  ASSERT_EQ(eeprom->Status(), Status::Ok);
  ASSERT_EQ(eeprom->ComponentCount(), 2u);
  const BoardComponent& decoder = eeprom->Component(0);
  const BoardComponent& tuner = eeprom->Component(1);
  EXPECT_EQ(decoder.type, 1u);
  EXPECT_EQ(tuner.type, 64u);
  // 40 plus four extra bytes for the decoder; 40 plus two for the tuner.
  EXPECT_EQ(decoder.descriptor.size, 44);
  EXPECT_EQ(decoder.descriptor.extraData[0], 1);
  EXPECT_EQ(tuner.descriptor.size, 42);
  EXPECT_EQ(tuner.descriptor.extraData[1], 0x25);
  // Type code, slot, bus and tm record come from the record header and are shared by every
  // component of the record.
  EXPECT_EQ(tuner.descriptor.typeCode, 41);
  EXPECT_EQ(tuner.descriptor.tmDeviceSlot, 3);
  EXPECT_EQ(tuner.descriptor.bus, 1);
  EXPECT_EQ(tuner.descriptor.tmRecord, 0);
  EXPECT_EQ(tuner.descriptor.secondTmRecord, 0);
  EXPECT_EQ(tuner.descriptor.part1Length, 1);
  EXPECT_EQ(tuner.descriptor.part1Data[0], 0xC0);
  EXPECT_EQ(tuner.subBlock->bytes[0], 2);
  EXPECT_EQ(tuner.subBlock->ExtraLength(), 2);
}

TEST_F(BoardEepromTest, FlagsWithoutSubBlocksConsumeNothing) {
  // 0x200 alone: no component, no part-2 bytes taken; 0x4000 beside a tuner
  // leaves the tuner's sub-block where it is.
  RecordLayout alone = OneRecord({}, board_bits::kParallelHost);
  // Part 2 is kept one byte long, since a part-2 length of 0 is rejected (see the header and
  // record checks).
  alone.part2Tail = {0xEE};
  RecordLayout mixed =
      OneRecord({{board_bits::kTuner, {}, {}, {0x22}, {}}}, 0x4000 | board_bits::kParallelHost);
  CBoardEeprom* eeprom = Decode(ImageOf({alone, mixed}).Bytes());
  ASSERT_EQ(eeprom->Status(), Status::Ok);
  ASSERT_EQ(eeprom->RecordCount(), 2u);
  ASSERT_EQ(eeprom->ComponentCount(), 1u);
  EXPECT_EQ(eeprom->Component(0).type, 64u);
  EXPECT_EQ(eeprom->Component(0).descriptor.extraData[0], 0x22);
  // A record with flags 0 yields nothing either.
  RecordLayout none = OneRecord({});
  none.part2Tail = {0};
  EXPECT_EQ(Decode(ImageOf({none}).Bytes())->ComponentCount(), 0u);
}

// The crossbar's sub-block holds its route table and then its extra data. The next component's
// sub-block still starts right after both.
TEST_F(BoardEepromTest, CrossbarRouteTableSitsBeforeItsExtraData) {
  RecordLayout r = OneRecord({{board_bits::kCrossbar, {0, 9}, {1, 2, 3, 4, 5, 6}, {0x77}, {}},
                              {board_bits::kTuner, {}, {}, {0x22}, {}}});
  CBoardEeprom* eeprom = Decode(ImageOf({r}).Bytes());
  ASSERT_EQ(eeprom->Status(), Status::Ok);
  const BoardComponent& crossbar = eeprom->Component(0);
  // The entry count is 2, matching six route-table bytes at three bytes per entry.
  EXPECT_EQ(crossbar.subBlock->bytes[1], 2);
  EXPECT_EQ(crossbar.subBlock->routeTable[3], 4);
  EXPECT_EQ(crossbar.subBlock->extraData[0], 0x77);
  EXPECT_EQ(eeprom->Component(1).subBlock->extraData[0], 0x22);
}

TEST_F(BoardEepromTest, LookupsAndDescriptors) {
  // The module board has front end 0; the added tuner record and second-chip record put components
  // on front end 1.
  BoardImage image = ModuleBoard(41);
  image.records.push_back(TunerRecord(48, {0x22}, 1, 9, 1, 0xC2));
  RecordLayout second = SecondChipRecord(1, 10, 0, 0x88);
  image.records.push_back(second);
  CBoardEeprom* eeprom = Decode(image.Bytes());
  ASSERT_EQ(eeprom->Status(), Status::Ok);

  TunerDescriptor tuner{};
  ASSERT_EQ(eeprom->BuildTunerDescriptor(&tuner, 0), Status::Ok);
  EXPECT_EQ(tuner.typeCode, 41u);
  EXPECT_EQ(tuner.tunerAddress, kTunerAddress);
  EXPECT_EQ(tuner.secondAddress, kSecondChipAddress);
  EXPECT_EQ(tuner.thirdAddress, kThirdChipAddress);
  EXPECT_EQ(tuner.configLength, TunerConfig(41).size());
  EXPECT_EQ(tuner.config[0], 0x22);
  // Front end 1: type 64 and 128 but no 256.
  ASSERT_EQ(eeprom->BuildTunerDescriptor(&tuner, 1), Status::Ok);
  EXPECT_EQ(tuner.tunerAddress, 0xC2);
  EXPECT_EQ(tuner.secondAddress, 0x88);
  EXPECT_EQ(tuner.thirdAddress, 0);
  // Front end 2 has no type-64 component.
  EXPECT_EQ(eeprom->BuildTunerDescriptor(&tuner, 2), Status::NotFound);
  EXPECT_EQ(eeprom->BuildTunerDescriptor(nullptr, 0), Status::BadArgument);

  EncoderDescriptor encoder{};
  // The module board has no type-1024 component, so there is no encoder descriptor.
  EXPECT_EQ(eeprom->BuildEncoderDescriptor(&encoder, 0), Status::NotFound);
  EXPECT_EQ(eeprom->BuildEncoderDescriptor(nullptr, 0), Status::BadArgument);

  BoardRecordView view{};
  // Both bits must be set in one record's flags for it to match.
  ASSERT_EQ(eeprom->FindRecord(0, board_bits::kAvDecoder | board_bits::kVideoDecoder, &view), Status::Ok);
  EXPECT_EQ(view.FirstPart1Byte(), kDecoderAddress);
  ASSERT_EQ(eeprom->FindRecord(1, board_bits::kSecondChip, &view), Status::Ok);
  EXPECT_EQ(view.Bus(), 0);
  // No record on front end 1 carries the third-chip bit.
  EXPECT_EQ(eeprom->FindRecord(1, board_bits::kThirdChip, &view), Status::NotFound);
  EXPECT_EQ(eeprom->FindRecord(0, board_bits::kTuner, nullptr), Status::BadArgument);
}

TEST_F(BoardEepromTest, EncoderDescriptorOfTheLastEncoderComponent) {
  BoardImage image = EncoderBoard(5);
  CBoardEeprom* eeprom = Decode(image.Bytes());
  EncoderDescriptor encoder{};
  // The encoder board built with type code 5 has a three-byte encoder config.
  ASSERT_EQ(eeprom->BuildEncoderDescriptor(&encoder, 0), Status::Ok);
  EXPECT_EQ(encoder.typeCode, 5u);
  EXPECT_EQ(encoder.address, kEncoderAddress);
  EXPECT_EQ(encoder.configLength, 3);
  EXPECT_EQ(encoder.config[1], 11);
}

// Each missing dependency, and a device whose reads fail, leaves the object at NotInitialised (17)
// right after construction.
TEST_F(BoardEepromTest, MissingObjectsOrAFailingReadGive17) {
  MemoryEeprom memory(ModuleBoard(41).Bytes());
  CBoardEeprom noRegistry(&memory, nullptr, services_, 1);
  EXPECT_EQ(noRegistry.Status(), Status::NotInitialised);
  CBoardEeprom noServices(&memory, registry_, nullptr, 1);
  EXPECT_EQ(noServices.Status(), Status::NotInitialised);
  CBoardEeprom noDevice(nullptr, registry_, services_, 1);
  EXPECT_EQ(noDevice.Status(), Status::NotInitialised);
  memory.failReads = true;
  CBoardEeprom failing(&memory, registry_, services_, 1);
  EXPECT_EQ(failing.Status(), Status::NotInitialised);
  EXPECT_EQ(failing.ComponentCount(), 0u);
}

// Pool allocation n fails for each n from 1 to 39. A construction either reports NoMemory or, once
// n is past the allocations a decode makes, succeeds.
TEST_F(BoardEepromTest, NoMemoryForDataOrSubBlocksGives12) {
  std::vector<uint8_t> bytes = ModuleBoard(41).Bytes();
  MemoryEeprom memory(bytes);
  // Count the allocations of a good decode, then fail each in turn.
  for (uint32_t n = 1; n < 40; ++n) {
    World().FailNth(KernelFault::Pool, n);
    auto* eeprom = new CBoardEeprom(&memory, registry_, services_, 1);
    World().ClearFaults();
    // The object itself comes from the pool, so a failure can make `new` return null.
    if (eeprom == nullptr) continue;
    DrvStatus s = eeprom->Status();
    EXPECT_TRUE(s == Status::Ok || s == Status::NoMemory) << n << ": " << s;
    delete eeprom;
  }
}

TEST_F(BoardEepromTest, DumpThenEmulateGivesTheSameComponents) {
  // The image may be longer than 1024 bytes; only kImageSize bytes go to the file.
  std::vector<uint8_t> bytes = EncoderBoard(0).Bytes();
  SetParameter("DumpEEPROM", 1);
  CBoardEeprom* dumped = Decode(bytes);
  ASSERT_EQ(dumped->Status(), Status::Ok);
  auto file = World().GetFile(CBoardEeprom::kImagePath);
  ASSERT_TRUE(file.has_value());
  // The file holds exactly the first 1024 bytes of the image.
  EXPECT_EQ(*file, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024));
  std::vector<BoardComponent> first;
  for (uint32_t i = 0; i < dumped->ComponentCount(); ++i) first.push_back(dumped->Component(i));
  // The copies' pointers go with the object: keep what they point at.
  std::vector<std::vector<uint8_t>> firstExtra, firstBytes;
  std::vector<uint8_t> firstAddress;
  for (const BoardComponent& c : first) {
    firstExtra.emplace_back(c.descriptor.extraData, c.descriptor.extraData + c.subBlock->ExtraLength());
    firstBytes.emplace_back(c.subBlock->bytes, c.subBlock->bytes + BoardSubBlock::kMaxSize);
    firstAddress.push_back(c.descriptor.part1Data[0]);
  }
  eeprom_.reset();

  // The EEPROM now holds something else; the file stands in for it.
  SetParameter("DumpEEPROM", 0);
  SetParameter("EmulateEEPROM", 1);
  // The device now holds a blank board, so matching components can only have come from the file.
  CBoardEeprom* emulated = Decode(BlankBoard().Bytes());
  ASSERT_EQ(emulated->Status(), Status::Ok);
  EXPECT_TRUE(emulated->Emulated());
  // An emulated decode never reads the device.
  EXPECT_EQ(device_->reads, 0);
  ASSERT_EQ(emulated->ComponentCount(), first.size());
  for (uint32_t i = 0; i < first.size(); ++i) {
    const BoardComponent& c = emulated->Component(i);
    EXPECT_EQ(c.type, first[i].type);
    EXPECT_EQ(c.descriptor.size, first[i].descriptor.size);
    EXPECT_EQ(c.descriptor.typeCode, first[i].descriptor.typeCode);
    EXPECT_EQ(c.descriptor.frontEnd, first[i].descriptor.frontEnd);
    EXPECT_EQ(c.descriptor.part1Data[0], firstAddress[i]);
    EXPECT_EQ(std::vector<uint8_t>(c.subBlock->bytes, c.subBlock->bytes + BoardSubBlock::kMaxSize),
              firstBytes[i]);
    EXPECT_EQ(
        std::vector<uint8_t>(c.descriptor.extraData, c.descriptor.extraData + c.subBlock->ExtraLength()),
        firstExtra[i]);
  }
}

// No dump was made in this test, so with no file the decode falls back to the device: not
// emulated, and reads happen.
TEST_F(BoardEepromTest, EmulationWithoutAFileReadsTheEeprom) {
  SetParameter("EmulateEEPROM", 1);
  CBoardEeprom* eeprom = Decode(ModuleBoard(48).Bytes());
  EXPECT_EQ(eeprom->Status(), Status::Ok);
  EXPECT_FALSE(eeprom->Emulated());
  EXPECT_GT(device_->reads, 0);
  EXPECT_GT(eeprom->ComponentCount(), 0u);
}

TEST_F(BoardEepromTest, AFailedDumpReadLeavesNoFileAndDecodingGoesOn) {
  SetParameter("DumpEEPROM", 1);
  std::vector<uint8_t> bytes = ModuleBoard(48).Bytes();
  // The device is built by hand so that reads fail before the constructor runs.
  device_ = std::make_unique<MemoryEeprom>(bytes);
  device_->failReads = true;
  eeprom_.reset(new CBoardEeprom(device_.get(), registry_, services_, 1));
  // The same failing device serves the decode, so the status is NotInitialised. The check that
  // matters is that no file was written.
  EXPECT_EQ(eeprom_->Status(), Status::NotInitialised);
  EXPECT_FALSE(World().GetFile(CBoardEeprom::kImagePath).has_value());
}

}  // namespace
