// What the card's content costs: one second of each kind as the DMA engine
// asks for it (line by line, block by block, packet by packet). The rate
// counter "content_s_per_s" is seconds of content made per wall second.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/rf/default_scene.h"
#include "sim/sources/card_content.h"

namespace {

using sim::CardContent;
using sim::DefaultStation;
using sim::Program;

// One iteration makes one second of picture: 50 fields of 288 lines, each line filled into the
// same 1440-byte buffer, so the rate counter below reads as seconds of content per wall second.
void BM_PalPicture(benchmark::State& state) {
  CardContent content;
  const Program pal = Program::Of(*DefaultStation("E5"));
  content.RouteVideo(0, [&pal] { return pal; });
  std::vector<uint8_t> line(1440);
  uint64_t field = 0;
  for (auto _ : state) {
    // The field number keeps counting across iterations, so BeginField sees a new field each time
    // instead of the same 0 to 49 again.
    for (int f = 0; f < 50; ++f, ++field) {
      content.BeginField(0, field);
      for (uint32_t l = 0; l < 288; ++l) content.VideoLine(0, field, l, 288, line.data(), 1440);
    }
    // Keeps the line writes from being optimised away.
    benchmark::DoNotOptimize(line.data());
  }
  // kIsRate divides the iteration count by the elapsed time; one iteration is one second of
  // content.
  state.counters["content_s_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PalPicture)->Unit(benchmark::kMillisecond);

void BM_StationSound(benchmark::State& state) {
  CardContent content;
  const Program station = Program::Of(*DefaultStation("E5"));
  content.RouteAudio(0, [&station] { return station; });
  std::vector<uint8_t> block(1600 * 4);
  uint64_t frames = 0;
  for (auto _ : state) {
    // 30 blocks of 1600 frames make 48,000 frames per iteration, 4 bytes each in the buffer; the
    // frame position runs on across iterations.
    for (int b = 0; b < 30; ++b, frames += 1600) content.AudioFrames(0, frames, 1600, block.data());
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["content_s_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StationSound)->Unit(benchmark::kMillisecond);

void BM_AtscTransportStream(benchmark::State& state) {
  CardContent content;
  const Program atsc = Program::Of(*DefaultStation("ATSC 33"));
  content.RouteTransport(0, [&atsc] { return atsc; });
  uint8_t packet[188];
  // Packets of 188 bytes per second of the station's bit rate, rounded down: 15,040,000 bit/s
  // gives 10,000 packets.
  const uint64_t perSecond = atsc.bitRate / (188 * 8);
  for (auto _ : state) {
    for (uint64_t p = 0; p < perSecond; ++p) content.TransportPacket(0, packet);
    benchmark::DoNotOptimize(packet);
  }
  state.counters["content_s_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AtscTransportStream)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
