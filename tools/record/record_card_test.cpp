// Recordings from the simulated card through the driver, the proxy, the
// encoder filters and the multiplexer, as fast as possible: each file read by
// ffprobe and decoded by ffmpeg under strict error detection, its pictures
// showing the tuned station's number and its audio carrying the station's
// tone. NTSC and PAL stations, composite and S-Video, a channel change
// during the recording, FM radio; and the recorder's answers when there is
// no such channel or no signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/boards/live_board.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/recorder.h"
#include "tools/record/testing/recording_probe.h"

namespace {

using record::Recorder;
using record::RecordOptions;
using record::TvStandard;
using record::VideoInput;
using record_test::Shell;

// Station numbers of the default air.
constexpr uint32_t kUs3 = 1, kUs10 = 2, kE5 = 3, kF23 = 5, kR40 = 6, kFm942 = 8, kFm1011 = 9;

// Whether one channel of `pcm` (interleaved stereo, 48 kHz) carries a steady
// tone of `hz` throughout, 20 ms block by block: the tone's level in every
// block, and its phase against the file's first sample the same in every
// block (sound lost or doubled on the way shifts it). The first block (the
// coder's delay) and the last (a partial frame) are left out.
::testing::AssertionResult Unbroken(const std::vector<int16_t>& pcm, uint32_t channel, double hz) {
  constexpr size_t kBlock = 960;
  const size_t frames = pcm.size() / 2;
  if (frames < 4 * kBlock) return ::testing::AssertionFailure() << "only " << frames << " frames";
  const double w = 2 * M_PI * hz / sim::StationSound::kRate;
  double phase0 = 0;
  for (size_t b = 1; (b + 2) * kBlock <= frames; ++b) {
    double re = 0, im = 0;
    for (size_t n = b * kBlock; n < (b + 1) * kBlock; ++n) {
      re += pcm[2 * n + channel] * std::cos(w * double(n));
      im -= pcm[2 * n + channel] * std::sin(w * double(n));
    }
    const double level = 2 * std::hypot(re, im) / kBlock / sim::StationSound::kAmplitude;
    const double phase = std::atan2(im, re);
    if (b == 1) phase0 = phase;
    const double drift = std::remainder(phase - phase0, 2 * M_PI);
    if (level < 0.8 || level > 1.2 || std::fabs(drift) > 0.3)
      return ::testing::AssertionFailure() << "channel " << channel << ", block at " << b * 20
                                           << " ms: level " << level << ", phase " << drift << " rad off";
  }
  return ::testing::AssertionSuccess();
}

class RecordCardTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!record_test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    char dir[] = "/tmp/record_card_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

  RecordOptions Options(const std::string& file, double seconds) {
    RecordOptions o;
    o.output = Path(file);
    o.seconds = seconds;
    o.realTime = false;
    o.channel = 3;
    return o;
  }
  // Records; `during` is called with the progress while it runs, `after`
  // once it has run.
  void Record(const RecordOptions& o, const std::function<void(Recorder&, double)>& during = {},
              int intervalMs = 250, const std::function<void(Recorder&)>& after = {}) {
    Recorder recorder(o, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
    const bool built = recorder.Build();
    if (!built && recorder.Error().find("has no crossbar") != std::string::npos)
      GTEST_SKIP() << "the started card publishes no crossbar yet";
    ASSERT_TRUE(built) << recorder.Error();
    ASSERT_TRUE(recorder.Run(
        [&](const record::RecordProgress& p) {
          if (during) during(recorder, p.mediaSeconds);
        },
        intervalMs))
        << recorder.Error();
    lost_ = recorder.PicturesLost();
    repeated_ = recorder.PicturesRepeated();
    if (after) after(recorder);
    std::printf("[ card ] %lld pictures, %lld audio sample frames, %lld pictures lost\n",
                static_cast<long long>(recorder.PicturesDelivered()),
                static_cast<long long>(recorder.SamplesDelivered()), static_cast<long long>(lost_));
  }
  // `pictureStep`: the step of the DecodeLuma reads of the file to come
  // (they answer from this decoding when theirs is a multiple of it).
  std::string DecodeErrors(const std::string& file, int pictureStep = 0) {
    return record_test::DecodeErrors(Path(file), pictureStep);
  }
  // Streams, counts and starts: video and audio within one picture of each
  // other at the start, `seconds` of each within one picture.
  // `gap`: pictures the card delivered none of (a channel change on the
  // simulated card), counted as lost and missing from the file.
  void CheckStreams(const std::string& file, double seconds, int height, bool video, bool audio,
                    int64_t gap = 0) {
    const auto s = record_test::ProbeStreams(Path(file));
    const std::string v = "streams.stream.0.", a = video ? "streams.stream.1." : "streams.stream.0.";
    const double frame = height == 480 ? 1001.0 / 30000.0 : 0.04;
    double vs = 0, as = 0;
    if (video) {
      ASSERT_EQ(s.count(v + "codec_name"), 1u) << file;
      EXPECT_EQ(s.at(v + "codec_name"), "mpeg2video");
      EXPECT_EQ(s.at(v + "height"), std::to_string(height));
      const int pictures = std::stoi(s.at(v + "nb_read_frames"));
      EXPECT_NEAR((pictures + gap) * frame, seconds, frame + 1e-9) << pictures << " pictures";
      vs = std::stod(s.at(v + "start_time"));
    } else {
      EXPECT_EQ(s.count("streams.stream.1.codec_name"), 0u);
    }
    if (audio) {
      ASSERT_EQ(s.count(a + "codec_name"), 1u) << file;
      EXPECT_EQ(s.at(a + "codec_name"), "mp2");
      as = std::stod(s.at(a + "start_time"));
      const double duration = static_cast<double>(record_test::DecodeAudio(Path(file)).size()) / 2 / 48000;
      // Coded audio ends on whole 24 ms frames. Across a gap in the video
      // the multiplexer's drift correction drops audio too.
      EXPECT_NEAR(duration, seconds, (video ? frame : 0) + 0.024 + static_cast<double>(gap) * frame)
          << "audio " << duration << " s";
    }
    if (video && audio) {
      EXPECT_NEAR(as, vs, frame) << "video starts " << vs << ", audio " << as;
      std::printf("[ card ] audio starts %+.1f ms from the video\n", (as - vs) * 1000);
    }
    EXPECT_EQ(lost_, gap) << "pictures lost on the way";
  }
  // The station number each sampled picture shows (none where unreadable).
  std::vector<std::optional<uint32_t>> Numbers(const std::string& file, int height, int step) {
    std::vector<std::optional<uint32_t>> numbers;
    for (const auto& luma : record_test::DecodeLuma(Path(file), 720, height, step))
      numbers.push_back(sim::StationPicture::ReadNumberFromLuma(luma.data(), 720, height, 720));
    return numbers;
  }
  void ExpectPictures(const std::string& file, int height, uint32_t number) {
    const auto numbers = Numbers(file, height, 10);
    ASSERT_FALSE(numbers.empty());
    for (size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_TRUE(numbers[i].has_value()) << "picture " << i * 10 << " unreadable";
      EXPECT_EQ(*numbers[i], number) << "picture " << i * 10;
    }
  }
  // The share of the left channel's power at the station's tone, over the
  // audio after its first 100 ms.
  double ToneShare(const std::string& file, uint32_t number) {
    const std::vector<int16_t> pcm = record_test::DecodeAudio(Path(file));
    const uint32_t skip = 4800, frames = static_cast<uint32_t>(pcm.size() / 2);
    if (frames <= skip + 4800) return 0;
    return sim::StationSound::ToneShare(pcm.data() + 2 * skip, frames - skip, 0,
                                        sim::StationSound::LeftHz(number));
  }

  // The station's source frame a decoded picture shows: the bars' offset
  // (they scroll kBarStep pixels a frame and come round every width /
  // kBarStep frames) read from the line in the middle of the bars, matched
  // against every turn of the source; and the picture's luma PSNR against
  // that source frame.
  struct SourceMatch {
    uint64_t frame = 0;  // modulo kBarTurn
    double psnr = 0;
  };
  static constexpr uint64_t kBarTurn = 720 / sim::StationPicture::kBarStep;
  // The source's luma as the decoded planes have it (ffmpeg's gray spreads
  // video range 16..235 over 0..255): lines [first, first + count).
  static std::vector<uint8_t> SourceLuma(uint32_t number, uint64_t frame, int height, uint32_t first,
                                         uint32_t count) {
    // Studio-range luma to the full range the decoder's grey output has,
    // once per value: this runs for every line of every picture checked.
    static const std::array<uint8_t, 256> kFullRange = [] {
      std::array<uint8_t, 256> table{};
      for (size_t v = 0; v < table.size(); ++v) {
        const double full = (static_cast<double>(v) - 16.0) * 255.0 / 219.0;
        table[v] = static_cast<uint8_t>(std::lround(std::clamp(full, 0.0, 255.0)));
      }
      return table;
    }();
    std::vector<uint8_t> yuy2(1440), luma(size_t{720} * count);
    for (uint32_t y = 0; y < count; ++y) {
      sim::StationPicture::Line(number, frame, first + y, 720, static_cast<uint32_t>(height), yuy2.data());
      for (size_t x = 0; x < 720; ++x) luma[size_t{y} * 720 + x] = kFullRange[yuy2[2 * x]];
    }
    return luma;
  }
  static SourceMatch MatchSource(const std::vector<uint8_t>& luma, uint32_t number, int height) {
    const uint32_t line = static_cast<uint32_t>(height) * 13 / 16;
    SourceMatch best;
    double bestLine = -1;
    for (uint64_t f = 0; f < kBarTurn; ++f) {
      const std::vector<uint8_t> source = SourceLuma(number, f, height, line, 1);
      const double p = sim::StationPicture::Psnr(luma.data() + size_t{line} * 720, source.data(), 720);
      if (p > bestLine) {
        bestLine = p;
        best.frame = f;
      }
    }
    const std::vector<uint8_t> source =
        SourceLuma(number, best.frame, height, 0, static_cast<uint32_t>(height));
    best.psnr = sim::StationPicture::Psnr(luma.data(), source.data(), luma.size());
    return best;
  }
  // Every `step`-th decoded picture is the station's source frame one step
  // on from the one before, coded above 30 dB.
  void ExpectSourcePictures(const std::string& file, int height, uint32_t number, int step) {
    const auto pictures = record_test::DecodeLuma(Path(file), 720, height, step);
    ASSERT_FALSE(pictures.empty());
    double worst = 1e9;
    std::optional<uint64_t> previous;
    for (size_t i = 0; i < pictures.size(); ++i) {
      const SourceMatch m = MatchSource(pictures[i], number, height);
      EXPECT_GT(m.psnr, 30.0) << "picture " << i * static_cast<size_t>(step);
      if (previous) {
        EXPECT_EQ(m.frame, (*previous + static_cast<uint64_t>(step)) % kBarTurn)
            << "picture " << i * static_cast<size_t>(step) << " is not the source's next";
      }
      previous = m.frame;
      worst = std::min(worst, m.psnr);
    }
    std::printf("[ card ] %zu pictures against the source: PSNR %.1f dB at worst\n", pictures.size(), worst);
  }

  // video_format of the first sequence display extension (-1: none).
  int VideoFormat(const std::string& file) {
    const std::vector<uint8_t> b = record_test::ReadFile(Path(file));
    for (size_t i = 0; i + 4 < b.size(); ++i) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB5 && (b[i + 4] >> 4) == 2)
        return (b[i + 4] >> 1) & 7;
    }
    return -1;
  }
  // Runs the recorder's program.
  record_test::ShellResult Program(const std::string& args) {
    return Shell(std::string(RECORD_PATH) + " " + args + " 2>&1");
  }
  // Every file in the folder, with its bytes.
  std::map<std::string, std::vector<uint8_t>> Files() {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      files[e.path().filename().string()] = record_test::ReadFile(e.path().string());
    return files;
  }

  std::string dir_;
  int64_t lost_ = 0;
  int64_t repeated_ = 0;
};

TEST_F(RecordCardTest, TenSecondsOfTheFirstNtscStation) {
  Record(Options("ntsc.mpg", 10.0));
  EXPECT_EQ(DecodeErrors("ntsc.mpg", /*pictureStep=*/10), "");
  CheckStreams("ntsc.mpg", 10.0, 480, true, true);
  ExpectPictures("ntsc.mpg", 480, kUs3);
  ExpectSourcePictures("ntsc.mpg", 480, kUs3, 10);
  EXPECT_GT(ToneShare("ntsc.mpg", kUs3), 0.8);
}

// The video encoder learns the standard from the driver's analog tuner
// filter through the proxy, the graph's only tuner: its sequence display
// extension says PAL (video_format 1; with no tuner it would say 5,
// unspecified).
TEST_F(RecordCardTest, PalStation) {
  RecordOptions o = Options("pal.mpg", 3.0);
  o.standard = TvStandard::Pal;
  o.channel = 5;
  Record(o, {}, 250, [](Recorder& r) {
    long standard = 0;
    EXPECT_EQ(r.GraphTuner(&standard), "Analog TV Tuner");
    EXPECT_EQ(standard, 0x10);  // AnalogVideo_PAL_B, as the driver's tuner answers
  });
  EXPECT_EQ(VideoFormat("pal.mpg"), 1);
  EXPECT_EQ(DecodeErrors("pal.mpg", /*pictureStep=*/5), "");
  CheckStreams("pal.mpg", 3.0, 576, true, true);
  ExpectPictures("pal.mpg", 576, kE5);
  ExpectSourcePictures("pal.mpg", 576, kE5, 5);
  EXPECT_GT(ToneShare("pal.mpg", kE5), 0.8);
}

TEST_F(RecordCardTest, CompositeAndSVideoInputs) {
  RecordOptions o = Options("composite.mpg", 2.0);
  o.input = VideoInput::Composite;
  o.channel = 0;
  Record(o);
  if (IsSkipped()) return;
  EXPECT_EQ(DecodeErrors("composite.mpg", /*pictureStep=*/10), "");
  CheckStreams("composite.mpg", 2.0, 480, true, true);
  ExpectPictures("composite.mpg", 480, sim::LiveInputs::kCompositePicture);

  o = Options("svideo.mpg", 2.0);
  o.input = VideoInput::SVideo;
  o.standard = TvStandard::Pal;
  o.channel = 0;
  Record(o);
  EXPECT_EQ(DecodeErrors("svideo.mpg", /*pictureStep=*/10), "");
  CheckStreams("svideo.mpg", 2.0, 576, true, true);
  ExpectPictures("svideo.mpg", 576, sim::LiveInputs::kSVideoPicture);
}

// A channel change at 1.5 s of a 5 s recording. The card's fields never
// stop (the decoder runs free while the tuner has no lock); the driver
// mutes the sound for the tune and hands back its channel-change count of
// pictures empty, and the recorder (on the card's time, where the encoder's
// own compensation is off) fills each with a copy of the last picture. The
// file: every picture of the 4 s, their times one picture apart, the old
// station's source pictures in order, the last of them held over the empty
// ones, then the new station's in order; the sound exact in length and
// unbroken, the old station's tone, silence over the tune, the new tone.
TEST_F(RecordCardTest, AChannelChangeDuringTheRecording) {
  bool changed = false;
  // Progress every 10 ms, so the change comes close to 1.5 s.
  Record(
      Options("change.mpg", 5.0),
      [&](Recorder& r, double media) {
        if (!changed && media >= 1.5) {
          changed = true;
          ASSERT_TRUE(r.Retune(10)) << r.Error();
        }
      },
      10);
  ASSERT_TRUE(changed);
  EXPECT_EQ(DecodeErrors("change.mpg", /*pictureStep=*/1), "");
  // Only the driver's empty pictures are missing from the card's stream
  // (the mute count of 45 and the picture it starts on), each filled.
  EXPECT_EQ(lost_, 46);
  EXPECT_EQ(repeated_, lost_);
  lost_ = 0;
  CheckStreams("change.mpg", 5.0, 480, true, true);

  const double frame = 1001.0 / 30000.0;
  const auto packets = record_test::ProbePackets(Path("change.mpg"));
  std::vector<double> video;
  double audioEnd = -1;
  for (const auto& p : packets) {
    if (p.stream == 0) video.push_back(p.pts);
    if (p.stream == 1) {
      if (audioEnd >= 0) {
        EXPECT_NEAR(p.pts, audioEnd, 1e-4) << "audio packet at " << p.pts;
      }
      audioEnd = p.pts + p.duration;
    }
  }
  std::sort(video.begin(), video.end());
  ASSERT_EQ(video.size(), 150u);
  for (size_t i = 1; i < video.size(); ++i)
    EXPECT_NEAR(video[i] - video[i - 1], frame, 1e-4) << "picture " << i;

  // Picture by picture: the station, and which of its source frames.
  const auto pictures = record_test::DecodeLuma(Path("change.mpg"), 720, 480, 1, 200);
  ASSERT_EQ(pictures.size(), 150u);
  size_t firstNew = pictures.size(), held = 0;
  std::optional<uint64_t> previous;
  double worst = 1e9;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto number = sim::StationPicture::ReadNumberFromLuma(pictures[i].data(), 720, 480, 720);
    ASSERT_TRUE(number.has_value()) << "picture " << i << " unreadable";
    if (firstNew == pictures.size() && *number == kUs10) firstNew = i;
    ASSERT_EQ(*number, firstNew <= i ? kUs10 : kUs3) << "picture " << i;
    const SourceMatch m = MatchSource(pictures[i], *number, 480);
    EXPECT_GT(m.psnr, 30.0) << "picture " << i;
    worst = std::min(worst, m.psnr);
    if (previous && i != firstNew) {
      if (m.frame == *previous)
        ++held;
      else
        EXPECT_EQ(m.frame, (*previous + 1) % kBarTurn) << "picture " << i;
    }
    previous = m.frame;
  }
  // The change came at about 1.5 s; the old station's last picture stands
  // in for the empty ones, in one run just before the new station. It is
  // asked for when the recorder's progress reaches 1.5 s, and the card runs
  // ahead of that progress by what the pipeline holds (the proxy's reads in
  // flight, the tap's and the encoders' queues: a second's pictures on a
  // loaded machine), so the tune lands up to that much later.
  ASSERT_LT(firstNew, pictures.size()) << "the new station never came";
  EXPECT_GT(static_cast<double>(firstNew) * frame, 1.5 + 46 * frame - 0.1) << "picture " << firstNew;
  EXPECT_LT(static_cast<double>(firstNew) * frame, 1.5 + 46 * frame + 1.5) << "picture " << firstNew;
  EXPECT_EQ(static_cast<int64_t>(held), repeated_);
  std::printf("[ card ] new station from picture %zu, %zu pictures held, PSNR %.1f dB at worst\n", firstNew,
              held, worst);

  // The sound in 24 ms blocks: the old tone, then silence while the driver
  // tunes (within the held pictures), then the new tone; nothing else.
  const std::vector<int16_t> pcm = record_test::DecodeAudio(Path("change.mpg"));
  const uint32_t block = 1152, blocks = static_cast<uint32_t>(pcm.size() / 2 / block);
  enum Kind { kOld, kSilent, kNew, kOther };
  std::vector<Kind> kinds;
  for (uint32_t b = 0; b < blocks; ++b) {
    const int16_t* at = pcm.data() + 2 * size_t{b} * block;
    double power = 0;
    for (uint32_t i = 0; i < block; ++i) power += double(at[2 * i]) * at[2 * i];
    if (power / block < 100.0)
      kinds.push_back(kSilent);
    else if (sim::StationSound::ToneShare(at, block, 0, sim::StationSound::LeftHz(kUs3)) > 0.8)
      kinds.push_back(kOld);
    else if (sim::StationSound::ToneShare(at, block, 0, sim::StationSound::LeftHz(kUs10)) > 0.8)
      kinds.push_back(kNew);
    else
      kinds.push_back(kOther);
  }
  size_t firstSilent = kinds.size(), lastSilent = 0, others = 0;
  for (size_t b = 0; b < kinds.size(); ++b) {
    if (kinds[b] == kSilent) {
      firstSilent = std::min(firstSilent, b);
      lastSilent = b;
    }
    others += kinds[b] == kOther;
  }
  ASSERT_LT(firstSilent, kinds.size()) << "no silence across the change";
  for (size_t b = 0; b < kinds.size(); ++b) {
    if (b < firstSilent) {
      EXPECT_NE(kinds[b], kNew) << "block " << b;
    } else if (b < lastSilent) {
      EXPECT_EQ(kinds[b], kSilent) << "block " << b;
    } else if (b > lastSilent) {
      EXPECT_NE(kinds[b], kOld) << "block " << b;
    }
  }
  EXPECT_LE(others, 4u);  // the blocks where a tone starts or ends
  const double blockTime = double(block) / 48000;
  const double heldFrom = static_cast<double>(firstNew - held) * frame,
               heldTo = static_cast<double>(firstNew) * frame;
  EXPECT_GE(static_cast<double>(firstSilent) * blockTime, heldFrom - 0.1);
  EXPECT_LE(static_cast<double>(lastSilent + 1) * blockTime, heldTo + 0.1);
  std::printf("[ card ] silence %.3f s to %.3f s, pictures held %.3f s to %.3f s\n",
              static_cast<double>(firstSilent) * blockTime, static_cast<double>(lastSilent + 1) * blockTime,
              heldFrom, heldTo);
}

// FM radio: an audio-only stream with the station's sound from its first
// sample on, unbroken: stereo 94.2 its two tones, mono 101.1 its one tone on
// both channels.
TEST_F(RecordCardTest, AnFmStationGivesAnAudioOnlyProgramStream) {
  struct Case {
    const char* file;
    int64_t hz;
    uint32_t number;
    bool stereo;
  };
  for (const Case& c :
       {Case{"fm942.mpg", 94'200'000, kFm942, true}, Case{"fm1011.mpg", 101'100'000, kFm1011, false}}) {
    SCOPED_TRACE(c.file);
    RecordOptions o = Options(c.file, 3.0);
    o.radio = true;
    o.channel = 0;
    o.frequency = c.hz;
    // The multiplexer reads the radio mode from the driver's tuner.
    Record(o, {}, 250, [](Recorder& r) { EXPECT_EQ(r.GraphTuner(), "Analog TV Tuner"); });
    EXPECT_EQ(DecodeErrors(c.file), "");
    CheckStreams(c.file, 3.0, 0, false, true);
    EXPECT_GT(ToneShare(c.file, c.number), 0.8);
    const std::vector<int16_t> pcm = record_test::DecodeAudio(Path(c.file));
    // All 3 s (125 whole coded frames): a break in the card's stream leaves
    // a hole in the recording's time that the coder closes up, so the file
    // comes out short.
    EXPECT_GE(pcm.size() / 2, 3u * 48000u);
    const double left = sim::StationSound::LeftHz(c.number);
    EXPECT_TRUE(Unbroken(pcm, 0, left));
    EXPECT_TRUE(Unbroken(pcm, 1, c.stereo ? sim::StationSound::RightHz(c.number) : left));
  }
}

// Runs that fail before the recording can start (no such channel, no
// signal, a board without an analog tuner, an FM frequency outside the band
// or without a station, a standard the source does not send) end with their
// status and message, and change no file: an existing recording stays as it
// was, a new name is not made, no temporary file is left.
TEST_F(RecordCardTest, FailedRunsSayWhyAndChangeNoFile) {
  {
    std::ofstream old(Path("old.mpg"), std::ios::binary);
    old << "an earlier recording";
  }
  const auto before = Files();
  const struct {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"-c 999 -o '" + Path("old.mpg") + "'", 3, "record: no channel 999 in the US (2-69) channel plan"},
      {"-c 70 -o '" + Path("new.mpg") + "'", 3, "record: no channel 70 in the US (2-69) channel plan"},
      {"-c 4 -o '" + Path("old.mpg") + "'", 4, "record: no signal at 67.25 MHz: the picture does not lock"},
      {"--board nonesuch -o '" + Path("old.mpg") + "'", 1, "no board type 'nonesuch'"},
      {"--board 134 -c 3 -o '" + Path("old.mpg") + "'", 1,
       "record: board type 134 has no analog tuner: it records its composite and S-Video inputs"},
      {"--radio 60 -o '" + Path("old.mpg") + "'", 3,
       "record: 60.00 MHz is outside the card's FM band (87.50 MHz to 108.00 MHz)"},
      {"--radio 90 -o '" + Path("new.mpg") + "'", 4,
       "record: no signal at 90.00 MHz: no FM station is received there (the sound stays muted)"},
      {"-i svideo -s ntsc -o '" + Path("old.mpg") + "'", 6,
       "record: the S-Video input sends 625 lines at 25 Hz (pal or secam), not ntsc: record it with -s pal "
       "(or "
       "secam) or without -s"},
      {"-s ntsc -f 175.25M -o '" + Path("new.mpg") + "'", 6,
       "record: 175.25 MHz sends 625 lines at 25 Hz (pal or secam), not ntsc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = Program("--fast -t 1 " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(Files(), before) << "a file changed";
  }
}

// Where no standard is given the recording follows the source's (the
// S-Video input's player sends PAL), and says so; the file holds what the
// closing line says.
TEST_F(RecordCardTest, WithoutAStandardTheRecordingFollowsTheSource) {
  const auto r = Program("--fast -t 0.48 -i svideo -o '" + Path("follow.mpg") + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("record: the source sends pal (625 lines, 25 Hz); recording that"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("record: wrote " + Path("follow.mpg") + " (0.5 s"), std::string::npos) << r.out;
  const auto s = record_test::ProbeStreams(Path("follow.mpg"));
  EXPECT_EQ(s.at("streams.stream.0.height"), "576");
  EXPECT_EQ(s.at("streams.stream.0.r_frame_rate"), "25/1");
  EXPECT_EQ(s.at("streams.stream.0.nb_read_frames"), "12");  // the pictures that start within 0.48 s
  EXPECT_EQ(DecodeErrors("follow.mpg"), "");
}

// Every SECAM station --list names records: the channel's own standard
// decides what the card is set to (F: SECAM L, R: SECAM D/K); -s secam
// finds whichever SECAM the source sends; by frequency without -s the
// recording follows the source, whose positive carrier only SECAM L locks
// to. Each file has the station's pictures and its sound.
TEST_F(RecordCardTest, EverySecamStationRecordsByNameAndByFrequency) {
  const struct {
    const char* args;
    const char* file;
    uint32_t number;
  } cases[] = {
      {"-c R40", "r40.mpg", kR40},
      {"-c R40 -s secam", "r40s.mpg", kR40},
      {"-s secam -f 623.25", "r40f.mpg", kR40},
      {"-f 487.25", "f23f.mpg", kF23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = Program("--fast -q -t 0.48 " + std::string(c.args) + " -o '" + Path(c.file) + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(DecodeErrors(c.file), "");
    ExpectPictures(c.file, 576, c.number);
    EXPECT_GT(ToneShare(c.file, c.number), 0.8);
  }
}

// The shortest recording is one picture, with its sound.
TEST_F(RecordCardTest, OnePictureWithItsSound) {
  const auto r = Program("--fast -q -t 0.034 -o '" + Path("one.mpg") + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto s = record_test::ProbeStreams(Path("one.mpg"));
  EXPECT_EQ(s.at("streams.stream.0.nb_read_frames"), "1");
  ASSERT_EQ(s.count("streams.stream.1.codec_name"), 1u) << "no sound";
  EXPECT_EQ(s.at("streams.stream.1.codec_name"), "mp2");
  EXPECT_GE(std::stoi(s.at("streams.stream.1.nb_read_frames")), 1);
}

// As fast as possible the whole chain runs on the card's clock: the same
// command gives the same bytes, run after run and two at once, and the
// bytes are these. A change to the driver, the card, the encoders or the
// multiplexer that changes what is recorded changes the digest: check the
// new recording (ffplay it), then hold its digest here. The digest is the
// default machine's (one processor, the default seed).
TEST_F(RecordCardTest, TheSameCommandGivesTheSameBytes) {
  constexpr const char* kDigest = "402ecbf65c8203337a186eacfd9a75ce";
  const std::string command =
      "env -u TVB_KERNEL_SEED -u TVB_KERNEL_CPUS " + std::string(RECORD_PATH) + " --fast -q -t 1 -o '";
  const auto r = Shell("(" + command + Path("a.mpg") + "' & " + command + Path("b.mpg") + "' & wait) 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto digest = [&](const std::string& file) {
    return Shell("md5sum < '" + Path(file) + "' | cut -d' ' -f1").out;
  };
  const std::string a = digest("a.mpg"), b = digest("b.mpg");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::string(kDigest) + "\n");
  EXPECT_EQ(DecodeErrors("a.mpg"), "");
  // A digital multiplex the same way.
  const std::string digital =
      "env -u TVB_KERNEL_SEED -u TVB_KERNEL_CPUS " + std::string(RECORD_PATH) + " -c T25 -q -t 0.5 -o '";
  const auto d = Shell("(" + digital + Path("a.ts") + "' & " + digital + Path("b.ts") + "' & wait) 2>&1");
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(digest("a.ts"), digest("b.ts"));
}

}  // namespace
