// One of the bridge's two I2C controllers. The driver writes transmit words
// (bits 0-7 a byte, 0x100 start before it, 0x200 stop after it) to 0x000 and
// polls the status register; the controller runs each word on its bus at
// once and charges the wire time to the virtual clock.
//
// Status (0x008): low nibble 0xD idle, 0x5 while a transfer holds the bus;
// 0x880 transmit queue cannot take a word; 0x40 last word transmitted;
// 0x410 no received byte available.
// Interrupt status (0xFE0): 0x01 byte acknowledged, 0x02 no acknowledge,
// 0x04 bus error (a byte outside a transfer), 0x80 stop sent.
// Control (0x00C): bits 6-7 enable the controller; bit 0 requests a reset
// (reads back set until the reset is done); bits 2-3 flush the queues.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/bridge/card_host.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/bridge/unit.h"

namespace sim {

class I2cUnit : public Unit {
 public:
  static constexpr uint32_t kData = 0x000, kStatus = 0x008, kControl = 0x00C;
  static constexpr uint32_t kTiming0 = 0x010, kTiming1 = 0x014, kTiming2 = 0x028;
  static constexpr uint32_t kIntEnableClear = 0xFD8, kIntEnableSet = 0xFDC;
  static constexpr uint32_t kEventAck = 0x01, kEventNack = 0x02, kEventBusError = 0x04, kEventStop = 0x80;

  I2cUnit(std::string name, uint32_t base, ICardHost& host);

  I2cBus& Bus() { return bus_; }

  // Fault knobs.
  // The bus is held (a slave keeps SDA low): no word leaves the queue.
  void SetStuck(bool stuck) { stuck_ = stuck; }
  // The controller never comes out of a reset request.
  void SetStuckInReset(bool stuck) { stuckInReset_ = stuck; }
  // Every register reads all ones (the controller has gone).
  void SetAllOnes(bool allOnes) { allOnes_ = allOnes; }
  // The controller runs its words but its event latch (0xFE0) never shows
  // an acknowledge, a missing acknowledge, a bus error or a stop.
  void SetEventsLost(bool lost) { eventsLost_ = lost; }
  // The card goes away (every register reads all ones) right after the
  // controller reported its next word with a stop as transmitted.
  void VanishAfterNextStop() { vanishAfterStop_ = true; }

  uint32_t WordsTransmitted() const { return wordsTransmitted_; }
  // Wire time of one bit at the current timing registers.
  SimTime BitTime() const;

  void PowerOnReset() override;

 protected:
  bool ReadRegister(uint32_t offset, uint32_t* value) override;
  bool WriteRegister(uint32_t offset, uint32_t value) override;

 private:
  enum class Phase { Idle, Writing, Reading, Unanswered };
  void Transmit(uint32_t word);
  void Abort();
  void Event(uint32_t bits);
  uint32_t Status() const;

  ICardHost& host_;
  I2cBus bus_;
  Phase phase_ = Phase::Idle;
  std::deque<uint8_t> received_;
  uint32_t control_ = 0;
  uint32_t resetReadsLeft_ = 0;
  uint32_t timing0_ = 0x68, timing1_ = 0x87, timing2_ = 0x60;
  bool wordDone_ = false;
  bool lastWordStopped_ = false;
  bool stuck_ = false, stuckInReset_ = false, allOnes_ = false, eventsLost_ = false;
  bool vanishAfterStop_ = false;
  uint32_t wordsTransmitted_ = 0;
};

}  // namespace sim
