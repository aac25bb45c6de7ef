// Test harness of the multiplexer filter: coded-picture and coded-frame
// sources that report their timing to the multiplexer as the encoders do, a
// fake video encoder offering only its settings interface, a fake tuner, and
// the graph that joins them to the filter and a sink.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "filters/common/quor_mce_sync_control.h"
#include "filters/ps_mux/filter/quor_mux.h"
#include "filters/ps_mux/testing/ps_test_support.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/dshow/testing/test_filters.h"

namespace mux_filter_test {

CMediaType VideoType(const GUID& subtype);
CMediaType AudioType(const GUID& subtype);
CMediaType StreamType(const GUID& subtype);

// The settings interface of the video encoder, recording what it is told.
class FakeEncoderSettings final : public IQuorVideoEncoderProp3 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  HRESULT GetPictureSize(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT SetEncodeParams(LONG* mpeg1, LONG* seq, LONG* bitRateK, LONG* n, LONG* m, LONG* rate, LONG* aspect,
                          LONG* format) override;
  HRESULT GetEncodeParams(LONG* mpeg1, LONG* seq, LONG* bitRateK, LONG* n, LONG* m, LONG* rate, LONG* aspect,
                          LONG* format) override;
  HRESULT GetReservedValue(LONG*) override { return E_NOTIMPL; }
  HRESULT GetForcedIntraCount(LONG*) override { return E_NOTIMPL; }
  HRESULT GetTopFieldFirst(LONG*) override { return E_NOTIMPL; }
  HRESULT SetTopFieldFirst(LONG*) override { return E_NOTIMPL; }
  HRESULT GetProgressive(LONG*) override { return E_NOTIMPL; }
  HRESULT SetProgressive(LONG) override { return E_NOTIMPL; }
  HRESULT GetMaxBitRate(LONG* value) override;
  HRESULT SetMaxBitRate(LONG value) override;
  HRESULT GetConstantBitRate(LONG* value) override;
  HRESULT SetConstantBitRate(LONG value) override;

  LONG params[8] = {0, 1, 4000, 15, 3, 3, 1, 0};  // bit rate (k) is params[2]
  LONG maxBitRate = 8000;
  LONG constant = 1;
  int constantCalls = 0;
  volatile LONG refs = 1;
};

// A pinless filter answering one interface (a tuner, or an encoder's settings).
class CInterfaceFilter : public CBaseFilter {
 public:
  static CInterfaceFilter* Create(REFIID riid, IUnknown* object, bool withOutput = false);
  int GetPinCount() override;
  CBasePin* GetPin(int index) override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  IPin* OutputPin();

 private:
  CInterfaceFilter(REFIID riid, IUnknown* object, bool withOutput);
  ~CInterfaceFilter() override;
  CCritSec lock_;
  IID iid_;
  IUnknown* object_;
  CBaseOutputPin* pin_ = nullptr;
};

class FakeTuner final : public IAMTVTuner {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT put_Channel(LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_Channel(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT ChannelMinMax(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT put_CountryCode(LONG) override { return E_NOTIMPL; }
  HRESULT get_CountryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_TuningSpace(LONG) override { return E_NOTIMPL; }
  HRESULT get_TuningSpace(LONG*) override { return E_NOTIMPL; }
  HRESULT Logon(HANDLE) override { return E_NOTIMPL; }
  HRESULT Logout() override { return E_NOTIMPL; }
  HRESULT SignalPresent(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Mode(AMTunerModeType m) override {
    mode = m;
    return S_OK;
  }
  HRESULT get_Mode(AMTunerModeType* m) override {
    *m = mode;
    return S_OK;
  }
  HRESULT GetAvailableModes(LONG*) override { return E_NOTIMPL; }
  HRESULT RegisterNotificationCallBack(IAMTunerNotification*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IAMTunerNotification*) override { return E_NOTIMPL; }
  HRESULT get_AvailableTVFormats(LONG*) override { return E_NOTIMPL; }
  HRESULT get_TVFormat(LONG*) override { return E_NOTIMPL; }
  HRESULT AutoTune(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT StoreAutoTune() override { return E_NOTIMPL; }
  HRESULT get_NumInputConnections(LONG*) override { return E_NOTIMPL; }
  HRESULT put_InputType(LONG, TunerInputType) override { return E_NOTIMPL; }
  HRESULT get_InputType(LONG, TunerInputType*) override { return E_NOTIMPL; }
  HRESULT put_ConnectInput(LONG) override { return E_NOTIMPL; }
  HRESULT get_ConnectInput(LONG*) override { return E_NOTIMPL; }
  HRESULT get_VideoFrequency(LONG*) override { return E_NOTIMPL; }
  HRESULT get_AudioFrequency(LONG*) override { return E_NOTIMPL; }
  AMTunerModeType mode = AMTUNER_MODE_TV;
};

// An allocator that grants at most `cap` bytes a buffer (0: any), and whose
// commit fails while `failCommit` is set.
class CCappedAllocator final : public CMemAllocator {
 public:
  CCappedAllocator();
  HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT Commit() override;
  LONG cap = 0;
  bool failCommit = false;
};

// A sink of program-stream packs whose input pin offers a CCappedAllocator;
// what it receives is dropped.
class CCappedSink : public CBaseFilter {
 public:
  // With one reference for the caller.
  static CCappedSink* Create(LONG cap);
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int index) override;
  IPin* InputPin();
  CCappedAllocator* Allocator() { return allocator_; }

 private:
  explicit CCappedSink(LONG cap);
  ~CCappedSink() override;
  CCritSec lock_;
  CCappedAllocator* allocator_;
  CBaseInputPin* pin_;
};

// Fake encoders -> multiplexer -> sink. The sources stand in for the
// encoders: each picture or frame is announced through the multiplexer's
// timing interface before it is delivered (video: 29.97 Hz, IPPP with a GOP
// header every 15; audio: Layer II 48 kHz frames of 576 bytes).
struct MuxGraph {
  struct Options {
    bool video = true;
    bool audio = true;
    int pictures = 150;
    int audioFrames = 250;
    size_t pictureBytes = 6000;
    bool videoEndOfStream = true;
    bool audioEndOfStream = true;
    bool tuner = false;
    AMTunerModeType tunerMode = AMTUNER_MODE_TV;
    // The sink keeps a reference to every sample (a downstream that never
    // lets go of its buffers).
    bool holdSamples = false;
  };
  MuxGraph(IBaseFilter* mux, const Options& options);
  ~MuxGraph();
  HRESULT Connect();
  void ReleaseHeld();
  std::vector<psmux_test::ParsedPack> Packs();
  // The sources keep within 200 ms of each other's media time, as capture
  // pins do (a source waits unless the other has ended; false after
  // three seconds: the other is held up, and this stream ends).
  bool Pace(int stream, REFERENCE_TIME time);
  void Ended(int stream);
  int AudioFramesDelivered();

  Options options;
  dshow_test::TestGraph graph;
  FakeTuner tuner;
  CInterfaceFilter* tunerFilter = nullptr;
  IBaseFilter* mux = nullptr;
  IQuorMceSyncControl* sync = nullptr;
  dshow_test::CTestSource* video = nullptr;
  dshow_test::CTestSource* audio = nullptr;
  dshow_test::CTestSink* sink = nullptr;
  IPin* videoIn = nullptr;
  IPin* audioIn = nullptr;
  IPin* muxOut = nullptr;
  std::mutex paceLock;
  std::condition_variable paceChanged;
  REFERENCE_TIME paceTime[2] = {0, 0};
  bool paceEnded[2] = {false, false};
  // The fake audio encoder: PCM announced, frames granted and delivered.
  int64_t pcmIndex = 0;
  int64_t granted = 0;
  int audioDelivered = 0;
  std::mutex heldLock;
  std::vector<IMediaSample*> held;
};

}  // namespace mux_filter_test
