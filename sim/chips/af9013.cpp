#include "sim/chips/af9013.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/chips/tda10046.h"

namespace sim {

namespace {

constexpr Hz kIfWindow = 600'000;
constexpr uint8_t kCommandRead = 0x00, kCommandWrite = 0x01, kCommandOne = 0x41, kCommandMany = 0x43,
                  kCommandLast = 0x80;

}  // namespace

Af9013Model::Af9013Model(uint8_t address, ICardHost& clock, SignalPath& path)
    : TimedRegisterChip("AF9013", address, 2, 0x10000, clock), path_(path) {
  SetLock(false);
  OnRead(kBusy, [this](uint32_t) {
    ++busyReads_;
    return uint8_t((Reg(kBusy) & ~kBusyBit) | (busyStuck_ ? kBusyBit : 0));
  });
  auto signal = [this] {
    auto mux = Received();
    return mux && mux->station->levelDbuv >= kWeakestLock;
  };
  OnRead(kNothing, [this, signal](uint32_t) { return uint8_t((Reg(kNothing) & ~1) | (signal() ? 0 : 1)); });
  // R = 511 and I = -512 while a signal comes in, both 0 without.
  OnRead(kAgcR0, [signal](uint32_t) { return uint8_t(signal() ? 0xFF : 0x00); });
  OnRead(kAgcR1, [signal](uint32_t) { return uint8_t(signal() ? 0x01 : 0x00); });
  OnRead(kAgcI0, [](uint32_t) { return uint8_t(0x00); });
  OnRead(kAgcI1, [signal](uint32_t) { return uint8_t(signal() ? 0x02 : 0x00); });
  OnRead(kAgcLevel, [this](uint32_t) { return AgcLevelFor(InputLevel()); });
}

uint32_t Af9013Model::IfWord() const {
  return uint32_t(Reg(kIf2) & 0x7F) << 16 | uint32_t(Reg(kIf1)) << 8 | Reg(kIf0);
}

bool Af9013Model::ListensInverted() const {
  uint32_t word = IfWord();
  return word != 0 && word < 0x400000;
}

Hz Af9013Model::ListeningIf() const {
  uint32_t word = IfWord();
  if (word == 0) return 0;
  uint64_t w = word < 0x400000 ? word : 0x800000 - word;
  return Hz(w * uint64_t(kCrystalHz) >> 23);
}

uint32_t Af9013Model::BandwidthMhz() const {
  uint32_t code = (Reg(kBandwidth) >> 2) & 3;
  return code < 3 ? 6 + code : 0;
}

uint8_t Af9013Model::AgcLevelFor(double levelDbuv) {
  return uint8_t(std::clamp(std::lround((80.0 - levelDbuv) * 4.0), 0L, 255L));
}

std::optional<SignalPath::Reception> Af9013Model::Received() const {
  if (!FirmwareRunning() || Knobs().noSignal) return std::nullopt;
  return path_.AtIf(ListeningIf(), kIfWindow, {RfKind::Dvbt});
}

double Af9013Model::InputLevel() const {
  auto mux = Received();
  return mux ? mux->station->levelDbuv : kNoiseFloorDbuv;
}

bool Af9013Model::OnStart(bool read) {
  reading_ = read;
  messageBytes_ = 0;
  command_ = 0;
  return TimedRegisterChip::OnStart(read);
}

bool Af9013Model::OnWrite(uint8_t byte) {
  // The third byte of a frame is its command, not data.
  if (messageBytes_++ == 2) {
    command_ = byte;
    return true;
  }
  return TimedRegisterChip::OnWrite(byte);
}

void Af9013Model::MessageEnded(const Transaction& message) {
  if (message.read) return;
  Frame frame{message.at, message.reg, command_, message.bytes};
  uint8_t kind = command_ & ~kCommandLast;
  size_t expected = 0;
  if (messageBytes_ < 3) {
    ++framingErrors_;
  } else if (command_ == kCommandRead) {
    expected = 0;
  } else if (command_ == kCommandWrite) {
    expected = 1;
  } else if (kind == kCommandOne) {
    expected = 1;
  } else if (kind >= kCommandMany && (kind & 3) == 3) {
    expected = (kind - kCommandMany) / 4 + 1;
  } else {
    ++framingErrors_;
  }
  if (messageBytes_ >= 3 && frame.data.size() != expected) ++framingErrors_;
  frames_.push_back(frame);
  if ((command_ & kCommandLast) && kind != kCommandWrite) DownloadEnded(frame);
  if (restartPending_) {
    restartPending_ = false;
    StartAcquisition();
  }
  if (windowPending_) {
    windowPending_ = false;
    StartWindow();
  }
}

void Af9013Model::WriteAt(uint32_t reg, uint8_t value) {
  TimedRegisterChip::WriteAt(reg, value);
  switch (reg) {
    case kBootStart:
      if (!(value & 1) || Knobs().neverBoots) break;
      Cancel(bootEvent_);
      bootEvent_ = After(kBootTime, [this] {
        bootEvent_ = 0;
        SetReg(kBootState, uint8_t(Reg(kBootState) | kBooted | (imageGood_ ? kImageGood : 0)));
      });
      break;
    case kRestart:
      restartPending_ = true;
      break;
    case kWindow:
      if (value & kWindowDone) {
        SetBits(kWindow, kWindowDone, false);
        windowPending_ = true;
      }
      break;
    default:
      break;
  }
}

void Af9013Model::DownloadEnded(const Frame& last) {
  uint32_t sum = uint32_t(Reg(kHeader)) << 8 | Reg(kHeader + 1);
  uint32_t length = uint32_t(Reg(kHeader + 2)) << 8 | Reg(kHeader + 3);
  if (corrupt_) SetReg(kImageStart, uint8_t(Reg(kImageStart) ^ 0x01));
  std::vector<uint8_t> received;
  uint16_t total = 0;
  for (uint32_t i = 0; i < length; ++i) {
    received.push_back(Reg(kImageStart + i));
    total = uint16_t(total + received.back());
  }
  imageGood_ = length != 0 && last.reg + last.data.size() == kImageStart + length && total == sum &&
               received == firmware_;
}

void Af9013Model::SetLock(bool locked) {
  SetBits(kLockA, 0x40, locked);
  SetBits(kLockB, 0x80, !locked);
  SetBits(kLockC, 0x40, !locked);
  SetBits(kLockD, 0x08, locked);
  SetBits(kLockE, 0x40, locked);
}

void Af9013Model::StopAcquisition() {
  Cancel(lockEvent_);
  Cancel(windowEvent_);
  SetLock(false);
}

void Af9013Model::StartAcquisition() {
  StopAcquisition();
  ++acquisitions_;
  auto mux = Received();
  if (!mux || mux->station->levelDbuv < kWeakestLock || Knobs().neverLocks) return;
  if (mux->station->bandwidthHz != BandwidthMhz() * 1'000'000u) return;
  if (ListeningIf() != 0 && ListensInverted() != inverted_) return;
  if (std::llabs(mux->rfOffsetHz) > kCentreTolerance) return;
  lockEvent_ = After(kLockTime + Knobs().lateLock, [this] {
    lockEvent_ = 0;
    SetLock(true);
    StartWindow();
  });
}

void Af9013Model::StartWindow() {
  Cancel(windowEvent_);
  if (!Locked() && !windowCounts_) return;  // no packets: the window never ends
  uint32_t packets = uint32_t(Reg(kPackets1)) << 8 | Reg(kPackets0);
  if (packets == 0) packets = kDefaultPackets;
  windowEvent_ = After(SimTime(packets) * kPacketTime, [this, packets] {
    windowEvent_ = 0;
    EndWindow(packets);
  });
}

void Af9013Model::EndWindow(uint32_t packets) {
  WindowCounts counts{0, packets, 0};
  if (windowCounts_) {
    counts = *windowCounts_;
  } else {
    if (!Locked()) return;
    // The same law as the other DVB-T demodulators on the card.
    uint64_t vber = Tda10046Model::VberForLevel(InputLevel());
    counts.rawErrorBits =
        uint32_t(std::min<uint64_t>(vber * packets * kBitsPerPacket / 10'000'000, 0xFFFFFF));
  }
  ShowWindow(counts);
}

void Af9013Model::ShowWindow(const WindowCounts& counts) {
  SetReg(kPackets0, uint8_t(counts.packets));
  SetReg(kPackets1, uint8_t(counts.packets >> 8));
  SetReg(kErrors0, uint8_t(counts.rawErrorBits));
  SetReg(kErrors1, uint8_t(counts.rawErrorBits >> 8));
  SetReg(kErrors2, uint8_t(counts.rawErrorBits >> 16));
  SetReg(kAborts0, uint8_t(counts.aborts));
  SetReg(kAborts1, uint8_t(counts.aborts >> 8));
  SetBits(kWindow, kWindowDone, true);
}

}  // namespace sim
