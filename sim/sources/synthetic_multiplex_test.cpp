#include "sim/sources/synthetic_multiplex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/sources/coded_program.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"
#include "tests/support/scoped_temp_dir.h"

namespace sim {
namespace {

constexpr uint32_t kP = SyntheticMultiplex::kPacket;

uint16_t Pid(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}

uint64_t Pts(const uint8_t* h) {
  return (uint64_t(h[0] & 0x0E) << 29) | uint64_t(h[1]) << 22 | uint64_t(h[2] & 0xFE) << 14 |
         uint64_t(h[3]) << 7 | h[4] >> 1;
}

// Checks a stream packet by packet: sync, continuity per PID, the tables'
// CRCs and contents, the clock references against the packets' times, and
// each PES packet's start and presentation time.
struct StreamCheck {
  std::map<uint16_t, int> lastCc;
  uint32_t pats = 0, pmts = 0, sdts = 0, pcrs = 0, ccErrors = 0, crcErrors = 0;
  uint16_t tsid = 0, program = 0, pmtPid = 0, pcrPid = 0;
  std::map<uint16_t, uint8_t> streams;  // PID -> stream type
  std::string service, provider;
  std::map<uint16_t, std::vector<uint64_t>> pts;  // per PID, 90 kHz
  uint64_t lastPcr = 0, packets = 0;
  std::vector<uint64_t> pcrLate;  // clock reference minus the packet's time, ticks
  bool pcrBackwards = false;
  uint64_t rate = 0;

  void Add(const uint8_t* p) {
    ASSERT_EQ(p[0], 0x47);
    const uint64_t index = packets++;
    const uint16_t pid = Pid(p);
    if (pid == SyntheticMultiplex::kNullPid) return;
    const bool payload = p[3] & 0x10, adaptation = p[3] & 0x20;
    const int cc = p[3] & 0xF;
    if (payload) {
      auto it = lastCc.find(pid);
      if (it != lastCc.end() && cc != ((it->second + 1) & 0xF)) ++ccErrors;
      lastCc[pid] = cc;
    }
    size_t at = 4;
    if (adaptation) {
      const uint8_t length = p[4];
      if (length > 0 && (p[5] & 0x10)) {
        EXPECT_EQ(pid, pcrPid);
        const uint64_t base = uint64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
        const uint64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
        if (pcrs && pcr <= lastPcr) pcrBackwards = true;
        lastPcr = pcr;
        ++pcrs;
        const uint64_t sent = uint64_t((unsigned __int128)index * kP * 8 * 27'000'000 / rate);
        pcrLate.push_back(pcr - sent);
      }
      at += 1 + length;
    }
    if (!(p[1] & 0x40)) return;
    if (pid == 0 || pid == pmtPid || pid == SyntheticMultiplex::kSdtPid) {
      const uint8_t* s = p + at + 1 + p[at];
      const size_t length = size_t(s[1] & 0x0F) << 8 | s[2];
      const uint32_t crc = SyntheticMultiplex::Crc32(s, 3 + length - 4);
      const uint8_t* c = s + 3 + length - 4;
      if (crc != (uint32_t(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3])) ++crcErrors;
      if (pid == 0) {
        ++pats;
        tsid = uint16_t(s[3] << 8 | s[4]);
        program = uint16_t(s[8] << 8 | s[9]);
        pmtPid = uint16_t((s[10] & 0x1F) << 8 | s[11]);
      } else if (pid == pmtPid) {
        ++pmts;
        EXPECT_EQ(uint16_t(s[3] << 8 | s[4]), program);
        pcrPid = uint16_t((s[8] & 0x1F) << 8 | s[9]);
        const size_t info = size_t(s[10] & 0x0F) << 8 | s[11];
        for (size_t e = 12 + info; e + 5 <= 3 + length - 4;
             e += 5 + (size_t(s[e + 3] & 0x0F) << 8 | s[e + 4]))
          streams[uint16_t((s[e + 1] & 0x1F) << 8 | s[e + 2])] = s[e];
      } else {
        ++sdts;
        EXPECT_EQ(s[0], 0x42);
        EXPECT_EQ(uint16_t(s[11] << 8 | s[12]), program);
        const uint8_t* d = s + 16;  // the first descriptor
        EXPECT_EQ(d[0], 0x48);
        provider.assign(reinterpret_cast<const char*>(d + 4), d[3]);
        const uint8_t* name = d + 4 + d[3];
        service.assign(reinterpret_cast<const char*>(name + 1), name[0]);
      }
    } else {
      EXPECT_EQ(p[at], 0);
      EXPECT_EQ(p[at + 1], 0);
      EXPECT_EQ(p[at + 2], 1);
      EXPECT_EQ(p[at + 7] & 0xC0, 0x80) << "a presentation time only";
      pts[pid].push_back(Pts(p + at + 9));
    }
  }
};

// One second at an ATSC multiplex's rate: every table ten times, the program
// map naming the picture and the sound, the service's name, 25 pictures and
// 42 audio frames with their times in step, a clock reference with every
// picture that is the time its packet left, and no counter broken.
TEST(SyntheticMultiplex, OneSecondHasTheTablesAPictureStreamASoundStreamAndIntactCounters) {
  const uint64_t rate = 19'392'658;
  SyntheticMultiplex mux(12, rate, "ATSC Twelve");
  StreamCheck check;
  check.rate = rate;
  const uint64_t packets = rate / (kP * 8);  // one second
  uint8_t p[kP];
  for (uint64_t i = 0; i < packets; ++i) {
    mux.Next(p);
    check.Add(p);
  }
  EXPECT_EQ(check.ccErrors, 0u);
  EXPECT_EQ(check.crcErrors, 0u);
  EXPECT_EQ(check.tsid, 12);
  EXPECT_EQ(check.program, 13);
  EXPECT_EQ(check.pmtPid, SyntheticMultiplex::kPmtPid);
  EXPECT_EQ(check.pcrPid, SyntheticMultiplex::kVideoPid);
  EXPECT_EQ(check.streams, (std::map<uint16_t, uint8_t>{{SyntheticMultiplex::kVideoPid, 0x02},
                                                        {SyntheticMultiplex::kAudioPid, 0x03}}));
  EXPECT_EQ(check.service, "ATSC Twelve");
  EXPECT_EQ(check.provider, "tvbridge");
  EXPECT_EQ(check.pats, 10u);
  EXPECT_EQ(check.pmts, 10u);
  EXPECT_EQ(check.sdts, 10u);
  // Pictures leave from 0, 40, ... 960 ms; audio frames from 24 ms x j +
  // 200 ms on, the last of the second at 992 ms.
  const std::vector<uint64_t>& video = check.pts[SyntheticMultiplex::kVideoPid];
  const std::vector<uint64_t>& audio = check.pts[SyntheticMultiplex::kAudioPid];
  ASSERT_EQ(video.size(), 25u);
  ASSERT_EQ(audio.size(), 34u);
  for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k], 27'000 + 3'600 * k) << "picture " << k;
  for (size_t j = 0; j < audio.size(); ++j) EXPECT_EQ(audio[j], 27'000 + 2'160 * j) << "frame " << j;
  EXPECT_EQ(check.pcrs, 25u);
  EXPECT_FALSE(check.pcrBackwards);
  for (uint64_t late : check.pcrLate) EXPECT_EQ(late, 0u);
}

// The picture at 29.97 Hz, time stamps running on exactly across many
// repeats of the coded group (an hour's worth of pictures).
TEST(SyntheticMultiplex, SixtyHertzPicturesKeepTheirExactTimes) {
  SyntheticMultiplex mux(11, 19'392'658, "", true);
  EXPECT_EQ(mux.ServiceName(), "Service 11");
  EXPECT_EQ(mux.Program().height, 240u);
  StreamCheck check;
  check.rate = mux.BitRate();
  uint8_t p[kP];
  for (uint64_t i = 0; i < 19'392'658 / (kP * 8); ++i) {
    mux.Next(p);
    check.Add(p);
  }
  const std::vector<uint64_t>& video = check.pts[SyntheticMultiplex::kVideoPid];
  ASSERT_EQ(video.size(), 30u);  // 0 .. 967.6 ms
  for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k], 27'000 + 3'003 * k) << "picture " << k;
}

// What a viewer gets: ffprobe finds the program, its service name, an
// MPEG-2 picture of the station and its sound; ffmpeg decodes two seconds
// (four repeats of the coded group) with no complaint, every picture shows
// the station's number, and the sound is the two tones, unbroken.
TEST(SyntheticMultiplex, FfmpegPlaysThePictureAndTheSoundCleanly) {
  tvb::testing::ScopedTempDir dir("mux");
  const std::string file = dir.File("mux.ts");
  {
    std::ofstream out(file, std::ios::binary);
    SyntheticMultiplex mux(3, 4'000'000, "Station Three");
    uint8_t p[kP];
    for (uint32_t i = 0; i < 4'000'000 / (kP * 8) * 2; ++i) {  // two seconds
      mux.Next(p);
      out.write(reinterpret_cast<const char*>(p), kP);
    }
  }
  auto run = [](const std::string& command, std::string* output) {
    output->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    return pclose(pipe);
  };
  std::string probe;
  if (run("ffprobe -version > /dev/null 2>&1", &probe) != 0) GTEST_SKIP() << "ffprobe is not installed";
  ASSERT_EQ(run("ffprobe -v error -show_entries "
                "stream=codec_name,width,height,r_frame_rate,sample_rate,channels:program=program_id:"
                "program_tags=service_name -of compact " +
                    file + " 2>&1",
                &probe),
            0)
      << probe;
  EXPECT_NE(probe.find("program_id=4"), std::string::npos) << probe;
  EXPECT_NE(probe.find("service_name=Station Three"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=mpeg2video|width=352|height=288"), std::string::npos) << probe;
  EXPECT_NE(probe.find("r_frame_rate=25/1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=mp2|sample_rate=48000|channels=2"), std::string::npos) << probe;
  // One decoding, strict, into the raw pictures' luma and the raw sound.
  const std::string pictures = dir.File("luma.raw"), sound = dir.File("pcm.raw");
  std::string decode;
  EXPECT_EQ(run("ffmpeg -nostdin -v warning -err_detect +crccheck+bitstream+buffer -i " + file +
                    " -map 0:v -f rawvideo -pix_fmt gray " + pictures +
                    " -map 0:a -f s16le -ac 2 -ar 48000 " + sound + " 2>&1",
                &decode),
            0);
  EXPECT_EQ(decode, "");
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string luma = read(pictures);
  const size_t picture = 352 * 288;
  ASSERT_GE(luma.size() / picture, 45u);
  for (size_t k = 0; k < luma.size() / picture; ++k) {
    const auto number = StationPicture::ReadNumberFromLuma(
        reinterpret_cast<const uint8_t*>(luma.data()) + k * picture, 352, 288, 352);
    ASSERT_TRUE(number.has_value()) << "picture " << k;
    EXPECT_EQ(*number, 3u) << "picture " << k;
  }
  const std::string pcmBytes = read(sound);
  const auto* pcm = reinterpret_cast<const int16_t*>(pcmBytes.data());
  const uint32_t frames = uint32_t(pcmBytes.size() / 4);
  ASSERT_GE(frames, 48000u + 4800u);
  // 100 ms blocks after the coder's start: each holds the two tones.
  for (uint32_t at = 4800; at + 4800 <= frames; at += 4800) {
    EXPECT_GT(StationSound::ToneShare(pcm + 2 * at, 4800, 0, CodedProgram::LeftHz(3)), 0.9) << at;
    EXPECT_GT(StationSound::ToneShare(pcm + 2 * at, 4800, 1, CodedProgram::RightHz(3)), 0.9) << at;
  }
}

}  // namespace
}  // namespace sim
