// The simulated CPU's costs: a long virtual wait must take a small fraction of
// a second of wall time (the state-machine worker's 30-minute stop, for one),
// and a hand-off between two threads must stay cheap enough for tests that
// switch hundreds of thousands of times.
#include <benchmark/benchmark.h>

#include "driver/os/os_services.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/world.h"

namespace {

// 18000 waits of 100 ms on a system thread: 30 virtual minutes.
void BM_ThirtyVirtualMinutes(benchmark::State& state) {
  for (auto _ : state) {
    KernelWorld world;
    COsThread thread;
    thread.Start(
        [](void* self) {
          COsDelay delay;
          for (int i = 0; i < 18000; ++i) delay.Sleep(100);
          static_cast<COsThread*>(self)->Exit();
        },
        &thread);
    COsDelay delay;
    while (thread.RunningCount() != 0) delay.Sleep(4000);
    benchmark::DoNotOptimize(world.Now());
  }
}
BENCHMARK(BM_ThirtyVirtualMinutes)->Unit(benchmark::kMillisecond);

// Two threads handing the CPU to each other through a pair of events.
void BM_HandOff(benchmark::State& state) {
  KernelWorld world;
  struct Pair {
    KEVENT ping;
    KEVENT pong;
    bool stop = false;
  } pair;
  KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
  COsThread thread;
  thread.Start(
      [](void* p) {
        auto* pp = static_cast<Pair*>(p);
        for (;;) {
          KeWaitForSingleObject(&pp->ping, Executive, KernelMode, FALSE, nullptr);
          if (pp->stop) break;
          KeSetEvent(&pp->pong, 0, FALSE);
        }
        KeSetEvent(&pp->pong, 0, FALSE);
        PsTerminateSystemThread(STATUS_SUCCESS);
      },
      &pair);
  for (auto _ : state) {
    KeSetEvent(&pair.ping, 0, FALSE);
    KeWaitForSingleObject(&pair.pong, Executive, KernelMode, FALSE, nullptr);
  }
  pair.stop = true;
  KeSetEvent(&pair.ping, 0, FALSE);
  KeWaitForSingleObject(&pair.pong, Executive, KernelMode, FALSE, nullptr);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HandOff);

}  // namespace

BENCHMARK_MAIN();
