// The video encoder in a graph as a host builds it: a YUY2 source shaped like
// the capture pin, the encoder made by CoCreateInstance from its registered
// library, a sink whose timing interface is the real multiplexer engine, and
// fake tuner and crossbar filters. The coded stream is decoded by ffmpeg
// with strict error detection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/testing/stream_check.h"
#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using video_filter_test::VideoGraph;

bool HaveFfmpeg() {
  return video_test::RunShell("ffmpeg -version >/dev/null 2>&1") == 0;
}

class VideoFilterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(Win32Widen(VIDCODER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&encoder_)),
              S_OK);
    char dir[] = "/tmp/video_graph_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (encoder_ != nullptr) encoder_->Release();
    CoUninitialize();
    Win32ResetRegistry();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  CTesselFilter* Filter() {
    void* self = nullptr;
    EXPECT_EQ(encoder_->QueryInterface(IID_TesselFilter, &self), S_OK);
    encoder_->Release();
    return static_cast<CTesselFilter*>(self);
  }
  // The source runs as fast as the encoder takes pictures, which the
  // compensation thread would read as slow capture.
  void NoCompensation() { Filter()->EnableCompensation(false); }

  IBaseFilter* encoder_ = nullptr;
  std::string dir_;
};

TEST_F(VideoFilterGraphTest, ThreeHundredPicturesDecodeCleanlyInDisplayOrder) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  VideoGraph::Options o;
  o.pictures = 300;
  NoCompensation();
  VideoGraph g(encoder_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  // The output format block as connected.
  const CMediaType connected = g.sink->ConnectionType();
  ASSERT_EQ(connected.formattype, FORMAT_MPEG2Video);
  ASSERT_GE(connected.cbFormat, sizeof(MPEG2VIDEOINFO));
  MPEG2VIDEOINFO info;
  std::memcpy(&info, connected.pbFormat, sizeof(info));
  const BYTE* header = connected.pbFormat + offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  const std::vector<uint8_t> formatHeader(header, header + info.cbSequenceHeader);

  // The connection's header is written from the settings as they stood:
  // 720 x 480 at 29.97 Hz, and the unchecked defaults (vbv_buffer_size 20).
  ASSERT_GE(formatHeader.size(), 12u);
  EXPECT_EQ(formatHeader[4], 720 >> 4);
  EXPECT_EQ(formatHeader[7] & 0x0F, 4);
  EXPECT_EQ(((formatHeader[10] & 0x1F) << 5) | (formatHeader[11] >> 3), 20);

  ASSERT_EQ(g.RunToCompletion(), S_OK);
  CTesselFilter* filter = Filter();
  EXPECT_EQ(filter->Errors(), 0);
  EXPECT_TRUE(g.announcedTypes.empty());  // no sample carries a type

  // One sample per picture, then the one holding the sequence end.
  const auto samples = g.sink->Samples();
  ASSERT_EQ(samples.size(), 301u);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(samples[i].hasTime) << i;
    ASSERT_TRUE(samples[i].syncPoint) << i;
    ASSERT_EQ(samples[i].stop, samples[i].start + 1);
  }
  EXPECT_FALSE(samples[300].hasTime);
  EXPECT_EQ(samples[300].bytes, (std::vector<BYTE>{0, 0, 1, 0xB7}));

  // The multiplexer heard of every picture with its type, in coded order.
  ASSERT_EQ(g.mux.streamInfo, (std::vector<LONG>{MCESYNC_VIDEO, 2997, 6000000}));
  ASSERT_EQ(g.mux.reports.size(), 300u);
  std::string types;
  for (size_t i = 0; i < 300; ++i) {
    const auto& r = g.mux.reports[i];
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.start, samples[i].start);
    types += "?IPB"[r.frameType];
  }
  // I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 P12 B10 B11 I15 B13 B14
  EXPECT_EQ(types.substr(0, 16), "IPBBPBBPBBPBBIBB");
  EXPECT_GT(g.mux.output.DeliveredCount(), 0u);
  // Coded order: I0 P3 B1 B2 ...
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[1].start, 3 * o.frameTime);
  EXPECT_EQ(samples[2].start, 1 * o.frameTime);

  // The stream begins with the header of the settings the start derived and
  // checked, as the settings now answer them.
  const std::vector<uint8_t> stream = g.Stream();
  const std::vector<uint8_t> streamHeader = filter->SequenceHeaderBytes();
  ASSERT_GT(stream.size(), streamHeader.size());
  EXPECT_EQ(
      std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(streamHeader.size())),
      streamHeader);
  EXPECT_NE(streamHeader, formatHeader);

  // Strict decode (without the sequence end code, which ffmpeg 5.1 reads as
  // left-over bits of the last slice): 300 pictures in display order.
  const std::string file = dir_ + "/out.m2v";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size() - 4));
  std::string output;
  EXPECT_EQ(video_test::RunShell("ffmpeg -nostdin -v error -err_detect +explode+bitstream -f mpegvideo -i '" +
                                     file + "' -f framemd5 - 2>&1 | grep -c '^0,'",
                                 &output),
            0);
  EXPECT_EQ(std::stoi(output), 300);
  std::string errors;
  video_test::RunShell(
      "ffmpeg -nostdin -v error -err_detect +explode+bitstream -f mpegvideo -i '" + file + "' -f null - 2>&1",
      &errors);
  EXPECT_EQ(errors, "");
  // Display order: decoded picture i is source picture i (the pan moves the
  // picture every step, so a picture out of place shows at once).
  const std::string gray = dir_ + "/out.gray";
  ASSERT_EQ(video_test::RunShell("ffmpeg -nostdin -v error -f mpegvideo -i '" + file +
                                 "' -f rawvideo -pix_fmt gray -y '" + gray + "'"),
            0);
  // Read whole: 100 MB byte by byte cost more than the coding, above all
  // under ThreadSanitizer.
  std::ifstream in(gray, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> decoded(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(decoded.size()));
  const size_t pictureBytes = static_cast<size_t>(o.width) * o.height;
  ASSERT_EQ(decoded.size(), 300 * pictureBytes);
  // Each source picture's luma, painted once for the two comparisons it is
  // in (its own decoded picture and the one before); compared eight samples
  // a read, as the sanitizer builds check every access.
  const auto sourceLuma = [&](int picture) {
    std::vector<uint8_t> luma(pictureBytes);
    video_filter_test::PaintLuma(luma.data(), o.width, o.height, picture);
    return luma;
  };
  const auto psnr = [&](const std::vector<uint8_t>& source, const uint8_t* y) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= pictureBytes; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, source.data() + i, 8);
      std::memcpy(&b, y + i, 8);
      for (int k = 0; k < 64; k += 8) {
        const int64_t d = int64_t((a >> k) & 0xFF) - int64_t((b >> k) & 0xFF);
        sum += uint64_t(d * d);
      }
    }
    for (; i < pictureBytes; ++i) sum += uint64_t((int(source[i]) - y[i]) * (int(source[i]) - y[i]));
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * pictureBytes / double(sum));
  };
  double worst = 99;
  std::vector<uint8_t> source = sourceLuma(0);
  for (int i = 0; i < 300; ++i) {
    const uint8_t* y = decoded.data() + static_cast<size_t>(i) * pictureBytes;
    const double own = psnr(source, y);
    worst = std::min(worst, own);
    if (i + 1 < 300) {
      source = sourceLuma(i + 1);
      ASSERT_GT(own, psnr(source, y)) << i;
    }
  }
  EXPECT_GT(worst, 25.0);  // the temporal noise reducer lags the pan a little
  std::printf("[ graph ] 300 pictures, %zu bytes, worst Y-PSNR %.2f dB\n", stream.size(), worst);
}

TEST_F(VideoFilterGraphTest, TunerStandardCrossbarInputAndRegistryChooseRateAndNoiseReduction) {
  struct Case {
    const char* name;
    LONG standard;
    bool crossbar;
    LONG crossbarInput;
    const char16_t* registry;  // default value of Software\Quorvel\VE, or none
    LONG rate;
    int frameRateCode;
    bool external;
    bool noiseReduction;
    REFERENCE_TIME frameTime = 333667;
  };
  const Case cases[] = {
      {"no tuner", 0, false, 0, nullptr, 2997, 4, false, true},
      {"PAL_B", AnalogVideo_PAL_B, false, 0, nullptr, 2500, 3, false, true},
      {"NTSC_M", AnalogVideo_NTSC_M, true, 0, nullptr, 2997, 4, false, true},
      {"composite", 0, true, 1, nullptr, 2997, 4, true, true},
      {"S-video", 0, true, 2, nullptr, 2997, 4, true, true},
      {"registry 0", 0, false, 0, u"0", 2997, 4, false, false},
      {"registry 1", 0, false, 0, u"1", 2997, 4, false, true},
      // A standard outside the table leaves the picture time to decide.
      {"unknown standard, 417,100", 0x00400000, false, 0, nullptr, 2397, 1, false, true, 417100},
      {"unknown standard, 417,200", 0x00400000, false, 0, nullptr, 2500, 3, false, true, 417200},
      {"unknown standard, 333,333", 0x00400000, false, 0, nullptr, 2500, 3, false, true, 333333},
      // Without a tuner every picture time ends at 29.97 Hz.
      {"no tuner, 400,000", 0, false, 0, nullptr, 2997, 4, false, true, 400000},
      {"no tuner, 417,100", 0, false, 0, nullptr, 2997, 4, false, true, 417100},
      {"no tuner, 333,333", 0, false, 0, nullptr, 2997, 4, false, true, 333333},
      {"NTSC_M tuner, 400,000", AnalogVideo_NTSC_M, false, 0, nullptr, 2997, 4, false, true, 400000},
      {"SECAM_K tuner, 333,667", AnalogVideo_SECAM_K, false, 0, nullptr, 2500, 3, false, true, 333667},
      // Two standards at once are no standard of the table.
      {"NTSC_M and NTSC_M_J, 400,000", AnalogVideo_NTSC_M | AnalogVideo_NTSC_M_J, false, 0, nullptr, 2500, 3,
       false, true, 400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registry != nullptr) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.registry), 4);
      RegCloseKey(key);
    } else {
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE");
    }
    VideoGraph::Options o;
    o.pictures = 6;
    o.standard = c.standard;
    o.crossbar = c.crossbar;
    o.crossbarInput = c.crossbarInput;
    o.frameTime = c.frameTime;
    o.keepBytes = false;
    NoCompensation();
    VideoGraph g(encoder_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_EQ(g.RunToCompletion(), S_OK);
    CTesselFilter* filter = Filter();
    ASSERT_EQ(g.mux.streamInfo.size(), 3u);
    EXPECT_EQ(g.mux.streamInfo[1], c.rate);
    EXPECT_EQ(filter->EngineParameters().frame_rate_code, c.frameRateCode);
    EXPECT_EQ(filter->ExternalInput(), c.external);
    EXPECT_EQ(filter->NoiseReductionOn(), c.noiseReduction);
    EXPECT_EQ(g.sink->SampleCount(), 7u);
  }
}

// A 720x576 input at 25 Hz. The connection's header is written from the
// settings as they stand (a fresh filter's 29.97 Hz). With a PAL tuner the
// start codes 25 Hz and the settings answer the rate and format it derived,
// so a connection made afterwards says 25 Hz. Without a tuner the start
// codes 29.97 Hz, which 576 lines exceed at Main Level: it fails with the
// engine's text.
TEST_F(VideoFilterGraphTest, PalInputWithAndWithoutATuner) {
  // frame_rate_code: the low four bits of the sequence header's eighth byte;
  // video_format: bits 3-1 of the sequence display extension's fifth byte.
  const auto header = [](const CMediaType& mt) {
    MPEG2VIDEOINFO info;
    std::memcpy(&info, mt.pbFormat, sizeof(info));
    const BYTE* h = mt.pbFormat + offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    return std::vector<BYTE>(h, h + info.cbSequenceHeader);
  };
  VideoGraph::Options o;
  o.pictures = 12;
  o.height = 576;
  o.frameTime = 400000;
  o.standard = AnalogVideo_PAL_B;
  NoCompensation();
  {
    SCOPED_TRACE("PAL_B tuner");
    VideoGraph g(encoder_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    const std::vector<BYTE> before = header(g.sink->ConnectionType());
    ASSERT_GE(before.size(), 27u);  // sequence header, extension, display extension
    EXPECT_EQ(before[7] & 0x0F, 4);
    EXPECT_EQ((before[26] >> 1) & 7, 2);
    ASSERT_EQ(g.RunToCompletion(), S_OK);
    CTesselFilter* filter = Filter();
    EXPECT_EQ(filter->EngineParameters().frame_rate_code, 3);
    EXPECT_EQ(filter->EngineParameters().vertical_size, 576);
    ASSERT_EQ(g.mux.streamInfo.size(), 3u);
    EXPECT_EQ(g.mux.streamInfo[1], 2500);
    EXPECT_TRUE(g.announcedTypes.empty());
    const std::vector<uint8_t> stream = g.Stream();
    ASSERT_GE(stream.size(), 27u);
    EXPECT_EQ(stream[7] & 0x0F, 3);
    EXPECT_EQ(g.sink->SampleCount(), 13u);
    LONG v[8] = {};
    ASSERT_EQ(filter->GetEncodeParams(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), S_OK);
    EXPECT_EQ(v[5], 2);  // frame_rate_code 3
    EXPECT_EQ(v[7], 1);  // PAL
  }
  {
    SCOPED_TRACE("connected again");
    VideoGraph g(encoder_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    const std::vector<BYTE> again = header(g.sink->ConnectionType());
    ASSERT_GE(again.size(), 27u);
    EXPECT_EQ(again[7] & 0x0F, 3);
    EXPECT_EQ((again[26] >> 1) & 7, 1);
  }
  {
    SCOPED_TRACE("no tuner");
    encoder_->Release();
    encoder_ = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&encoder_)),
              S_OK);
    NoCompensation();
    o.standard = 0;
    VideoGraph g(encoder_, o);
    ASSERT_EQ(g.Connect(), S_OK);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(g.graph.control->Pause(), E_FAIL);
    EXPECT_EQ(video_filter_test::TakeErrorText(),
              u"Sample rate is greater than permitted in specified Level");
    EXPECT_EQ(Filter()->EngineParameters().frame_rate_code, 4);
    g.graph.control->Stop();
  }
}

}  // namespace

namespace {

TEST_F(VideoFilterGraphTest, MpegOneOutputCarriesItsOwnFormatAndDecodes) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  void* self = nullptr;
  ASSERT_EQ(encoder_->QueryInterface(IID_IQuorVideoEncoderProp3, &self), S_OK);
  auto* settings = static_cast<IQuorVideoEncoderProp3*>(self);
  LONG mpeg1 = 1, header = 1, rate = 4000, n = 12, m = 3, frameRate = 2, aspect = 1, format = 1;
  ASSERT_EQ(settings->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
  settings->Release();
  NoCompensation();
  VideoGraph::Options o;
  o.pictures = 24;
  o.width = 352;
  o.height = 288;
  o.frameTime = 333667;  // the capture pin says 29.97 Hz, the tuner PAL
  o.standard = AnalogVideo_PAL_B;
  VideoGraph g(encoder_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  const CMediaType connected = g.sink->ConnectionType();
  EXPECT_EQ(connected.subtype, MEDIASUBTYPE_MPEG1Payload);
  ASSERT_EQ(connected.formattype, FORMAT_MPEGVideo);
  ASSERT_EQ(connected.cbFormat, 360u);
  MPEG1VIDEOINFO info;
  std::memcpy(&info, connected.pbFormat, sizeof(info));
  EXPECT_EQ(info.hdr.bmiHeader.biWidth, 352);
  const BYTE* header0 = connected.pbFormat + offsetof(MPEG1VIDEOINFO, bSequenceHeader);
  const std::vector<uint8_t> formatHeader(header0, header0 + info.cbSequenceHeader);
  // The settings said 25 Hz (index 2) before the connection: its header
  // says so; the pixel aspect is derived only by the start (0 before it).
  ASSERT_GE(formatHeader.size(), 8u);
  EXPECT_EQ(formatHeader[7], 0x03);
  ASSERT_EQ(g.RunToCompletion(), S_OK);
  // The tuner's PAL, read at the start, keeps the stream 25 Hz; the header
  // the stream begins with is the one of the settings the start derived.
  const std::vector<uint8_t> stream = g.Stream();
  EXPECT_TRUE(g.announcedTypes.empty());
  const std::vector<uint8_t> streamHeader = Filter()->SequenceHeaderBytes();
  ASSERT_GE(streamHeader.size(), 8u);
  EXPECT_EQ(streamHeader[7], 0xC3);  // pel_aspect_ratio 12, frame_rate_code 3
  ASSERT_GT(stream.size(), streamHeader.size());
  EXPECT_EQ(
      std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(streamHeader.size())),
      streamHeader);
  const std::string file = dir_ + "/out.m1v";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size() - 4));
  std::string output;
  EXPECT_EQ(video_test::RunShell("ffmpeg -nostdin -v error -err_detect +explode+bitstream -f mpegvideo -i '" +
                                     file + "' -fps_mode passthrough -f framemd5 - 2>&1 | grep -c '^0,'",
                                 &output),
            0);
  EXPECT_EQ(std::stoi(output), 24);
  std::string codec;
  video_test::RunShell(
      "ffprobe -v error -f mpegvideo -show_entries stream=codec_name -of csv=p=0 '" + file + "'", &codec);
  EXPECT_EQ(codec, "mpeg1video\n");
}

}  // namespace
