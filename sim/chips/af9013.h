// The AF9013 DVB-T demodulator as its I2C slave sees it: 8-bit registers at
// 16-bit addresses, every write message framed [address high, address low,
// command, data...] and every read a separate read transfer from the address
// a command-0x00 frame set.
//
// - Commands: 0x00 sets the address for a read; 0x01 writes one byte, after
//   which the chip is busy for a while (0xC913 bit 2; a knob keeps it busy);
//   0x41 writes one byte and 0x43 + (n - 1) * 4 writes n bytes from the
//   address on; bit 7 marks the last burst of a download. A frame whose
//   length field disagrees with its data is counted as a framing error.
// - Firmware: sum high, sum low, length high, length low at 0x50FC, the image
//   from 0x5100 on, the last burst marked. 0xE205 bit 0 then starts the boot:
//   0x98BE bit 2 comes after the boot time, bit 3 with it only when the
//   length and the 16-bit sum match the bytes received and the image is the
//   installed one.
// - IF word 0xD142 (bits 0-6):0xD141:0xD140, bandwidth code 0xD3C1 bits 2-3
//   (6, 7, 8 MHz). A word below 0x400000 listens at IF = word * 20.48 MHz /
//   2^23 with the spectrum inverted, a word from 0x400000 on at (0x800000 -
//   word) * 20.48 MHz / 2^23 upright; the scene's tuner inverts, so the chip
//   locks only with the inverted word (a setting says otherwise).
// - Set-up: the chip demodulates only with its set-up in place
//   (SetUpNeeds(): the registers of the initialisation with the bits that
//   matter, the known opening rows of its tables among them), the
//   crystal word 0xD182:0xD181:0xD180 = 0xA3D70A, the IF word's copy
//   0x9BE9:0x9BE8:0x9BE7 equal to it and 0x9BEC:0x9BEB:0x9BEA the word of the
//   same IF with the other spectrum, and the six coefficient words
//   0xAE00-0xAE17 of the bandwidth in 0xD3C1; an acquisition started
//   otherwise never locks.
// - Acquisition: a write to 0xFFFF (re)starts it once the firmware runs.
//   Receiving a multiplex, the chip clears 0xD333 bit 7 and 0xD334 bit 6 when
//   it has found the carrier, then sets 0xD1A0 bit 6 (its AGC and symbol
//   lock), 0xD330 bit 3 (TPS lock) and at the lock time 0xD507 bit 6 (MPEG
//   lock). A multiplex too weak to decode gets the first three, never the
//   MPEG lock. 0xD1A0 bit 6 follows the input as it is read; a lock lost to
//   the knob drops the TPS lock first and the MPEG lock 40 ms later.
// - Statistics: a window of the packets in 0xD386:0xD385 starts at lock and
//   whenever 0xD391 bit 4 is written (which clears the bit); when it is over,
//   0xD391 bit 4 is set with packets in 0xD386:0xD385, aborted packets in
//   0xD38B:0xD38A and error bits (64 for each aborted packet besides) in
//   0xD389:0xD388:0xD387, at the rate the level gives. Without lock a window
//   never ends. 0x9BBC bit 0 is set while nothing is received; the AGC words
//   0xD00B:0xD00A and 0xD00D:0xD00C (10 bits signed) and the level 0xD07D
//   follow the input.
//
// Knobs: never boots, never locks, no signal, late lock, lock that drops; plus a busy bit that
// stays set, a corrupted download, and fixed window counts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/chips/timed_register_chip.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class Af9013Model : public TimedRegisterChip {
 public:
  static constexpr uint32_t kBusy = 0xC913;
  static constexpr uint8_t kBusyBit = 0x04;
  static constexpr uint32_t kHeader = 0x50FC;
  static constexpr uint32_t kImageStart = 0x5100;
  static constexpr uint32_t kBootStart = 0xE205;
  static constexpr uint32_t kBootState = 0x98BE;
  static constexpr uint8_t kBooted = 0x04, kImageGood = 0x08;
  static constexpr uint32_t kIf0 = 0xD140, kIf1 = 0xD141, kIf2 = 0xD142;
  static constexpr uint32_t kIfCopy0 = 0x9BE7, kIfOpposite0 = 0x9BEA;
  static constexpr uint32_t kCoefficients0 = 0xAE00;
  static constexpr uint32_t kBandwidth = 0xD3C1;
  static constexpr uint32_t kRestart = 0xFFFF;
  static constexpr uint32_t kLockA = 0xD1A0, kLockB = 0xD333, kLockC = 0xD334, kLockD = 0xD330,
                            kLockE = 0xD507;
  static constexpr uint32_t kWindow = 0xD391;
  static constexpr uint8_t kWindowDone = 0x10;
  static constexpr uint32_t kPackets0 = 0xD385, kPackets1 = 0xD386;
  static constexpr uint32_t kErrors0 = 0xD387, kErrors1 = 0xD388, kErrors2 = 0xD389;
  static constexpr uint32_t kAborts0 = 0xD38A, kAborts1 = 0xD38B;
  static constexpr uint32_t kNothing = 0x9BBC;
  static constexpr uint32_t kAgcR0 = 0xD00A, kAgcR1 = 0xD00B, kAgcI0 = 0xD00C, kAgcI1 = 0xD00D;
  static constexpr uint32_t kAgcLevel = 0xD07D;

  static constexpr Hz kCrystalHz = 20'480'000;
  static constexpr SimTime kBootTime = 30 * kMs;
  static constexpr SimTime kLockTime = 200 * kMs;
  static constexpr SimTime kPacketTime = 60'000;  // 60 us: a 10,000-packet window takes 600 ms
  static constexpr uint32_t kDefaultPackets = 10'000;
  static constexpr uint32_t kBitsPerPacket = 1'632;
  static constexpr double kWeakestLock = 20.0;  // dBuV
  static constexpr double kWeakestSync = 12.0;  // dBuV: synchronised, no MPEG lock
  static constexpr SimTime kCarrierTime = 60 * kMs, kSymbolTime = 120 * kMs, kTpsTime = 160 * kMs;
  static constexpr SimTime kMpegDropTime = 40 * kMs;
  static constexpr Hz kCentreTolerance = 40'000;

  struct Frame {
    SimTime at = 0;
    uint32_t reg = 0;
    uint8_t command = 0;
    std::vector<uint8_t> data;
  };
  struct WindowCounts {
    uint32_t rawErrorBits;  // as the chip shows them, aborted packets' 64 bits included
    uint32_t packets;
    uint32_t aborts;
  };

  Af9013Model(uint8_t address, ICardHost& clock, SignalPath& path);

  // A register the set-up must leave with `value` in the bits of `mask`.
  struct SetUpNeed {
    uint16_t reg;
    uint8_t mask;
    uint8_t value;
  };
  static const std::vector<SetUpNeed>& SetUpNeeds();
  // What keeps the chip from demodulating now ("" when nothing does).
  std::string SetUpFault() const;
  // The IF word the chip expects for an IF and spectrum (its own arithmetic).
  static uint32_t IfWordFor(Hz ifHz, bool inverted);

  void InstallFirmware(std::vector<uint8_t> image) { firmware_ = std::move(image); }
  void SetBusyStuck(bool stuck) { busyStuck_ = stuck; }
  // One byte of the received image is changed before the sum is checked.
  void CorruptDownload(bool on) { corrupt_ = on; }
  // Windows end with these counts instead of the level's (also without lock).
  void SetWindowCounts(std::optional<WindowCounts> counts) { windowCounts_ = counts; }
  // Which spectrum the tuner in front delivers (inverted by default).
  void SetSpectrumInverted(bool inverted) { inverted_ = inverted; }
  // A window is over now with these counts.
  void ShowWindow(const WindowCounts& counts);

  const std::vector<Frame>& Frames() const { return frames_; }
  void ClearFrames() { frames_.clear(); }
  size_t FramingErrors() const { return framingErrors_; }
  uint32_t BusyReads() const { return busyReads_; }
  bool FirmwareRunning() const { return Reg(kBootState) & kImageGood; }
  // The MPEG lock: the chip delivers packets.
  bool Locked() const { return Reg(kLockE) & 0x40; }
  uint32_t Acquisitions() const { return acquisitions_; }
  uint32_t IfWord() const;
  Hz ListeningIf() const;
  bool ListensInverted() const;
  uint32_t BandwidthMhz() const;
  // The level the chip sees at its IF (the noise floor when nothing).
  double InputLevel() const;
  // The AGC level byte 0xD07D for an input level.
  static uint8_t AgcLevelFor(double levelDbuv);

  using TimedRegisterChip::OnRead;
  using TimedRegisterChip::OnWrite;
  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;

 protected:
  void WriteAt(uint32_t reg, uint8_t value) override;
  void MessageEnded(const Transaction& message) override;

 private:
  std::optional<SignalPath::Reception> Received() const;
  void DownloadEnded(const Frame& last);
  void StartAcquisition();
  void StopAcquisition();
  void SetLock(bool locked);
  void Later(SimTime delay, std::function<void()> action);
  void StartWindow();
  void EndWindow(uint32_t packets);

  SignalPath& path_;
  std::vector<uint8_t> firmware_;
  bool busyStuck_ = false;
  bool corrupt_ = false;
  bool inverted_ = true;
  bool imageGood_ = false;
  std::optional<WindowCounts> windowCounts_;
  std::vector<Frame> frames_;
  size_t framingErrors_ = 0;
  uint32_t busyReads_ = 0;
  uint32_t acquisitions_ = 0;
  // The write message in progress.
  bool reading_ = false;
  uint32_t messageBytes_ = 0;
  uint8_t command_ = 0;
  bool restartPending_ = false;
  bool windowPending_ = false;
  EventId bootEvent_ = 0;
  std::vector<EventId> acquisitionEvents_;
  EventId windowEvent_ = 0;
};

}  // namespace sim
