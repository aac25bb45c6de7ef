// Speed of the audio encoder filter in a graph beside the bare engine's.
//
//   audio_filter_bench [benchmark flags]
//
// Both cases code the same 300 s of 48 kHz stereo PCM (a two-tone signal with
// noise) as Layer II at 384 kbit/s, quality 1 (the filter's defaults):
//   BareEngine - CEncoder::EncodeFrame over the whole buffer;
//   Graph      - PCM source (5120-byte buffers, as the capture pin) -> the
//                filter made by CoCreateInstance from its registered library ->
//                a sink timed by the real multiplexer engine, which also packs
//                the frames into a program stream.
// The counter x_realtime is seconds of audio per second of wall time; the
// difference is the filter's overhead (buffering, grants, delivery, stamps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "filters/audio_encoder/filter/testing/audio_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kRate = 48000;

const std::vector<int16_t>& Pcm() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> out(static_cast<size_t>(kSeconds) * kRate * 2);
    std::mt19937 gen(1);  // fixed seed: the same signal every run
    std::uniform_real_distribution<double> noise(-0.02, 0.02);
    for (size_t k = 0; k < out.size() / 2; ++k) {
      const double t = static_cast<double>(k) / kRate;
      for (int c = 0; c < 2; ++c) {
        const double v = 0.3 * std::sin(2 * M_PI * (c ? 440.0 : 997.0) * t) +
                         0.1 * std::sin(2 * M_PI * 5100.0 * t) + noise(gen);
        out[2 * k + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v * 32767.0));
      }
    }
    return out;
  }();
  return pcm;
}

void BareEngine(benchmark::State& state) {
  const auto& pcm = Pcm();
  for (auto _ : state) {
    audio_encoder::EncoderOwner owner;
    auto encoder = audio_encoder::CEncoder::Create(&owner);
    audio_encoder::EncodeFrameIo io;
    io.SampleRate = kRate;
    io.Layer = 2;
    io.Quality = 1;
    io.BitRateIndex = 14;
    io.Channels = 2;
    io.StereoFlag = 1;
    io.OutCapacity = 0x50000;
    io.InBytes = static_cast<uint32_t>(pcm.size() * 2);
    io.InPtr = reinterpret_cast<const uint8_t*>(pcm.data());
    int64_t frames = 0;
    while (encoder->EncodeFrame(&io) == audio_encoder::kEncodeOk) ++frames;
    benchmark::DoNotOptimize(frames);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Graph(benchmark::State& state) {
  CoInitialize(nullptr);
  DShowRegisterSystemClasses();
  Win32ResetRegistry();
  if (FAILED(ComRegisterServer(Win32Widen(AUDCODER_PATH).c_str()))) {
    state.SkipWithError("the filter's library did not register");
    return;
  }
  const auto& pcm = Pcm();
  size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    IBaseFilter* encoder = nullptr;
    CoCreateInstance(CLSID_QuorAudioEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void**>(&encoder));
    audio_filter_test::MuxSync mux;
    audio_filter_test::AudioGraph::Options o;
    o.sync = &mux;
    o.pcm = &pcm;
    o.keepBytes = false;
    o.buffers = kSeconds * kRate / 1280;
    o.onSample = [&](IMediaSample* s) {
      BYTE* p = nullptr;
      s->GetPointer(&p);
      mux.Packetize(p, s->GetActualDataLength());
    };
    auto graph = std::make_unique<audio_filter_test::AudioGraph>(encoder, o);
    graph->Connect();
    graph->graph.control->Pause();
    state.ResumeTiming();
    graph->graph.control->Run();
    LONG code = 0;
    graph->graph.events->WaitForCompletion(-1, &code);
    state.PauseTiming();
    frames = graph->sink->SampleCount();
    graph.reset();
    encoder->Release();
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  Win32ResetRegistry();
  CoUninitialize();
}

BENCHMARK(BareEngine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(Graph)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
