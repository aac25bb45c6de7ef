// What the simulated encoder chips put out while they encode: a synthetic
// audio/video stream that any MPEG decoder reads, produced on the card's
// clock at the rate the chip was configured for.
//
// Per frame one flat MPEG-2 I picture (a sequence header and a closed group
// of pictures in front of each, so a decoder can start anywhere) whose first
// sixteen luma macroblocks carry a frame counter, most significant bit first
// (bright for 1, dark for 0), and the silent MPEG-1 Layer II frames (48 kHz,
// stereo) whose presentation times fall into that frame. Containers:
//
// - program stream: 2048-byte packs, the last pack of a frame shorter so the
//   byte count follows the mux rate; padding packets fill what the streams
//   leave;
// - transport stream: a PCR packet, the chip's stream tables (the sections
//   the driver loaded, continuity counters kept) and the PES packets of each
//   frame, null packets for the rest;
// - wrapped program stream: the program stream cut into 184-byte payloads
//   behind 4-byte transport headers (what the mailbox encoder delivers);
// - video or audio elementary stream: the bare coded frames.
//
// The bytes are offered through ITransportStreamSource, the face a card's
// transport-stream port pulls from; a test may pull them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/bridge/card_host.h"

namespace sim {

// A byte stream a transport-stream port of the card takes in as it arrives.
class ITransportStreamSource {
 public:
  virtual ~ITransportStreamSource() = default;
  // Bytes produced by now and not yet pulled.
  virtual size_t Available() = 0;
  // Moves up to `length` of those bytes to `out`; returns how many.
  virtual size_t Pull(uint8_t* out, size_t length) = 0;
};

enum class StreamContainer { Program, Transport, WrappedProgram, VideoElementary, AudioElementary };

struct SyntheticStreamFormat {
  StreamContainer container = StreamContainer::Program;
  uint32_t width = 720;
  uint32_t height = 576;
  bool frameRate30 = false;        // 30000/1001 frames per second, else 25
  uint64_t muxRate = 7'000'000;    // bit/s of the whole stream (of the program stream when wrapped)
  uint64_t videoRate = 6'000'000;  // bit/s the video stream declares
  uint32_t audioRate = 384'000;    // 224000, 256000 or 384000
  // Transport stream: the table packets to repeat (each the start of a
  // 188-byte packet; the rest is filled with 0xFF).
  std::vector<std::vector<uint8_t>> tables;
  uint16_t videoPid = 0x100;
  uint16_t audioPid = 0x103;
  uint16_t pcrPid = 0x104;
  uint16_t wrapPid = 0x101;  // wrapped program stream
};

class SyntheticAvStream : public ITransportStreamSource {
 public:
  // Stream ids and the first presentation time (90 kHz).
  static constexpr uint8_t kVideoStreamId = 0xE0;
  static constexpr uint8_t kAudioStreamId = 0xC0;
  static constexpr uint64_t kPtsOffset = 45000;  // 0.5 s
  static constexpr uint32_t kPackSize = 2048;
  static constexpr uint8_t kCounterBright = 192;
  static constexpr uint8_t kCounterDark = 64;
  static constexpr uint32_t kCounterBits = 16;

  explicit SyntheticAvStream(ICardHost& clock) : clock_(clock) {}

  // Starts a new stream in `format` at the clock's present time (bytes of a
  // stream that ran before are dropped).
  void Start(const SyntheticStreamFormat& format);
  // Nothing is produced from now on; what was produced stays to be pulled,
  // with the rest of the frame under way (a stream ends on whole pictures).
  void Stop();
  bool Running() const { return running_; }
  const SyntheticStreamFormat& Format() const { return format_; }

  size_t Available() override;
  size_t Pull(uint8_t* out, size_t length) override;

  // Frames begun since Start, and bytes produced.
  uint64_t FramesProduced() const { return frame_; }
  uint64_t BytesProduced() const { return produced_; }

  // Building blocks, also for tests.
  static std::vector<uint8_t> IntraPicture(const SyntheticStreamFormat& format, uint32_t counter);
  static std::vector<uint8_t> SilentAudioFrame(uint32_t audioRate);
  // Bytes of one audio frame at that rate (1152 samples at 48 kHz).
  static uint32_t AudioFrameBytes(uint32_t audioRate) { return 144 * audioRate / 48000; }

 private:
  struct Unit {
    uint8_t streamId;
    std::vector<uint8_t> bytes;
    uint64_t pts;
    size_t sent = 0;
  };

  uint64_t TargetBytes(uint64_t elapsedNs) const;
  uint64_t FrameNs(uint64_t frame) const;
  void ProduceUntil(uint64_t bytes);
  void ProduceFrame();
  void QueueFrameUnits();
  void EmitProgram(uint64_t target);
  void EmitTransport(uint64_t target);
  void EmitPack(uint32_t size);
  void EmitTransportPes(Unit& unit, uint16_t pid);
  void EmitTransportPacket(const uint8_t* packet);
  void Out(const uint8_t* bytes, size_t length);

  ICardHost& clock_;
  SyntheticStreamFormat format_;
  bool running_ = false;
  bool flushed_ = false;
  SimTime start_ = 0;
  SimTime stopAt_ = 0;
  uint64_t frame_ = 0;       // frames produced
  uint64_t audioFrame_ = 0;  // audio frames queued
  uint64_t produced_ = 0;    // bytes produced (after wrapping)
  uint64_t pulled_ = 0;
  uint64_t muxBytes_ = 0;  // bytes of the inner stream
  std::deque<Unit> units_;
  std::vector<uint8_t> wrapCarry_;  // program-stream bytes short of a payload
  uint8_t continuity_[0x2000] = {};
  bool systemHeaderDue_ = true;
  std::deque<uint8_t> out_;
};

}  // namespace sim
