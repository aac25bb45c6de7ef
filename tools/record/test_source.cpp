// The recorder's test-pattern source.
#include "tools/record/test_source.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace record {
namespace {

// Indexes into paceTime_ and paceEnded_, and which kind of stream a pin makes.
constexpr int kVideo = 0;
constexpr int kAudio = 1;
// Pictures the sound waits for before its first sample; see Pace.
constexpr int64_t kPicturesBeforeSound = 13;
// Requests the pin sends its worker thread through CallWorker.
constexpr DWORD kStart = 1;
constexpr DWORD kExit = 2;

// The steady clock in 100 ns units, the REFERENCE_TIME unit, so pacing deadlines compare directly
// with sample times.
int64_t Now100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// One period of the tone: 1 kHz on the left, 1.5 kHz on the right (96
// samples hold a whole number of both). Each second begins with a short
// silence, which marks where the second lies in a recording.
struct ToneTable {
  // Interleaved left and right values at amplitude 8000 of the 16-bit range.
  static constexpr int kPeriod = 96;
  int16_t samples[kPeriod * 2];
  ToneTable() {
    for (int i = 0; i < kPeriod; ++i) {
      samples[2 * i] =
          static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 1000.0 * i / kAudioRate)));
      samples[2 * i + 1] =
          static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 1500.0 * i / kAudioRate)));
    }
  }
};
const ToneTable kTone;

}  // namespace

LONG PatternHeight(bool pal) {
  return pal ? 576 : 480;
}

// PAL pictures are 400,000 units apart. An NTSC picture lasts 10,010,000/30,000 units, and the
// +15,000 rounds to the nearest unit: picture 1 starts at 333,667 and picture 3 at exactly
// 1,001,000.
REFERENCE_TIME PictureTime(bool pal, int64_t k) {
  return pal ? k * 400'000 : (k * 10'000'000 * 1001 + 15'000) / 30'000;
}

// Turns a cut time into a picture count. PAL: t = 400,000 gives 1 and t = 400,001 gives 2. NTSC: t
// = 1,001,000 gives 3.
int64_t PicturesBefore(bool pal, REFERENCE_TIME t) {
  // The pictures whose start lies before t: t / period, rounded up.
  return pal ? (t + 399'999) / 400'000 : (t * 30'000 + 10'010'000'000 - 1) / 10'010'000'000;
}

REFERENCE_TIME SampleTime(int64_t sample) {
  return sample * 10'000'000 / kAudioRate;
}

// YUY2 takes two bytes a pixel. The NTSC AvgTimePerFrame is the 333,666.67-unit period rounded to
// the nearest unit.
CMediaType PatternVideoType(bool pal) {
  const LONG height = PatternHeight(pal);
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_YUY2);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = pal ? 400'000 : 333'667;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = kPatternWidth;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = 0x32595559;  // 'YUY2'
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(kPatternWidth * height * 2);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
  mt.SetSampleSize(vih.bmiHeader.biSizeImage);
  return mt;
}

// 16-bit stereo PCM: one frame is 4 bytes, which is also the sample size given.
CMediaType PatternAudioType() {
  CMediaType mt(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = kAudioRate;
  wfx.wBitsPerSample = 16;
  wfx.nBlockAlign = 4;
  wfx.nAvgBytesPerSec = kAudioRate * 4;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
  mt.SetSampleSize(4);
  return mt;
}

// The picture pans right by 4 pixels a picture over a strip of gradients
// and bars that repeats every `period_` pixels; a box moves down the left.
PatternPainter::PatternPainter(LONG height) : height_(height), period_(256) {
  const LONG w = kPatternWidth + period_;
  strip_.resize(static_cast<size_t>(w) * 2 * static_cast<size_t>(height));
  for (LONG y = 0; y < height; ++y) {
    BYTE* line = strip_.data() + static_cast<size_t>(y) * w * 2;
    for (LONG x = 0; x < w; x += 2) {
      const LONG px = x % period_;
      const bool bar = (px / 32) % 4 == 0;
      const auto luma = [&](LONG p) {
        return static_cast<BYTE>(bar ? 200 : 40 + ((p % period_) * 120 / period_) + (y * 40 / height));
      };
      line[2 * x] = luma(x);
      line[2 * x + 1] = static_cast<BYTE>(128 + (px * 64 / period_) - 32);
      line[2 * x + 2] = luma(x + 1);
      line[2 * x + 3] = static_cast<BYTE>(128 + (y * 64 / height) - 32);
    }
  }
}

// Each row is copied from the strip at `shift`, so the pan repeats every 64 pictures (256 / 4).
// The 64-by-64 box spans x 64 to 127 and moves down 3 lines a picture, wrapping at height_ - 64.
void PatternPainter::Paint(BYTE* data, int64_t k) const {
  const LONG w = kPatternWidth + period_;
  const LONG shift = static_cast<LONG>((k * 4) % period_);
  const LONG boxY = static_cast<LONG>((k * 3) % (height_ - 64));
  for (LONG y = 0; y < height_; ++y) {
    BYTE* out = data + static_cast<size_t>(y) * kPatternWidth * 2;
    std::memcpy(out, strip_.data() + (static_cast<size_t>(y) * w + static_cast<size_t>(shift)) * 2,
                static_cast<size_t>(kPatternWidth) * 2);
    if (y >= boxY && y < boxY + 64) {
      for (LONG x = 64; x < 128; x += 2) {
        out[2 * x] = out[2 * x + 2] = 235;
        out[2 * x + 1] = 90;
        out[2 * x + 3] = 240;
      }
    }
  }
}

// `first` is the absolute frame index, so both the silent gap at the start of each second and the
// tone's phase come out the same whatever the buffer sizes.
void PaintTone(int16_t* data, int64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    const int64_t k = first + i;
    if (k % kAudioRate < kToneGapSamples) {
      data[2 * i] = data[2 * i + 1] = 0;
      continue;
    }
    const auto at = static_cast<size_t>(k % ToneTable::kPeriod) * 2;
    data[2 * i] = kTone.samples[at];
    data[2 * i + 1] = kTone.samples[at + 1];
  }
}

// ---------------------------------------------------------------------------
class CPatternPin final : public CBaseOutputPin, public CAMThread {
 public:
  CPatternPin(CTestPatternSource* source, HRESULT* phr, int kind)
      : CBaseOutputPin("pattern pin", source, &source->lock_, phr, kind == kVideo ? u"Video" : u"Audio"),
        source_(source),
        kind_(kind),
        painter_(PatternHeight(source->options_.pal)) {}

  // Only the major type and the subtype are compared; the format block is not.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    const CMediaType mine = Type();
    return mt->majortype == mine.majortype && mt->subtype == mine.subtype ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = Type();
    return S_OK;
  }
  // Six video buffers or sixteen audio ones; an allocator that grants smaller buffers than one
  // picture or one audio block fails the connection.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = kind_ == kVideo ? 6 : 16;
    request->cbBuffer = BufferBytes();
    if (request->cbAlign <= 0) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
  }
  // Waits until the worker has answered kStart, so Active returns only with the thread running.
  HRESULT Active() override {
    const HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (!Create()) return E_FAIL;
    return CallWorker(kStart) == 0 ? S_OK : E_FAIL;
  }
  HRESULT Inactive() override {
    // Decommitting first wakes a worker waiting for a buffer.
    const HRESULT hr = CBaseOutputPin::Inactive();
    // Inactive can come without a successful Active, so the thread is stopped only if it exists.
    if (ThreadExists()) {
      CallWorker(kExit);
      Close();
    }
    return hr;
  }

 protected:
  // Each pass first answers any pending request (kExit ends the thread). Once the stream has
  // ended, the worker only waits for requests. Otherwise it applies the cut, paces, fills one
  // buffer, timestamps it and delivers it. `index` counts buffers: one picture each for video,
  // kAudioFramesPerBuffer frames for audio.
  DWORD ThreadProc() override {
    if (GetRequest() != kStart) return 1;
    Reply(0);
    int64_t index = 0;
    bool producing = true;
    const bool pal = source_->options_.pal;
    const int64_t total = kind_ == kVideo ? source_->PictureCount() : source_->SampleCount();
    for (;;) {
      DWORD request;
      if (CheckRequest(&request)) {
        Reply(0);
        if (request == kExit) return 0;
      }
      if (!producing) {
        request = GetRequest();
        Reply(0);
        if (request == kExit) return 0;
        continue;
      }
      const int64_t first = kind_ == kVideo ? index : index * kAudioFramesPerBuffer;
      // A cut ends the stream at the time it names.
      const REFERENCE_TIME cut = source_->cut_.load();
      // With no cut (INT64_MAX, as ResetPacing sets) the whole count goes. With a cut, video keeps
      // the pictures that start before it, and audio the frames up to it rounded up: ceil(cut *
      // rate / 10,000,000).
      const int64_t until = cut == INT64_MAX ? total
                            : kind_ == kVideo
                                ? std::min(total, PicturesBefore(pal, cut))
                                : std::min<int64_t>(total, (cut * kAudioRate + 9'999'999) / 10'000'000);
      // End of stream is sent once; PinEnded frees the other stream from waiting on this one.
      if (first >= until) {
        DeliverEndOfStream();
        source_->PinEnded(kind_);
        producing = false;
        continue;
      }
      const REFERENCE_TIME start = kind_ == kVideo ? PictureTime(pal, first) : SampleTime(first);
      // False means a request came while waiting: it is answered here, and pacing is tried again
      // unless that request was kExit.
      if (!source_->Pace(kind_, start, this)) {
        Reply(0);
        if (GetRequestParam() == kExit) return 0;
        continue;
      }
      IMediaSample* sample = nullptr;
      // A failed buffer, as after Inactive has decommitted the allocator, stops production without
      // an end of stream.
      if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) {
        source_->PinEnded(kind_);
        producing = false;
        continue;
      }
      BYTE* data = nullptr;
      sample->GetPointer(&data);
      REFERENCE_TIME stop;
      int64_t count = 1;
      if (kind_ == kVideo) {
        painter_.Paint(data, first);
        sample->SetActualDataLength(BufferBytes());
        stop = PictureTime(pal, first + 1);
        // The field order flag is set only when the sample offers IMediaSample2.
        IMediaSample2* sample2 = nullptr;
        if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) {
          AM_SAMPLE2_PROPERTIES props{};
          sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
          props.dwTypeSpecificFlags = AM_VIDEO_FLAG_FIELD1FIRST;
          sample2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
          sample2->Release();
        }
      } else {
        // The last audio buffer may be short, capped at the frames left before `until`.
        count = std::min<int64_t>(kAudioFramesPerBuffer, until - first);
        PaintTone(reinterpret_cast<int16_t*>(data), first, static_cast<int>(count));
        sample->SetActualDataLength(static_cast<LONG>(count * 4));
        stop = SampleTime(first + count);
      }
      REFERENCE_TIME startTime = start;
      sample->SetTime(&startTime, &stop);
      const HRESULT hr = Deliver(sample);
      sample->Release();
      if (FAILED(hr)) {
        source_->PinEnded(kind_);
        producing = false;
        continue;
      }
      (kind_ == kVideo ? source_->pictures_ : source_->samples_) += count;
      int64_t none = 0;
      // Set once by whichever stream delivers first, in nanoseconds; ResetPacing puts it back to
      // 0.
      source_->firstWall_.compare_exchange_strong(none, Now100ns() * 100);
      ++index;
    }
  }

 private:
  CMediaType Type() const {
    return kind_ == kVideo ? PatternVideoType(source_->options_.pal) : PatternAudioType();
  }
  LONG BufferBytes() const {
    return kind_ == kVideo ? kPatternWidth * PatternHeight(source_->options_.pal) * 2
                           : kAudioFramesPerBuffer * 4;
  }

  CTestPatternSource* source_;
  int kind_;
  PatternPainter painter_;
};

// ---------------------------------------------------------------------------
CTestPatternSource* CTestPatternSource::Create(const PatternOptions& options) {
  // The caller gets the one reference taken here.
  auto* source = new CTestPatternSource(options);
  source->NonDelegatingAddRef();
  return source;
}

CTestPatternSource::CTestPatternSource(const PatternOptions& options)
    : CBaseFilter("Test pattern source", nullptr, &lock_, GUID_NULL), options_(options) {
  HRESULT hr = S_OK;
  // The pins are owned by the filter and deleted in its destructor.
  video_ = new CPatternPin(this, &hr, kVideo);
  audio_ = new CPatternPin(this, &hr, kAudio);
}

CTestPatternSource::~CTestPatternSource() {
  delete video_;
  delete audio_;
}

HRESULT CTestPatternSource::Pause() {
  CAutoLock lock(&lock_);
  // Only a pause from Stopped resets the counters, the cut and the clock, so each run starts from
  // media time zero.
  if (m_State == State_Stopped) ResetPacing();
  return CBaseFilter::Pause();
}

CBasePin* CTestPatternSource::GetPin(int index) {
  return index == 0 ? static_cast<CBasePin*>(video_) : index == 1 ? static_cast<CBasePin*>(audio_) : nullptr;
}

IPin* CTestPatternSource::VideoPin() {
  return video_;
}

IPin* CTestPatternSource::AudioPin() {
  return audio_;
}

int64_t CTestPatternSource::PictureCount() const {
  if (!options_.video) return 0;
  // The count is rounded: 10 s gives 300 NTSC pictures (299.7 rounded) or 250 PAL ones.
  const double rate = options_.pal ? 25.0 : 30000.0 / 1001.0;
  return static_cast<int64_t>(std::llround(options_.seconds * rate));
}

int64_t CTestPatternSource::SampleCount() const {
  return options_.audio ? static_cast<int64_t>(std::llround(options_.seconds * kAudioRate)) : 0;
}

// The time both streams have reached: the slower connected one. A stream that is off or
// unconnected is left out.
REFERENCE_TIME CTestPatternSource::MediaTime() const {
  const REFERENCE_TIME v = PictureTime(options_.pal, pictures_.load());
  const REFERENCE_TIME a = SampleTime(samples_.load());
  if (!options_.video || !video_->IsConnected()) return a;
  if (!options_.audio || !audio_->IsConnected()) return v;
  return std::min(v, a);
}

// The cut lies at the later of the two delivered times, so the stream that is behind catches up.
// Video at 2,002,000 (6 NTSC pictures) and audio at 1,900,000 give a cut at 2,002,000. The notify
// wakes pacing waits so they see it.
void CTestPatternSource::Cut() {
  const REFERENCE_TIME v =
      options_.video && video_->IsConnected() ? PictureTime(options_.pal, pictures_.load()) : 0;
  const REFERENCE_TIME a = options_.audio && audio_->IsConnected() ? SampleTime(samples_.load()) : 0;
  cut_ = std::max(v, a);
  std::lock_guard<std::mutex> lock(paceLock_);
  paceChanged_.notify_all();
}

void CTestPatternSource::ResetPacing() {
  std::lock_guard<std::mutex> lock(paceLock_);
  paceTime_[0] = paceTime_[1] = 0;
  // A stream that will not flow does not hold the other back.
  paceEnded_[kVideo] = !video_->IsConnected() || PictureCount() == 0;
  paceEnded_[kAudio] = !audio_->IsConnected() || SampleCount() == 0;
  clockStarted_ = false;
  pictures_ = 0;
  samples_ = 0;
  cut_ = INT64_MAX;
  firstWall_ = 0;
}

void CTestPatternSource::PinEnded(int pin) {
  std::lock_guard<std::mutex> lock(paceLock_);
  paceEnded_[pin] = true;
  paceChanged_.notify_all();
}

bool CTestPatternSource::Pace(int pin, REFERENCE_TIME time, CPatternPin* self) {
  // The pin's request event is polled during every wait, so a stop or exit interrupts pacing.
  HANDLE request = self->GetRequestHandle();
  std::unique_lock<std::mutex> lock(paceLock_);
  // The multiplexer takes audio only once the video encoder has coded its
  // first picture (the audio encoder drops what it refuses): the sound
  // waits until the encoder's input pool (2 M = 6 pictures) has let
  // pictures through, or the picture has ended (its end goes through the
  // encoder whole), so a recording of any length has its sound.
  while (pin == kAudio && time == 0 && !paceEnded_[kVideo] && pictures_.load() < kPicturesBeforeSound) {
    // Waits at most 20 ms under the lock, then checks the request event with the lock released.
    paceChanged_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    const bool asked = WaitForSingleObject(request, 0) == WAIT_OBJECT_0;
    lock.lock();
    if (asked) return false;
  }
  paceTime_[pin] = time;
  paceChanged_.notify_all();
  // The first half second goes at the wall clock's pace even as fast as
  // possible: the multiplexer takes no audio before the first picture is
  // coded, and a capture's audio does not run ahead of that picture by more
  // than the encoder's latency at real pace.
  if (options_.realTime || time < kPacedStart) {
    if (!clockStarted_) {
      clockStarted_ = true;
      clockOrigin_ = Now100ns();
    }
    const int64_t due = clockOrigin_ + time;
    lock.unlock();
    for (;;) {
      const int64_t wait = due - Now100ns();
      if (wait <= 0) return true;
      // The wait is rounded up to whole milliseconds plus one, so it is never zero while time is
      // still due.
      if (WaitForSingleObject(request, static_cast<DWORD>(wait / 10'000 + 1)) == WAIT_OBJECT_0) return false;
    }
  }
  // After the paced start, a stream may lead the other by kLockstepLead at most, and runs freely
  // once the other has ended.
  const int other = 1 - pin;
  for (;;) {
    if (paceEnded_[other] || time <= paceTime_[other] + kLockstepLead) return true;
    paceChanged_.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    const bool asked = WaitForSingleObject(request, 0) == WAIT_OBJECT_0;
    lock.lock();
    if (asked) return false;
  }
}

}  // namespace record
