// The A/V clock of CMceMultiplexer: stream information, timing reports, and
// the sync computation behind QuerySync. Video is the master: audio is
// released to the audio encoder only as far as video has been reported, and
// audio that has drifted from video is pulled back by dropping or inserting
// PCM samples.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/mce_multiplexer.h"

namespace {

constexpr std::int64_t kVideoStartPosition = 13'500'000;  // 0.5 s
constexpr std::int64_t kVideoScrOffset = 13'365'000;      // first video SCR 5 ms
constexpr std::int64_t kAudioFirstScr = 270'000;          // 10 ms
constexpr std::int64_t kAudioOnlyStartPosition = 5'400'000;
constexpr std::int64_t kReleaseLead = 5'400'000;     // video kept queued ahead of released audio: 200 ms
constexpr std::int64_t kSyncTolerance = 134'999;     // under 5 ms is in step
constexpr std::int64_t kCorrectionQuantum = 27'000;  // 1 ms
constexpr std::int64_t kMaxInsert = 13'500'000;      // 0.5 s
constexpr std::int64_t kMaxDrop = 27'000'000;        // 1 s
constexpr std::int64_t kSmallError = 1'350'000;      // 50 ms
constexpr std::int64_t kPreferredLeadMin = 1'350'001;
constexpr std::int64_t kPreferredLeadMax = 1'889'999;
constexpr std::int64_t kCorrectionFieldMax = 0xFFFF;
// Video reports are converted with a multiplication by 27: later times would
// overflow.
constexpr std::int64_t kMaxReportTime = std::numeric_limits<std::int64_t>::max() / 27;
// Video waits in its list only for audio to be released against it. Without
// audio (a video-only run, or audio that never arrives) the list would grow
// for ever; beyond this much the oldest pictures are released alone.
constexpr std::int64_t kMaxVideoBacklog = 2 * kTicksPerSecond;

std::int64_t FloorToMultiple(std::int64_t value, std::int64_t quantum) {
  std::int64_t rest = value % quantum;
  if (rest < 0) rest += quantum;
  return value - rest;
}

std::int64_t Abs64(std::int64_t v) {
  return v < 0 ? -v : v;
}

}  // namespace

MceResult CMceMultiplexer::SetStreamInfo(std::int32_t streamType, std::int32_t rate, std::int32_t bitRate) {
  // A negative rate would give negative frame durations; it is refused like 0.
  if (rate <= 0 || bitRate == 0) return MCE_S_FALSE;
  if (streamType == MCESYNC_VIDEO) {
    videoRate_ = rate;
    videoBitRate_ = bitRate;
    videoDuration_ = 2'700'000'000LL / rate;
    videoFrames_.SetStreamInfo(videoDuration_, rate, bitRate);
  } else if (streamType == MCESYNC_AUDIO) {
    audioRate_ = rate;
    audioBitRate_ = bitRate;
    audioDuration_ = 31'104'000'000LL / rate;
    audioFrames_.SetStreamInfo(audioDuration_, rate, bitRate);
  }
  return MCE_S_OK;
}

MceResult CMceMultiplexer::AddTimeStamp(std::int32_t streamType, std::int32_t count, std::int64_t startTime,
                                        std::int32_t frameType) {
  if (streamType != MCESYNC_VIDEO && streamType != MCESYNC_AUDIO) return MCE_S_FALSE;
  if (streamType == MCESYNC_VIDEO && AudioOnly()) return MCE_S_OK;  // video is not timed at all
  if (startTime > kMaxReportTime || startTime < -kMaxReportTime) return MCE_S_FALSE;
  const std::int64_t t = startTime * 27 / 10;
  if (streamType == MCESYNC_VIDEO) return AddVideoTimeStamp(count, t, frameType);
  return AddAudioTimeStamp(count, t);
}

MceResult CMceMultiplexer::AddVideoTimeStamp(std::int32_t count, std::int64_t t, std::int32_t frameType) {
  if (count < 0) return MCE_S_FALSE;
  if (clock_.videoStarted) {
    const MceResult result = videoFrames_.Add(count, t, frameType);
    TrimVideoBacklog();
    return result;
  }
  if (frameType != 1) return MCE_S_FALSE;  // every picture before the first I
  if (videoFrames_.Add(count, t, 1) != MCE_S_OK) return MCE_S_FALSE;
  clock_.base = videoFrames_.StartTime() - kVideoStartPosition;
  clock_.videoPosition = kVideoStartPosition;
  clock_.videoScrOffset = kVideoScrOffset;
  clock_.videoSync = clock_.videoPosition;
  clock_.videoStarted = true;
  return MCE_S_OK;
}

void CMceMultiplexer::TrimVideoBacklog() {
  while (!videoFrames_.Entries().empty() && videoFrames_.Queued() * videoDuration_ > kMaxVideoBacklog) {
    clock_.videoSync += videoFrames_.Entries().front().count * videoDuration_;
    videoFrames_.RemoveFirst();
  }
}

MceResult CMceMultiplexer::AddAudioTimeStamp(std::int32_t count, std::int64_t t) {
  if (count < 0) return MCE_S_FALSE;
  if (!AudioOnly()) {
    if (!clock_.videoStarted) return MCE_S_FALSE;  // the audio encoder discards this PCM
    if (!clock_.audioStarted) {
      if (audioDuration_ == 0) return MCE_S_FALSE;
      // Audio from before the program clock's 0 (more than half a second and
      // a frame ahead of the first picture) would get a time stamp below 0,
      // which wraps round to 2^33: it is refused like the audio before the
      // first picture.
      if (t < clock_.base) return MCE_S_FALSE;
      clock_.audioPosition = clock_.audioSync = t - clock_.base;
      clock_.audioScrOffset = clock_.audioPosition - kAudioFirstScr;
      clock_.audioStarted = true;
    }
  } else if (!clock_.audioStarted) {
    if (audioDuration_ == 0) return MCE_S_FALSE;
    clock_.audioPosition = clock_.audioSync = kAudioOnlyStartPosition;
    clock_.audioScrOffset = kAudioOnlyStartPosition - audioDuration_;
    clock_.base = t - kAudioOnlyStartPosition;
    clock_.audioStarted = true;
  }
  return audioFrames_.Add(count, t);
}

MceResult CMceMultiplexer::QuerySync(std::int32_t streamType, std::int32_t* result) {
  if (streamType == MCESYNC_VIDEO) {
    if (result == nullptr) return MCE_E_INVALIDARG;
    result[0] = AudioOnly() ? 0 : 1;
    result[1] = 0;
    return MCE_S_OK;
  }
  if (streamType != MCESYNC_AUDIO || !clock_.audioStarted) return MCE_S_FALSE;
  if (result == nullptr) return MCE_E_INVALIDARG;
  lastStep_ = MceSyncStep{};

  const FrameListSnapshot video = videoFrames_.Snapshot();
  const FrameListSnapshot audio = audioFrames_.Snapshot();
  if (AudioOnly()) {
    // At least one sample always stays queued.
    const std::int64_t frames = audio.queued > 0 ? (audio.queued - 1) / kMceSyncGrantSamples : 0;
    const std::int64_t granted = std::min<std::int64_t>(frames, std::numeric_limits<std::int32_t>::max());
    audioFrames_.RemoveSamples(granted * kMceSyncGrantSamples);
    result[0] = static_cast<std::int32_t>(granted);
    result[1] = 0;
    return MCE_S_OK;
  }
  if (video.queued * videoDuration_ <= kReleaseLead || audio.queued < kMceSyncGrantSamples) {
    result[0] = 0;
    result[1] = 0;
    return MCE_S_OK;
  }
  ComputeSync(result);
  return MCE_S_OK;
}

std::int64_t CMceMultiplexer::GrantDuration(std::int64_t samples) const {
  return samples * audioDuration_ / kMceSyncGrantSamples;
}

void CMceMultiplexer::SearchPoints(bool exchanged, std::vector<MceSyncPoint>* syncPoints,
                                   std::vector<MceSyncPoint>* dropPoints) const {
  const auto& ve = videoFrames_.Entries();
  const auto& ae = audioFrames_.Entries();
  if (ve.empty() || ae.empty()) return;
  const std::int64_t vh = videoFrames_.HeadTime();
  const std::int64_t ah = audioFrames_.HeadTime();
  const std::int64_t offset = (ae.front().time - ve.front().time) - (clock_.audioSync - clock_.videoSync);
  std::int64_t g = 0;
  std::int64_t h = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ve.size() && j < ae.size()) {
    const VideoFrameEntry& e = ve[i];
    const AudioFrameEntry& s = ae[j];
    const std::int64_t u = e.time + e.count * videoDuration_;  // end of the video entry
    const std::int64_t t = s.time + GrantDuration(s.count);    // end of the audio entry
    std::int64_t pointTime;
    if (!exchanged) {
      if (t < u) {
        h += s.count;
        ++j;
        continue;
      }
      if (s.time > u) {
        g += e.count;
        ++i;
        continue;
      }
      pointTime = u;  // the audio entry spans the end of the video entry
    } else {
      if (u < t) {
        g += e.count;
        ++i;
        continue;
      }
      if (e.time > t) {
        h += s.count;
        ++j;
        continue;
      }
      pointTime = t;
    }
    g += e.count;
    h += s.count;
    const std::int64_t error = (u - g * videoDuration_ - vh) - (t - GrantDuration(h) - ah) - offset;
    MceSyncPoint point{pointTime, 0, g, h - s.count};
    if (error >= -kSyncTolerance && error <= kSyncTolerance) {
      syncPoints->push_back(point);
    } else {
      point.error = error;
      dropPoints->push_back(point);
    }
    ++i;
    ++j;
  }
}

void CMceMultiplexer::ComputeSync(std::int32_t* result) {
  MceClockState& c = clock_;
  const std::int64_t rate = audioRate_;
  bool corrected = false;
  std::int64_t n = 0;
  std::int64_t m = 0;

  if (!(c.videoSync < c.videoTarget)) {
    std::vector<MceSyncPoint> syncPoints;
    std::vector<MceSyncPoint> dropPoints;
    syncPoints.reserve(20);
    dropPoints.reserve(20);
    SearchPoints(false, &syncPoints, &dropPoints);
    if (syncPoints.empty() && dropPoints.empty()) SearchPoints(true, &syncPoints, &dropPoints);

    MceSyncStep step;
    std::int64_t d = 0;
    std::int64_t v = 0;
    if (!syncPoints.empty()) {
      // In step somewhere: run to a point, no correction.
      const MceSyncPoint* chosen = nullptr;
      if (dropPoints.empty()) {
        chosen = &syncPoints[syncPoints.size() >= 2 ? syncPoints.size() - 2 : 0];
      } else {
        // Prefer a sync point just over 50 ms to just under 70 ms before a
        // drop point.
        for (const MceSyncPoint& drop : dropPoints) {
          bool ranOut = true;
          for (const MceSyncPoint& sync : syncPoints) {
            if (sync.time >= drop.time) {
              ranOut = false;
              break;
            }
            const std::int64_t lead = drop.time - sync.time;
            if (lead >= kPreferredLeadMin && lead <= kPreferredLeadMax) chosen = &sync;
          }
          if (ranOut) break;
        }
        if (chosen == nullptr) chosen = &syncPoints.front();
      }
      c.videoTarget = c.videoSync + chosen->videoFrames * videoDuration_;
      c.audioTarget = c.audioSync + GrantDuration(chosen->audioSamples);
      step.kind = MceSyncStep::Kind::kSync;
    } else if (!dropPoints.empty()) {
      // Drop step: the point where the most audio lies before the error.
      // The weight's two quotients are 32-bit values (of 64-bit products);
      // they differ from wider ones only past an error of 2^31 samples.
      const MceSyncPoint* chosen = nullptr;
      std::int32_t best = 0;
      for (const MceSyncPoint& drop : dropPoints) {
        std::int32_t errorSamples = static_cast<std::int32_t>(Abs64(drop.error) * rate / kTicksPerSecond);
        if (errorSamples <= 0) errorSamples = 1;  // low rates: no division by zero
        const auto value = static_cast<std::int32_t>(drop.audioSamples * 1000 / errorSamples);
        if (chosen == nullptr || value > best) {
          chosen = &drop;
          best = value;
        }
      }
      d = std::clamp(FloorToMultiple(chosen->error, kCorrectionQuantum), -kMaxInsert, kMaxDrop);
      c.videoTarget = c.videoSync + chosen->videoFrames * videoDuration_;
      c.audioTarget = c.audioSync + GrantDuration(chosen->audioSamples) - d;
      v = d * rate / kTicksPerSecond;
      if (Abs64(d) < kSmallError) {
        const std::int64_t limit = rate * 4 / 1000;  // 4 ms per step while the error is small
        if (Abs64(v) >= limit) {
          v = v > 0 ? limit : -limit;
          d = v * kTicksPerSecond / rate;
        }
      }
      if (v > chosen->audioSamples) {
        v = chosen->audioSamples;
        d = v * kTicksPerSecond / rate;
      }
      n = chosen->audioSamples;
      step.kind = MceSyncStep::Kind::kDrop;
    } else {
      // Drift step: spread the drift of the whole run over the video queued
      // beyond 200 ms.
      const FrameListSnapshot video = videoFrames_.Snapshot();
      const FrameListSnapshot audio = audioFrames_.Snapshot();
      const std::int64_t drift =
          (video.elapsed - video.total * videoDuration_) - (audio.elapsed - GrantDuration(audio.total));
      const std::int64_t k = std::min(video.queued, kReleaseLead / videoDuration_);
      const std::int64_t j = video.queued - k;
      d = video.queued > 0 ? static_cast<std::int64_t>(static_cast<__int128>(drift) * j / video.queued) : 0;
      d = std::clamp(FloorToMultiple(d, kCorrectionQuantum), -kMaxInsert, kMaxDrop);
      c.videoTarget = c.videoSync + j * videoDuration_;
      c.audioTarget = c.videoTarget - audioDuration_;
      v = d * rate / kTicksPerSecond;
      if (v > audio.queued) {
        v = audio.queued;
        d = v * kTicksPerSecond / rate;
      }
      n = std::max<std::int64_t>(v, 0);
      step.kind = MceSyncStep::Kind::kDrift;
    }

    if (step.kind == MceSyncStep::Kind::kDrop || step.kind == MceSyncStep::Kind::kDrift) {
      // The correction word carries n and m in 16 bits each; the correction
      // applied here is always the one the word tells the audio encoder.
      if (Abs64(v) > kCorrectionFieldMax) {
        v = v > 0 ? kCorrectionFieldMax : -kCorrectionFieldMax;
        d = v * kTicksPerSecond / rate;
      }
      m = n - v;
      const std::int64_t excess = std::max(n, m) - kCorrectionFieldMax;
      if (excess > 0) {
        n -= excess;
        m -= excess;
      }
      if (v > 0) audioFrames_.RemoveSamples(v);
      if (v < 0) audioFrames_.InsertSamples(-v);
      audioFrames_.AdjustTotal(-v);
      corrected = d != 0;
    }
    step.correction = d;
    step.samples = v;
    step.n = n;
    step.m = m;
    lastStep_ = step;
  }

  // Release: video beyond the 200 ms lead, and audio up to it.
  const auto& audioEntries = audioFrames_.Entries();
  std::size_t walkEntry = 0;
  std::int64_t walkUsed = 0;
  bool audioExhausted = false;
  std::int64_t released = 0;
  while (c.videoSync < c.videoTarget && videoFrames_.Queued() * videoDuration_ > kReleaseLead) {
    c.videoSync += videoFrames_.Entries().front().count * videoDuration_;
    videoFrames_.RemoveFirst();
    while (!audioExhausted && c.audioSync < c.videoSync && c.audioSync <= c.audioTarget) {
      std::int64_t need = kMceSyncGrantSamples;
      while (need > 0 && walkEntry < audioEntries.size()) {
        const std::int64_t take = std::min(need, audioEntries[walkEntry].count - walkUsed);
        need -= take;
        walkUsed += take;
        if (walkUsed == audioEntries[walkEntry].count) {
          ++walkEntry;
          walkUsed = 0;
        }
      }
      if (need > 0) {
        audioExhausted = true;
        break;
      }
      ++released;
      c.audioSync += audioDuration_;
    }
  }
  audioFrames_.RemoveSamples(released * kMceSyncGrantSamples);
  result[0] = static_cast<std::int32_t>(released);
  result[1] =
      corrected ? MceSyncPackCorrection(static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(m)) : 0;
}
