// The recording graph.
#include "tools/record/recorder.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "filters/ps_mux/filter/quor_mux.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"
#include "tools/cardhost/card_host.h"
#include "tools/record/capture_tap.h"
#include "tools/record/card_source.h"
#include "tools/record/mux_gate.h"
#include "tools/record/status_text.h"

namespace record {
namespace {

// AnalogVideoStandard values the tuner answers.
constexpr LONG kAnalogVideoNtscM = 0x00000001;
constexpr LONG kAnalogVideoPalB = 0x00000010;
constexpr LONG kAnalogVideoSecamK = 0x00010000;
constexpr LONG kAnalogVideoSecamL = 0x00040000;

// As fast as possible, virtual time waits while this many of a pin's
// kernel frames (the proxy keeps four or more queued) are filled and wait to
// be read: the driver still has the others to capture into.
constexpr uint32_t kFramesWaitingToHold = 2;
// Nothing from the card for this long (wall clock) is a stall.
constexpr double kStallSeconds = 10.0;

// Maps the requested standard to the tuner's format bit: NTSC, PAL and SECAM D/K have their own
// bits, and every other value, plain Secam included, falls to the SECAM L bit.
LONG StandardBitOf(TvStandard s) {
  return s == TvStandard::Ntsc      ? kAnalogVideoNtscM
         : s == TvStandard::Pal     ? kAnalogVideoPalB
         : s == TvStandard::SecamDk ? kAnalogVideoSecamK
                                    : kAnalogVideoSecamL;
}

// Seconds on the steady clock since its own epoch, so only differences mean anything; Progress
// subtracts first-delivery stamps in nanoseconds from it, which works only if those stamps come
// from the same clock.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Radio: this long of nothing but silence from the card before the
// recording's first sound is no station.
constexpr REFERENCE_TIME kRadioSilence = 10'000'000;

// One decimal: 12.34 becomes "12.3 s".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// Decimal megabytes: 2500000 bytes becomes "2.50 MB".
std::string Megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// The test source's stand-in for the card's analog tuner filter: its TV
// standard and its mode, as the filters downstream read them.
class RecordTuner final : public IAMTVTuner {
 public:
  RecordTuner(LONG standard, AMTunerModeType mode) : standard_(standard), mode_(mode) {}
  // The tuner, its base tuner interface and IUnknown all get the same pointer; any other interface
  // clears the out pointer and returns E_NOINTERFACE.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IAMTVTuner || riid == IID_IAMTuner || riid == IID_IUnknown) {
      *object = static_cast<IAMTVTuner*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed and nothing is ever deleted: the object is a member of CTunerFilter and
  // lives exactly as long as that filter.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Channel, country, tuning space and input calls are not supported; downstream filters here read
  // only the standard and the mode.
  HRESULT put_Channel(LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_Channel(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT ChannelMinMax(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT put_CountryCode(LONG) override { return E_NOTIMPL; }
  HRESULT get_CountryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_TuningSpace(LONG) override { return E_NOTIMPL; }
  HRESULT get_TuningSpace(LONG*) override { return E_NOTIMPL; }
  HRESULT Logon(HANDLE) override { return E_NOTIMPL; }
  HRESULT Logout() override { return E_NOTIMPL; }
  // Always reports a signal of strength 1, so a reader never sees the test source as untuned.
  HRESULT SignalPresent(LONG* strength) override {
    if (strength == nullptr) return E_POINTER;
    *strength = 1;
    return S_OK;
  }
  // A mode written by another filter is kept, and later get_Mode calls return it.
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
  // Lists only NTSC M and PAL B as available, while get_TVFormat returns whatever bit the
  // constructor got, which can be a SECAM bit.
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
  // The base filter gets the member lock and GUID_NULL as its class; NonDelegatingAddRef takes the
  // creator's reference, which the Recorder destructor drops with its Release after removing the
  // filter from the graph.
  CTunerFilter(LONG standard, AMTunerModeType mode)
      : CBaseFilter("Tuner", nullptr, &lock_, GUID_NULL), tuner_(standard, mode) {
    NonDelegatingAddRef();
  }
  // No pins, so the graph never connects it; it is only there to be found by querying filters for
  // the tuner interface.
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  // Tuner interfaces are answered by the embedded tuner; everything else, IBaseFilter included,
  // goes to the base class.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IAMTVTuner || riid == IID_IAMTuner) return tuner_.QueryInterface(riid, object);
    return CBaseFilter::NonDelegatingQueryInterface(riid, object);
  }

 private:
  CCritSec lock_;
  RecordTuner tuner_;
};

// Steps the pin enumerator n+1 times, releasing the previous pin each time, so the zero-based nth
// pin is returned with a reference the caller owns. For n = 1 the first step takes pin 0 and the
// second releases it and takes pin 1. Fewer pins than n+1 gives null. Callers rely on the
// enumeration order: 0 is an encoder's input, 1 its output.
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

// Caps the number of malloc arenas at two, which bounds how far the heap grows when many threads
// allocate.
void BoundHeapArenas() {
  mallopt(M_ARENA_MAX, 2);
}

Recorder::Recorder(const RecordOptions& options, const ServerPaths& servers)
    : options_(options), servers_(servers) {}

// Order matters: the CPU and the time hold are let go before the graph stops, then each filter is
// removed and its reference dropped, and only then are the card, the gate, the graph interfaces
// and COM torn down.
Recorder::~Recorder() {
  // Stopping the graph waits for its readers, which need the CPU.
  if (card_ != nullptr) card_->Host().ReleaseCpu();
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
  if (gate_ != nullptr) gate_->Release();
  gate_ = nullptr;
  SafeRelease(&events_);
  SafeRelease(&control_);
  SafeRelease(&graph_);
  if (comInitialized_) CoUninitialize();
}

// General and Unwritable both fall through to the general failure status.
int ExitStatus(Failure failure) {
  switch (failure) {
    case Failure::None:
      return kExitRecorded;
    case Failure::NoSuchChannel:
      return kExitNoSuchChannel;
    case Failure::NoSignal:
      return kExitNoSignal;
    case Failure::CardRemoved:
      return kExitCardRemoved;
    case Failure::WrongStandard:
      return kExitWrongStandard;
    case Failure::Stopped:
      return kExitStopped;
    case Failure::General:
    case Failure::Unwritable:
      break;
  }
  return kExitFailed;
}

// Records the kind and the message, appending a description of the status when it is not S_OK, and
// always returns false, so callers can write return Fail(...) or ok || Fail(...). A later call
// overwrites an earlier one.
bool Recorder::Fail(const std::string& what, HRESULT hr, Failure kind) {
  failure_ = kind;
  error_ = what;
  if (hr != S_OK) error_ += ": " + DescribeStatus(static_cast<uint32_t>(hr));
  return false;
}

// Creates an in-process filter and returns it with a reference the caller owns; on failure it
// records why and returns null.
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

// Consumes both pin references whether or not the connection succeeds, so a caller passing a pin
// it only borrows must AddRef it first. A null pin gives E_POINTER and a failure message naming
// the link.
bool Recorder::Connect(IPin* out, IPin* in, const char* what) {
  const HRESULT hr = out != nullptr && in != nullptr ? graph_->ConnectDirect(out, in, nullptr) : E_POINTER;
  SafeRelease(&out);
  SafeRelease(&in);
  return SUCCEEDED(hr) || Fail(std::string("cannot connect ") + what, hr);
}

bool Recorder::Build() {
  // The file is made first (a temporary one: the target stays as it is),
  // so an unwritable folder is said before the card is started.
  std::string reason;
  // The sink is created before COM or the card, so a failure here leaves nothing to undo.
  sink_ = CFileSink::Create(options_.output, &reason);
  if (sink_ == nullptr)
    return Fail("cannot write " + OutputName(options_.output) + ": " + reason, S_OK, Failure::Unwritable);
  if (FAILED(CoInitialize(nullptr))) return Fail("COM does not start");
  comInitialized_ = true;
  DShowRegisterSystemClasses();
  // Each server is registered from its path before any of its filters is created; the first
  // registration that fails stops the build.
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
  // Both the control and the event interface are needed by Run; missing either one fails the
  // build.
  if (control_ == nullptr || events_ == nullptr) return Fail("the filter graph has no control");

  // The gate is used only when the card runs on its own time and both encoders exist (neither
  // radio nor video-only), since it orders calls from two streams.
  if (options_.source == Source::Card && !options_.realTime && !options_.radio && !options_.videoOnly) {
    // On the card's own time the encoders' calls reach the multiplexer in
    // an order of their streams' times, whatever their threads do.
    HRESULT hr = S_OK;
    gate_ = CMuxGate::Create(CLSID_QuorMuxFilter, &hr);
    if (gate_ == nullptr) return Fail("cannot make the multiplexer", hr);
    gate_->Expect(true, true);
    mux_ = gate_->Filter();
  } else {
    mux_ = MakeFilter(CLSID_QuorMuxFilter, "multiplexer");
  }
  // Null here already has its failure recorded by MakeFilter or by the gate branch.
  if (mux_ == nullptr) return false;
  graph_->AddFilter(mux_, kQuorMuxFilterName);
  graph_->AddFilter(sink_, u"File writer");
  // A pin that FindPin does not find stays null, and Connect reports it as a failed link.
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
      // later than the wall clock expected would only add pictures. The
      // encoder's module switches its filters' compensation off.
      const HMODULE module = LoadLibraryW(Win32Widen(servers_.video).c_str());
      const auto setCompensation =
          module == nullptr ? nullptr
                            : reinterpret_cast<TvbSetVideoCompensationFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(module, kVideoCompensationExport)));
      if (setCompensation != nullptr) setCompensation(videoEncoder_, FALSE);
      if (module != nullptr) FreeLibrary(module);
    }
    graph_->AddFilter(videoEncoder_, kQuorVideoEncoderName);
  }
  if (!options_.videoOnly) {
    audioEncoder_ = MakeFilter(CLSID_QuorAudioEncoder, "audio encoder");
    if (audioEncoder_ == nullptr) return false;
    graph_->AddFilter(audioEncoder_, kQuorAudioEncoderName);
  }
  // Both builders take over videoIn and audioIn and release what they do not connect, so the local
  // pointers are cleared without a release.
  bool ok = options_.source == Source::Card ? BuildCard(videoIn, audioIn) : BuildTestSource(videoIn, audioIn);
  videoIn = audioIn = nullptr;
  if (ok) {
    // Connect drops one reference to the sink's input, so one is added for it.
    sink_->InputPin()->AddRef();
    ok = Connect(muxOut, sink_->InputPin(), "the multiplexer to the file");
    muxOut = nullptr;
  }
  SafeRelease(&muxOut);
  return ok;
}

bool Recorder::BuildTestSource(IPin* videoIn, IPin* audioIn) {
  PatternOptions po;
  // Anything other than NTSC, SECAM included, runs the test pattern at the PAL rate.
  po.pal = options_.standard != TvStandard::Ntsc;
  po.realTime = options_.realTime;
  po.seconds = options_.seconds;
  po.video = !options_.radio;
  po.audio = !options_.videoOnly;
  source_ = CTestPatternSource::Create(po);
  // The tuner filter is added so filters downstream find the standard and mode by querying the
  // graph, as they would with the card.
  tuner_ = new CTunerFilter(StandardBitOf(options_.standard),
                            options_.radio ? AMTUNER_MODE_FM_RADIO : AMTUNER_MODE_TV);
  graph_->AddFilter(tuner_, u"Tuner");
  graph_->AddFilter(source_, u"Test pattern");
  bool ok = true;
  if (videoEncoder_ != nullptr) {
    // The source's pin is borrowed, so it gets an extra reference for Connect to consume; the
    // encoder pins from NthPin are already owned.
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
  // Releases the multiplexer input of a stream that was not built, for radio or video-only
  // recordings.
  SafeRelease(&videoIn);
  SafeRelease(&audioIn);
  return ok;
}

bool Recorder::BuildCard(IPin* videoIn, IPin* audioIn) {
  // Every exit goes through done, which releases whichever multiplexer input was not handed to
  // Connect.
  const auto done = [&](bool ok) {
    SafeRelease(&videoIn);
    SafeRelease(&audioIn);
    return ok;
  };
  card_ = std::make_unique<CardSource>(options_);
  if (!card_->Start(graph_) || !card_->SelectInput(options_.input))
    return done(Fail(card_->Error(), S_OK, card_->FailureKind()));
  if (!TuneCard()) return done(false);
  // The video encoder and the multiplexer read the standard and the mode
  // from the driver's analog tuner filter, whose proxy is in the graph.

  timeline_ = std::make_unique<CTapTimeline>(static_cast<REFERENCE_TIME>(options_.seconds * 1e7 + 0.5));
  timeline_->Expect(TapStream::Video, videoEncoder_ != nullptr);
  timeline_->Expect(TapStream::Audio, audioEncoder_ != nullptr);
  // On the card's own time the encoder's compensation is off: the tap fills
  // the pictures the card delivered empty (a channel change) or lost.
  timeline_->FillGaps(!options_.realTime);
  // A receiver with no station stays muted.
  if (options_.radio) timeline_->RequireSound(kRadioSilence);
  // With a gate the timeline hands it the order of the streams; without one, the multiplexer
  // counts as started once the sink has written its first byte.
  if (gate_ != nullptr) {
    timeline_->SetGate(gate_);
  } else {
    // The multiplexer's first pack follows the first picture it timed.
    CFileSink* sink = sink_;
    timeline_->SetMultiplexStarted([sink] { return sink->BytesWritten() > 0; });
  }
  bool ok = true;
  if (videoEncoder_ != nullptr) {
    CMediaType type;
    if (!card_->VideoType(options_.standard, &type))
      return done(Fail("the card's video pin offers no YUY2 format"));
    videoTap_ = CCaptureTap::Create(TapStream::Video, timeline_.get());
    graph_->AddFilter(videoTap_, u"Video tap");
    // The card's pin is connected with the exact format found above, so the graph does not
    // negotiate another one.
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
  // The hold is true while either stream has two or more filled kernel frames waiting and its tap
  // has not ended. For example, two video frames waiting with video still running holds time; once
  // the video tap ends, its queue is ignored.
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

bool Recorder::TuneCard() {
  const auto cardFailed = [&] { return Fail(card_->Error(), S_OK, card_->FailureKind()); };
  // Names the source for messages: the input for composite and S-Video, else the channel name or
  // number, else the frequency, where 543250000 Hz gives "543.25 MHz".
  const auto where = [&]() -> std::string {
    if (options_.input == VideoInput::Composite) return "the composite input";
    if (options_.input == VideoInput::SVideo) return "the S-Video input";
    if (!options_.channelName.empty()) return "channel " + options_.channelName;
    if (options_.channel != 0) return "channel " + std::to_string(options_.channel);
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.2f MHz", static_cast<double>(options_.frequency) / 1e6);
    return mhz;
  };
  // A channel number stays in the plan it was read in when the standard
  // changes.
  const auto keepPlan = [&] {
    if (options_.plan == ChannelPlan::OfStandard)
      options_.plan = options_.standard == TvStandard::Ntsc ? ChannelPlan::Us : ChannelPlan::Europe;
  };
  // The standard asked for (or guessed); where its picture does not lock,
  // the other SECAM for -s secam, or without -s SECAM L (no other
  // standard's receiver locks to its positive carrier); then, when the
  // picture the decoder locks to has the other line count and no standard
  // was given, the source's.
  std::string firstNoLock;
  bool triedL = false, triedDk = false, followed = false;
  for (;;) {
    // Tracks which SECAM variants have already been tuned, so each one is tried at most once.
    triedL |= options_.standard == TvStandard::Secam;
    triedDk |= options_.standard == TvStandard::SecamDk;
    if (options_.input == VideoInput::Tuner) {
      TuneRequest request;
      request.standard = options_.standard;
      request.radio = options_.radio;
      request.channel = options_.channel;
      request.plan = options_.plan;
      request.frequency = options_.frequency;
      if (!card_->Tune(request)) {
        // Radio, or any failure other than no signal, ends tuning at once.
        if (options_.radio || card_->FailureKind() != Failure::NoSignal) return cardFailed();
        // The first no-lock message is kept and reported if no fallback locks.
        if (firstNoLock.empty()) firstNoLock = card_->Error();
        const bool secam = options_.standard == TvStandard::Secam || options_.standard == TvStandard::SecamDk;
        std::optional<TvStandard> next;
        // With -s, only a SECAM request falls back, to the other variant until both are tried.
        // Without -s, SECAM L is tried once, and never after the source's line count was followed.
        // Trace: PAL guessed, no lock, L untried, so L is tried; L fails and nothing is left, so
        // the PAL error is reported.
        if (options_.standardGiven ? secam && !(triedL && triedDk) : !triedL && !followed)
          next = triedL ? TvStandard::SecamDk : TvStandard::Secam;
        if (!next) return Fail(firstNoLock, S_OK, Failure::NoSignal);
        keepPlan();
        options_.standard = *next;
        continue;
      }
      // Radio has no picture whose lines could be checked.
      if (options_.radio) return true;
    } else {
      // Composite and S-Video are not tuned: the standard is set and the picture must lock.
      if (!card_->SetStandard(options_.standard)) return cardFailed();
      if (!card_->WaitForLock())
        return Fail("no signal at " + where() + ": the picture does not lock", S_OK, Failure::NoSignal);
    }
    const uint32_t lines = card_->LockedLines();
    const bool fifty = lines == 625;
    // A zero line count is accepted as unknown. Otherwise the lines must match the standard: 625
    // with PAL passes, while 625 with NTSC goes on below.
    if (lines == 0 || fifty == (options_.standard != TvStandard::Ntsc)) return true;
    const char* sends = fifty ? "625 lines at 25 Hz (pal or secam)" : "525 lines at 29.97 Hz (ntsc)";
    // A given standard, or one already switched to follow the source, is not changed again, which
    // also bounds the loop.
    if (options_.standardGiven || followed)
      return Fail(where() + " sends " + sends + ", not " + StandardName(options_.standard) +
                      ": record it with -s " + (fifty ? "pal (or secam)" : "ntsc") + " or without -s",
                  S_OK, Failure::WrongStandard);
    // Follow the source.
    followed = true;
    keepPlan();
    // Picks PAL or NTSC by line count and loops to tune again at that standard.
    options_.standard = fifty ? TvStandard::Pal : TvStandard::Ntsc;
  }
}

// Tunes to a new channel or frequency with the current standard and plan; unlike TuneCard, the
// picture's line count is not checked.
bool Recorder::Retune(int channel, int64_t frequency) {
  if (card_ == nullptr) return Fail("only the card can be tuned");
  TuneRequest request;
  request.standard = options_.standard;
  request.radio = options_.radio;
  request.channel = channel;
  request.plan = options_.plan;
  request.frequency = frequency;
  if (!card_->Tune(request)) return Fail(card_->Error(), S_OK, card_->FailureKind());
  return true;
}

// Returns the name and the format of the first filter in the graph that answers the tuner
// interface. Each wide character is narrowed by a plain cast. The loop goes on while the name is
// empty, so a tuner with an empty name, or whose info cannot be read, is passed over.
std::string Recorder::GraphTuner(long* standard) const {
  if (standard != nullptr) *standard = 0;
  if (graph_ == nullptr) return "";
  IEnumFilters* filters = nullptr;
  if (FAILED(graph_->EnumFilters(&filters)) || filters == nullptr) return "";
  std::string name;
  IBaseFilter* filter = nullptr;
  while (name.empty() && filters->Next(1, &filter, nullptr) == S_OK) {
    IAMTVTuner* tuner = nullptr;
    if (SUCCEEDED(filter->QueryInterface(IID_IAMTVTuner, reinterpret_cast<void**>(&tuner))) &&
        tuner != nullptr) {
      FILTER_INFO info{};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        for (const WCHAR* c = info.achName; *c != 0; ++c) name += static_cast<char>(*c);
        // QueryFilterInfo adds a reference to the graph, which must be dropped.
        if (info.pGraph != nullptr) info.pGraph->Release();
      }
      LONG format = 0;
      if (standard != nullptr && SUCCEEDED(tuner->get_TVFormat(&format))) *standard = format;
      tuner->Release();
    }
    filter->Release();
  }
  filters->Release();
  return name;
}

cardhost::CardHost* Recorder::Host() {
  return card_ != nullptr ? &card_->Host() : nullptr;
}

// With a card, the timeline's media time overrides the source's. The wall seconds count from the
// first delivered sample, and starting stays true for a card until that sample arrives.
RecordProgress Recorder::Progress() const {
  RecordProgress p;
  if (source_ != nullptr) p.mediaSeconds = static_cast<double>(source_->MediaTime()) / 1e7;
  if (timeline_ != nullptr) p.mediaSeconds = static_cast<double>(timeline_->MediaTime()) / 1e7;
  if (sink_ != nullptr) p.bytes = sink_->BytesWritten();
  p.totalSeconds = options_.seconds;
  // The speed is the recording's: the clock starts with its first sample,
  // after the card and the encoders have started.
  const int64_t first = timeline_ != nullptr ? timeline_->FirstDeliveryWallNs()
                        : source_ != nullptr ? source_->FirstDeliveryWallNs()
                                             : 0;
  if (first > 0) p.wallSeconds = std::max(0.0, WallSeconds() - static_cast<double>(first) / 1e9);
  p.starting = card_ != nullptr && first <= 0;
  return p;
}

// Card recordings count at the taps, test recordings at the source, and a recorder with neither
// reports zero.
int64_t Recorder::PicturesDelivered() const {
  if (timeline_ != nullptr) return timeline_->Counts(TapStream::Video).pictures;
  return source_ != nullptr ? source_->PicturesDelivered() : 0;
}

int64_t Recorder::SamplesDelivered() const {
  if (timeline_ != nullptr) return timeline_->Counts(TapStream::Audio).audioFrames;
  return source_ != nullptr ? source_->SamplesDelivered() : 0;
}

// Lost and repeated pictures and lost samples are known only at the card's taps, so test
// recordings report zero.
int64_t Recorder::PicturesLost() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Video).lostPictures : 0;
}

int64_t Recorder::PicturesRepeated() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Video).repeatedPictures : 0;
}

int64_t Recorder::SamplesLost() const {
  return timeline_ != nullptr ? timeline_->Counts(TapStream::Audio).lostAudioFrames : 0;
}

// Meant to be called while Run polls: only the first reason is kept, and the flag is set after the
// reason is stored, so Run reads a reason once it sees the flag.
void Recorder::RequestStop(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    if (stopReason_.empty()) stopReason_ = why;
  }
  stopRequested_ = true;
}

// Ends every stream where it is, through the taps for the card and through the source for the test
// pattern.
void Recorder::Cut() {
  if (timeline_ != nullptr) timeline_->Cut();
  if (source_ != nullptr) source_->Cut();
}

// With both taps, three threads get the CPU: the time hold plus one reader per capture pin.
bool Recorder::Run(const std::function<void(const RecordProgress&)>& progress, int intervalMs) {
  HRESULT hr = control_->Run();
  // From here on the card's time runs while the graph's threads wait for
  // it. They come in together: the time hold and a reader per capture pin.
  if (card_ != nullptr && SUCCEEDED(hr))
    card_->Host().ReleaseCpu(1 + (videoTap_ != nullptr ? 1 : 0) + (audioTap_ != nullptr ? 1 : 0));
  else if (card_ != nullptr)
    card_->Host().ReleaseCpu();
  if (FAILED(hr)) {
    sink_->Discard();
    return Fail("the graph does not run", hr);
  }
  LONG code = 0;
  double lastArrival = WallSeconds();
  // Starting at -1 makes the first stamp read differ, which resets the stall timer at the first
  // poll.
  int64_t arrivals = -1;
  for (;;) {
    // The cut is made only once, however many polls see the request.
    if (stopRequested_ && !cut_) {
      // Every stream ends where the recording is: the encoders and the
      // multiplexer finish it as they would at its end.
      cut_ = true;
      Cut();
    }
    // S_OK means the graph finished; E_ABORT only means the interval passed, so the loop polls
    // again; any other status ends the recording.
    hr = events_->WaitForCompletion(intervalMs, &code);
    if (hr == S_OK) break;
    if (hr != E_ABORT) {
      ReleaseTimeHold();
      control_->Stop();
      sink_->Discard();
      return Fail("waiting for the end of the recording failed", hr);
    }
    if (timeline_ != nullptr) {
      // The card goes quiet: the driver or the proxy stalled.
      const int64_t now = timeline_->LastArrivalWallNs();
      // A new arrival stamp restarts the stall timer; an unchanged one for more than ten seconds
      // of wall time counts as a stall.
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
        sink_->Discard();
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
  const std::string file = OutputName(options_.output);
  // After a write failure, whatever whole packs were written are kept if they hold any time;
  // otherwise the file is discarded and the target stays as it was.
  if (sink_->WriteFailed()) {
    // A full disk (or a size limit): the packs written whole are kept, and
    // an earlier recording of the name stays.
    const std::string reason = "cannot write " + file + ": " + sink_->FailureReason();
    const double held = sink_->SecondsHeld();
    std::string keptAs;
    if (held <= 0 || !sink_->KeepPartial(&keptAs)) {
      sink_->Discard();
      return Fail(reason + "; nothing was kept (" + file + " is as it was)", S_OK, Failure::Unwritable);
    }
    const std::string holds = "the first " + Seconds(held) + " (" + Megabytes(sink_->BytesWritten()) + ")";
    // A kept file under another name means the target was not replaced.
    if (keptAs != options_.output)
      return Fail(reason + "; " + file + " is as it was, and " + keptAs + " holds " + holds, S_OK,
                  Failure::Unwritable);
    return Fail(reason + "; " + file + " holds " + holds, S_OK, Failure::Unwritable);
  }
  // The timeline reports no signal when the card gave only silence at the start of a radio
  // recording.
  if (timeline_ != nullptr && timeline_->NoSignal()) {
    sink_->Discard();
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.2f MHz", static_cast<double>(options_.frequency) / 1e6);
    return Fail(
        std::string("no signal at ") + mhz + ": no FM station is received there (the sound stays muted)",
        S_OK, Failure::NoSignal);
  }
  // Graph events are read only for an abnormal end; a lost device still keeps what was recorded.
  const bool removed = code != EC_COMPLETE && DeviceLost();
  if (code != EC_COMPLETE && !removed) {
    sink_->Discard();
    return Fail("the recording stopped with graph event " + std::to_string(code));
  }
  const RecordProgress p = Progress();
  std::string why;
  {
    std::lock_guard<std::mutex> lock(stopLock_);
    why = stopReason_;
  }
  // A stop before any media time leaves nothing worth keeping.
  if (cut_ && p.mediaSeconds <= 0) {
    sink_->Discard();
    return Fail(why + " before anything was recorded; " + file + " is as it was", S_OK, Failure::Stopped);
  }
  // When the card vanished, the file is trimmed to whole pictures before being kept.
  if (removed) sink_->CutToWholePictures();
  if (!sink_->Keep())
    return Fail("cannot write " + file + ": " + sink_->FailureReason(), S_OK, Failure::Unwritable);
  if (removed)
    return Fail(
        "the card was removed during the recording; " + file + " holds the first " + Seconds(p.mediaSeconds),
        S_OK, Failure::CardRemoved);
  // A stopped recording is kept and complete but still reported as stopped, with its length and
  // size.
  if (cut_) {
    return Fail(why + " at " + Seconds(p.mediaSeconds) + "; " + file + " is complete (" +
                    Seconds(p.mediaSeconds) + ", " + Megabytes(p.bytes) + ")",
                S_OK, Failure::Stopped);
  }
  return true;
}

// Called before every stop of the graph, so no encoder waits at the gate and no reader waits on
// the card's time.
void Recorder::ReleaseTimeHold() {
  // Nothing is recorded any more: no encoder waits for the other.
  if (gate_ != nullptr) gate_->Abort();
  if (card_ != nullptr) card_->Host().SetTimeHold(nullptr);
}

// Does nothing without a card. The card's error is copied into the recorder before the card is
// destroyed.
bool Recorder::StopCard() {
  if (card_ == nullptr) return true;
  ReleaseTimeHold();
  if (control_ != nullptr) control_->Stop();
  const bool clean = card_->Stop();
  if (!clean) error_ = card_->Error();
  card_.reset();
  return clean;
}

// Reads queued events without waiting, until one reports a lost device or none are left; events
// after that one stay queued.
bool Recorder::DeviceLost() {
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (events_->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    if (code == EC_DEVICE_LOST) return true;
  }
  return false;
}

}  // namespace record
