// Test fixture: a fresh simulated machine with the card attached to the kernel
// stand-in, the bridge layer over the core's BAR and configuration accessors
// with its interrupt connected (ISR and DPC through the dispatcher), a
// simulated SAA7136 on the bridge's first I2C bus with its interrupt output on
// a bridge GPIO pin, a tm device table over the bridge, and the decoder's chip
// access made through that table, as bring-up makes it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>

#include "driver/bridge/bridge_device.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/kernel_helpers.h"
#include "driver/os/os_services.h"
#include "driver/os/register_access.h"
#include "platform/kernel/testing/kernel_test.h"
#include "sim/bridge/board.h"
#include "sim/chips/saa7136.h"

namespace sim {
// Readable model log entries in test failures.
inline void PrintTo(const Saa7136::Access& a, std::ostream* os) {
  static const char* const kPaths[] = {"Bus", "Indirect", "Master"};
  char head[48];
  std::snprintf(head, sizeof head, "{%s %s 0x%X", kPaths[int(a.path)], a.write ? "W" : "R", a.reg);
  *os << head;
  for (uint8_t b : a.bytes) {
    std::snprintf(head, sizeof head, " %02X", b);
    *os << head;
  }
  *os << "}";
}
}  // namespace sim

class DecoderOnCard : public KernelTest {
 protected:
  static constexpr uint8_t kDecoderAddress = 0x40;
  static constexpr uint32_t kDecoderBus = 0;
  static constexpr uint32_t kInterruptPin = 4;  // GPIO pin of the decoder's interrupt output

  void SetUp() override;
  void TearDown() override;

  sim::Saa7136& Chip() { return *chip_; }
  sim::BridgeCard& Card() { return board_->Card().Card(); }
  // The bus the decoder sits on.
  sim::I2cBus& DecoderBus() { return Card().I2c(0xC000).Bus(); }
  CMsiDispatcher* Dispatcher() { return interruptContext_.dispatcher; }
  // Lets pending interrupts and DPCs run (1 ms of virtual time).
  void LetItRun(uint32_t ms = 1);
  // Lets the machine run in steps of `stepUs` of virtual time until `done`
  // holds, for at most `boundMs`; answers whether it held. On two processors
  // a test's wait can end while a worker is still mid-way through servicing
  // the chip, so a test waits for the outcome, not for a span of time.
  bool RunUntil(const std::function<bool()>& done, uint32_t boundMs = 100, uint32_t stepUs = 100);
  // For a check that nothing (more) happens: long enough in virtual time for
  // any servicing under way to have ended, on either processor.
  static constexpr uint32_t kSettleMs = 50;
  void LetItSettle() { LetItRun(kSettleMs); }

  CBridgeDevice* bridge = nullptr;
  COsServices* services = nullptr;
  PDMA_ADAPTER dmaAdapter_ = nullptr;         // the page pool's
  tmDeviceCInterface* bridgeTable = nullptr;  // tm device over the bridge
  tmRegAccessCInterface* chipAccess = nullptr;

 private:
  struct InterruptContext {
    CMsiDispatcher* dispatcher = nullptr;
    KDPC dpc;
  };
  static BOOLEAN Isr(PKINTERRUPT, PVOID context);
  static void Dpc(PKDPC, PVOID context, PVOID, PVOID);

  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::Saa7136> chip_;
  volatile uint32_t* mapping_ = nullptr;
  CBarRegisterAccess* bar_ = nullptr;
  CPciConfigAccess* pciConfig_ = nullptr;
  InterruptContext interruptContext_;
  PKINTERRUPT interrupt_ = nullptr;
  CInterruptSync* sync_ = nullptr;
};
