// The two lists of reported-but-not-yet-released media the A/V clock keeps:
// coded pictures (VideoFrameList) and PCM buffers (AudioFrameList). Times are
// ticks of the 27 MHz system clock.
#pragma once

#include <cstdint>
#include <deque>

#include "filters/ps_mux/mux_result.h"

inline constexpr std::int64_t kTicksPerSecond = 27'000'000;

// What the sync computation reads of a list at each QuerySync.
struct FrameListSnapshot {
  std::int64_t queued = 0;   // frames (video) or sample frames (audio) in the list
  std::int64_t total = 0;    // ever added (audio: plus corrections)
  std::int64_t elapsed = 0;  // next time (video) or tail time (audio) - start time
  std::int64_t head = 0;     // head time
};

struct VideoFrameEntry {
  std::int32_t count = 0;
  std::int64_t time = 0;
  std::int32_t type = 0;  // 1 I, 2 P, 3 B
};

class VideoFrameList {
 public:
  void SetStreamInfo(std::int64_t duration, std::int32_t rate, std::int32_t bitRate);

  // S_FALSE while no frame duration is set; S_OK when added or ignored.
  MceResult Add(std::int32_t count, std::int64_t time, std::int32_t type);
  // Removes the first entry (the list must not be empty).
  void RemoveFirst();

  FrameListSnapshot Snapshot() const;
  const std::deque<VideoFrameEntry>& Entries() const { return entries_; }
  bool Started() const { return started_; }
  std::int64_t Queued() const { return queued_; }
  std::int64_t Duration() const { return duration_; }
  std::int64_t StartTime() const { return startTime_; }
  std::int64_t HeadTime() const { return headTime_; }
  std::int64_t NextTime() const { return nextTime_; }

 private:
  std::deque<VideoFrameEntry> entries_;
  std::int64_t queued_ = 0;
  std::int64_t total_ = 0;
  bool started_ = false;
  std::int64_t duration_ = 0;
  std::int32_t rate_ = 0;
  std::int32_t bitRate_ = 0;
  std::int64_t startTime_ = 0;
  std::int64_t headTime_ = 0;
  std::int64_t nextTime_ = 0;
};

struct AudioFrameEntry {
  std::int32_t count = 0;
  std::int64_t time = 0;
};

class AudioFrameList {
 public:
  void SetStreamInfo(std::int64_t frameDuration, std::int32_t rate, std::int32_t bitRate);

  // S_FALSE while no frame duration is set, else S_OK.
  MceResult Add(std::int32_t count, std::int64_t time);
  // Removes samples from the head; a partly used entry moves later by the
  // duration of what was taken from it.
  void RemoveSamples(std::int64_t samples);
  // Adds samples of inserted silence to the first entry, which moves earlier
  // by their duration (no effect on an empty list).
  void InsertSamples(std::int64_t samples);
  // Corrections count in the total: inserted positive, dropped negative.
  void AdjustTotal(std::int64_t delta) { total_ += delta; }

  FrameListSnapshot Snapshot() const;
  const std::deque<AudioFrameEntry>& Entries() const { return entries_; }
  bool Started() const { return started_; }
  std::int64_t Queued() const { return queued_; }
  std::int32_t Rate() const { return rate_; }
  std::int64_t StartTime() const { return startTime_; }
  // The first entry's time as of the last removal of samples (the tail time
  // once the list has run empty); additions and insertions leave it.
  std::int64_t HeadTime() const { return headTime_; }
  std::int64_t TailTime() const { return tailTime_; }

  // Duration of a number of sample frames at the stream's rate.
  std::int64_t SamplesDuration(std::int64_t samples) const;

 private:
  std::deque<AudioFrameEntry> entries_;
  std::int64_t queued_ = 0;
  std::int64_t total_ = 0;
  bool started_ = false;
  std::int64_t frameDuration_ = 0;
  std::int32_t rate_ = 0;
  std::int32_t bitRate_ = 0;
  std::int64_t startTime_ = 0;
  std::int64_t headTime_ = 0;
  std::int64_t tailTime_ = 0;
};
