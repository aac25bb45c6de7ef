// Filters and a page site for tests of the DirectShow stand-in and of the
// filters built on it: a source that pushes buffers from a worker thread, a
// sink that records what it receives, and a page site that records status
// changes.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"

namespace dshow_test {

class CTestSourcePin;

// One output pin offering the given types. While the filter runs, a worker
// thread takes buffers from the pin's allocator (waiting for a free one),
// lets fill() write each, and delivers it; fill() answering false ends the
// stream (end of stream is sent when asked).
class CTestSource : public CBaseFilter {
 public:
  struct Options {
    std::vector<CMediaType> types;
    LONG bufferSize = 4096;
    LONG buffers = 4;
    std::function<bool(IMediaSample* sample, int index)> fill;
    bool sendEndOfStream = true;
    // Further interfaces the output pin answers (not counted, owned by the test).
    IUnknown* pinExtension = nullptr;
    // The source is paced: it waits for Release() calls of the test between
    // buffers when paced is set (0: free running).
    bool paced = false;
  };
  // With one reference for the caller.
  static CTestSource* Create(const Options& options);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int index) override;
  IPin* OutputPin();
  // Lets a paced source deliver count more buffers.
  void Allow(int count);
  // Waits until fill() has ended the stream; false on time-out.
  bool WaitDone(DWORD milliseconds);
  int Delivered();
  HRESULT LastDeliverResult();
  const Options& options() const { return options_; }

 private:
  friend class CTestSourcePin;
  explicit CTestSource(const Options& options);
  ~CTestSource() override;
  Options options_;
  CCritSec lock_;
  CTestSourcePin* pin_;
};

struct ReceivedSample {
  std::vector<BYTE> bytes;
  bool hasTime = false;
  REFERENCE_TIME start = 0, stop = 0;
  bool syncPoint = false;
  bool discontinuity = false;
};

class CTestSinkPin;

// One input pin accepting the types accept() likes (all when empty); records
// every sample, counts end of stream and flushes, and sends EC_COMPLETE at end
// of stream while running.
class CTestSink : public CBaseFilter {
 public:
  struct Options {
    std::function<bool(const CMediaType&)> accept;
    // Allocator requirements the input pin states (cBuffers 0: none).
    ALLOCATOR_PROPERTIES requirements{};
    // Keeps the samples' bytes (off for long runs: only counts and times).
    bool keepBytes = true;
    // Called with each received sample (on the deliverer's thread).
    std::function<void(IMediaSample*)> onSample;
    // Further interfaces the filter answers (not counted, owned by the test).
    IUnknown* filterExtension = nullptr;
  };
  static CTestSink* Create(const Options& options);

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int index) override;
  IPin* InputPin();
  // End of stream seen while paused completes when the filter runs, as a
  // renderer does.
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT Stop() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  std::vector<ReceivedSample> Samples();
  size_t SampleCount();
  int EndOfStreams();
  int Flushes();
  CMediaType ConnectionType();

 private:
  friend class CTestSinkPin;
  explicit CTestSink(const Options& options);
  ~CTestSink() override;
  Options options_;
  CCritSec lock_;
  std::mutex recordLock_;
  std::vector<ReceivedSample> samples_;
  size_t count_ = 0;
  int endOfStreams_ = 0;
  int flushes_ = 0;
  bool endOfStreamPending_ = false;  // under lock_
  CTestSinkPin* pin_;
};

// Records what a property page tells its site.
class CPageSiteRecorder final : public IPropertyPageSite {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
  HRESULT OnStatusChange(DWORD flags) override {
    statusChanges.push_back(flags);
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* locale) override {
    if (locale != nullptr) *locale = 0x0409;
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** container) override {
    if (container != nullptr) *container = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
  std::vector<DWORD> statusChanges;
  LONG References() const { return refs_; }

 private:
  volatile LONG refs_ = 1;
};

// A graph from CoCreateInstance with its control and event faces.
struct TestGraph {
  TestGraph();
  ~TestGraph();
  IFilterGraph2* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
};

}  // namespace dshow_test
