// Frames per second of 720 x 480 YUY2 through the video encoder filter (one
// worker, the host's best kernels) and of the same pictures through the
// engine alone, so the filter's conversion and queueing overhead shows.
//
//   video_filter_bench [pictures] [--noise]   (default 300, noise reducer off)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "filters/video_encoder/engine/frame.h"
#include "filters/video_encoder/engine/sequential_encoder.h"
#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

// YUY2 packs two pixels into four bytes, so one picture is 720 * 480 * 2 = 691200 bytes.
constexpr LONG kWidth = 720, kHeight = 480;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of the whole process: on a shared machine wall time mostly
// measures the neighbours.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Whole seconds plus nanoseconds scaled down, e.g. 2 s and 500000000 ns give 2.5.
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Pictures per second measured against wall time and against the process's CPU time.
struct Speed {
  double wallFps = 0;
  double cpuFps = 0;
};

// The engine alone: the filter's own 4:2:0 conversion done beforehand, each
// picture copied into a source picture and coded on this thread.
Speed EngineFps(int pictures) {
  MEncoderParameters params;
  params.horizontal_size = kWidth;
  params.vertical_size = kHeight;
  // Only the picture size is set before Validate; every other field is left as constructed.
  params.Validate();
  std::vector<std::vector<uint8_t>> planes;
  std::vector<BYTE> yuy2(static_cast<size_t>(kWidth) * kHeight * 2);
  const size_t luma = static_cast<size_t>(kWidth) * kHeight;
  // Thirty distinct pictures are converted before timing starts and reused in turn, so painting
  // and conversion never count as engine time.
  for (int i = 0; i < 30; ++i) {
    video_filter_test::PaintYuy2(yuy2.data(), kWidth, kHeight, kWidth * 2, i);
    std::vector<uint8_t> p(luma * 3 / 2);
    // YUY2 bytes run Y0 U Y1 V, so luma sample k is byte 2k.
    for (size_t k = 0; k < luma; ++k) p[k] = yuy2[2 * k];
    // Each 4:2:0 chroma sample averages two vertically adjacent source rows; for y = 1, x = 2, a
    // starts at byte (2 * 720 + 4) * 2 = 2888 and b one row (1440 bytes) later.
    for (LONG y = 0; y < kHeight / 2; ++y)
      for (LONG x = 0; x < kWidth / 2; ++x) {
        const BYTE* a = &yuy2[(2 * y * kWidth + 2 * x) * 2];
        const BYTE* b = a + kWidth * 2;
        // U plane follows luma with a row stride of 360; the V plane starts a quarter of luma
        // later, at luma * 5 / 4. The average truncates, so 101 and 102 give 101.
        p[luma + y * kWidth / 2 + x] = static_cast<uint8_t>((a[1] + b[1]) >> 1);
        p[luma * 5 / 4 + y * kWidth / 2 + x] = static_cast<uint8_t>((a[3] + b[3]) >> 1);
      }
    planes.push_back(std::move(p));
  }
  size_t bytes = 0;
  // The output callback only adds up coded sizes, so no bitstream is kept.
  MSequentialEncoder encoder(&params, [&](const MFrame*, const uint8_t*, size_t size) { bytes += size; });
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  for (int i = 0; i < pictures; ++i) {
    // Each picture is copied into a fresh source frame, matching the copy the filter path also
    // pays for.
    MFrame* picture = encoder.GetSourceFrame();
    const auto& p = planes[static_cast<size_t>(i % 30)];
    std::memcpy(picture->planeY, p.data(), luma);
    std::memcpy(picture->planeU, p.data() + luma, luma / 4);
    std::memcpy(picture->planeV, p.data() + luma * 5 / 4, luma / 4);
    picture->hasTime = 1;
    picture->startTime = 333667LL * i;
    encoder.Submit(picture);
  }
  // Finish lies inside the timed span, so any coding it still does counts toward the engine's
  // time.
  encoder.Finish();
  const double s = Seconds(std::chrono::steady_clock::now() - start);
  const double cpu = CpuSeconds() - cpuStart;
  std::printf("engine alone : %4d pictures, wall %6.2f s = %7.1f fps, CPU %6.2f s = %7.1f fps (%zu bytes)\n",
              pictures, s, pictures / s, cpu, pictures / cpu, bytes);
  return {pictures / s, pictures / cpu};
}

Speed FilterFps(int pictures, bool noise) {
  HKEY key = nullptr;
  // The default value of the key is written before the filter is created; 4 bytes cover one
  // char16_t and its terminator.
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorvel\\VE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  const char16_t* value = noise ? u"1" : u"0";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), 4);
  RegCloseKey(key);
  HRESULT hr = S_OK;
  // The filter is created with no outer object; the reference taken here is dropped only at the
  // end of this function.
  auto* filter = static_cast<CTesselFilter*>(CTesselFilter::CreateInstance(nullptr, &hr));
  filter->NonDelegatingAddRef();
  filter->EnableCompensation(false);
  // Pictures painted once; the source only copies them.
  std::vector<std::vector<BYTE>> painted;
  // Pictures are painted once before the graph runs, so the source's per-sample cost is a single
  // copy.
  for (int i = 0; i < 30; ++i) {
    painted.emplace_back(static_cast<size_t>(kWidth) * kHeight * 2);
    video_filter_test::PaintYuy2(painted.back().data(), kWidth, kHeight, kWidth * 2, i);
  }
  Speed speed;
  {
    video_filter_test::VideoGraph::Options o;
    o.pictures = pictures;
    o.keepBytes = false;
    o.packetize = false;
    o.paint = false;  // what the multiplexer would do is not the filter's time
    video_filter_test::VideoGraph g(static_cast<IBaseFilter*>(filter), o);
    // Each sample receives picture index % 30, the same sequence the engine alone codes.
    g.options.onFill = [&](IMediaSample* sample, int index) {
      BYTE* p = nullptr;
      sample->GetPointer(&p);
      std::memcpy(p, painted[static_cast<size_t>(index % 30)].data(), painted[0].size());
    };
    // A failed connection returns zero speeds, which then fail the exit check in main.
    if (FAILED(g.Connect())) {
      std::printf("graph does not connect\n");
      return speed;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    // The run result is only reported; speeds are computed whether or not it completes.
    const HRESULT run = g.RunToCompletion(3600000);
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    const double cpu = CpuSeconds() - cpuStart;
    speed = {pictures / s, pictures / cpu};
    std::printf(
        "filter, noise reducer %s: %4d pictures, wall %6.2f s = %7.1f fps, CPU %6.2f s = %7.1f fps (%zu "
        "samples, %s)\n",
        noise ? "on " : "off", pictures, s, speed.wallFps, cpu, speed.cpuFps, g.sink->SampleCount(),
        run == S_OK ? "complete" : "FAILED");
  }
  filter->NonDelegatingRelease();
  return speed;
}

}  // namespace

int main(int argc, char** argv) {
  int pictures = 300;
  bool noise = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--noise") {
      noise = true;
    } else {
      // Any argument but --noise sets the count, raised to at least 30 so every prepared picture
      // is used; a non-number gives 0 and thus 30.
      pictures = std::max(30, std::atoi(argv[i]));
    }
  }
  CoInitialize(nullptr);
  DShowRegisterSystemClasses();
  const Speed engine = EngineFps(pictures);
  // The ratio and the exit code use only the run with the noise reducer off.
  const Speed filter = FilterFps(pictures, false);
  std::printf("filter / engine: wall %.1f %%, CPU %.1f %% (the source's copies included)\n",
              100.0 * filter.wallFps / engine.wallFps, 100.0 * filter.cpuFps / engine.cpuFps);
  // The noise-reducer run is printed but affects neither the ratio nor the exit code.
  if (noise) FilterFps(pictures, true);
  CoUninitialize();
  // Succeeds when the filter reaches 90% of the engine's CPU speed, e.g. engine 200 fps needs the
  // filter at 180 fps or more.
  return filter.cpuFps >= 0.9 * engine.cpuFps ? 0 : 1;
}
