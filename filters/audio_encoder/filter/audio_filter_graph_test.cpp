// The whole road of the audio in a graph, as a host builds it: a PCM source
// shaped like the capture pin, the audio encoder made by CoCreateInstance from
// its registered library, and a sink whose timing interface is the real
// multiplexer engine (audio only). Pause, Run, Stop and Run again; the coded
// stream is decoded by ffmpeg with strict error detection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "filters/audio_encoder/filter/testing/audio_graph.h"
#include "filters/audio_encoder/testing/test_support.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using audio_filter_test::AudioGraph;
using audio_filter_test::MuxSync;

int16_t Tone(int64_t k, int c) {
  const double t = static_cast<double>(k) / 48000.0;
  return static_cast<int16_t>(std::lround(9000.0 * std::sin(2.0 * M_PI * (c == 0 ? 997.0 : 1503.0) * t)));
}

struct RunResult {
  std::vector<dshow_test::ReceivedSample> samples;
  int64_t granted = 0;
  int64_t announced = 0;
  size_t packs = 0;
};

class AudioFilterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!audio_encoder::test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(Win32Widen(AUDCODER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorAudioEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&encoder_)),
              S_OK);
    char dir[] = "/tmp/audio_graph_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (encoder_ != nullptr) encoder_->Release();
    CoUninitialize();
    Win32ResetRegistry();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  IBaseFilter* encoder_ = nullptr;
  std::string dir_;
};

TEST_F(AudioFilterGraphTest, SixtySecondsOfPcmBecomeLayerIIFramesThatDecodeCleanly) {
  MuxSync mux;
  AudioGraph::Options o;
  o.sync = &mux;
  o.signal = Tone;
  o.onSample = [&](IMediaSample* s) {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    mux.Packetize(p, s->GetActualDataLength());
  };
  AudioGraph g(encoder_, o);
  ASSERT_EQ(g.Connect(), S_OK);

  auto runFor = [&](int seconds) {
    RunResult r;
    g.options.buffers = seconds * 48000 / 1280;  // 5120-byte buffers
    const size_t before = g.sink->Samples().size();
    mux.Restart();
    EXPECT_EQ(g.graph.control->Pause(), S_OK);
    EXPECT_EQ(g.graph.control->Run(), S_OK);
    LONG code = 0;
    EXPECT_EQ(g.graph.events->WaitForCompletion(600000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(g.graph.control->Stop(), S_OK);
    const auto all = g.sink->Samples();
    r.samples.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    r.granted = mux.granted;
    r.announced = mux.announced;
    r.packs = mux.output.DeliveredCount();
    mux.granted = mux.announced = 0;
    return r;
  };
  const RunResult first = runFor(60);
  const RunResult second = runFor(10);

  for (const RunResult* r : {&first, &second}) {
    const bool isFirst = r == &first;
    SCOPED_TRACE(isFirst ? "first run" : "second run");
    const int64_t pcmFrames = (isFirst ? 60 : 10) * 48000;
    EXPECT_EQ(r->announced, pcmFrames);
    EXPECT_GT(r->packs, 0u);  // the engine packed the frames into a program stream
    // Every frame stamped from the first sample on, 240,000 apart.
    ASSERT_FALSE(r->samples.empty());
    for (size_t i = 0; i < r->samples.size(); ++i) {
      ASSERT_TRUE(r->samples[i].hasTime);
      ASSERT_EQ(r->samples[i].start, o.firstStart + static_cast<REFERENCE_TIME>(i) * 240000) << i;
      ASSERT_EQ(r->samples[i].stop, r->samples[i].start + 240000);
    }
    const std::vector<uint8_t> stream = audio_filter_test::Stream(r->samples);
    bool clean = false;
    const auto frames = audio_encoder::test::ParseFrames(stream, &clean);
    EXPECT_TRUE(clean);
    ASSERT_EQ(frames.size(), r->samples.size());
    for (const auto& f : frames) {
      ASSERT_EQ(f.layer, 2u);
      ASSERT_EQ(f.bitRateIndex, 14u);
      ASSERT_EQ(f.size, 1152u);
    }
    // Decoded with strict error detection: silent, and as long as the PCM
    // within one frame.
    const std::string file = dir_ + (isFirst ? "/first.mp2" : "/second.mp2");
    ASSERT_TRUE(audio_encoder::test::WriteFile(file, stream.data(), stream.size()));
    const std::string err = file + ".err", raw = file + ".f32";
    const std::string cmd =
        "ffmpeg -nostdin -y -v error -err_detect +crccheck+bitstream+buffer+explode -f mp3 -i '" + file +
        "' -f f32le '" + raw + "' 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(audio_encoder::test::ReadText(err), "");
    const auto decoded = audio_encoder::test::ReadFloats(raw);
    const int64_t decodedFrames = static_cast<int64_t>(decoded.size() / 2);
    EXPECT_LE(std::llabs(decodedFrames - pcmFrames), 1152) << decodedFrames;
    // The tone came through (same delay-aligned check as the engine's tests).
    const auto left = audio_encoder::test::Channel(decoded, 2, 0);
    std::vector<double> reference(static_cast<size_t>(pcmFrames));
    for (int64_t k = 0; k < pcmFrames; ++k) reference[static_cast<size_t>(k)] = Tone(k, 0) / 32768.0;
    const double snr = audio_encoder::test::AlignedSnrDb(reference, left, 48000, 96000, 1200);
    EXPECT_GT(snr, 40.0);
  }
}

}  // namespace
