// How much of a recording the file sink's packs hold: from the earlier
// stream's first presentation time to where both streams are whole.
#include "tools/record/file_sink.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A pack (MPEG-2 header, no stuffing) with one PES packet of `stream`
// carrying presentation time `pts` (90 kHz) and `payload` bytes.
std::vector<uint8_t> Pack(uint8_t stream, int64_t pts, size_t payload = 100) {
  std::vector<uint8_t> p = {0x00, 0x00, 0x01, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
  const size_t length = 3 + 5 + payload;
  p.insert(p.end(), {0x00, 0x00, 0x01, stream, uint8_t(length >> 8), uint8_t(length), 0x80, 0x80, 0x05});
  p.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
  p.push_back(uint8_t(pts >> 22));
  p.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
  p.push_back(uint8_t(pts >> 7));
  p.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
  p.resize(p.size() + payload, 0xAB);
  return p;
}

TEST(ProgramStreamTimes, HeldFromTheFirstTimeToWhereBothStreamsAreWhole) {
  record::ProgramStreamTimes t;
  int64_t at = 0;
  const auto add = [&](const std::vector<uint8_t>& pack) {
    t.AddPack(pack.data(), pack.size(), at);
    at += int64_t(pack.size());
  };
  EXPECT_EQ(t.SecondsHeld(), 0);
  EXPECT_EQ(t.LastPictureAt(), -1);
  // Pictures in coding order (I 0, P 3, B 1, B 2: 40 ms apart) and audio
  // frames starting 12 ms after the video.
  add(Pack(0xE0, 45000));
  add(Pack(0xC0, 46080));
  add(Pack(0xE0, 45000 + 3 * 3600));
  add(Pack(0xE0, 45000 + 3600));
  add(Pack(0xC0, 46080 + 2160));
  const int64_t lastPicture = at;
  add(Pack(0xE0, 45000 + 2 * 3600));
  add(Pack(0xC0, 46080 + 2 * 2160));
  // Pictures whole up to 120 ms (P), audio up to 12 + 24 ms: held 36 ms.
  EXPECT_NEAR(t.SecondsHeld(), (46080 + 2160 - 45000) / 90000.0, 1e-9);
  EXPECT_EQ(t.LastPictureAt(), lastPicture);
  // Audio catches up: the pictures decide.
  for (int k = 3; k < 10; ++k) add(Pack(0xC0, 46080 + k * 2160));
  EXPECT_NEAR(t.SecondsHeld(), 3 * 3600 / 90000.0, 1e-9);
  // Anything that is not a pack is passed over.
  const std::vector<uint8_t> junk(64, 0x47);
  t.AddPack(junk.data(), junk.size(), at);
  EXPECT_NEAR(t.SecondsHeld(), 3 * 3600 / 90000.0, 1e-9);
}

}  // namespace
