// The recorder's file writer.
#include "tools/record/file_sink.h"

#include <cerrno>

namespace record {

class CFileSinkPin final : public CBaseInputPin {
 public:
  CFileSinkPin(CFileSink* sink, HRESULT* phr)
      : CBaseInputPin("file sink pin", sink, &sink->lock_, phr, u"Input"), sink_(sink) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  HRESULT Receive(IMediaSample* sample) override {
    CAutoLock lock(&sink_->receiveLock_);
    const HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    return sink_->Write(sample);
  }
  HRESULT EndOfStream() override {
    CAutoLock lock(&sink_->receiveLock_);
    if (IsStopped() || IsFlushing()) return S_OK;
    sink_->EndOfStream();
    return S_OK;
  }

 private:
  CFileSink* sink_;
};

CFileSink* CFileSink::Create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return nullptr;
  auto* sink = new CFileSink(file);
  sink->NonDelegatingAddRef();
  return sink;
}

CFileSink::CFileSink(std::FILE* file) : CBaseFilter("File sink", nullptr, &lock_, GUID_NULL), file_(file) {
  HRESULT hr = S_OK;
  pin_ = new CFileSinkPin(this, &hr);
}

CFileSink::~CFileSink() {
  Close();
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
  if (file_ == nullptr ||
      std::fwrite(data, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
    failed_ = true;
    NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    return E_FAIL;
  }
  bytes_ += length;
  return S_OK;
}

void CFileSink::EndOfStream() {
  CAutoLock lock(&lock_);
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
  endPending_ = false;
  return CBaseFilter::Stop();
}

bool CFileSink::Close() {
  CAutoLock lock(&receiveLock_);
  if (file_ == nullptr) return !failed_;
  if (std::fflush(file_) != 0) failed_ = true;
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace record
