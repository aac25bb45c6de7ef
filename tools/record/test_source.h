// CTestPatternSource: the recorder's source until the card can be captured
// through the driver. Two output pins shaped like the capture pins: "Video"
// delivers YUY2 pictures (720 x 480 at 29.97 Hz or 720 x 576 at 25 Hz,
// interleaved fields, first field first) of a moving test picture, "Audio"
// delivers 48 kHz 16-bit stereo PCM of a tone with a 10 ms gap at the start
// of every second. Every sample carries its
// start and stop time from the start of the recording.
//
// The two pins run on their own threads. Paced in real time, each waits for
// the wall clock to reach its next sample; as fast as possible, each keeps
// within a short lead of the other's media time (as a capture card's pins
// never drift far apart), so the multiplexer never waits long for either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"

namespace record {

struct PatternOptions {
  bool pal = false;
  bool realTime = false;
  double seconds = 10.0;
  bool video = true;
  bool audio = true;
};

inline constexpr LONG kPatternWidth = 720;
inline constexpr LONG kAudioRate = 48000;
inline constexpr LONG kAudioFramesPerBuffer = 1280;  // 5120 bytes, as the capture pin
// A buffer may run ahead of the other pin's media time by at most this much.
inline constexpr REFERENCE_TIME kLockstepLead = 1'000'000;
// As fast as possible still starts in real time, for this long.
inline constexpr REFERENCE_TIME kPacedStart = 5'000'000;

LONG PatternHeight(bool pal);
// Start time of picture k (100 ns units), exact for 30000/1001 Hz.
REFERENCE_TIME PictureTime(bool pal, int64_t k);
REFERENCE_TIME SampleTime(int64_t sample);
// How many pictures start before t.
int64_t PicturesBefore(bool pal, REFERENCE_TIME t);
CMediaType PatternVideoType(bool pal);
CMediaType PatternAudioType();
// Picture k of the test picture into a YUY2 buffer of the pattern's size.
class PatternPainter {
 public:
  explicit PatternPainter(LONG height);
  void Paint(BYTE* data, int64_t k) const;

 private:
  LONG height_;
  LONG period_;
  std::vector<BYTE> strip_;  // rows of (width + period) pixels
};
// 16-bit stereo samples [first, first + count) of the tone: silent for the
// first kToneGapSamples of every second, so a recording shows where each
// second of the source went.
inline constexpr int kToneGapSamples = 480;  // 10 ms
void PaintTone(int16_t* data, int64_t first, int count);

class CPatternPin;

class CTestPatternSource : public CBaseFilter {
 public:
  // With one reference for the caller.
  static CTestPatternSource* Create(const PatternOptions& options);

  int GetPinCount() override { return 2; }
  HRESULT Pause() override;
  CBasePin* GetPin(int index) override;
  IPin* VideoPin();
  IPin* AudioPin();

  // What has gone out (the progress display reads these from another thread).
  int64_t PicturesDelivered() const { return pictures_.load(); }
  int64_t SamplesDelivered() const { return samples_.load(); }
  REFERENCE_TIME MediaTime() const;
  // Pictures and samples the options ask for.
  int64_t PictureCount() const;
  int64_t SampleCount() const;
  // Ends both streams where the one ahead is now (a stop): the other goes
  // on to that time, then each delivers its end.
  void Cut();
  // The wall clock (ns) of the first sample delivered (0: none yet).
  int64_t FirstDeliveryWallNs() const { return firstWall_.load(); }
  const PatternOptions& Options() const { return options_; }

 private:
  friend class CPatternPin;
  explicit CTestPatternSource(const PatternOptions& options);
  ~CTestPatternSource() override;
  // Waits until a buffer starting at `time` may go (false: the pin is asked
  // to stop).
  bool Pace(int pin, REFERENCE_TIME time, CPatternPin* self);
  void PinEnded(int pin);
  void ResetPacing();

  PatternOptions options_;
  CCritSec lock_;
  CPatternPin* video_ = nullptr;
  CPatternPin* audio_ = nullptr;
  std::atomic<int64_t> pictures_{0};
  std::atomic<int64_t> samples_{0};
  std::atomic<REFERENCE_TIME> cut_{INT64_MAX};
  std::atomic<int64_t> firstWall_{0};
  std::mutex paceLock_;
  std::condition_variable paceChanged_;
  REFERENCE_TIME paceTime_[2] = {0, 0};
  bool paceEnded_[2] = {false, false};
  bool clockStarted_ = false;
  int64_t clockOrigin_ = 0;  // steady clock, 100 ns
};

}  // namespace record
