#include "tools/record/mux_gate.h"

#include <algorithm>

namespace record {

CMuxGate* CMuxGate::Create(REFCLSID clsid, HRESULT* hr) {
  auto* gate = new CMuxGate();
  *hr = CoCreateInstance(clsid, gate->Identity(), CLSCTX_INPROC_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&gate->inner_));
  if (SUCCEEDED(*hr)) {
    *hr = gate->inner_->QueryInterface(IID_IQuorMceSyncControl, reinterpret_cast<void**>(&gate->sync_));
    // The interface an aggregated object hands its aggregate counts on the
    // aggregate: the gate must not hold itself alive.
    if (SUCCEEDED(*hr)) gate->Release();
  }
  if (FAILED(*hr) || gate->sync_ == nullptr) {
    if (SUCCEEDED(*hr)) *hr = E_NOINTERFACE;
    gate->Release();
    return nullptr;
  }
  return gate;
}

CMuxGate::~CMuxGate() {
  // The aggregate's count stands still while its inner parts go.
  references_ = 1;
  if (sync_ != nullptr) {
    AddRef();
    sync_->Release();
  }
  if (inner_ != nullptr) inner_->Release();
}

IBaseFilter* CMuxGate::Filter() {
  IBaseFilter* filter = nullptr;
  QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  return filter;
}

HRESULT CMuxGate::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IQuorMceSyncControl) {
    *object = static_cast<IQuorMceSyncControl*>(this);
    AddRef();
    return S_OK;
  }
  if (inner_ == nullptr) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  return inner_->QueryInterface(riid, object);
}

ULONG CMuxGate::AddRef() {
  return ++references_;
}

ULONG CMuxGate::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

void CMuxGate::Expect(bool video, bool audio) {
  std::lock_guard<std::mutex> lock(lock_);
  videoEnded_ = !video;
  audioEnded_ = !audio;
}

bool CMuxGate::VideoMayGo(REFERENCE_TIME time) const {
  if (holder_ != Side::None) return false;
  if (audio_.empty()) return audioEnded_;
  // Audio due before the picture goes first; at equal times the picture.
  const REFERENCE_TIME next = audio_.front();
  return next == INT64_MAX || next + kAudioLag >= time;
}

bool CMuxGate::AudioMayGo() const {
  if (holder_ != Side::None || audio_.empty()) return false;
  if (videoEnded_) return true;
  // The video side's next report (the one waiting, else one no earlier
  // than the latest) comes after this buffer.
  const REFERENCE_TIME next = audio_.front();
  return next != INT64_MAX && std::max(videoReached_, videoWaiting_) > next + kAudioLag;
}

void CMuxGate::OfferAudio(REFERENCE_TIME start) {
  std::lock_guard<std::mutex> lock(lock_);
  audio_.push_back(start);
  changed_.notify_all();
}

void CMuxGate::EnterAudio() {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [&] { return aborted_ || AudioMayGo(); });
  if (!audio_.empty()) audio_.pop_front();
  if (!aborted_) holder_ = Side::Audio;
}

void CMuxGate::LeaveAudio() {
  std::lock_guard<std::mutex> lock(lock_);
  if (holder_ == Side::Audio) holder_ = Side::None;
  changed_.notify_all();
}

void CMuxGate::EndVideo() {
  std::lock_guard<std::mutex> lock(lock_);
  videoEnded_ = true;
  if (holder_ == Side::Video) holder_ = Side::None;
  changed_.notify_all();
}

void CMuxGate::EndAudio() {
  std::lock_guard<std::mutex> lock(lock_);
  audioEnded_ = true;
  audio_.clear();
  changed_.notify_all();
}

void CMuxGate::Abort() {
  std::lock_guard<std::mutex> lock(lock_);
  aborted_ = true;
  holder_ = Side::None;
  changed_.notify_all();
}

HRESULT CMuxGate::SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) {
  return sync_->SetStreamInfo(streamType, rate, bitRate);
}

HRESULT CMuxGate::AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) {
  if (streamType == MCESYNC_VIDEO) {
    std::unique_lock<std::mutex> lock(lock_);
    // The picture before is done with: its window closes.
    if (holder_ == Side::Video) holder_ = Side::None;
    changed_.notify_all();
    // Its place among the audio buffers: the latest picture time reported
    // with it (pictures come in coding order; B pictures lie before the
    // anchor reported ahead of them).
    const REFERENCE_TIME key = std::max(videoReached_, startTime);
    videoWaiting_ = key;
    changed_.notify_all();
    changed_.wait(lock, [&] { return aborted_ || VideoMayGo(key); });
    videoWaiting_ = INT64_MIN;
    if (!aborted_) holder_ = Side::Video;
    videoReached_ = key;
    changed_.notify_all();
  }
  return sync_->AddTimeStamp(streamType, count, startTime, frameType);
}

HRESULT CMuxGate::QuerySync(LONG streamType, LONG* result) {
  return sync_->QuerySync(streamType, result);
}

}  // namespace record
