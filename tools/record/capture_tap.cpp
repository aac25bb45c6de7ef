// The recording cut out of the card's capture streams.
#include "tools/record/capture_tap.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/dshow/media_formats.h"
#include "tools/record/mux_gate.h"

namespace record {
namespace {

// The tap accepts audio only at this rate, 16-bit and stereo (CheckInputType), and converts
// between frames and 100 ns units with it: 48 000 frames are 10 000 000 units.
constexpr LONG kAudioRate = 48000;
// Audio buffers that start further than this from where the last one ended
// mark a loss; closer, the sample count carries on (the card's times are
// rounded to 100 ns).
constexpr REFERENCE_TIME kAudioSlack = 5000;  // 0.5 ms
// Pictures kept while the audio's start is awaited.
constexpr size_t kMaxPendingPictures = 90;
// Audio buffers kept while the start is awaited or while audio waits for the video encoder; past
// this, the oldest are dropped first.
constexpr size_t kMaxPendingAudio = 400;
// The multiplexer takes audio only once the video encoder has coded its
// first picture (the audio encoder drops what it refuses). Without a word
// from the multiplexer (SetMultiplexStarted): the encoder's input pool holds
// 2 M = 6 pictures and a delivery waits for a free one, so once this many
// went in, the first has come out. The audio is kept until then and goes on
// from the recording's start.
constexpr int64_t kPicturesBeforeAudio = 13;

// Monotonic nanoseconds, used only for the arrival and first-delivery stamps.
int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Timeline
// ---------------------------------------------------------------------------
CTapTimeline::CTapTimeline(REFERENCE_TIME length) : length_(length) {}

// A stream that is not expected counts as ended and is left out of the media time, the cut and the
// choice of the start.
void CTapTimeline::Expect(TapStream stream, bool expected) {
  expected_[static_cast<int>(stream)] = expected;
}

// True for a stream that is not expected, so callers need not check whether it takes part.
bool CTapTimeline::StreamEnded(TapStream stream) const {
  const int s = static_cast<int>(stream);
  std::lock_guard<std::mutex> lock(lock_);
  return !expected_[s] || ended_[s];
}

TapCounts CTapTimeline::Counts(TapStream stream) const {
  std::lock_guard<std::mutex> lock(lock_);
  return counts_[static_cast<int>(stream)];
}

// With no stream expected, the loop finds nothing open and the recording counts as ended.
bool CTapTimeline::Ended() const {
  std::lock_guard<std::mutex> lock(lock_);
  for (int s = 0; s < 2; ++s) {
    if (expected_[s] && !ended_[s]) return false;
  }
  return true;
}

// Returns how far every expected stream has reached: the smallest mediaEnd. For example, video at
// 400 000 and audio at 350 000 give 350 000. The -1 marks that no stream has been seen yet, and
// the result is 0 when no stream is expected.
REFERENCE_TIME CTapTimeline::MediaTime() const {
  std::lock_guard<std::mutex> lock(lock_);
  REFERENCE_TIME t = -1;
  for (int s = 0; s < 2; ++s) {
    if (!expected_[s]) continue;
    t = t < 0 ? counts_[s].mediaEnd : std::min(t, counts_[s].mediaEnd);
  }
  return std::max<REFERENCE_TIME>(t, 0);
}

// Shortens the length to the furthest point any expected stream has reached, never lengthening it.
// Emit compares each later sample with length_, so once a stream's samples reach that point, the
// stream ends.
void CTapTimeline::Cut() {
  std::lock_guard<std::mutex> lock(lock_);
  REFERENCE_TIME at = 0;
  for (int s = 0; s < 2; ++s)
    if (expected_[s]) at = std::max(at, counts_[s].mediaEnd);
  length_ = std::min(length_, at);
}

bool CTapTimeline::NoSignal() const {
  std::lock_guard<std::mutex> lock(lock_);
  return noSignal_;
}

// Clears the per-run state only; the length, the expected streams and the settings the tap reads
// (gate, gap filling, sound wait) are kept.
void CTapTimeline::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  videoDelivered_ = false;
  silence_ = 0;
  soundSeen_ = false;
  noSignal_ = false;
  firstDeliveryWall_ = 0;
  for (int s = 0; s < 2; ++s) {
    first_[s] = false;
    firstStart_[s] = 0;
    pending_[s].clear();
    counts_[s] = TapCounts{};
    ended_[s] = false;
    nextStart_[s] = 0;
    lastStart_[s] = 0;
    received_[s] = 0;
  }
  originSet_ = false;
  origin_ = 0;
}

// ---------------------------------------------------------------------------
// Tap
// ---------------------------------------------------------------------------
CCaptureTap* CCaptureTap::Create(TapStream stream, CTapTimeline* timeline) {
  // The caller owns the one reference taken here.
  auto* tap = new CCaptureTap(stream, timeline);
  tap->NonDelegatingAddRef();
  return tap;
}

// The name depends on the stream; there is no outer unknown and the class id is GUID_NULL.
CCaptureTap::CCaptureTap(TapStream stream, CTapTimeline* timeline)
    : CTransformFilter(stream == TapStream::Video ? "video tap" : "audio tap", nullptr, GUID_NULL),
      stream_(stream),
      timeline_(timeline) {}

// In the transform base class, pin 0 is the input and pin 1 is the output.
IPin* CCaptureTap::Input() {
  return GetPin(0);
}
IPin* CCaptureTap::Output() {
  return GetPin(1);
}

// For video, a positive AvgTimePerFrame becomes the picture time that Receive and Emit use; a zero
// keeps the earlier value. For audio, only the layout that BytesPerFrame assumes is accepted.
HRESULT CCaptureTap::CheckInputType(const CMediaType* mt) {
  if (stream_ == TapStream::Video) {
    if (*mt->Type() != MEDIATYPE_Video || *mt->FormatType() != FORMAT_VideoInfo)
      return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
    if (vih == nullptr || mt->FormatLength() < sizeof(VIDEOINFOHEADER)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (vih->AvgTimePerFrame > 0) pictureTime_ = vih->AvgTimePerFrame;
    return S_OK;
  }
  if (*mt->Type() != MEDIATYPE_Audio || *mt->FormatType() != FORMAT_WaveFormatEx)
    return VFW_E_TYPE_NOT_ACCEPTED;
  const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->Format());
  if (wf == nullptr || wf->nSamplesPerSec != kAudioRate || wf->wBitsPerSample != 16 || wf->nChannels != 2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// A pass-through: the output type must equal the input type.
HRESULT CCaptureTap::CheckTransform(const CMediaType* in, const CMediaType* out) {
  return *in == *out ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers exactly one type, the input's current one, so the output can connect only after the input
// has.
HRESULT CCaptureTap::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  if (m_pInput == nullptr || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
  *mt = m_pInput->CurrentMediaType();
  return S_OK;
}

// Video buffers hold one picture; without biSizeImage, the size assumes 2 bytes per pixel (720×576
// gives 829 440). There are at least 4 buffers, and the call fails if the allocator grants less
// than one picture or capture buffer.
HRESULT CCaptureTap::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  LONG size = 0;
  const CMediaType& mt = m_pInput->CurrentMediaType();
  if (stream_ == TapStream::Video) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    size = static_cast<LONG>(vih->bmiHeader.biSizeImage);
    if (size == 0) size = vih->bmiHeader.biWidth * std::abs(vih->bmiHeader.biHeight) * 2;
  } else {
    // A capture buffer of audio (the card's are a few thousand bytes).
    size = 64 * 1024;
  }
  request->cBuffers = std::max<LONG>(request->cBuffers, 4);
  request->cbBuffer = std::max(request->cbBuffer, size);
  if (request->cbAlign == 0) request->cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer >= size ? S_OK : E_FAIL;
}

// Each run may end again and starts with no remembered picture; only gated audio runs a delivery
// thread.
HRESULT CCaptureTap::StartStreaming() {
  endSent_ = false;
  lastPicture_.clear();
  if (Gated()) {
    quit_ = false;
    jobs_.clear();
    worker_ = std::thread([this] { DeliverJobs(); });
  }
  return S_OK;
}

// quit_ is set under jobLock_ so the worker's wait sees it; the worker then returns without
// delivering the jobs still queued.
HRESULT CCaptureTap::StopStreaming() {
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(jobLock_);
      quit_ = true;
    }
    jobReady_.notify_all();
    worker_.join();
  }
  return S_OK;
}

// Only audio is gated, and only when the timeline has a multiplexer gate.
bool CCaptureTap::Gated() const {
  return stream_ == TapStream::Audio && timeline_->gate_ != nullptr;
}

// The worker thread for gated audio: each delivery runs between EnterAudio and LeaveAudio. An
// end-of-stream job delivers the end, calls EndAudio and ends the thread.
void CCaptureTap::DeliverJobs() {
  CMuxGate* gate = timeline_->gate_;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(jobLock_);
      jobReady_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    gate->EnterAudio();
    if (job.endOfStream) {
      m_pOutput->DeliverEndOfStream();
      gate->LeaveAudio();
      gate->EndAudio();
      return;
    }
    DeliverNow(job.data.data(), static_cast<LONG>(job.data.size()), job.start, job.end, job.typeFlags,
               job.discontinuity);
    gate->LeaveAudio();
  }
}

int CCaptureTap::BytesPerFrame() const {
  return 4;  // 16-bit stereo
}

// Audio duration comes from the byte count: 3840 bytes are 960 frames, which is 200 000 units (20
// ms).
REFERENCE_TIME CCaptureTap::SampleDuration(LONG length) const {
  if (stream_ == TapStream::Video) return pictureTime_;
  return static_cast<REFERENCE_TIME>(length / BytesPerFrame()) * 10'000'000 / kAudioRate;
}

HRESULT CCaptureTap::EndOfStream() {
  // The card ended the stream (it stopped or went away): so does the
  // recording (the input pin holds the receive lock).
  return EndRecording();
}

// Runs once per streaming run. It marks the stream ended and drops its pending samples. Gated
// audio then queues the end behind the jobs already queued. Ungated, the end goes straight out;
// for video, videoDelivered_ is set, which stops audio from waiting in Receive, and the gate is
// told.
HRESULT CCaptureTap::EndRecording() {
  if (endSent_) return S_OK;
  endSent_ = true;
  {
    std::lock_guard<std::mutex> lock(timeline_->lock_);
    timeline_->ended_[static_cast<int>(stream_)] = true;
    timeline_->pending_[static_cast<int>(stream_)].clear();
  }
  if (Gated()) {
    // After the audio still queued, in the gate's order.
    timeline_->gate_->OfferAudio(INT64_MAX);
    {
      std::lock_guard<std::mutex> lock(jobLock_);
      Job end;
      end.endOfStream = true;
      jobs_.push_back(std::move(end));
    }
    jobReady_.notify_all();
    return S_OK;
  }
  const HRESULT hr = m_pOutput->DeliverEndOfStream();
  // The encoder has coded and handed on every picture: the multiplexer has
  // what it starts its clock with.
  if (stream_ == TapStream::Video) {
    {
      std::lock_guard<std::mutex> lock(timeline_->lock_);
      timeline_->videoDelivered_ = true;
    }
    if (timeline_->gate_ != nullptr) timeline_->gate_->EndVideo();
  }
  return hr;
}

// Each sample gets a usable time and is counted, then held until the recording's start is known
// (and, for audio, until the multiplexer can take it); after that everything held and the sample
// itself go to Emit.
HRESULT CCaptureTap::Receive(IMediaSample* sample) {
  if (endSent_) return S_FALSE;
  const int s = static_cast<int>(stream_);
  CTapTimeline& t = *timeline_;
  BYTE* data = nullptr;
  sample->GetPointer(&data);
  const LONG length = sample->GetActualDataLength();
  REFERENCE_TIME start = 0, end = 0;
  const HRESULT timed = sample->GetTime(&start, &end);
  const bool discontinuity = sample->IsDiscontinuity() == S_OK;
  const DWORD typeFlags = m_pInput->SampleProps().dwTypeSpecificFlags;
  t.lastArrivalWall_ = WallNs();

  std::deque<CTapTimeline::Pending> ready;
  bool keepCurrent = false;
  bool noSignal = false;
  {
    std::lock_guard<std::mutex> lock(t.lock_);
    // Before the first sound, all-zero audio buffers add up silence; once the silence reaches
    // soundWait_, the recording ends with no signal. The first buffer with any non-zero sample
    // stops this check.
    if (stream_ == TapStream::Audio && t.soundWait_ > 0 && !t.soundSeen_) {
      const auto* pcm = reinterpret_cast<const int16_t*>(data);
      const bool sound = data != nullptr && std::any_of(pcm, pcm + std::max<LONG>(length, 0) / 2,
                                                        [](int16_t x) { return x != 0; });
      if (!sound) {
        t.silence_ += SampleDuration(length);
        noSignal = t.noSignal_ = t.silence_ >= t.soundWait_;
      }
      t.soundSeen_ = sound;
    }
  }
  // EndRecording takes the timeline lock itself, so it is called after the lock is released.
  if (noSignal) {
    EndRecording();
    return S_FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(t.lock_);
    // Silent audio before the first sound is dropped, so the recording begins at the sound.
    if (stream_ == TapStream::Audio && t.soundWait_ > 0 && !t.soundSeen_) return S_OK;
    // A time that does not move on (a pin without a clock stamps 0) is no
    // time: the sample follows the one before.
    const bool moves = SUCCEEDED(timed) && (t.received_[s] == 0 || start > t.lastStart_[s]);
    if (!moves) {
      start = t.nextStart_[s];
      end = start + SampleDuration(length);
    } else if (timed == VFW_S_NO_STOP_TIME || end <= start) {
      end = start + SampleDuration(length);
    }
    t.lastStart_[s] = start;
    // Gaps longer than half a picture count as lost pictures, rounded: a gap of 800 000 with 400
    // 000 per picture adds (800 000 + 200 000) / 400 000 = 2.
    if (t.received_[s] > 0) {
      const REFERENCE_TIME gap = start - t.nextStart_[s];
      if (stream_ == TapStream::Video && gap > pictureTime_ / 2)
        t.counts_[s].lostPictures += (gap + pictureTime_ / 2) / pictureTime_;
    }
    // The first sample's discontinuity flag is not counted.
    if (discontinuity && t.received_[s] > 0) ++t.counts_[s].discontinuities;
    t.nextStart_[s] = end;
    ++t.received_[s];

    const int v = static_cast<int>(TapStream::Video), a = static_cast<int>(TapStream::Audio);
    // Without a gate, audio is held while video is expected and not yet fully delivered: until
    // multiplexStarted_ says so if it is set, or else until the video ends or kPicturesBeforeAudio
    // pictures have been counted.
    const bool audioWaits =
        stream_ == TapStream::Audio && t.gate_ == nullptr && t.expected_[v] && !t.videoDelivered_ &&
        (t.multiplexStarted_ ? !t.multiplexStarted_()
                             : !t.ended_[v] && t.counts_[v].pictures < kPicturesBeforeAudio);
    if (!t.originSet_ || audioWaits) {
      // Each stream's first start before the origin is recorded once, and anything held from
      // before is dropped.
      if (!t.originSet_ && !t.first_[s]) {
        t.first_[s] = true;
        t.firstStart_[s] = start;
        t.pending_[s].clear();
      }
      CTapTimeline::Pending p;
      p.data.assign(data, data + std::max<LONG>(length, 0));
      p.start = start;
      p.end = end;
      p.typeSpecificFlags = typeFlags;
      p.discontinuity = discontinuity;
      t.pending_[s].push_back(std::move(p));
      // The cap drops the oldest samples, so only the latest are held while waiting.
      const size_t cap = stream_ == TapStream::Video ? kMaxPendingPictures : kMaxPendingAudio;
      while (t.pending_[s].size() > cap) t.pending_[s].pop_front();
      // The start: where every expected stream has begun.
      if (t.originSet_) {
      } else if (t.expected_[v] && t.expected_[a]) {
        // The origin is the first held picture that starts no more than half a picture before the
        // audio's first start. For example, with audio starting at 1 000 000, 400 000 per picture
        // and pictures at 600 000 and 1 000 000, the limit is 800 000 and the origin is 1 000 000.
        // With no such picture yet, later pictures try again.
        if (t.first_[v] && t.first_[a]) {
          const REFERENCE_TIME audioStart = t.firstStart_[a];
          for (const CTapTimeline::Pending& picture : t.pending_[v]) {
            if (picture.start >= audioStart - pictureTime_ / 2) {
              t.origin_ = picture.start;
              t.originSet_ = true;
              break;
            }
          }
        }
      } else if (t.first_[s]) {
        // With one stream expected, that stream's first start is the origin.
        t.origin_ = t.firstStart_[s];
        t.originSet_ = true;
      }
      if (!t.originSet_ || audioWaits) return S_OK;
    } else {
      // Past the start and not waiting, the current sample is sent after anything still held;
      // otherwise it is already among the held samples.
      keepCurrent = true;
    }
    // Held samples are emitted outside the lock, in arrival order.
    ready.swap(t.pending_[s]);
  }
  // Emitting stops at the first result other than S_OK, such as the S_FALSE after the end.
  for (const CTapTimeline::Pending& p : ready) {
    const HRESULT hr = Emit(p.data.data(), static_cast<LONG>(p.data.size()), p.start, p.end,
                            p.typeSpecificFlags, p.discontinuity);
    if (hr != S_OK) return hr;
  }
  if (keepCurrent) return Emit(data, length, start, end, typeFlags, discontinuity);
  return S_OK;
}

// Emit turns card time into recording time (start minus origin) and trims to the length. Video
// drops pictures from before the start and can repeat the last picture over gaps; audio keeps a
// frame count and cuts buffers at both ends.
HRESULT CCaptureTap::Emit(const BYTE* data, LONG length, REFERENCE_TIME start, REFERENCE_TIME end,
                          DWORD typeFlags, bool discontinuity) {
  if (endSent_) return S_FALSE;
  const int s = static_cast<int>(stream_);
  CTapTimeline& t = *timeline_;
  REFERENCE_TIME outStart = 0, outEnd = 0;
  LONG offset = 0, bytes = length;
  bool emit = true;       // part of this sample belongs to the recording
  bool endAfter = false;  // the recording's end is reached with it
  int64_t repeats = 0;    // copies of the last picture that go before it
  REFERENCE_TIME repeatFrom = 0;
  {
    std::lock_guard<std::mutex> lock(t.lock_);
    const REFERENCE_TIME origin = t.origin_;
    TapCounts& c = t.counts_[s];
    if (stream_ == TapStream::Video) {
      outStart = start - origin;
      outEnd = end - origin;
      if (outStart < -pictureTime_ / 2) return S_OK;  // before the start
      // Filling a gap: with mediaEnd at 400 000, outStart at 1 200 000 and 400 000 per picture,
      // the gap of 800 000 is more than half a picture. Repeats = (800 000 + 200 000) / 400 000 =
      // 2, so copies go out at 400 000 and 800 000, and mediaEnd becomes 1 200 000.
      if (t.fillGaps_ && c.pictures > 0 && !lastPicture_.empty() &&
          outStart - c.mediaEnd > pictureTime_ / 2) {
        repeatFrom = c.mediaEnd;
        const REFERENCE_TIME until = std::min(outStart, t.length_);
        repeats = std::max<int64_t>(0, (until - repeatFrom + pictureTime_ / 2) / pictureTime_);
        c.pictures += repeats;
        c.repeatedPictures += repeats;
        c.mediaEnd = repeatFrom + repeats * pictureTime_;
      }
      // A picture that starts within half a picture of the length is not sent; it ends the stream.
      if (outStart >= t.length_ - pictureTime_ / 2) {
        emit = false;
        endAfter = true;
      } else {
        // A picture up to half a picture before the origin is kept and starts at 0.
        outStart = std::max<REFERENCE_TIME>(outStart, 0);
        ++c.pictures;
        c.mediaEnd = outEnd;
      }
    } else {
      const int bpf = BytesPerFrame();
      const int64_t frames = length / bpf;
      // The length in frames, rounded to the nearest: 10 s (100 000 000 units) gives 480 000.
      const int64_t total = (t.length_ * kAudioRate + 5'000'000) / 10'000'000;
      // Where this buffer's first frame lies in the recording: the count
      // carries on unless the card's time says a buffer was lost.
      const REFERENCE_TIME rel = start - origin;
      // Rounds to the nearest frame in both directions, since the start can lie before the origin.
      int64_t first = (rel * kAudioRate + (rel >= 0 ? 5'000'000 : -5'000'000)) / 10'000'000;
      if (c.audioFrames > 0 && std::llabs(rel - c.mediaEnd) <= kAudioSlack) first = c.audioFrames;
      // A forward jump counts as lost frames, capped at the recording's end.
      if (c.audioFrames > 0 && first > c.audioFrames)
        c.lostAudioFrames += std::min(first, total) - c.audioFrames;
      // Frames before the origin and after the end are cut. For example, first = -100 with 960
      // frames keeps 860 frames from byte 400, and they start at 0.
      const int64_t keepFrom = std::max<int64_t>(0, -first);
      const int64_t keepTo = std::min<int64_t>(frames, total - first);
      endAfter = first + frames >= total;
      // A buffer with nothing to keep is dropped, unless it reaches the end, which ends the
      // stream.
      if (keepTo <= keepFrom) {
        emit = false;
        if (!endAfter) return S_OK;
      } else {
        offset = static_cast<LONG>(keepFrom * bpf);
        bytes = static_cast<LONG>((keepTo - keepFrom) * bpf);
        outStart = (first + keepFrom) * 10'000'000 / kAudioRate;
        outEnd = (first + keepTo) * 10'000'000 / kAudioRate;
        c.audioFrames = first + keepTo;
        c.mediaEnd = outEnd;
      }
    }
  }
  // The repeated copies go out before the new picture, with its last flags and no discontinuity.
  for (int64_t k = 0; k < repeats; ++k) {
    const REFERENCE_TIME start = repeatFrom + k * pictureTime_;
    const HRESULT hr = Deliver(lastPicture_.data(), static_cast<LONG>(lastPicture_.size()), start,
                               start + pictureTime_, lastTypeFlags_, false);
    if (hr != S_OK) return hr;
  }
  if (emit) {
    // The picture is kept only when gaps are filled, for later repeats.
    if (stream_ == TapStream::Video && timeline_->fillGaps_) {
      lastPicture_.assign(data + offset, data + offset + bytes);
      lastTypeFlags_ = typeFlags;
    }
    const HRESULT hr = Deliver(data + offset, bytes, outStart, outEnd, typeFlags, discontinuity);
    if (hr != S_OK) return hr;
  }
  // S_FALSE tells Receive, and through it the card, that this stream is done.
  if (endAfter) {
    EndRecording();
    return S_FALSE;
  }
  return S_OK;
}

// The first delivery of either stream stamps the wall time once; the exchange succeeds only while
// the stamp is 0. Gated audio announces its start to the gate and is queued for the worker, so the
// downstream result never comes back to the caller.
HRESULT CCaptureTap::Deliver(const BYTE* data, LONG bytes, REFERENCE_TIME start, REFERENCE_TIME end,
                             DWORD typeFlags, bool discontinuity) {
  int64_t none = 0;
  timeline_->firstDeliveryWall_.compare_exchange_strong(none, WallNs());
  if (Gated()) {
    timeline_->gate_->OfferAudio(start);
    {
      std::lock_guard<std::mutex> lock(jobLock_);
      Job job;
      job.data.assign(data, data + std::max<LONG>(bytes, 0));
      job.start = start;
      job.end = end;
      job.typeFlags = typeFlags;
      job.discontinuity = discontinuity;
      jobs_.push_back(std::move(job));
    }
    jobReady_.notify_all();
    return S_OK;
  }
  return DeliverNow(data, bytes, start, end, typeFlags, discontinuity);
}

// Copies into a downstream buffer and marks every sample a sync point and not preroll; the type
// flags are set through IMediaSample2 only when non-zero.
HRESULT CCaptureTap::DeliverNow(const BYTE* data, LONG bytes, REFERENCE_TIME start, REFERENCE_TIME end,
                                DWORD typeFlags, bool discontinuity) {
  timeline_->lastArrivalWall_ = WallNs();
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* dest = nullptr;
  out->GetPointer(&dest);
  // A buffer smaller than the data gets only as much as fits.
  bytes = std::min<LONG>(bytes, out->GetSize());
  std::memcpy(dest, data, static_cast<size_t>(bytes));
  out->SetActualDataLength(bytes);
  out->SetTime(&start, &end);
  out->SetSyncPoint(TRUE);
  out->SetDiscontinuity(discontinuity);
  out->SetPreroll(FALSE);
  if (typeFlags != 0) {
    IMediaSample2* out2 = nullptr;
    if (SUCCEEDED(out->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&out2)))) {
      AM_SAMPLE2_PROPERTIES props{};
      if (SUCCEEDED(out2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
        props.dwTypeSpecificFlags = typeFlags;
        out2->SetProperties(sizeof props, reinterpret_cast<const BYTE*>(&props));
      }
      out2->Release();
    }
  }
  hr = m_pOutput->Deliver(out);
  // The reference from GetDeliveryBuffer is released whether or not the delivery succeeded.
  out->Release();
  return hr;
}

}  // namespace record
