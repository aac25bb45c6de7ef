// The content a simulated card captures, chosen by what its inputs are tuned
// or routed to. Each video port, audio input and transport port has a route:
// a function the card asks, slot by slot, what the port carries now (the
// station the tuner and IF demodulator lock on, a baseband input the decoder
// has selected, the multiplex a demodulator has locked, or nothing). The
// content follows: the station's picture at its standard's field rate
// (59.94 Hz or 50 Hz, at whatever frame size the port is set to), VBI lines
// that carry its number, its tones at 48 kHz, its multiplex's transport
// stream at the multiplex's bit rate. Nothing gives black, silence and null
// packets at the last rate; an input without a signal gives the decoder's
// free-running fields (noise, or black where the decoder blanks them) at the
// rate the decoder runs at, and silence.
//
// Give it to the card's DMA engine with DmaEngine::SetContent. Routes for
// the chip models (the IF block's locked station, the decoder's selected
// input, a demodulator's lock) are in decoder_routes.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/bridge/dma_content.h"
#include "sim/chips/encoder_chip_stream.h"
#include "sim/rf/rf_scene.h"
#include "sim/sources/synthetic_multiplex.h"

namespace sim {

// What an input carries.
struct Program {
  enum class Kind : uint8_t { Nothing, AnalogTv, Fm, Multiplex, Baseband, NoSignal };
  Kind kind = Kind::Nothing;
  uint32_t number = 0;   // the number its picture, tones and stream show
  bool sixtyHz = false;  // pictures: 59.94 Hz fields (else 50 Hz), a multiplex's too
  bool stereo = true;    // sound: two tones (else the left tone on both)
  uint64_t bitRate = 0;  // multiplex: the transport stream's rate
  bool blanked = false;  // pictures: the decoder blanks them (black)
  std::string name{};    // multiplex: its program's service name

  static Program Nothing() { return {}; }
  // A video input with no signal on it: the decoder's sync runs free at
  // `sixtyHz` and its fields show noise (black when blanked).
  static Program NoSignal(bool sixtyHz, bool blanked = false) {
    return {Kind::NoSignal, 0, sixtyHz, true, 0, blanked};
  }
  static Program Of(const Station& station);
  // A camera or player on a composite or S-Video input.
  static Program Baseband(uint32_t number, bool sixtyHz) {
    return {Kind::Baseband, number, sixtyHz, true, 0};
  }
  bool operator==(const Program&) const = default;
};

// The numbers the baseband inputs' pictures show by default: composite
// input k (1, 2) 900 + k, S-Video input k 950 + k.
inline constexpr uint32_t kCompositeNumber = 900, kSVideoNumber = 950;

class CardContent : public IDmaContent {
 public:
  using Route = std::function<Program()>;

  static constexpr uint64_t kIdleBitRate = 50'000'000;

  CardContent();
  ~CardContent() override;

  // Video port 0/1 (2..5: transport ports in video mode), audio input 0/1,
  // transport port 0..3. An unset route carries nothing.
  void RouteVideo(uint32_t port, Route route);
  void RouteAudio(uint32_t input, Route route);
  void RouteTransport(uint32_t port, Route route);
  // Transport port `port` carries a chip's own packets (an encoder's
  // stream) as the chip produces them. The port follows the chip: the first
  // slot goes at kStreamStartRate, each later one at the rate that leaves
  // about kStreamSlack bytes waiting when it ends, by the chip's rate over
  // the slot before; so a running chip's stream never runs short. Packets
  // a stopped chip has not produced go out as null packets. Not owned; the
  // port's route is then not asked. (`bitRate` is what the port answers
  // until its first slot.)
  void StreamTransport(uint32_t port, ITransportStreamSource* source, uint64_t bitRate);
  static constexpr size_t kStreamSlack = 256 * 1024;
  static constexpr uint64_t kStreamStartRate = 1'000'000;

  // What each took last (for tests and the card console).
  Program VideoProgram(uint32_t port) const { return port < kVideoPorts ? video_[port].program : Program{}; }
  Program AudioProgram(uint32_t input) const { return input < kAudioInputs ? audio_[input] : Program{}; }
  Program TransportProgram(uint32_t port) const {
    return port < kTransportPorts ? transport_[port].program : Program{};
  }

  // The field period of 59.94 Hz fields, field by field (they add up to
  // exactly 1001 / 60000 s a field).
  static SimTime SixtyHzField(uint64_t field);

  // IDmaContent.
  SimTime FieldPeriod(uint32_t port, uint64_t field) override;
  void BeginField(uint32_t port, uint64_t field) override;
  void VideoLine(uint32_t port, uint64_t field, uint32_t line, uint32_t lines, uint8_t* out,
                 uint32_t bytes) override;
  void VbiLine(uint32_t port, uint64_t field, uint32_t line, uint8_t* out, uint32_t bytes) override;
  uint64_t TransportBitRate(uint32_t port) override;
  void TransportPacket(uint32_t port, uint8_t* out) override;
  uint32_t AudioRate(uint32_t input) override;
  void AudioFrames(uint32_t input, uint64_t first, uint32_t frames, uint8_t* out) override;

 private:
  static constexpr uint32_t kVideoPorts = 6, kAudioInputs = 2, kTransportPorts = 4;
  struct VideoPort {
    Route route;
    Program program;
    Program vbiProgram;
    bool sixtyHz = false;  // the rate of the last picture seen
  };
  struct TransportPort {
    Route route;
    Program program;
    uint64_t bitRate = kIdleBitRate;
    std::unique_ptr<SyntheticMultiplex> mux;
    ITransportStreamSource* source = nullptr;
    uint64_t slotBytes = 0;   // packets the slot took, in bytes
    uint64_t slotPulled = 0;  // of them from the chip
    uint64_t lastAvailable = 0;
  };
  static Program Ask(const Route& route) { return route ? route() : Program{}; }
  static bool HasFields(const Program& p) {
    return p.kind == Program::Kind::AnalogTv || p.kind == Program::Kind::Baseband ||
           p.kind == Program::Kind::NoSignal;
  }
  // A line of free-running fields: luma noise, the chroma killed.
  static void NoiseLine(uint64_t field, uint32_t line, uint8_t* out, uint32_t bytes);
  static void NullPacket(uint8_t* out);

  std::array<VideoPort, kVideoPorts> video_;
  std::array<Route, kAudioInputs> audioRoutes_;
  std::array<Program, kAudioInputs> audio_;
  std::array<TransportPort, kTransportPorts> transport_;
};

}  // namespace sim
