// The separate FM receiver chip some TDA18271 boards carry, as its I2C slave
// sees it: a 7-byte write tunes it (bytes 1-2: bits 5-0 and 7-0 of the 14-bit
// PLL word N, the frequency N * 8,192 - 225,000 Hz, with bit 7 of byte 1
// set); a 12-byte read returns its status, whose tenth byte has its level in
// bits 7-4 (0xA0 or more: tuned to a scene FM station at a usable level) and
// bit 2 set for stereo. No sub-address.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/bridge/i2c_bus.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class FmReceiverModel : public I2cSlave {
 public:
  static constexpr uint32_t kTuneBytes = 7;
  static constexpr uint32_t kStatusBytes = 12;
  static constexpr Hz kCaptureHz = 100'000;
  static constexpr double kWeakestLevel = 20.0;  // dBuV
  static constexpr uint8_t kStereoBit = 0x04;

  FmReceiverModel(uint8_t address, const RfScene& scene) : I2cSlave(address), scene_(scene) {}

  // The frequency of the last complete tune write.
  std::optional<Hz> Tuned() const { return tuned_; }
  const std::vector<std::vector<uint8_t>>& Writes() const { return writes_; }
  // The status byte 9 for the current tuning.
  uint8_t LevelByte() const;

  bool OnStart(bool read) override;
  bool OnWrite(uint8_t byte) override;
  uint8_t OnRead(bool masterAcks) override;
  void OnStop() override;

 private:
  const RfScene& scene_;
  std::optional<Hz> tuned_;
  std::vector<uint8_t> message_;
  std::vector<std::vector<uint8_t>> writes_;
  bool reading_ = false;
  uint32_t readIndex_ = 0;
};

}  // namespace sim
