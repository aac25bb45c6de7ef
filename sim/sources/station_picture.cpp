/*
 * Draws the station test picture in YUY2 and reads it back, and codes a number into a raw VBI
 * line. Layout splits the frame into blocks a 24th of the width by a 16th of the height. Block
 * rows 1 to 7 hold three 5x7 digits, and from row 10 down colour bars shift kBarStep pixels a
 * frame. Line draws one frame line at a time from per-thread caches, so Frame and the card model
 * can afford every line of every field. Read samples the centre ninth of each digit block and
 * matches the rows against the font. VbiLine and ReadVbiLine write and read the same 40-bit
 * layout.
 */
#include "sim/sources/station_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

namespace sim {
namespace {

// 5x7 digits, one row a byte, bit 4 the leftmost column.
constexpr uint8_t kFont[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
constexpr uint32_t kDigits = 3, kCols = 5, kRows = 7;

struct Yuv {
  uint8_t y, u, v;
};
// The reader counts luma above 150 as lit and 110 or below as dark, so 41 and 220 sit clearly on
// either side.
constexpr Yuv kBackground{41, 168, 120};
constexpr Yuv kLit{220, 128, 128};
// 75% bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

struct Layout {
  uint32_t bw, bh, left;
  explicit Layout(uint32_t width, uint32_t height)
      : bw(width / 24), bh(height / 16), left((width - (kDigits * (kCols + 1) - 1) * (width / 24)) / 2) {}
  uint32_t BarsTop() const { return 10 * bh; }
};

// A line above the bars, `width` (even) pixels of YUY2: row `fontRow` of
// the digits, or the background alone where it is negative.
std::vector<uint8_t> DrawTextLine(uint32_t number, int fontRow, uint32_t width, const Layout& l) {
  // YUY2 takes two bytes a pixel.
  std::vector<uint8_t> out(size_t{width} * 2);
  // Which pixels of this line are lit: whole blocks at a time.
  std::vector<uint8_t> lit(width, 0);
  if (fontRow >= 0) {
    const uint32_t row = uint32_t(fontRow);
    // Only the last three digits are drawn, with leading zeros, so 7 shows as 007.
    uint32_t d = number % 1000;
    const uint32_t digits[kDigits] = {d / 100, d / 10 % 10, d % 10};
    for (uint32_t digit = 0; digit < kDigits; ++digit) {
      for (uint32_t c = 0; c < kCols; ++c) {
        // Bit 4 of a font row is column 0, so column c tests bit 4 - c.
        if (!((kFont[digits[digit]][row] >> (kCols - 1 - c)) & 1)) continue;
        const uint32_t x0 = l.left + (digit * (kCols + 1) + c) * l.bw;
        // Clips the block at the right edge. A block starting at or past the width sets nothing.
        std::memset(lit.data() + x0, 1, std::min(l.bw, width - std::min(width, x0)));
      }
    }
  }
  // Each pixel pair is Y0 U Y1 V, taking the first pixel's chroma. This needs an even width, which
  // Line ensures.
  for (uint32_t x = 0; x < width; x += 2) {
    const Yuv& a = lit[x] ? kLit : kBackground;
    const Yuv& b = lit[x + 1] ? kLit : kBackground;
    out[2 * x] = a.y;
    out[2 * x + 1] = a.u;
    out[2 * x + 2] = b.y;
    out[2 * x + 3] = a.v;
  }
  return out;
}

template <class LumaAt>
std::optional<uint32_t> Read(uint32_t width, uint32_t height, LumaAt luma) {
  const Layout l(width, height);
  // Blocks under 3 pixels leave no centre third to sample, so nothing is read.
  if (l.bw < 3 || l.bh < 3) return std::nullopt;
  uint32_t number = 0;
  for (uint32_t digit = 0; digit < kDigits; ++digit) {
    uint8_t rows[kRows] = {};
    for (uint32_t r = 0; r < kRows; ++r) {
      for (uint32_t c = 0; c < kCols; ++c) {
        // Samples the middle third of each block in both directions, away from its edges.
        const uint32_t x0 = l.left + (digit * (kCols + 1) + c) * l.bw + l.bw / 3;
        const uint32_t y0 = (r + 1) * l.bh + l.bh / 3;
        uint32_t sum = 0, n = 0;
        for (uint32_t y = y0; y < y0 + l.bh / 3; ++y)
          for (uint32_t x = x0; x < x0 + l.bw / 3; ++x, ++n) sum += luma(x, y);
        const uint32_t mean = sum / n;
        // Any mean between the dark and lit levels fails the whole read instead of picking a side.
        if (mean > 150)
          rows[r] |= uint8_t(1u << (kCols - 1 - c));
        else if (mean > 110)
          return std::nullopt;
      }
    }
    int found = -1;
    for (int d = 0; d < 10; ++d) {
      bool same = true;
      for (uint32_t r = 0; r < kRows; ++r) same = same && rows[r] == kFont[d][r];
      // A digit counts only when all seven rows match a glyph.
      if (same) found = d;
    }
    if (found < 0) return std::nullopt;
    // Digits 0, 4, 2 give 42.
    number = number * 10 + uint32_t(found);
  }
  return number;
}

}  // namespace

void StationPicture::Line(uint32_t number, uint64_t frame, uint32_t y, uint32_t width, uint32_t height,
                          uint8_t* yuy2) {
  const Layout l(width, height);
  // An odd width drops its last pixel to keep pairs whole, while the Layout above still used the
  // full width.
  width &= ~1u;
  if (y >= l.BarsTop()) {
    // Two turns of the bars, so a line is one copy from the frame's offset.
    thread_local std::map<uint32_t, std::vector<uint8_t>> bars;
    std::vector<uint8_t>& row = bars[width];
    if (row.empty()) {
      row.resize(size_t{width} * 4);
      for (uint32_t x = 0; x < 2 * width; x += 2) {
        // Bar index is x * 8 / width over one turn, and x % width repeats it for the second. At
        // width 720, pixels 0..89 are white and 90..179 yellow.
        const Yuv a = kBars[(x % width) * 8 / width], b = kBars[((x + 1) % width) * 8 / width];
        row[2 * x] = a.y;
        row[2 * x + 1] = a.u;
        row[2 * x + 2] = b.y;
        row[2 * x + 3] = a.v;
      }
    }
    // The step is even, so chroma pairs stay whole.
    std::memcpy(yuy2, row.data() + 2 * ((frame * kBarStep) % width), size_t{width} * 2);
    return;
  }
  // Above the bars a line is the background or one row of the digits,
  // the same in every frame: each is drawn once and then copied (the card
  // model draws every line of every field it sends).
  const int fontRow = l.bw != 0 && y >= l.bh && y < l.bh * (kRows + 1) ? int(y / l.bh) - 1 : -1;
  thread_local std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int>, std::vector<uint8_t>> drawn;
  // Height affects a line only through bw-free fontRow, so it is left out of the key.
  const auto key = std::make_tuple(number % 1000, width, l.bw, l.left, fontRow);
  auto it = drawn.find(key);
  if (it == drawn.end()) {
    // The cache is emptied once it holds 64 lines, bounding memory when many numbers or sizes are
    // drawn on one thread.
    if (drawn.size() >= 64) drawn.clear();
    it = drawn.emplace(key, DrawTextLine(number, fontRow, width, l)).first;
  }
  std::memcpy(yuy2, it->second.data(), size_t{width} * 2);
}

std::vector<uint8_t> StationPicture::Frame(uint32_t number, uint64_t frame, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(size_t{width} * height * 2);
  for (uint32_t y = 0; y < height; ++y)
    Line(number, frame, y, width, height, out.data() + size_t{y} * width * 2);
  return out;
}

std::optional<uint32_t> StationPicture::ReadNumber(const uint8_t* yuy2, uint32_t width, uint32_t height,
                                                   uint32_t stride) {
  // In YUY2, luma is every second byte.
  return Read(width, height, [&](uint32_t x, uint32_t y) { return yuy2[size_t{y} * stride + 2 * x]; });
}

std::optional<uint32_t> StationPicture::ReadNumberFromLuma(const uint8_t* luma, uint32_t width,
                                                           uint32_t height, uint32_t stride) {
  return Read(width, height, [&](uint32_t x, uint32_t y) { return luma[size_t{y} * stride + x]; });
}

namespace {
constexpr uint32_t kVbiCells = 48;
constexpr uint8_t kVbiLow = 16, kVbiHigh = 200;
constexpr uint64_t kVbiPreamble = 0xAAE7;  // run-in 10101010, start byte 0xE7
}  // namespace

void StationPicture::VbiLine(uint32_t number, uint32_t line, uint8_t* out, uint32_t bytes) {
  // The word is 40 bits: a 16-bit preamble, a 16-bit number and an 8-bit line. Cells 40..47 stay
  // low.
  const uint64_t word = kVbiPreamble << 24 | uint64_t(number & 0xFFFF) << 8 | (line & 0xFF);
  // Each cell spans bytes / 48 samples, and leftover samples fall past cell 47 and stay low. A
  // line under 48 bytes is all low.
  const uint32_t cell = bytes / kVbiCells;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t bit = cell ? i / cell : kVbiCells;
    out[i] = bit < 40 && ((word >> (39 - bit)) & 1) ? kVbiHigh : kVbiLow;
  }
}

bool StationPicture::ReadVbiLine(const uint8_t* in, uint32_t bytes, uint32_t* number, uint32_t* line) {
  const uint32_t cell = bytes / kVbiCells;
  if (cell == 0) return false;
  uint64_t word = 0;
  // Each cell is read at its centre. 108 lies midway between the levels 16 and 200.
  for (uint32_t bit = 0; bit < 40; ++bit) word = word << 1 | (in[bit * cell + cell / 2] > 108 ? 1 : 0);
  // Only the top 16 bits are checked, and the number and line are taken as read.
  if ((word >> 24) != kVbiPreamble) return false;
  *number = uint32_t(word >> 8) & 0xFFFF;
  *line = uint32_t(word) & 0xFF;
  return true;
}

double StationPicture::Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  double sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Equal images, or none, give infinity instead of a division by zero.
  if (sum == 0 || bytes == 0) return std::numeric_limits<double>::infinity();
  // A mean squared error of 1 gives 10 log10(65025), about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(bytes)));
}

}  // namespace sim
