/*
 * Models the IR unit's registers as one byte array indexed from kFirst. The transmit-start
 * register is the only one that is not plain storage. Frames from the line go through Receive,
 * which sizes and packs them and checks the receive setup against the frame's family, then through
 * ReceiveBuffer, which fills the buffer only while the armed bit is set and then raises the
 * receive source. Writing 1 to the start register copies the transmit setup, count and data into
 * the transmission log and schedules TransmissionDone on the card host's clock after
 * FrameDuration. The pending event id marks the unit as busy until then, and with loopback on, the
 * done handler feeds the sent samples back into Receive.
 */
#include "sim/chips/saa7136_ir.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {
constexpr uint32_t kSetupSelect = 0, kSetupDividerLow = 1, kSetupDividerHigh = 2, kRxSetupMode = 3;
constexpr uint32_t kTxSetupFirstTiming = 3;
constexpr uint8_t kTxStartValue = 1;
// Counts above 255 are clamped so the sample count still fits its one-byte register.
constexpr uint32_t kMaxCount = 255;
}  // namespace

Saa7136Ir::Saa7136Ir(Saa7136& chip, ICardHost& clock) : chip_(chip), clock_(clock) {}

Saa7136Ir::~Saa7136Ir() {
  // The scheduled callback captures this, so an event that is still pending must be cancelled
  // before the unit goes away.
  if (pending_) clock_.CancelEvent(pending_);
}

void Saa7136Ir::PowerOnReset() {
  if (pending_) clock_.CancelEvent(pending_);
  pending_ = 0;
  // Clearing the bytes also clears the armed bit, so frames are lost until software arms the
  // receiver again; the transmission log and the counters are kept.
  std::fill(std::begin(regs_), std::end(regs_), 0);
}

uint8_t Saa7136Ir::Read(uint32_t reg) {
  // The start register is not stored: it reads 1 only while a transmission event is pending.
  if (reg == kTxStart) return Transmitting() ? kTxStartValue : 0;
  return regs_[reg - kFirst];
}

void Saa7136Ir::Write(uint32_t reg, uint8_t value) {
  if (reg == kTxStart) {
    // Any other value written to the start register is dropped without effect.
    if (value == kTxStartValue) StartTransmission();
    return;
  }
  regs_[reg - kFirst] = value;
}

bool Saa7136Ir::SampledAsSent(ir::Family family) const {
  uint8_t mode = regs_[kRxSetup + kRxSetupMode - kFirst];
  uint32_t divider = regs_[kRxSetup + kSetupDividerLow - kFirst] |
                     uint32_t(regs_[kRxSetup + kSetupDividerHigh - kFirst]) << 8;
  uint32_t clockKHz = 0;
  switch (family) {
    case ir::Family::Any:
      return true;
    case ir::Family::Rc5:
      if (mode != kRxModeRc5) return false;
      clockKHz = kBiPhaseClockKHz;
      break;
    case ir::Family::Rc6:
      if (mode != kRxModeRc6) return false;
      clockKHz = kBiPhaseClockKHz;
      break;
    case ir::Family::Nec:
      if (mode != kRxModeNec) return false;
      clockKHz = kNecClockKHz;
      break;
  }
  // Example: a 32110 kHz crystal over the 72 kHz bi-phase clock gives 445 after integer division,
  // so the wanted divider is 444 and dividers 443 to 445 pass; over the 76 kHz NEC clock it wants
  // 421.
  uint32_t wanted = crystalKHz_ / clockKHz - 1;
  return divider + 1 >= wanted && divider <= wanted + 1;
}

bool Saa7136Ir::Receive(const ir::Frame& frame) {
  // With the default trailing idle of 8, a 27-sample RC5 frame stores 35. Samples beyond the 14
  // packed bytes (112 samples) are dropped but still counted.
  uint32_t count = std::min<uint32_t>(uint32_t(frame.samples.size()) + trailingIdle_, kMaxCount);
  return ReceiveBuffer(uint8_t(count), ir::Pack(frame.samples, kRxSampleBytes), !SampledAsSent(frame.family));
}

bool Saa7136Ir::ReceiveBuffer(uint8_t count, const std::vector<uint8_t>& sampleBytes, bool error) {
  if (!Armed()) {
    ++lost_;
    return false;
  }
  ++received_;
  regs_[kRxCount - kFirst] = count;
  // A shorter sample vector leaves the rest of the buffer zero, so nothing of an earlier frame
  // remains.
  for (uint32_t i = 0; i < kRxSampleBytes; ++i)
    regs_[kRxSamples + i - kFirst] = i < sampleBytes.size() ? sampleBytes[i] : 0;
  uint8_t& control = regs_[kRxControl - kFirst];
  // Only the armed and error bits change; any other bits software wrote to the control byte are
  // kept.
  control = uint8_t((control & ~(kRxArmed | kRxError)) | (error ? kRxError : 0));
  chip_.RaiseSource(kRxSource);
  return true;
}

SimTime Saa7136Ir::FrameDuration(uint32_t count) const {
  uint32_t select = regs_[kTxSetup + kSetupSelect - kFirst];
  uint32_t divider = regs_[kTxSetup + kSetupDividerLow - kFirst] |
                     uint32_t(regs_[kTxSetup + kSetupDividerHigh - kFirst]) << 8;
  uint32_t ticks = regs_[kTxSetup + kTxSetupFirstTiming - kFirst];
  // Without a crystal frequency the frame takes no time instead of dividing by zero.
  if (crystalKHz_ == 0) return 0;
  // ns = samples * ticks * (divider + 1) * 2^select / crystal
  uint64_t numerator =
      uint64_t(count) * std::max<uint32_t>(ticks, 1) * (divider + 1) * (1ull << (select & 7));
  // A timing of 0 counts as 1, and only the low three bits of the clock select are used. The
  // product is in crystal ticks, so dividing by kHz gives milliseconds and the factor 1,000,000
  // gives nanoseconds.
  return SimTime(numerator * 1'000'000 / crystalKHz_);
}

void Saa7136Ir::StartTransmission() {
  if (Transmitting()) {
    // A start while busy is only counted; the running frame is not restarted.
    ++startsWhileBusy_;
    return;
  }
  Transmission t;
  t.at = clock_.Now();
  for (uint32_t i = 0; i < kTxSetupBytes; ++i) t.setup[i] = regs_[kTxSetup + i - kFirst];
  t.count = regs_[kTxCount - kFirst];
  // Only the bytes the count covers are recorded: 27 samples need 4 bytes, and counts over 120
  // samples are capped at the 15 data bytes.
  uint32_t bytes = std::min<uint32_t>((t.count + 7) / 8, kTxDataBytes);
  for (uint32_t i = 0; i < bytes; ++i) t.data.push_back(regs_[kTxData + i - kFirst]);
  transmissions_.push_back(t);
  pending_ = clock_.ScheduleAfter(FrameDuration(t.count), [this] { TransmissionDone(); });
}

void Saa7136Ir::TransmissionDone() {
  // Cleared before the source is raised, so the unit already reads as idle when the transmit
  // source goes up.
  pending_ = 0;
  chip_.RaiseSource(kTxSource);
  if (loopback_) {
    const Transmission& t = transmissions_.back();
    // Looped-back frames use family Any, so they never arrive with the error bit; they are still
    // lost like any other frame if the receiver is not armed.
    Receive({ir::Family::Any, ir::Unpack(t.data, t.count)});
  }
}

}  // namespace sim
