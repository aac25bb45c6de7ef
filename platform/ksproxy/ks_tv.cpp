/*
 * Turns the tuner, crossbar, TV audio, analog video decoder and video proc amp interfaces into
 * property requests on a driver object. Each call builds a zeroed byte buffer whose first 24 bytes
 * are the request header and writes its arguments after it as 32-bit words with PutWord. It sends
 * the buffer through Request and reads the answer back out with Word, so offsets below 24 are
 * never used for data. Only the tuner keeps state of its own under mutex_: country, tuning space,
 * channel, input kinds and fine-tuned frequencies. The tuner and TV audio fire their change
 * notifications only after the driver accepts a change.
 */
#include "platform/ksproxy/ks_tv.h"

#include <algorithm>
#include <cstring>

#include "platform/dshow/tv_standards.h"
#include "platform/ksproxy/ks_proxy.h"
#include "platform/ksproxy/tv_channels.h"

namespace ksproxy {

namespace {

// Copies the GUID's 16 in-memory bytes unchanged, so the driver sees the same layout the GUID has
// in memory.
Guid16 Bytes16(const GUID& g) {
  Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}

// Property set identifiers; each is turned into a Guid16 further down and used as the first
// argument of every request to that set.
constexpr GUID kTuner = {0x6A2E0605, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kCrossbar = {0x6A2E0640, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kTvAudio = {0x6A2E0650, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kVideoDecoder = {0xC6E13350, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
constexpr GUID kProcAmp = {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// Operation flags passed as the third argument of Property: kGet and kSet for ordinary requests,
// the other two only by the proc amp range query.
constexpr uint32_t kGet = 0x00000001;
constexpr uint32_t kSet = 0x00000002;
constexpr uint32_t kBasicSupport = 0x00000200;
constexpr uint32_t kDefaultValues = 0x00010000;
constexpr size_t kHeader = 24;  // KSPROPERTY

// PROPSETID_TUNER items and their structure sizes.
constexpr uint32_t kTunerCaps = 0, kTunerModeCaps = 1, kTunerMode = 2, kTunerStandard = 3,
                   kTunerFrequency = 4, kTunerInput = 5, kTunerStatus = 6;
// Whole buffer sizes, header included, for each tuner item; Word and PutWord quietly skip any
// offset past these ends.
constexpr size_t kTunerCapsSize = 104, kModeCapsSize = 56, kModeSize = 32, kStandardSize = 32,
                 kFrequencySize = 56, kInputSize = 32, kStatusSize = 40;
constexpr uint32_t kTuningExact = 1;
constexpr uint32_t kKsModeTv = 1;
// How far AutoTune walks from a channel's carrier in the tuner's steps.
constexpr int kFineSteps = 8;

// PROPSETID_VIDCAP_CROSSBAR.
constexpr uint32_t kCrossbarCaps = 0, kCrossbarPinInfo = 1, kCrossbarCanRoute = 2, kCrossbarRoute = 3;
constexpr uint32_t kDataflowIn = 1, kDataflowOut = 2;
// Marks "no pin" in crossbar answers; a LONG of -1 cast to uint32_t gives this same value, so -1
// can be written straight into a request.
constexpr uint32_t kNoPin = 0xFFFFFFFF;

// PROPSETID_VIDCAP_TVAUDIO.
constexpr uint32_t kTvAudioCaps = 0, kTvAudioMode = 1, kTvAudioAvailable = 2;

// PROPSETID_VIDCAP_VIDEODECODER.
constexpr uint32_t kDecoderCaps = 0, kDecoderStandard = 1, kDecoderStatus = 2, kDecoderOutputEnable = 3,
                   kDecoderVcrTiming = 4;

// PROPSETID_VIDCAP_VIDEOPROCAMP: Value, Flags, Capabilities after the header.
constexpr size_t kProcAmpSize = 40;
// A basic-support answer: KSPROPERTY_DESCRIPTION (40), KSPROPERTY_MEMBERSHEADER
// (16) and a KSPROPERTY_STEPPING_LONG (delta, reserved, minimum, maximum);
// default values: description, members header, the value.
constexpr size_t kDescription = 40, kMembersHeader = 16;
// 40 + 16 + 16 = 72 bytes for the stepping answer, and 40 + 16 + 8 = 64 bytes for the
// default-values answer.
constexpr size_t kRangeAnswer = kDescription + kMembersHeader + 16;
constexpr size_t kDefaultAnswer = kDescription + kMembersHeader + 8;

template <typename T>
HRESULT NeedPointer(T* p) {
  return p == nullptr ? E_POINTER : S_OK;
}

}  // namespace

// Byte forms of the set identifiers, built once at startup and shared by every interface in this
// file.
const Guid16 kSetTuner = Bytes16(kTuner);
const Guid16 kSetCrossbar = Bytes16(kCrossbar);
const Guid16 kSetTvAudio = Bytes16(kTvAudio);
const Guid16 kSetVideoDecoder = Bytes16(kVideoDecoder);
const Guid16 kSetProcAmp = Bytes16(kProcAmp);

// Sends one property request and returns the driver status as an HRESULT. The bytes after the
// 24-byte header go as the request's fields, and the buffer's full size is given as the answer
// size. With no driver object it fails with E_UNEXPECTED before touching the buffer, so every
// buffer passed in must hold at least the header.
HRESULT CKsFace::Request(const Guid16& set, uint32_t id, bool set_, std::vector<uint8_t>* s) {
  if (object_ == nullptr) return E_UNEXPECTED;
  std::span<const uint8_t> fields(s->data() + kHeader, s->size() - kHeader);
  KsAnswer a = object_->Property(set, id, set_ ? kSet : kGet, fields, static_cast<uint32_t>(s->size()), *s);
  // Only a successful get writes the answer back into the buffer. The copy is bounded by both
  // lengths, so a short answer leaves the request's own zeros after it, and Word reads those as 0.
  if (a.status >= 0 && !set_) {
    std::memcpy(s->data(), a.bytes.data(), std::min(a.bytes.size(), s->size()));
  }
  return HresultFromStatus(a.status);
}

// Reads a 32-bit word at a byte offset, or 0 when it would run past the end. For example, in a
// 32-byte buffer offset 28 is read but offset 30 gives 0.
uint32_t CKsFace::Word(const std::vector<uint8_t>& s, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Writes nothing when the word would not fit, so a wrong offset is never an error.
void CKsFace::PutWord(std::vector<uint8_t>* s, size_t at, uint32_t value) {
  if (at + 4 <= s->size()) std::memcpy(s->data() + at, &value, 4);
}

// ---------------------------------------------------------------------------
// IAMTVTuner
// ---------------------------------------------------------------------------
CTunerNotifyList::~CTunerNotifyList() {
  // Each registration holds one reference, and the destructor drops them all.
  for (IAMTunerNotification* n : list_) n->Release();
}

// A sink is refused unless the caller asked for change events. The list does not check for
// duplicates, so registering twice adds two entries, and each needs its own Unregister.
HRESULT CTunerNotifyList::Register(IAMTunerNotification* notify, bool wanted) {
  if (notify == nullptr) return E_POINTER;
  if (!wanted) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  notify->AddRef();
  list_.push_back(notify);
  return S_OK;
}

// Removes only the first matching entry and releases the reference it held; an unknown sink gives
// E_INVALIDARG.
HRESULT CTunerNotifyList::Unregister(IAMTunerNotification* notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(list_.begin(), list_.end(), notify);
  if (it == list_.end()) return E_INVALIDARG;
  list_.erase(it);
  notify->Release();
  return S_OK;
}

// Copies the list and adds a reference under the lock, then calls the sinks outside it. A sink can
// therefore unregister itself from inside OnEvent without deadlock and without being freed
// mid-call.
void CTunerNotifyList::Fire() {
  std::vector<IAMTunerNotification*> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = list_;
    for (IAMTunerNotification* n : copy) n->AddRef();
  }
  for (IAMTunerNotification* n : copy) {
    n->OnEvent(AMTUNER_EVENT_CHANGED);
    n->Release();
  }
}

CKsTvTuner::CKsTvTuner(IUnknown* owner, KsLinkObject* object) : CKsFace(owner, object) {}

CKsTvTuner::~CKsTvTuner() = default;

// The mode to ask about goes in at offset 24. The answer's standards, frequency range, step, input
// count and strategy are read from fixed offsets 28 to 52.
HRESULT CKsTvTuner::ReadModeCaps(uint32_t mode, ModeCaps* caps) {
  std::vector<uint8_t> s(kModeCapsSize, 0);
  PutWord(&s, 24, mode);
  HRESULT hr = Request(kSetTuner, kTunerModeCaps, false, &s);
  if (FAILED(hr)) return hr;
  caps->standards = Word(s, 28);
  caps->minimum = Word(s, 32);
  caps->maximum = Word(s, 36);
  caps->granularity = Word(s, 40);
  caps->inputs = Word(s, 44);
  caps->strategy = Word(s, 52);
  return S_OK;
}

HRESULT CKsTvTuner::CurrentMode(uint32_t* mode) {
  std::vector<uint8_t> s(kModeSize, 0);
  HRESULT hr = Request(kSetTuner, kTunerMode, false, &s);
  if (SUCCEEDED(hr)) *mode = Word(s, 24);
  return hr;
}

// Reads input_ and inputTypes_ without locking; every caller in this file holds mutex_. An input
// index outside the list, including one never given a type, counts as antenna.
bool CKsTvTuner::Cable() const {
  // The connected input's type; inputs never typed are antennas.
  return size_t(input_) < inputTypes_.size() && inputTypes_[size_t(input_)] == TunerInputCable;
}

void CKsTvTuner::Notify() {
  notify_.Fire();
}

// Finds a frequency that AutoTune recorded for the same tuning space, input kind and channel; 0
// means none, so the channel table is used instead. It needs mutex_ held, as Cable does.
uint32_t CKsTvTuner::FineTuned(LONG channel) const {
  const bool cable = Cable();
  for (const Fine& f : fine_) {
    if (f.space == space_ && f.cable == cable && f.channel == channel) return f.frequency;
  }
  return 0;
}

// A standard of 0 skips setting the standard. A failed standard aborts before any frequency is
// sent. Tuning is always asked for as exact, and the country is copied under the lock so the
// request itself runs unlocked.
HRESULT CKsTvTuner::TuneFrequency(uint32_t frequency, int32_t standard, LONG channel, LONG videoSub,
                                  LONG audioSub) {
  if (standard != 0) {
    std::vector<uint8_t> s(kStandardSize, 0);
    PutWord(&s, 24, static_cast<uint32_t>(standard));
    HRESULT hr = Request(kSetTuner, kTunerStandard, true, &s);
    if (FAILED(hr)) return hr;
  }
  std::vector<uint8_t> s(kFrequencySize, 0);
  PutWord(&s, 24, frequency);
  PutWord(&s, 32, kTuningExact);
  PutWord(&s, 36, static_cast<uint32_t>(videoSub));
  PutWord(&s, 40, static_cast<uint32_t>(audioSub));
  PutWord(&s, 44, static_cast<uint32_t>(channel));
  LONG country;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    country = country_;
  }
  PutWord(&s, 48, static_cast<uint32_t>(country));
  return Request(kSetTuner, kTunerFrequency, true, &s);
}

// In TV mode the channel number is looked up in the country's table for the current input kind,
// and an AutoTune result for it takes the carrier's place. In any other mode the channel is the
// frequency in Hz.
HRESULT CKsTvTuner::put_Channel(LONG channel, LONG videoSubChannel, LONG audioSubChannel) {
  uint32_t mode = 0;
  HRESULT hr = CurrentMode(&mode);
  if (FAILED(hr)) return hr;
  uint32_t frequency = 0;
  int32_t standard = 0;
  if (mode == kKsModeTv) {
    LONG country;
    bool cable;
    uint32_t fine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      country = country_;
      cable = Cable();
      fine = FineTuned(channel);
    }
    // A channel the table has no carrier for gives frequency 0 and is refused before any request
    // is sent.
    const TvChannel c = ChannelOf(country, cable, channel);
    if (c.frequency == 0) return E_INVALIDARG;
    frequency = fine != 0 ? fine : c.frequency;
    // The channel's standard, or its other one when the tuner lacks it.
    ModeCaps caps;
    // If the tuner supports neither of the channel's standards, or its caps cannot be read,
    // standard stays 0 and TuneFrequency leaves the tuner's standard as it is.
    if (SUCCEEDED(ReadModeCaps(mode, &caps))) {
      if (caps.standards & static_cast<uint32_t>(c.standard)) {
        standard = c.standard;
      } else if (caps.standards & static_cast<uint32_t>(c.alternative)) {
        standard = c.alternative;
      }
    }
  } else {
    // Radio: the channel is the frequency in Hz.
    if (channel <= 0) return E_INVALIDARG;
    frequency = static_cast<uint32_t>(channel);
  }
  // AMTUNER_SUBCHAN_NO_TUNE records the channel and notifies without tuning the driver.
  if (videoSubChannel != AMTUNER_SUBCHAN_NO_TUNE) {
    hr = TuneFrequency(frequency, standard, channel, videoSubChannel, audioSubChannel);
    if (FAILED(hr)) return hr;
  }
  {
    // The channel is stored only once tuning has succeeded, so a failure leaves get_Channel
    // reporting the previous one.
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
    videoSub_ = videoSubChannel;
    audioSub_ = audioSubChannel;
  }
  Notify();
  return S_OK;
}

HRESULT CKsTvTuner::get_Channel(LONG* channel, LONG* videoSubChannel, LONG* audioSubChannel) {
  if (channel == nullptr || videoSubChannel == nullptr || audioSubChannel == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *channel = channel_;
  *videoSubChannel = videoSub_;
  *audioSubChannel = audioSub_;
  return S_OK;
}

// Outside TV mode the range is the tuner's own frequency limits. In TV mode it is the channel
// numbers of the country's table for the current input kind, and E_FAIL when no table covers them.
HRESULT CKsTvTuner::ChannelMinMax(LONG* minimum, LONG* maximum) {
  if (minimum == nullptr || maximum == nullptr) return E_POINTER;
  uint32_t mode = 0;
  HRESULT hr = CurrentMode(&mode);
  if (FAILED(hr)) return hr;
  if (mode != kKsModeTv) {
    ModeCaps caps;
    hr = ReadModeCaps(mode, &caps);
    if (FAILED(hr)) return hr;
    *minimum = static_cast<LONG>(caps.minimum);
    *maximum = static_cast<LONG>(caps.maximum);
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t lo = 0, hi = 0;
  if (!ChannelRange(country_, Cable(), &lo, &hi)) return E_FAIL;
  *minimum = lo;
  *maximum = hi;
  return S_OK;
}

// Only the stored country changes; the tuner is not retuned until the next put_Channel.
HRESULT CKsTvTuner::put_CountryCode(LONG code) {
  if (!KnownCountry(code)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  country_ = code;
  return S_OK;
}

HRESULT CKsTvTuner::get_CountryCode(LONG* code) {
  if (code == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *code = country_;
  return S_OK;
}

// Any value is accepted; the space only keys the fine-tuned frequencies recorded by AutoTune.
HRESULT CKsTvTuner::put_TuningSpace(LONG space) {
  std::lock_guard<std::mutex> lock(mutex_);
  space_ = space;
  return S_OK;
}

HRESULT CKsTvTuner::get_TuningSpace(LONG* space) {
  if (space == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  *space = space_;
  return S_OK;
}

HRESULT CKsTvTuner::Logon(HANDLE) {
  return S_OK;
}
HRESULT CKsTvTuner::Logout() {
  return S_OK;
}

// A signal counts as present only when the word at 32 is nonzero and the word at 36 is zero. If
// the status request fails, the strength reported is "no signal strength" and the error is
// returned.
HRESULT CKsTvTuner::SignalPresent(LONG* strength) {
  if (strength == nullptr) return E_POINTER;
  std::vector<uint8_t> s(kStatusSize, 0);
  HRESULT hr = Request(kSetTuner, kTunerStatus, false, &s);
  if (FAILED(hr)) {
    *strength = AMTUNER_HASNOSIGNALSTRENGTH;
    return hr;
  }
  *strength = Word(s, 32) != 0 && Word(s, 36) == 0 ? AMTUNER_SIGNALPRESENT : AMTUNER_NOSIGNAL;
  return S_OK;
}

// AMTUNER_MODE_DEFAULT becomes TV. The mode must be among the available ones and a single bit: for
// example 3 has 3 & 2 = 2, two bits set, and is refused.
HRESULT CKsTvTuner::put_Mode(AMTunerModeType mode) {
  LONG modes = 0;
  HRESULT hr = GetAvailableModes(&modes);
  if (FAILED(hr)) return hr;
  if (mode == AMTUNER_MODE_DEFAULT) mode = AMTUNER_MODE_TV;
  if ((modes & mode) == 0 || (mode & (mode - 1)) != 0) return E_INVALIDARG;
  std::vector<uint8_t> s(kModeSize, 0);
  PutWord(&s, 24, static_cast<uint32_t>(mode));
  hr = Request(kSetTuner, kTunerMode, true, &s);
  if (FAILED(hr)) return hr;
  Notify();
  return S_OK;
}

HRESULT CKsTvTuner::get_Mode(AMTunerModeType* mode) {
  if (mode == nullptr) return E_POINTER;
  uint32_t m = 0;
  HRESULT hr = CurrentMode(&m);
  if (SUCCEEDED(hr)) *mode = static_cast<AMTunerModeType>(m);
  return hr;
}

HRESULT CKsTvTuner::GetAvailableModes(LONG* modes) {
  if (modes == nullptr) return E_POINTER;
  std::vector<uint8_t> s(kTunerCapsSize, 0);
  HRESULT hr = Request(kSetTuner, kTunerCaps, false, &s);
  if (SUCCEEDED(hr)) *modes = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsTvTuner::RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) {
  return notify_.Register(notify, (events & AMTUNER_EVENT_CHANGED) != 0);
}

HRESULT CKsTvTuner::UnRegisterNotificationCallBack(IAMTunerNotification* notify) {
  return notify_.Unregister(notify);
}

// The TV mode's standards from its caps, whatever mode the tuner is in now.
HRESULT CKsTvTuner::get_AvailableTVFormats(LONG* standards) {
  if (standards == nullptr) return E_POINTER;
  ModeCaps caps;
  HRESULT hr = ReadModeCaps(kKsModeTv, &caps);
  if (SUCCEEDED(hr)) *standards = static_cast<LONG>(caps.standards);
  return hr;
}

HRESULT CKsTvTuner::get_TVFormat(LONG* standard) {
  if (standard == nullptr) return E_POINTER;
  std::vector<uint8_t> s(kStandardSize, 0);
  HRESULT hr = Request(kSetTuner, kTunerStandard, false, &s);
  if (SUCCEEDED(hr)) *standard = static_cast<LONG>(Word(s, 24));
  return hr;
}

// Tunes the channel, then looks for a signal first at its carrier and then further out on each
// side, a tuner step at a time. When one is found, its frequency is recorded for this space, input
// kind and channel, so later put_Channel calls use it. Not finding a signal still returns S_OK,
// with foundSignal left 0.
HRESULT CKsTvTuner::AutoTune(LONG channel, LONG* foundSignal) {
  if (foundSignal == nullptr) return E_POINTER;
  *foundSignal = 0;
  // put_Channel already tunes, using any earlier fine-tuned frequency, so step 0 checks the signal
  // without tuning again.
  HRESULT hr = put_Channel(channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT);
  if (FAILED(hr)) return hr;
  LONG present = AMTUNER_NOSIGNAL;
  uint32_t mode = 0;
  CurrentMode(&mode);
  ModeCaps caps;
  // With zeroed caps the granularity is 0, so every step past 0 is skipped and only the first
  // tuning is checked.
  if (FAILED(ReadModeCaps(mode, &caps))) caps = ModeCaps{};
  LONG country;
  bool cable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    country = country_;
    cable = Cable();
  }
  const TvChannel c = ChannelOf(country, cable, channel);
  uint32_t found = 0;
  // The carrier first, then outward a step at a time on either side.
  for (int step = 0; step <= kFineSteps && found == 0 && c.frequency != 0; ++step) {
    for (int sign : {1, -1}) {
      if (step == 0 && sign < 0) continue;
      // Computed in 64 bits so that a carrier minus several steps can go below zero, and be caught
      // by the range check, rather than wrap around.
      const int64_t f = int64_t(c.frequency) + int64_t(sign) * step * int64_t(caps.granularity);
      if (step != 0 && (caps.granularity == 0 || f < caps.minimum || f > caps.maximum)) continue;
      if (step != 0 &&
          FAILED(TuneFrequency(uint32_t(f), 0, channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT))) {
        continue;
      }
      if (SUCCEEDED(SignalPresent(&present)) && present == AMTUNER_SIGNALPRESENT) {
        found = uint32_t(f);
        break;
      }
    }
  }
  // Nothing found: the tuner goes back to the table's carrier, even if put_Channel had tuned an
  // earlier fine-tuned frequency.
  if (found == 0) {
    // Back to the channel's own carrier.
    if (c.frequency != 0)
      TuneFrequency(c.frequency, 0, channel, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT);
    return S_OK;
  }
  *foundSignal = 1;
  // A new or updated entry starts out unstored; only StoreAutoTune sets the flag.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(fine_.begin(), fine_.end(), [&](const Fine& f) {
    return f.space == space_ && f.cable == cable && f.channel == channel;
  });
  if (it == fine_.end()) {
    fine_.push_back({space_, cable, channel, found, false});
  } else {
    it->frequency = found;
    it->stored = false;
  }
  return S_OK;
}

// Marks every recorded entry as stored, across all spaces, input kinds and channels.
HRESULT CKsTvTuner::StoreAutoTune() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Fine& f : fine_) f.stored = true;
  return S_OK;
}

// Reported as at least 1, even when the driver's TV caps give 0 inputs.
HRESULT CKsTvTuner::get_NumInputConnections(LONG* count) {
  if (count == nullptr) return E_POINTER;
  ModeCaps caps;
  HRESULT hr = ReadModeCaps(kKsModeTv, &caps);
  if (SUCCEEDED(hr)) *count = static_cast<LONG>(std::max<uint32_t>(caps.inputs, 1));
  return hr;
}

// Input kinds are kept here only and never sent to the driver. They decide which channel table the
// connected input uses. The list grows padded with antenna, so with 3 inputs, typing index 2 as
// cable on an empty list gives antenna, antenna, cable.
HRESULT CKsTvTuner::put_InputType(LONG index, TunerInputType type) {
  LONG count = 0;
  HRESULT hr = get_NumInputConnections(&count);
  if (FAILED(hr)) return hr;
  if (index < 0 || index >= count || (type != TunerInputCable && type != TunerInputAntenna))
    return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (inputTypes_.size() < size_t(count)) inputTypes_.resize(size_t(count), TunerInputAntenna);
  inputTypes_[size_t(index)] = type;
  return S_OK;
}

HRESULT CKsTvTuner::get_InputType(LONG index, TunerInputType* type) {
  if (type == nullptr) return E_POINTER;
  LONG count = 0;
  HRESULT hr = get_NumInputConnections(&count);
  if (FAILED(hr)) return hr;
  if (index < 0 || index >= count) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  *type = size_t(index) < inputTypes_.size() ? inputTypes_[size_t(index)] : TunerInputAntenna;
  return S_OK;
}

// The driver is asked first, and input_ changes only if it accepts; Cable reads input_, so the
// channel tables follow the input.
HRESULT CKsTvTuner::put_ConnectInput(LONG index) {
  LONG count = 0;
  HRESULT hr = get_NumInputConnections(&count);
  if (FAILED(hr)) return hr;
  if (index < 0 || index >= count) return E_INVALIDARG;
  std::vector<uint8_t> s(kInputSize, 0);
  PutWord(&s, 24, static_cast<uint32_t>(index));
  hr = Request(kSetTuner, kTunerInput, true, &s);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mutex_);
  input_ = index;
  return S_OK;
}

// Asks the driver rather than returning the cached input_.
HRESULT CKsTvTuner::get_ConnectInput(LONG* index) {
  if (index == nullptr) return E_POINTER;
  std::vector<uint8_t> s(kInputSize, 0);
  HRESULT hr = Request(kSetTuner, kTunerInput, false, &s);
  if (SUCCEEDED(hr)) *index = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsTvTuner::get_VideoFrequency(LONG* frequency) {
  if (frequency == nullptr) return E_POINTER;
  std::vector<uint8_t> s(kFrequencySize, 0);
  HRESULT hr = Request(kSetTuner, kTunerFrequency, false, &s);
  if (SUCCEEDED(hr)) *frequency = static_cast<LONG>(Word(s, 24));
  return hr;
}

// Outside TV mode the audio frequency is the tuned frequency itself. In TV mode the current
// standard's sound carrier offset is added to it.
HRESULT CKsTvTuner::get_AudioFrequency(LONG* frequency) {
  if (frequency == nullptr) return E_POINTER;
  LONG video = 0;
  HRESULT hr = get_VideoFrequency(&video);
  if (FAILED(hr)) return hr;
  uint32_t mode = 0;
  hr = CurrentMode(&mode);
  if (FAILED(hr)) return hr;
  if (mode != kKsModeTv) {
    *frequency = video;  // radio: the carrier itself
    return S_OK;
  }
  LONG standard = 0;
  hr = get_TVFormat(&standard);
  if (FAILED(hr)) return hr;
  *frequency = video + static_cast<LONG>(SoundCarrierOffset(standard));
  return S_OK;
}

// ---------------------------------------------------------------------------
// IAMCrossbar
// ---------------------------------------------------------------------------
HRESULT CKsCrossbar::get_PinCounts(LONG* outputs, LONG* inputs) {
  // The driver answers inputs at offset 24 and outputs at 28, the reverse of the parameter order.
  if (outputs == nullptr || inputs == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetCrossbar, kCrossbarCaps, false, &s);
  if (FAILED(hr)) return hr;
  *inputs = static_cast<LONG>(Word(s, 24));
  *outputs = static_cast<LONG>(Word(s, 28));
  return S_OK;
}

// An input of -1 (no input) passes the bounds check and is sent as kNoPin. The driver's yes or no
// at offset 32 becomes S_OK or S_FALSE.
HRESULT CKsCrossbar::CanRoute(LONG output, LONG input) {
  LONG outputs = 0, inputs = 0;
  HRESULT hr = get_PinCounts(&outputs, &inputs);
  if (FAILED(hr)) return hr;
  if (output < 0 || output >= outputs || input < -1 || input >= inputs) return E_INVALIDARG;
  std::vector<uint8_t> s(40, 0);
  PutWord(&s, 24, static_cast<uint32_t>(input));
  PutWord(&s, 28, static_cast<uint32_t>(output));
  hr = Request(kSetCrossbar, kCrossbarCanRoute, false, &s);
  if (FAILED(hr)) return hr;
  return Word(s, 32) != 0 ? S_OK : S_FALSE;
}

// A route the driver says it cannot make fails with VFW_E_CANNOT_CONNECT before a set is sent.
HRESULT CKsCrossbar::Route(LONG output, LONG input) {
  HRESULT hr = CanRoute(output, input);
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return VFW_E_CANNOT_CONNECT;
  std::vector<uint8_t> s(40, 0);
  PutWord(&s, 24, static_cast<uint32_t>(input));
  PutWord(&s, 28, static_cast<uint32_t>(output));
  return Request(kSetCrossbar, kCrossbarRoute, true, &s);
}

// The input field starts as kNoPin for the driver to fill, and kNoPin in the answer comes back as
// -1.
HRESULT CKsCrossbar::get_IsRoutedTo(LONG output, LONG* input) {
  if (input == nullptr) return E_POINTER;
  std::vector<uint8_t> s(40, 0);
  PutWord(&s, 24, kNoPin);
  PutWord(&s, 28, static_cast<uint32_t>(output));
  HRESULT hr = Request(kSetCrossbar, kCrossbarRoute, false, &s);
  if (FAILED(hr)) return hr;
  const uint32_t routed = Word(s, 24);
  *input = routed == kNoPin ? -1 : static_cast<LONG>(routed);
  return S_OK;
}

// Direction and index go in at 24 and 28; the physical type comes back at 32 and the related pin
// at 36, with kNoPin mapped to -1.
HRESULT CKsCrossbar::get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) {
  if (related == nullptr || physicalType == nullptr) return E_POINTER;
  std::vector<uint8_t> s(64, 0);
  PutWord(&s, 24, isInput ? kDataflowIn : kDataflowOut);
  PutWord(&s, 28, static_cast<uint32_t>(index));
  HRESULT hr = Request(kSetCrossbar, kCrossbarPinInfo, false, &s);
  if (FAILED(hr)) return hr;
  *physicalType = static_cast<LONG>(Word(s, 32));
  const uint32_t r = Word(s, 36);
  *related = r == kNoPin ? -1 : static_cast<LONG>(r);
  return S_OK;
}

// ---------------------------------------------------------------------------
// IAMTVAudio
// ---------------------------------------------------------------------------
HRESULT CKsTvAudio::GetHardwareSupportedTVAudioModes(LONG* modes) {
  if (modes == nullptr) return E_POINTER;
  std::vector<uint8_t> s(80, 0);
  HRESULT hr = Request(kSetTvAudio, kTvAudioCaps, false, &s);
  if (SUCCEEDED(hr)) *modes = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsTvAudio::GetAvailableTVAudioModes(LONG* modes) {
  if (modes == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetTvAudio, kTvAudioAvailable, false, &s);
  if (SUCCEEDED(hr)) *modes = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsTvAudio::get_TVAudioMode(LONG* mode) {
  if (mode == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetTvAudio, kTvAudioMode, false, &s);
  if (SUCCEEDED(hr)) *mode = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsTvAudio::put_TVAudioMode(LONG mode) {
  // One mode, or one preset: a preset is a mode kept whatever is broadcast.
  if (mode == 0 || (mode & (mode - 1)) != 0) return E_INVALIDARG;
  std::vector<uint8_t> s(32, 0);
  PutWord(&s, 24, static_cast<uint32_t>(mode));
  HRESULT hr = Request(kSetTvAudio, kTvAudioMode, true, &s);
  if (FAILED(hr)) return hr;
  // Sinks hear of a change only after the driver has accepted it.
  notify_.Fire();
  return S_OK;
}

HRESULT CKsTvAudio::RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) {
  return notify_.Register(notify, (events & AMTVAUDIO_EVENT_CHANGED) != 0);
}

HRESULT CKsTvAudio::UnRegisterNotificationCallBack(IAMTunerNotification* notify) {
  return notify_.Unregister(notify);
}

// ---------------------------------------------------------------------------
// IAMAnalogVideoDecoder
// ---------------------------------------------------------------------------
HRESULT CKsVideoDecoder::get_AvailableTVFormats(LONG* standards) {
  if (standards == nullptr) return E_POINTER;
  std::vector<uint8_t> s(40, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderCaps, false, &s);
  if (SUCCEEDED(hr)) *standards = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsVideoDecoder::put_TVFormat(LONG standard) {
  std::vector<uint8_t> s(32, 0);
  PutWord(&s, 24, static_cast<uint32_t>(standard));
  return Request(kSetVideoDecoder, kDecoderStandard, true, &s);
}

HRESULT CKsVideoDecoder::get_TVFormat(LONG* standard) {
  if (standard == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderStandard, false, &s);
  if (SUCCEEDED(hr)) *standard = static_cast<LONG>(Word(s, 24));
  return hr;
}

// The same status item serves get_NumberOfLines; the lock flag is at 28 and the line count at 24.
HRESULT CKsVideoDecoder::get_HorizontalLocked(LONG* locked) {
  if (locked == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderStatus, false, &s);
  if (SUCCEEDED(hr)) *locked = Word(s, 28) != 0 ? 1 : 0;
  return hr;
}

// Any nonzero value is sent as 1.
HRESULT CKsVideoDecoder::put_VCRHorizontalLocking(LONG vcrLocking) {
  std::vector<uint8_t> s(32, 0);
  PutWord(&s, 24, vcrLocking != 0 ? 1 : 0);
  return Request(kSetVideoDecoder, kDecoderVcrTiming, true, &s);
}

HRESULT CKsVideoDecoder::get_VCRHorizontalLocking(LONG* vcrLocking) {
  if (vcrLocking == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderVcrTiming, false, &s);
  if (SUCCEEDED(hr)) *vcrLocking = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsVideoDecoder::get_NumberOfLines(LONG* lines) {
  if (lines == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderStatus, false, &s);
  if (SUCCEEDED(hr)) *lines = static_cast<LONG>(Word(s, 24));
  return hr;
}

HRESULT CKsVideoDecoder::put_OutputEnable(LONG enable) {
  std::vector<uint8_t> s(32, 0);
  PutWord(&s, 24, enable != 0 ? 1 : 0);
  return Request(kSetVideoDecoder, kDecoderOutputEnable, true, &s);
}

HRESULT CKsVideoDecoder::get_OutputEnable(LONG* enable) {
  if (enable == nullptr) return E_POINTER;
  std::vector<uint8_t> s(32, 0);
  HRESULT hr = Request(kSetVideoDecoder, kDecoderOutputEnable, false, &s);
  if (SUCCEEDED(hr)) *enable = static_cast<LONG>(Word(s, 24));
  return hr;
}

// ---------------------------------------------------------------------------
// IAMVideoProcAmp
// ---------------------------------------------------------------------------
HRESULT CKsProcAmp::GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* steppingDelta,
                             LONG* defaultValue, LONG* capsFlags) {
  // Each output pointer is checked before anything is asked of the driver.
  if (minimum == nullptr || maximum == nullptr || steppingDelta == nullptr || defaultValue == nullptr ||
      capsFlags == nullptr) {
    return E_POINTER;
  }
  if (object_ == nullptr) return E_UNEXPECTED;
  // Properties from brightness to gain are contiguous, and each is sent as its own property id.
  if (property < VideoProcAmp_Brightness || property > VideoProcAmp_Gain) return E_INVALIDARG;
  const uint32_t id = static_cast<uint32_t>(property);
  // A range query with no fields; the answer must reach the full 72 bytes, both in bytes received
  // and in the size the driver reports, or the property counts as unsupported.
  KsAnswer range = object_->Property(kSetProcAmp, id, kBasicSupport, {}, kRangeAnswer, {});
  if (range.status < 0) return HresultFromStatus(range.status);
  if (range.bytes.size() < kRangeAnswer || range.information < kRangeAnswer) return E_PROP_ID_UNSUPPORTED;
  // The default-values query may fail; it then costs nothing, since the default falls back to the
  // minimum.
  KsAnswer defaults = object_->Property(kSetProcAmp, id, kDefaultValues, {}, kDefaultAnswer, {});
  auto word = [](const std::vector<uint8_t>& b, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  *steppingDelta = word(range.bytes, kDescription + kMembersHeader);
  *minimum = word(range.bytes, kDescription + kMembersHeader + 8);
  *maximum = word(range.bytes, kDescription + kMembersHeader + 12);
  *defaultValue = defaults.status >= 0 && defaults.bytes.size() >= kDefaultAnswer - 4
                      ? word(defaults.bytes, kDescription + kMembersHeader)
                      : *minimum;
  // The driver's get says which control modes the setting has.
  std::vector<uint8_t> s(kProcAmpSize, 0);
  HRESULT hr = Request(kSetProcAmp, id, false, &s);
  // The get answer's word at 32 is preferred, then the one at 28; with neither, or a failed get,
  // manual control is reported.
  const uint32_t caps = SUCCEEDED(hr) ? (Word(s, 32) != 0 ? Word(s, 32) : Word(s, 28)) : 0;
  *capsFlags = caps != 0 ? static_cast<LONG>(caps) : VideoProcAmp_Flags_Manual;
  return S_OK;
}

HRESULT CKsProcAmp::Set(LONG property, LONG value, LONG flags) {
  if (property < VideoProcAmp_Brightness || property > VideoProcAmp_Gain) return E_INVALIDARG;
  // Flags must be exactly manual or exactly auto; a combination of the two is refused.
  if (flags != VideoProcAmp_Flags_Manual && flags != VideoProcAmp_Flags_Auto) return E_INVALIDARG;
  std::vector<uint8_t> s(kProcAmpSize, 0);
  PutWord(&s, 24, static_cast<uint32_t>(value));
  PutWord(&s, 28, static_cast<uint32_t>(flags));
  return Request(kSetProcAmp, static_cast<uint32_t>(property), true, &s);
}

HRESULT CKsProcAmp::Get(LONG property, LONG* value, LONG* flags) {
  if (value == nullptr || flags == nullptr) return E_POINTER;
  if (property < VideoProcAmp_Brightness || property > VideoProcAmp_Gain) return E_INVALIDARG;
  std::vector<uint8_t> s(kProcAmpSize, 0);
  HRESULT hr = Request(kSetProcAmp, static_cast<uint32_t>(property), false, &s);
  if (FAILED(hr)) return hr;
  *value = static_cast<LONG>(Word(s, 24));
  // Reads the words in the opposite order to GetRange: 28 first, then 32, then manual control when
  // both are 0.
  const uint32_t f = Word(s, 28) != 0 ? Word(s, 28) : Word(s, 32);
  *flags = f != 0 ? static_cast<LONG>(f) : VideoProcAmp_Flags_Manual;
  return S_OK;
}

}  // namespace ksproxy
