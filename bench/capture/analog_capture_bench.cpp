// One front end's analog capture on a simulated card: the driver started by
// the PnP manager, its analog capture filter's video (720x480 YUY2 at
// 29.97 frames a second, or 720x576 at 25), VBI and audio (48 kHz stereo)
// pins running together on the card's DMA engine, and a client that takes
// every buffer back, checks its place in the stream and queues it again.
// The figure is virtual (card) seconds captured per wall second: the
// multiple of real time the driver, the kernel stand-ins and the card model
// sustain together (target: 4 or more).
//
// Argument 0: frames mapped page by page as the kernel stand-in's scattered
// views do (a map and an unmap of every page of every frame); 1: frames
// mapped with their own contiguous addresses.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/entry/testing/device_rig.h"
#include "driver/filters/analog_capture_tables.h"
#include "driver/filters/analog_vbi_audio_pins.h"
#include "driver/filters/analog_video_pin.h"
#include "driver/filters/testing/capture_formats.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"
#include "sim/bridge/dma_sources.h"

namespace {

using namespace device_rig;

constexpr int kQueued = 8;
constexpr int64_t kStepMs = 10;
constexpr int64_t kIterationMs = 1000;  // virtual time per benchmark iteration

struct Shape {
  uint32_t width, height;
  bool sixty;  // 59.94 fields a second
};

class AnalogCapture {
 public:
  AnalogCapture(KernelWorld& world, Shape shape) : shape_(shape) {
    ResetStandIns();
    if (shape.sixty) fake_decoder::Fake().values["Video.GetStatus"] = 1;
    rig_ = std::make_unique<Rig>(world);
    if (rig_->loadStatus != STATUS_SUCCESS) return;
    const size_t c = rig_->Add({sim::boards::ModuleBoard(41)});
    sim::BridgeCard& card = rig_->Board(c).Card().Card();
    card.Log().SetEnabled(false);
    if (shape.sixty) card.Dma().SetFieldPeriod(16'683'333);
    const std::string settings = rig_->Pnp().DriverKey(rig_->cards[c].pnp) + "\\AnlgVideoCap";
    world.SetRegistryDword(settings, "MuteVideoInChannelChange", 0);
    world.SetRegistryDword(settings, "EarlyMuteNumber", 0);
    world.SetRegistryDword(settings, "EarlyCheckWindow", 0);
    if (rig_->Start(c) != STATUS_SUCCESS) return;
    client_ = std::make_unique<KsClient>("graph");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (const std::string& link : client_->Interfaces(KSCATEGORY_VIDEO)) {
      const std::string name = client_->InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
          name.find(" HD ") == std::string::npos) {
        filter_ = client_->OpenFilter(link, &status);
        break;
      }
    }
    if (filter_ == nullptr) return;
    video_ = filter_->CreatePin(0, VideoFormat(), &status);
    vbi_ = filter_->CreatePin(1, VbiFormat(), &status);
    audio_ = filter_->CreatePin(2, capture_formats::PcmFormat(), &status);
    if (video_ == nullptr || vbi_ == nullptr || audio_ == nullptr) return;
    for (KsPinHandle* p : {video_.get(), vbi_.get(), audio_.get()}) {
      if (p->AssignClock() != STATUS_SUCCESS || p->SetState(KSSTATE_RUN) != STATUS_SUCCESS) return;
    }
    for (int i = 0; i < kQueued; ++i) {
      video_->Submit(video_->NewFrame(FrameBytes(), 0, AnalogVideo::kFrameHeaderSize));
      vbi_->Submit(vbi_->NewFrame(vbiInfo_.BufferSize, 0, CVbiCapturePin::kStreamHeaderSize));
      audio_->Submit(audio_->NewFrame(CAudioCapturePin::kBufferBytes));
    }
    running_ = true;
  }
  ~AnalogCapture() {
    for (KsPinHandle* p : {video_.get(), vbi_.get(), audio_.get()})
      if (p != nullptr) p->SetState(KSSTATE_STOP);
    video_.reset();
    vbi_.reset();
    audio_.reset();
    filter_.reset();
    client_.reset();
    rig_.reset();
  }

  bool Running() const { return running_; }
  uint32_t FrameBytes() const { return shape_.width * 2 * shape_.height; }

  // `ms` of virtual time, every completed buffer checked and queued again.
  // False once a buffer is out of place.
  bool Capture(int64_t ms) {
    for (int64_t t = 0; t < ms; t += kStepMs) {
      RunFor(kStepMs);
      while (KsFrame* f = video_->TakeCompleted()) {
        uint32_t frame = 0, field = 0, line = 0;
        if (f->header->DataUsed != 0) {
          const uint32_t stride = shape_.width * 2;
          if (f->header->DataUsed != FrameBytes() ||
              !sim::DmaSources::ReadLine(f->data, stride, &frame, &field, &line) ||
              !sim::DmaSources::IsLine(f->data + (shape_.height - 1) * stride, stride, frame, (field + 1) % 2,
                                       (shape_.height - 1) / 2) ||
              (pictures > 0 && frame != lastFrame_ + 1)) {
            ok_ = false;
          }
          lastFrame_ = frame;
          ++pictures;
        }
        video_->Submit(f);
      }
      while (KsFrame* f = vbi_->TakeCompleted()) {
        uint32_t frame = 0, field = 0, line = 0;
        if (f->header->DataUsed != vbiInfo_.BufferSize ||
            !sim::DmaSources::ReadLine(f->data, vbiInfo_.SamplesPerLine, &frame, &field, &line) ||
            (fields > 0 && frame * 2 + field != lastField_ + 1)) {
          ok_ = false;
        }
        lastField_ = frame * 2 + field;
        ++fields;
        vbi_->Submit(f);
      }
      while (KsFrame* f = audio_->TakeCompleted()) {
        const uint32_t first = sim::DmaSources::AudioFrame(f->data);
        const uint32_t last = sim::DmaSources::AudioFrame(f->data + CAudioCapturePin::kBufferBytes - 4);
        if (f->header->DataUsed != CAudioCapturePin::kBufferBytes || last != first + 1279 ||
            (pcmFrames > 0 && first != lastPcm_ + 1)) {
          ok_ = false;
        }
        lastPcm_ = last;
        pcmFrames += 1280;
        audio_->Submit(f);
      }
    }
    return ok_;
  }

  uint64_t pictures = 0, fields = 0, pcmFrames = 0;

 private:
  std::vector<uint8_t> VideoFormat() {
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f.DataFormat, &VideoCaptureRange(false, 0).DataRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = sizeof f;
    KS_VIDEOINFOHEADER& h = f.VideoInfoHeader;
    const auto w = int32_t(shape_.width), ht = int32_t(shape_.height);
    h.rcSource = {0, 0, w, ht};
    h.rcTarget = {0, 0, w, ht};
    h.AvgTimePerFrame = shape_.sixty ? 333667 : 400000;
    h.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    h.bmiHeader.biWidth = w;
    h.bmiHeader.biHeight = ht;
    h.bmiHeader.biPlanes = 1;
    h.bmiHeader.biBitCount = 16;
    h.bmiHeader.biCompression = AnalogVideo::kYuy2;
    h.bmiHeader.biSizeImage = FrameBytes();
    f.DataFormat.SampleSize = FrameBytes();
    std::vector<uint8_t> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
  }
  // The filter's VBI range of the line system (else its first: outside
  // Media Center mode the factory's ranges may all be 625-line ones; at
  // 60 Hz the pin then fills 12 lines of each buffer).
  std::vector<uint8_t> VbiFormat() {
    const KSPIN_DESCRIPTOR_EX& pin =
        static_cast<PKSFILTER>(filter_->KernelObject())->Descriptor->PinDescriptors[1];
    const uint32_t lines = shape_.sixty ? AnalogStandard::Lines525Mask : AnalogStandard::Lines625Mask;
    ULONG chosen = 0;
    for (ULONG i = pin.PinDescriptor.DataRangesCount; i-- > 0;) {
      const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[i]);
      if ((r.VBIInfoHeader.VideoStandard & lines) != 0) {
        chosen = i;
        break;
      }
    }
    const auto& r = *reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pin.PinDescriptor.DataRanges[chosen]);
    vbiInfo_ = r.VBIInfoHeader;
    return capture_formats::VbiFormat(r);
  }

  Shape shape_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> video_, vbi_, audio_;
  KS_VBIINFOHEADER vbiInfo_{};
  bool running_ = false;
  bool ok_ = true;
  uint32_t lastFrame_ = 0, lastField_ = 0, lastPcm_ = 0;
};

void RunCapture(benchmark::State& state, Shape shape) {
  KernelWorld world;
  KsSetContiguousMappings(state.range(0) != 0);
  {
    AnalogCapture capture(world, shape);
    if (!capture.Running()) {
      state.SkipWithError("the pins did not run");
    } else {
      capture.Capture(200);  // past the start
      const uint64_t pictures0 = capture.pictures, fields0 = capture.fields, pcm0 = capture.pcmFrames;
      int64_t virtualMs = 0;
      for (auto _ : state) {
        if (!capture.Capture(kIterationMs)) {
          state.SkipWithError("a buffer was out of place");
          break;
        }
        virtualMs += kIterationMs;
      }
      const double seconds = double(virtualMs) / 1000.0;
      state.counters["x_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
      state.counters["frames/s_card"] = double(capture.pictures - pictures0) / seconds;
      state.counters["fields/s_card"] = double(capture.fields - fields0) / seconds;
      state.counters["pcm/s_card"] = double(capture.pcmFrames - pcm0) / seconds;
    }
  }
  KsSetContiguousMappings(false);
}

void BM_AnalogCapture720x480(benchmark::State& state) {
  RunCapture(state, {720, 480, true});
}
void BM_AnalogCapture720x576(benchmark::State& state) {
  RunCapture(state, {720, 576, false});
}
BENCHMARK(BM_AnalogCapture720x480)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_AnalogCapture720x576)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
