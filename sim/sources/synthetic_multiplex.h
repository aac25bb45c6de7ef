// A transport stream a multiplex carries: one program, its picture and
// sound the station's coded program (coded_program.h) repeating for ever,
// with the program association and map tables and the service description
// (the service's name), and null packets filling the rest of the channel's
// bit rate.
//
// - Video (MPEG-2, PID kVideoPid) one PES packet per picture with its
//   presentation time; the first packet of each picture carries the clock
//   reference (so it comes every 40 ms, or 33 ms at 29.97 Hz).
// - Audio (MPEG-1 Layer II, PID kAudioPid) one PES packet per 24 ms frame.
// - Picture k leaves from k picture times on, audio frame j from j x 24 ms
//   + kAudioLead; both are presented kPresentationDelay after their own
//   time, so they stay in step however long the stream runs, and time
//   stamps, clock references and continuity counters run on across repeats.
// - The tables repeat every 100 ms. The stream's identity (transport stream
//   id, program number) follows from the multiplex's number.
//
// Packets come out in time order at the channel's rate: packet n leaves at
// n x 1504 / rate seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct CodedProgram;

class SyntheticMultiplex {
 public:
  static constexpr uint32_t kPacket = 188;
  static constexpr uint16_t kSdtPid = 0x11;
  static constexpr uint16_t kPmtPid = 0x100;
  static constexpr uint16_t kVideoPid = 0x101;
  static constexpr uint16_t kAudioPid = 0x102;
  static constexpr uint16_t kNullPid = 0x1FFF;
  static constexpr uint64_t kClock = 27'000'000;
  // Presentation follows a picture's (or frame's) own time by this much;
  // audio leaves this much before that.
  static constexpr uint64_t kPresentationDelay = kClock * 3 / 10;
  static constexpr uint64_t kAudioLead = kClock / 10;

  // `bitRate` bits per second (at least 1 Mbit/s: the program needs about
  // half of that); `service` names the program (empty: "Service <number>");
  // `sixtyHz`: the picture at 29.97 Hz (else 25 Hz).
  SyntheticMultiplex(uint32_t number, uint64_t bitRate, std::string service = {}, bool sixtyHz = false);

  uint16_t TransportStreamId() const { return uint16_t(number_); }
  uint16_t ProgramNumber() const { return uint16_t(number_ + 1); }
  uint16_t OriginalNetworkId() const { return 0x2000; }
  const std::string& ServiceName() const { return service_; }
  uint64_t BitRate() const { return bitRate_; }
  uint64_t PacketsSent() const { return sent_; }
  const CodedProgram& Program() const { return program_; }

  // The next packet.
  void Next(uint8_t* out);

  static uint32_t Crc32(const uint8_t* data, size_t length);

 private:
  struct Pes {
    std::vector<uint8_t> bytes;  // the whole PES packet
    size_t sent = 0;
    bool clock = false;  // the first packet carries the clock reference
    bool Empty() const { return sent >= bytes.size(); }
  };
  uint64_t TimeOf(uint64_t packet) const;  // 27 MHz ticks
  void Section(uint8_t* out, uint16_t pid, uint8_t* cc, const std::vector<uint8_t>& section);
  std::vector<uint8_t> Pat() const;
  std::vector<uint8_t> Pmt() const;
  std::vector<uint8_t> Sdt() const;
  static void QueuePes(Pes* pes, uint8_t streamId, uint64_t pts, const std::vector<uint8_t>& payload);
  // One packet of `pes` on `pid`; the clock reference `now` in the first
  // one when the PES asks for it.
  void PesPacket(uint8_t* out, uint16_t pid, uint8_t* cc, Pes* pes, uint64_t now);
  uint64_t PictureTicks(uint64_t picture) const;

  uint32_t number_;
  uint64_t bitRate_;
  std::string service_;
  const CodedProgram& program_;
  uint64_t sent_ = 0;
  uint64_t nextTables_ = 0;
  int tablesDue_ = 0;  // of PAT, PMT, SDT still to send in this round
  uint64_t pictures_ = 0, audioFrames_ = 0;
  Pes video_, audio_;
  uint8_t patCc_ = 0, pmtCc_ = 0, sdtCc_ = 0, videoCc_ = 0, audioCc_ = 0;
};

}  // namespace sim
