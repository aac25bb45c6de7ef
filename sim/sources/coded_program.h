// The program a simulated multiplex carries, coded once and looped: the
// station's picture (its number over the plain background and the colour
// bars, standing still) coded by this project's MPEG-2 video engine as one
// closed group of an I picture and P pictures, and two steady tones coded
// by its Layer II audio engine. The tones' periods divide a Layer II frame
// (1152 samples), so one frame coded after the coder has settled repeats
// without a seam; the group repeats as it is (every repeat starts with the
// sequence header). The multiplex gives each repeat its own time stamps.
//
// Coding takes a fraction of a second, so a program is coded the first time
// a multiplex asks for it and kept for the life of the process.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct CodedProgram {
  // The picture: width x height at 25 Hz, or 29.97 Hz (sixtyHz).
  uint32_t width = 0, height = 0;
  bool sixtyHz = false;
  // Coded pictures in display order (no B pictures: coding order is the
  // same); the first carries the sequence and group headers.
  std::vector<std::vector<uint8_t>> pictures;
  // One Layer II frame (48 kHz, stereo, 128 kbit/s) that loops.
  std::vector<uint8_t> audioFrame;

  static constexpr uint32_t kAudioRate = 48000;
  static constexpr uint32_t kAudioFrameSamples = 1152;
  static constexpr uint32_t kAudioBitRate = 128'000;

  // 100 ns units a picture lasts: 400000, or 333667 at 29.97 Hz.
  int64_t PictureTime() const { return sixtyHz ? 333'667 : 400'000; }

  // The tones of station `number`: the left a multiple of 2 x 48000 / 1152 Hz
  // (500 .. 1417 Hz), the right 1.5 times it, so both repeat within a frame.
  static double LeftHz(uint32_t number);
  static double RightHz(uint32_t number);

  // The program of station `number` (0 .. 999), coded on first use; the
  // reference stays valid for the life of the process. Any thread.
  static const CodedProgram& Of(uint32_t number, bool sixtyHz);
};

}  // namespace sim
