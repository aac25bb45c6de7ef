// A transport stream a multiplex carries: the program association and map
// tables, one program whose audio PID also carries the clock reference, and
// null packets filling the rest of the channel's bit rate. The audio is
// MPEG-1 Layer II, 48 kHz, 128 kbit/s stereo, silent (every allocation zero),
// in one PES packet per frame with its presentation time. Continuity counters
// run per PID; the tables repeat every 100 ms; the stream's identity (its
// transport stream id and program number) follows from the multiplex's
// number. Packets come out in time order at the channel's rate: packet n
// leaves at n x 1504 / rate seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class SyntheticMultiplex {
 public:
  static constexpr uint32_t kPacket = 188;
  static constexpr uint16_t kPmtPid = 0x100;
  static constexpr uint16_t kAudioPid = 0x101;
  static constexpr uint16_t kNullPid = 0x1FFF;
  static constexpr uint32_t kAudioFrameBytes = 384;  // 1152 samples at 128 kbit/s
  static constexpr uint64_t kClock = 27'000'000;

  // `bitRate` bits per second (at least 1 Mbit/s).
  SyntheticMultiplex(uint32_t number, uint64_t bitRate);

  uint16_t TransportStreamId() const { return uint16_t(number_); }
  uint16_t ProgramNumber() const { return uint16_t(number_ + 1); }
  uint64_t BitRate() const { return bitRate_; }
  uint64_t PacketsSent() const { return sent_; }

  // The next packet.
  void Next(uint8_t* out);

  static uint32_t Crc32(const uint8_t* data, size_t length);

 private:
  uint64_t TimeOf(uint64_t packet) const;  // 27 MHz ticks
  void Section(uint8_t* out, uint16_t pid, const std::vector<uint8_t>& section);
  void QueueAudioFrame(uint64_t at);

  uint32_t number_;
  uint64_t bitRate_;
  uint64_t sent_ = 0;
  uint64_t nextTables_ = 0;
  bool pmtDue_ = false;
  uint64_t audioFrames_ = 0;
  std::vector<uint8_t> pes_;  // the audio PES still to send
  size_t pesSent_ = 0;
  bool pesStart_ = false;
  uint8_t cc_[3] = {};  // PAT, PMT, audio
};

}  // namespace sim
