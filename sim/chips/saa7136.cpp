/*
 * Models the chip's I2C slave over a 64 KiB register file addressed by a two-byte sub-address. Bus
 * bytes arrive through OnStart, OnWrite and OnRead, and ReadByteAt and WriteByteAt route them to
 * special behaviour: port status bits that count down per poll, a high-latency area reached
 * through indirect address and data registers, a DSP memory window fed through the same data
 * registers, a two-level interrupt controller driving an output, and an I2C master run when its
 * window length is written. Whole-message effects wait for EndMessage; accesses are logged and
 * protocol breaches go to Violation.
 */
#include "sim/chips/saa7136.h"

#include <cstdio>

namespace sim {

namespace {
// Covers the whole 16-bit pointer space, so every uint16_t register index, including one that
// wrapped past 0xFFFF, stays inside regs_.
constexpr uint32_t kRegisterFileSize = 0x10000;
constexpr uint8_t kControlResetBits = 0x03;  // bits 16 and 17 of 0x784, in its third byte
constexpr uint8_t kIndirectSelect = 0x01;    // bit 16 of 0x7A0, in its third byte
constexpr uint32_t kDspAddressMask = 0xFFF;  // bits 11:0 of 0x7A0
constexpr uint32_t kDspMemoryShift = 12;     // bits 13:12 of 0x7A0
// The fourth indirect data byte; writing it while the DSP window is selected stores the word, so
// the data bytes must be written with this one last.
constexpr uint16_t kIndirectDataLast = 0x7A7;

// Formats a register for violation text in upper-case hex, e.g. 0x7A0 gives "0x7A0".
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}
}  // namespace

Saa7136::Saa7136(uint8_t address)
    : I2cSlave(address), regs_(kRegisterFileSize, 0), dsp_(kDspMemories * kDspWords, 0) {
  PowerOnReset();
}

// Leaves the access log, the refused registers, the hosted ranges, the latency settings, the
// pointer and the port error flag as they were.
void Saa7136::PowerOnReset() {
  std::fill(regs_.begin(), regs_.end(), 0);
  SetIdentity(kChipIdentity);
  regs_[kVideoSignalStatus] = kVideoNoSignal;
  regs_[kPortStatus] = kPortWriteReady;
  writeBusyPolls_ = readBusyPolls_ = resetBusyPolls_ = 0;
  wordSelected_ = false;
  resetRunning_ = false;
  sequencerBusyPolls_ = 0;
  sequencerHung_ = false;
  firstLevelLatched_ = 0;
  phase_ = Phase::Idle;
  std::fill(dsp_.begin(), dsp_.end(), 0);
  dspWindow_ = false;
  dspMemory_ = dspAddress_ = 0;
  // Called after the clear so a connected output sees the line fall if it was active.
  UpdateInterrupt();
}

// Out-of-range requests read as 0 rather than indexing past dsp_.
uint32_t Saa7136::DspWord(uint32_t memory, uint32_t address) const {
  if (memory >= kDspMemories || address >= kDspWords) return 0;
  return dsp_[memory * kDspWords + address];
}

uint32_t Saa7136::RegValue(uint16_t reg, uint32_t count) const {
  uint32_t value = 0;
  // Little-endian: the byte at reg is least significant, at most four bytes are read, and the
  // index wraps at 0xFFFF; e.g. bytes 0x34, 0x12 give 0x1234 for a count of 2.
  for (uint32_t i = 0; i < count && i < 4; ++i) value |= uint32_t(regs_[uint16_t(reg + i)]) << (8 * i);
  return value;
}

void Saa7136::SetRegValue(uint16_t reg, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count && i < 4; ++i) regs_[uint16_t(reg + i)] = uint8_t(value >> (8 * i));
}

void Saa7136::SetIdentity(uint16_t identity) {
  // Unlike RegValue, the identity is stored high byte first, at both identity registers.
  for (uint16_t reg : {kChipIdA, kChipIdB}) {
    regs_[reg] = uint8_t(identity >> 8);
    regs_[reg + 1] = uint8_t(identity);
  }
}

void Saa7136::SetRegisterNack(uint16_t reg, bool on) {
  if (on)
    nackRegisters_.insert(reg);
  else
    nackRegisters_.erase(reg);
}

// --- Bus side ------------------------------------------------------------------

bool Saa7136::OnStart(bool read) {
  EndMessage();
  // A read of a refused register is not acknowledged at its address.
  if (read && nackRegisters_.count(pointer_)) return false;
  current_ = {Path::Bus, !read, pointer_, {}};
  phase_ = read ? Phase::Reading : Phase::SubAddress;
  subAddressBytes_ = 0;
  return true;
}

bool Saa7136::OnWrite(uint8_t byte) {
  if (phase_ == Phase::SubAddress) {
    // Most significant byte first: 0x07 then 0xA0 set the pointer to 0x7A0, and the second byte
    // also fixes the register the logged message starts at.
    pointer_ = subAddressBytes_ == 0 ? uint16_t(byte << 8) : uint16_t(pointer_ | byte);
    if (++subAddressBytes_ == 2) {
      phase_ = Phase::Writing;
      current_.reg = pointer_;
      // A refused register is not acknowledged at its second sub-address byte, and every data byte
      // sent to it afterwards is refused too.
      if (nackRegisters_.count(pointer_)) return false;
    }
    return true;
  }
  // Data bytes in a read message, or after only one sub-address byte, are refused.
  if (phase_ != Phase::Writing) return false;
  if (nackRegisters_.count(pointer_)) return false;
  current_.bytes.push_back(byte);
  bool ack = WriteByteAt(pointer_, byte);
  // The pointer advances per byte and wraps from 0xFFFF to 0, so one message can walk through
  // consecutive special registers.
  ++pointer_;
  return ack;
}

uint8_t Saa7136::OnRead(bool masterAcks) {
  (void)masterAcks;
  uint8_t byte = ReadByteAt(pointer_);
  // No phase check: the byte is read from wherever the pointer stands, then the pointer advances.
  current_.bytes.push_back(byte);
  ++pointer_;
  return byte;
}

void Saa7136::OnStop() {
  EndMessage();
}

// A message ends at a stop or at the next start: side effects that need the
// whole message (a selected indirect word, the write latency) happen here.
void Saa7136::EndMessage() {
  // Nothing is open, e.g. a stop straight after a stop.
  if (phase_ == Phase::Idle) return;
  // Messages that carried only an address or a sub-address are not logged.
  if (!current_.bytes.empty()) log_.push_back(current_);
  // The write latency starts only when the message ends, so status polls inside the same message
  // cannot count it down.
  if (highLatencyWritten_) {
    writeBusyPolls_ = writeLatency_;
    highLatencyWritten_ = false;
    IndirectAccessDone();
  }
  if (indirectAddressWritten_) {
    indirectAddressWritten_ = false;
    // Bit 16 of the indirect address register chooses between latching a high-latency word and
    // opening the DSP window.
    if (regs_[kIndirectAddress + 2] & kIndirectSelect)
      SelectIndirectWord();
    else
      SelectDspWord();
  }
  current_ = {};
  // Lets the not-read-ready violation be reported again in the next message.
  indirectDataBreached_ = false;
  phase_ = Phase::Idle;
}

bool Saa7136::WriteReady() const {
  // Fault flags can hold the port busy for ever; otherwise it waits for a running protocol reset
  // and the remaining write polls.
  return !neverWriteReady_ && !resetRunning_ && writeBusyPolls_ == 0;
}

RegisterRange* Saa7136::HostedRangeFor(uint16_t reg) const {
  // The first range in hosted_ that covers the register wins.
  for (RegisterRange* range : hosted_)
    if (range->Covers(reg)) return range;
  return nullptr;
}

// StoredByte and StoreByte reach the bytes without the side effects of ReadByteAt and WriteByteAt.
uint8_t Saa7136::StoredByte(uint16_t reg) {
  if (RegisterRange* range = HostedRangeFor(reg)) return range->Read(reg);
  return regs_[reg];
}

void Saa7136::StoreByte(uint16_t reg, uint8_t value) {
  if (RegisterRange* range = HostedRangeFor(reg))
    range->Write(reg, value);
  else
    regs_[reg] = value;
}

uint8_t Saa7136::ReadByteAt(uint16_t reg) {
  // Flagged, but the stored byte is still returned so the read completes.
  if (reg >= kHighLatencyFirst && reg <= kHighLatencyLast) {
    Violation("direct read of " + Hex(reg) + " behind the high-latency port");
    return StoredByte(reg);
  }
  if (RegisterRange* range = HostedRangeFor(reg)) return range->Read(reg);
  // Readiness is computed before this poll uses up its counts, and the reset flag clears only
  // afterwards. Example: a write latency of 2 reads not ready, not ready, then ready on the third
  // poll; a reset latency of 2 behaves the same. The computed status is also stored in regs_.
  if (reg == kPortStatus) {
    ++statusPolls_;
    if (resetRunning_ && !resetNeverEnds_ && resetBusyPolls_ > 0) --resetBusyPolls_;
    bool resetDone = resetRunning_ && !resetNeverEnds_ && resetBusyPolls_ == 0;
    uint8_t status = 0;
    if (WriteReady()) status |= kPortWriteReady;
    if (wordSelected_ && !neverReadReady_ && readBusyPolls_ == 0) status |= kPortReadReady;
    if (portError_) status |= kPortError;
    // This poll used up one count of every latency still running.
    if (writeBusyPolls_ > 0) --writeBusyPolls_;
    if (readBusyPolls_ > 0) --readBusyPolls_;
    if (resetDone) resetRunning_ = false;
    regs_[kPortStatus] = status;
    return status;
  }
  // The data window returns the word latched at selection even when not ready; only the first
  // early read in a message is flagged.
  if (reg >= kIndirectData && reg < kIndirectData + 4) {
    if ((!wordSelected_ || neverReadReady_ || readBusyPolls_ > 0) && !indirectDataBreached_) {
      Violation("read of " + Hex(reg) + " before the port was read-ready");
      indirectDataBreached_ = true;  // once per message
    }
    return latchedWord_[reg - kIndirectData];
  }
  if (reg == kIntStatus || reg == kIntStatus + 1) {
    // Computed on each read from the latched bits and the group registers, so the stored bytes are
    // not used.
    uint16_t status = FirstLevelStatus();
    return uint8_t(reg == kIntStatus ? status : status >> 8);
  }
  if (reg == kSequencerStatus) {
    // The busy bit shows on the first N reads after a transfer started with latency N, and for
    // ever while hung.
    uint8_t status = regs_[kSequencerStatus] & ~kSequencerBusy;
    if (sequencerHung_ || sequencerBusyPolls_ > 0) status |= kSequencerBusy;
    if (sequencerBusyPolls_ > 0) --sequencerBusyPolls_;
    return status;
  }
  return regs_[reg];
}

bool Saa7136::WriteByteAt(uint16_t reg, uint8_t value) {
  if (reg >= kHighLatencyFirst && reg <= kHighLatencyLast) {
    // Readiness is checked only at the first high-latency byte of a message; the following bytes
    // count as one burst.
    if (!highLatencyWritten_) {
      if (!WriteReady()) Violation("write of " + Hex(reg) + " while the port was not write-ready");
      highLatencyWritten_ = true;
    }
    StoreByte(reg, value);
    // A byte at the register right after the end of the last indirect write entry is appended to
    // it; any other byte starts a new entry.
    if (log_.empty() || log_.back().path != Path::Indirect || !log_.back().write ||
        uint16_t(log_.back().reg + log_.back().bytes.size()) != reg)
      log_.push_back({Path::Indirect, true, reg, {}});
    log_.back().bytes.push_back(value);
    return true;
  }
  if (RegisterRange* range = HostedRangeFor(reg)) {
    range->Write(reg, value);
    return true;
  }
  switch (reg) {
    case kIntStatus:
    // Write one to clear: writing 0x04 to the high byte clears bit 10 of the latched bits. Group
    // bits are untouched here because they are recomputed from the group registers.
    case kIntStatus + 1: {
      uint16_t clear = reg == kIntStatus ? value : uint16_t(value << 8);
      firstLevelLatched_ &= ~clear;
      UpdateInterrupt();
      return true;
    }
    case kMasterStatus:
      // Also write one to clear; once the remaining value is at or below kMasterDone, the
      // sequencer error bit is dropped as well.
      regs_[kMasterStatus] &= ~value;
      if (regs_[kMasterStatus] <= kMasterDone) regs_[kSequencerStatus] &= ~kSequencerError;
      return true;
    case kSilentEnable:
      regs_[reg] = value;
      silentWrites_.push_back(value);
      return true;
    case kSequencerStatus:
      return true;  // read-only
    case kWindowLength:
      // Writing the length starts the transfer at once, so the address, sub-address and data bytes
      // must already be in the window.
      regs_[reg] = value;
      RunMasterTransfer();
      return true;
    case kPortStatus:
    case kPortStatus + 1:
      return true;  // read-only
    case kPortControl + 2:
      // E.g. writing 0x05 stores 0x04 and starts a reset.
      regs_[reg] = value & ~kControlResetBits;  // the reset bits clear themselves
      if (value & kControlResetBits) StartProtocolReset();
      return true;
    default:
      break;
  }
  if (reg >= kIndirectAddress && reg < kIndirectAddress + 3) {
    // Checked once per message, at its first indirect address byte; the byte itself still reaches
    // the plain store below.
    if (!indirectAddressWritten_ && !WriteReady())
      Violation("indirect address written while the port was not write-ready");
    indirectAddressWritten_ = true;
  }
  for (const IntGroup& group : kIntGroups) {
    // Group status bytes are write one to clear, enable bytes are stored as written, and both
    // re-evaluate the interrupt.
    if (reg >= group.status && reg < group.status + group.bytes) {
      regs_[reg] &= ~value;
      UpdateInterrupt();
      return true;
    }
    if (reg >= group.enable && reg < group.enable + group.bytes) {
      regs_[reg] = value;
      UpdateInterrupt();
      return true;
    }
  }
  regs_[reg] = value;
  if (reg == kIntEnable || reg == kIntEnable + 1) UpdateInterrupt();
  // The byte is stored first so StoreDspWord reads all four data bytes.
  if (reg == kIndirectDataLast && dspWindow_) StoreDspWord();
  return true;
}

// --- High-latency port ----------------------------------------------------

void Saa7136::SelectIndirectWord() {
  uint32_t index = RegValue(kIndirectAddress, 2);
  // Each index selects a four-byte word: index 3 latches the bytes from kHighLatencyFirst + 12 to
  // + 15. The bytes are copied now, so later changes to the area are not seen until a word is
  // selected again.
  uint16_t word = uint16_t(kHighLatencyFirst + 4 * index);
  for (uint32_t i = 0; i < 4; ++i) latchedWord_[i] = StoredByte(uint16_t(word + i));
  wordSelected_ = true;
  dspWindow_ = false;
  // Read readiness then waits for readLatency_ status polls.
  readBusyPolls_ = readLatency_;
  log_.push_back({Path::Indirect, false, word, {latchedWord_.begin(), latchedWord_.end()}});
  IndirectAccessDone();
}

// --- DSP memory window ---------------------------------------------------------

void Saa7136::SelectDspWord() {
  uint32_t address = RegValue(kIndirectAddress, 2);
  dspWindow_ = true;
  // Example: 0x2005 gives word address 5, and its bits 13:12 give 2 before the mask with
  // kDspMemories - 1.
  dspMemory_ = (address >> kDspMemoryShift) & (kDspMemories - 1);
  dspAddress_ = address & kDspAddressMask;
  // The hook sees the selection as soon as the message ends.
  if (dspAddressHook_) dspAddressHook_(dspMemory_, dspAddress_);
}

// The word is taken when its last byte arrives.
void Saa7136::StoreDspWord() {
  // Assembled little-endian from the four data registers. The address then steps on and wraps from
  // 0xFFF to 0, so consecutive words stream without a new address.
  uint32_t word = RegValue(kIndirectData, 4);
  dsp_[dspMemory_ * kDspWords + dspAddress_] = word;
  dspWrites_.push_back({dspMemory_, dspAddress_, word});
  dspAddress_ = (dspAddress_ + 1) & kDspAddressMask;
}

void Saa7136::IndirectAccessDone() {
  // One-shot: an armed error shows on the port after the next completed indirect access and stays
  // until a protocol reset.
  if (!errorOnNextAccess_) return;
  errorOnNextAccess_ = false;
  portError_ = true;
}

void Saa7136::StartProtocolReset() {
  ++portResets_;
  portError_ = false;
  wordSelected_ = false;
  writeBusyPolls_ = readBusyPolls_ = 0;
  resetRunning_ = true;
  resetBusyPolls_ = resetLatency_;
  // A zero latency ends the reset at once unless it is set never to end.
  if (resetLatency_ == 0 && !resetNeverEnds_) resetRunning_ = false;
}

// --- Interrupt controller ----------------------------------------------------

uint16_t Saa7136::FirstLevelStatus() const {
  uint16_t status = firstLevelLatched_;
  // Each group adds its first-level bit while any of its status bits is also enabled.
  for (const IntGroup& group : kIntGroups) {
    uint32_t pending = RegValue(group.status, group.bytes) & RegValue(group.enable, group.bytes);
    if (pending) status |= uint16_t(1u << group.firstLevelBit);
  }
  return status;
}

bool Saa7136::InterruptActive() const {
  // Only the 16-bit first-level enable decides the line, so a pending group whose bit is disabled
  // there leaves it inactive.
  return (FirstLevelStatus() & RegValue(kIntEnable, 2)) != 0;
}

void Saa7136::RaiseSource(uint32_t firstLevelBit) {
  // Bits past 15 are ignored, and group bits rise only through RaiseGroupSource.
  if (firstLevelBit >= 16) return;
  for (const IntGroup& group : kIntGroups)
    if (group.firstLevelBit == firstLevelBit) return;  // groups fire through their second level
  firstLevelLatched_ |= uint16_t(1u << firstLevelBit);
  UpdateInterrupt();
}

void Saa7136::RaiseGroupSource(uint32_t group, uint32_t bit) {
  for (const IntGroup& g : kIntGroups) {
    // A bit beyond the group's bytes, e.g. bit 8 of a one-byte group, is ignored.
    if (g.firstLevelBit != group || bit >= 8 * g.bytes) continue;
    SetRegValue(g.status, RegValue(g.status, g.bytes) | (1u << bit), g.bytes);
    UpdateInterrupt();
  }
}

void Saa7136::ConnectInterrupt(std::function<void(bool)> output) {
  interruptOutput_ = std::move(output);
  interruptActive_ = InterruptActive();
  // The output learns the current level at once, so it starts in step with the chip.
  if (interruptOutput_) interruptOutput_(interruptActive_);
}

void Saa7136::ConnectInterruptTo(GpioUnit& gpio, uint32_t pin) {
  // Active low: an active interrupt pulls the pin low.
  ConnectInterrupt([&gpio, pin](bool active) { gpio.SetExternalLevel(pin, !active); });
}

void Saa7136::UpdateInterrupt() {
  bool active = InterruptActive();
  // Only changes reach the output, so repeated updates do not repeat calls.
  if (active == interruptActive_) return;
  interruptActive_ = active;
  if (interruptOutput_) interruptOutput_(active);
}

// --- I2C master ----------------------------------------------------------------

// The window as the sequencer reads it, downwards from 0x535: the length byte
// (data length in the low nibble, sub-address length in the high one), the
// target's address byte at 0x534, the sub-address bytes below it (the byte
// nearest 0x534 goes out first), and below those the data bytes, which go
// out and come back in ascending register order.
void Saa7136::RunMasterTransfer() {
  uint8_t length = regs_[kWindowLength];
  // Example: length 0x12 gives one sub-address byte at 0x533 and two data bytes at 0x531 and
  // 0x532.
  uint32_t dataLength = length & 0x0F, subLength = length >> 4;
  uint8_t address = regs_[kWindowAddress];
  bool read = address & 1;
  uint16_t subEnd = kWindowAddress;  // sub-address bytes lie in [subEnd - subLength, subEnd)
  uint16_t dataStart = uint16_t(subEnd - subLength - dataLength);
  // A stuck sequencer hangs: the busy bit stays set, nothing goes on the downstream bus and
  // nothing is logged.
  if (sequencerStuck_) {
    sequencerHung_ = true;
    return;
  }
  sequencerBusyPolls_ = sequencerLatency_;

  Access access{Path::Master, !read, address, {}};
  // A failed transfer stops the downstream bus, reports the kind of NACK in the master status,
  // sets the sequencer error and logs the bytes sent so far.
  auto fail = [&](uint8_t status) {
    downstream_.Stop();
    regs_[kMasterStatus] = status;
    regs_[kSequencerStatus] |= kSequencerError;
    log_.push_back(access);
  };
  auto sendSubAddress = [&]() {
    for (uint32_t i = 1; i <= subLength; ++i) {
      // Taken downwards from just below the address byte, so the byte at 0x533 goes first.
      uint8_t byte = regs_[uint16_t(subEnd - i)];
      access.bytes.push_back(byte);
      if (!downstream_.WriteByte(byte)) return false;
    }
    return true;
  };
  if (!read) {
    if (!downstream_.Start(address & 0xFE)) return fail(kMasterAddressNack);
    if (!sendSubAddress()) return fail(kMasterDataNack);
    for (uint32_t i = 0; i < dataLength; ++i) {
      uint8_t byte = regs_[uint16_t(dataStart + i)];
      access.bytes.push_back(byte);
      if (!downstream_.WriteByte(byte)) return fail(kMasterDataNack);
    }
  } else {
    // Without a sub-address, the read goes straight to a read start.
    if (subLength > 0) {
      if (!downstream_.Start(address & 0xFE)) return fail(kMasterAddressNack);
      if (!sendSubAddress()) return fail(kMasterDataNack);
    }
    if (!downstream_.Start(address | 1)) return fail(kMasterAddressNack);
    // Read data lands just below the address byte: two data bytes go to 0x532 and 0x533, over any
    // sub-address bytes there.
    uint16_t into = uint16_t(kWindowAddress - dataLength);
    for (uint32_t i = 0; i < dataLength; ++i) {
      // Every byte but the last is acknowledged, so the target stops after the final one.
      uint8_t byte = downstream_.ReadByte(i + 1 < dataLength);
      access.bytes.push_back(byte);
      regs_[uint16_t(into + i)] = byte;
    }
  }
  downstream_.Stop();
  regs_[kMasterStatus] = kMasterDone;
  regs_[kSequencerStatus] &= ~kSequencerError;
  // One-shot: the armed error shows after a transfer that otherwise succeeded.
  if (sequencerErrorOnNext_) {
    sequencerErrorOnNext_ = false;
    regs_[kSequencerStatus] |= kSequencerError;
  }
  log_.push_back(access);
}

std::vector<Saa7136::Access> Saa7136::BusAccessesIn(uint16_t first, uint16_t last) const {
  std::vector<Access> out;
  for (const Access& a : log_) {
    if (a.path != Path::Bus) continue;
    // The last byte's register, inclusive; a message with no bytes covers only its start. Example:
    // four bytes at 0x100 cover 0x100 to 0x103 and are returned for a range starting at 0x103.
    uint32_t end = a.reg + (a.bytes.empty() ? 0 : uint32_t(a.bytes.size()) - 1);
    if (a.reg <= last && end >= first) out.push_back(a);
  }
  return out;
}

}  // namespace sim
