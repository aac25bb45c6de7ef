// Speed of the recording graph as fast as it goes, as a multiple of real
// time, beside the speeds of its two encoder chains alone.
//
//   record_bench [benchmark flags]    (RECORD_BENCH_SECONDS: media length, default 60)
//
//   Graph      - test picture and tone -> video and audio encoder filters ->
//                multiplexer -> file (NTSC 720x480, 29.97 Hz, 48 kHz stereo);
//   VideoChain - the same without the audio encoder (video-only stream);
//   AudioChain - the audio encoder alone (the radio graph).
// All three are the recorder's own graph (filters made by CoCreateInstance
// from their registered libraries); x_realtime is media seconds per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/record/recorder.h"

namespace {

double Seconds() {
  const char* s = std::getenv("RECORD_BENCH_SECONDS");
  return s != nullptr && std::atof(s) > 0 ? std::atof(s) : 60.0;
}

void RunGraph(benchmark::State& state, bool videoOnly, bool radio) {
  record::RecordOptions o;
  o.source = record::Source::Test;  // the graph on the generated picture and tone
  char path[] = "/tmp/record_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  o.output = path;
  o.seconds = Seconds();
  o.videoOnly = videoOnly;
  o.radio = radio;
  int64_t bytes = 0;
  for (auto _ : state) {
    record::Recorder recorder(o, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
    if (!recorder.Build() || !recorder.Run(nullptr)) {
      state.SkipWithError(recorder.Error().c_str());
      break;
    }
    bytes = recorder.Progress().bytes;
  }
  std::remove(path);
  state.counters["x_realtime"] =
      benchmark::Counter(o.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void Graph(benchmark::State& state) {
  RunGraph(state, false, false);
}
void VideoChain(benchmark::State& state) {
  RunGraph(state, true, false);
}
void AudioChain(benchmark::State& state) {
  RunGraph(state, false, true);
}

BENCHMARK(Graph)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(VideoChain)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(AudioChain)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
