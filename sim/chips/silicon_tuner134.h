// The silicon tuner of front-end module 134 as its I2C slave sees it: a
// write carries (register, value) pairs ended by 0xFE, at most nine pairs to
// a transfer; the pairs go into the register image when the end mark
// arrives. Bytes after the end mark, a frame without one (nothing of it is
// taken) and frames of more than nine pairs (not taken either) are
// protocol breaches.
//
// Register 9 bit 6 runs the synthesiser (0xF3) or holds it while it is
// programmed (0xB1). Running, the tuner publishes on the signal path the LO
// that puts the channel it is tuned to at its 4.57 MHz IF: the channel is
// (N + F / 2^18) x 64 MHz / G, with N in register 14 bits 0-6, F (18 bits)
// in registers 15, 16 and 17 bits 6-7, and the divider G from the band bits
// (register 69 bits 2-4, register 111 bits 4 and 5).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/bridge/i2c_bus.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class SiliconTuner134Model : public I2cSlave {
 public:
  static constexpr uint8_t kEndMark = 0xFE;
  static constexpr uint32_t kMaxPairs = 9;
  static constexpr uint8_t kControl = 9;
  static constexpr uint8_t kSynthRunning = 0x40;
  static constexpr Hz kIfHz = 4'570'000;

  struct Frame {
    SimTime at = 0;
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    bool ended = false;  // the end mark came
  };

  SiliconTuner134Model(uint8_t address, ICardHost& clock, SignalPath& path);

  uint8_t Reg(uint8_t reg) const { return image_[reg]; }
  const std::vector<Frame>& Frames() const { return frames_; }
  void ClearFrames() { frames_.clear(); }
  uint32_t ProtocolBreaches() const { return breaches_; }
  // The channel the registers give (whether or not the synthesiser runs).
  std::optional<Hz> ChannelHz() const;
  bool Running() const { return image_[kControl] & kSynthRunning; }

  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override;

 private:
  void EndFrame();
  void Apply(const Frame& frame);

  ICardHost& clock_;
  SignalPath& path_;
  uint8_t image_[256] = {};
  std::vector<Frame> frames_;
  bool inFrame_ = false;
  bool haveRegister_ = false;
  bool trailing_ = false;
  uint8_t pendingRegister_ = 0;
  uint32_t breaches_ = 0;
};

}  // namespace sim
