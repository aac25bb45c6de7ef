/*
 * Supplies a simulated card's DMA engine with what each port captures. Every video field, VBI
 * line, transport packet and audio block starts by asking the port's route for a Program. Video
 * ports keep the program fixed per field in BeginField, and keep the last picture rate so
 * FieldPeriod holds steady when the signal goes away. A transport port either runs a
 * SyntheticMultiplex, rebuilt only when the routed program changes, or drains an attached chip
 * stream at a rate recalculated for each slot. TransportBitRate closes a slot and TransportPacket
 * fills it, so the rate follows the byte counts gathered between calls.
 */
#include "sim/sources/card_content.h"

#include <algorithm>
#include <cstring>

#include "sim/rf/default_scene.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"

namespace sim {

// Analog TV and FM keep their own kinds; every other RF kind becomes a Multiplex, and only a
// multiplex takes a bit rate and a service name.
Program Program::Of(const Station& s) {
  Program p;
  p.number = s.number;
  switch (s.kind) {
    case RfKind::AnalogTv:
      p.kind = Kind::AnalogTv;
      // Systems whose field rate is 60 give 59.94 Hz pictures; every other rate counts as 50 Hz.
      p.sixtyHz = Traits(s.system).fieldRate == 60;
      p.stereo = s.tvSound != TvSound::Mono;
      break;
    case RfKind::Fm:
      p.kind = Kind::Fm;
      p.stereo = s.fmStereo;
      break;
    default:
      p.kind = Kind::Multiplex;
      // Calls the free function for the station, not the member of the same name.
      p.bitRate = sim::TransportBitRate(s);
      // The American systems' program runs at 29.97 Hz.
      p.sixtyHz = s.kind == RfKind::Atsc8vsb || s.kind == RfKind::Qam;
      p.name = s.name;
      break;
  }
  return p;
}

CardContent::CardContent() = default;
CardContent::~CardContent() = default;

// A port or input out of range is silently ignored; a new route replaces the old one.
void CardContent::RouteVideo(uint32_t port, Route route) {
  if (port < kVideoPorts) video_[port].route = std::move(route);
}
void CardContent::RouteAudio(uint32_t input, Route route) {
  if (input < kAudioInputs) audioRoutes_[input] = std::move(route);
}
void CardContent::RouteTransport(uint32_t port, Route route) {
  if (port < kTransportPorts) transport_[port].route = std::move(route);
}

// Each period is the difference of two rounded start times, so the error never builds up: fields
// 0, 1 and 2 start at 0, 16 683 333 and 33 366 666 ns, field 3 at 50 050 000, giving periods 16
// 683 333, 16 683 333, 16 683 334.
SimTime CardContent::SixtyHzField(uint64_t field) {
  // Field n starts at n x 1001 / 60000 s.
  auto start = [](uint64_t n) { return SimTime((unsigned __int128)n * 1001 * 1'000'000'000 / 60000); };
  return start(field + 1) - start(field);
}

SimTime CardContent::FieldPeriod(uint32_t port, uint64_t field) {
  // 20 000 000 ns is one 50 Hz field.
  if (port >= kVideoPorts) return 20'000'000;
  VideoPort& v = video_[port];
  const Program p = Ask(v.route);
  // A program without fields (nothing, FM, a multiplex) leaves the last rate in place, so losing
  // the input does not change the field timing.
  if (HasFields(p)) v.sixtyHz = p.sixtyHz;
  return v.sixtyHz ? SixtyHzField(field) : 20'000'000;
}

void CardContent::BeginField(uint32_t port, uint64_t) {
  if (port >= kVideoPorts) return;
  VideoPort& v = video_[port];
  // Fixed here for the whole field, so VideoLine gives every line of one field the same program
  // even if the route changes mid-field.
  v.program = Ask(v.route);
  if (!HasFields(v.program)) v.program = Program::Nothing();
}

void CardContent::NoiseLine(uint64_t field, uint32_t line, uint8_t* out, uint32_t bytes) {
  // The state is seeded from field and line alone, so the same line of the same field always gives
  // the same noise.
  uint64_t x =
      (field * 0x9E3779B97F4A7C15ull) ^ (uint64_t{line} * 0xC2B2AE3D27D4EB4Full) ^ 0x2545F4914F6CDD1Dull;
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Luma stays within 16..235 (16 plus 0..219); the chroma byte is held at 128.
    out[i] = uint8_t(16 + (x >> 32) % 220);
    out[i + 1] = 128;
  }
}

void CardContent::VideoLine(uint32_t port, uint64_t field, uint32_t line, uint32_t lines, uint8_t* out,
                            uint32_t bytes) {
  // An out-of-range port reads as Nothing and gives black.
  const Program p = port < kVideoPorts ? video_[port].program : Program{};
  if (p.kind == Program::Kind::NoSignal && !p.blanked) return NoiseLine(field, line, out, bytes);
  if (p.kind == Program::Kind::Nothing || p.blanked) {
    // Writes YUY2 pairs of luma 16 and chroma 128; with an odd byte count the last byte is left
    // untouched.
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
      out[i] = 16;
      out[i + 1] = 128;
    }
    return;
  }
  // Field 0 holds the frame's even lines, field 1 its odd lines.
  StationPicture::Line(p.number, field / 2, 2 * line + uint32_t(field & 1), bytes / 2, 2 * lines, out);
}

void CardContent::VbiLine(uint32_t port, uint64_t field, uint32_t line, uint8_t* out, uint32_t bytes) {
  if (port >= kVideoPorts) return;
  // The VBI path runs on its own (with or without the video path): it asks
  // at its first line.
  VideoPort& v = video_[port];
  if (line == 0) {
    v.vbiProgram = Ask(v.route);
    if (!HasFields(v.vbiProgram)) v.vbiProgram = Program::Nothing();
  }
  const Program& p = v.vbiProgram;
  if (p.kind == Program::Kind::NoSignal && !p.blanked) return NoiseLine(field, line, out, bytes);
  // Here only a blanked NoSignal remains of the two kinds, and every byte is set to 16; a blanked
  // station still gets its VBI lines.
  if (p.kind == Program::Kind::Nothing || p.kind == Program::Kind::NoSignal) {
    std::memset(out, 16, bytes);
    return;
  }
  StationPicture::VbiLine(p.number, line, out, bytes);
}

void CardContent::StreamTransport(uint32_t port, ITransportStreamSource* source, uint64_t bitRate) {
  if (port >= kTransportPorts) return;
  TransportPort& t = transport_[port];
  t.source = source;
  t.bitRate = bitRate;
  // Clears the slot accounting, so the next TransportBitRate call answers at kStreamStartRate.
  // Dropping any multiplex means a later detach restarts it.
  t.slotBytes = t.slotPulled = 0;
  t.lastAvailable = 0;
  t.program = Program::Nothing();
  t.mux.reset();
}

uint64_t CardContent::TransportBitRate(uint32_t port) {
  if (port >= kTransportPorts) return kIdleBitRate;
  TransportPort& t = transport_[port];
  if (t.source != nullptr) {
    // The chip's rate over the slot just filled, and a period for the next
    // slot (taken as big as the last) that leaves about kStreamSlack bytes
    // waiting when it ends.
    const uint64_t available = t.source->Available();
    const uint64_t slot = t.slotBytes;
    double rate = kStreamStartRate;
    // Sizes the next slot so that the chip, running at its measured rate, adds `want` bytes while
    // the slot drains `slot` bytes. The backlog left at the end is then available + want − slot,
    // which is kStreamSlack. Example: slot 18 800 bytes at 20 Mbit/s took 7.52 ms. With 100 000
    // bytes backlogged before, 110 000 now and 18 800 pulled, the chip made 28 800 bytes. `want`
    // is 170 944, and the rate comes to about 3.37 Mbit/s.
    if (slot != 0 && t.bitRate != 0) {
      const double elapsedNs = double(slot) * 8e9 / double(t.bitRate);
      const double produced = double(available) + double(t.slotPulled) - double(t.lastAvailable);
      const double chipBytesPerNs = produced / elapsedNs;
      // A chip that produced nothing leaves the rate at kStreamStartRate.
      if (chipBytesPerNs > 0) {
        const double want =
            std::max(double(slot) + double(kStreamSlack) - double(available), double(slot) / 20);
        rate = double(slot) * 8e9 / (want / chipBytesPerNs);
      }
    }
    t.bitRate = std::clamp<uint64_t>(uint64_t(rate), 1'000'000, 100'000'000);
    t.lastAvailable = available;
    t.slotBytes = 0;
    t.slotPulled = 0;
    return t.bitRate;
  }
  // Only a multiplex with a known rate changes the answer; otherwise the port keeps its last rate,
  // kIdleBitRate at first.
  const Program p = Ask(t.route);
  if (p.kind == Program::Kind::Multiplex && p.bitRate != 0) t.bitRate = p.bitRate;
  return t.bitRate;
}

void CardContent::TransportPacket(uint32_t port, uint8_t* out) {
  if (port >= kTransportPorts) return;
  TransportPort& t = transport_[port];
  if (t.source != nullptr) {
    // Null packets count toward the slot too, since the rate calculation needs the bytes the slot
    // took, not only those the chip gave.
    t.slotBytes += SyntheticMultiplex::kPacket;
    // Pulls only when a whole packet is ready, so packets are never split.
    if (t.source->Available() >= SyntheticMultiplex::kPacket &&
        t.source->Pull(out, SyntheticMultiplex::kPacket) == SyntheticMultiplex::kPacket) {
      t.slotPulled += SyntheticMultiplex::kPacket;
      return;
    }
    NullPacket(out);
    return;
  }
  Program p = Ask(t.route);
  if (p.kind != Program::Kind::Multiplex) p = Program::Nothing();
  // The multiplex is rebuilt only when the program differs in any field, name included, so its
  // counters run on unbroken while the route gives the same answer.
  if (!(p == t.program)) {
    t.program = p;
    t.mux.reset();
    if (p.kind == Program::Kind::Multiplex)
      t.mux = std::make_unique<SyntheticMultiplex>(p.number, p.bitRate, p.name, p.sixtyHz);
  }
  if (t.mux) return t.mux->Next(out);
  NullPacket(out);
}

void CardContent::NullPacket(uint8_t* out) {
  // Sync byte, the null PID, 0x10 for payload only with counter 0, then a payload of 0xFF.
  out[0] = 0x47;
  out[1] = uint8_t(SyntheticMultiplex::kNullPid >> 8);
  out[2] = uint8_t(SyntheticMultiplex::kNullPid);
  out[3] = 0x10;
  std::memset(out + 4, 0xFF, SyntheticMultiplex::kPacket - 4);
}

uint32_t CardContent::AudioRate(uint32_t) {
  return StationSound::kRate;
}

void CardContent::AudioFrames(uint32_t input, uint64_t first, uint32_t frames, uint8_t* out) {
  // Records what each input took; an out-of-range input reads as Nothing and gives silence.
  const Program p = input < kAudioInputs ? Ask(audioRoutes_[input]) : Program{};
  if (input < kAudioInputs) audio_[input] = p;
  if (p.kind == Program::Kind::Nothing || p.kind == Program::Kind::Multiplex ||
      p.kind == Program::Kind::NoSignal) {
    // Four bytes a frame: two 16-bit channels, interleaved.
    std::memset(out, 0, size_t{frames} * 4);
    return;
  }
  std::vector<int16_t> pcm(size_t{frames} * 2);
  StationSound::Frames(p.number, first, frames, pcm.data());
  if (!p.stereo)
    for (uint32_t i = 0; i < frames; ++i) pcm[2 * i + 1] = pcm[2 * i];
  std::memcpy(out, pcm.data(), pcm.size() * 2);
}

}  // namespace sim
