#pragma once

// The parts of IMediaSample the video filter's tests do not look at: a sync
// point, not preroll, no media type, media time or discontinuity, every set
// taken, and its life left to whoever made it. A test's sample derives from
// this and answers what the test checks: its buffer, its times, its
// references.

#include "platform/dshow/strmif.h"
#include "platform/dshow/vfw_errors.h"

namespace video_filter_test {

class FakeSampleBase : public IMediaSample {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
  HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return S_OK; }
  HRESULT IsSyncPoint() override { return S_OK; }
  HRESULT SetSyncPoint(BOOL) override { return S_OK; }
  HRESULT IsPreroll() override { return S_FALSE; }
  HRESULT SetPreroll(BOOL) override { return S_OK; }
  HRESULT SetActualDataLength(LONG) override { return S_OK; }
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    return S_FALSE;
  }
  HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT IsDiscontinuity() override { return S_FALSE; }
  HRESULT SetDiscontinuity(BOOL) override { return S_OK; }
  HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
  HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
};

}  // namespace video_filter_test
