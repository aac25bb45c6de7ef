/*
 * Tests the field routines first against a fake register table, then on the simulated SAA7136
 * through the real bridge. The fake-table tests pin the order in which Get and Set check a
 * descriptor and the codes they return. They also cover how register-access failures are reported,
 * the sub-address length each kind gives, and fields of 32 bits. The on-card tests read the bus
 * part of the chip's log to show when a field write is a plain write and when it is a
 * read-modify-write, how big-endian registers lie on the chip, and that a refused descriptor
 * reaches the chip not at all.
 */
#include "driver/decoder/tm_bit_field.h"

#include <gtest/gtest.h>

#include "driver/decoder/testing/decoder_on_card.h"
#include "driver/decoder/testing/fake_chip_access.h"

namespace {

using Path = sim::Saa7136::Path;

TEST(BitFieldTest, DescriptorChecksInTheirOrder) {
  FakeChipAccess chip;
  tmRegAccessCInterface* a = chip.Table();
  uint32_t v = 0;
  struct Case {
    tmBitFieldDesc desc;
    tmErrorCode_t get, set;
  };
  // Register 0x10000 is refused under the default two-byte kind but accepted under the four-byte
  // kind; width 0 is refused with the same code as a field that leaves the register bytes.
  const Case cases[] = {
      {tmBitField(0x100, 0, 8, 0), 54, 54},                           // count 0
      {tmBitField(0x100, 0, 8, 5), 54, 54},                           // count 5
      {tmBitField(0x100, 0, 8, 1, tmBitFieldKindOneByte), 9, 9},      // 0x100 is not one byte
      {tmBitField(0x10000, 0, 8, 1), 9, 9},                           // nor two
      {tmBitField(0x10000, 0, 8, 1, tmBitFieldKindFourBytes), 0, 0},  // four bytes
      {tmBitField(0x100, 6, 4, 1), 9, 9},                             // bits 9:6 outside one byte
      {tmBitField(0x100, 0, 0, 1), 9, 9},                             // width 0
      {tmBitField(0x100, 0, 8, 1, tmBitFieldWriteOnly), 77, 0},       // write-only
      {tmBitField(0x100, 0, 8, 1, tmBitFieldReadOnly), 0, 9},         // read-only
      {tmBitField(0x100, 0, 8, 5, tmBitFieldWriteOnly), 77, 54},      // write-only checked first on get
      {tmBitField(0x100, 0, 8, 1, tmBitFieldKindOneByte | tmBitFieldReadOnly), 9,
       9},  // range before read-only
  };
  // Each case runs Get and then Set on the same descriptor, and the register and flags printed on
  // failure name the case.
  for (const Case& c : cases) {
    EXPECT_EQ(tmDecoderHalBitField_Get(a, 0, &c.desc, &v), c.get) << c.desc.reg << " " << int(c.desc.flags);
    EXPECT_EQ(tmDecoderHalBitField_Set(a, 0, &c.desc, &v), c.set) << c.desc.reg << " " << int(c.desc.flags);
  }
  // The two writes come from the four-byte-kind case and the plain write-only case; every Set
  // refused by a descriptor check sends nothing.
  EXPECT_TRUE(chip.Writes().size() == 2);  // only the two valid writes reached the chip
  const tmBitFieldDesc d = tmBitField(0x100, 0, 8);
  // Null pointers give 40 on Get but 9 on Set, as the header lists.
  EXPECT_EQ(tmDecoderHalBitField_Get(nullptr, 0, &d, &v), 40u);
  EXPECT_EQ(tmDecoderHalBitField_Get(a, 0, nullptr, &v), 40u);
  EXPECT_EQ(tmDecoderHalBitField_Set(nullptr, 0, &d, &v), 9u);
  EXPECT_EQ(tmDecoderHalBitField_Set(a, 0, &d, nullptr), 9u);
}

TEST(BitFieldTest, FailuresOfTheRegisterAccess) {
  FakeChipAccess chip;
  tmRegAccessCInterface* a = chip.Table();
  uint32_t v = 3;
  // The 3-bit field shares its byte with other bits, so Set must read the register first; the
  // 8-bit field of a one-byte register covers all of it and is written without a read.
  const tmBitFieldDesc partial = tmBitField(0x201, 0, 3), whole = tmBitField(0x518, 0, 8);
  // The fake fails every read with code 11: Get reports its own 23, while Set passes the read's 11
  // on.
  chip.failReads = 11;
  EXPECT_EQ(tmDecoderHalBitField_Get(a, 0, &whole, &v), 23u);
  EXPECT_EQ(tmDecoderHalBitField_Set(a, 0, &partial, &v), 11u);  // the read's own code
  EXPECT_EQ(tmDecoderHalBitField_Set(a, 0, &whole, &v), 0u);     // a whole register is not read
  chip.failReads = 0;
  // A failed write comes back as 24 whatever code the fake uses, from Set and from Write alike.
  chip.failWrites = 20;
  EXPECT_EQ(tmDecoderHalBitField_Set(a, 0, &partial, &v), 24u);
  EXPECT_EQ(tmDecoderHalBitField_Write(a, &whole, 1), 24u);
}

TEST(BitFieldTest, SubAddressKindsGiveTheirLengths) {
  FakeChipAccess chip;
  tmRegAccessCInterface* a = chip.Table();
  // Register 0x42 fits every kind, so only the sub-address length differs: two, one, four and no
  // bytes, in the loop's order.
  for (uint8_t kind :
       {tmBitFieldKindTwoBytes, tmBitFieldKindOneByte, tmBitFieldKindFourBytes, tmBitFieldKindNone}) {
    const tmBitFieldDesc d = tmBitField(0x42, 0, 8, 1, kind);
    EXPECT_EQ(tmDecoderHalBitField_Write(a, &d, 1), 0u);
  }
  ASSERT_EQ(chip.log.size(), 4u);
  EXPECT_EQ(chip.log[0].subAddressLength, 2u);
  EXPECT_EQ(chip.log[1].subAddressLength, 1u);
  EXPECT_EQ(chip.log[2].subAddressLength, 4u);
  EXPECT_EQ(chip.log[3].subAddressLength, 0u);
}

TEST(BitFieldTest, WidthThirtyTwoUsesTheWholeWord) {
  FakeChipAccess chip;
  // The bytes are stored lowest address first, and with no big-endian flag byte 0 is the least
  // significant byte of the value.
  chip.SetBytes(0x7A4, {0xEF, 0xBE, 0xAD, 0xDE});
  uint32_t v = 0;
  const tmBitFieldDesc whole = tmBitField(0x7A4, 0, 32, 4);
  EXPECT_EQ(tmDecoderHalBitField_Read(chip.Table(), &whole, &v), 0u);
  EXPECT_EQ(v, 0xDEADBEEFu);
  // Shift 8 and width 24 drop byte 0 on read.
  const tmBitFieldDesc upper = tmBitField(0x7A4, 8, 24, 4);
  EXPECT_EQ(tmDecoderHalBitField_Read(chip.Table(), &upper, &v), 0u);
  EXPECT_EQ(v, 0xDEADBEu);
  // The value is cut to the field's 24 bits, and the read-modify-write leaves byte 0 as it was.
  EXPECT_EQ(tmDecoderHalBitField_Write(chip.Table(), &upper, 0xFFFFFFFF), 0u);
  EXPECT_EQ(chip.Writes().back().bytes, (std::vector<uint8_t>{0xEF, 0xFF, 0xFF, 0xFF}));
}

// On the simulated chip, through the real bridge: what the register log shows.
class BitFieldOnCard : public DecoderOnCard {
 protected:
  // Keeps only accesses on the Bus path, so the expected lists hold chip bus traffic alone; each
  // entry gives path, whether it is a write, register and bytes.
  std::vector<sim::Saa7136::Access> BusLog() {
    std::vector<sim::Saa7136::Access> out;
    for (const auto& a : Chip().Log())
      if (a.path == Path::Bus) out.push_back(a);
    return out;
  }
};

TEST_F(BitFieldOnCard, WholeRegisterIsWrittenWithoutARead) {
  // Count 4 and width 32 cover the whole register, so the log holds a single write and no read,
  // with the value's bytes sent lowest first.
  const tmBitFieldDesc d = tmBitField(0x1000, 0, 32, 4);
  ASSERT_EQ(tmDecoderHalBitField_Write(chipAccess, &d, 0x44332211), 0u);
  EXPECT_EQ(BusLog(),
            (std::vector<sim::Saa7136::Access>{{Path::Bus, true, 0x1000, {0x11, 0x22, 0x33, 0x44}}}));
}

TEST_F(BitFieldOnCard, NarrowFieldIsAReadModifyWrite) {
  // 0xA5 with bits 7:4 replaced by 3 gives 0x35: the low nibble 5 is kept, after one read and
  // before one write on the bus.
  Chip().SetReg(0x101, 0xA5);
  const tmBitFieldDesc d = tmBitField(0x101, 4, 4);
  ASSERT_EQ(tmDecoderHalBitField_Write(chipAccess, &d, 0x3), 0u);
  EXPECT_EQ(BusLog(), (std::vector<sim::Saa7136::Access>{{Path::Bus, false, 0x101, {0xA5}},
                                                         {Path::Bus, true, 0x101, {0x35}}}));
  uint32_t v = 0;
  ASSERT_EQ(tmDecoderHalBitField_Read(chipAccess, &d, &v), 0u);
  EXPECT_EQ(v, 3u);
}

TEST_F(BitFieldOnCard, BigEndianRegistersAreSwappedForCountsTwoToFour) {
  struct Case {
    uint8_t count;
    uint32_t value;
    std::vector<uint8_t> onChip;
  };
  // Each case pairs a value with its bytes in chip order: with the big-endian flag the highest
  // byte goes to the lowest address.
  for (const Case& c : {Case{2, 0x3671, {0x36, 0x71}}, Case{3, 0x1E2231, {0x1E, 0x22, 0x31}},
                        Case{4, 0x11223344, {0x11, 0x22, 0x33, 0x44}}}) {
    Chip().ClearLog();
    const tmBitFieldDesc whole = tmBitField(0x2000, 0, uint8_t(8 * c.count), c.count, tmBitFieldBigEndian);
    ASSERT_EQ(tmDecoderHalBitField_Write(chipAccess, &whole, c.value), 0u);
    EXPECT_EQ(BusLog().back(), (sim::Saa7136::Access{Path::Bus, true, 0x2000, c.onChip})) << int(c.count);
    uint32_t v = 0;
    ASSERT_EQ(tmDecoderHalBitField_Read(chipAccess, &whole, &v), 0u);
    EXPECT_EQ(v, c.value);
    // A field in the middle of the swapped value: read-modify-write keeps the rest.
    const tmBitFieldDesc field = tmBitField(0x2000, 4, 8, c.count, tmBitFieldBigEndian);
    ASSERT_EQ(tmDecoderHalBitField_Write(chipAccess, &field, 0xAB), 0u);
    ASSERT_EQ(tmDecoderHalBitField_Read(chipAccess, &whole, &v), 0u);
    // For count 2, 0x3671 with bits 11:4 set to 0xAB reads back as 0x3AB1.
    EXPECT_EQ(v, (c.value & ~0xFF0u) | 0xAB0u) << int(c.count);
  }
  // The identity as the device reads it: two bytes, high byte first.
  uint32_t id = 0;
  const tmBitFieldDesc identity = tmBitField(0x02, 0, 16, 2, tmBitFieldBigEndian);
  ASSERT_EQ(tmDecoderHalBitField_Read(chipAccess, &identity, &id), 0u);
  EXPECT_EQ(id, 0x3671u);
}

TEST_F(BitFieldOnCard, RefusedDescriptorsChangeNoRegister) {
  uint32_t v = 1;
  // Each descriptor fails Set at a different check: count 0, read-only, bits 9:6 outside one byte,
  // and 0x101 too large for a one-byte sub-address.
  for (const tmBitFieldDesc& d :
       {tmBitField(0x101, 0, 8, 0), tmBitField(0x101, 0, 8, 1, tmBitFieldReadOnly),
        tmBitField(0x101, 6, 4, 1), tmBitField(0x101, 0, 8, 1, tmBitFieldKindOneByte)})
    EXPECT_NE(tmDecoderHalBitField_Set(chipAccess, 0, &d, &v), 0u);
  // The whole log, not only the bus part, stays empty, so a refused Set makes not even a read.
  EXPECT_TRUE(Chip().Log().empty());
}

}  // namespace
