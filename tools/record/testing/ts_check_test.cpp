// The transport-stream reading the recording tests rely on: a clean
// multiplex reads clean with its program, and each kind of damage a
// recording can suffer is found where it is.
#include "tools/record/testing/ts_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/sources/synthetic_multiplex.h"

namespace {

using record_test::CheckTransportStream;
using record_test::TsReport;

constexpr size_t kPacket = 188;

std::vector<uint8_t> Multiplex(size_t packets, uint32_t number = 10, uint64_t rate = 19'392'658) {
  sim::SyntheticMultiplex mux(number, rate);
  std::vector<uint8_t> bytes(packets * kPacket);
  for (size_t i = 0; i < packets; ++i) mux.Next(bytes.data() + i * kPacket);
  return bytes;
}

uint16_t Pid(const uint8_t* p) {
  return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}

// The index of the n-th packet of `pid`.
size_t NthOf(const std::vector<uint8_t>& bytes, uint16_t pid, size_t n) {
  for (size_t i = 0; i * kPacket < bytes.size(); ++i) {
    if (Pid(&bytes[i * kPacket]) == pid && n-- == 0) return i;
  }
  return SIZE_MAX;
}

TEST(TsCheck, ACleanMultiplexReadsCleanWithItsProgram) {
  const std::vector<uint8_t> bytes = Multiplex(3000);
  const TsReport r = CheckTransportStream(bytes.data(), bytes.size());
  EXPECT_TRUE(r.Clean()) << r.Describe();
  EXPECT_EQ(r.packets, 3000u);
  EXPECT_EQ(r.transportStreamId, 10);
  ASSERT_EQ(r.programs.size(), 1u);
  EXPECT_EQ(r.programs[0].number, 11);
  EXPECT_EQ(r.programs[0].pmtPid, sim::SyntheticMultiplex::kPmtPid);
  EXPECT_EQ(r.programs[0].pcrPid, sim::SyntheticMultiplex::kVideoPid);
  ASSERT_EQ(r.programs[0].streams.size(), 2u);
  EXPECT_EQ(r.programs[0].streams[0].type, 0x02);  // MPEG-2 video
  EXPECT_EQ(r.programs[0].streams[0].pid, sim::SyntheticMultiplex::kVideoPid);
  EXPECT_EQ(r.programs[0].streams[1].type, 0x03);  // MPEG-1 audio
  EXPECT_EQ(r.programs[0].streams[1].pid, sim::SyntheticMultiplex::kAudioPid);
  EXPECT_GT(r.packetsByPid.at(sim::SyntheticMultiplex::kNullPid), 0u);
}

TEST(TsCheck, EachKindOfDamageIsFoundWhereItIs) {
  const uint16_t video = sim::SyntheticMultiplex::kVideoPid;
  const std::vector<uint8_t> clean = Multiplex(3000);

  {  // a lost packet: one error at the next packet of its PID
    std::vector<uint8_t> b = clean;
    const size_t lost = NthOf(b, video, 5);
    b.erase(b.begin() + std::ptrdiff_t(lost * kPacket), b.begin() + std::ptrdiff_t((lost + 1) * kPacket));
    const TsReport r = CheckTransportStream(b.data(), b.size());
    ASSERT_EQ(r.continuityErrors.size(), 1u) << r.Describe();
    EXPECT_EQ(r.continuityErrors[0].pid, video);
    EXPECT_EQ(r.continuityErrors[0].packet, NthOf(b, video, 5));
    EXPECT_EQ(r.continuityErrors[0].found, uint8_t((r.continuityErrors[0].expected + 1) & 15));
  }
  {  // a packet sent twice is allowed once
    std::vector<uint8_t> b = clean;
    const size_t at = NthOf(b, video, 7);
    b.insert(b.begin() + std::ptrdiff_t((at + 1) * kPacket), clean.begin() + std::ptrdiff_t(at * kPacket),
             clean.begin() + std::ptrdiff_t((at + 1) * kPacket));
    const TsReport r = CheckTransportStream(b.data(), b.size());
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(r.duplicates, 1u);
  }
  {  // a counter jump flagged as a discontinuity is no error
    std::vector<uint8_t> b = Multiplex(3000);
    size_t n = 9;  // from the first packet of a picture on (it carries an adaptation field)
    while ((b[NthOf(b, video, n) * kPacket + 1] & 0x40) == 0) ++n;
    const size_t at = NthOf(b, video, n);
    uint8_t* p = &b[at * kPacket];
    ASSERT_EQ((p[3] >> 4) & 3, 3) << "the first packet of a picture carries an adaptation field";
    p[5] |= 0x80;
    p[3] = uint8_t((p[3] & 0xF0) | ((p[3] + 7) & 0x0F));
    // the packets after it follow the new counter
    for (size_t k = n + 1;; ++k) {
      const size_t i = NthOf(b, video, k);
      if (i == SIZE_MAX) break;
      uint8_t* q = &b[i * kPacket];
      q[3] = uint8_t((q[3] & 0xF0) | ((q[3] + 7) & 0x0F));
    }
    const TsReport r = CheckTransportStream(b.data(), b.size());
    EXPECT_TRUE(r.Clean()) << r.Describe();
    EXPECT_EQ(r.discontinuities, 1u);
  }
  {  // a damaged table, a lost sync byte, a cut packet
    std::vector<uint8_t> b = clean;
    b[NthOf(b, 0, 1) * kPacket + 10] ^= 0x01;
    b[NthOf(b, sim::SyntheticMultiplex::kNullPid, 3) * kPacket] = 0x46;
    b.erase(b.end() - 100, b.end());
    const TsReport r = CheckTransportStream(b.data(), b.size());
    EXPECT_EQ(r.tableCrcErrors, 1u);
    EXPECT_EQ(r.syncErrors, 1u);
    EXPECT_EQ(r.trailingBytes, kPacket - 100);
    EXPECT_TRUE(r.continuityErrors.empty()) << r.Describe();
    EXPECT_FALSE(r.Clean());
  }
}

}  // namespace
