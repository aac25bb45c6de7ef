/*
 * Hosts the video block in the chip's register set. The block answers for nine registers, keeps
 * what software writes in the chip's register file, and computes the read-only status bytes from a
 * simulated signal per input. Each write that reaches the register file, every SetSignal and every
 * SetHdModeFinds calls Evaluate. Evaluate picks the current input and detection mode, recomputes
 * the status and raises group interrupt sources for the bits that changed. Writes to the two
 * detection registers are logged with their time and the mode they leave in effect.
 */
#include "sim/chips/saa7136_video.h"

namespace sim {

namespace {
constexpr uint8_t kHdModeField = 0x30;  // 0x0E7 bits 5:4
constexpr uint8_t kSourceField = 0x07;  // 0x4D0 bits 2:0
constexpr uint8_t kPortField = 0x03;    // 0x181 bits 1:0
constexpr uint8_t kSdStorageBit = 0x04;
// Bits 1 to 7 are set, so every HD format except format 0 is found in each detection mode until
// SetHdModeFinds narrows it.
constexpr uint8_t kEveryFormat = 0xFE;

struct Span {
  uint16_t first, last;
};
// What the decoder, the front end, the scaler and the transport-stream input
// keep in the chip (the clock shop, the interrupt controller and the analog IF
// block are not video registers).
constexpr Span kVideoRegisters[] = {
    {0x018, 0x018}, {0x040, 0x06A}, {0x06C, 0x06C}, {0x090, 0x0B1}, {0x0E0, 0x0EA},
    {0x0ED, 0x0ED}, {0x101, 0x10B}, {0x180, 0x1DF}, {0x200, 0x201}, {0x320, 0x32F},
    {0x4B1, 0x4B3}, {0x4D0, 0x4D6}, {0x4FC, 0x4FC}, {0x570, 0x57F},
};
}  // namespace

Saa7136Video::Saa7136Video(Saa7136& chip, ICardHost& clock) : chip_(chip), clock_(clock) {
  finds_.fill(kEveryFormat);
  chip_.Host(this);
  // Quiet, so the starting status raises no interrupt.
  Evaluate(true);
}

bool Saa7136Video::Covers(uint32_t reg) const {
  switch (reg) {
    case kInputMode:
    case kSdStandard:
    case kSdStatus:
    case kDetectControl:
    case kDetectMode:
    case kHdFormat:
    case kHdStatus:
    case kPortSelect:
    case kOutputSource:
      return true;
    default:
      return false;
  }
}

uint8_t Saa7136Video::Read(uint32_t reg) {
  switch (reg) {
    case kSdStandard:
      return status_.sdStandard;
    case kSdStatus:
      // The live bits come from the computed status; the rest, such as the storage bit, come from
      // the register file.
      return uint8_t((chip_.Reg(kSdStatus) & ~kSdStatusLive) | status_.sdStatus);
    case kHdFormat:
      return status_.hdFormat;
    case kHdStatus:
      return status_.hdStatus;
    default:
      return chip_.Reg(uint16_t(reg));
  }
}

void Saa7136Video::Write(uint32_t reg, uint8_t value) {
  switch (reg) {
    case kSdStandard:
    case kHdFormat:
    case kHdStatus:
      return;  // read-only
    case kSdStatus:
      // Only the storage bit can be written; the rest of the stored byte is kept.
      chip_.SetReg(kSdStatus, uint8_t((chip_.Reg(kSdStatus) & ~kSdStorageBit) | (value & kSdStorageBit)));
      return;
    default:
      break;
  }
  chip_.SetReg(uint16_t(reg), value);
  if (reg == kDetectControl || reg == kDetectMode)
    detectWrites_.push_back({clock_.Now(), uint16_t(reg), value, Mode()});
  Evaluate();
}

Saa7136Video::Input Saa7136Video::CurrentInput() const {
  uint8_t source = chip_.Reg(kOutputSource) & kSourceField;
  // Example: with the source field at kSourcePortSelector and port bits 2, the input is
  // kExternalPort2; port values 0 and 1 fall back to the analog input.
  if (source == kSourcePortSelector) source = chip_.Reg(kPortSelect) & kPortField;
  if (source == 2) return kExternalPort2;
  if (source == 3) return kExternalPort3;
  return AnalogInput(chip_.Reg(kInputMode));
}

Saa7136Video::DetectMode Saa7136Video::Mode() const {
  uint8_t mode = chip_.Reg(kDetectMode);
  if (!(mode & kDetectHd)) return DetectMode::Sd;
  switch ((mode & kHdModeField) >> 4) {
    case 0:
      return DetectMode::Hd0;
    case 1:
      return DetectMode::Hd1080i;
    default:
      // Field values 2 and 3 both select 720p.
      return DetectMode::Hd720p;
  }
}

Saa7136Video::Status Saa7136Video::Compute() const {
  Status s;
  auto it = signals_.find(CurrentInput());
  Signal signal = it == signals_.end() ? Signal::NoSignal() : it->second;
  DetectMode mode = Mode();
  if (mode == DetectMode::Sd) {
    if (signal.kind == Signal::Kind::Sd) {
      s.sdStatus = signal.colour ? kSdLockedColour : 0;
      // The standard byte packs the field-rate flag, acstd shifted up by two and dcstd in the low
      // bits.
      s.sdStandard = uint8_t((signal.sixtyHz ? kSdFidt : 0) | signal.acstd << 2 | signal.dcstd);
    } else if (freeRunSixtyHz_) {
      // Without an SD signal, the field rate last seen while locked is kept.
      s.sdStandard = kSdFidt;
    }
  } else if (signal.kind == Signal::Kind::Hd && (finds_[size_t(mode)] >> signal.format & 1)) {
    s.hdStatus = uint8_t(kHdReady | (signal.sixtyHz ? kHdSixtyHz : 0));
    s.hdFormat = uint8_t(signal.format << 3);
  }
  return s;
}

void Saa7136Video::Raise(uint32_t group, uint32_t bit) {
  raised_.push_back({group, bit});
  chip_.RaiseGroupSource(group, bit);
}

void Saa7136Video::Evaluate(bool quiet) {
  Status next = Compute();
  Status was = status_;
  status_ = next;
  // The field rate is remembered only while the status carries no no-lock bit, so losing the
  // signal keeps the last rate.
  if (!(next.sdStatus & kSdNoLock)) freeRunSixtyHz_ = (next.sdStandard & kSdFidt) != 0;
  // Quiet evaluations update the status without raising anything.
  if (quiet) return;
  bool wasLocked = !(was.sdStatus & kSdNoLock), locked = !(next.sdStatus & kSdNoLock);
  if (wasLocked != locked) Raise(kSdtvGroup, kSdLockBit);
  if ((was.sdStandard ^ next.sdStandard) & kSdFidt) Raise(kSdtvGroup, kFieldRateBit);
  // Any change outside the field-rate bit of the standard byte counts as a colour-standard change.
  if ((was.sdStandard ^ next.sdStandard) & ~kSdFidt) Raise(kSdtvGroup, kColourStdBit);
  if ((was.hdStatus ^ next.hdStatus) & kHdReady) Raise(kHdtvGroup, kHdReadyBit);
}

void Saa7136Video::SetSignal(Input input, Signal signal) {
  signals_[input] = signal;
  Evaluate();
}

void Saa7136Video::SetHdModeFinds(DetectMode mode, uint8_t formats) {
  finds_[size_t(mode)] = formats;
  Evaluate();
}

void Saa7136Video::SetLineCount(uint16_t lines) {
  // Bits 9:6 of the count go into the low nibble of the high register and bits 5:0 into bits 7:2
  // of the low one, keeping the other bits. Example: 525 lines store 8 and 13 << 2 = 52.
  chip_.SetReg(kLineCountHigh, uint8_t((chip_.Reg(kLineCountHigh) & 0xF0) | ((lines >> 6) & 0x0F)));
  chip_.SetReg(kLineCountLow, uint8_t((chip_.Reg(kLineCountLow) & 0x03) | (lines & 0x3F) << 2));
}

void Saa7136Video::SetFieldInfo(uint8_t value) {
  chip_.SetReg(kFieldInfo, value);
}

std::vector<uint16_t> Saa7136Video::VideoRegisters() {
  std::vector<uint16_t> out;
  for (const Span& span : kVideoRegisters)
    for (uint32_t reg = span.first; reg <= span.last; ++reg) out.push_back(uint16_t(reg));
  return out;
}

void Saa7136Video::WipeVideoRegisters(uint8_t fill) {
  // SetReg bypasses Write, so the fill is not logged as a detection write; the quiet Evaluate then
  // recomputes the status without raising sources.
  for (uint16_t reg : VideoRegisters()) chip_.SetReg(reg, fill);
  Evaluate(true);
}

}  // namespace sim
