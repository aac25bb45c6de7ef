// A deterministic scenario simulator for the A/V clock: a capture graph in
// miniature. Video frames are captured at 25 fps (time stamps with jitter,
// some frames missed), coded with two B pictures per anchor and open GOPs,
// and reported in coded order; 10 ms PCM buffers come from an audio clock
// that runs off by a given number of ppm, and an audio encoder model keeps a
// FIFO of PCM as the audio encoder does, applies every correction and encodes
// exactly what it is granted. Thirty simulated minutes run per case; the
// delivered packs are read as they leave the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"

namespace {

constexpr std::int64_t kFrame100ns = 400'000;  // 25 fps
constexpr std::int64_t kSimulated100ns = 30LL * 60 * 10'000'000;
constexpr int kBufferSamples = 480;
constexpr std::int64_t kNominalRate = 48000;

// Deterministic on every platform (no library distributions).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Uniform in [-range, range].
  std::int64_t Symmetric(std::int64_t range) {
    return static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(2 * range + 1)) - range;
  }
  bool OneIn(std::uint64_t n) { return Next() % n == 0; }

 private:
  std::uint64_t state_;
};

struct Event {
  std::int64_t at;  // real time the report reaches the multiplexer, 100 ns
  bool video;
};

struct CodedPicture {
  int type;
  int temporalReference;
  bool gopHeader;
  std::int64_t reported;  // start time in the report (capture time with jitter)
  std::int64_t captured;  // true capture time
};

// One segment of the audio encoder's PCM FIFO: source samples or silence.
struct PcmSegment {
  std::int64_t source;  // index of the first source sample; -1 for silence
  std::int64_t count;
};

struct Scenario {
  int ppm;
  std::uint64_t missOneIn;  // 0: no frame missed
  double boundMs;           // pinned limit of the A/V offset
  // Pictures at the highest rate the encoder settings allow (9.8 Mbit/s),
  // through the filter's pool of 512 buffers of 2048 bytes.
  bool highRate = false;
};

struct Outcome {
  std::int64_t maxOffsetTicks = 0;  // |A/V offset - initial offset| at equal PTS
  std::int64_t corrections = 0;
  std::int64_t droppedSamples = 0;
  std::int64_t insertedSamples = 0;
  std::size_t audioFrames = 0;
  std::size_t videoPictures = 0;
  std::int64_t missedFrames = 0;
  int maxOutstanding = 0;  // output buffers held at once
};

class SyncSimulator {
 public:
  SyncSimulator(int ppm, std::uint64_t missOneIn, bool highRate = false)
      : ppm_(ppm),
        highRate_(highRate),
        missOneIn_(missOneIn),
        random_(0x5EED0000ULL + static_cast<std::uint64_t>(ppm + 5000)) {
    output_.SetKeepBytes(false);
    output_.SetObserver(&SyncSimulator::Observe, this);
    output_.Attach(&mux_);
    if (highRate_) {
      // A request beyond the pool fails here (the filter's would wait).
      output_.SetPoolSize(kMceOutputPoolBytes / kMcePackSizeDefault);
      EXPECT_EQ(mux_.SetOutputBuffers(kMceOutputPoolBytes / kMcePackSizeDefault), 1);
    }
    EXPECT_EQ(mux_.SetStreamInfo(MCESYNC_VIDEO, 2500, highRate_ ? 9'800'000 : 6'000'000), MCE_S_OK);
    EXPECT_EQ(mux_.SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000), MCE_S_OK);
  }

  Outcome Run() {
    std::int64_t nextCapture = 0;  // video frame number
    std::int64_t nextBuffer = 0;
    std::deque<CodedPicture> coded;  // waiting to be reported, with their report time
    std::deque<std::int64_t> codedAt;
    for (;;) {
      // Keep the coded-picture queue fed: capture frames until one report is
      // known, so the next video event can be compared with the next audio one.
      while (coded.empty() && nextCapture * kFrame100ns < kSimulated100ns)
        CaptureFrame(nextCapture++, &coded, &codedAt);
      const std::int64_t audioAt = BufferStart(nextBuffer + 1) + 200'000;  // complete, plus 20 ms
      const bool videoLeft = !coded.empty();
      const bool audioLeft = BufferStart(nextBuffer) < kSimulated100ns;
      if (!videoLeft && !audioLeft) break;
      if (videoLeft && (!audioLeft || codedAt.front() <= audioAt)) {
        ReportPicture(coded.front());
        coded.pop_front();
        codedAt.pop_front();
      } else {
        ReportBuffer(nextBuffer++);
      }
      if (HasFatalFailure() || failed_) break;
    }
    return Finish();
  }

 private:
  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

  std::int64_t BufferStart(std::int64_t buffer) const {
    // The audio clock runs at 48000 x (1 + ppm / 10^6) samples per real second.
    const __int128 samples = static_cast<__int128>(buffer) * kBufferSamples;
    return static_cast<std::int64_t>(samples * 10'000'000 * 1'000'000 / (kNominalRate * (1'000'000 + ppm_)));
  }

  // Display order in, coded order out: N = 12, M = 3, open GOPs.
  void CaptureFrame(std::int64_t frame, std::deque<CodedPicture>* coded, std::deque<std::int64_t>* at) {
    if (frame > 0 && missOneIn_ != 0 && random_.OneIn(missOneIn_)) {  // missed by the capture
      ++missedFrames_;
      return;
    }
    const std::int64_t captured = frame * kFrame100ns;
    const std::int64_t reported = captured + random_.Symmetric(20'000);  // +-2 ms
    int type;
    if (--gopCountdown_ <= 0) {
      type = 1;
      gopCountdown_ = 12;
      anchorCountdown_ = 3;
    } else if (--anchorCountdown_ <= 0) {
      type = 2;
      anchorCountdown_ = 3;
    } else {
      type = 3;
    }
    const int display = displayCount_++;
    if (type == 3) {
      pendingB_.push_back(CodedPicture{3, 0, false, reported, captured});
      pendingDisplay_.push_back(display);
      return;
    }
    if (type == 1) gopBase_ = pendingB_.empty() ? display : pendingDisplay_.front();
    std::int64_t when = captured + 300'000;  // coded 30 ms after capture
    coded->push_back(CodedPicture{type, display - gopBase_, type == 1, reported, captured});
    at->push_back(when);
    for (std::size_t i = 0; i < pendingB_.size(); ++i) {
      CodedPicture b = pendingB_[i];
      b.temporalReference = pendingDisplay_[i] - gopBase_;
      when += 20'000;
      coded->push_back(b);
      at->push_back(when);
    }
    pendingB_.clear();
    pendingDisplay_.clear();
  }

  void ReportPicture(const CodedPicture& p) {
    ASSERT_EQ(mux_.AddTimeStamp(MCESYNC_VIDEO, 1, p.reported, p.type), MCE_S_OK);
    std::int32_t answer[2];
    ASSERT_EQ(mux_.QuerySync(MCESYNC_VIDEO, answer), MCE_S_OK);
    // 9.8 Mbit/s: I 130,000, P 62,000 and B 36,000 bytes, 49 KB a picture
    // over a group of 15 at 25 Hz.
    const std::size_t size = highRate_ ? (p.type == 1   ? 130'000
                                          : p.type == 2 ? 62'000
                                                        : 36'000)
                                       : (p.type == 1   ? 6000
                                          : p.type == 2 ? 3000
                                                        : 1200);
    std::vector<std::uint8_t> bytes = psmux_test::MakePicture(p.type, p.temporalReference, size, p.gopHeader);
    const std::size_t mark = p.gopHeader ? 16 : 8;  // after the picture header
    std::memcpy(bytes.data() + mark, &p.captured, sizeof(p.captured));
    ASSERT_EQ(mux_.PacketizeVideo(bytes.data(), static_cast<std::int32_t>(bytes.size())), MCE_S_OK);
    mux_.Interleave();
    ++videoPictures_;
    maxVideoPacks_ = std::max(maxVideoPacks_, mux_.QueuedVideoPacks());
  }

  void ReportBuffer(std::int64_t buffer) {
    const std::int64_t start = BufferStart(buffer);
    if (mux_.AddTimeStamp(MCESYNC_AUDIO, kBufferSamples, start, 0) != MCE_S_OK) return;  // discarded
    std::int32_t answer[2] = {0, 0};
    ASSERT_EQ(mux_.QuerySync(MCESYNC_AUDIO, answer), MCE_S_OK);
    CheckStep(answer);
    fifo_.push_back(PcmSegment{buffer * kBufferSamples, kBufferSamples});
    fifoSamples_ += kBufferSamples;
    if (answer[1] != 0) ApplyCorrection(MceSyncUnpackCorrection(answer[1]));
    if (answer[0] == 0 || fifoSamples_ < kMceSyncGrantSamples) return;  // the grant is not used
    std::int64_t want = static_cast<std::int64_t>(answer[0]) * kMceSyncGrantSamples;
    if (fifoSamples_ < want) {  // silence in front
      fifo_.push_front(PcmSegment{-1, want - fifoSamples_});
      fifoSamples_ = want;
    }
    for (std::int32_t f = 0; f < answer[0]; ++f) EncodeFrame();
  }

  // The limits every step keeps.
  void CheckStep(const std::int32_t* answer) {
    const MceSyncStep& step = mux_.LastSyncStep();
    if (step.kind != MceSyncStep::Kind::kDrop && step.kind != MceSyncStep::Kind::kDrift) {
      EXPECT_EQ(answer[1], 0);
      return;
    }
    EXPECT_GE(step.correction, -13'500'000);
    EXPECT_LE(step.correction, 27'000'000);
    // Whole milliseconds, or exactly the duration of the samples it was cut to.
    EXPECT_TRUE(step.correction % 27'000 == 0 || step.samples * 27'000'000 / 48000 == step.correction);
    if (step.kind == MceSyncStep::Kind::kDrop) {
      EXPECT_LE(step.samples, step.n);  // never more than lies before the point
    }
    if (step.kind == MceSyncStep::Kind::kDrop && step.correction > -1'350'000 &&
        step.correction < 1'350'000) {
      EXPECT_LE(step.samples, 192);
      EXPECT_GE(step.samples, -192);
    }
    if (answer[1] != 0) {
      const MceSyncCorrection c = MceSyncUnpackCorrection(answer[1]);
      EXPECT_EQ(c.DroppedSamples(), step.samples);
      ++corrections_;
    }
    if (::testing::Test::HasFailure()) failed_ = true;
  }

  void ApplyCorrection(const MceSyncCorrection& c) {
    const std::int64_t v = c.DroppedSamples();
    if (v < 0) {  // m - n samples of silence before the next n
      fifo_.push_front(PcmSegment{-1, -v});
      fifoSamples_ += -v;
      inserted_ += -v;
    } else if (v > 0) {
      if (fifoSamples_ < v) {
        fifo_.clear();
        fifoSamples_ = 0;
      } else {
        Take(v);
      }
      dropped_ += v;
    }
  }

  // Removes samples from the FIFO front; the first one's source index.
  std::int64_t Take(std::int64_t samples) {
    std::int64_t first = -2;
    while (samples > 0) {
      PcmSegment& s = fifo_.front();
      if (first == -2) first = s.source;
      const std::int64_t n = std::min(samples, s.count);
      s.count -= n;
      if (s.source >= 0) s.source += n;
      samples -= n;
      fifoSamples_ -= n;
      if (s.count == 0) fifo_.pop_front();
    }
    return first;
  }

  void EncodeFrame() {
    const std::int64_t source = Take(kMceSyncGrantSamples);
    std::vector<std::uint8_t> frame = psmux_test::MakeAudioFrame(2, 576);
    std::memcpy(frame.data() + 4, &source, sizeof(source));
    ASSERT_EQ(mux_.PacketizeAudio(frame.data(), 576), MCE_S_OK);
    mux_.Interleave();
    maxAudioPacks_ = std::max(maxAudioPacks_, mux_.QueuedAudioPacks());
  }

  static void Observe(const std::uint8_t* data, std::size_t length, void* context) {
    static_cast<SyncSimulator*>(context)->OnPack(data, length);
  }

  void OnPack(const std::uint8_t* data, std::size_t length) {
    const psmux_test::ParsedPack p = psmux_test::ParsePack(data, length);
    if (!p.valid) failed_ = true;
    EXPECT_TRUE(p.valid);
    EXPECT_GE(p.scr, lastScr_) << "SCR went back";
    lastScr_ = p.scr;
    if (p.pts < 0) return;
    if (p.streamId == 0xC0) {
      if (lastAudioPts_ >= 0) {
        EXPECT_EQ(p.pts - lastAudioPts_, 2160);  // one 1152-sample frame
      }
      lastAudioPts_ = p.pts;
      std::int64_t source;
      std::memcpy(&source, data + p.payloadOffset + 4, sizeof(source));
      if (source >= 0) audio_.push_back({p.pts, source});
    } else if (p.streamId == 0xE0) {
      const bool gop = data[p.payloadOffset + 3] == 0xB8;
      std::int64_t captured;
      std::memcpy(&captured, data + p.payloadOffset + (gop ? 16 : 8), sizeof(captured));
      video_.push_back({p.pts, captured});
    }
  }

  Outcome Finish() {
    Outcome outcome;
    outcome.corrections = corrections_;
    outcome.droppedSamples = dropped_;
    outcome.insertedSamples = inserted_;
    outcome.audioFrames = audio_.size();
    outcome.videoPictures = video_.size();
    outcome.missedFrames = missedFrames_;
    outcome.maxOutstanding = output_.MaxOutstanding();
    // At the highest rate, video waiting for audio holds up to half the pool.
    EXPECT_LE(maxVideoPacks_, highRate_ ? mux_.LoneQueueLimit() : 200u);
    EXPECT_LE(maxAudioPacks_, 100u);
    // With both streams flowing neither waits long enough to go out alone.
    EXPECT_EQ(mux_.LonePacks(), 0);
    EXPECT_EQ(mux_.ScrRaised(), 0);
    // A/V offset at equal PTS: when the sample shown at an audio frame's PTS
    // was captured, minus when the picture shown at that PTS was captured.
    std::sort(video_.begin(), video_.end());
    std::int64_t initial = 0;
    bool first = true;
    for (const auto& [pts, source] : audio_) {
      auto it = std::upper_bound(video_.begin(), video_.end(), std::make_pair(pts, INT64_MAX));
      if (it == video_.begin()) continue;
      --it;
      if (pts - it->first >= 3600) continue;  // no picture at this PTS (a gap at the tail)
      const std::int64_t audioCaptured = static_cast<std::int64_t>(
          static_cast<__int128>(source) * 27'000'000 * 1'000'000 / (kNominalRate * (1'000'000 + ppm_)));
      const std::int64_t videoCaptured = it->second * 27 / 10 + (pts - it->first) * 300;
      const std::int64_t offset = audioCaptured - videoCaptured;
      if (first) {
        initial = offset;
        first = false;
      }
      outcome.maxOffsetTicks = std::max(outcome.maxOffsetTicks, std::abs(offset - initial));
    }
    EXPECT_LE(std::abs(initial), 27'000 * 2);  // the streams start together
    return outcome;
  }

  int ppm_;
  bool highRate_ = false;
  std::uint64_t missOneIn_;
  Random random_;
  psmux_test::TestOutput output_;
  CMceMultiplexer mux_;
  bool failed_ = false;

  int gopCountdown_ = 0;
  int anchorCountdown_ = 0;
  int displayCount_ = 0;
  int gopBase_ = 0;
  std::vector<CodedPicture> pendingB_;
  std::vector<int> pendingDisplay_;

  std::deque<PcmSegment> fifo_;
  std::int64_t fifoSamples_ = 0;
  std::int64_t corrections_ = 0;
  std::int64_t dropped_ = 0;
  std::int64_t inserted_ = 0;
  std::size_t videoPictures_ = 0;
  std::int64_t missedFrames_ = 0;
  std::size_t maxVideoPacks_ = 0;
  std::size_t maxAudioPacks_ = 0;

  std::int64_t lastScr_ = 0;
  std::int64_t lastAudioPts_ = -1;
  std::vector<std::pair<std::int64_t, std::int64_t>> audio_;  // PTS, first source sample
  std::vector<std::pair<std::int64_t, std::int64_t>> video_;  // PTS, capture time (100 ns)
};

class SyncSimulationTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SyncSimulationTest, ThirtyMinutesStayInStep) {
  const Scenario& scenario = GetParam();
  SyncSimulator simulator(scenario.ppm, scenario.missOneIn, scenario.highRate);
  const Outcome outcome = simulator.Run();
  const double offsetMs = static_cast<double>(outcome.maxOffsetTicks) / 27'000.0;
  std::printf(
      "ppm %d, miss 1 in %llu: max A/V offset %.2f ms, %lld corrections, %lld dropped, %lld inserted\n",
      scenario.ppm, static_cast<unsigned long long>(scenario.missOneIn), offsetMs,
      static_cast<long long>(outcome.corrections), static_cast<long long>(outcome.droppedSamples),
      static_cast<long long>(outcome.insertedSamples));
  EXPECT_LE(offsetMs, scenario.boundMs);
  EXPECT_GT(outcome.audioFrames, 74'000u);
  EXPECT_GT(outcome.videoPictures, 44'500u);
  // The audio clock's error is taken out of the PCM: ppm x 30 min at 48 kHz,
  // plus one 40 ms frame for every picture the capture missed.
  const std::int64_t net = outcome.droppedSamples - outcome.insertedSamples;
  const std::int64_t clock = static_cast<std::int64_t>(scenario.ppm) * 48000 * 1800 / 1'000'000;
  EXPECT_NEAR(static_cast<double>(net), static_cast<double>(clock + outcome.missedFrames * 1920), 1920.0 * 2);
  // The packs waiting for the other stream never take the whole pool.
  if (scenario.highRate) {
    std::printf("highest rate: at most %d of 512 output buffers held\n", outcome.maxOutstanding);
    EXPECT_LT(outcome.maxOutstanding, kMceOutputPoolBytes / kMcePackSizeDefault);
  }
}

// Bounds measured with this simulator and pinned with some room: without
// missed frames the offset stays under 1 ms (audio clock exact), 6.3 ms
// (300 ppm) and 8.2 ms (1000 ppm); with a frame missed every 10 s on average
// each miss shifts video by 40 ms and the 4 ms steps take it back, so the
// offset peaks at 80 ms where misses come close together.
INSTANTIATE_TEST_SUITE_P(AudioClocks, SyncSimulationTest,
                         ::testing::Values(Scenario{0, 0, 1.0}, Scenario{300, 0, 8.0}, Scenario{-300, 0, 8.0},
                                           Scenario{1000, 0, 10.0}, Scenario{-1000, 0, 10.0},
                                           Scenario{0, 250, 90.0}, Scenario{300, 250, 90.0},
                                           Scenario{-300, 250, 90.0}, Scenario{1000, 250, 90.0},
                                           Scenario{-1000, 250, 90.0}, Scenario{1000, 250, 90.0, true},
                                           Scenario{-1000, 250, 90.0, true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           const int ppm = info.param.ppm;
                           return std::string(ppm < 0 ? "Minus" : "Plus") + std::to_string(std::abs(ppm)) +
                                  "ppm" + (info.param.missOneIn != 0 ? "MissedFrames" : "") +
                                  (info.param.highRate ? "HighestRate" : "");
                         });

}  // namespace
