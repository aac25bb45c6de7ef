#include "filters/ps_mux/frame_lists.h"

#include <algorithm>

void VideoFrameList::SetStreamInfo(std::int64_t duration, std::int32_t rate, std::int32_t bitRate) {
  duration_ = duration;
  rate_ = rate;
  bitRate_ = bitRate;
}

MceResult VideoFrameList::Add(std::int32_t count, std::int64_t time, std::int32_t type) {
  if (duration_ == 0) return MCE_S_FALSE;
  if (!started_) {
    // Only an I picture starts the list; it is entered one frame before its
    // reported time (the adjustment below takes the 3 frames off again).
    if (type != 1) return MCE_S_OK;
    started_ = true;
    startTime_ = headTime_ = nextTime_ = time - duration_;
    time += 2 * duration_;
  }
  if (type < 1 || type > 3) return MCE_S_OK;

  if (time == 0) {
    time = nextTime_;
  } else if (type != 3) {
    // Reported times are display times; an anchor is coded ahead of the B
    // pictures that precede it in display order, so it is entered at the time
    // it is decoded: three frames early when two B pictures follow it. An
    // anchor followed by fewer B pictures (M = 1 or 2, a GOP closed or cut
    // short) would land before the entries already made; it is entered at
    // the list's next time instead, which is where it is decoded.
    time -= 3 * duration_;
    if (time < nextTime_ - duration_ / 2) time = nextTime_;
  }

  nextTime_ = time + duration_;
  if (entries_.empty()) headTime_ = time;
  entries_.push_back(VideoFrameEntry{count, time, type});
  queued_ += count;
  total_ += count;
  return MCE_S_OK;
}

void VideoFrameList::RemoveFirst() {
  queued_ -= entries_.front().count;
  entries_.pop_front();
  headTime_ = entries_.empty() ? nextTime_ : entries_.front().time;
}

FrameListSnapshot VideoFrameList::Snapshot() const {
  return FrameListSnapshot{queued_, total_, nextTime_ - startTime_, headTime_};
}

void AudioFrameList::SetStreamInfo(std::int64_t frameDuration, std::int32_t rate, std::int32_t bitRate) {
  frameDuration_ = frameDuration;
  rate_ = rate;
  bitRate_ = bitRate;
}

std::int64_t AudioFrameList::SamplesDuration(std::int64_t samples) const {
  return rate_ > 0 ? samples * kTicksPerSecond / rate_ : 0;
}

MceResult AudioFrameList::Add(std::int32_t count, std::int64_t time) {
  if (frameDuration_ == 0) return MCE_S_FALSE;
  if (!started_) {
    started_ = true;
    startTime_ = headTime_ = tailTime_ = time;
  }
  tailTime_ = time + SamplesDuration(count);
  entries_.push_back(AudioFrameEntry{count, time});
  queued_ += count;
  total_ += count;
  return MCE_S_OK;
}

void AudioFrameList::RemoveSamples(std::int64_t samples) {
  // Entries used up go whole, empty ones (a report of no samples) included,
  // even when nothing is left to remove: they no longer mark the head.
  while (!entries_.empty() && entries_.front().count <= samples) {
    samples -= entries_.front().count;
    queued_ -= entries_.front().count;
    entries_.pop_front();
  }
  if (samples > 0 && !entries_.empty()) {
    AudioFrameEntry& first = entries_.front();
    first.count -= static_cast<std::int32_t>(samples);
    first.time += SamplesDuration(samples);
    queued_ -= samples;
  }
  headTime_ = entries_.empty() ? tailTime_ : entries_.front().time;
}

void AudioFrameList::InsertSamples(std::int64_t samples) {
  if (entries_.empty() || samples <= 0) return;
  AudioFrameEntry& first = entries_.front();
  first.count += static_cast<std::int32_t>(samples);
  first.time -= SamplesDuration(samples);
  queued_ += samples;
}

FrameListSnapshot AudioFrameList::Snapshot() const {
  return FrameListSnapshot{queued_, total_, tailTime_ - startTime_, headTime_};
}
