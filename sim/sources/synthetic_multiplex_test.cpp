#include "sim/sources/synthetic_multiplex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace sim {
namespace {

constexpr uint32_t kP = SyntheticMultiplex::kPacket;

uint16_t Pid(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}

// Checks a stream packet by packet: sync, continuity per PID, the tables'
// CRCs and contents, the clock references against the packets' times.
struct StreamCheck {
  std::map<uint16_t, int> lastCc;
  uint32_t pats = 0, pmts = 0, pesStarts = 0, pcrs = 0, ccErrors = 0, crcErrors = 0;
  uint16_t tsid = 0, program = 0, pmtPid = 0, streamPid = 0;
  uint8_t streamType = 0;
  uint64_t lastPcr = 0;
  bool pcrBackwards = false;

  void Add(const uint8_t* p) {
    ASSERT_EQ(p[0], 0x47);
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
        const uint64_t base = uint64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
        const uint64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
        if (pcrs && pcr <= lastPcr) pcrBackwards = true;
        lastPcr = pcr;
        ++pcrs;
      }
      at += 1 + length;
    }
    if (!(p[1] & 0x40)) return;
    if (pid == 0 || pid == pmtPid) {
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
      } else {
        ++pmts;
        EXPECT_EQ(uint16_t(s[3] << 8 | s[4]), program);
        streamType = s[12];
        streamPid = uint16_t((s[13] & 0x1F) << 8 | s[14]);
      }
    } else if (pid == streamPid) {
      EXPECT_EQ(p[at], 0);
      EXPECT_EQ(p[at + 2], 1);
      EXPECT_EQ(p[at + 3], 0xC0);
      ++pesStarts;
    }
  }
};

TEST(SyntheticMultiplex, OneSecondHasTablesAudioAndIntactCounters) {
  const uint64_t rate = 19'392'658;
  SyntheticMultiplex mux(12, rate);
  StreamCheck check;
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
  EXPECT_EQ(check.streamPid, SyntheticMultiplex::kAudioPid);
  EXPECT_EQ(check.streamType, 0x03);
  EXPECT_EQ(check.pats, 10u);
  EXPECT_EQ(check.pmts, 10u);
  EXPECT_EQ(check.pesStarts, 42u);  // frames of 24 ms starting at 0, 24, ... 984 ms
  EXPECT_EQ(check.pcrs, 42u);
  EXPECT_FALSE(check.pcrBackwards);
  // The last clock reference is the time its packet left.
  EXPECT_NEAR(double(check.lastPcr) / 27e6, 0.984, 0.001);
}

TEST(SyntheticMultiplex, FfprobeReadsTheProgramAndFfmpegDecodesItCleanly) {
  tvb::testing::ScopedTempDir dir("mux");
  const std::string file = dir.File("mux.ts");
  {
    std::ofstream out(file, std::ios::binary);
    SyntheticMultiplex mux(3, 4'000'000);
    uint8_t p[kP];
    for (uint32_t i = 0; i < 4'000'000 / (kP * 8) * 2; ++i) {  // two seconds
      mux.Next(p);
      out.write(reinterpret_cast<const char*>(p), kP);
    }
  }
  auto run = [](const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("popen failed");
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = pclose(pipe);
    return status == 0 ? output : output + "exit " + std::to_string(status);
  };
  const std::string probe =
      run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:program=program_id "
          "-of compact " +
          file + " 2>&1");
  EXPECT_NE(probe.find("program_id=4"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=mp2|sample_rate=48000|channels=2"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("exit"), std::string::npos) << probe;
  const std::string decode =
      run("ffmpeg -nostdin -v error -err_detect explode -i " + file + " -f null - 2>&1");
  EXPECT_EQ(decode, "");
}

}  // namespace
}  // namespace sim
