/*
 * Models the FM receiver as an I2C slave. Each write message is gathered until a stop or a
 * repeated start closes it, then kept in the write log, and a complete tune message sets the
 * tuning. Reads stream a status in which only the tenth byte carries data, taken from the first FM
 * station the scene lists within capture range.
 */
#include "sim/chips/fm_receiver.h"

#include <algorithm>

namespace sim {

uint8_t FmReceiverModel::LevelByte() const {
  if (!tuned_) return 0;
  auto near = scene_.Near(*tuned_, kCaptureHz, {RfKind::Fm});
  if (near.empty() || near.front()->levelDbuv < kWeakestLevel) return 0x10;
  const Station* s = near.front();
  // Example: a station at 60 dBuV gives 0xA + int(40 / 20) = 0xC, so 0xC0, or 0xC4 in stereo;
  // levels past 120 dBuV stay at 0xF.
  const uint8_t level = uint8_t(std::clamp(0xA + int((s->levelDbuv - kWeakestLevel) / 20.0), 0xA, 0xF));
  return uint8_t((level << 4) | (s->fmStereo ? kStereoBit : 0));
}

bool FmReceiverModel::OnStart(bool read) {
  // A repeated start closes the pending write first, so it is logged and tunes before the new
  // message begins.
  OnStop();
  reading_ = read;
  readIndex_ = 0;
  message_.clear();
  return true;
}

bool FmReceiverModel::OnWrite(uint8_t byte) {
  message_.push_back(byte);
  return true;
}

uint8_t FmReceiverModel::OnRead(bool masterAcks) {
  (void)masterAcks;
  const uint32_t i = readIndex_++;
  return i == 9 ? LevelByte() : 0;
}

void FmReceiverModel::OnStop() {
  if (!reading_ && !message_.empty()) {
    writes_.push_back(message_);
    if (message_.size() == kTuneBytes && (message_[1] & 0x80) != 0) {
      // Bit 6 of byte 1 is dropped. Example: 0xAF, 0xFF give N = 0x2FFF = 12,287, and 12,287 *
      // 8,192 - 225,000 = 100,430,104 Hz.
      const uint32_t n = (uint32_t(message_[1] & 0x3F) << 8) | message_[2];
      tuned_ = Hz(n) * 8192 - 225'000;
    }
  }
  message_.clear();
  reading_ = false;
}

}  // namespace sim
