/*
 * Models the demodulator on top of TimedRegisterChip. OnStart and OnWrite split each write message
 * into address, command byte and data. MessageEnded checks the data count against the command,
 * records the frame, and runs the download check, restart or window that WriteAt flagged during
 * the message. Acquisition schedules the lock flags as timed events, gated by the firmware, the
 * received multiplex and SetUpFault. Read hooks make the AGC, nothing-received and symbol-lock
 * registers follow the signal path at read time.
 */
#include "sim/chips/af9013.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/chips/tda10046.h"

namespace sim {

namespace {

// The frequency window handed to SignalPath::AtIf together with the listening IF.
constexpr Hz kIfWindow = 600'000;
// Values of a frame's third byte; kCommandLast marks a download's last burst and is masked off
// before burst kinds are compared.
constexpr uint8_t kCommandRead = 0x00, kCommandWrite = 0x01, kCommandOne = 0x41, kCommandMany = 0x43,
                  kCommandLast = 0x80;

}  // namespace

const std::vector<Af9013Model::SetUpNeed>& Af9013Model::SetUpNeeds() {
  // The initialisation's registers (their meaning is the chip's), the
  // opening rows of its two tables, the IF control and the crystal word.
  static const std::vector<SetUpNeed> needs = {
      {0xD73A, 0xFF, 0xA1}, {0xD73B, 0xFF, 0x1F}, {0x9BD5, 0xFF, 0x01}, {0x9BF2, 0xFF, 0x00},
      {0x9BF3, 0xFF, 0x01}, {0x9BF4, 0xFF, 0x08}, {0x9BF5, 0xFF, 0x00}, {0xD416, 0xFF, 0x14},
      {0xD700, 0x0E, 0x02}, {0xD500, 0x06, 0x02}, {0xD371, 0x02, 0x02}, {0xD392, 0x02, 0x02},
      {0x9BD2, 0x0F, 0x01}, {0xD180, 0xFF, 0x0A}, {0xD181, 0xFF, 0xD7}, {0xD182, 0xFF, 0xA3},
  };
  return needs;
}

uint32_t Af9013Model::IfWordFor(Hz ifHz, bool inverted) {
  // Scales the IF to a 23-bit fraction of the crystal: 4,300,000 * 2^23 / 20,480,000 = 0x1AE000
  // for the inverted spectrum; upright gives 0x800000 - 0x1AE000 = 0x652000.
  const uint32_t w = uint32_t(uint64_t(ifHz) * (uint64_t(1) << 23) / uint64_t(kCrystalHz));
  // The mask turns an upright IF of 0 (0x800000) into 0.
  return (inverted ? w : 0x800000 - w) & 0x7FFFFF;
}

std::string Af9013Model::SetUpFault() const {
  char text[80];
  for (const SetUpNeed& need : SetUpNeeds()) {
    // Only the bits in mask are compared; the first unmet need is reported with the register's
    // whole byte.
    if ((Reg(need.reg) & need.mask) == need.value) continue;
    std::snprintf(text, sizeof text, "register 0x%04X is 0x%02X", need.reg, Reg(need.reg));
    return text;
  }
  // Reassembles a word stored low byte first, with the top byte cut to seven bits like the IF
  // word.
  auto word = [this](uint32_t first) {
    return uint32_t(Reg(first + 2) & 0x7F) << 16 | uint32_t(Reg(first + 1)) << 8 | Reg(first);
  };
  if (word(kIfCopy0) != IfWord()) return "the IF word's copy differs";
  // The other spectrum's encoding of the same IF is 0x800000 minus the word, wrapped to 23 bits.
  if (word(kIfOpposite0) != ((0x800000 - IfWord()) & 0x7FFFFF)) return "the other spectrum's IF word";
  // The six coefficient words of the bandwidth: words 1 and 5 in three parts
  // (3, 8, 8, 6 bits), the others in four bytes (2, 8, 8, 8 bits).
  struct Coefficients {
    uint32_t mhz;
    uint32_t words[6];
  };
  static constexpr Coefficients kCoefficients[] = {
      {6, {44'938'972, 22'469'486, 11'236'115, 11'234'743, 11'233'372, 5'617'372}},
      {7, {52'428'801, 26'214'400, 13'108'800, 13'107'200, 13'105'600, 6'553'600}},
      {8, {59'918'630, 29'959'315, 14'981'486, 14'979'657, 14'977'829, 7'489'829}},
  };
  for (const Coefficients& c : kCoefficients) {
    if (c.mhz != BandwidthMhz()) continue;
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t at = kCoefficients0 + 4 * i, w = c.words[i];
      const bool threePart = i == 1 || i == 5;
      // Three-part words store bits 22-24, 14-21, 6-13 and 0-5. Four-byte words store bits 24-25
      // and then three bytes. For example, 29,959,315 gives 0x07, 0x24, 0x92, 0x13.
      const uint8_t want[4] = {uint8_t(threePart ? (w >> 22) & 7 : (w >> 24) & 3),
                               uint8_t(threePart ? w >> 14 : w >> 16), uint8_t(threePart ? w >> 6 : w >> 8),
                               uint8_t(threePart ? w & 0x3F : w)};
      for (uint32_t j = 0; j < 4; ++j) {
        if (Reg(at + j) == want[j]) continue;
        std::snprintf(text, sizeof text, "coefficient register 0x%04X is 0x%02X", at + j, Reg(at + j));
        return text;
      }
    }
    // A matching row ends the check. Bandwidth code 3 (BandwidthMhz 0) matches no row and falls
    // through to "no bandwidth".
    return {};
  }
  return "no bandwidth";
}

Af9013Model::Af9013Model(uint8_t address, ICardHost& clock, SignalPath& path)
    : TimedRegisterChip("AF9013", address, 2, 0x10000, clock), path_(path) {
  // This puts every lock flag in its unlocked polarity.
  SetLock(false);
  OnRead(kBusy, [this](uint32_t) {
    ++busyReads_;
    // Bit 2 comes only from the stuck knob, whatever is stored; every read of the register is
    // counted.
    return uint8_t((Reg(kBusy) & ~kBusyBit) | (busyStuck_ ? kBusyBit : 0));
  });
  auto signal = [this] {
    auto mux = Received();
    // A signal is present when the firmware runs, the knob allows it, a DVB-T multiplex lies at
    // the listening IF and its level reaches 20 dBuV.
    return mux && mux->station->levelDbuv >= kWeakestLock;
  };
  // Bit 0 is set while no signal is present; the other bits read as stored.
  OnRead(kNothing, [this, signal](uint32_t) { return uint8_t((Reg(kNothing) & ~1) | (signal() ? 0 : 1)); });
  // R = 511 and I = -512 while a signal comes in, both 0 without.
  OnRead(kAgcR0, [signal](uint32_t) { return uint8_t(signal() ? 0xFF : 0x00); });
  OnRead(kAgcR1, [signal](uint32_t) { return uint8_t(signal() ? 0x01 : 0x00); });
  OnRead(kAgcI0, [](uint32_t) { return uint8_t(0x00); });
  OnRead(kAgcI1, [signal](uint32_t) { return uint8_t(signal() ? 0x02 : 0x00); });
  // The level byte is computed at read time, so it tracks the scene without a stored value.
  OnRead(kAgcLevel, [this](uint32_t) { return AgcLevelFor(InputLevel()); });
  // The AGC and symbol lock follows the input as it is read.
  OnRead(kLockA, [this](uint32_t) {
    auto mux = Received();
    const bool input = mux && mux->station->levelDbuv >= kWeakestSync;
    // The symbol-lock bit reads cleared under 12 dBuV while the stored bit stays, so it reappears
    // if the signal returns.
    return uint8_t(input ? Reg(kLockA) : Reg(kLockA) & ~0x40);
  });
}

uint32_t Af9013Model::IfWord() const {
  return uint32_t(Reg(kIf2) & 0x7F) << 16 | uint32_t(Reg(kIf1)) << 8 | Reg(kIf0);
}

bool Af9013Model::ListensInverted() const {
  uint32_t word = IfWord();
  // A word of 0 means unset and counts as upright; words 1 to 0x3FFFFF are the inverted half.
  return word != 0 && word < 0x400000;
}

Hz Af9013Model::ListeningIf() const {
  uint32_t word = IfWord();
  if (word == 0) return 0;
  // Worked example: for 0x652000, 0x800000 - 0x652000 = 0x1AE000, times 20.48 MHz over 2^23, gives
  // 4,300,000 Hz.
  uint64_t w = word < 0x400000 ? word : 0x800000 - word;
  return Hz(w * uint64_t(kCrystalHz) >> 23);
}

uint32_t Af9013Model::BandwidthMhz() const {
  uint32_t code = (Reg(kBandwidth) >> 2) & 3;
  // Bits 2-3 hold the code: codes 0, 1 and 2 give 6, 7 and 8 MHz, and code 3 gives 0.
  return code < 3 ? 6 + code : 0;
}

uint8_t Af9013Model::AgcLevelFor(double levelDbuv) {
  // Four steps per dB below 80 dBuV, clamped to a byte: 70 dBuV gives 40, and 80 dBuV or more
  // gives 0.
  return uint8_t(std::clamp(std::lround((80.0 - levelDbuv) * 4.0), 0L, 255L));
}

std::optional<SignalPath::Reception> Af9013Model::Received() const {
  // Nothing is received until a download has been accepted and booted.
  if (!FirmwareRunning() || Knobs().noSignal) return std::nullopt;
  return path_.AtIf(ListeningIf(), kIfWindow, {RfKind::Dvbt});
}

double Af9013Model::InputLevel() const {
  auto mux = Received();
  return mux ? mux->station->levelDbuv : kNoiseFloorDbuv;
}

bool Af9013Model::OnStart(bool read) {
  // Each transfer restarts the byte count, so the command is found at position 2 of every write
  // message.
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
  // Read transfers are not frames; the address they read from was set by an earlier command-0x00
  // frame.
  if (message.read) return;
  Frame frame{message.at, message.reg, command_, message.bytes};
  uint8_t kind = command_ & ~kCommandLast;
  size_t expected = 0;
  // With fewer than three bytes there is no command: this counts one error, and the length check
  // below is skipped.
  if (messageBytes_ < 3) {
    ++framingErrors_;
  } else if (command_ == kCommandRead) {
    expected = 0;
  } else if (command_ == kCommandWrite) {
    expected = 1;
  } else if (kind == kCommandOne) {
    expected = 1;
  } else if (kind >= kCommandMany && (kind & 3) == 3) {
    // Burst kinds step by 4 from 0x43: 0x47 gives (0x47 - 0x43) / 4 + 1 = 2 bytes, and 0x7F gives
    // 16.
    expected = (kind - kCommandMany) / 4 + 1;
  } else {
    ++framingErrors_;
  }
  // A known command whose data count differs adds an error; an unknown command with data fails
  // here a second time.
  if (messageBytes_ >= 3 && frame.data.size() != expected) ++framingErrors_;
  // Every frame is recorded, faulty ones included.
  frames_.push_back(frame);
  // A last-marked burst ends the download; 0x81, a single write with bit 7 set, is excluded.
  if ((command_ & kCommandLast) && kind != kCommandWrite) DownloadEnded(frame);
  // The restart and window run once the whole message has been stored, not at the byte that
  // requested them.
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
      // A repeated start cancels the pending boot, so the boot time counts from the latest start.
      if (!(value & 1) || Knobs().neverBoots) break;
      Cancel(bootEvent_);
      bootEvent_ = After(kBootTime, [this] {
        bootEvent_ = 0;
        // Booted is set every time; image-good depends on the verdict of the last download as it
        // stands when the timer fires.
        SetReg(kBootState, uint8_t(Reg(kBootState) | kBooted | (imageGood_ ? kImageGood : 0)));
      });
      break;
    case kRestart:
      // Any value written to 0xFFFF requests a restart.
      restartPending_ = true;
      break;
    case kWindow:
      if (value & kWindowDone) {
        // The bit the base stored is cleared at once; the bit is set again only when the new
        // window ends.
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
  // The knob flips a stored image byte, so both the sum and the comparison with firmware_ see the
  // change.
  if (corrupt_) SetReg(kImageStart, uint8_t(Reg(kImageStart) ^ 0x01));
  std::vector<uint8_t> received;
  uint16_t total = 0;
  for (uint32_t i = 0; i < length; ++i) {
    received.push_back(Reg(kImageStart + i));
    total = uint16_t(total + received.back());
  }
  // The last burst must also end exactly at the image's end: 100 bytes must end at 0x5164.
  imageGood_ = length != 0 && last.reg + last.data.size() == kImageStart + length && total == sum &&
               received == firmware_;
}

void Af9013Model::SetLock(bool locked) {
  // When unlocked, A, D and E are clear while B and C are set; locking inverts all five.
  SetBits(kLockA, 0x40, locked);
  SetBits(kLockB, 0x80, !locked);
  SetBits(kLockC, 0x40, !locked);
  SetBits(kLockD, 0x08, locked);
  SetBits(kLockE, 0x40, locked);
}

void Af9013Model::Later(SimTime delay, std::function<void()> action) {
  // Each stage's event is kept so StopAcquisition can cancel every pending stage, including stages
  // scheduled from inside other stages.
  acquisitionEvents_.push_back(After(delay, std::move(action)));
}

void Af9013Model::StopAcquisition() {
  for (EventId& id : acquisitionEvents_) Cancel(id);
  acquisitionEvents_.clear();
  Cancel(windowEvent_);
  SetLock(false);
}

void Af9013Model::StartAcquisition() {
  // Every restart first drops all flags and pending stages, and the attempt is counted even when
  // it leads nowhere.
  StopAcquisition();
  ++acquisitions_;
  auto mux = Received();
  // Each failed gate leaves the chip unlocked with nothing scheduled. An IF word of 0 skips the
  // spectrum test below.
  if (!mux || mux->station->levelDbuv < kWeakestSync || Knobs().neverLocks || !SetUpFault().empty()) return;
  if (mux->station->bandwidthHz != BandwidthMhz() * 1'000'000u) return;
  if (ListeningIf() != 0 && ListensInverted() != inverted_) return;
  if (std::llabs(mux->rfOffsetHz) > kCentreTolerance) return;
  // Between 12 and 20 dBuV the first three stages run, but the MPEG stage is never scheduled.
  const bool decodes = mux->station->levelDbuv >= kWeakestLock;
  const SimTime late = Knobs().lateLock;
  // The stages fall at 60, 120, 160 and 200 ms after the restart, each shifted by the same
  // lateLock.
  Later(kCarrierTime + late, [this] {
    SetBits(kLockB, 0x80, false);
    SetBits(kLockC, 0x40, false);
  });
  Later(kSymbolTime + late, [this] { SetBits(kLockA, 0x40, true); });
  Later(kTpsTime + late, [this] { SetBits(kLockD, 0x08, true); });
  if (!decodes) return;
  Later(kLockTime + late, [this] {
    SetBits(kLockE, 0x40, true);
    StartWindow();
    if (Knobs().lockDropsAfter == 0) return;
    // With a drop of 300 ms, TPS falls at 500 ms and MPEG at 540 ms after the restart; the 540 ms
    // step also cancels the running window.
    Later(Knobs().lockDropsAfter, [this] {
      SetBits(kLockD, 0x08, false);
      Later(kMpegDropTime, [this] {
        SetBits(kLockE, 0x40, false);
        Cancel(windowEvent_);
      });
    });
  });
}

void Af9013Model::StartWindow() {
  Cancel(windowEvent_);
  // With fixed counts, a window starts even without lock.
  if (!Locked() && !windowCounts_) return;  // no packets: the window never ends
  uint32_t packets = uint32_t(Reg(kPackets1)) << 8 | Reg(kPackets0);
  // A count of 0 means 10,000 packets, which is 600 ms at 60 us each.
  if (packets == 0) packets = kDefaultPackets;
  // The count is taken at the start, so changing 0xD386:0xD385 mid-window affects only the next
  // window.
  windowEvent_ = After(SimTime(packets) * kPacketTime, [this, packets] {
    windowEvent_ = 0;
    EndWindow(packets);
  });
}

void Af9013Model::EndWindow(uint32_t packets) {
  WindowCounts counts{0, packets, 0};
  if (windowCounts_) {
    // Fixed counts replace the computed ones entirely, including the packet count.
    counts = *windowCounts_;
  } else {
    // If lock is lost during the window, the window gives no result and the done bit stays clear.
    if (!Locked()) return;
    // The same law as the other DVB-T demodulators on the card.
    uint64_t vber = Tda10046Model::VberForLevel(InputLevel());
    // Worked example: a vber of 100 over 10,000 packets gives 100 * 10,000 * 1,632 / 10^7 = 163
    // bits, capped at 24 bits.
    counts.rawErrorBits =
        uint32_t(std::min<uint64_t>(vber * packets * kBitsPerPacket / 10'000'000, 0xFFFFFF));
  }
  ShowWindow(counts);
}

void Af9013Model::ShowWindow(const WindowCounts& counts) {
  // Counts are stored little-endian: packets and aborts in 16 bits, errors in 24; higher bits are
  // dropped.
  SetReg(kPackets0, uint8_t(counts.packets));
  SetReg(kPackets1, uint8_t(counts.packets >> 8));
  SetReg(kErrors0, uint8_t(counts.rawErrorBits));
  SetReg(kErrors1, uint8_t(counts.rawErrorBits >> 8));
  SetReg(kErrors2, uint8_t(counts.rawErrorBits >> 16));
  SetReg(kAborts0, uint8_t(counts.aborts));
  SetReg(kAborts1, uint8_t(counts.aborts >> 8));
  // The done bit is set last, after every counter has been written.
  SetBits(kWindow, kWindowDone, true);
}

}  // namespace sim
