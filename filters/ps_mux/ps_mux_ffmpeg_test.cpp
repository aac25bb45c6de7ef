// The engine's program stream checked by an independent reader: Debian's
// ffmpeg makes an MPEG-2 video elementary stream (open GOPs, two B pictures)
// and MPEG-1 Layer II audio; the test splits them into pictures and frames,
// drives the engine the way the two encoders do, and has ffmpeg and ffprobe
// read the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filters/common/mce_sync.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) output += chunk.data();
  pclose(pipe);
  return output;
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CodedPicture {
  std::vector<std::uint8_t> bytes;  // headers before the picture included
  int type = 0;
  int display = 0;  // display position in the whole stream
};

// Splits a video elementary stream into coded pictures at picture start
// codes; sequence and GOP headers go with the picture they precede.
std::vector<CodedPicture> SplitPictures(const std::vector<std::uint8_t>& es) {
  std::vector<std::size_t> starts;
  std::vector<int> types;
  std::vector<int> trefs;
  std::vector<bool> gops;
  std::size_t pendingHeader = SIZE_MAX;
  bool pendingGop = false;
  for (std::size_t i = 0; i + 6 <= es.size(); ++i) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    const std::uint8_t code = es[i + 3];
    if (code == 0xB3 || code == 0xB8) {
      pendingHeader = std::min(pendingHeader, i);
      pendingGop = pendingGop || code == 0xB8;
    } else if (code == 0x00) {
      starts.push_back(pendingHeader != SIZE_MAX ? pendingHeader : i);
      trefs.push_back((es[i + 4] << 2) | (es[i + 5] >> 6));
      types.push_back((es[i + 5] >> 3) & 7);
      gops.push_back(pendingGop);
      pendingHeader = SIZE_MAX;
      pendingGop = false;
    }
  }
  std::vector<CodedPicture> pictures;
  int gopBase = 0;
  int inGop = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    if (gops[k]) {
      gopBase += inGop;
      inGop = 0;
    }
    ++inGop;
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    pictures.push_back(CodedPicture{std::vector<std::uint8_t>(es.begin() + static_cast<long>(starts[k]),
                                                              es.begin() + static_cast<long>(end)),
                                    types[k], gopBase + trefs[k]});
  }
  return pictures;
}

// MPEG-1 Layer II frames at 48 kHz (ffmpeg's mp2 encoder writes no CRC).
std::vector<std::vector<std::uint8_t>> SplitAudioFrames(const std::vector<std::uint8_t>& es) {
  static const int kLayer2Kbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t pos = 0;
  while (pos + 4 <= es.size() && es[pos] == 0xFF && (es[pos + 1] & 0xF0) == 0xF0) {
    const int kbps = kLayer2Kbps[es[pos + 2] >> 4];
    const int padding = (es[pos + 2] >> 1) & 1;
    const std::size_t length = static_cast<std::size_t>(144 * kbps * 1000 / 48000 + padding);
    if (length == 0 || pos + length > es.size()) break;
    frames.emplace_back(es.begin() + static_cast<long>(pos), es.begin() + static_cast<long>(pos + length));
    pos += length;
  }
  return frames;
}

class PsMuxFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v ffmpeg && command -v ffprobe").find("ffprobe") == std::string::npos) {
      GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
    char pattern[] = "/tmp/psmux_ffmpeg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // PSMUX_KEEP_FILES=1 keeps the streams for a look by hand.
    if (!dir_.empty() && std::getenv("PSMUX_KEEP_FILES") == nullptr) fs::remove_all(dir_);
  }

  fs::path dir_;
};

struct GopCase {
  const char* name;
  const char* encoderOptions;
};

class PsMuxFfmpegGopTest : public PsMuxFfmpegTest, public ::testing::WithParamInterface<GopCase> {};

TEST_P(PsMuxFfmpegGopTest, ProgramStreamReadsCleanlyWithAlignedSteadyTimeStamps) {
  const fs::path video = dir_ / "v.m2v";
  const fs::path audio = dir_ / "a.mp2";
  const fs::path out = dir_ / "out.mpg";
  ASSERT_EQ(
      Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v mpeg2video ") +
            GetParam().encoderOptions + " -f mpeg2video " + video.string()),
      "");
  ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -ac 2 -c:a mp2 "
                  "-b:a 192k -f mp2 " +
                  audio.string()),
            "");
  const std::vector<CodedPicture> pictures = SplitPictures(ReadFile(video));
  const std::vector<std::vector<std::uint8_t>> frames = SplitAudioFrames(ReadFile(audio));
  ASSERT_EQ(pictures.size(), 50u);
  ASSERT_GE(frames.size(), 120u);

  psmux_test::TestOutput output;
  std::int64_t videoPackets = 0;
  {
    CMceMultiplexer mux;
    output.Attach(&mux);
    ASSERT_EQ(mux.SetStreamInfo(MCESYNC_VIDEO, 2500, 6'000'000), MCE_S_OK);
    ASSERT_EQ(mux.SetStreamInfo(MCESYNC_AUDIO, 48000, 192'000), MCE_S_OK);

    // Real time in 100 ns: coded picture j is reported 3 frames after its
    // coded position (reordering and coding delay); PCM buffer i (10 ms,
    // captured at i x 10 ms) 130 ms after capture, so the first buffer the
    // multiplexer takes is the one captured with the first I picture.
    constexpr std::int64_t kFrame = 400'000;
    constexpr std::int64_t kBuffer = 100'000;
    std::size_t nextPicture = 0;
    std::size_t nextBuffer = 0;
    std::size_t nextFrame = 0;
    const std::size_t buffers = 300;  // 3 s of PCM
    while (nextPicture < pictures.size() || nextBuffer < buffers) {
      const std::int64_t videoAt = static_cast<std::int64_t>(nextPicture + 3) * kFrame;
      const std::int64_t audioAt = static_cast<std::int64_t>(nextBuffer) * kBuffer + 1'300'000;
      if (nextPicture < pictures.size() && (nextBuffer >= buffers || videoAt <= audioAt)) {
        const CodedPicture& p = pictures[nextPicture++];
        ASSERT_EQ(mux.AddTimeStamp(MCESYNC_VIDEO, 1, p.display * kFrame, p.type), MCE_S_OK);
        std::int32_t answer[2];
        ASSERT_EQ(mux.QuerySync(MCESYNC_VIDEO, answer), MCE_S_OK);
        ASSERT_EQ(mux.PacketizeVideo(p.bytes.data(), static_cast<std::int32_t>(p.bytes.size())), MCE_S_OK);
        ++videoPackets;
        mux.Interleave();
      } else {
        const std::int64_t captured = static_cast<std::int64_t>(nextBuffer++) * kBuffer;
        ASSERT_EQ(mux.AddTimeStamp(MCESYNC_AUDIO, 480, captured, 0), MCE_S_OK);
        std::int32_t answer[2] = {0, 0};
        ASSERT_EQ(mux.QuerySync(MCESYNC_AUDIO, answer), MCE_S_OK);
        EXPECT_EQ(answer[1], 0) << "clocks in step need no correction";
        for (std::int32_t f = 0; f < answer[0] && nextFrame < frames.size(); ++f) {
          const auto& frame = frames[nextFrame++];
          ASSERT_EQ(mux.PacketizeAudio(frame.data(), static_cast<std::int32_t>(frame.size())), MCE_S_OK);
          mux.Interleave();
        }
      }
    }
  }
  ASSERT_EQ(output.Outstanding(), 0);
  {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(output.Stream().data()),
               static_cast<std::streamsize>(output.Stream().size()));
  }

  // Decodes without a word.
  EXPECT_EQ(Shell("ffmpeg -v warning -i " + out.string() + " -f null -"), "");

  // Both streams start together; PTS steps of one picture and one audio frame.
  std::istringstream streams(
      Shell("ffprobe -v error -show_entries stream=index,codec_type,start_time -of csv=p=0 " + out.string()));
  std::map<std::string, std::string> startTimes;
  std::map<int, std::string> kindOfIndex;
  for (std::string line; std::getline(streams, line);) {
    if (line.empty()) continue;
    std::stringstream fields(line);
    std::string index, kind, start;
    std::getline(fields, index, ',');
    std::getline(fields, kind, ',');
    std::getline(fields, start, ',');
    startTimes[kind] = start;
    kindOfIndex[std::stoi(index)] = kind;
  }
  ASSERT_EQ(startTimes.size(), 2u);
  EXPECT_EQ(startTimes["video"], startTimes["audio"]);
  EXPECT_EQ(startTimes["video"], "0.540000");

  std::istringstream packets(
      Shell("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 " + out.string()));
  std::map<std::string, std::vector<long long>> pts;
  for (std::string line; std::getline(packets, line);) {
    if (line.empty()) continue;
    std::stringstream fields(line);
    std::string index, value;
    std::getline(fields, index, ',');
    std::getline(fields, value, ',');
    ASSERT_NE(value, "N/A") << line;
    pts[kindOfIndex[std::stoi(index)]].push_back(std::stoll(value));
  }
  for (const auto& [kind, step] : std::map<std::string, long long>{{"video", 3600}, {"audio", 2160}}) {
    std::vector<long long>& values = pts[kind];
    SCOPED_TRACE(kind);
    ASSERT_GT(values.size(), 30u);
    std::sort(values.begin(), values.end());
    // The run ends with packs still queued (they are released, not sent):
    // the last anchor sent may miss the B pictures shown before it.
    const std::size_t steady = kind == "video" ? values.size() - 1 : values.size();
    for (std::size_t i = 1; i < steady; ++i) EXPECT_EQ(values[i] - values[i - 1], step) << i;
    if (steady < values.size()) {
      EXPECT_LE(values.back() - values[steady - 1], 3 * step);
      EXPECT_EQ((values.back() - values[steady - 1]) % step, 0);
    }
  }
  EXPECT_LE(static_cast<std::int64_t>(pts["video"].size()), videoPackets);
}

INSTANTIATE_TEST_SUITE_P(
    Gops, PsMuxFfmpegGopTest,
    ::testing::Values(GopCase{"OpenGopTwoB", "-g 12 -bf 2"},
                      GopCase{"ClosedGopTwoB", "-g 12 -bf 2 -flags +cgop -sc_threshold 1000000000"},
                      GopCase{"OnlyAnchors", "-g 12 -bf 0"}),
    [](const ::testing::TestParamInfo<GopCase>& info) { return std::string(info.param.name); });

}  // namespace
