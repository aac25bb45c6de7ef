// The picture a source shows: its number in large blocks (three digits, a
// 5x7 font) over a plain background, and colour bars below that scroll a few
// pixels a frame, so a reader can tell which source is on screen from a
// decoded frame and that the picture moves. Drawn line by line in YUY2 for
// any frame size, so the card's ports take it at whatever size they are set
// to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class StationPicture {
 public:
  // Pixels the bars move a frame.
  static constexpr uint32_t kBarStep = 4;

  // Line `y` (0 .. height - 1, frame lines) of frame `frame` of the picture
  // numbered `number` (0 .. 999), `width` pixels (even) of YUY2.
  static void Line(uint32_t number, uint64_t frame, uint32_t y, uint32_t width, uint32_t height,
                   uint8_t* yuy2);
  // The whole frame (width x height YUY2, lines back to back).
  static std::vector<uint8_t> Frame(uint32_t number, uint64_t frame, uint32_t width, uint32_t height);

  // The number a frame shows, read from the luma of its digit blocks; none
  // when a block is neither clearly lit nor clearly dark or a digit is not
  // one of the font's. `stride` bytes from one line to the next.
  static std::optional<uint32_t> ReadNumber(const uint8_t* yuy2, uint32_t width, uint32_t height,
                                            uint32_t stride);
  // Same, from a plane of luma only (what a decoder gives).
  static std::optional<uint32_t> ReadNumberFromLuma(const uint8_t* luma, uint32_t width, uint32_t height,
                                                    uint32_t stride);

  // A raw VBI line (8-bit samples): a clock run-in, a start byte, then the
  // number (16 bits) and the line (8 bits), most significant bit first, in
  // 48 equal bit cells across the line.
  static void VbiLine(uint32_t number, uint32_t line, uint8_t* out, uint32_t bytes);
  // False when `in` does not carry a run-in and start byte.
  static bool ReadVbiLine(const uint8_t* in, uint32_t bytes, uint32_t* number, uint32_t* line);

  // Peak signal-to-noise ratio of two equal-sized byte images, in dB
  // (infinity when equal).
  static double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes);
};

}  // namespace sim
