#include "driver/decoder/hw_scaler_7136.h"

#include <gtest/gtest.h>

#include <tuple>

#include "driver/decoder/testing/fake_chip_access.h"

namespace {

constexpr uint32_t kInstance = 11;
constexpr uint32_t kBadArgument = 0x881B1009;

class Scaler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hwScaler7136_Open(kInstance, chip.Table(), &variant), 0u);
    chip.log.clear();
  }
  void TearDown() override {
    while (hwScaler7136_Instance* s = hwScaler7136_FindInstance(kInstance)) s->inUse = 0;
  }
  uint32_t Word(uint32_t reg) { return chip.Byte(reg) | chip.Byte(reg + 1) << 8; }
  int32_t Clock() { return hwScaler7136_FindInstance(kInstance)->clock; }
  uint32_t SetTiming(int32_t a, int32_t b) {
    const hwScaler7136_Timing t{a, b};
    return hwScaler7136_SetTiming(kInstance, &t);
  }
  uint32_t SetWindow(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const hwScaler7136_Window w{x0, y0, x1, y1};
    return hwScaler7136_SetInputWindow(kInstance, &w);
  }

  FakeChipAccess chip;
  uint32_t variant = 0x6000;
};

TEST_F(Scaler, OpenChecksAndTheOpenState) {
  hwScaler7136_Instance* s = hwScaler7136_FindInstance(kInstance);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->window, (hwScaler7136_Window{2, 23, 720, 360}));
  EXPECT_EQ(s->control, 0x50);
  EXPECT_EQ(s->firRow, 2);
  EXPECT_EQ(s->prescale, 1);
  EXPECT_EQ(chip.Byte(0x200), 5);  // written before the log was cleared
  EXPECT_EQ(chip.Byte(0x430 + 22), 0x11);
  EXPECT_EQ(chip.Byte(0x430 + 23), 0xFF);

  FakeChipAccess other;
  uint32_t zero = 0, odd = 1234;
  EXPECT_EQ(hwScaler7136_Open(15, other.Table(), &variant), 0x881B1005u);
  EXPECT_EQ(hwScaler7136_Open(kInstance, nullptr, &variant), kBadArgument);
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), nullptr), kBadArgument);
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), &zero), kBadArgument);
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), &odd), 0x881B1013u);
  EXPECT_TRUE(other.log.empty());
  other.failWrites = 24;
  EXPECT_EQ(hwScaler7136_Open(kInstance + 1, other.Table(), &variant), 0x881B1018u);
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance + 1), nullptr);  // a failed open keeps no slot
  other.failWrites = 0;
  int opened = 0;
  while (hwScaler7136_Open(kInstance, other.Table(), &variant) == 0) ++opened;
  EXPECT_EQ(opened, 14);
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), &variant), 0x881B100Au);
  // The free slot is looked for before the variant is checked.
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), &odd), 0x881B100Au);
  EXPECT_EQ(hwScaler7136_Open(kInstance, other.Table(), &zero), 0x881B100Au);
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance), s);  // lookups find the first
}

// Prescale p = 1 when the output is as wide as the window, else the rounded
// quotient; increment = width * 1024 / (pixels * p).
TEST_F(Scaler, HorizontalAndVerticalScaling) {
  struct Row {
    int32_t width, pixels;
    uint32_t p, increment;
  } rows[] = {
      {720, 360, 2, 1024}, {720, 720, 1, 1024}, {720, 240, 3, 1024}, {700, 300, 2, 1194},
      {720, 200, 4, 921},  {640, 720, 1, 910},  {718, 360, 2, 1021}, {100, 10, 10, 1024},
  };
  ASSERT_EQ(SetTiming(0, 64000), 0u);
  for (const Row& row : rows) {
    ASSERT_EQ(SetWindow(8, 23, 8 + row.width, 263), 0u);
    ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, row.pixels), 0u);
    SCOPED_TRACE(::testing::Message() << row.width << " -> " << row.pixels);
    EXPECT_EQ(chip.Byte(0x1A0), row.p);
    EXPECT_EQ(Word(0x1A8), row.increment);
    EXPECT_EQ(Word(0x1AC), row.increment / 2);
    EXPECT_EQ(Word(0x194), 8u);
    EXPECT_EQ(Word(0x196), uint32_t(row.width));
    EXPECT_EQ(Word(0x19C), uint32_t(row.pixels));
    uint16_t fir = kScalerFirTable[2][row.p < 11 ? row.p : 0];
    EXPECT_EQ(chip.Byte(0x1A1), fir >> 8);
    EXPECT_EQ(chip.Byte(0x1A2), fir & 0xFF);
    EXPECT_EQ(Word(0x32C), 1024u);  // 240 lines onto 240
    EXPECT_EQ(chip.Byte(0x320), 0x70);
    EXPECT_EQ(chip.Byte(0x322), 0x22);
  }
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 480, 360), 0u);
  EXPECT_EQ(Word(0x32C), 512u);
  EXPECT_EQ(chip.Byte(0x320), 0x60);
  EXPECT_EQ(Word(0x19E), 480u);
  EXPECT_EQ(Word(0x198), 23u);
  EXPECT_EQ(Word(0x19A), 263u | 0x8000);
}

TEST_F(Scaler, ClockDividerFromTheLinePeriod) {
  EXPECT_EQ(hwScaler7136_ClockDivider(64000), 432u);
  EXPECT_EQ(hwScaler7136_ClockDivider(63556), 429u);
  EXPECT_EQ(hwScaler7136_ClockDivider(63700), 430u);  // 429.97: rounded up
  EXPECT_EQ(hwScaler7136_ClockDivider(0), 0u);        // no line period: no divider
  EXPECT_EQ(hwScaler7136_ClockDivider(-5), 0u);
  EXPECT_EQ(hwScaler7136_ClockDivider(-64000) & 0xFFFF, 0xFE50u);  // -432 in the register's 16 bits
}

// Upscaling needs 54 MHz, equal sizes run at 27 MHz. A timing call puts the
// clock back to 27 MHz every time (what SetStandard does on a standard
// change), and the next window or size change picks the faster clock again,
// with the divider of the new line period.
TEST_F(Scaler, ClockFollowsTheSizes) {
  ASSERT_EQ(SetTiming(0, 64000), 0u);
  EXPECT_EQ(Clock(), kScalerClock27);  // the open state (338 lines onto 360) upscales all the same
  EXPECT_EQ(chip.Byte(0x405), 0);
  EXPECT_EQ(chip.Byte(0x181), 0);
  ASSERT_EQ(SetWindow(0, 20, 720, 259), 0u);  // 240 lines onto 360
  EXPECT_EQ(Clock(), kScalerClock54);
  EXPECT_EQ(chip.Byte(0x405), 1);
  EXPECT_EQ(chip.Byte(0x181), 0x60);
  EXPECT_EQ(Word(0x401), 0x3F03u);
  EXPECT_EQ(Word(0x406), 0x4650u);
  EXPECT_EQ(Word(0x40A), 432u);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 720), 0u);
  EXPECT_EQ(Clock(), kScalerClock27);
  EXPECT_EQ(chip.Byte(0x405), 0);
  EXPECT_EQ(chip.Byte(0x181), 0);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 721), 0u);  // one pixel wider than the window
  EXPECT_EQ(Clock(), kScalerClock54);
  ASSERT_EQ(SetTiming(0, 63556), 0u);  // what SetStandard does for 60 Hz
  EXPECT_EQ(Clock(), kScalerClock27);
  EXPECT_EQ(chip.Byte(0x405), 0);
  EXPECT_EQ(chip.Byte(0x329), 0x17);
  // The clock is written on every call, the same one again included.
  chip.log.clear();
  ASSERT_EQ(SetTiming(0, 63556), 0u);
  ASSERT_EQ(chip.Writes().size(), 4u);  // 0x405, 0x181, 0x329, 0x180 (no apply)
  EXPECT_EQ(chip.Writes()[0], (FakeChipAccess::Access{true, 0x405, 2, {0}}));
  EXPECT_EQ(chip.Writes()[1], (FakeChipAccess::Access{true, 0x181, 2, {0}}));
  // The same sizes again: 54 MHz, divided for the new line period.
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 721), 0u);
  EXPECT_EQ(Clock(), kScalerClock54);
  EXPECT_EQ(Word(0x40A), 429u);
  ASSERT_EQ(SetTiming(1, 63556), 0u);  // A set: 27 MHz, and the sizes no longer choose
  EXPECT_EQ(Clock(), kScalerClock27);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 480, 721), 0u);
  EXPECT_EQ(Clock(), kScalerClock27);

  uint32_t other = 32110;
  FakeChipAccess second;
  ASSERT_EQ(hwScaler7136_Open(kInstance + 1, second.Table(), &other), 0u);
  const hwScaler7136_Timing t{0, 64000};
  ASSERT_EQ(hwScaler7136_SetTiming(kInstance + 1, &t), 0u);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance + 1, 480, 720), 0u);  // 338 lines onto 480
  EXPECT_EQ(second.Byte(0x406), 0xD1);
  EXPECT_EQ(second.Byte(0x407), 0x35);
  hwScaler7136_FindInstance(kInstance + 1)->inUse = 0;
}

// Zero divisors and the field mode's conditions are refused with nothing
// written.
TEST_F(Scaler, RefusalsWriteNothing) {
  ASSERT_EQ(SetTiming(0, 64000), 0u);
  ASSERT_EQ(SetWindow(0, 20, 720, 300), 0u);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 360), 0u);  // prescale 2
  ASSERT_EQ(chip.Byte(0x1A0), 2);
  chip.log.clear();
  const hwScaler7136_Window empty{100, 10, 100, 21}, narrow{100, 10, 150, 21};
  struct Row {
    const char* what;
    uint32_t result;
  } rows[] = {
      {"no output pixels", hwScaler7136_SetOutputSize(kInstance, 240, 0)},
      {"no output lines", hwScaler7136_SetOutputSize(kInstance, 0, 360)},
      {"negative pixels", hwScaler7136_SetOutputSize(kInstance, 240, -4)},
      {"three lines", SetWindow(0, 20, 720, 23)},
      {"69 pixels", SetWindow(0, 20, 69, 300)},
      {"null window", hwScaler7136_SetInputWindow(kInstance, nullptr)},
      {"field mode with prescale 2", hwScaler7136_SetFieldMode(kInstance, 1, 0, 40, 1200)},
      {"null timing", hwScaler7136_SetTiming(kInstance, nullptr)},
  };
  for (const Row& row : rows) EXPECT_EQ(row.result, kBadArgument) << row.what;
  EXPECT_EQ(hwScaler7136_SetSecondWindow(kInstance, 1, nullptr, 10), 0x881B1005u);
  EXPECT_EQ(hwScaler7136_SetOutputSize(kInstance + 2, 240, 360), 0x881B1005u);
  EXPECT_TRUE(chip.Writes().empty());

  // A refused second window has had its line table filled, and nothing else.
  for (const auto& [what, window, pixels] :
       {std::tuple{"without width or pixels", empty, 0}, std::tuple{"needing 54 MHz", narrow, 200}}) {
    chip.log.clear();
    EXPECT_EQ(hwScaler7136_SetSecondWindow(kInstance, 1, &window, pixels), kBadArgument) << what;
    ASSERT_EQ(chip.Writes().size(), 1u) << what;
    EXPECT_EQ(chip.Writes()[0].reg, 0x430u) << what;
    EXPECT_EQ(chip.Writes()[0].bytes[17], 0x11) << what;  // 12 lines: mode 1
    EXPECT_EQ(chip.Writes()[0].bytes[18], 0xFF) << what;
  }

  // No lines: refused by the vertical scale, after the clock the new sizes
  // call for. Lines below 0 are scaled as they are.
  chip.log.clear();
  EXPECT_EQ(hwScaler7136_SetOutputSize(kInstance, 0, 800), kBadArgument);
  EXPECT_EQ(Clock(), kScalerClock54);
  EXPECT_EQ(chip.Writes().back().reg, 0x181u);
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance)->outputLines, 240);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, -240, 360), 0u);
  EXPECT_EQ(Word(0x19E), uint32_t(uint16_t(-240)));
  EXPECT_EQ(Word(0x32C), uint32_t(uint16_t(280 * 1024 / -240)));
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 360), 0u);

  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 240, 720), 0u);  // prescale 1
  chip.log.clear();
  EXPECT_EQ(hwScaler7136_SetFieldMode(kInstance, 1, 0, 40, 0), kBadArgument);
  EXPECT_TRUE(chip.Writes().empty());
  ASSERT_EQ(hwScaler7136_SetFieldMode(kInstance, 1, 1, 40, 1200), 0u);
  EXPECT_EQ(chip.Byte(0x18A), 7);
  EXPECT_EQ(Word(0x1A8), 1200u);
  EXPECT_EQ(Word(0x194), 40u);  // the window shifted by the offset
  ASSERT_EQ(hwScaler7136_SetFieldMode(kInstance, 0, 0, 0, 0), 0u);
  EXPECT_EQ(chip.Byte(0x18A), 0);
  EXPECT_EQ(Word(0x194), 0u);

  // The 54/75 MHz divider needs a line period: with none, the timing sets
  // 27 MHz even for the upscaled open state, and upscaling is refused before
  // the clock is touched.
  uint32_t v = 0x6000;
  FakeChipAccess fresh;
  ASSERT_EQ(hwScaler7136_Open(kInstance + 1, fresh.Table(), &v), 0u);
  const hwScaler7136_Timing noPeriod{0, 0};
  ASSERT_EQ(hwScaler7136_SetTiming(kInstance + 1, &noPeriod), 0u);
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance + 1)->clock, kScalerClock27);
  EXPECT_EQ(fresh.Byte(0x405), 0);
  fresh.log.clear();
  const hwScaler7136_Window up{0, 20, 300, 100};
  EXPECT_EQ(hwScaler7136_SetInputWindow(kInstance + 1, &up), kBadArgument);
  EXPECT_EQ(hwScaler7136_SetOutputSize(kInstance + 1, 400, 400), kBadArgument);
  EXPECT_TRUE(fresh.Writes().empty());
  hwScaler7136_FindInstance(kInstance + 1)->inUse = 0;
}

TEST_F(Scaler, SecondWindowAndLineTable) {
  ASSERT_EQ(SetTiming(0, 64000), 0u);
  ASSERT_EQ(SetWindow(2, 23, 720, 300), 0u);  // 278 lines onto 360: 54 MHz
  ASSERT_EQ(Clock(), kScalerClock54);
  const hwScaler7136_Window w{100, 10, 150, 21};
  ASSERT_EQ(hwScaler7136_SetSecondWindow(kInstance, 1, &w, 200), 0u);
  EXPECT_EQ(Word(0x1D8), 50u * 1024 / 200);
  EXPECT_EQ(Word(0x1DC), 50u * 1024 / 400);
  EXPECT_EQ(Word(0x1C4), 100u);
  EXPECT_EQ(Word(0x1C6), 50u);
  EXPECT_EQ(Word(0x1CC), 200u);
  EXPECT_EQ(Word(0x1C8), 10u);
  EXPECT_EQ(Word(0x1CA), 21u | 0x8000);
  EXPECT_EQ(Word(0x1CE), 12u);
  EXPECT_EQ(chip.Byte(0x180), 0x70);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(chip.Byte(0x430 + i), i < 18 ? 0x11 : 0xFF) << i;  // 12 lines
  ASSERT_EQ(hwScaler7136_SetSecondWindow(kInstance, 0, &w, 0), 0u);
  EXPECT_EQ(chip.Byte(0x180), 0x50);

  ASSERT_EQ(hwScaler7136_FillLineTable(chip.Table(), 0x17, 7), 0u);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(chip.Byte(0x430 + i), 0x17);
  EXPECT_EQ(chip.Writes().back().bytes.size(), 24u);
  EXPECT_EQ(hwScaler7136_FillLineTable(nullptr, 0x17, 0), kBadArgument);
}

// After power-up everything the scaler wrote is written again.
TEST_F(Scaler, RestoreRewritesEverythingAfterAWipe) {
  ASSERT_EQ(SetTiming(0, 63556), 0u);
  ASSERT_EQ(SetWindow(10, 22, 650, 310), 0u);
  ASSERT_EQ(hwScaler7136_SetOutputSize(kInstance, 576, 720), 0u);
  ASSERT_EQ(hwScaler7136_SetFieldMode(kInstance, 1, 0, 40, 1200), 0u);
  const hwScaler7136_Window w{100, 10, 400, 21};
  ASSERT_EQ(hwScaler7136_SetSecondWindow(kInstance, 1, &w, 300), 0u);
  std::map<uint32_t, uint8_t> before = chip.regs;
  for (auto& [reg, value] : chip.regs) value = 0xA5;
  ASSERT_EQ(hwScaler7136_Restore(kInstance), 0u);
  for (const auto& [reg, value] : before)
    EXPECT_EQ(chip.Byte(reg), value) << std::hex << "register 0x" << reg;
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance)->restoring, 0);

  chip.failWrites = 24;
  EXPECT_EQ(hwScaler7136_Restore(kInstance), 0x881B1018u);
  EXPECT_EQ(hwScaler7136_FindInstance(kInstance)->restoring, 0);
  EXPECT_EQ(hwScaler7136_Restore(kInstance + 2), 0x881B1005u);
}

}  // namespace
