// The memory of a recording from the simulated card as it grows longer: the
// recorder (live card -> driver -> kernel-streaming proxy -> encoder filters
// -> multiplexer -> file) as fast as possible, its memory taken after the
// first minute of media and at the end.
//
//   record_memory_bench [benchmark flags]
//       RECORD_MEMORY_SECONDS: media length (default 300, five minutes, so
//       that make bench stays short; 3600 or 86400 for the long runs)
//
// Counters (MB): rss_1min / rss_end, the resident set after a minute and at
// the end, and rss_growth between them; heap_1min / heap_end / heap_growth,
// the same for the bytes the allocator has handed out (what a leak or an
// ever-growing record shows in, whatever the allocator keeps mapped);
// rss_peak. A recording runs in flat memory when the growths stay within a
// few MB however long it is. The program bounds the heap's arenas first, as
// the recorder's own does (record::BoundHeapArenas): without that the
// resident set grows by some 35 kB per recorded minute.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/record/recorder.h"

namespace {

double Seconds() {
  const char* s = std::getenv("RECORD_MEMORY_SECONDS");
  return s != nullptr && std::atof(s) > 0 ? std::atof(s) : 300.0;
}

// A field of /proc/self/status ("VmRSS", "VmHWM"), in MB.
double StatusMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

double HeapMb() {
  const struct mallinfo2 info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

void LongRecordingFromTheCard(benchmark::State& state) {
  record::BoundHeapArenas();
  record::RecordOptions o;
  char path[] = "/tmp/record_memory_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  o.output = path;
  o.seconds = Seconds();
  o.realTime = false;
  o.channel = 3;
  for (auto _ : state) {
    record::Recorder recorder(o, {VIDCODER_PATH, AUDCODER_PATH, PSMUXER_PATH});
    if (!recorder.Build()) {
      state.SkipWithError(recorder.Error().c_str());
      break;
    }
    double rss1 = -1, heap1 = -1, rssEnd = 0, heapEnd = 0, media = 0;
    const auto wallStart = std::chrono::steady_clock::now();
    const bool ok = recorder.Run([&](const record::RecordProgress& p) {
      if (rss1 < 0 && p.mediaSeconds >= 60) {
        rss1 = StatusMb("VmRSS");
        heap1 = HeapMb();
      }
      // The last look while the graph still runs.
      rssEnd = StatusMb("VmRSS");
      heapEnd = HeapMb();
      media = p.mediaSeconds;
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!ok) {
      state.SkipWithError(recorder.Error().c_str());
      break;
    }
    if (rss1 < 0) {
      state.SkipWithError("the recording is shorter than a minute (RECORD_MEMORY_SECONDS)");
      break;
    }
    state.counters["media_s"] = media;
    state.counters["x_realtime"] = wall > 0 ? media / wall : 0;
    state.counters["rss_1min"] = rss1;
    state.counters["rss_end"] = rssEnd;
    state.counters["rss_growth"] = rssEnd - rss1;
    state.counters["rss_peak"] = StatusMb("VmHWM");
    state.counters["heap_1min"] = heap1;
    state.counters["heap_end"] = heapEnd;
    state.counters["heap_growth"] = heapEnd - heap1;
  }
  std::remove(path);
}

BENCHMARK(LongRecordingFromTheCard)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
