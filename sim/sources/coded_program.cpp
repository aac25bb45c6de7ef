/*
 * Builds, once for each station number and field rate, a coded program. It holds a closed group of
 * coded pictures of the station's frame and one coded stereo audio frame of its two tones. Of
 * caches each result in a map of owning pointers under a mutex; coding happens while the lock is
 * held, so concurrent first callers wait. Because entries are never removed, returned references
 * stay valid. The tone frequencies are whole multiples of the audio frame rate, so the single kept
 * audio frame can be repeated endlessly.
 */
#include "sim/sources/coded_program.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "filters/audio_encoder/encoder.h"
#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"

namespace sim {
namespace {

// Half the width of a standard-definition picture, at the line count of
// the rate's system (what a broadcaster's low-rate service sends).
constexpr uint32_t kWidth = 352;
constexpr uint32_t kHeight50 = 288, kHeight60 = 240;
// One group: half a second.
constexpr int32_t kGroupPictures = 12;
// The peak rate is set to twice this.
constexpr uint64_t kVideoBitRate = 1'500'000;
// Frames coded before the one kept: the coder's filter bank and its model
// of the frames before have then seen nothing but the tones.
constexpr int kAudioSettleFrames = 3;
// Layer II bit-rate index of 128 kbit/s.
constexpr uint32_t kBitRateIndex128 = 8;

std::vector<std::vector<uint8_t>> CodePictures(uint32_t number, bool sixtyHz) {
  const uint32_t width = kWidth, height = sixtyHz ? kHeight60 : kHeight50;
  MEncoderParameters params;
  params.horizontal_size = static_cast<int32_t>(width);
  params.vertical_size = static_cast<int32_t>(height);
  params.N = kGroupPictures;
  params.M = 1;
  params.closed_gop = 1;
  params.bit_rate = kVideoBitRate;
  params.max_bit_rate = 2 * kVideoBitRate;
  // MPEG-2 frame rate codes: 4 is 29.97 frames/s, 3 is 25.
  params.SetFrameRateCode(sixtyHz ? 4 : 3);
  params.video_format = sixtyHz ? 2 : 1;
  params.Validate();

  std::vector<std::vector<uint8_t>> pictures;
  // Each coded picture's bytes are copied as they arrive; the call without a picture is the
  // sequence end and is dropped.
  MSequentialEncoder encoder(&params, [&](const MFrame* picture, const uint8_t* data, size_t size) {
    // The sequence end is left out: the group repeats.
    if (picture != nullptr) pictures.emplace_back(data, data + size);
  });
  // Every picture codes the same source frame, the station frame at time 0.
  const std::vector<uint8_t> yuy2 = StationPicture::Frame(number, 0, width, height);
  for (int32_t i = 0; i < kGroupPictures; ++i) {
    MFrame* f = encoder.GetSourceFrame();
    if (f == nullptr) throw std::runtime_error("the video engine has no free picture");
    const uint32_t stride = static_cast<uint32_t>(f->width), chroma = stride / 2;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* line = yuy2.data() + size_t{y} * width * 2;
      // YUY2 lays a pair of pixels out as Y0 U Y1 V, so luma is every even byte.
      for (uint32_t x = 0; x < width; ++x) f->planeY[size_t{y} * stride + x] = line[2 * x];
      if (y % 2 != 0) continue;
      for (uint32_t x = 0; x < width / 2; ++x) {
        f->planeU[size_t{y / 2} * chroma + x] = line[4 * x + 1];
        f->planeV[size_t{y / 2} * chroma + x] = line[4 * x + 3];
      }
    }
    f->hasTime = 1;
    // The steps 400 000 and 333 667 are 1/25 s and about 1001/30000 s counted in 100 ns units.
    f->startTime = i * (sixtyHz ? 333'667 : 400'000);
    if (encoder.Submit(f) != 0) throw std::runtime_error("the video engine failed a picture");
  }
  // Exactly one coded output per submitted picture is required, or the program is refused.
  if (encoder.Finish() != 0 || encoder.ErrorCount() != 0 ||
      pictures.size() != static_cast<size_t>(kGroupPictures))
    throw std::runtime_error("the video engine failed the station picture");
  return pictures;
}

std::vector<uint8_t> CodeTone(uint32_t number) {
  constexpr uint32_t kFrame = CodedProgram::kAudioFrameSamples;
  const double w[2] = {2 * std::numbers::pi * CodedProgram::LeftHz(number) / CodedProgram::kAudioRate,
                       2 * std::numbers::pi * CodedProgram::RightHz(number) / CodedProgram::kAudioRate};
  // Settle frames plus one frame of samples, all fed in a single input buffer.
  std::vector<int16_t> pcm(size_t{kFrame} * 2 * (kAudioSettleFrames + 1));
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    // Phase taken within a frame: the same samples every frame.
    const double k = double(i % kFrame);
    pcm[2 * i] = int16_t(std::lround(StationSound::kAmplitude * std::sin(w[0] * k)));
    pcm[2 * i + 1] = int16_t(std::lround(StationSound::kAmplitude * std::sin(w[1] * k)));
  }
  audio_encoder::EncoderOwner owner;
  std::unique_ptr<audio_encoder::CEncoder> encoder = audio_encoder::CEncoder::Create(&owner);
  if (encoder == nullptr) throw std::runtime_error("the audio engine does not start");
  audio_encoder::EncodeFrameIo io;
  io.SampleRate = CodedProgram::kAudioRate;
  io.Layer = 2;
  io.BitRateIndex = kBitRateIndex128;
  io.Channels = 2;
  io.StereoFlag = 1;
  io.InBytes = static_cast<uint32_t>(pcm.size() * sizeof(int16_t));
  io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
  std::vector<uint8_t> frame;
  // Each call's output replaces the previous one; only the last frame is kept.
  for (int i = 0; i <= kAudioSettleFrames; ++i) {
    if (encoder->EncodeFrame(&io) != audio_encoder::kEncodeOk || io.OutPtr == nullptr)
      throw std::runtime_error("the audio engine failed the tone");
    frame.assign(io.OutPtr, io.OutPtr + io.OutBytes);
  }
  return frame;
}

}  // namespace

double CodedProgram::LeftHz(uint32_t number) {
  // Whole cycles per audio frame: number 14 gives 2 × (6 + 2) = 16 cycles.
  return double(kAudioRate) / kAudioFrameSamples * 2 * (6 + number % 12);
}

double CodedProgram::RightHz(uint32_t number) {
  // Left's multiplier is even, so 1.5 times it is also a whole number of cycles per frame: 24 for
  // number 14.
  return 1.5 * LeftHz(number);
}

const CodedProgram& CodedProgram::Of(uint32_t number, bool sixtyHz) {
  static std::mutex lock;
  static std::map<std::pair<uint32_t, bool>, std::unique_ptr<CodedProgram>> programs;
  std::lock_guard<std::mutex> hold(lock);
  // Taking a reference creates an empty entry on first use, which the null check below then fills.
  std::unique_ptr<CodedProgram>& p = programs[{number, sixtyHz}];
  if (p == nullptr) {
    auto made = std::make_unique<CodedProgram>();
    made->width = kWidth;
    made->height = sixtyHz ? kHeight60 : kHeight50;
    made->sixtyHz = sixtyHz;
    made->pictures = CodePictures(number, sixtyHz);
    made->audioFrame = CodeTone(number);
    p = std::move(made);
  }
  return *p;
}

}  // namespace sim
