// CMceMultiplexer: the multiplexer's engine. One object per run of the filter
// (made at Stopped to Paused, deleted at Stop). It holds two halves:
//
//  - the A/V clock (mce_sync_clock.cpp): the encoders' timing reports through
//    IQuorMceSyncControl, the lists of reported pictures and PCM buffers, the
//    stamp and sync positions, and the answers that tell the audio encoder
//    how many frames to encode and how many samples to drop or insert;
//  - the program-stream writer (ps_writer.cpp): one pack per output buffer,
//    per-stream pack queues, and their delivery in system-clock order.
//
// All times are ticks of the 27 MHz system clock. The engine takes no lock:
// the filter calls it under its streaming lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "filters/ps_mux/frame_lists.h"
#include "filters/ps_mux/mux_output.h"
#include "filters/ps_mux/mux_result.h"

inline constexpr std::int32_t kMcePackSizeDefault = 2048;
inline constexpr std::int32_t kMcePackSizeMin = 2048;
inline constexpr std::int32_t kMcePackSizeMax = 8192;
inline constexpr std::uint32_t kMcePaddingFill = 1;  // padding flag bit 0: fill every pack
inline constexpr std::uint32_t kMceStreamModeAudioOnly = 1;
inline constexpr std::uint32_t kMceStreamModeVideoOnly = 2;
inline constexpr std::uint32_t kMceStreamModeBoth = 3;
inline constexpr std::int32_t kMceProgramMuxRate = 25200;  // units of 50 bytes/s
// The filter's output allocator holds this many bytes: 0x100000 / pack size
// buffers, which the engine's queued packs must never use up.
inline constexpr std::int32_t kMceOutputPoolBytes = 0x100000;

// Whether the engine can work with a pack size; the filter uses the same test
// before sizing its output buffers (0 or a negative size never reaches a
// division there).
constexpr bool MceIsValidPackSize(std::int64_t size) {
  return size >= kMcePackSizeMin && size <= kMcePackSizeMax;
}

// Positions of the clock (ticks).
struct MceClockState {
  bool videoStarted = false;
  bool audioStarted = false;
  std::int64_t base = 0;            // B: subtracted from a reported time to place it on the program clock
  std::int64_t videoPosition = 0;   // Pv: DTS of the next picture
  std::int64_t audioPosition = 0;   // Pa: PTS of the next audio frame
  std::int64_t videoScrOffset = 0;  // Ov: a video pack's SCR is Pv - Ov
  std::int64_t audioScrOffset = 0;  // Oa
  std::int64_t videoSync = 0;       // Sv: released up to here
  std::int64_t audioSync = 0;       // Sa
  std::int64_t videoTarget = 0;     // Tv: where the current sync step runs to
  std::int64_t audioTarget = 0;     // Ta
};

// What the last sync computation decided (for tests and diagnostics).
struct MceSyncStep {
  enum class Kind { kNone, kSync, kDrop, kDrift };
  Kind kind = Kind::kNone;
  std::int64_t correction = 0;  // d, ticks: positive drops audio, negative inserts
  std::int64_t samples = 0;     // v: samples dropped (positive) or inserted (negative)
  std::int64_t n = 0;
  std::int64_t m = 0;
};

// A point where the two lists meet, made and discarded within one sync
// computation.
struct MceSyncPoint {
  std::int64_t time = 0;
  std::int64_t error = 0;
  std::int64_t videoFrames = 0;
  std::int64_t audioSamples = 0;
};

struct McePesFields;

class CMceMultiplexer {
 public:
  CMceMultiplexer();
  ~CMceMultiplexer();
  CMceMultiplexer(const CMceMultiplexer&) = delete;
  CMceMultiplexer& operator=(const CMceMultiplexer&) = delete;

  // Settings: 1 when taken, 0 when refused (out of range, or a pack has
  // already been written).
  std::int32_t SetPackSize(std::int32_t size);
  std::int32_t SetPadding(std::uint32_t flags);
  std::int32_t SetStreamMode(std::uint32_t mode);
  // The number of output buffers the filter's allocator really holds: a
  // stream waiting for the other may queue at most half of them, so the other
  // half always keeps packing and delivery going. 0 (the default) assumes
  // kMceOutputPoolBytes / pack size.
  std::int32_t SetOutputBuffers(std::int32_t count);
  void SetCallbacks(MuxGetBufferCallback getBuffer, MuxDeliverCallback deliver, void* context);

  // The clock behind IQuorMceSyncControl.
  MceResult SetStreamInfo(std::int32_t streamType, std::int32_t rate, std::int32_t bitRate);
  MceResult AddTimeStamp(std::int32_t streamType, std::int32_t count, std::int64_t startTime,
                         std::int32_t frameType);
  MceResult QuerySync(std::int32_t streamType, std::int32_t* result);

  // The writer: one coded picture or one coded audio frame per call.
  MceResult PacketizeVideo(const std::uint8_t* data, std::int32_t length);
  MceResult PacketizeAudio(const std::uint8_t* data, std::int32_t length);
  MceResult Interleave();
  MceResult WriteFirstPack();
  // End of the recording: every queued pack goes out, in SCR order. S_FALSE
  // when nothing was queued.
  MceResult Flush();

  std::int32_t PackSize() const { return packSize_; }
  std::uint32_t Padding() const { return padding_; }
  std::uint32_t StreamMode() const { return streamMode_; }
  // The most packs one stream may queue while the other is silent.
  std::size_t LoneQueueLimit() const;
  const MceClockState& Clock() const { return clock_; }
  std::int64_t VideoFrameDuration() const { return videoDuration_; }
  std::int64_t AudioFrameDuration() const { return audioDuration_; }
  const VideoFrameList& VideoFrames() const { return videoFrames_; }
  const AudioFrameList& AudioFrames() const { return audioFrames_; }
  const MceSyncStep& LastSyncStep() const { return lastStep_; }
  std::size_t QueuedVideoPacks() const { return videoPacks_.size(); }
  std::size_t QueuedAudioPacks() const { return audioPacks_.size(); }
  bool FirstPackWritten() const { return firstPackWritten_; }
  // Packs sent without waiting for the other stream, and packs whose SCR was
  // raised to keep the output's SCRs from going back (both stay 0 while both
  // streams flow).
  std::int64_t LonePacks() const { return lonePacks_; }
  std::int64_t ScrRaised() const { return scrRaised_; }

 private:
  struct QueuedPack {
    std::int64_t scr = 0;
    IMuxOutputSample* sample = nullptr;
  };
  using PackQueue = std::deque<QueuedPack>;

  // Clock side.
  bool AudioOnly() const { return streamMode_ == kMceStreamModeAudioOnly; }
  MceResult AddVideoTimeStamp(std::int32_t count, std::int64_t time, std::int32_t frameType);
  MceResult AddAudioTimeStamp(std::int32_t count, std::int64_t time);
  void TrimVideoBacklog();
  void ComputeSync(std::int32_t* result);
  void SearchPoints(bool exchanged, std::vector<MceSyncPoint>* syncPoints,
                    std::vector<MceSyncPoint>* dropPoints) const;
  std::int64_t GrantDuration(std::int64_t samples) const;

  // Writer side.
  IMuxOutputSample* AcquireBuffer();
  bool AcquireBuffers(std::size_t count, std::vector<IMuxOutputSample*>* samples);
  MceResult PacketizeUnit(PackQueue* queue, std::int64_t scr, const McePesFields& first,
                          std::int32_t headerDataLength, const std::uint8_t* data, std::int32_t length);
  void DeliverPack(PackQueue* queue);
  void EnsureFirstPack();
  bool LoneQueueTooLong(const PackQueue& queue) const;
  bool DrainLoneQueue(PackQueue* queue);
  std::int64_t AudioUnitDuration(const std::uint8_t* data, std::int32_t length);

  // Settings.
  std::int32_t packSize_ = kMcePackSizeDefault;
  std::uint32_t padding_ = 0;
  std::uint32_t streamMode_ = kMceStreamModeBoth;
  std::int32_t outputBuffers_ = 0;

  // Output.
  MuxGetBufferCallback getBuffer_ = nullptr;
  MuxDeliverCallback deliver_ = nullptr;
  void* context_ = nullptr;
  PackQueue videoPacks_;
  PackQueue audioPacks_;
  bool firstPackWritten_ = false;
  bool firstPicture_ = true;
  std::int32_t lastAnchorTemporalReference_ = -1;
  std::int64_t lastDeliveredScr_ = 0;
  std::int64_t audioPositionRemainder_ = 0;  // sub-tick rest of Layer I unit durations
  std::int64_t lonePacks_ = 0;
  std::int64_t scrRaised_ = 0;

  // Clock.
  MceClockState clock_;
  std::int32_t videoRate_ = 0;
  std::int32_t videoBitRate_ = 0;
  std::int32_t audioRate_ = 0;
  std::int32_t audioBitRate_ = 0;
  std::int64_t videoDuration_ = 0;  // Dv
  std::int64_t audioDuration_ = 0;  // Da, one 1152-sample frame
  VideoFrameList videoFrames_;
  AudioFrameList audioFrames_;
  MceSyncStep lastStep_;
};
