// The recording chain from the simulated card, as a multiple of real time,
// with the share of processor time each part of the system takes.
//
//   record_card_bench [benchmark flags]   (RECORD_CARD_SECONDS: media length, default 20)
//
//   Chain       - the recorder from the card: live card (module 41 board,
//                 NTSC station US 3) -> driver -> kernel-streaming proxy ->
//                 video and audio encoder filters -> multiplexer -> file,
//                 as fast as possible (the recorder's time hold);
//   CardToProxy - live card -> driver -> proxy -> graph sinks: the analog
//                 capture filter's video (YUY2) and audio (PCM) pins through
//                 the proxy's streaming threads alone, virtual time held
//                 while the graph is behind (two kernel frames unread).
//
// x_realtime is media (virtual) seconds per wall second. The shares come
// from a sampling profiler in the process (cpu_split.h: SIGPROF every
// millisecond of processor time, each sample charged by its stack to the
// part of the source tree it runs in); they are printed after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/record_card/cpu_split.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/ksproxy/ks_proxy.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/recorder.h"

namespace {

using dshow_test::CTestSink;
using dshow_test::TestGraph;

double Seconds() {
  const char* s = std::getenv("RECORD_CARD_SECONDS");
  return s != nullptr && std::atof(s) > 0 ? std::atof(s) : 20.0;
}

std::vector<std::string> g_reports;

void Report(benchmark::State& state, const char* name, double media, double wall,
            const cpu_split::Sampler& sampler) {
  const auto split = sampler.Split();
  size_t total = 0;
  for (const auto& [part, n] : split) total += n;
  state.counters["x_realtime"] = wall > 0 ? media / wall : 0;
  state.counters["samples"] = double(total);
  g_reports.push_back(std::string(name) + " (" + std::to_string(total) +
                      " samples): " + cpu_split::Describe(split));
}

// Connects the first free output pin of `proxy` that `sink` accepts.
ksproxy::CKsOutputPin* ConnectTo(TestGraph& g, ksproxy::CKsProxy* proxy, CTestSink* sink) {
  for (int i = 0; i < proxy->GetPinCount(); ++i) {
    CBasePin* pin = proxy->GetPin(i);
    PIN_DIRECTION dir;
    IPin* peer = nullptr;
    pin->QueryDirection(&dir);
    if (dir != PINDIR_OUTPUT) continue;
    if (pin->ConnectedTo(&peer) == S_OK) {
      peer->Release();
      continue;
    }
    if (SUCCEEDED(g.graph->ConnectDirect(pin, sink->InputPin(), nullptr)))
      return dynamic_cast<ksproxy::CKsOutputPin*>(pin);
  }
  return nullptr;
}

// Virtual time waits while either pin has two kernel frames filled and
// unread (the recorder's rule).
bool Behind(std::initializer_list<const ksproxy::CKsOutputPin*> pins) {
  for (const ksproxy::CKsOutputPin* pin : pins) {
    const ksproxy::KsLinkPin* kernel = pin != nullptr ? pin->KernelPin() : nullptr;
    if (kernel != nullptr && kernel->FramesWaiting() >= 2) return true;
  }
  return false;
}

void CardToProxy(benchmark::State& state) {
  const double seconds = Seconds();
  CoInitialize(nullptr);
  for (auto _ : state) {
    cardhost::CardHostOptions options;
    options.realTime = false;
    cardhost::CardHost host(options);
    if (!host.Start()) {
      state.SkipWithError(host.Error().c_str());
      break;
    }
    std::atomic<int64_t> pictures{0}, audioBuffers{0}, lastVideo{-1}, lost{0};
    auto link = host.Open(cardhost::CardFilter::AnalogCapture);
    HRESULT hr = E_FAIL;
    ksproxy::CKsProxy* proxy = link ? ksproxy::CKsProxy::Create(std::move(link), &hr) : nullptr;
    CTestSink::Options videoOptions;
    videoOptions.accept = [](const CMediaType& mt) { return mt.subtype == MEDIASUBTYPE_YUY2; };
    videoOptions.keepBytes = false;
    videoOptions.onSample = [&](IMediaSample* s) {
      REFERENCE_TIME a = 0, b = 0;
      if (s->GetTime(&a, &b) == S_OK) {
        // A gap of more than half a picture in the card's times is a loss.
        if (lastVideo >= 0 && b > a && a - lastVideo > (b - a) * 3 / 2) lost += (a - lastVideo) / (b - a) - 1;
        lastVideo = a;
      }
      ++pictures;
    };
    CTestSink::Options audioOptions;
    audioOptions.accept = [](const CMediaType& mt) { return mt.majortype == MEDIATYPE_Audio; };
    audioOptions.keepBytes = false;
    audioOptions.onSample = [&](IMediaSample*) { ++audioBuffers; };
    CTestSink* video = CTestSink::Create(videoOptions);
    CTestSink* audio = CTestSink::Create(audioOptions);
    bool ok = proxy != nullptr;
    double wall = 0, media = 0;
    cpu_split::Sampler sampler;
    {
      TestGraph g;
      ok = ok && g.graph->AddFilter(proxy, u"capture") == S_OK &&
           g.graph->AddFilter(video, u"video") == S_OK && g.graph->AddFilter(audio, u"audio") == S_OK;
      const ksproxy::CKsOutputPin* videoPin = ok ? ConnectTo(g, proxy, video) : nullptr;
      const ksproxy::CKsOutputPin* audioPin = ok ? ConnectTo(g, proxy, audio) : nullptr;
      ok = videoPin != nullptr && audioPin != nullptr;
      if (ok) {
        host.SetTimeHold([videoPin, audioPin] { return Behind({videoPin, audioPin}); });
        const int64_t start = host.NowNs();
        const auto wallStart = std::chrono::steady_clock::now();
        sampler.Start();
        ok = g.control->Run() == S_OK;
        while (ok && double(host.NowNs() - start) / 1e9 < seconds)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sampler.Stop();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        media = double(host.NowNs() - start) / 1e9;
        // The hold reads the pins: cleared before they stop.
        host.SetTimeHold(nullptr);
        g.control->Stop();
      }
      if (proxy) g.graph->RemoveFilter(proxy);
      g.graph->RemoveFilter(video);
      g.graph->RemoveFilter(audio);
    }
    if (proxy) proxy->Release();
    video->Release();
    audio->Release();
    const bool clean = host.Stop();
    if (!ok) {
      state.SkipWithError("the graph did not run");
      break;
    }
    if (!clean) state.SkipWithError("the card host found leftovers");
    state.counters["pictures"] = double(pictures.load());
    state.counters["lost"] = double(lost.load());
    state.counters["audio_buffers"] = double(audioBuffers.load());
    Report(state, "CardToProxy", media, wall, sampler);
  }
  CoUninitialize();
}

void Chain(benchmark::State& state) {
  record::RecordOptions o;
  char path[] = "/tmp/record_card_bench_XXXXXX";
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
    cpu_split::Sampler sampler;
    const auto wallStart = std::chrono::steady_clock::now();
    sampler.Start();
    const bool ok = recorder.Run(nullptr);
    sampler.Stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!ok) {
      state.SkipWithError(recorder.Error().c_str());
      break;
    }
    state.counters["pictures"] = double(recorder.PicturesDelivered());
    state.counters["lost"] = double(recorder.PicturesLost());
    state.counters["lost_audio_ms"] = double(recorder.SamplesLost()) / 48.0;
    if (recorder.Host() != nullptr) {
      const auto hold = recorder.Host()->TimeHoldStats();
      state.counters["holds"] = double(hold.holds);
      state.counters["held_s"] = hold.heldWallSeconds;
    }
    state.counters["MB"] = double(recorder.Progress().bytes) / 1e6;
    Report(state, "Chain", o.seconds, wall, sampler);
  }
  std::remove(path);
}

BENCHMARK(Chain)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(CardToProxy)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& r : g_reports) std::printf("%s\n", r.c_str());
  return 0;
}
