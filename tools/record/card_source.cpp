// The simulated card as the recording's source.
#include "tools/record/card_source.h"

#include <cstdio>
#include <cstring>

#include "platform/dshow/media_formats.h"
#include "platform/dshow/tv_standards.h"
#include "platform/ksproxy/tv_channels.h"
#include "tools/record/status_text.h"

namespace record {
namespace {

// Property sets of video capture (published values).
constexpr GUID kTunerSet = {0x6A2E0605, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
// The three sets are the `set` of each request's header; Request copies the set and an item id
// into a zeroed request, and the driver tells the items apart by both.
constexpr GUID kCrossbarSet = {0x6A2E0640, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kDecoderSet = {0xC6E13350, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// Tuner items and values.
constexpr uint32_t kTunerCaps = 0;
constexpr uint32_t kTunerModeCaps = 1;
constexpr uint32_t kTunerMode = 2;
constexpr uint32_t kTunerStandard = 3;
constexpr uint32_t kTunerFrequency = 4;
// Mode values serve twice: Tune writes one as the tuner's mode and tests the same one against the
// modesSupported mask from the caps read, and Band puts it in the mode caps request.
constexpr uint32_t kTunerModeTv = 0x1;
constexpr uint32_t kTunerModeFm = 0x2;
// Goes into tuningFlags of every frequency request Tune sends.
constexpr uint32_t kTuningExact = 1;
// Crossbar items.
constexpr uint32_t kCrossbarCaps = 0;
constexpr uint32_t kCrossbarPinInfo = 1;
constexpr uint32_t kCrossbarRoute = 3;
// A crossbar pin's direction is its data flow (KSPIN_DATAFLOW_IN / _OUT).
constexpr ULONG kDataFlowIn = 1, kDataFlowOut = 2;
// Decoder items.
constexpr uint32_t kDecoderStandard = 1;
// Read by LockedLines; kDecoderStandard is written by SetStandard.
constexpr uint32_t kDecoderStatus = 2;

// The request structures as the driver reads them: a KSPROPERTY header and
// the item's fields (x64 sizes).
struct alignas(8) PropertyHeader {
  GUID set;
  ULONG id;
  ULONG flags;
};
// Set and Get pass sizeof(T) as the buffer and sizeof(T) - 24 as the instance, so a request whose
// layout drifted would hand the driver wrong sizes; the asserts stop that at compile time.
static_assert(sizeof(PropertyHeader) == 24);
struct TunerCapsRequest {
  PropertyHeader property;
  ULONG modesSupported;
  BYTE mediums[3 * 24];  // video, TV audio and radio audio
};
// 24 + 4 + 72 = 100, padded to 104.
static_assert(sizeof(TunerCapsRequest) == 104);
struct TunerModeRequest {
  PropertyHeader property;
  ULONG mode;
};
static_assert(sizeof(TunerModeRequest) == 32);
struct TunerStandardRequest {
  PropertyHeader property;
  ULONG standard;
};
static_assert(sizeof(TunerStandardRequest) == 32);
struct TunerModeCapsRequest {
  PropertyHeader property;
  ULONG mode;
  ULONG standards;
  ULONG minimum;
  ULONG maximum;
  ULONG granularity;
  ULONG inputs;
  ULONG settlingTime;
  ULONG strategy;
};
// 24 + 8 * 4 = 56: a multiple of 8, no padding.
static_assert(sizeof(TunerModeCapsRequest) == 56);
struct TunerFrequencyRequest {
  PropertyHeader property;
  ULONG frequency;
  ULONG lastFrequency;
  ULONG tuningFlags;
  ULONG videoSubChannel;
  ULONG audioSubChannel;
  ULONG channel;
  ULONG country;
};
static_assert(sizeof(TunerFrequencyRequest) == 56);
struct CrossbarCapsRequest {
  PropertyHeader property;
  ULONG inputs;
  ULONG outputs;
};
static_assert(sizeof(CrossbarCapsRequest) == 32);
struct CrossbarPinInfoRequest {
  PropertyHeader property;
  ULONG direction;  // kDataFlowIn or kDataFlowOut
  ULONG index;
  ULONG pinType;
  ULONG relatedPinIndex;
  GUID mediumSet;
  ULONG mediumId;
  ULONG mediumFlags;
};
// 24 + 4 * 4 + 16 + 2 * 4 = 64.
static_assert(sizeof(CrossbarPinInfoRequest) == 64);
struct CrossbarRouteRequest {
  PropertyHeader property;
  ULONG input;
  ULONG output;
  ULONG canRoute;
};
// 24 + 3 * 4 = 36, padded to 40.
static_assert(sizeof(CrossbarRouteRequest) == 40);
struct DecoderValueRequest {
  PropertyHeader property;
  ULONG value;
};
static_assert(sizeof(DecoderValueRequest) == 32);
struct DecoderStatusRequest {
  PropertyHeader property;
  ULONG lines;
  ULONG locked;
};
static_assert(sizeof(DecoderStatusRequest) == 32);

// Start picks this board when radio is asked for and no board was named.
constexpr const char* kRadioBoard = "138";

// US and European countries, for the tuner's channel plans.
constexpr ULONG kCountryUs = 1;
constexpr ULONG kCountryGermany = 49;
constexpr ULONG kCountryFrance = 33;
constexpr ULONG kCountryRussia = 7;

// How long (virtual time) the picture may take to lock after a tune.
constexpr int kLockWaitMs = 1000;
constexpr int kLockPollMs = 20;
// Waited after a radio tune instead of a picture lock.
constexpr int kRadioSettleMs = 2000;

// The same bit is written to the decoder and to the tuner; a value outside the enum falls back to
// NTSC M.
LONG StandardBit(TvStandard s) {
  switch (s) {
    case TvStandard::Ntsc:
      return AnalogVideo_NTSC_M;
    case TvStandard::Pal:
      return AnalogVideo_PAL_B;
    case TvStandard::Secam:
      return AnalogVideo_SECAM_L;
    case TvStandard::SecamDk:
      return AnalogVideo_SECAM_K;
  }
  return AnalogVideo_NTSC_M;
}

std::string Words(HRESULT hr) {
  return DescribeStatus(static_cast<uint32_t>(hr));
}

// Example: 55250000 Hz gives "55.25 MHz".
std::string Mhz(int64_t hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MHz", static_cast<double>(hz) / 1e6);
  return text;
}

// The request starts zeroed, so flags and every item field the caller leaves alone go to the
// driver as 0.
template <typename T>
T Request(const GUID& set, ULONG id) {
  T r{};
  r.property.set = set;
  r.property.id = id;
  return r;
}

// The bytes after the header: what IKsPropertySet calls instance data.
template <typename T>
void* Instance(T* r) {
  // Points just past the 24-byte header; the item fields start there.
  return reinterpret_cast<BYTE*>(r) + sizeof(PropertyHeader);
}
template <typename T>
DWORD InstanceSize() {
  return sizeof(T) - sizeof(PropertyHeader);
}

template <typename T>
HRESULT Set(IKsPropertySet* object, T* r) {
  // The fields after the header go as instance data and the whole request as property data, e.g. 8
  // and 32 bytes for a TunerModeRequest.
  return object->Set(r->property.set, r->property.id, Instance(r), InstanceSize<T>(), r, sizeof(T));
}
template <typename T>
HRESULT Get(IKsPropertySet* object, T* r) {
  DWORD returned = 0;
  // The driver's answer is written back into `r` itself; the count of bytes returned is not looked
  // at, so callers read the fields directly.
  return object->Get(r->property.set, r->property.id, Instance(r), InstanceSize<T>(), r, sizeof(T),
                     &returned);
}

// True at the first type matching both GUIDs; every type enumerated is freed, and a pin that gives
// no enumerator offers nothing.
bool Offers(IPin* pin, const GUID& major, const GUID& sub) {
  IEnumMediaTypes* types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || types == nullptr) return false;
  AM_MEDIA_TYPE* mt = nullptr;
  bool found = false;
  while (!found && types->Next(1, &mt, nullptr) == S_OK) {
    found = mt->majortype == major && mt->subtype == sub;
    DeleteMediaType(mt);
  }
  types->Release();
  return found;
}

}  // namespace

// Both SECAMs use the same default channel.
int DefaultChannel(TvStandard standard) {
  switch (standard) {
    case TvStandard::Ntsc:
      return 3;
    case TvStandard::Pal:
      return 5;
    case TvStandard::Secam:
    case TvStandard::SecamDk:
      return 23;
  }
  return 3;
}

// Only ChannelPlan::Us, or OfStandard with NTSC, takes the US table (country 1); every other plan
// and standard takes the 49 table. Tune reads a 0 frequency as no such channel.
int64_t ChannelFrequency(TvStandard standard, int c, ChannelPlan plan) {
  // The proxy's antenna tables: the US one for NTSC, the Western European
  // E channels for PAL (and for SECAM, whose UHF channels lie on the same
  // carriers).
  const bool us =
      plan == ChannelPlan::Us || (plan == ChannelPlan::OfStandard && standard == TvStandard::Ntsc);
  return ksproxy::ChannelOf(us ? 1 : 49, false, c).frequency;
}

// Secam and SecamDk both give "secam".
const char* StandardName(TvStandard standard) {
  // Both SECAMs are the one -s secam.
  return standard == TvStandard::Ntsc ? "ntsc" : standard == TvStandard::Pal ? "pal" : "secam";
}

CardSource::CardSource(const RecordOptions& options) : options_(options) {}

// Releases the proxies and stops the host even when the caller never called Stop.
CardSource::~CardSource() {
  Stop();
}

// Each call overwrites the kind and text of the one before; it returns false so callers can write
// `return Fail(...)`.
bool CardSource::Fail(Failure kind, const std::string& what) {
  failure_ = kind;
  error_ = what;
  return false;
}

// Needs host_ and graph_ set, as Start does first. An optional filter the card lacks gives nullptr
// without a failure, but a proxy that cannot be made is a failure either way; a proxy made is
// added to the graph under `name`.
ksproxy::CKsProxy* CardSource::MakeProxy(cardhost::CardFilter which, const char16_t* name, bool required) {
  int32_t status = 0;
  std::unique_ptr<ksproxy::KsLinkFilter> link = host_->Open(which, &status);
  if (link == nullptr) {
    if (required) {
      const std::string filter(name, name + std::char_traits<char16_t>::length(name));
      Fail(Failure::General, "the card has no " + filter + " filter: " + DescribeStatus(uint32_t(status)));
    }
    return nullptr;
  }
  HRESULT hr = E_FAIL;
  ksproxy::CKsProxy* proxy = ksproxy::CKsProxy::Create(std::move(link), &hr);
  if (proxy == nullptr) {
    Fail(Failure::General, "cannot make the proxy of a card filter: " + Words(hr));
    return nullptr;
  }
  graph_->AddFilter(proxy, reinterpret_cast<LPCWSTR>(name));
  return proxy;
}

bool CardSource::Start(IFilterGraph2* graph) {
  graph_ = graph;
  cardhost::CardHostOptions ho;
  // Radio wants a board whose front end has the FM path.
  ho.board = options_.board.empty() && options_.radio ? kRadioBoard : options_.board;
  ho.realTime = options_.realTime;
  // As fast as possible the same command makes the same file: the card
  // moves on only while this thread waits for it, until the graph runs.
  ho.holdCpu = true;
  host_ = std::make_unique<cardhost::CardHost>(ho);
  if (!host_->Start()) return Fail(Failure::General, "the card does not start: " + host_->Error());
  capture_ = MakeProxy(cardhost::CardFilter::AnalogCapture, u"Analog Capture", true);
  if (capture_ == nullptr) return false;
  // A board without an analog tuner still records its baseband inputs.
  const bool tunes = options_.input == VideoInput::Tuner || options_.radio;
  tuner_ = MakeProxy(cardhost::CardFilter::AnalogTvTuner, u"Analog TV Tuner", false);
  if (tuner_ == nullptr && tunes) {
    // An empty board option is reported as board type 41.
    const std::string board = host_->Options().board.empty() ? "41" : host_->Options().board;
    return Fail(Failure::General, "board type " + board +
                                      " has no analog tuner: it records its composite and S-Video inputs "
                                      "(and what --list-boards names)");
  }
  tvAudio_ = MakeProxy(cardhost::CardFilter::AnalogTvAudio, u"Analog TV Audio", false);
  crossbar_ = MakeProxy(cardhost::CardFilter::Crossbar, u"Crossbar", false);
  // Takes the first output pin offering YUY2 video and the first offering PCM audio; the two tests
  // are independent, so one pin offering both would be taken for both.
  for (int i = 0; i < capture_->GetPinCount(); ++i) {
    CBasePin* pin = capture_->GetPin(i);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    if (dir != PINDIR_OUTPUT) continue;
    if (videoPin_ == nullptr && Offers(pin, MEDIATYPE_Video, MEDIASUBTYPE_YUY2)) {
      videoPin_ = pin;
      // The cast can yield null; FramesWaitingOn then reports 0.
      videoKs_ = dynamic_cast<ksproxy::CKsOutputPin*>(pin);
    }
    if (audioPin_ == nullptr && Offers(pin, MEDIATYPE_Audio, MEDIASUBTYPE_PCM)) {
      audioPin_ = pin;
      audioKs_ = dynamic_cast<ksproxy::CKsOutputPin*>(pin);
    }
  }
  if (videoPin_ == nullptr) return Fail(Failure::General, "the card's capture filter has no YUY2 video pin");
  if (audioPin_ == nullptr) return Fail(Failure::General, "the card's capture filter has no PCM audio pin");
  return true;
}

namespace {
// 0 when there is no kernel streaming pin or no kernel pin behind it.
uint32_t FramesWaitingOn(const ksproxy::CKsOutputPin* pin) {
  const ksproxy::KsLinkPin* kernel = pin != nullptr ? pin->KernelPin() : nullptr;
  return kernel != nullptr ? kernel->FramesWaiting() : 0;
}
}  // namespace

uint32_t CardSource::VideoFramesWaiting() const {
  return FramesWaitingOn(videoKs_);
}

uint32_t CardSource::AudioFramesWaiting() const {
  return FramesWaitingOn(audioKs_);
}

// The decoder on the capture filter always gets the standard; the tuner gets it too only when it
// exists and was not last tuned to radio, and only then is tunedStandard_ recorded.
bool CardSource::SetStandard(TvStandard standard) {
  auto decoder = Request<DecoderValueRequest>(kDecoderSet, kDecoderStandard);
  decoder.value = static_cast<ULONG>(StandardBit(standard));
  HRESULT hr = Set(static_cast<IKsPropertySet*>(capture_), &decoder);
  if (FAILED(hr))
    return Fail(Failure::General,
                std::string("the video decoder refuses ") + StandardName(standard) + ": " + Words(hr));
  // From Tune this repeats the tuner's standard set just before it, which is harmless.
  if (tuner_ != nullptr && !tunedRadio_) {
    // The video encoder reads the standard from the tuner.
    auto tuner = Request<TunerStandardRequest>(kTunerSet, kTunerStandard);
    tuner.standard = static_cast<ULONG>(StandardBit(standard));
    hr = Set(static_cast<IKsPropertySet*>(tuner_), &tuner);
    if (FAILED(hr))
      return Fail(Failure::General,
                  std::string("the tuner refuses ") + StandardName(standard) + ": " + Words(hr));
    tunedStandard_ = standard;
  }
  return true;
}

bool CardSource::WaitForLock() {
  for (int waited = 0;; waited += kLockPollMs) {
    // A decoder reporting lock with 0 lines counts as no lock here.
    if (LockedLines() != 0) return true;
    if (waited >= kLockWaitMs) return false;
    host_->Wait(kLockPollMs);
  }
}

uint32_t CardSource::LockedLines() {
  auto status = Request<DecoderStatusRequest>(kDecoderSet, kDecoderStatus);
  // 0 both when the read fails and when the decoder is not locked; otherwise its line count.
  if (FAILED(Get(static_cast<IKsPropertySet*>(capture_), &status)) || status.locked == 0) return 0;
  return status.lines;
}

// False when either read fails or the maximum is 0; Tune then tunes without a band check.
bool CardSource::Band(bool radio, int64_t* minimum, int64_t* maximum) {
  // The tuner answers for the modes its last caps read found: read them
  // first, as a client does.
  auto tunerCaps = Request<TunerCapsRequest>(kTunerSet, kTunerCaps);
  if (FAILED(Get(static_cast<IKsPropertySet*>(tuner_), &tunerCaps))) return false;
  auto caps = Request<TunerModeCapsRequest>(kTunerSet, kTunerModeCaps);
  caps.mode = radio ? kTunerModeFm : kTunerModeTv;
  if (FAILED(Get(static_cast<IKsPropertySet*>(tuner_), &caps)) || caps.maximum == 0) return false;
  *minimum = caps.minimum;
  *maximum = caps.maximum;
  return true;
}

bool CardSource::Tune(const TuneRequest& request) {
  int64_t hz = request.frequency;
  // Radio, and TV with channel 0, tune request.frequency as given; a TV channel is looked up,
  // before the tuner's presence is checked.
  if (!request.radio && request.channel != 0) {
    hz = ChannelFrequency(request.standard, request.channel, request.plan);
    if (hz == 0) {
      const bool us = request.plan == ChannelPlan::Us ||
                      (request.plan == ChannelPlan::OfStandard && request.standard == TvStandard::Ntsc);
      const char* plan = us ? "US (2-69)" : "European (2-12, 21-69)";
      return Fail(Failure::NoSuchChannel,
                  "no channel " + std::to_string(request.channel) + " in the " + plan + " channel plan");
    }
  }
  if (tuner_ == nullptr) return Fail(Failure::General, "the card has no analog tuner");
  IKsPropertySet* tuner = tuner_;
  // Nothing outside the tuner's band for the mode can be received.
  int64_t low = 0, high = 0;
  // Both ends are inclusive: a frequency equal to the band's maximum is accepted.
  if (Band(request.radio, &low, &high) && (hz < low || hz > high))
    return Fail(Failure::NoSuchChannel, Mhz(hz) + " is outside the card's " +
                                            (request.radio ? "FM band (" : "TV band (") + Mhz(low) + " to " +
                                            Mhz(high) + ")");
  HRESULT hr = S_OK;
  // A channel change in the same mode and standard sets the frequency alone.
  const bool sameMode = tunedMode_ && tunedRadio_ == request.radio && tunedStandard_ == request.standard;
  if (!sameMode) {
    // A client reads what the tuner can do before it picks a mode.
    auto caps = Request<TunerCapsRequest>(kTunerSet, kTunerCaps);
    hr = Get(tuner, &caps);
    if (FAILED(hr)) return Fail(Failure::General, "the tuner does not answer: " + Words(hr));
    if ((caps.modesSupported & (request.radio ? kTunerModeFm : kTunerModeTv)) == 0) {
      std::string others;
      // Names every board type with the wanted mode, comma-separated, for the message.
      for (const cardhost::BoardType& b : cardhost::BoardTypes())
        if (request.radio ? b.fmRadio : b.analogTv) others += (others.empty() ? "" : ", ") + b.name;
      return Fail(Failure::General, "the tuner of board type " + host_->Options().board + " has no " +
                                        (request.radio ? "FM radio" : "TV") + " mode (board types " + others +
                                        " have one)");
    }
    auto mode = Request<TunerModeRequest>(kTunerSet, kTunerMode);
    mode.mode = request.radio ? kTunerModeFm : kTunerModeTv;
    hr = Set(tuner, &mode);
    if (FAILED(hr))
      return Fail(Failure::General, "the tuner refuses the " + std::string(request.radio ? "FM" : "TV") +
                                        " mode: " + Words(hr));
    if (!request.radio) {
      auto standard = Request<TunerStandardRequest>(kTunerSet, kTunerStandard);
      standard.standard = static_cast<ULONG>(StandardBit(request.standard));
      hr = Set(tuner, &standard);
      if (FAILED(hr)) return Fail(Failure::General, "the tuner refuses the standard: " + Words(hr));
      if (!SetStandard(request.standard)) return false;
    }
  }
  // Recorded before the frequency is tried: the mode and standard are in the tuner already, so a
  // later tune in the same mode goes straight to the frequency even if this one fails.
  tunedMode_ = true;
  tunedRadio_ = request.radio;
  tunedStandard_ = request.standard;
  auto frequency = Request<TunerFrequencyRequest>(kTunerSet, kTunerFrequency);
  // Truncated to ULONG, as the request field holds.
  frequency.frequency = static_cast<ULONG>(hz);
  frequency.tuningFlags = kTuningExact;
  frequency.channel = static_cast<ULONG>(request.channel);
  frequency.country = request.standard == TvStandard::Ntsc      ? kCountryUs
                      : request.standard == TvStandard::Secam   ? kCountryFrance
                      : request.standard == TvStandard::SecamDk ? kCountryRussia
                                                                : kCountryGermany;
  hr = Set(tuner, &frequency);
  const std::string mhz = Mhz(hz);
  // The tuner's E_INVALIDARG means a frequency it cannot tune; any other failure is reported as no
  // signal.
  if (hr == E_INVALIDARG) return Fail(Failure::NoSuchChannel, "the tuner cannot tune " + mhz);
  if (FAILED(hr)) return Fail(Failure::NoSignal, "no signal at " + mhz + ": " + Words(hr));
  tuned_ = hz;
  // Radio has no picture to lock, so it waits a fixed time instead.
  if (request.radio) {
    // The front end's tune goes on in its own thread; the recording starts
    // once it has settled. Whether a station is there the sound tells (the
    // receiver stays muted without one).
    host_->Wait(kRadioSettleMs);
    return true;
  }
  // The picture: the decoder locks to it within its settling time.
  if (WaitForLock()) return true;
  return Fail(Failure::NoSignal, "no signal at " + mhz + ": the picture does not lock");
}

bool CardSource::SelectInput(VideoInput input) {
  // Without a crossbar the tuner is taken to be the only input.
  if (crossbar_ == nullptr) {
    if (input == VideoInput::Tuner) return true;
    return Fail(Failure::General, "the card has no crossbar: only its tuner can be recorded");
  }
  IKsPropertySet* crossbar = crossbar_;
  auto caps = Request<CrossbarCapsRequest>(kCrossbarSet, kCrossbarCaps);
  HRESULT hr = Get(crossbar, &caps);
  if (FAILED(hr)) return Fail(Failure::General, "the crossbar does not answer: " + Words(hr));
  const ULONG want = input == VideoInput::Tuner       ? PhysConn_Video_Tuner
                     : input == VideoInput::Composite ? PhysConn_Video_Composite
                                                      : PhysConn_Video_SVideo;
  // The video input of that connector, its related audio input, and the
  // decoder outputs they go to.
  long videoIn = -1, audioIn = -1, videoOut = -1, audioOut = -1;
  // Inputs are scanned first, then outputs; a pin whose info cannot be read is skipped.
  for (ULONG dir = 0; dir < 2; ++dir) {
    const ULONG count = dir == 0 ? caps.inputs : caps.outputs;
    for (ULONG i = 0; i < count; ++i) {
      auto info = Request<CrossbarPinInfoRequest>(kCrossbarSet, kCrossbarPinInfo);
      info.direction = dir == 0 ? kDataFlowIn : kDataFlowOut;
      info.index = i;
      if (FAILED(Get(crossbar, &info))) continue;
      // The first input of the wanted connector wins, and its related pin index is taken as the
      // audio input to route with it.
      if (dir == 0 && info.pinType == want && videoIn < 0) {
        videoIn = static_cast<long>(i);
        audioIn = static_cast<long>(info.relatedPinIndex);
      }
      if (dir == 1 && info.pinType == PhysConn_Video_VideoDecoder && videoOut < 0)
        videoOut = static_cast<long>(i);
      if (dir == 1 && info.pinType == PhysConn_Audio_AudioDecoder && audioOut < 0)
        audioOut = static_cast<long>(i);
    }
  }
  const char* name = input == VideoInput::Tuner       ? "tuner"
                     : input == VideoInput::Composite ? "composite"
                                                      : "S-Video";
  if (videoIn < 0 || videoOut < 0)
    return Fail(Failure::General, std::string("the card has no ") + name + " input");
  auto route = Request<CrossbarRouteRequest>(kCrossbarSet, kCrossbarRoute);
  route.input = static_cast<ULONG>(videoIn);
  route.output = static_cast<ULONG>(videoOut);
  hr = Set(crossbar, &route);
  if (FAILED(hr))
    return Fail(Failure::General,
                std::string("the crossbar cannot route the ") + name + " input: " + Words(hr));
  // The audio is routed only when both ends were found, and a refused audio route is not a
  // failure.
  if (audioIn >= 0 && audioOut >= 0) {
    route = Request<CrossbarRouteRequest>(kCrossbarSet, kCrossbarRoute);
    route.input = static_cast<ULONG>(audioIn);
    route.output = static_cast<ULONG>(audioOut);
    Set(crossbar, &route);
  }
  return true;
}

bool CardSource::VideoType(TvStandard standard, CMediaType* out) const {
  if (videoPin_ == nullptr) return false;
  // NTSC is 480 lines, every other standard 576.
  const LONG height = standard == TvStandard::Ntsc ? 480 : 576;
  IEnumMediaTypes* types = nullptr;
  if (FAILED(videoPin_->EnumMediaTypes(&types)) || types == nullptr) return false;
  AM_MEDIA_TYPE* mt = nullptr;
  bool found = false;
  while (!found && types->Next(1, &mt, nullptr) == S_OK) {
    // The first YUY2 type with a VIDEOINFOHEADER is rewritten to 720 pixels wide at the standard's
    // height and picture time: 333667 (100 ns) for NTSC, 400000 otherwise.
    if (mt->subtype == MEDIASUBTYPE_YUY2 && mt->formattype == FORMAT_VideoInfo &&
        mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
      CMediaType t(*mt);
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(t.Format());
      vih->AvgTimePerFrame = standard == TvStandard::Ntsc ? 333'667 : 400'000;
      vih->bmiHeader.biWidth = 720;
      vih->bmiHeader.biHeight = height;
      // Two bytes per pixel: 720 * 480 * 2 = 691200 bytes for NTSC, 720 * 576 * 2 = 829440 for the
      // others; the sample size follows.
      vih->bmiHeader.biSizeImage = static_cast<DWORD>(720 * height * 2);
      vih->rcSource = RECT{0, 0, 720, height};
      vih->rcTarget = RECT{0, 0, 720, height};
      t.SetSampleSize(vih->bmiHeader.biSizeImage);
      *out = t;
      found = true;
    }
    DeleteMediaType(mt);
  }
  types->Release();
  return found;
}

bool CardSource::AudioType(CMediaType* out) const {
  if (audioPin_ == nullptr) return false;
  IEnumMediaTypes* types = nullptr;
  if (FAILED(audioPin_->EnumMediaTypes(&types)) || types == nullptr) return false;
  AM_MEDIA_TYPE* mt = nullptr;
  bool found = false;
  while (!found && types->Next(1, &mt, nullptr) == S_OK) {
    // The first PCM type with a WAVEFORMATEX is forced to 48 kHz, 16-bit stereo: 2 * 2 = 4 bytes a
    // frame, 48000 * 4 = 192000 bytes a second.
    if (mt->subtype == MEDIASUBTYPE_PCM && mt->formattype == FORMAT_WaveFormatEx &&
        mt->cbFormat >= sizeof(WAVEFORMATEX)) {
      CMediaType t(*mt);
      auto* wf = reinterpret_cast<WAVEFORMATEX*>(t.Format());
      wf->wFormatTag = WAVE_FORMAT_PCM;
      wf->nChannels = 2;
      wf->nSamplesPerSec = 48000;
      wf->wBitsPerSample = 16;
      wf->nBlockAlign = 4;
      wf->nAvgBytesPerSec = 48000 * 4;
      *out = t;
      found = true;
    }
    DeleteMediaType(mt);
  }
  types->Release();
  return found;
}

bool CardSource::Stop() {
  // Each proxy is taken out of the graph, released and cleared, so the destructor's later call
  // finds nothing left to release.
  for (ksproxy::CKsProxy** p : {&capture_, &tuner_, &tvAudio_, &crossbar_}) {
    if (*p == nullptr) continue;
    if (graph_ != nullptr) graph_->RemoveFilter(*p);
    (*p)->Release();
    *p = nullptr;
  }
  videoPin_ = audioPin_ = nullptr;
  videoKs_ = audioKs_ = nullptr;
  if (host_ == nullptr) return true;
  const bool clean = host_->Stop();
  // A failure already recorded is kept; the driver's problems are only reported when there was
  // none before.
  if (!clean && failure_ == Failure::None) {
    std::string all;
    for (const std::string& p : host_->Problems()) all += "\n  " + p;
    Fail(Failure::General, "the driver left problems behind:" + all);
  }
  return clean;
}

}  // namespace record
