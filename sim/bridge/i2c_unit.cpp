/*
 * Runs each transmit word at once on an owned I2cBus as Start, WriteByte, ReadByte and Stop calls,
 * charging its wire time to the host. phase_ records what the last address phase decided, so later
 * bytes go the right way. Read bytes queue for the data register, and Status derives its bits from
 * the bus, that queue and wordDone_.
 */
#include "sim/bridge/i2c_unit.h"

#include <utility>

namespace sim {

I2cUnit::I2cUnit(std::string name, uint32_t base, ICardHost& host)
    : Unit(std::move(name), base, 0x12C0), host_(host) {}

void I2cUnit::PowerOnReset() {
  Unit::PowerOnReset();
  Abort();
  control_ = 0;
  resetReadsLeft_ = 0;
  timing0_ = 0x68;
  timing1_ = 0x87;
  timing2_ = 0x60;
}

// Multiplying before dividing keeps precision: the reset values give (0x68 + 0x87) * 1000 / 24 =
// 239000 / 24 = 9958 per bit.
SimTime I2cUnit::BitTime() const {
  // The timing registers count high and low phases of a 24 MHz clock.
  return SimTime{timing0_ + timing1_} * 1000 / 24;
}

void I2cUnit::Abort() {
  if (bus_.InTransfer()) bus_.Stop();
  phase_ = Phase::Idle;
  received_.clear();
  wordDone_ = false;
}

void I2cUnit::Event(uint32_t bits) {
  if (!eventsLost_) RaiseInterrupt(bits);
}

uint32_t I2cUnit::Status() const {
  uint32_t status = 0;
  if (stuck_) return 0x880 | 0x410 | 0x5;
  status |= bus_.InTransfer() ? 0x5 : 0xD;
  if (wordDone_) status |= 0x40;
  if (received_.empty()) status |= 0x410;
  return status;
}

void I2cUnit::Transmit(uint32_t word) {
  // Cleared first so a word dropped by the check below leaves 0x40 off.
  wordDone_ = false;
  if ((control_ & 0xC0) != 0xC0 || stuck_) return;  // disabled, or the bus is held
  ++wordsTransmitted_;
  uint8_t byte = word & 0xFF;
  bool start = word & 0x100, stop = word & 0x200;
  lastWordStopped_ = stop;
  // Eight data bits and the acknowledge, plus one each for a start and a stop: a start word costs
  // 10 * 9958 = 99580 at reset timing.
  SimTime bits = 9 + (start ? 1 : 0) + (stop ? 1 : 0);
  host_.ChargeBusTime(bits * BitTime());

  if (start) {
    bool ack = bus_.Start(byte);
    Event(ack ? kEventAck : kEventNack);
    phase_ = !ack ? Phase::Unanswered : (byte & 1) ? Phase::Reading : Phase::Writing;
  } else {
    switch (phase_) {
      case Phase::Idle:
        Event(kEventBusError);
        break;
      case Phase::Writing:
        Event(bus_.WriteByte(byte) ? kEventAck : kEventNack);
        break;
      case Phase::Reading:
        // The master acknowledges each read byte except one whose word carries a stop, which marks
        // it as the last; read bytes raise no event.
        received_.push_back(bus_.ReadByte(!stop));
        break;
      case Phase::Unanswered:
        // A read nobody answers clocks in the pull-ups; a write is not acked.
        if (bus_.Messages().empty() || !(bus_.Messages().back().address & 1)) {
          bus_.WriteByte(byte);
          Event(kEventNack);
        } else {
          received_.push_back(bus_.ReadByte(!stop));
        }
        break;
    }
  }
  // A stop after a bus error finds phase_ Idle, so the bus is left alone and no stop event is
  // raised.
  if (stop && phase_ != Phase::Idle) {
    bus_.Stop();
    phase_ = Phase::Idle;
    Event(kEventStop);
  }
  wordDone_ = true;
}

bool I2cUnit::ReadRegister(uint32_t offset, uint32_t* value) {
  if (allOnes_) {
    *value = 0xFFFFFFFF;
    return true;
  }
  switch (offset) {
    case kData:
      if (received_.empty()) {
        *value = 0;
      } else {
        *value = received_.front();
        received_.pop_front();
      }
      return true;
    case kStatus:
      *value = Status();
      // This read still returns the real bits; every access after it reads all ones.
      if (vanishAfterStop_ && lastWordStopped_ && (*value & 0x40)) {
        vanishAfterStop_ = false;
        allOnes_ = true;
      }
      return true;
    case kControl:
      // Writing bit 0 lets one read show it before it clears, e.g. write 0xC1, read 0xC1, then
      // 0xC0; a stuck reset keeps it set.
      if (resetReadsLeft_ > 0 || stuckInReset_) {
        if (resetReadsLeft_ > 0) --resetReadsLeft_;
        *value = control_;
      } else {
        control_ &= ~1u;
        *value = control_;
      }
      return true;
    case kTiming0:
      *value = timing0_;
      return true;
    case kTiming1:
      *value = timing1_;
      return true;
    case kTiming2:
      *value = timing2_;
      return true;
    case kIntEnableClear:
    case kIntEnableSet:
    case kIntClear:
    case kIntSet:
      *value = 0;  // write-only
      return true;
    default:
      return false;
  }
}

bool I2cUnit::WriteRegister(uint32_t offset, uint32_t value) {
  if (allOnes_) return true;
  switch (offset) {
    case kData:
      Transmit(value);
      return true;
    case kStatus:
    case kIntStatus:
    case kIntEnable:
    case 0x01C:
    case 0x020:
    case 0xFD4:
      return true;  // read-only
    case kControl:
      control_ = value;
      // Reset or flush bits, or clearing either enable bit, end any transfer and empty the receive
      // queue.
      if ((value & 0x0D) || (value & 0xC0) != 0xC0) Abort();
      resetReadsLeft_ = (value & 1) ? 1 : 0;
      return true;
    case kTiming0:
      timing0_ = value;
      return true;
    case kTiming1:
      timing1_ = value;
      return true;
    case kTiming2:
      timing2_ = value;
      return true;
    case kIntEnableClear:
      intEnable_ &= ~value;
      return true;
    case kIntEnableSet:
      intEnable_ |= value & 0x1FFF;
      return true;
    case kIntSet:
      return true;  // not used by this unit
    default:
      return false;
  }
}

}  // namespace sim
