// Test support for whole streams: a reader of the picture sizes and the rate
// and buffer an MPEG-2 video stream declares, the decoder buffer (VBV) run at
// that rate, 4:2:0 y4m clips, photograph clips rendered with ffmpeg, and a
// feed of such a clip through the sequential encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/engine/sequential_encoder.h"

class MFrame;

namespace video_test {

// What a stream declares and the size of each coded picture in coding order.
// A picture's bits are those from the end of the previous picture's data to
// the end of its own: the sequence and group headers before it count with it,
// as in the decoder buffer model.
struct StreamPicture {
  int type = 0;  // 1 I, 2 P, 3 B
  int64_t bits = 0;
};
struct StreamSummary {
  int width = 0, height = 0;
  int frameRateCode = 0;
  int64_t bitRate = 0;  // bit/s, from bit_rate_value (and its extension)
  int64_t vbvBits = 0;  // vbv_buffer_size x 16384
  int vbvDelay = -1;    // of the first picture
  std::vector<StreamPicture> pictures;
  int64_t totalBits = 0;
};

// False when no sequence header precedes the first picture.
bool ReadStreamSummary(const uint8_t* data, size_t size, StreamSummary* summary);

// Frame period of frame_rate_code 1..8 in seconds (0 for anything else).
double FramePeriod(int frameRateCode);

// The decoder buffer at the declared rate and size, variable-rate form
// (vbv_delay 0xFFFF): bits arrive at the declared rate until the buffer is
// full, the first picture leaves when it is full (or the stream has wholly
// arrived), then one picture per frame period. A picture not wholly in the
// buffer when its time comes is an underflow; the decoder is not held back,
// so the deficit carries into the following pictures.
struct VbvResult {
  int underflows = 0;
  int firstUnderflow = -1;     // coding-order index, -1 none
  int64_t lowestFullness = 0;  // bits in the buffer just before a removal, less the picture
};
VbvResult RunVbv(const StreamSummary& summary);

// Mean achieved bit rate over the stream's pictures at the declared frame rate.
double AchievedBitRate(const StreamSummary& summary);

// A 4:2:0 clip in memory, one I420 picture per frame.
struct Clip {
  int width = 0, height = 0;
  int rateNum = 30000, rateDen = 1001;
  std::vector<std::vector<uint8_t>> frames;
};
// Reads at most maxFrames (0: all) pictures of a 4:2:0 y4m file.
bool ReadY4m(const std::string& path, Clip* clip, int maxFrames = 0);

// Reads a 4:2:0 y4m file picture by picture into one buffer (a clip of any
// length in the memory of one picture). Open fills the clip's size and rate
// and leaves its frames empty.
class Y4mReader {
 public:
  bool Open(const std::string& path, Clip* clip);
  // The next picture (I420) or false at the end.
  bool Next(std::vector<uint8_t>* frame);

 private:
  std::ifstream in_;
  size_t frameSize_ = 0;
};

// Photographs of Debian's mate-backgrounds package; empty when it is not
// installed.
std::string PhotographFolder();

// Renders `frames` D1 pictures (720x480, 29.97 Hz) of natural content to a
// y4m file with ffmpeg: photographs panned (a few pixels per picture in both
// directions) and zoomed, with temporal film grain from a fixed seed, in
// scenes of 100 pictures (garden pan, dune pan, raindrops zoom, then again).
// `firstScene` rotates the order. False with `why` set when ffmpeg or the
// photographs are missing or ffmpeg fails.
bool RenderNaturalClip(const std::string& path, int frames, int firstScene, std::string* why);

// Runs a shell command; returns its exit status (-1 when it did not run).
int RunShell(const std::string& command, std::string* output = nullptr);

// Copies one I420 picture of the clip's size into an engine source picture
// at its coded size, repeating the last line and column into the macroblock
// padding.
void FillSourcePicture(const Clip& clip, const uint8_t* frame, const MEncoderParameters& params,
                       MFrame* picture);

// Codes every picture of `clip` with MSequentialEncoder (start times from the
// clip's rate) and returns the stream; `sink` (optional) sees each coded
// picture as the encoder's sink does.
std::vector<uint8_t> EncodeClip(const Clip& clip, MEncoderParameters* params, const MCpuInfo& cpu,
                                const MSequentialEncoder::Sink& sink = nullptr);

}  // namespace video_test
