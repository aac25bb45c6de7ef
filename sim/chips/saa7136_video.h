// The SAA7136's video side as a block hosted by the chip (Saa7136::Host): what
// signal each analog input carries and what the decoder's detection registers
// make of it.
//
// - The input the decoder looks at: the input-mode code in 0x040 bits 5:0,
//   unless output 1's source (0x4D0 bits 2:0) is one of the two external
//   ports (2 or 3), or is the port selector (4) with 0x181 bits 1:0 naming
//   one of them.
// - SD detection (0x0E7 bit 0 clear): 0x0CF bits 1:0 read 01 while locked on
//   a signal with colour, 00 while locked without colour, 10 without lock;
//   bit 2 is plain storage. 0x0CE reads FIDT << 5 | ACSTD << 2 | DCSTD of the
//   locked signal. Without lock the colour bits read 0 and FIDT the field
//   rate the decoder last locked to: its sync runs free at that rate (and
//   the fields keep coming) until it locks on another.
// - HD detection (0x0E7 bit 0 set, bits 5:4 the mode: 0 HD0, 1 1080i, 2 or 3
//   720p): when the input carries an HD signal of a format the mode finds,
//   0x0EC reads bit 0 (ready) and bit 5 (60 Hz fields) and 0x0EB bits 5:3 the
//   format; otherwise both read 0. Which formats each mode finds is a model
//   setting (every format by default).
// - Changes of what the registers show raise the chip's interrupt sources:
//   SD lock (group 4 bit 5), field rate (group 4 bit 6), colour standard
//   (group 4 bits 9) and HD ready (group 3 bit 1), in either direction.
// - Line count (0x074 bits 3:0 = bits 9:6, 0x075 bits 7:2 = bits 5:0) and
//   field information (0x07D) are set by tests; every other video register is
//   the chip's plain storage, and a knob wipes them all (as a power loss
//   would) so that restores can be checked.
//
// Writes to the detection-mode registers 0x0E6 and 0x0E7 are logged with the
// time they reached the chip.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/chips/saa7136.h"
#include "sim/chips/timed_register_chip.h"

namespace sim {

class Saa7136Video : public RegisterRange {
 public:
  // --- Registers, in the chip's names ------------------------------------
  static constexpr uint16_t kTransportMode = 0x018;
  static constexpr uint16_t kInputMode = 0x040;
  static constexpr uint8_t kInputModeCode = 0x3F;
  static constexpr uint16_t kLineCountHigh = 0x074;  // bits 3:0
  static constexpr uint16_t kLineCountLow = 0x075;   // bits 7:2
  static constexpr uint16_t kFieldInfo = 0x07D;
  static constexpr uint16_t kSdStandard = 0x0CE;  // read-only
  static constexpr uint8_t kSdFidt = 0x20;        // 60 Hz fields
  static constexpr uint16_t kSdStatus = 0x0CF;    // bits 1:0 read-only
  static constexpr uint8_t kSdLockedColour = 0x01, kSdNoLock = 0x02, kSdStatusLive = 0x03;
  static constexpr uint16_t kDetectControl = 0x0E6;
  static constexpr uint16_t kDetectMode = 0x0E7;
  static constexpr uint8_t kDetectHd = 0x01;
  static constexpr uint16_t kHdFormat = 0x0EB;  // bits 5:3, read-only
  static constexpr uint16_t kHdStatus = 0x0EC;  // read-only
  static constexpr uint8_t kHdReady = 0x01, kHdSixtyHz = 0x20;
  static constexpr uint16_t kPortSelect = 0x181;    // bits 1:0
  static constexpr uint16_t kOutputSource = 0x4D0;  // bits 2:0: output 1
  static constexpr uint8_t kSourcePortSelector = 4;

  // Interrupt sources.
  static constexpr uint32_t kSdtvGroup = 4, kSdLockBit = 5, kFieldRateBit = 6, kColourStdBit = 9;
  static constexpr uint32_t kHdtvGroup = 3, kHdReadyBit = 1;

  // An input as the chip tells them apart: an analog input-mode code (0-63)
  // or one of the two external ports.
  using Input = uint32_t;
  static constexpr Input AnalogInput(uint8_t inputModeCode) { return inputModeCode & kInputModeCode; }
  static constexpr Input kExternalPort2 = 0x102, kExternalPort3 = 0x103;

  struct Signal {
    enum class Kind : uint8_t { None, Sd, Hd };
    Kind kind = Kind::None;
    bool sixtyHz = false;  // field rate
    uint8_t acstd = 0;     // SD: 3 bits
    uint8_t dcstd = 0;     // SD: 2 bits
    bool colour = true;    // SD: locked with colour
    uint8_t format = 0;    // HD: the 3-bit format the chip reports
    static Signal NoSignal() { return {}; }
    static Signal Sd(bool sixtyHz, uint8_t acstd, uint8_t dcstd, bool colour = true) {
      return {Kind::Sd, sixtyHz, uint8_t(acstd & 7), uint8_t(dcstd & 3), colour, 0};
    }
    static Signal Hd(uint8_t format, bool sixtyHz) {
      return {Kind::Hd, sixtyHz, 0, 0, true, uint8_t(format & 7)};
    }
  };

  enum class DetectMode : uint8_t { Sd, Hd0, Hd1080i, Hd720p };
  struct DetectWrite {
    SimTime at;
    uint16_t reg;
    uint8_t value;
    DetectMode mode;  // what the chip detects after the write
  };

  // Hosts itself on `chip`; `clock` stamps the detection-mode log.
  Saa7136Video(Saa7136& chip, ICardHost& clock);

  // RegisterRange: the live and the watched registers.
  bool Covers(uint32_t reg) const override;
  uint8_t Read(uint32_t reg) override;
  void Write(uint32_t reg, uint8_t value) override;

  // --- Knobs -------------------------------------------------------------
  // What `input` carries from now on.
  void SetSignal(Input input, Signal signal);
  // Formats (bit f for format f) that an HD mode finds.
  void SetHdModeFinds(DetectMode mode, uint8_t formats);
  void SetLineCount(uint16_t lines);
  void SetFieldInfo(uint8_t value);
  // Every video register the driver programs takes `fill`, the detection
  // registers follow, and no source is raised.
  void WipeVideoRegisters(uint8_t fill);
  // The registers the wipe covers, in ascending order.
  static std::vector<uint16_t> VideoRegisters();

  // --- Observation ---------------------------------------------------------
  Input CurrentInput() const;
  // Whether the SD path is locked now, and the field rate its fields come
  // at (the locked signal's, else the free-running one).
  bool SdLocked() const { return !(status_.sdStatus & kSdNoLock); }
  bool FieldsAtSixtyHz() const { return (status_.sdStandard & kSdFidt) != 0; }
  DetectMode Mode() const;
  const std::vector<DetectWrite>& DetectWrites() const { return detectWrites_; }
  void ClearDetectWrites() { detectWrites_.clear(); }
  // Sources raised so far: (group, bit) in order.
  const std::vector<std::pair<uint32_t, uint32_t>>& Raised() const { return raised_; }
  void ClearRaised() { raised_.clear(); }

 private:
  struct Status {
    uint8_t sdStatus = kSdNoLock;  // bits 1:0 of 0x0CF
    uint8_t sdStandard = 0;
    uint8_t hdStatus = 0;
    uint8_t hdFormat = 0;
    bool operator==(const Status&) const = default;
  };
  Status Compute() const;
  // Brings the live registers up to date and raises the sources of what
  // changed (unless `quiet`).
  void Evaluate(bool quiet = false);
  void Raise(uint32_t group, uint32_t bit);

  Saa7136& chip_;
  ICardHost& clock_;
  std::map<Input, Signal> signals_;
  std::array<uint8_t, 4> finds_;
  Status status_;
  // The field rate of the last SD lock: the free-running rate.
  bool freeRunSixtyHz_ = false;
  std::vector<DetectWrite> detectWrites_;
  std::vector<std::pair<uint32_t, uint32_t>> raised_;
};

}  // namespace sim
