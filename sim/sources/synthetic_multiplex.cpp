#include "sim/sources/synthetic_multiplex.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr uint64_t kTablePeriod = SyntheticMultiplex::kClock / 10;
// 1152 samples at 48 kHz: 24 ms.
constexpr uint64_t kAudioFramePeriod = SyntheticMultiplex::kClock * 1152 / 48000;
// Presentation leaves the decoder this much time after the clock reference.
constexpr uint64_t kPresentationDelay = SyntheticMultiplex::kClock / 10;

}  // namespace

uint32_t SyntheticMultiplex::Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

SyntheticMultiplex::SyntheticMultiplex(uint32_t number, uint64_t bitRate)
    : number_(number), bitRate_(std::max<uint64_t>(bitRate, 1'000'000)) {}

uint64_t SyntheticMultiplex::TimeOf(uint64_t packet) const {
  const unsigned __int128 bits = (unsigned __int128)packet * kPacket * 8 * kClock;
  return uint64_t(bits / bitRate_);
}

void SyntheticMultiplex::Section(uint8_t* out, uint16_t pid, const std::vector<uint8_t>& body) {
  uint8_t& cc = cc_[pid == 0 ? 0 : 1];
  out[0] = 0x47;
  out[1] = uint8_t(0x40 | pid >> 8);  // payload unit start
  out[2] = uint8_t(pid);
  out[3] = uint8_t(0x10 | cc);
  cc = (cc + 1) & 0xF;
  out[4] = 0;  // pointer field
  std::memcpy(out + 5, body.data(), body.size());
  const uint32_t crc = Crc32(body.data(), body.size());
  uint8_t* tail = out + 5 + body.size();
  tail[0] = uint8_t(crc >> 24);
  tail[1] = uint8_t(crc >> 16);
  tail[2] = uint8_t(crc >> 8);
  tail[3] = uint8_t(crc);
  std::memset(tail + 4, 0xFF, kPacket - (5 + body.size() + 4));
}

void SyntheticMultiplex::QueueAudioFrame(uint64_t at) {
  const uint64_t pts = (at + kPresentationDelay) / 300;
  pes_.assign({0x00, 0x00, 0x01, 0xC0, 0, 0, 0x80, 0x80, 0x05});
  const uint32_t length = 3 + 5 + kAudioFrameBytes;
  pes_[4] = uint8_t(length >> 8);
  pes_[5] = uint8_t(length);
  pes_.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
  pes_.push_back(uint8_t(pts >> 22));
  pes_.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
  pes_.push_back(uint8_t(pts >> 7));
  pes_.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
  // Layer II, no CRC, 128 kbit/s, 48 kHz, stereo; every allocation zero.
  const size_t frame = pes_.size();
  pes_.resize(frame + kAudioFrameBytes, 0);
  pes_[frame] = 0xFF;
  pes_[frame + 1] = 0xFD;
  pes_[frame + 2] = 0x84;
  pes_[frame + 3] = 0x00;
  pesSent_ = 0;
  pesStart_ = true;
}

void SyntheticMultiplex::Next(uint8_t* out) {
  const uint64_t now = TimeOf(sent_++);
  if (pmtDue_) {
    pmtDue_ = false;
    const uint16_t program = ProgramNumber();
    Section(out, kPmtPid,
            {0x02, 0xB0, 0x12, uint8_t(program >> 8), uint8_t(program), 0xC1, 0x00, 0x00,
             uint8_t(0xE0 | kAudioPid >> 8), uint8_t(kAudioPid), 0xF0, 0x00,  // PCR PID, no descriptors
             0x03, uint8_t(0xE0 | kAudioPid >> 8), uint8_t(kAudioPid), 0xF0, 0x00});
    return;
  }
  if (now >= nextTables_) {
    nextTables_ += kTablePeriod;
    pmtDue_ = true;
    const uint16_t ts = TransportStreamId(), program = ProgramNumber();
    Section(out, 0,
            {0x00, 0xB0, 0x0D, uint8_t(ts >> 8), uint8_t(ts), 0xC1, 0x00, 0x00, uint8_t(program >> 8),
             uint8_t(program), uint8_t(0xE0 | kPmtPid >> 8), uint8_t(kPmtPid)});
    return;
  }
  if (pes_.empty() && now >= audioFrames_ * kAudioFramePeriod) {
    QueueAudioFrame(audioFrames_++ * kAudioFramePeriod);
  }
  if (!pes_.empty()) {
    out[0] = 0x47;
    out[1] = uint8_t((pesStart_ ? 0x40 : 0) | kAudioPid >> 8);
    out[2] = uint8_t(kAudioPid);
    uint8_t& cc = cc_[2];
    size_t header = 4;
    // The first packet of each frame carries the clock reference; the last
    // is padded by stuffing in its adaptation field.
    size_t afLength = 0;  // bytes after the length byte
    const size_t left = pes_.size() - pesSent_;
    if (pesStart_) afLength = 7;
    size_t room = kPacket - header - (afLength ? 1 + afLength : 0);
    if (left < room) {
      const size_t stuffing = room - left;
      if (afLength == 0) {
        afLength = stuffing - 1;  // one byte goes to the length itself
      } else {
        afLength += stuffing;
      }
      room = left;
    }
    const bool adaptation = pesStart_ || afLength > 0 || left < kPacket - header;
    out[3] = uint8_t((adaptation ? 0x30 : 0x10) | cc);
    cc = (cc + 1) & 0xF;
    size_t at = header;
    if (adaptation) {
      out[at++] = uint8_t(afLength);
      if (afLength > 0) {
        const size_t start = at;
        out[at++] = pesStart_ ? 0x10 : 0x00;  // PCR flag
        if (pesStart_) {
          const uint64_t base = now / 300, ext = now % 300;
          out[at++] = uint8_t(base >> 25);
          out[at++] = uint8_t(base >> 17);
          out[at++] = uint8_t(base >> 9);
          out[at++] = uint8_t(base >> 1);
          out[at++] = uint8_t((base & 1) << 7 | 0x7E | ext >> 8);
          out[at++] = uint8_t(ext);
        }
        std::memset(out + at, 0xFF, start + afLength - at);
        at = start + afLength;
      }
    }
    std::memcpy(out + at, pes_.data() + pesSent_, kPacket - at);
    pesSent_ += kPacket - at;
    pesStart_ = false;
    if (pesSent_ >= pes_.size()) pes_.clear();
    return;
  }
  out[0] = 0x47;
  out[1] = uint8_t(kNullPid >> 8);
  out[2] = uint8_t(kNullPid);
  out[3] = 0x10;
  std::memset(out + 4, 0xFF, kPacket - 4);
}

}  // namespace sim
