// The ZL10312/ZL10313 DVB-S demodulator as its I2C slave sees it: 256
// registers on a one-byte sub-address with auto-increment, multi-byte values
// most significant byte first, and the behaviour the driver relies on.
//
// - Identity 0x7E (3, 4 or 5); the chip runs once 0x7F is written with bit 7
//   (and reads bit 7 back while it runs), unless it never starts.
// - Events: status register 0 (0x00..0x03) latches sync, transmit done,
//   carrier and error events; a read clears what it returned. 0x6B shows
//   "no carrier" while the search found none, and other error events since
//   its last read. Bit positions are placeholders (zl1031x_placeholder_data.h,
//   the model's own copy).
// - LNB line (0x16): bits 0-2 tone mode (0 off, 1 continuous 22 kHz, 2 and 3
//   an unmodulated or modulated burst, sent when the mode changes to it; 4
//   DiSEqC), bits 3-5 the DiSEqC length - 1, bit 6 the voltage (set 13 V,
//   clear 18 V). The line ends at the LNB model.
// - DiSEqC: bytes written to 0xA4 fill the FIFO; 0x79 bit 4 sends the
//   message (reads set until it has gone): the LNB receives it after its air
//   time (9 bits of 1.5 ms per byte), then transmit done; a message that asks
//   for a reply (first byte bit 1) gets one, a "no reply" mark or nothing in
//   0x76 (knob).
// - Acquisition: 0x1B := 1 starts a search at what the tuner and the LNB
//   bring down: a DVB-S transponder of the scene within the capture range
//   of the tuner's frequency (through the LNB's oscillator, band and
//   polarisation) with the programmed symbol rate (0x17/0x18 = ksym/s x 256
//   / 1000) locks after the sync time (register 6 bits 2 and 3, the code
//   rate in register 4 bits 4-6, sync event); otherwise "no carrier". A
//   lock is lost when the LNB or the tuner moves away from it.
// - Readings: level 0x09/0x0A, bit errors 0x0B..0x0D over the window in
//   0x53, packet counter 0x0E..0x10, block errors 0x11/0x12, noise 0x21, AGC
//   word 0x6C..0x6E, carrier offset 0x6F..0x73, symbol clock 0x74/0x75 with
//   its decimation in monitor 5 (0x67 selects, 0x7B/0x7C answers).
// - The repeater register (a placeholder, zl1031x_placeholder_data.h) opens
//   the path to the tuner.
//
// Knobs (TimedRegisterChip::Knobs): never boots (never starts), never locks,
// never settles, late lock, lock that drops, no signal; plus the chip id,
// the DiSEqC reply, a FIFO that refuses its bytes, error events on every
// read of 0x6B and a block-error count.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/chips/lnb.h"
#include "sim/chips/timed_register_chip.h"
#include "sim/chips/zero_if_tuner.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Zl1031xModel : public TimedRegisterChip {
 public:
  // The chip's registers, in its own names.
  static constexpr uint32_t kEventLatch = 0x00;  // 4 bytes
  static constexpr uint32_t kViterbiState = 0x04;
  static constexpr uint32_t kSyncState = 0x06;
  static constexpr uint8_t kCarrierLocked = 0x04, kDataLocked = 0x08;
  static constexpr uint32_t kAgcLevel = 0x09;       // 2 bytes
  static constexpr uint32_t kErrorCounter = 0x0B;   // 3 bytes
  static constexpr uint32_t kPacketCounter = 0x0E;  // 3 bytes
  static constexpr uint32_t kBlockErrors = 0x11;    // 2 bytes
  static constexpr uint32_t kLineControl = 0x16;
  static constexpr uint8_t kToneModeBits = 0x07, kLengthBits = 0x38, kLow13Volt = 0x40;
  static constexpr uint32_t kRateWord = 0x17;  // 2 bytes
  static constexpr uint32_t kSearchStart = 0x1B;
  static constexpr uint32_t kNoiseLevel = 0x21;
  static constexpr uint32_t kMasterClock = 0x22;
  static constexpr uint32_t kErrorWindow = 0x53;
  static constexpr uint32_t kQualityControl = 0x60;
  static constexpr uint8_t kQualityOn = 0x80;
  static constexpr uint32_t kMonitorSelect = 0x67;
  static constexpr uint32_t kErrorEvents = 0x6B;
  static constexpr uint32_t kAgcWord = 0x6C;     // 3 bytes
  static constexpr uint32_t kOffsetWord = 0x6F;  // 5 bytes
  static constexpr uint32_t kClockNco = 0x74;    // 2 bytes
  static constexpr uint32_t kReplyStatus = 0x76;
  static constexpr uint8_t kReplyIn = 0x02, kReplyNone = 0x08;
  static constexpr uint32_t kLineCommand = 0x79;
  static constexpr uint8_t kSend = 0x10;
  static constexpr uint32_t kMonitorValue = 0x7B;  // 2 bytes
  static constexpr uint32_t kIdentity = 0x7E;
  static constexpr uint32_t kRun = 0x7F;
  static constexpr uint8_t kRunning = 0x80;
  static constexpr uint32_t kFifo = 0xA4;
  static constexpr uint32_t kFifoSize = 8;

  static constexpr SimTime kSyncTime = 120 * kMs;
  static constexpr SimTime kSearchTime = 60 * kMs;
  static constexpr SimTime kBurstTime = 12'500'000;       // 12.5 ms
  static constexpr SimTime kDiseqcByteTime = 13'500'000;  // 9 bits of 1.5 ms
  static constexpr SimTime kReplyTime = 30 * kMs;
  static constexpr SimTime kNoReplyTime = 150 * kMs;
  static constexpr Hz kCaptureRangeHz = 3'000'000;
  static constexpr uint8_t kErrorWindowValue = 3;

  enum class DiseqcReply : uint8_t { Reply, NoReplyMark, Silent };

  Zl1031xModel(uint8_t address, ICardHost& clock, const RfScene& scene);

  // The line to the dish and the tuner whose baseband the chip takes.
  void ConnectLnb(LnbModel* lnb);
  void ConnectTuner(const ZeroIfTunerModel* tuner) { tuner_ = tuner; }

  // Knobs.
  void SetChipId(uint8_t id) { SetReg(kIdentity, id); }
  void SetDiseqcReply(DiseqcReply reply) { reply_ = reply; }
  void SetFifoRefuses(bool refuse) { fifoRefuses_ = refuse; }
  void SetErrorEventsOnEveryRead(bool on) { noisyErrors_ = on; }
  void SetBlockErrors(uint16_t count) { blockErrors_ = count; }

  // Observation.
  bool RepeaterOpen() const;
  I2cBus::Gate RepeaterGate() {
    return [this] { return RepeaterOpen(); };
  }
  bool Running() const { return running_; }
  bool Locked() const { return locked_; }
  std::optional<Station> LockedStation() const;
  uint32_t Searches() const { return searches_; }
  // Messages that left the chip, in order.
  const std::vector<std::vector<uint8_t>>& SentMessages() const { return sent_; }
  // The transponder the chip would lock on now (symbol rate included), and
  // the programmed symbol rate in ksym/s.
  std::optional<Station> Receivable() const;
  uint32_t ProgrammedRateKsps() const;
  uint32_t Events() const { return events_; }
  // Read messages that began at `reg`.
  size_t ReadsOf(uint32_t reg) const;

  // I2cSlave: the FIFO may refuse its data bytes.
  using TimedRegisterChip::OnWrite;
  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;

 protected:
  uint8_t ReadAt(uint32_t reg, uint32_t index) override;
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  // What the tuner brings down through the LNB now, whatever the rate.
  std::optional<Station> AtTuner() const;
  bool SameStation(const Station& a, const Station& b) const;
  void Raise(uint32_t events) { events_ |= events; }
  void Refresh();
  void StartSearch();
  void Lock(const Station& station);
  void LoseLock();
  void LineChanged(uint8_t before, uint8_t value);
  void UpdateTone();
  void SendBurst(bool modulated);
  void SendMessage();
  uint32_t PacketCount() const;
  void PutValue(uint32_t reg, uint32_t length, uint32_t value);

  const RfScene& scene_;
  LnbModel* lnb_ = nullptr;
  const ZeroIfTunerModel* tuner_ = nullptr;
  uint32_t events_ = 0;
  uint32_t snapshot_ = 0;  // the events the read in progress returns
  bool running_ = false;
  bool locked_ = false;
  bool noCarrier_ = false;
  std::optional<Station> lockedStation_;
  SimTime lockedAt_ = 0;
  uint32_t counterAtLock_ = 0;
  uint32_t counterFrozen_ = 0;
  uint32_t searches_ = 0;
  bool transmitting_ = false;
  std::vector<uint8_t> fifo_;
  std::vector<std::vector<uint8_t>> sent_;
  DiseqcReply reply_ = DiseqcReply::Reply;
  bool fifoRefuses_ = false;
  bool noisyErrors_ = false;
  uint8_t otherErrors_ = 0;
  uint16_t blockErrors_ = 0;
  uint32_t writeIndex_ = 0;
  uint8_t writeRegister_ = 0;
  EventId searchEvent_ = 0;
  EventId dropEvent_ = 0;
};

// The board's device at 0x80 that the satellite front end writes 00 00, then
// 01 CC, at start-up; it only acknowledges and keeps what it was given.
class SatelliteBoardDevice : public TimedRegisterChip {
 public:
  SatelliteBoardDevice(uint8_t address, ICardHost& clock)
      : TimedRegisterChip("satellite board device", address, 1, 256, clock) {}
  bool Started() const { return WriteCount(0x00) > 0 && Reg(0x01) == 0xCC; }
};

}  // namespace sim
