// Wall time of front-end module 41 on the kernel-attached card (virtual time
// runs as fast as the host allows): power-up with the TDA10046 download
// (1,538 I2C writes through the bridge), a DVB-T tune to lock and an analog
// tune to the end of its tuning thread.
#include <benchmark/benchmark.h>

#include "driver/adapters/i2c_port.h"
#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/front_end_module.h"
#include "driver/frontend/testing/front_end_bench.h"
#include "platform/kernel/world.h"
#include "sim/bridge/board.h"

namespace {

struct Module41Rig : FrontEndRig {
  explicit Module41Rig(KernelWorld& world) {
    if (!BuildCard(world)) std::abort();
    board->Card().Card().Log().SetEnabled(false);
    InstallFirmware();
  }
  ~Module41Rig() override {
    delete module;
    Release();
  }
  void Make() {
    descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    module =
        CreateFrontEndModule(&descriptor, port, bridgeGpio, services, audio, video, registry, decoderAccess);
    if (module == nullptr) std::abort();
  }
  // Keeps the logs of a long run from growing.
  void Forget() {
    demod->ClearLog();
    tuner->ClearLog();
    decoder->ClearLog();
    bus->ClearMessages();
    tables.calls.clear();
    trace.clear();
  }
  TunerDescriptor descriptor{};
  IFrontEndModule* module = nullptr;
};

void BM_Module41PowerUpWithDownload(benchmark::State& state) {
  KernelWorld world;
  Module41Rig rig(world);
  for (auto _ : state) {
    rig.demod->SetReg(sim::Tda10046Model::kStatus, 0);  // a cold chip: its DSP must be loaded
    rig.Make();
    if (rig.demod->WriteCount(sim::Tda10046Model::kDownloadPort) != 1538) state.SkipWithError("no download");
    delete rig.module;
    rig.module = nullptr;
    rig.Forget();
  }
}
BENCHMARK(BM_Module41PowerUpWithDownload)->Unit(benchmark::kMillisecond);

void BM_Module41DvbtTune(benchmark::State& state) {
  KernelWorld world;
  Module41Rig rig(world);
  rig.AddMux(506'000'000);
  rig.Make();
  DvbtTuneRequest r{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    if (rig.module->Tune(&r, sizeof r, kFrontEndDvbt) != 0 || !rig.demod->Locked())
      state.SkipWithError("no lock");
    rig.Forget();
  }
}
BENCHMARK(BM_Module41DvbtTune)->Unit(benchmark::kMillisecond);

void BM_Module41AnalogTune(benchmark::State& state) {
  KernelWorld world;
  Module41Rig rig(world);
  rig.AddAnalog(503'250'000, sim::TvSystem::PalG);
  rig.Make();
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  for (auto _ : state) {
    rig.module->Tune(&r, sizeof r, kFrontEndAnalogTv);
    int32_t busy = 1;
    while (busy) {
      FrontEndRig::RunFor(10);
      rig.module->GetStatus(256, kFrontEndAnalogTv, &busy);
    }
    int32_t locked = 0;
    rig.module->GetStatus(kSignalLocked, kFrontEndAnalogTv, &locked);
    if (locked != 1) state.SkipWithError("no lock");
    rig.Forget();
  }
}
BENCHMARK(BM_Module41AnalogTune)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
