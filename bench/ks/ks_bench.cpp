// Kernel streaming from a client: property requests per second through the
// whole path (user buffers, IRP, capture, size rules, handler, copy back),
// and 4 KB frames per second through the loop-back filter (two stream
// requests, locked pages, Process on the pin's worker, completion in order).
// Targets in release: at least 100,000 requests/s and 5,000 frames/s.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/kernel/world.h"
#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

// World is declared first, so it is built before the testbed and client and destroyed after them;
// the destructor drops the client before the testbed, the reverse of creation.
struct Machine {
  KernelWorld world;
  std::unique_ptr<KsTestbed> bed;
  std::unique_ptr<KsClient> client;
  Machine() {
    bed = std::make_unique<KsTestbed>();
    bed->Load(&DriverEntry);
    bed->Start();
    client = std::make_unique<KsClient>("bench");
  }
  ~Machine() {
    client.reset();
    bed.reset();
  }
};

// The echo value is set once outside the loop. Each timed iteration is one 8-byte GET through the
// full request path, and each counts as one item.
void BM_PropertyRequests(benchmark::State& state) {
  Machine m;
  auto filter = m.client->OpenFilter(m.client->Interfaces(KSCATEGORY_VIDEO)[0]);
  uint64_t value = 0x0102030405060708;
  filter->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_SET, {}, 8,
                   {reinterpret_cast<uint8_t*>(&value), 8});
  for (auto _ : state) {
    KsRequestResult r = filter->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_GET, {}, 8);
    if (r.status != STATUS_SUCCESS) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertyRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight frames are queued on each pin before timing. Each iteration waits for one source
// completion, takes back the matching sink frame and requeues both, which keeps the depth at eight
// on each side.
void BM_LoopbackFrames(benchmark::State& state) {
  Machine m;
  auto filter = m.client->OpenFilter(m.client->Interfaces(KSCATEGORY_TestLoopback)[0]);
  KSDATAFORMAT format{.FormatSize = sizeof(KSDATAFORMAT),
                      .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                      .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                      .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(&format), sizeof format);
  auto sink = filter->CreatePin(kSinkPin, bytes, nullptr);
  auto source = filter->CreatePin(kSourcePin, bytes, nullptr);
  sink->SetState(KSSTATE_RUN);
  source->SetState(KSSTATE_RUN);
  constexpr int kDepth = 8;
  std::vector<KsFrame*> in, out;
  for (int i = 0; i < kDepth; ++i) {
    in.push_back(sink->NewFrame(4096));
    out.push_back(source->NewFrame(4096));
    // Sink frames go in with 4096 bytes of data; source frames go in empty, for the filter to
    // fill.
    sink->Submit(in.back(), 4096);
    source->Submit(out.back());
  }
  for (auto _ : state) {
    if (!source->WaitCompleted(1, 1000)) {
      state.SkipWithError("no frame came back");
      break;
    }
    KsFrame* done = source->TakeCompleted();
    sink->WaitCompleted(1, 1000);
    KsFrame* used = sink->TakeCompleted();
    sink->Submit(used, 4096);
    source->Submit(done);
  }
  state.SetItemsProcessed(state.iterations());
  sink->SetState(KSSTATE_STOP);
  source->SetState(KSSTATE_STOP);
}
BENCHMARK(BM_LoopbackFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
