/*
 * An I2C slave that turns register/value writes into a register image and a local-oscillator
 * setting on the signal path. Each write transfer opens a Frame. OnWrite pairs up the bytes and,
 * at the end mark, applies the pairs if there are few enough. EndFrame runs at the next start or
 * stop and counts any breach. Apply then publishes the LO, or standby, from the image through
 * ChannelHz.
 */
#include "sim/chips/silicon_tuner134.h"

namespace sim {

SiliconTuner134Model::SiliconTuner134Model(uint8_t address, ICardHost& clock, SignalPath& path)
    : I2cSlave(address), clock_(clock), path_(path) {}

// A start that arrives mid-frame closes the old frame first. A read start opens no frame, and
// reads always return 0.
bool SiliconTuner134Model::OnStart(bool read) {
  if (inFrame_) EndFrame();
  if (read) return true;
  inFrame_ = true;
  haveRegister_ = false;
  trailing_ = false;
  frames_.push_back({clock_.Now(), {}, false});
  return true;
}

bool SiliconTuner134Model::OnWrite(uint8_t byte) {
  Frame& frame = frames_.back();
  if (frame.ended) {
    trailing_ = true;  // bytes after the end mark
    return true;
  }
  // While a register waits for its value, 0xFE is stored as that value and does not end the frame.
  if (haveRegister_) {
    frame.pairs.push_back({pendingRegister_, byte});
    haveRegister_ = false;
    return true;
  }
  if (byte != kEndMark) {
    pendingRegister_ = byte;
    haveRegister_ = true;
    return true;
  }
  frame.ended = true;
  // The frame is applied here, before any trailing bytes come in. So a frame that later gains
  // bytes after the mark still changes the image, although EndFrame counts it as a breach.
  if (frame.pairs.size() <= kMaxPairs) Apply(frame);
  return true;
}

uint8_t SiliconTuner134Model::OnRead(bool) {
  return 0;
}

void SiliconTuner134Model::OnStop() {
  if (inFrame_) EndFrame();
}

void SiliconTuner134Model::Apply(const Frame& frame) {
  for (const auto& [reg, value] : frame.pairs) image_[reg] = value;
  std::optional<Hz> channel = ChannelHz();
  // Apply runs after every applied frame. A held synthesiser or a band with no divider therefore
  // switches the path to standby.
  if (Running() && channel)
    path_.SetLocalOscillator(*channel + kIfHz, clock_.Now());
  else
    path_.SetStandby(clock_.Now());
}

void SiliconTuner134Model::EndFrame() {
  inFrame_ = false;
  const Frame& frame = frames_.back();
  if (!frame.ended || trailing_ || frame.pairs.size() > kMaxPairs) ++breaches_;
}

std::optional<Hz> SiliconTuner134Model::ChannelHz() const {
  uint32_t band = (image_[69] >> 2) & 7;
  bool lowDivider = image_[111] & 0x10;  // register 111 bit 4
  bool quarter = image_[111] & 0x20;     // register 111 bit 5
  uint32_t g = 0;
  switch (band) {
    case 1:
      g = lowDivider ? 64 : 32;
      break;
    case 2:
      g = 16;
      break;
    case 4:
      g = 8;
      break;
    case 0:
      g = quarter ? 4 : 8;
      break;
    default:
      return std::nullopt;
  }
  uint32_t n = image_[14] & 0x7F;
  // Worked example: N 29, with register 15 = 0xA0 and 16 = 17 = 0. That gives F = 0xA0 << 10 =
  // 163840, and G = 4 from band 0 with bit 5. So (29 + 0.625) x 64 / 4 = 474 MHz.
  uint32_t f = ((image_[17] >> 6) & 3) | (uint32_t(image_[16]) << 2) | (uint32_t(image_[15]) << 10);
  double mhz = (double(n) + double(f) / 262144.0) * 64.0 / double(g);
  return Hz(mhz * 1e6 + 0.5);
}

}  // namespace sim
