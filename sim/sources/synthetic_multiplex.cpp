/*
 * Builds a transport stream one 188-byte packet at a time. Next turns the packet count into a 27
 * MHz time through the bit rate. It then sends, in this order of priority, a due round of PAT, PMT
 * and SDT sections, the packets of a queued audio PES, and the packets of a queued video PES, and
 * otherwise a null packet. Each PES is built whole by QueuePes and cut into packets by PesPacket,
 * which advances the Pes's sent offset. A continuity counter per PID is kept across calls.
 */
#include "sim/sources/synthetic_multiplex.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/sources/coded_program.h"

namespace sim {
namespace {

// 2,700,000 ticks, so a table round starts every 100 ms.
constexpr uint64_t kTablePeriod = SyntheticMultiplex::kClock / 10;
// 1152 samples at 48 kHz: 24 ms.
constexpr uint64_t kAudioFramePeriod =
    SyntheticMultiplex::kClock * CodedProgram::kAudioFrameSamples / CodedProgram::kAudioRate;
constexpr uint8_t kVideoStreamId = 0xE0, kAudioStreamId = 0xC0;
// Stream types of the map: MPEG-2 video, MPEG-1 audio.
constexpr uint8_t kMpeg2Video = 0x02, kMpeg1Audio = 0x03;
// The service description: a digital television service, running.
constexpr uint8_t kServiceDescriptor = 0x48, kDigitalTelevision = 0x01;
constexpr char kProvider[] = "tvbridge";

void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(uint8_t(x >> 8));
  v->push_back(uint8_t(x));
}

// A section's length field counts what follows it, the CRC included.
void SetSectionLength(std::vector<uint8_t>* s) {
  // The length is the size minus the three header bytes, plus the four-byte CRC. The 12-byte PAT
  // gives 13, and the flag nibble of byte 1 is kept.
  const size_t length = s->size() - 3 + 4;
  (*s)[1] = uint8_t(((*s)[1] & 0xF0) | (length >> 8));
  (*s)[2] = uint8_t(length);
}

}  // namespace

// This is the MSB-first CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, start value all ones, no
// reflection and no final inversion. Run over a section plus its own CRC, it yields 0.
uint32_t SyntheticMultiplex::Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// A rate below 1,000,000 is raised to it, and an empty name becomes "Service <number>".
SyntheticMultiplex::SyntheticMultiplex(uint32_t number, uint64_t bitRate, std::string service, bool sixtyHz)
    : number_(number),
      bitRate_(std::max<uint64_t>(bitRate, 1'000'000)),
      service_(service.empty() ? "Service " + std::to_string(number) : std::move(service)),
      program_(CodedProgram::Of(number, sixtyHz)) {}

uint64_t SyntheticMultiplex::TimeOf(uint64_t packet) const {
  // The 128-bit product keeps packet × 1504 × 27,000,000 from overflowing. The quotient truncates:
  // at 19,392,658 bit/s packet 1 leaves at tick 2093.
  const unsigned __int128 bits = (unsigned __int128)packet * kPacket * 8 * kClock;
  return uint64_t(bits / bitRate_);
}

uint64_t SyntheticMultiplex::PictureTicks(uint64_t picture) const {
  // 29.97 Hz: 1001 / 30000 s a picture, exactly, however many.
  return program_.sixtyHz ? picture * kClock * 1001 / 30000 : picture * kClock / 25;
}

std::vector<uint8_t> SyntheticMultiplex::Pat() const {
  std::vector<uint8_t> s = {0x00, 0xB0, 0x00};
  Put16(&s, TransportStreamId());
  // 0xC1 means version 0, current, and section numbers 0 of 0.
  s.insert(s.end(), {0xC1, 0x00, 0x00});
  Put16(&s, ProgramNumber());
  // The program number maps to the PMT's PID; the top three bits are reserved ones.
  Put16(&s, uint16_t(0xE000 | kPmtPid));
  SetSectionLength(&s);
  return s;
}

std::vector<uint8_t> SyntheticMultiplex::Pmt() const {
  std::vector<uint8_t> s = {0x02, 0xB0, 0x00};
  Put16(&s, ProgramNumber());
  s.insert(s.end(), {0xC1, 0x00, 0x00});
  Put16(&s, uint16_t(0xE000 | kVideoPid));  // the clock reference's PID
  Put16(&s, 0xF000);                        // no program descriptors
  // Each stream entry is its type, its PID and an empty descriptor loop, five bytes in all.
  for (const auto& [type, pid] : {std::pair{kMpeg2Video, kVideoPid}, std::pair{kMpeg1Audio, kAudioPid}}) {
    s.push_back(type);
    Put16(&s, uint16_t(0xE000 | pid));
    Put16(&s, 0xF000);
  }
  SetSectionLength(&s);
  return s;
}

std::vector<uint8_t> SyntheticMultiplex::Sdt() const {
  std::vector<uint8_t> s = {0x42, 0xF0, 0x00};
  Put16(&s, TransportStreamId());
  s.insert(s.end(), {0xC1, 0x00, 0x00});
  Put16(&s, OriginalNetworkId());
  s.push_back(0xFF);
  Put16(&s, ProgramNumber());
  s.push_back(0xFC);  // no schedule or present/following information
  // The name is cut at 64 bytes so every length fits its byte and the section fits one packet.
  const size_t name = std::min<size_t>(service_.size(), 64);
  const size_t provider = sizeof kProvider - 1;
  // This counts the tag and length bytes (2), the service type and two string-length bytes (3),
  // and both strings. "ATSC Twelve" gives 2 + 3 + 8 + 11 = 24.
  const size_t descriptor = 2 + 3 + provider + name;
  Put16(&s, uint16_t(0x8000 | descriptor));  // running, not scrambled
  s.insert(s.end(), {kServiceDescriptor, uint8_t(descriptor - 2), kDigitalTelevision, uint8_t(provider)});
  s.insert(s.end(), kProvider, kProvider + provider);
  s.push_back(uint8_t(name));
  s.insert(s.end(), service_.begin(), service_.begin() + ptrdiff_t(name));
  SetSectionLength(&s);
  return s;
}

// Each section goes out in one packet, so the body plus its CRC must fit the 179 bytes after the
// header and pointer field. The CRC is taken over the body after SetSectionLength has filled in
// the length.
void SyntheticMultiplex::Section(uint8_t* out, uint16_t pid, uint8_t* cc, const std::vector<uint8_t>& body) {
  out[0] = 0x47;
  out[1] = uint8_t(0x40 | pid >> 8);  // payload unit start
  out[2] = uint8_t(pid);
  out[3] = uint8_t(0x10 | *cc);
  *cc = (*cc + 1) & 0xF;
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

void SyntheticMultiplex::QueuePes(Pes* pes, uint8_t streamId, uint64_t pts,
                                  const std::vector<uint8_t>& payload) {
  std::vector<uint8_t>& b = pes->bytes;
  // The fixed header bytes ask for a PTS only and give a header data length of 5.
  b.assign({0x00, 0x00, 0x01, streamId, 0, 0, 0x80, 0x80, 0x05});
  // A video packet too long for the length field leaves it 0 (allowed for
  // video in a transport stream).
  const size_t length = 3 + 5 + payload.size();
  if (length <= 0xFFFF) {
    b[4] = uint8_t(length >> 8);
    b[5] = uint8_t(length);
  }
  // The PTS has 33 bits and wraps at that width.
  const uint64_t p = pts % (uint64_t{1} << 33);
  // This spreads the 33 bits over five bytes, with a marker bit after each group.
  b.push_back(uint8_t(0x21 | ((p >> 29) & 0x0E)));
  b.push_back(uint8_t(p >> 22));
  b.push_back(uint8_t(0x01 | ((p >> 14) & 0xFE)));
  b.push_back(uint8_t(p >> 7));
  b.push_back(uint8_t(0x01 | ((p << 1) & 0xFE)));
  b.insert(b.end(), payload.begin(), payload.end());
  pes->sent = 0;
}

void SyntheticMultiplex::PesPacket(uint8_t* out, uint16_t pid, uint8_t* cc, Pes* pes, uint64_t now) {
  // sent == 0 marks a packet that starts the PES, so it alone gets the start flag and, when asked
  // for, the clock reference.
  const bool start = pes->sent == 0;
  const bool clock = start && pes->clock;
  out[0] = 0x47;
  out[1] = uint8_t((start ? 0x40 : 0) | pid >> 8);
  out[2] = uint8_t(pid);
  // The adaptation field: the clock reference, and stuffing where the
  // packet's payload ends short of the packet.
  const size_t left = pes->bytes.size() - pes->sent;
  // A clock reference needs eight bytes: the length byte, the flags byte and six PCR bytes.
  size_t field = clock ? 8 : 0;  // its length byte included
  size_t room = kPacket - 4 - field;
  // A short tail is padded through the adaptation field so that the payload ends the packet. With
  // 100 bytes left and no clock, the field grows from 0 to 84 and the payload room becomes 100.
  if (left < room) {
    field += room - left;
    room = left;
  }
  out[3] = uint8_t((field > 0 ? 0x30 : 0x10) | *cc);
  *cc = (*cc + 1) & 0xF;
  size_t at = 4;
  if (field > 0) {
    out[at++] = uint8_t(field - 1);
    // A field of one byte is just its length byte, 0, with no flags byte. This happens when 183
    // bytes are left.
    if (field > 1) {
      const size_t end = at + field - 1;
      out[at++] = clock ? 0x10 : 0x00;
      if (clock) {
        // The base counts 90 kHz units and wraps at 33 bits; the extension is the remaining 0..299
        // ticks.
        const uint64_t base = (now / 300) % (uint64_t{1} << 33), ext = now % 300;
        out[at++] = uint8_t(base >> 25);
        out[at++] = uint8_t(base >> 17);
        out[at++] = uint8_t(base >> 9);
        out[at++] = uint8_t(base >> 1);
        out[at++] = uint8_t((base & 1) << 7 | 0x7E | ext >> 8);
        out[at++] = uint8_t(ext);
      }
      std::memset(out + at, 0xFF, end - at);
      at = end;
    }
  }
  std::memcpy(out + at, pes->bytes.data() + pes->sent, room);
  pes->sent += room;
}

void SyntheticMultiplex::Next(uint8_t* out) {
  const uint64_t now = TimeOf(sent_++);
  // nextTables_ advances by the period, not from now, so the rounds stay on the 100 ms grid.
  if (tablesDue_ == 0 && now >= nextTables_) {
    nextTables_ += kTablePeriod;
    tablesDue_ = 3;
  }
  if (tablesDue_ > 0) {
    // The post-decrement sends 3 as the PAT, 2 as the PMT and 1 as the SDT.
    switch (tablesDue_--) {
      case 3:
        return Section(out, 0, &patCc_, Pat());
      case 2:
        return Section(out, kPmtPid, &pmtCc_, Pmt());
      default:
        return Section(out, kSdtPid, &sdtCc_, Sdt());
    }
  }
  // Frame j is due from j × 24 ms + 200 ms. Its PTS is (j × 648,000 + 8,100,000) / 300 = 27,000 +
  // 2,160 j in 90 kHz units.
  if (audio_.Empty() && now >= audioFrames_ * kAudioFramePeriod + kPresentationDelay - kAudioLead) {
    QueuePes(&audio_, kAudioStreamId, (audioFrames_ * kAudioFramePeriod + kPresentationDelay) / 300,
             program_.audioFrame);
    ++audioFrames_;
  }
  // Once queued, an audio PES is sent whole before any further video packet.
  if (!audio_.Empty()) return PesPacket(out, kAudioPid, &audioCc_, &audio_, now);
  if (video_.Empty() && now >= PictureTicks(pictures_)) {
    // The coded pictures repeat in turn, while pictures_, and with it the time stamps, keeps
    // counting.
    const std::vector<uint8_t>& picture = program_.pictures[pictures_ % program_.pictures.size()];
    QueuePes(&video_, kVideoStreamId, (PictureTicks(pictures_) + kPresentationDelay) / 300, picture);
    // Only video PES set the clock flag, so clock references appear only on kVideoPid, which the
    // PMT names as the clock PID.
    video_.clock = true;
    ++pictures_;
  }
  if (!video_.Empty()) return PesPacket(out, kVideoPid, &videoCc_, &video_, now);
  // A null packet has payload only and a counter of 0, and is filled with 0xFF.
  out[0] = 0x47;
  out[1] = uint8_t(kNullPid >> 8);
  out[2] = uint8_t(kNullPid);
  out[3] = 0x10;
  std::memset(out + 4, 0xFF, kPacket - 4);
}

}  // namespace sim
