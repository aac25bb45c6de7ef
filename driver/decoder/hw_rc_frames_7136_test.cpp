// The IR parsers and frame builders on plain buffers. Frames to parse come
// from the chip model's own reading of the protocols (sim::ir), so the two
// readings check each other.
#include "driver/decoder/hw_rc_frames_7136.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>

#include "sim/chips/saa7136_ir_codes.h"

namespace {

namespace S = tmhwRcStatus;
using Buffer = std::array<uint8_t, 16>;
constexpr uint8_t kIdle = 8;  // the receiver's closing run, as the model counts it

Buffer FromSamples(const std::vector<uint8_t>& samples, int count = -1, uint8_t status = 0) {
  Buffer b{};
  b[0] = uint8_t(count >= 0 ? count : int(samples.size()) + kIdle);
  std::vector<uint8_t> packed = sim::ir::Pack(samples, 14);
  for (int i = 0; i < 14; ++i) b[1 + i] = packed[i];
  b[15] = status;
  return b;
}

Buffer FromFrame(const sim::ir::Frame& f) {
  return FromSamples(f.samples);
}

std::vector<uint8_t> Samples(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text)
    if (c == '0' || c == '1') out.push_back(uint8_t(c - '0'));
  return out;
}

enum class Parser { Rc5, Rc6, Nec };

struct ParseCase {
  const char* name;
  Parser parser;
  Buffer buffer;
  tmErrorCode_t result;
  tmDecoderHalCstRC_KeyData key;  // when the result is 0
  bool repeat = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

tmDecoderHalCstRC_KeyData Key(uint16_t protocol, uint32_t address, uint32_t command, uint32_t extra1 = 0,
                              uint32_t extra2 = 0) {
  tmDecoderHalCstRC_KeyData k{};
  k.protocol = protocol;
  k.address = address;
  k.command = command;
  k.extra1 = extra1;
  k.extra2 = extra2;
  return k;
}

Buffer WithByte(Buffer b, int index, uint8_t value) {
  b[index] = value;
  return b;
}

// A NEC frame whose header gap carries a one-sample glitch, and the same
// frame with a header one sample longer: the parser realigns the second.
std::vector<uint8_t> NecWithGlitch(bool longHeader) {
  std::vector<uint8_t> s = sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7).samples;
  s[18] = 1;  // header gap 0010
  if (longHeader) s.insert(s.begin() + 16, 1);
  return s;
}

std::vector<ParseCase> Cases() {
  using sim::ir::Rc5;
  using sim::ir::Rc6A;
  using sim::ir::Rc6Mode0;
  std::vector<ParseCase> c;
  // RC5: the toggle reads back inverted (the start pattern the transmitter
  // sends for extra 1 = 1 reads as toggle 0).
  c.push_back({"rc5 toggle 1", Parser::Rc5, FromFrame(Rc5(true, 5, 0x2A)), 0, Key(256, 5, 42, 0)});
  c.push_back({"rc5 toggle 0", Parser::Rc5, FromFrame(Rc5(false, 5, 0x2A)), 0, Key(256, 5, 42, 1)});
  c.push_back({"rc5 widest", Parser::Rc5, FromFrame(Rc5(false, 31, 63)), 0, Key(256, 31, 63, 1)});
  c.push_back({"rc5 count 34", Parser::Rc5, FromSamples(Rc5(false, 1, 2).samples, 34), 0, Key(256, 1, 2, 1)});
  c.push_back({"rc5 count 33", Parser::Rc5, FromSamples(Rc5(false, 1, 2).samples, 33), S::RxMalformed, {}});
  c.push_back({"rc5 count 29", Parser::Rc5, FromSamples(Rc5(false, 1, 2).samples, 29), S::RxMalformed, {}});
  c.push_back({"rc5 count 3", Parser::Rc5, FromSamples(Rc5(false, 1, 2).samples, 3), S::RxMalformed, {}});
  c.push_back({"rc5 status error",
               Parser::Rc5,
               FromSamples(Rc5(false, 1, 2).samples, -1, 0x02),
               S::RxStatusError,
               {}});
  c.push_back({"rc5 no start",
               Parser::Rc5,
               FromSamples(Samples("011 0101 1010101010 101010101010")),
               S::RxMalformed,
               {}});
  c.push_back({"rc5 toggle 11",
               Parser::Rc5,
               FromSamples(Samples("101 11 1010101010 101010101010")),
               S::RxMalformed,
               {}});
  c.push_back({"rc5 address pair 00",
               Parser::Rc5,
               FromSamples(Samples("101 10 1010001010 101010101010")),
               S::RxMalformed,
               {}});
  c.push_back({"rc5 command pair 11",
               Parser::Rc5,
               FromSamples(Samples("101 10 1010101010 101010101011")),
               S::RxMalformed,
               {}});

  // RC6 mode 0: the address goes to extra 2.
  c.push_back(
      {"rc6 mode 0", Parser::Rc6, FromFrame(Rc6Mode0(true, 0x12, 0x34)), 0, Key(257, 0, 0x34, 1, 0x12)});
  c.push_back({"rc6 mode 0 trailer 0", Parser::Rc6, FromFrame(Rc6Mode0(false, 0xFF, 0x00)), 0,
               Key(257, 0, 0x00, 0, 0xFF)});
  // Long form: a 16-bit customer field beginning with 1.
  c.push_back({"rc6 long", Parser::Rc6, FromFrame(Rc6A(0x8000 | 0x1ABC, 16, 1u << 15 | 0x25 << 8 | 0x67, 16)),
               0, Key(259, 0x25, 0x67, 1, 0x1ABC)});
  c.push_back({"rc6 long widest", Parser::Rc6, FromFrame(Rc6A(0xFFFF, 16, 0x7FFF, 16)), 0,
               Key(259, 0x7F, 0xFF, 0, 0x7FFF)});
  c.push_back(
      {"rc6 long short field", Parser::Rc6, FromFrame(Rc6A(0x8001, 16, 0xABC, 12)), S::RxMalformed, {}});
  {
    Buffer tail = FromFrame(Rc6A(0x8001, 16, 0x1234, 16));
    tail[11] |= 0x01;  // a carrier sample after the frame, in d11 bits 3:0
    c.push_back({"rc6 long tail", Parser::Rc6, tail, S::RxMalformed, {}});
  }
  // Short form: an 8-bit customer field beginning with 0, then up to 14
  // and 10 more bits, each run ending at an idle pair.
  c.push_back(
      {"rc6 short 2 bits", Parser::Rc6, FromFrame(Rc6A(0x21, 8, 0x3, 2)), 0, Key(258, 0, 0x3, 0, 0x21)});
  c.push_back({"rc6 short 14 bits", Parser::Rc6, FromFrame(Rc6A(0x7F, 8, 0x2AAA, 14)), 0,
               Key(258, 0, 0x2AAA, 0, 0x7F)});
  c.push_back({"rc6 short 20 bits", Parser::Rc6, FromFrame(Rc6A(0x01, 8, 0xABCDE, 20)), 0,
               Key(258, 0, 0xABCDE, 0, 0x01)});
  c.push_back({"rc6 short 24 bits", Parser::Rc6, FromFrame(Rc6A(0x00, 8, 0xFEDCBA, 24)), 0,
               Key(258, 0, 0xFEDCBA, 0, 0x00)});
  c.push_back({"rc6 bad leader",
               Parser::Rc6,
               WithByte(FromFrame(Rc6Mode0(true, 1, 2)), 1, 0xF8),
               S::RxMalformed,
               {}});
  c.push_back({"rc6 other mode",
               Parser::Rc6,
               WithByte(FromFrame(Rc6Mode0(true, 1, 2)), 2, 0x99),
               S::RxMalformed,
               {}});
  c.push_back({"rc6 mode 0 trailer nibble",
               Parser::Rc6,
               WithByte(FromFrame(Rc6Mode0(true, 1, 2)), 3, 0x55),
               S::RxMalformed,
               {}});
  c.push_back({"rc6 mode 6 trailer 1",
               Parser::Rc6,
               WithByte(FromFrame(Rc6A(0x21, 8, 3, 2)), 3, 0xC5),
               S::RxMalformed,
               {}});
  {
    Buffer broken = FromFrame(Rc6Mode0(true, 0x12, 0x34));
    broken[5] |= 0xC0;  // a "11" pair in the address
    c.push_back({"rc6 pair 11", Parser::Rc6, broken, S::RxMalformed, {}});
  }
  c.push_back({"rc6 count 3", Parser::Rc6, FromSamples(Rc6Mode0(true, 1, 2).samples, 3), S::RxMalformed, {}});
  c.push_back({"rc6 status error",
               Parser::Rc6,
               FromSamples(Rc6Mode0(true, 1, 2).samples, -1, 0x02),
               S::RxStatusError,
               {}});

  // NEC: address and command with their complements; repeats; a frame one
  // sample late.
  c.push_back(
      {"nec", Parser::Nec, FromFrame(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7)), 0, Key(261, 0x04FB, 0x08F7)});
  c.push_back({"nec all ones", Parser::Nec, FromFrame(sim::ir::Nec(0xFF, 0x00, 0x80, 0x7F)), 0,
               Key(261, 0xFF00, 0x807F)});
  c.push_back({"nec repeat", Parser::Nec, FromFrame(sim::ir::NecRepeat()), 0, {}, true});
  c.push_back({"nec glitch", Parser::Nec, FromSamples(NecWithGlitch(false)), 0, Key(261, 0x04FB, 0x08F7)});
  c.push_back({"nec shifted", Parser::Nec, FromSamples(NecWithGlitch(true)), 0, Key(261, 0x04FB, 0x08F7)});
  // A burst partly missed still decodes; without a burst, a gap the size
  // of one is refused.
  {
    Buffer weak = WithByte(WithByte(FromFrame(sim::ir::Nec(1, 0xFE, 3, 0xFC)), 1, 0x7F), 2, 0x7F);
    c.push_back({"nec weak lead", Parser::Nec, weak, 0, Key(261, 0x01FE, 0x03FC)});
    c.push_back({"nec no lead", Parser::Nec, WithByte(weak, 3, uint8_t(weak[3] | 0x10)), S::RxMalformed, {}});
  }
  {
    Buffer broken = FromFrame(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7));
    broken[5] ^= 0x40;
    c.push_back({"nec broken window", Parser::Nec, broken, S::RxMalformed, {}});
  }
  // Each value is decoded to its window's end: more than sixteen bits push
  // the first ones out, fewer leave the value short.
  {
    const std::string lead = "1111111111111111 0000", command = "100100100100100100100100 1010101010101010 1";
    c.push_back({"nec eighteen bits", Parser::Nec,
                 FromSamples(Samples(lead + "100100100100 1010101010101010101010101010" + command)), 0,
                 Key(261, 0x0300, 0xFF00)});
    c.push_back({"nec fifteen bits", Parser::Nec,
                 FromSamples(Samples(lead + "100100100100100100100100100100 1010101010" + command)), 0,
                 Key(261, 0xFE07, 0xFF00)});
  }
  c.push_back({"nec extended address",
               Parser::Nec,
               FromFrame(sim::ir::Nec(0x04, 0x05, 0x08, 0xF7)),
               S::RxMalformed,
               {}});
  c.push_back({"nec count 4", Parser::Nec, FromSamples(sim::ir::NecRepeat().samples, 4), S::RxMalformed, {}});
  c.push_back({"nec count 5", Parser::Nec, FromSamples(sim::ir::NecRepeat().samples, 5), 0, {}, true});
  c.push_back({"nec status error",
               Parser::Nec,
               FromSamples(sim::ir::NecRepeat().samples, -1, 0x02),
               S::RxStatusError,
               {}});
  return c;
}

class RcParsers : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RcParsers, BufferToKey) {
  const ParseCase& c = GetParam();
  tmDecoderHalCstRC_KeyData key{};
  bool repeat = false;
  tmErrorCode_t result = c.parser == Parser::Rc5   ? parseRC5(c.buffer.data(), &key)
                         : c.parser == Parser::Rc6 ? parseRC6(c.buffer.data(), &key)
                                                   : parseNEC(c.buffer.data(), &key, &repeat);
  ASSERT_EQ(result, c.result);
  EXPECT_EQ(repeat, c.repeat);
  if (result != 0) return;
  EXPECT_EQ(key.protocol, c.key.protocol);
  EXPECT_EQ(key.address, c.key.address);
  EXPECT_EQ(key.command, c.key.command);
  EXPECT_EQ(key.extra1, c.key.extra1);
  EXPECT_EQ(key.extra2, c.key.extra2);
}

INSTANTIATE_TEST_SUITE_P(Frames, RcParsers, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!isalnum(uint8_t(ch))) ch = '_';
  return name;
});

// --- Builders ------------------------------------------------------------------

std::vector<uint8_t> Data(const tmhwRcFrame& f) {
  return {f.data, f.data + f.length};
}

tmErrorCode_t Build(const tmDecoderHalCstRC_KeyData& code, tmhwRcFrame* f) {
  return code.protocol == 256 ? setupRC5(&code, f) : setupRC6(&code, f);
}

TEST(RcBuilders, Rc5FramesInFourBytes) {
  tmhwRcFrame f{};
  ASSERT_EQ(Build(Key(256, 5, 0x2A, 0), &f), 0u);
  EXPECT_EQ(f.count, 27);
  EXPECT_EQ(Data(f), (std::vector<uint8_t>{0xB5, 0x32, 0xCC, 0xC0}));
  ASSERT_EQ(Build(Key(256, 5, 0x2A, 1), &f), 0u);
  // Extra 1 = 1 sends the start pattern of toggle 1; any other value that of
  // toggle 0.
  EXPECT_EQ(Data(f), sim::ir::Pack(sim::ir::Rc5(true, 5, 0x2A).samples, 4));
  ASSERT_EQ(Build(Key(256, 5, 0x2A, 2), &f), 0u);
  EXPECT_EQ(Data(f), (std::vector<uint8_t>{0xB5, 0x32, 0xCC, 0xC0}));
}

TEST(RcBuilders, Rc6FramesWithTheirCountsAndLengths) {
  tmhwRcFrame f{};
  ASSERT_EQ(Build(Key(257, 0x12, 0x34, 1), &f), 0u);
  EXPECT_EQ(f.count, 52);
  EXPECT_EQ(Data(f), (std::vector<uint8_t>{0xFC, 0x95, 0xC5, 0x65, 0x95, 0xA6, 0x50, 0, 0}));
  ASSERT_EQ(Build(Key(257, 0xA5, 0x5A, 0), &f), 0u);
  EXPECT_EQ(Data(f), sim::ir::Pack(sim::ir::Rc6Mode0(false, 0xA5, 0x5A).samples, 9));
  ASSERT_EQ(Build(Key(257, 0xA5, 0x5A, 2), &f), 0u);  // trailer 1 only for extra 1 = 1
  EXPECT_EQ(Data(f), sim::ir::Pack(sim::ir::Rc6Mode0(false, 0xA5, 0x5A).samples, 9));
  ASSERT_EQ(Build(Key(259, 0x25, 0x67, 1, 0x1ABC), &f), 0u);
  EXPECT_EQ(f.count, 84);
  EXPECT_EQ(f.length, 11);
  EXPECT_EQ(Data(f),
            sim::ir::Pack(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8000 | 0x25 << 8 | 0x67, 16).samples, 11));
  EXPECT_EQ(f.data[10] & 0x0F, 0);
  // The long form's 16-bit field is extra 1 x 32768 + address x 256 +
  // command: a wider address or command carries into the fields above.
  ASSERT_EQ(Build(Key(259, 0x80, 0x67, 0, 0x1ABC), &f), 0u);
  EXPECT_EQ(Data(f), sim::ir::Pack(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8067, 16).samples, 11));
  ASSERT_EQ(Build(Key(259, 0x25, 0x167, 0, 0x1ABC), &f), 0u);
  EXPECT_EQ(Data(f), sim::ir::Pack(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x2667, 16).samples, 11));
  EXPECT_EQ(Build(Key(258, 0, 1, 0, 0x21), &f), S::RxMalformed);
}

// A transmitted frame, read back by the receiver with its closing run: the
// key comes back (the RC5 toggle inverted).
TEST(RcBuilders, BuiltFramesParseBack) {
  struct Case {
    tmDecoderHalCstRC_KeyData sent, received;
  };
  const Case cases[] = {
      {Key(256, 5, 0x2A, 0), Key(256, 5, 0x2A, 1)},
      {Key(256, 31, 0, 1), Key(256, 31, 0, 0)},
      {Key(257, 0x12, 0x34, 0), Key(257, 0, 0x34, 0, 0x12)},
      {Key(259, 0x25, 0x67, 1, 0x1ABC), Key(259, 0x25, 0x67, 1, 0x1ABC)},
  };
  for (const Case& c : cases) {
    tmhwRcFrame f{};
    ASSERT_EQ(Build(c.sent, &f), 0u);
    Buffer b{};
    b[0] = uint8_t(f.count + kIdle);
    for (int i = 0; i < f.length; ++i) b[1 + i] = f.data[i];
    tmDecoderHalCstRC_KeyData key{};
    ASSERT_EQ(c.sent.protocol == 256 ? parseRC5(b.data(), &key) : parseRC6(b.data(), &key), 0u);
    EXPECT_EQ(key.protocol, c.received.protocol);
    EXPECT_EQ(key.address, c.received.address);
    EXPECT_EQ(key.command, c.received.command);
    EXPECT_EQ(key.extra1, c.received.extra1);
    EXPECT_EQ(key.extra2, c.received.extra2);
  }
}

// The reference clock is in Hz; the divider counts it down to the 72 kHz
// (bi-phase) or 76 kHz (NEC) tick and fits its two bytes: 32.11 MHz / 72 kHz
// gives 444, where the clock divided by a bare 72 would need 445,971.
TEST(RcSampling, DividersFromTheReferenceClock) {
  struct Case {
    uint16_t protocol;
    uint32_t referenceHz;
    uint16_t divider;
    uint8_t mode;
  };
  const Case cases[] = {
      {256, 32'110'000, 444, 8},
      {261, 32'110'000, 421, 10},
      {258, 24'576'000, 340, 7},
      {261, 24'576'000, 322, 10},
  };
  for (const Case& c : cases) {
    tmhwRcSampling s{};
    ASSERT_TRUE(tmhwRcSamplingFor(c.protocol, c.referenceHz, &s)) << c.protocol;
    EXPECT_EQ(s.divider, c.divider) << c.protocol << " at " << c.referenceHz;
    EXPECT_EQ(s.mode, c.mode) << c.protocol;
  }
  tmhwRcSampling s{};
  EXPECT_FALSE(tmhwRcSamplingFor(260, 32'110'000, &s));
}

// Whatever the line carries: random buffers and random damage to good
// frames give a key inside the protocol's widths or one of the two refusals.
// The seed is printed; TVB_IR_SEED replays it.
TEST(RcParsers, AnyBufferGivesAKeyOrARefusal) {
  uint64_t seed = 1;
  if (const char* text = std::getenv("TVB_IR_SEED")) seed = std::strtoull(text, nullptr, 0);
  SCOPED_TRACE("TVB_IR_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const Buffer good[] = {FromFrame(sim::ir::Rc5(true, 5, 0x2A)),
                         FromFrame(sim::ir::Rc6Mode0(true, 0x12, 0x34)),
                         FromFrame(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x9234, 16)),
                         FromFrame(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7))};
  uint32_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Buffer b{};
    if (i % 2) {
      for (uint8_t& byte : b) byte = uint8_t(random());
    } else {
      b = good[random() % 4];
      for (int flips = 1 + int(random() % 3); flips > 0; --flips)
        b[random() % 16] ^= uint8_t(1u << (random() % 8));
    }
    tmDecoderHalCstRC_KeyData key{};
    bool repeat = false;
    for (int parser = 0; parser < 3; ++parser) {
      key = {};
      tmErrorCode_t r = parser == 0   ? parseRC5(b.data(), &key)
                        : parser == 1 ? parseRC6(b.data(), &key)
                                      : parseNEC(b.data(), &key, &repeat);
      ASSERT_TRUE(r == 0 || r == S::RxMalformed || r == S::RxStatusError) << std::hex << r;
      if (r != 0) continue;
      ++accepted;
      ASSERT_LE(key.address, 0xFFFFu);
      ASSERT_LE(key.command, 0xFFFFFFu);
      ASSERT_LE(key.extra1, 1u);
      ASSERT_LE(key.extra2, 0x7FFFu);
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
