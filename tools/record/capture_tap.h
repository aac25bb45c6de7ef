// CCaptureTap: sits between a capture pin of the card and its encoder and
// cuts the recording out of the stream the card delivers. The taps of one
// recording share a CTapTimeline:
//
//  - the recording starts where every stream has begun: at the first picture
//    that starts no more than half a picture before the audio's first sample
//    (audio alone: at its first sample); what came before is dropped, the
//    audio cut to the sample, so the streams start together;
//  - the times a tap gives on are the card's times less that start;
//  - a stream ends at the recording's length (the pictures more than half
//    within it, so the video ends within half a picture of the length;
//    audio cut to the sample), then delivers end of stream and refuses more;
//  - samples without a time (or with one that does not move on) follow the
//    one before;
//  - with gap filling on, a picture time the card delivered no picture for
//    (the empty frames of a channel change, a loss) gets a copy of the last
//    picture, as the video encoder's compensation does on the wall clock:
//    for recordings on the card's own time, where that compensation is off;
//  - it counts what went on and what the card lost (discontinuities and gaps
//    in the times).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dshow/streams.h"
#include "platform/dshow/transfrm.h"

namespace record {

class CMuxGate;

enum class TapStream { Video = 0, Audio = 1 };

struct TapCounts {
  int64_t pictures = 0;          // video samples given on
  int64_t audioFrames = 0;       // audio sample frames given on
  int64_t lostPictures = 0;      // pictures the card's times say were not delivered
  int64_t repeatedPictures = 0;  // copies given on in their place (gap filling)
  int64_t lostAudioFrames = 0;   // audio sample frames the same way (within the recording)
  int64_t discontinuities = 0;   // samples the card marked after a loss
  REFERENCE_TIME mediaEnd = 0;   // end of what went on, recording time
};

class CTapTimeline {
 public:
  // `length`: the recording's length (100 ns).
  explicit CTapTimeline(REFERENCE_TIME length);

  // Which streams take part; set before the graph runs.
  void Expect(TapStream stream, bool expected);
  // Pictures missing from the card's stream are filled with copies of the
  // last one; set before the graph runs.
  void FillGaps(bool fill) { fillGaps_ = fill; }
  // Whether the multiplexer has started its clock (its first pack is
  // out: it has the video encoder's first picture). The audio is held until
  // then (or until the video stream has gone through the encoder whole), so
  // the multiplexer takes it from its first sample, whatever the threads'
  // timing. Set before the graph runs; asked under the timeline's lock.
  void SetMultiplexStarted(std::function<bool()> started) { multiplexStarted_ = std::move(started); }
  // The multiplexer is held by a gate (mux_gate.h) that orders the two
  // encoders' calls: the audio tap then delivers from a thread of its own,
  // in the gate's order, and the video tap tells the gate when its end went
  // through. Set before the graph runs.
  void SetGate(CMuxGate* gate) { gate_ = gate; }
  bool Expected(TapStream stream) const { return expected_[static_cast<int>(stream)]; }
  // The stream's tap has delivered its end (or the stream is not expected):
  // it takes nothing more.
  bool StreamEnded(TapStream stream) const;

  TapCounts Counts(TapStream stream) const;
  // Both (or the only) streams ended.
  bool Ended() const;
  // Recording time reached by every expected stream.
  REFERENCE_TIME MediaTime() const;
  // The wall clock (ns) of the last sample any tap was handed or handed
  // on (a slow encoder taking a run of filled pictures is progress too).
  int64_t LastArrivalWallNs() const { return lastArrivalWall_.load(); }
  // Ends every stream where the recording is now: the stream that is ahead
  // ends at once, the other when it catches up with it (a stop).
  void Cut();
  // The recording starts only with sound: buffers of silence (all zero: the
  // receiver is muted, no station) before the first sound are dropped, and
  // after `within` of them every stream ends with nothing (NoSignal). For
  // radio; set before the graph runs.
  void RequireSound(REFERENCE_TIME within) { soundWait_ = within; }
  bool NoSignal() const;
  // The wall clock (ns) when the recording's first sample went on (0:
  // none yet).
  int64_t FirstDeliveryWallNs() const { return firstDeliveryWall_.load(); }
  // Back to the start (a new run).
  void Reset();

 private:
  friend class CCaptureTap;
  struct Pending {
    std::vector<BYTE> data;
    REFERENCE_TIME start = 0, end = 0;
    DWORD typeSpecificFlags = 0;
    bool discontinuity = false;
  };
  REFERENCE_TIME length_;
  bool expected_[2] = {false, false};
  bool fillGaps_ = false;

  mutable std::mutex lock_;
  bool first_[2] = {false, false};
  REFERENCE_TIME firstStart_[2] = {0, 0};
  bool originSet_ = false;
  REFERENCE_TIME origin_ = 0;
  std::deque<Pending> pending_[2];
  TapCounts counts_[2];
  bool ended_[2] = {false, false};
  REFERENCE_TIME nextStart_[2] = {0, 0};  // expected start of the next sample (card time)
  REFERENCE_TIME lastStart_[2] = {0, 0};
  int64_t received_[2] = {0, 0};
  std::atomic<int64_t> lastArrivalWall_{0};
  std::atomic<int64_t> firstDeliveryWall_{0};
  std::function<bool()> multiplexStarted_;
  CMuxGate* gate_ = nullptr;
  bool videoDelivered_ = false;  // the video's end went through the encoder
  REFERENCE_TIME soundWait_ = 0;
  REFERENCE_TIME silence_ = 0;
  bool soundSeen_ = false;
  bool noSignal_ = false;
};

class CCaptureTap final : public CTransformFilter {
 public:
  // With one reference for the caller.
  static CCaptureTap* Create(TapStream stream, CTapTimeline* timeline);

  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;

  IPin* Input();
  IPin* Output();

 private:
  CCaptureTap(TapStream stream, CTapTimeline* timeline);
  // Gives on [start, end) of card time from `data`, cut to the recording;
  // S_FALSE once the recording's end was reached.
  HRESULT Emit(const BYTE* data, LONG length, REFERENCE_TIME start, REFERENCE_TIME end, DWORD typeFlags,
               bool discontinuity);
  HRESULT EndRecording();
  // Hands [start, end) of recording time on downstream.
  HRESULT Deliver(const BYTE* data, LONG bytes, REFERENCE_TIME start, REFERENCE_TIME end, DWORD typeFlags,
                  bool discontinuity);
  REFERENCE_TIME SampleDuration(LONG length) const;
  int BytesPerFrame() const;
  // With a gate, the audio goes on from this thread: the jobs in order,
  // each between the gate's Enter and Leave.
  struct Job {
    std::vector<BYTE> data;
    REFERENCE_TIME start = 0, end = 0;
    DWORD typeFlags = 0;
    bool discontinuity = false;
    bool endOfStream = false;
  };
  void DeliverJobs();
  HRESULT DeliverNow(const BYTE* data, LONG bytes, REFERENCE_TIME start, REFERENCE_TIME end, DWORD typeFlags,
                     bool discontinuity);
  bool Gated() const;

  TapStream stream_;
  CTapTimeline* timeline_;
  REFERENCE_TIME pictureTime_ = 333667;
  bool endSent_ = false;
  // The last picture given on (gap filling).
  std::vector<BYTE> lastPicture_;
  DWORD lastTypeFlags_ = 0;
  std::mutex jobLock_;
  std::condition_variable jobReady_;
  std::deque<Job> jobs_;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace record
