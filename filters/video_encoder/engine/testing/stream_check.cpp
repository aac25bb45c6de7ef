/*
 * Checks encoder output as whole MPEG-2 streams. ReadStreamSummary scans start codes to collect
 * the declared size, frame rate, bit rate and buffer size, and the bit count of each picture.
 * RunVbv and AchievedBitRate replay those counts against the declared rate. Y4mReader and ReadY4m
 * load 4:2:0 y4m clips, and RenderNaturalClip makes such clips by running ffmpeg through RunShell.
 * EncodeClip copies each clip picture into an encoder source picture with FillSourcePicture,
 * submits it, and gathers every coded byte into one buffer.
 */
#include "filters/video_encoder/engine/testing/stream_check.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "filters/video_encoder/engine/frame.h"

namespace video_test {

namespace {

// Reads fields most significant bit first from a byte run.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Get(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i, ++position_) {
      const size_t byte = position_ / 8;
      // Bits past the end of the run read as 0, so a header cut short at the end of the stream
      // yields zero fields rather than reading outside the buffer.
      const int bit = byte < size_ ? (data_[byte] >> (7 - position_ % 8)) & 1 : 0;
      // Fields are built most significant bit first: reading 12 bits from bytes 0x2D 0x01 gives
      // 0x2D0, which is 720.
      value = (value << 1) | static_cast<uint32_t>(bit);
    }
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  // Bit offset from the start of the run; every Get advances it by n, including calls whose result
  // is ignored to skip fields.
  size_t position_ = 0;
};

// Indexed by frame_rate_code; entry 0 is only a placeholder, and FramePeriod never reads it.
constexpr double kFrameRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

}  // namespace

bool ReadStreamSummary(const uint8_t* data, size_t size, StreamSummary* summary) {
  *summary = StreamSummary{};
  bool haveSequence = false;
  bool inPicture = false;
  size_t unitStart = 0;
  int64_t bitRateValue = 0;
  int64_t vbvValue = 0;
  // Charges every byte since the last picture closed to the current picture. Because unitStart
  // starts at 0, the first picture also carries the leading sequence header. The test's first
  // 1000-byte unit gives 8000 bits.
  const auto closePicture = [&](size_t end) {
    summary->pictures.back().bits = static_cast<int64_t>(end - unitStart) * 8;
    unitStart = end;
    inPicture = false;
  };
  // The loop stops 3 bytes short of the end, so a start code prefix always has room for its code
  // byte.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    const uint8_t* body = data + i + 4;
    const size_t bodySize = size - i - 4;
    // A sequence header, group start or picture start ends the open picture. Other codes, such as
    // extensions and slices, stay inside the picture's unit.
    if ((code == 0xB3 || code == 0xB8 || code == 0x00) && inPicture) closePicture(i);
    if (code == 0xB3) {
      BitReader r(body, bodySize);
      summary->width = static_cast<int>(r.Get(12));
      summary->height = static_cast<int>(r.Get(12));
      r.Get(4);
      summary->frameRateCode = static_cast<int>(r.Get(4));
      // The sequence header holds the low 18 bits of the rate value and the extension holds the
      // high 12. Each source keeps the other's bits, so either may come first.
      bitRateValue = (bitRateValue & ~int64_t{0x3FFFF}) | r.Get(18);
      r.Get(1);
      vbvValue = (vbvValue & ~int64_t{0x3FF}) | r.Get(10);
      haveSequence = true;
    } else if (code == 0xB5) {
      BitReader r(body, bodySize);
      if (r.Get(4) == 1) {  // sequence extension
        // Skips the sequence extension fields ahead of bit_rate_extension: profile/level 8,
        // progressive 1, chroma format 2, and size extensions 2 + 2.
        r.Get(8 + 1 + 2 + 2 + 2);
        bitRateValue = (bitRateValue & 0x3FFFF) | (int64_t{r.Get(12)} << 18);
        r.Get(1);
        vbvValue = (vbvValue & 0x3FF) | (int64_t{r.Get(8)} << 10);
      }
    } else if (code == 0x00) {
      // A picture start with no sequence header before it fails at once; the summary keeps only
      // what was gathered so far.
      if (!haveSequence) return false;
      BitReader r(body, bodySize);
      // Skips temporal_reference (10 bits); the next 3 bits are picture_coding_type.
      r.Get(10);
      StreamPicture picture;
      picture.type = static_cast<int>(r.Get(3));
      const int vbvDelay = static_cast<int>(r.Get(16));
      // Only the first picture's vbv_delay is kept, because the -1 default is replaced just once.
      if (summary->vbvDelay < 0) summary->vbvDelay = vbvDelay;
      summary->pictures.push_back(picture);
      inPicture = true;
    }
    // Together with the loop's ++i, this resumes scanning at the first body byte, after the 4-byte
    // start code.
    i += 3;
  }
  if (inPicture) closePicture(size);
  // Units of 400 bit/s. The test's header value 15000 gives 6,000,000.
  summary->bitRate = bitRateValue * 400;
  // Units of 16,384 bits: 112 gives 1,835,008.
  summary->vbvBits = vbvValue * 16384;
  for (const StreamPicture& p : summary->pictures) summary->totalBits += p.bits;
  // Success needs both a sequence header and at least one picture, so an empty stream or one with
  // only headers returns false.
  return haveSequence && !summary->pictures.empty();
}

double FramePeriod(int frameRateCode) {
  // Code 4 gives 1001/30000 s, about 33.37 ms. At 6 Mbit/s that admits 200,200 bits per period.
  return frameRateCode >= 1 && frameRateCode <= 8 ? 1.0 / kFrameRates[frameRateCode] : 0.0;
}

VbvResult RunVbv(const StreamSummary& summary) {
  VbvResult result;
  const double rate = static_cast<double>(summary.bitRate);
  const double capacity = static_cast<double>(summary.vbvBits);
  const double total = static_cast<double>(summary.totalBits);
  const double perPeriod = rate * FramePeriod(summary.frameRateCode);
  // Bits that have entered the buffer and bits the decoder has taken out.
  double arrived = std::min(capacity, total);
  double removed = 0;
  // The fullness before the first removal is the starting minimum.
  result.lowestFullness = static_cast<int64_t>(arrived);
  for (size_t k = 0; k < summary.pictures.size(); ++k) {
    // Each period adds perPeriod bits. Arrival is capped at one buffer above what has been
    // removed, and at the whole stream. With a full first picture and 200,200-bit pictures after
    // it, arrived - removed equals each picture exactly.
    if (k > 0) arrived = std::min({arrived + perPeriod, removed + capacity, total});
    const double bits = static_cast<double>(summary.pictures[k].bits);
    // Fullness after removing picture k. Exactly 0 still counts as in time; only a negative value
    // is an underflow.
    const double left = arrived - removed - bits;
    if (left < 0) {
      // Only the first underflow's index is recorded; underflows counts every picture that comes
      // up short.
      if (result.underflows++ == 0) result.firstUnderflow = static_cast<int>(k);
    }
    // Once the whole stream is in, the buffer only drains: no margin to report.
    if (arrived < total)
      result.lowestFullness = std::min<int64_t>(result.lowestFullness, static_cast<int64_t>(left));
    // Removal happens even after an underflow, so the shortfall lowers the margin of every later
    // picture.
    removed += bits;
  }
  return result;
}

double AchievedBitRate(const StreamSummary& summary) {
  if (summary.pictures.empty()) return 0;
  // Total bits over the stream's playing time. For 12,000 bits in 3 pictures at code 4: 12000 / (3
  // × 1001/30000) ≈ 119,880 bit/s.
  return static_cast<double>(summary.totalBits) /
         (static_cast<double>(summary.pictures.size()) * FramePeriod(summary.frameRateCode));
}

bool Y4mReader::Open(const std::string& path, Clip* clip) {
  in_.open(path, std::ios::binary);
  std::string header;
  // The clip is reset only after the magic line matches, so a file that is not y4m leaves it
  // untouched.
  if (!std::getline(in_, header) || header.rfind("YUV4MPEG2", 0) != 0) return false;
  *clip = Clip{};
  size_t pos = 0;
  // Each space-separated token is a tag letter followed by its value: "W720" gives width 720 and
  // "F30000:1001" gives the rate. Unknown tags are ignored.
  while ((pos = header.find(' ', pos)) != std::string::npos) {
    ++pos;
    if (pos >= header.size()) break;
    const char tag = header[pos];
    const std::string value = header.substr(pos + 1, header.find(' ', pos) - pos - 1);
    if (tag == 'W') clip->width = std::atoi(value.c_str());
    if (tag == 'H') clip->height = std::atoi(value.c_str());
    if (tag == 'F') std::sscanf(value.c_str(), "%d:%d", &clip->rateNum, &clip->rateDen);
    // A C tag must start with "420" (for example "420jpeg"). With no C tag the file is taken as
    // 4:2:0.
    if (tag == 'C' && value.rfind("420", 0) != 0) return false;
  }
  // Odd sizes are rejected because each chroma plane is half width and half height. A missing F
  // keeps the Clip default of 30000/1001, which passes.
  if (clip->width <= 0 || clip->height <= 0 || ((clip->width | clip->height) & 1) || clip->rateNum <= 0 ||
      clip->rateDen <= 0)
    return false;
  // One I420 picture: 720 × 480 gives 518,400 bytes.
  frameSize_ = static_cast<size_t>(clip->width) * clip->height * 3 / 2;
  return true;
}

bool Y4mReader::Next(std::vector<uint8_t>* frame) {
  std::string line;
  // Any parameters after FRAME on the line are ignored.
  if (!std::getline(in_, line) || line.rfind("FRAME", 0) != 0) return false;
  frame->resize(frameSize_);
  // A short final picture gives false, so a truncated tail is dropped instead of returned as a
  // partial frame.
  return static_cast<bool>(
      in_.read(reinterpret_cast<char*>(frame->data()), static_cast<std::streamsize>(frameSize_)));
}

bool ReadY4m(const std::string& path, Clip* clip, int maxFrames) {
  Y4mReader reader;
  if (!reader.Open(path, clip)) return false;
  std::vector<uint8_t> frame;
  // Each picture is copied out of the reused read buffer into its own vector.
  while ((maxFrames == 0 || static_cast<int>(clip->frames.size()) < maxFrames) && reader.Next(&frame))
    clip->frames.push_back(frame);
  return !clip->frames.empty();
}

std::string PhotographFolder() {
  const char* folder = "/usr/share/backgrounds/mate/nature";
  // Garden.jpg is the only file checked, as a sign that the folder is present.
  return std::filesystem::exists(std::string(folder) + "/Garden.jpg") ? folder : "";
}

int RunShell(const std::string& command, std::string* output) {
  // Appending 2>&1 captures stderr as well, so ffmpeg's error text reaches the caller.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char chunk[4096];
  size_t n;
  std::string text;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  // A command that did not exit normally, for example one killed by a signal, reports -1, the same
  // as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RenderNaturalClip(const std::string& path, int frames, int firstScene, std::string* why) {
  const std::string folder = PhotographFolder();
  if (folder.empty()) {
    *why = "no photographs (Debian's mate-backgrounds package; make deps installs it)";
    return false;
  }
  // Running ffmpeg -version only checks that ffmpeg starts and exits with status 0.
  if (RunShell("ffmpeg -version") != 0) {
    *why = "ffmpeg not found";
    return false;
  }
  // Each scene: a photograph, a scale, and a pan (crop position moving with
  // the picture number n) or a zoom, 100 pictures long.
  struct Scene {
    const char* photo;
    const char* filter;
  };
  static const Scene kScenes[] = {
      {"Garden.jpg", "scale=1600:-2,crop=720:480:x='200+n*2.6':y='300+n*0.7'"},
      {"Dune.jpg", "scale=1400:-2,crop=720:480:x='600-n*1.8':y='60+n*1.2'"},
      {"RainDrops.jpg",
       "scale=1280:-2,zoompan=z='1.0+0.0025*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=720x480:"
       "fps=30000/1001"},
  };
  constexpr int kSceneLength = 100;
  // Rounds up: 250 frames give 3 scenes, and -frames:v later cuts the last scene to 50.
  const int scenes = (frames + kSceneLength - 1) / kSceneLength;
  std::string inputs;
  std::string graph;
  std::string labels;
  for (int s = 0; s < scenes; ++s) {
    // The scenes rotate from firstScene: with firstScene 1 and 4 scenes the order is Dune,
    // RainDrops, Garden, Dune.
    const Scene& scene = kScenes[(firstScene + s) % 3];
    // Each photograph is looped as a still input, so the filters see an endless picture sequence
    // numbered n.
    inputs += " -loop 1 -framerate 30000/1001 -i " + folder + "/" + scene.photo;
    const std::string label = "[s" + std::to_string(s) + "]";
    // Input s feeds chain s. The trim caps each scene at kSceneLength pictures, and setsar=1 gives
    // every segment the same aspect so concat accepts them.
    graph += "[" + std::to_string(s) + "]" + scene.filter +
             ",setsar=1,trim=end_frame=" + std::to_string(kSceneLength) + label + ";";
    labels += label;
  }
  // Noise runs after the concat with one fixed seed, so renders with the same arguments get the
  // same grain.
  graph += labels + "concat=n=" + std::to_string(scenes) +
           ",noise=c0s=6:c0f=t:c1s=3:c1f=t:c2s=3:c2f=t:all_seed=12345,format=yuv420p";
  const std::string command = "ffmpeg -v error -y" + inputs + " -filter_complex \"" + graph +
                              "\" -frames:v " + std::to_string(frames) + " -f yuv4mpegpipe " + path;
  std::string output;
  if (RunShell(command, &output) != 0) {
    *why = "ffmpeg failed: " + output;
    return false;
  }
  return true;
}

void FillSourcePicture(const Clip& clip, const uint8_t* frame, const MEncoderParameters& params,
                       MFrame* picture) {
  const int width = clip.width, height = clip.height;
  const int cw = width / 2, ch = height / 2;
  const uint8_t* y = frame;
  // I420 layout: the Y plane, then U, then V. Each chroma plane is (width/2) × (height/2).
  const uint8_t* u = y + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  for (int row = 0; row < params.coded_height; ++row) {
    uint8_t* dst = picture->planeY + static_cast<size_t>(row) * params.coded_width;
    // Rows below the clip repeat its last row; for example, 1080 rows coded as 1088 copy row 1079
    // eight times.
    std::memcpy(dst, y + static_cast<size_t>(std::min(row, height - 1)) * width, static_cast<size_t>(width));
    // Columns right of the clip repeat its last pixel. This requires coded_width ≥ width, as the
    // chroma loop requires chroma_width ≥ width/2.
    std::memset(dst + width, dst[width - 1], static_cast<size_t>(params.coded_width - width));
  }
  for (int row = 0; row < static_cast<int>(params.chroma_height); ++row) {
    const size_t line = static_cast<size_t>(std::min(row, ch - 1)) * cw;
    uint8_t* du = picture->planeU + static_cast<size_t>(row) * params.chroma_width;
    uint8_t* dv = picture->planeV + static_cast<size_t>(row) * params.chroma_width;
    std::memcpy(du, u + line, static_cast<size_t>(cw));
    std::memcpy(dv, v + line, static_cast<size_t>(cw));
    std::memset(du + cw, du[cw - 1], static_cast<size_t>(params.chroma_width - cw));
    std::memset(dv + cw, dv[cw - 1], static_cast<size_t>(params.chroma_width - cw));
  }
}

std::vector<uint8_t> EncodeClip(const Clip& clip, MEncoderParameters* params, const MCpuInfo& cpu,
                                const MSequentialEncoder::Sink& sink) {
  std::vector<uint8_t> stream;
  MSequentialEncoder encoder(
      params,
      [&](const MFrame* picture, const uint8_t* data, size_t size) {
        // Every chunk the encoder emits is appended in order of emission; the optional sink sees
        // the same bytes afterwards.
        stream.insert(stream.end(), data, data + size);
        if (sink) sink(picture, data, size);
      },
      false, cpu);
  for (size_t f = 0; f < clip.frames.size(); ++f) {
    MFrame* picture = encoder.GetSourceFrame();
    FillSourcePicture(clip, clip.frames[f].data(), *params, picture);
    picture->hasTime = 1;
    // Start times are in units of 10^-7 s. Multiplying before dividing keeps the error below one
    // unit: frame 1 at 30000/1001 gives 333,666.
    picture->startTime = static_cast<int64_t>(f) * 10'000'000LL * clip.rateDen / clip.rateNum;
    encoder.Submit(picture);
  }
  // The stream is returned only after Finish, so output produced while finishing also lands in it.
  encoder.Finish();
  return stream;
}

}  // namespace video_test
