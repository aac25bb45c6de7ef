// The recording graph.
#include "tools/record/recorder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "filters/ps_mux/filter/quor_mux.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/capture_tap.h"
#include "tools/record/card_source.h"

namespace record {
namespace {

// AnalogVideoStandard values the tuner answers.
constexpr LONG kAnalogVideoNtscM = 0x00000001;
constexpr LONG kAnalogVideoPalB = 0x00000010;
constexpr LONG kAnalogVideoSecamL = 0x00040000;

// As fast as possible, virtual time waits while this many of a pin's
// kernel frames (the proxy keeps four or more queued) are filled and wait to
// be read: the driver still has the others to capture into.
constexpr uint32_t kFramesWaitingToHold = 2;
// Nothing from the card for this long (wall clock) is a stall.
constexpr double kStallSeconds = 10.0;

LONG StandardBitOf(TvStandard s) {
  return s == TvStandard::Ntsc  ? kAnalogVideoNtscM
         : s == TvStandard::Pal ? kAnalogVideoPalB
                                : kAnalogVideoSecamL;
}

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
  ReleaseTimeHold();
  if (control_ != nullptr) control_->Stop();
  for (IBaseFilter* f : {static_cast<IBaseFilter*>(source_), static_cast<IBaseFilter*>(videoTap_),
                         static_cast<IBaseFilter*>(audioTap_), videoEncoder_, audioEncoder_, mux_,
                         static_cast<IBaseFilter*>(sink_), static_cast<IBaseFilter*>(tuner_)}) {
    if (f == nullptr) continue;
    if (graph_ != nullptr) graph_->RemoveFilter(f);
    f->Release();
  }
  if (card_ != nullptr) card_->Stop();
  card_.reset();
  SafeRelease(&events_);
  SafeRelease(&control_);
  SafeRelease(&graph_);
  if (comInitialized_) CoUninitialize();
}

bool Recorder::Fail(const std::string& what, HRESULT hr, Failure kind) {
  failure_ = kind;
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
  if (sink_ == nullptr)
    return Fail("cannot write " + options_.output + ": " + std::strerror(errno), S_OK, Failure::Unwritable);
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

  mux_ = MakeFilter(CLSID_QuorMuxFilter, "multiplexer");
  if (mux_ == nullptr) return false;
  graph_->AddFilter(mux_, kQuorMuxFilterName);
  graph_->AddFilter(sink_, u"File writer");
  IPin* videoIn = nullptr;
  IPin* audioIn = nullptr;
  IPin* muxOut = nullptr;
  mux_->FindPin(u"VideoIn", &videoIn);
  mux_->FindPin(u"AudioIn", &audioIn);
  mux_->FindPin(u"MuxOut", &muxOut);
  if (!options_.radio) {
    videoEncoder_ = MakeFilter(CLSID_QuorVideoEncoder, "video encoder");
    if (videoEncoder_ == nullptr) return false;
    if (!options_.realTime) {
      // As fast as possible no picture is ever missing: the source waits for
      // the encoder instead of dropping. Copies made for pictures that came
      // later than the wall clock expected would only add pictures.
      ITesselCompensation* compensation = nullptr;
      if (SUCCEEDED(videoEncoder_->QueryInterface(IID_ITesselCompensation,
                                                  reinterpret_cast<void**>(&compensation))) &&
          compensation != nullptr) {
        compensation->SetCompensation(FALSE);
        compensation->Release();
      }
    }
    graph_->AddFilter(videoEncoder_, kQuorVideoEncoderName);
  }
  if (!options_.videoOnly) {
    audioEncoder_ = MakeFilter(CLSID_QuorAudioEncoder, "audio encoder");
    if (audioEncoder_ == nullptr) return false;
    graph_->AddFilter(audioEncoder_, kQuorAudioEncoderName);
  }
  bool ok = options_.source == Source::Card ? BuildCard(videoIn, audioIn) : BuildTestSource(videoIn, audioIn);
  videoIn = audioIn = nullptr;
  if (ok) {
    sink_->InputPin()->AddRef();
    ok = Connect(muxOut, sink_->InputPin(), "the multiplexer to the file");
    muxOut = nullptr;
  }
  SafeRelease(&muxOut);
  return ok;
}

bool Recorder::BuildTestSource(IPin* videoIn, IPin* audioIn) {
  PatternOptions po;
  po.pal = options_.standard != TvStandard::Ntsc;
  po.realTime = options_.realTime;
  po.seconds = options_.seconds;
  po.video = !options_.radio;
  po.audio = !options_.videoOnly;
  source_ = CTestPatternSource::Create(po);
  tuner_ = new CTunerFilter(StandardBitOf(options_.standard),
                            options_.radio ? AMTUNER_MODE_FM_RADIO : AMTUNER_MODE_TV);
  graph_->AddFilter(tuner_, u"Tuner");
  graph_->AddFilter(source_, u"Test pattern");
  bool ok = true;
  if (videoEncoder_ != nullptr) {
    source_->VideoPin()->AddRef();
    ok = Connect(source_->VideoPin(), NthPin(videoEncoder_, 0), "the source to the video encoder") &&
         Connect(NthPin(videoEncoder_, 1), videoIn, "the video encoder to the multiplexer");
    videoIn = nullptr;
  }
  if (ok && audioEncoder_ != nullptr) {
    source_->AudioPin()->AddRef();
    ok = Connect(source_->AudioPin(), NthPin(audioEncoder_, 0), "the source to the audio encoder") &&
         Connect(NthPin(audioEncoder_, 1), audioIn, "the audio encoder to the multiplexer");
    audioIn = nullptr;
  }
  SafeRelease(&videoIn);
  SafeRelease(&audioIn);
  return ok;
}

bool Recorder::BuildCard(IPin* videoIn, IPin* audioIn) {
  const auto done = [&](bool ok) {
    SafeRelease(&videoIn);
    SafeRelease(&audioIn);
    return ok;
  };
  card_ = std::make_unique<CardSource>(options_);
  const auto cardFailed = [&] { return done(Fail(card_->Error(), S_OK, card_->FailureKind())); };
  if (!card_->Start(graph_)) return cardFailed();
  if (!card_->SelectInput(options_.input)) return cardFailed();
  if (options_.input == VideoInput::Tuner) {
    TuneRequest request;
    request.standard = options_.standard;
    request.radio = options_.radio;
    request.channel = options_.channel;
    request.frequency = options_.frequency;
    if (!card_->Tune(request)) return cardFailed();
  } else if (!card_->SetStandard(options_.standard)) {
    return cardFailed();
  }
  // The video encoder and the multiplexer learn the standard and the mode
  // from a tuner in the graph.
  tuner_ = new CTunerFilter(StandardBitOf(options_.standard),
                            options_.radio ? AMTUNER_MODE_FM_RADIO : AMTUNER_MODE_TV);
  graph_->AddFilter(tuner_, u"Tuner");

  timeline_ = std::make_unique<CTapTimeline>(static_cast<REFERENCE_TIME>(options_.seconds * 1e7 + 0.5));
  timeline_->Expect(TapStream::Video, videoEncoder_ != nullptr);
  timeline_->Expect(TapStream::Audio, audioEncoder_ != nullptr);
  // On the card's own time the encoder's compensation is off: the tap fills
  // the pictures the card delivered empty (a channel change) or lost.
  timeline_->FillGaps(!options_.realTime);
  bool ok = true;
  if (videoEncoder_ != nullptr) {
    CMediaType type;
    if (!card_->VideoType(options_.standard, &type))
      return done(Fail("the card's video pin offers no YUY2 format"));
    videoTap_ = CCaptureTap::Create(TapStream::Video, timeline_.get());
    graph_->AddFilter(videoTap_, u"Video tap");
    HRESULT hr = graph_->ConnectDirect(card_->VideoPin(), videoTap_->Input(), &type);
    if (FAILED(hr)) return done(Fail("cannot connect the card's video pin", hr));
    videoTap_->Output()->AddRef();
    ok = Connect(videoTap_->Output(), NthPin(videoEncoder_, 0), "the card's video to the video encoder") &&
         Connect(NthPin(videoEncoder_, 1), videoIn, "the video encoder to the multiplexer");
    videoIn = nullptr;
  }
  if (ok && audioEncoder_ != nullptr) {
    CMediaType type;
    if (!card_->AudioType(&type)) return done(Fail("the card's audio pin offers no PCM format"));
    audioTap_ = CCaptureTap::Create(TapStream::Audio, timeline_.get());
    graph_->AddFilter(audioTap_, u"Audio tap");
    HRESULT hr = graph_->ConnectDirect(card_->AudioPin(), audioTap_->Input(), &type);
    if (FAILED(hr)) return done(Fail("cannot connect the card's audio pin", hr));
    audioTap_->Output()->AddRef();
    ok = Connect(audioTap_->Output(), NthPin(audioEncoder_, 0), "the card's audio to the audio encoder") &&
         Connect(NthPin(audioEncoder_, 1), audioIn, "the audio encoder to the multiplexer");
    audioIn = nullptr;
  }
  if (ok && !options_.realTime) {
    // A stream whose tap has ended reads no more: it holds nothing up.
    CTapTimeline* timeline = timeline_.get();
    CardSource* card = card_.get();
    card_->Host().SetTimeHold([timeline, card] {
      return (card->VideoFramesWaiting() >= kFramesWaitingToHold &&
              !timeline->StreamEnded(TapStream::Video)) ||
             (card->AudioFramesWaiting() >= kFramesWaitingToHold && !timeline->StreamEnded(TapStream::Audio));
    });
  }
  return done(ok);
}

bool Recorder::Retune(int channel, int64_t frequency) {
  if (card_ == nullptr) return Fail("only the card can be tuned");
  TuneRequest request;
  request.standard = options_.standard;
  request.radio = options_.radio;
  request.channel = channel;
  request.frequency = frequency;
  if (!card_->Tune(request)) return Fail(card_->Error(), S_OK, card_->FailureKind());
  return true;
}

cardhost::CardHost* Recorder::Host() {
  return card_ != nullptr ? &card_->Host() : nullptr;
}

RecordProgress Recorder::Progress() const {
  RecordProgress p;
  if (source_ != nullptr) p.mediaSeconds = static_cast<double>(source_->MediaTime()) / 1e7;
  if (timeline_ != nullptr) p.mediaSeconds = static_cast<double>(timeline_->MediaTime()) / 1e7;
  if (sink_ != nullptr) p.bytes = sink_->BytesWritten();
  if (startWall_ > 0) p.wallSeconds = WallSeconds() - startWall_;
  return p;
}

int64_t Recorder::PicturesDelivered() const {
  if (timeline_ != nullptr) return timeline_->Counts(TapStream::Video).pictures;
  return source_ != nullptr ? source_->PicturesDelivered() : 0;
}

int64_t Recorder::SamplesDelivered() const {
  if (timeline_ != nullptr) return timeline_->Counts(TapStream::Audio).audioFrames;
  return source_ != nullptr ? source_->SamplesDelivered() : 0;
}

int64_t Recorder::PicturesLost() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Video).lostPictures : 0;
}

int64_t Recorder::PicturesRepeated() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Video).repeatedPictures : 0;
}

int64_t Recorder::SamplesLost() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Audio).lostAudioFrames : 0;
}

bool Recorder::Run(const std::function<void(const RecordProgress&)>& progress, int intervalMs) {
  startWall_ = WallSeconds();
  HRESULT hr = control_->Run();
  if (FAILED(hr)) return Fail("the graph does not run", hr);
  LONG code = 0;
  double lastArrival = WallSeconds();
  int64_t arrivals = -1;
  for (;;) {
    hr = events_->WaitForCompletion(intervalMs, &code);
    if (hr == S_OK) break;
    if (hr != E_ABORT) {
      ReleaseTimeHold();
      control_->Stop();
      return Fail("waiting for the end of the recording failed", hr);
    }
    if (timeline_ != nullptr) {
      // The card goes quiet: the driver or the proxy stalled.
      const int64_t now = timeline_->LastArrivalWallNs();
      if (now != arrivals) {
        arrivals = now;
        lastArrival = WallSeconds();
      } else if (WallSeconds() - lastArrival > kStallSeconds) {
        // Virtual time held for a consumer that makes no progress: the
        // recording is stuck downstream of the card. Let time go so the
        // graph can stop.
        const bool held = card_ != nullptr && card_->Host().TimeHeld();
        ReleaseTimeHold();
        control_->Stop();
        sink_->Close();
        const std::string seconds = std::to_string(static_cast<int>(kStallSeconds));
        if (held)
          return Fail("the encoders took nothing from the card for " + seconds +
                      " s while the card waited for them: the recording is stuck");
        return Fail("the card delivered nothing for " + seconds + " s: the capture stalled");
      }
    }
    if (progress) progress(Progress());
  }
  // Stopping the pins may need virtual time; nothing is recorded any more.
  ReleaseTimeHold();
  control_->Stop();
  if (progress) progress(Progress());
  if (sink_->WriteFailed() || !sink_->Close()) return Fail("cannot write " + options_.output);
  if (code != EC_COMPLETE && DeviceLost()) {
    char held[32];
    std::snprintf(held, sizeof held, "%.1f", Progress().mediaSeconds);
    return Fail(
        "the card was removed during the recording; " + options_.output + " holds the first " + held + " s",
        S_OK, Failure::CardRemoved);
  }
  if (code != EC_COMPLETE) return Fail("the recording stopped with event " + Hex(code));
  return true;
}

void Recorder::ReleaseTimeHold() {
  if (card_ != nullptr) card_->Host().SetTimeHold(nullptr);
}

bool Recorder::StopCard() {
  if (card_ == nullptr) return true;
  ReleaseTimeHold();
  if (control_ != nullptr) control_->Stop();
  const bool clean = card_->Stop();
  if (!clean) error_ = card_->Error();
  card_.reset();
  return clean;
}

bool Recorder::DeviceLost() {
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events_->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    if (code == EC_DEVICE_LOST) return true;
  }
  return false;
}

}  // namespace record
