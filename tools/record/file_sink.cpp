// The recorder's file writer.
#include "tools/record/file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace record {

// ---------------------------------------------------------------------------
// Presentation times
// ---------------------------------------------------------------------------
void ProgramStreamTimes::AddPack(const uint8_t* p, size_t length, int64_t packAt) {
  // A pack header (MPEG-2: 14 bytes and its stuffing), then a system header
  // or PES packets, each with its length.
  if (length < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40) return;
  // The MPEG-2 pack header is 14 bytes, and the low three bits of its last byte give the count of
  // stuffing bytes after it.
  size_t at = 14 + (p[13] & 7);
  while (at + 6 <= length && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
    const uint8_t id = p[at + 3];
    // The PES length field counts the bytes after its 6-byte prefix, so a field of 0x0070 makes
    // the packet 118 bytes.
    const size_t size = 6 + (size_t(p[at + 4]) << 8 | p[at + 5]);
    // Stream ids 0xE0 to 0xEF are video and 0xC0 to 0xDF are audio. Other packets, such as the
    // system header, are only skipped over.
    Stream* s = (id & 0xF0) == 0xE0 ? &video_ : (id & 0xE0) == 0xC0 ? &audio_ : nullptr;
    // The packet must carry the MPEG-2 '10' marker and the PTS flag, and all five PTS bytes must
    // lie inside the pack.
    if (s != nullptr && at + 14 <= length && (p[at + 6] & 0xC0) == 0x80 && (p[at + 7] & 0x80) != 0) {
      const uint8_t* t = p + at + 9;
      // The 33-bit PTS is spread over five bytes with marker bits in between, and those bits are
      // masked out here.
      const int64_t pts = (int64_t(t[0] & 0x0E) << 29) | int64_t(t[1]) << 22 | int64_t(t[2] & 0xFE) << 14 |
                          int64_t(t[3]) << 7 | t[4] >> 1;
      if (!s->seen) {
        s->seen = true;
        s->first = s->complete = pts;
      } else if (s->pending >= 0) {
        // A new access unit starts: the one before is whole. Pictures come
        // in coding order, so the latest time known whole is the greatest.
        s->complete = std::max(s->complete, s->pending);
      }
      s->first = std::min(s->first, pts);
      s->pending = pts;
      // Offset of the pack where the latest video packet with a time began. Truncating there drops
      // a picture whose data may be cut off.
      if (s == &video_) lastPictureAt_ = packAt;
    }
    at += size;
  }
}

double ProgramStreamTimes::SecondsHeld() const {
  // From the recording's start (the earlier stream's) to where both streams
  // are whole.
  int64_t first = INT64_MAX, complete = INT64_MAX;
  for (const Stream* s : {&video_, &audio_}) {
    if (!s->seen) continue;
    first = std::min(first, s->first);
    complete = std::min(complete, s->complete);
  }
  // In the test's stream, video is whole to 55800 and audio to 48240, both starting at 45000. The
  // smaller complete time gives (48240 - 45000) / 90000 = 0.036 s.
  return first == INT64_MAX ? 0.0 : double(std::max<int64_t>(complete - first, 0)) / 90000.0;
}

// ---------------------------------------------------------------------------
// Sink
// ---------------------------------------------------------------------------
class CFileSinkPin final : public CBaseInputPin {
 public:
  CFileSinkPin(CFileSink* sink, HRESULT* phr)
      : CBaseInputPin("file sink pin", sink, &sink->lock_, phr, u"Input"), sink_(sink) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    // Only byte-stream samples are accepted, which is what the multiplexer's program stream is
    // written as.
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT Receive(IMediaSample* sample) override {
    // receiveLock_ makes writes exclusive with CutToWholePictures, Keep, KeepPartial and Discard,
    // so the file is never cut or kept in the middle of a write.
    CAutoLock lock(&sink_->receiveLock_);
    const HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    return sink_->Write(sample);
  }
  HRESULT EndOfStream() override {
    CAutoLock lock(&sink_->receiveLock_);
    // An end that arrives while stopped or flushing is dropped, not reported.
    if (IsStopped() || IsFlushing()) return S_OK;
    sink_->EndOfStream();
    return S_OK;
  }

 private:
  CFileSink* sink_;
};

CFileSink* CFileSink::Create(const std::string& path, std::string* reason) {
  auto* sink = new CFileSink();
  // Before the first AddRef the object is deleted directly, and NonDelegatingAddRef below gives
  // the caller its one reference.
  if (!sink->file_.Open(path)) {
    if (reason != nullptr) *reason = sink->file_.Reason();
    delete sink;
    return nullptr;
  }
  sink->NonDelegatingAddRef();
  return sink;
}

CFileSink::CFileSink() : CBaseFilter("File sink", nullptr, &lock_, GUID_NULL) {
  HRESULT hr = S_OK;
  pin_ = new CFileSinkPin(this, &hr);
}

CFileSink::~CFileSink() {
  file_.Discard();
  delete pin_;
}

CBasePin* CFileSink::GetPin(int index) {
  return index == 0 ? pin_ : nullptr;
}

IPin* CFileSink::InputPin() {
  return pin_;
}

HRESULT CFileSink::Write(IMediaSample* sample) {
  if (failed_) return E_FAIL;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data))) return E_POINTER;
  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  // The size before the write is both the pack's offset for AddPack and the limit for the
  // cut-back. A pack that fails is therefore never recorded in times_.
  const int64_t before = file_.Bytes();
  if (!file_.Write(data, static_cast<size_t>(length))) {
    // The file ends with the last whole picture (or, without pictures, the
    // last whole pack).
    file_.Truncate(WholePicturesEnd(before));
    // Once failed_ is set, every later sample is refused with E_FAIL.
    failed_ = true;
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    return E_FAIL;
  }
  {
    // timesLock_ protects times_ against SecondsHeld and WholePicturesEnd, which take the same
    // mutex from outside the receive path.
    std::lock_guard<std::mutex> lock(timesLock_);
    times_.AddPack(data, static_cast<size_t>(length), before);
  }
  bytes_ = file_.Bytes();
  return S_OK;
}

std::string CFileSink::FailureReason() const {
  return file_.Reason();
}

double CFileSink::SecondsHeld() const {
  std::lock_guard<std::mutex> lock(timesLock_);
  return times_.SecondsHeld();
}

void CFileSink::EndOfStream() {
  CAutoLock lock(&lock_);
  // An end reached while paused is kept in endPending_ and posted as EC_COMPLETE by Run once the
  // graph runs.
  if (m_State == State_Running) {
    ended_ = true;
    NotifyEvent(EC_COMPLETE, S_OK, 0);
  } else {
    endPending_ = true;
  }
}

HRESULT CFileSink::Run(REFERENCE_TIME start) {
  CAutoLock lock(&lock_);
  const HRESULT hr = CBaseFilter::Run(start);
  if (SUCCEEDED(hr) && endPending_) {
    endPending_ = false;
    ended_ = true;
    NotifyEvent(EC_COMPLETE, S_OK, 0);
  }
  return hr;
}

HRESULT CFileSink::Stop() {
  CAutoLock lock(&lock_);
  // Stopping drops a pending end, so a later Run does not report a completion left over from the
  // run before.
  endPending_ = false;
  return CBaseFilter::Stop();
}

int64_t CFileSink::WholePicturesEnd(int64_t limit) const {
  std::lock_guard<std::mutex> lock(timesLock_);
  // Without pictures the file keeps `limit` bytes. Otherwise it is cut to the earlier of `limit`
  // and the last picture's pack.
  return times_.LastPictureAt() >= 0 ? std::min(limit, times_.LastPictureAt()) : limit;
}

void CFileSink::CutToWholePictures() {
  CAutoLock lock(&receiveLock_);
  if (failed_ || ended_) return;  // a failed write has cut it already; an ended stream is whole
  const int64_t end = WholePicturesEnd(file_.Bytes());
  if (end == file_.Bytes()) return;
  // A truncation that fails marks the sink failed, so later samples are refused.
  if (!file_.Truncate(end)) failed_ = true;
  bytes_ = file_.Bytes();
}

bool CFileSink::Keep() {
  CAutoLock lock(&receiveLock_);
  if (file_.Keep()) return true;
  // A failed Keep also marks the sink failed, so FailureReason() and WriteFailed() report it.
  failed_ = true;
  return false;
}

bool CFileSink::KeepPartial(std::string* keptAs) {
  CAutoLock lock(&receiveLock_);
  return file_.KeepPartial(keptAs);
}

void CFileSink::Discard() {
  CAutoLock lock(&receiveLock_);
  file_.Discard();
}

}  // namespace record
