// The recording graph.
#include "tools/record/recorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "filters/ps_mux/filter/quor_mux.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "filters/video_encoder/filter/tessel_filter.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace record {
namespace {

// AnalogVideoStandard values the tuner answers.
constexpr LONG kAnalogVideoNtscM = 0x00000001;
constexpr LONG kAnalogVideoPalB = 0x00000010;

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The tuner as the capture driver's analog tuner filter shows it to the
// filters downstream: its TV standard and its mode.
class RecordTuner final : public IAMTVTuner {
 public:
  RecordTuner(LONG standard, AMTunerModeType mode) : standard_(standard), mode_(mode) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IAMTVTuner || riid == IID_IAMTuner || riid == IID_IUnknown) {
      *object = static_cast<IAMTVTuner*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT put_Channel(LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_Channel(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT ChannelMinMax(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT put_CountryCode(LONG) override { return E_NOTIMPL; }
  HRESULT get_CountryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_TuningSpace(LONG) override { return E_NOTIMPL; }
  HRESULT get_TuningSpace(LONG*) override { return E_NOTIMPL; }
  HRESULT Logon(HANDLE) override { return E_NOTIMPL; }
  HRESULT Logout() override { return E_NOTIMPL; }
  HRESULT SignalPresent(LONG* strength) override {
    if (strength == nullptr) return E_POINTER;
    *strength = 1;
    return S_OK;
  }
  HRESULT put_Mode(AMTunerModeType mode) override {
    mode_ = mode;
    return S_OK;
  }
  HRESULT get_Mode(AMTunerModeType* mode) override {
    if (mode == nullptr) return E_POINTER;
    *mode = mode_;
    return S_OK;
  }
  HRESULT GetAvailableModes(LONG* modes) override {
    if (modes == nullptr) return E_POINTER;
    *modes = AMTUNER_MODE_TV | AMTUNER_MODE_FM_RADIO | AMTUNER_MODE_AM_RADIO;
    return S_OK;
  }
  HRESULT RegisterNotificationCallBack(IAMTunerNotification*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IAMTunerNotification*) override { return E_NOTIMPL; }
  HRESULT get_AvailableTVFormats(LONG* standards) override {
    if (standards == nullptr) return E_POINTER;
    *standards = kAnalogVideoNtscM | kAnalogVideoPalB;
    return S_OK;
  }
  HRESULT get_TVFormat(LONG* standard) override {
    if (standard == nullptr) return E_POINTER;
    *standard = standard_;
    return S_OK;
  }
  HRESULT AutoTune(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT StoreAutoTune() override { return E_NOTIMPL; }
  HRESULT get_NumInputConnections(LONG*) override { return E_NOTIMPL; }
  HRESULT put_InputType(LONG, TunerInputType) override { return E_NOTIMPL; }
  HRESULT get_InputType(LONG, TunerInputType*) override { return E_NOTIMPL; }
  HRESULT put_ConnectInput(LONG) override { return E_NOTIMPL; }
  HRESULT get_ConnectInput(LONG*) override { return E_NOTIMPL; }
  HRESULT get_VideoFrequency(LONG*) override { return E_NOTIMPL; }
  HRESULT get_AudioFrequency(LONG*) override { return E_NOTIMPL; }

 private:
  LONG standard_;
  AMTunerModeType mode_;
};

// A pinless filter carrying the tuner.
class CTunerFilter final : public CBaseFilter {
 public:
  CTunerFilter(LONG standard, AMTunerModeType mode)
      : CBaseFilter("Tuner", nullptr, &lock_, GUID_NULL), tuner_(standard, mode) {
    NonDelegatingAddRef();
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IAMTVTuner || riid == IID_IAMTuner) return tuner_.QueryInterface(riid, object);
    return CBaseFilter::NonDelegatingQueryInterface(riid, object);
  }

 private:
  CCritSec lock_;
  RecordTuner tuner_;
};

IPin* NthPin(IBaseFilter* filter, int n) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || pins == nullptr) return nullptr;
  IPin* pin = nullptr;
  for (int i = 0; i <= n; ++i) {
    SafeRelease(&pin);
    if (pins->Next(1, &pin, nullptr) != S_OK) {
      pin = nullptr;
      break;
    }
  }
  pins->Release();
  return pin;
}

}  // namespace

Recorder::Recorder(const RecordOptions& options, const ServerPaths& servers)
    : options_(options), servers_(servers) {}

Recorder::~Recorder() {
  if (control_ != nullptr) control_->Stop();
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(source_), videoEncoder_, audioEncoder_, mux_,
                         static_cast<IBaseFilter*>(sink_), static_cast<IBaseFilter*>(tuner_)}) {
    if (f == nullptr) continue;
    if (graph_ != nullptr) graph_->RemoveFilter(f);
    f->Release();
  }
  SafeRelease(&events_);
  SafeRelease(&control_);
  SafeRelease(&graph_);
  if (comInitialized_) CoUninitialize();
}

bool Recorder::Fail(const std::string& what, HRESULT hr) {
  error_ = what;
  if (hr != S_OK) error_ += " (" + Hex(hr) + ")";
  return false;
}

IBaseFilter* Recorder::MakeFilter(REFCLSID clsid, const char* name) {
  IBaseFilter* filter = nullptr;
  const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(&filter));
  if (FAILED(hr)) {
    Fail(std::string("cannot make the ") + name, hr);
    return nullptr;
  }
  return filter;
}

bool Recorder::Connect(IPin* out, IPin* in, const char* what) {
  const HRESULT hr = out != nullptr && in != nullptr ? graph_->ConnectDirect(out, in, nullptr) : E_POINTER;
  SafeRelease(&out);
  SafeRelease(&in);
  return SUCCEEDED(hr) || Fail(std::string("cannot connect ") + what, hr);
}

bool Recorder::Build() {
  sink_ = CFileSink::Create(options_.output);
  if (sink_ == nullptr) return Fail("cannot write " + options_.output + ": " + std::strerror(errno));
  if (FAILED(CoInitialize(nullptr))) return Fail("COM does not start");
  comInitialized_ = true;
  DShowRegisterSystemClasses();
  const std::pair<const std::string*, const char*> servers[] = {
      {&servers_.video, "video encoder"}, {&servers_.audio, "audio encoder"}, {&servers_.mux, "multiplexer"}};
  for (const auto& [path, name] : servers) {
    const HRESULT hr = ComRegisterServer(Win32Widen(path->c_str()).c_str());
    if (FAILED(hr)) return Fail(std::string("cannot register the ") + name + " from " + *path, hr);
  }
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2,
                                reinterpret_cast<void**>(&graph_));
  if (FAILED(hr)) return Fail("cannot make the filter graph", hr);
  graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_));
  graph_->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events_));
  if (control_ == nullptr || events_ == nullptr) return Fail("the filter graph has no control");

  PatternOptions po;
  po.pal = options_.pal;
  po.realTime = options_.realTime;
  po.seconds = options_.seconds;
  po.video = !options_.radio;
  po.audio = !options_.videoOnly;
  source_ = CTestPatternSource::Create(po);
  tuner_ = new CTunerFilter(options_.pal ? kAnalogVideoPalB : kAnalogVideoNtscM,
                            options_.radio ? AMTUNER_MODE_FM_RADIO : AMTUNER_MODE_TV);
  mux_ = MakeFilter(CLSID_QuorMuxFilter, "multiplexer");
  if (mux_ == nullptr) return false;
  graph_->AddFilter(tuner_, u"Tuner");
  graph_->AddFilter(source_, u"Test pattern");
  graph_->AddFilter(mux_, kQuorMuxFilterName);
  graph_->AddFilter(sink_, u"File writer");
  IPin* videoIn = nullptr;
  IPin* audioIn = nullptr;
  IPin* muxOut = nullptr;
  mux_->FindPin(u"VideoIn", &videoIn);
  mux_->FindPin(u"AudioIn", &audioIn);
  mux_->FindPin(u"MuxOut", &muxOut);
  bool ok = true;
  if (!options_.radio) {
    videoEncoder_ = MakeFilter(CLSID_QuorVideoEncoder, "video encoder");
    ok = videoEncoder_ != nullptr;
    if (ok && !options_.realTime) {
      // As fast as possible no picture is ever missing: the source waits for
      // the encoder instead of dropping. Copies made for pictures that came
      // later than the wall clock expected would only add pictures.
      void* self = nullptr;
      if (SUCCEEDED(videoEncoder_->QueryInterface(IID_TesselFilter, &self)) && self != nullptr) {
        static_cast<CTesselFilter*>(self)->EnableCompensation(false);
        videoEncoder_->Release();
      }
    }
    if (ok) graph_->AddFilter(videoEncoder_, kQuorVideoEncoderName);
    if (ok) {
      source_->VideoPin()->AddRef();
      ok = Connect(source_->VideoPin(), NthPin(videoEncoder_, 0), "the source to the video encoder") &&
           Connect(NthPin(videoEncoder_, 1), videoIn, "the video encoder to the multiplexer");
      videoIn = nullptr;
    }
  }
  if (ok && !options_.videoOnly) {
    audioEncoder_ = MakeFilter(CLSID_QuorAudioEncoder, "audio encoder");
    ok = audioEncoder_ != nullptr;
    if (ok) graph_->AddFilter(audioEncoder_, kQuorAudioEncoderName);
    if (ok) {
      source_->AudioPin()->AddRef();
      ok = Connect(source_->AudioPin(), NthPin(audioEncoder_, 0), "the source to the audio encoder") &&
           Connect(NthPin(audioEncoder_, 1), audioIn, "the audio encoder to the multiplexer");
      audioIn = nullptr;
    }
  }
  if (ok) {
    sink_->InputPin()->AddRef();
    ok = Connect(muxOut, sink_->InputPin(), "the multiplexer to the file");
    muxOut = nullptr;
  }
  SafeRelease(&videoIn);
  SafeRelease(&audioIn);
  SafeRelease(&muxOut);
  return ok;
}

RecordProgress Recorder::Progress() const {
  RecordProgress p;
  if (source_ != nullptr) p.mediaSeconds = static_cast<double>(source_->MediaTime()) / 1e7;
  if (sink_ != nullptr) p.bytes = sink_->BytesWritten();
  if (startWall_ > 0) p.wallSeconds = WallSeconds() - startWall_;
  return p;
}

int64_t Recorder::PicturesDelivered() const {
  return source_ != nullptr ? source_->PicturesDelivered() : 0;
}

int64_t Recorder::SamplesDelivered() const {
  return source_ != nullptr ? source_->SamplesDelivered() : 0;
}

bool Recorder::Run(const std::function<void(const RecordProgress&)>& progress, int intervalMs) {
  startWall_ = WallSeconds();
  HRESULT hr = control_->Run();
  if (FAILED(hr)) return Fail("the graph does not run", hr);
  LONG code = 0;
  for (;;) {
    hr = events_->WaitForCompletion(intervalMs, &code);
    if (hr == S_OK) break;
    if (hr != E_ABORT) {
      control_->Stop();
      return Fail("waiting for the end of the recording failed", hr);
    }
    if (progress) progress(Progress());
  }
  control_->Stop();
  if (progress) progress(Progress());
  if (sink_->WriteFailed() || !sink_->Close()) return Fail("cannot write " + options_.output);
  if (code != EC_COMPLETE) return Fail("the recording stopped with event " + Hex(code));
  return true;
}

}  // namespace record
