/*
 * Simulates the demodulator on top of TimedRegisterChip: writes pass through OnStart and OnWrite
 * to WriteAt, which reacts to the run, search, LNB line and DiSEqC command registers. Reads call
 * Refresh on their first byte, so live registers show the current lock, the scene's level and the
 * symbol clock worked out from the programmed rate. Searches, bursts and messages finish in events
 * scheduled with After, setting running_, locked_, noCarrier_ and transmitting_ and raising bits
 * in events_. MessageEnded then clears only the event bits a finished read returned, using the
 * snapshot Refresh took. The code checks the LNB and tuner pointers for null before using them.
 */
#include "sim/chips/zl1031x.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/chips/zl1031x_placeholder_data.h"

namespace sim {

namespace {

namespace placeholder = zl1031x_placeholder;

// DVB-S inner code rate of a transponder (carried in the scene's code-rate
// field) as the chip's index k of k/(k+1).
uint32_t CodeRateIndex(const Station& s) {
  // Maps the rate to k of k/(k+1); for example, 3/4 gives 3 and 7/8 gives 7.
  switch (s.tps.highPriority) {
    case CodeRate::R1_2:
      return 1;
    case CodeRate::R2_3:
      return 2;
    case CodeRate::R3_4:
      return 3;
    case CodeRate::R5_6:
      return 5;
    case CodeRate::R7_8:
      return 7;
  }
  // Any rate the switch does not list is treated as 3/4.
  return 3;
}

// The AGC's reading of a level: 683 per 4 dB above 30 dBuV, down from 0x3400.
uint32_t LevelWord(double levelDbuv) {
  // Example: 50 dBuV gives x = 5 and a word of 0x3400 - 3415 = 9897; the clamp keeps the word
  // between 0x3400 - 12977 and 0x3400.
  double x = std::clamp((levelDbuv - 30.0) / 4.0, 0.0, 19.0);
  return uint32_t(0x3400 - std::lround(x * 683.0));
}

// The symbol clock (kHz) the driver derives from 0x22, 0x74/0x75 and the
// decimation.
uint32_t SymbolClockKhz(uint32_t r22, uint32_t nco, uint32_t decimation) {
  uint64_t clock = uint64_t(r22) * 8192000u / (nco + 8192u);
  // Halves the decimated clock, rounding to nearest.
  return uint32_t(((clock >> decimation) + 1) / 2);
}

}  // namespace

Zl1031xModel::Zl1031xModel(uint8_t address, ICardHost& clock, const RfScene& scene)
    : TimedRegisterChip("ZL1031x", address, 1, 256, clock), scene_(scene) {
  SetReg(kIdentity, 4);
  SetReg(kQualityControl, kQualityOn);
  SetReg(kErrorWindow, kErrorWindowValue);
  AddDataPort(kFifo, [this](uint8_t byte) {
    // Bytes beyond the eight-byte FIFO are dropped silently.
    if (fifo_.size() < kFifoSize) fifo_.push_back(byte);
  });
}

void Zl1031xModel::ConnectLnb(LnbModel* lnb) {
  lnb_ = lnb;
  if (lnb_ == nullptr) return;
  // Puts the LNB on the line's current voltage and tone at once, so attaching it late does not
  // miss earlier writes.
  lnb_->SetVoltage((Reg(kLineControl) & kLow13Volt) ? LnbModel::Voltage::V13 : LnbModel::Voltage::V18);
  UpdateTone();
}

bool Zl1031xModel::RepeaterOpen() const {
  return Reg(placeholder::kRepeater.reg) == placeholder::kRepeater.open;
}

std::optional<Station> Zl1031xModel::LockedStation() const {
  return locked_ ? lockedStation_ : std::nullopt;
}

uint32_t Zl1031xModel::ProgrammedRateKsps() const {
  uint32_t word = (uint32_t(Reg(kRateWord)) << 8) | Reg(kRateWord + 1);
  // Rounds the word to ksym/s; for example, 7040 gives (7040000 + 128) / 256 = 27500.
  return (word * 1000 + 128) / 256;
}

std::optional<Station> Zl1031xModel::AtTuner() const {
  if (lnb_ == nullptr || tuner_ == nullptr || tuner_->Standby() || Knobs().noSignal) return std::nullopt;
  std::optional<Polarisation> polarisation = lnb_->ListeningPolarisation();
  if (!polarisation) return std::nullopt;
  Hz rf = lnb_->RfAt(tuner_->FrequencyHz());
  for (const Station* s : scene_.Near(rf, kCaptureRangeHz, {RfKind::Dvbs})) {
    if (s->polarisation == *polarisation && s->band == lnb_->Band()) return *s;
  }
  return std::nullopt;
}

std::optional<Station> Zl1031xModel::Receivable() const {
  std::optional<Station> s = AtTuner();
  if (!s) return std::nullopt;
  int64_t wanted = int64_t(s->symbolRate / 1000);
  int64_t programmed = int64_t(ProgrammedRateKsps());
  // Allows 2% plus 4 ksym/s; for 27500 ksym/s that is 554.
  if (std::llabs(programmed - wanted) > wanted / 50 + 4) return std::nullopt;
  return s;
}

size_t Zl1031xModel::ReadsOf(uint32_t reg) const {
  size_t n = 0;
  for (const Transaction& t : Log())
    if (t.read && t.reg == reg) ++n;
  return n;
}

bool Zl1031xModel::SameStation(const Station& a, const Station& b) const {
  return a.frequencyHz == b.frequencyHz && a.polarisation == b.polarisation && a.band == b.band;
}

// ---------------------------------------------------------------------------
// Writes.

bool Zl1031xModel::OnStart(bool read) {
  // Restarts the byte count so OnWrite can find the sub-address byte of each message.
  writeIndex_ = 0;
  return TimedRegisterChip::OnStart(read);
}

bool Zl1031xModel::OnWrite(uint8_t byte) {
  if (writeIndex_++ == 0) writeRegister_ = byte;
  // When the FIFO is set to refuse, every byte after the sub-address in a message aimed at 0xA4 is
  // refused before it reaches the FIFO.
  if (fifoRefuses_ && writeRegister_ == kFifo && writeIndex_ > 1) return false;
  return TimedRegisterChip::OnWrite(byte);
}

void Zl1031xModel::WriteAt(uint32_t reg, uint8_t value) {
  uint8_t before = Reg(reg);
  if (reg == kIdentity) return;  // read only
  TimedRegisterChip::WriteAt(reg, value);
  switch (reg) {
    case kRun:
      // The neverBoots knob keeps the chip stopped whatever is written.
      running_ = (value & kRunning) && !Knobs().neverBoots;
      if (!running_) {
        // Stopping abandons a pending search and drops any lock, which freezes the packet counter.
        Cancel(searchEvent_);
        if (locked_) LoseLock();
      }
      break;
    case kSearchStart:
      if (value & 1) StartSearch();
      break;
    case kLineControl:
      LineChanged(before, value);
      break;
    case kLineCommand:
      // Ignored while a burst or message is still in the air.
      if ((value & kSend) && !transmitting_) SendMessage();
      break;
    default:
      break;
  }
}

void Zl1031xModel::LineChanged(uint8_t before, uint8_t value) {
  uint8_t mode = value & kToneModeBits;
  // A burst goes out only when the mode changes to 2 or 3, so writing the same mode again sends
  // nothing.
  if (mode != (before & kToneModeBits) && (mode == 2 || mode == 3) && !transmitting_) SendBurst(mode == 3);
  if (lnb_ != nullptr)
    lnb_->SetVoltage((value & kLow13Volt) ? LnbModel::Voltage::V13 : LnbModel::Voltage::V18);
  UpdateTone();
}

void Zl1031xModel::UpdateTone() {
  // The continuous tone needs mode 1 and stays off while a burst or message is in the air.
  if (lnb_ != nullptr) lnb_->SetTone((Reg(kLineControl) & kToneModeBits) == 1 && !transmitting_);
}

void Zl1031xModel::SendBurst(bool modulated) {
  transmitting_ = true;
  UpdateTone();
  After(kBurstTime, [this, modulated] {
    if (lnb_ != nullptr) lnb_->Burst(modulated);
    transmitting_ = false;
    Raise(placeholder::kStatusBits.transmitDone);
    UpdateTone();
  });
}

void Zl1031xModel::SendMessage() {
  // The length field holds bytes minus one; 0x10 in bits 3-5 gives 3 bytes and 3 x 13.5 ms = 40.5
  // ms of air time.
  uint32_t length = ((Reg(kLineControl) & kLengthBits) >> 3) + 1;
  // Takes at most the FIFO's contents, but the air time below still uses the programmed length;
  // the whole FIFO is emptied either way.
  std::vector<uint8_t> message(fifo_.begin(), fifo_.begin() + std::min<size_t>(length, fifo_.size()));
  fifo_.clear();
  SetReg(kReplyStatus, 0);
  transmitting_ = true;
  UpdateTone();
  After(SimTime(length) * kDiseqcByteTime, [this, message] {
    if (lnb_ != nullptr) lnb_->Message(message);
    sent_.push_back(message);
    transmitting_ = false;
    SetBits(kLineCommand, kSend, false);
    Raise(placeholder::kStatusBits.transmitDone);
    UpdateTone();
    // Only a first byte with bit 1 set asks for a reply; a Silent setting schedules nothing.
    if (message.empty() || !(message[0] & 0x02)) return;
    if (reply_ == DiseqcReply::Reply)
      After(kReplyTime, [this] { SetBits(kReplyStatus, kReplyIn, true); });
    else if (reply_ == DiseqcReply::NoReplyMark)
      After(kNoReplyTime, [this] { SetBits(kReplyStatus, kReplyNone, true); });
  });
}

// ---------------------------------------------------------------------------
// Acquisition.

void Zl1031xModel::StartSearch() {
  // A new search replaces any pending search or lock drop.
  Cancel(searchEvent_);
  Cancel(dropEvent_);
  ++searches_;
  if (locked_) {
    // Freezes the counter before the lock goes, since PacketCount counts only while locked_ is
    // set.
    counterFrozen_ = PacketCount();
    locked_ = false;
  }
  noCarrier_ = false;
  // While stopped, or under neverSettles, no event is scheduled, so the search never reports.
  if (!running_ || Knobs().neverSettles) return;
  std::optional<Station> s = Knobs().neverLocks ? std::nullopt : Receivable();
  if (!s) {
    searchEvent_ = After(kSearchTime, [this] {
      noCarrier_ = true;
      Raise(placeholder::kStatusBits.carrierEvent);
    });
    return;
  }
  // The station is checked again when the sync time ends, so moving the tuner or LNB meanwhile
  // gives "no carrier" instead of a lock.
  searchEvent_ = After(kSyncTime + Knobs().lateLock, [this, station = *s] {
    std::optional<Station> now = Receivable();
    if (now && SameStation(*now, station)) {
      Lock(*now);
    } else {
      noCarrier_ = true;
      Raise(placeholder::kStatusBits.carrierEvent);
    }
  });
}

void Zl1031xModel::Lock(const Station& station) {
  locked_ = true;
  lockedStation_ = station;
  lockedAt_ = Now();
  // Counting resumes from the frozen value, so the counter never jumps back on relock.
  counterAtLock_ = counterFrozen_;
  Raise(placeholder::kStatusBits.sync);
  if (Knobs().lockDropsAfter > 0) dropEvent_ = After(Knobs().lockDropsAfter, [this] { LoseLock(); });
}

void Zl1031xModel::LoseLock() {
  if (!locked_) return;
  // Frozen before locked_ is cleared, for the same reason as in StartSearch; a second call does
  // nothing.
  counterFrozen_ = PacketCount();
  locked_ = false;
  noCarrier_ = true;
  Raise(placeholder::kStatusBits.carrierEvent);
}

uint32_t Zl1031xModel::PacketCount() const {
  if (!locked_ || !lockedStation_) return counterFrozen_;
  double seconds = double(Now() - lockedAt_) / 1e9;
  double packets = seconds * placeholder::PacketsPerSecond(double(lockedStation_->symbolRate),
                                                           CodeRateIndex(*lockedStation_));
  // Wraps at 24 bits to fit the three counter registers; at 27.5 Msym/s and 3/4 the formula gives
  // about 25276 packets a second.
  return (counterAtLock_ + uint32_t(packets)) & 0xFFFFFF;
}

// ---------------------------------------------------------------------------
// Reads: live registers are brought up to date at the start of every read.

void Zl1031xModel::PutValue(uint32_t reg, uint32_t length, uint32_t value) {
  // Most significant byte first: 0x123456 over three registers gives 0x12, 0x34, 0x56.
  for (uint32_t i = 0; i < length; ++i) SetReg(reg + i, uint8_t(value >> (8 * (length - 1 - i))));
}

void Zl1031xModel::Refresh() {
  const placeholder::StatusBitMap& bits = placeholder::kStatusBits;
  if (locked_ && lockedStation_) {
    std::optional<Station> now = Receivable();
    // A lock ends here when the tuner or LNB has moved, so the first read after the move sees it
    // lost.
    if (!now || !SameStation(*now, *lockedStation_)) LoseLock();
  }
  // Keeps the events this read will return, for MessageEnded to clear.
  snapshot_ = events_;
  PutValue(kEventLatch, 4, events_);

  SetReg(kRun, uint8_t((Reg(kRun) & ~kRunning) | (running_ ? kRunning : 0)));
  SetReg(kSyncState, locked_ ? (kCarrierLocked | kDataLocked) : 0);
  SetReg(kViterbiState, locked_ ? uint8_t(CodeRateIndex(*lockedStation_) << 4) : 0);

  std::optional<Station> at = AtTuner();
  double level = at ? at->levelDbuv : kNoiseFloorDbuv;
  PutValue(kAgcLevel, 2, 0x8000 | LevelWord(level));
  // Locked at 60 dBuV gives (80 - 60) x 100 = 2000; unlocked shows the counter full.
  PutValue(kErrorCounter, 3, locked_ ? uint32_t(std::max(0.0, 80.0 - level) * 100.0) : 0xFFFFFF);
  PutValue(kPacketCounter, 3, PacketCount());
  PutValue(kBlockErrors, 2, blockErrors_);
  // 60 dBuV gives 250 - 180 = 70.
  SetReg(kNoiseLevel, locked_ ? uint8_t(std::clamp(250.0 - 3.0 * level, 0.0, 255.0)) : 0xFF);
  PutValue(kAgcWord, 3, (uint32_t(std::lround(level * 4)) << 14) | 0x15);

  uint8_t errors = noCarrier_ ? bits.noCarrier : 0;
  // With noisy errors on, every read adds error bit 0x02 and raises the error event again.
  if (noisyErrors_) otherErrors_ |= 0x02;
  errors |= otherErrors_ & bits.otherErrors;
  SetReg(kErrorEvents, errors);
  if (noisyErrors_) Raise(bits.errorEvent);

  // Symbol clock: about two samples a symbol of the programmed rate, the
  // oscillator word kept in 16 bits by the decimation.
  uint32_t r22 = Reg(kMasterClock);
  uint32_t rate = ProgrammedRateKsps();
  uint32_t nco = 0, decimation = 0;
  if (r22 != 0 && rate != 0) {
    // Takes the smallest decimation whose oscillator word lies between 8192 and 8192 + 0xFFFF; for
    // example, 0x22 = 10 at 1000 ksym/s gives 81920000 / 3999 = 20485, so nco is 12293 at
    // decimation 0.
    for (decimation = 0; decimation < 8; ++decimation) {
      uint64_t target = (uint64_t(4 * rate) - 1) << decimation;
      uint64_t word = uint64_t(r22) * 8192000u / target;
      if (word >= 8192 && word - 8192 <= 0xFFFF) {
        nco = uint32_t(word - 8192);
        break;
      }
    }
    // With no fit, nco stays 0 and decimation reports 0.
    if (decimation == 8) decimation = 0;
  }
  PutValue(kClockNco, 2, nco);
  uint32_t select = Reg(kMonitorSelect) & 0x0F;
  // Monitor 5 returns the decimation in bits 13-15; any other selection reads 0x1000 plus its
  // number.
  PutValue(kMonitorValue, 2, select == 5 ? decimation << 13 : 0x1000 + select);

  // Carrier offset: y x 0x22 + x x symbol clock / 2000 = 131 x offset (kHz).
  int64_t y = 0, x = 0;
  if (locked_ && lockedStation_ && r22 != 0 && lnb_ != nullptr && tuner_ != nullptr) {
    int64_t offsetKhz = (lockedStation_->CarrierHz() - lnb_->RfAt(tuner_->FrequencyHz())) / 1000;
    int64_t f = offsetKhz * 131;
    // The coarse part in units of 0x22, the remainder scaled by the symbol clock into x; for
    // example, 100 kHz with 0x22 = 100 gives f = 13100, y = 131 and x = 0.
    y = std::clamp<int64_t>(f / r22, -32768, 32767);
    uint32_t clock = SymbolClockKhz(r22, nco, decimation);
    if (clock != 0) x = std::clamp<int64_t>((f - y * r22) * 2000 / clock, -32768, 32767);
  }
  SetReg(kOffsetWord, uint8_t(uint16_t(y) >> 8));
  SetReg(kOffsetWord + 1, uint8_t(y));
  SetReg(kOffsetWord + 2, 0);
  SetReg(kOffsetWord + 3, uint8_t(uint16_t(x) >> 8));
  SetReg(kOffsetWord + 4, uint8_t(x));
}

uint8_t Zl1031xModel::ReadAt(uint32_t reg, uint32_t index) {
  // Refreshes once per read, on the first byte, so a multi-byte value is read from one consistent
  // snapshot.
  if (index == 0) Refresh();
  return Reg(reg);
}

void Zl1031xModel::MessageEnded(const Transaction& message) {
  if (!message.read) return;
  for (size_t i = 0; i < message.bytes.size(); ++i) {
    uint32_t reg = message.reg + uint32_t(i);
    // Clears only the snapshot's bits in bytes actually read, with register 0 the top byte; events
    // raised during the read stay latched.
    if (reg <= 3) events_ &= ~(snapshot_ & (0xFFu << (8 * (3 - reg))));
    // Reading 0x6B clears the other error events.
    if (reg == kErrorEvents) otherErrors_ = 0;
  }
}

}  // namespace sim
