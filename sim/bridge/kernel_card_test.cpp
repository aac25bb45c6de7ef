// The card attached to the kernel stand-in: registers through a mapping of
// its BAR, configuration space through its function, its interrupt line
// through a connected ISR, bus time on the virtual clock.
#include "sim/bridge/kernel_card.h"

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/chips/i2c_register_chip.h"

namespace sim {
namespace {

class KernelCardTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    card = std::make_unique<KernelCard>(CardConfig{.deviceId = 0x7161});
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = int64_t(card->BarPhysical());
    // Maps the range the card registered, so each access goes through its MMIO hook.
    bar = static_cast<volatile ULONG*>(MmMapIoSpace(physical, card->BarLength(), MmNonCached));
    ASSERT_NE(bar, nullptr);
  }
  void TearDown() override {
    MmUnmapIoSpace(const_cast<ULONG*>(bar), card->BarLength());
    card.reset();
    KernelTest::TearDown();
  }
  // bar points at 32-bit words, so byte offsets are divided by four.
  ULONG Read(uint32_t offset) { return READ_REGISTER_ULONG(bar + offset / 4); }
  void Write(uint32_t offset, ULONG value) { WRITE_REGISTER_ULONG(bar + offset / 4, value); }

  std::unique_ptr<KernelCard> card;
  volatile ULONG* bar = nullptr;
};

TEST_F(KernelCardTest, RegistersAndConfigurationSpaceReachTheCard) {
  Write(0x14000, 22);
  EXPECT_EQ(Read(0x14000), 22u);
  EXPECT_EQ(card->Card().Log().Entries().back(), R(0x14000, 22));
  uint32_t id = 0;
  card->Card().ConfigRead(0, &id, 4);
  // Device 0x7161 from the config sits in the high half, the default vendor 0x1131 in the low
  // half.
  EXPECT_EQ(id, 0x71611131u);
  uint32_t barRegister = 0;
  card->Card().ConfigRead(0x10, &barRegister, 4);
  // The constructor wrote the BAR address into offset 0x10.
  EXPECT_EQ(barRegister, uint32_t(card->BarPhysical()));
}

TEST_F(KernelCardTest, LineRunsTheConnectedIsr) {
  struct State {
    volatile ULONG* bar;
    int calls = 0;
  } state{bar};
  PKINTERRUPT interrupt = nullptr;
  auto isr = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
    auto* s = static_cast<State*>(context);
    // This is the MSI unit's high pending word (0xA000 + 0xFC4), holding vectors 32-48; writing
    // the same bits to 0xAFCC acknowledges them.
    ULONG pending = READ_REGISTER_ULONG(s->bar + 0xAFC4 / 4);
    // FALSE tells the kernel its device did not raise the line.
    if (!pending) return FALSE;
    WRITE_REGISTER_ULONG(s->bar + 0xAFCC / 4, pending);
    ++s->calls;
    return TRUE;
  };
  ASSERT_EQ(IoConnectInterrupt(&interrupt, isr, &state, nullptr, HwInterruptVector(card->Line()), 6, 6,
                               LevelSensitive, FALSE, 1, FALSE),
            STATUS_SUCCESS);
  // Sets the MSI unit's gate bit so enabled pending vectors reach the line.
  Write(0xA004, 1);
  // Vector 35 is GPIO pin 2 (pins 0-15 are vectors 33-48); mode 2 in bits 24-25 is falling.
  Write(0xA008 + 4 * 35, 0x02000000);  // pin 2, falling edge
  // Bit 3 of the high enable word is vector 35.
  Write(0xAFEC, 1u << 3);
  card->Card().Gpio().SetExternalLevel(2, false);
  KeStallExecutionProcessor(1);
  EXPECT_EQ(state.calls, 1);
  IoDisconnectInterrupt(interrupt);
}

TEST_F(KernelCardTest, BusTimeIsChargedToTheVirtualClock) {
  I2cRegisterChip chip(0x42, 1, 16);
  card->Card().I2c(0xB000).Bus().Attach(&chip);
  Write(0xB00C, 0xC1);
  while (Read(0xB00C) != 0xC0) {
  }
  HwTime before = HwNow();
  Write(0xB000, 0x100 | 0x42);
  // At reset timing a start word is 10 bits of 9958 each, 99580 in all.
  EXPECT_GE(HwNow() - before, 90'000u);  // ten bits at 100 kHz
  Write(0xB000, 0x200 | 0x00);
}

}  // namespace
}  // namespace sim
