// Test harness of the video encoder filter: a YUY2 source shaped like the
// capture driver's video pin (720 x 480 at 333,667 or 720 x 576 at 400,000,
// field flags on every sample), fake tuner and crossbar filters, a timing
// interface backed by the real multiplexer engine (video only), and the graph
// that joins them to the filter.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filters/common/quor_mce_sync_control.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/ps_mux/testing/ps_test_support.h"
#include "platform/dshow/testing/test_filters.h"

namespace video_filter_test {

// YUY2 in a VIDEOINFOHEADER.
CMediaType Yuy2Type(LONG width, LONG height, REFERENCE_TIME frameTime);
// A moving test picture: picture `index` of a pan over gradients and edges.
void PaintYuy2(BYTE* data, LONG width, LONG height, LONG stride, int index);
// The luma PaintYuy2 paints, as a plane of width x height.
void PaintLuma(BYTE* data, LONG width, LONG height, int index);
// A source's onFill that announces YUY2 of this size and picture time on
// sample `index` (a format change in-band) and leaves the others alone.
std::function<void(IMediaSample*, int)> AnnounceYuy2At(int index, LONG width, LONG height,
                                                       REFERENCE_TIME frameTime);
// The description of the calling thread's error object, which it takes;
// nothing when the thread has none or it has no description.
std::optional<std::u16string> TakeErrorText();

// A filter without pins answering one interface (a tuner or a crossbar).
class CInterfaceFilter : public CBaseFilter {
 public:
  static CInterfaceFilter* Create(REFIID riid, IUnknown* object);
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

 private:
  CInterfaceFilter(REFIID riid, IUnknown* object);
  CCritSec lock_;
  IID iid_;
  IUnknown* object_;
};

// IAMTVTuner answering get_TVFormat with `standard` (or failing).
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
  HRESULT put_Mode(AMTunerModeType) override { return E_NOTIMPL; }
  HRESULT get_Mode(AMTunerModeType*) override { return E_NOTIMPL; }
  HRESULT GetAvailableModes(LONG*) override { return E_NOTIMPL; }
  HRESULT RegisterNotificationCallBack(IAMTunerNotification*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IAMTunerNotification*) override { return E_NOTIMPL; }
  HRESULT get_AvailableTVFormats(LONG*) override { return E_NOTIMPL; }
  HRESULT get_TVFormat(LONG* standard) override;
  HRESULT AutoTune(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT StoreAutoTune() override { return E_NOTIMPL; }
  HRESULT get_NumInputConnections(LONG*) override { return E_NOTIMPL; }
  HRESULT put_InputType(LONG, TunerInputType) override { return E_NOTIMPL; }
  HRESULT get_InputType(LONG, TunerInputType*) override { return E_NOTIMPL; }
  HRESULT put_ConnectInput(LONG) override { return E_NOTIMPL; }
  HRESULT get_ConnectInput(LONG*) override { return E_NOTIMPL; }
  HRESULT get_VideoFrequency(LONG*) override { return E_NOTIMPL; }
  HRESULT get_AudioFrequency(LONG*) override { return E_NOTIMPL; }
  LONG standard = 0;
  bool fail = false;
};

// IAMCrossbar with outputs (0 video decoder) and inputs (0 tuner, 1
// composite, 2 S-video); `routed` is the input routed to the decoder.
class FakeCrossbar final : public IAMCrossbar {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_PinCounts(LONG* outputs, LONG* inputs) override;
  HRESULT CanRoute(LONG, LONG) override { return S_OK; }
  HRESULT Route(LONG, LONG input) override;
  HRESULT get_IsRoutedTo(LONG output, LONG* input) override;
  HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) override;
  LONG routed = 0;
};

// The timing interface backed by the real multiplexer engine (video only):
// it records what the encoder reports and packs the coded pictures.
class MuxSync final : public IQuorMceSyncControl {
 public:
  MuxSync();
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) override;
  HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) override;
  HRESULT QuerySync(LONG streamType, LONG* result) override;
  void Packetize(const uint8_t* data, int32_t length);
  void Restart();

  struct Report {
    LONG count;
    REFERENCE_TIME start;
    LONG frameType;
  };
  std::mutex lock;
  std::unique_ptr<CMceMultiplexer> engine;
  psmux_test::TestOutput output{2048};
  std::vector<LONG> streamInfo;  // type, rate, bit rate
  std::vector<Report> reports;
};

// Source -> encoder -> sink, with a tuner and a crossbar in the graph.
struct VideoGraph {
  struct Options {
    LONG width = 720;
    LONG height = 480;
    REFERENCE_TIME frameTime = 333667;
    int pictures = 300;
    bool paced = false;
    LONG standard = 0;  // the tuner's answer (0: no tuner filter)
    bool crossbar = false;
    LONG crossbarInput = 0;
    bool keepBytes = true;
    // The sink hands every coded picture to the multiplexer engine.
    bool packetize = true;
    DWORD fieldFlags = AM_VIDEO_FLAG_FIELD1FIRST;
    // The source paints each picture (off: onFill writes the pictures).
    bool paint = true;
    // Called for each sample before it is delivered (a test may change it).
    std::function<void(IMediaSample*, int)> onFill;
    // Changes the source's type (subtype, source rectangle) before the graph
    // is made; the buffers stay width x height x 2 bytes, all of them sent.
    std::function<void(CMediaType*)> adjustType;
    // Types the source offers before its own; Connect then connects with
    // its own type.
    std::vector<CMediaType> offeredFirst;
    // Called on the encoder's worker thread with each coded sample the sink
    // receives, before the multiplexer engine sees it (a test may hold it).
    std::function<void(IMediaSample*)> onCoded;
  };
  VideoGraph(IBaseFilter* encoder, const Options& options);
  ~VideoGraph();
  HRESULT Connect();
  // Pause, Run, wait for the end of the stream, Stop. S_OK when complete.
  HRESULT RunToCompletion(DWORD timeoutMs = 600000);
  std::vector<uint8_t> Stream();

  Options options;
  dshow_test::TestGraph graph;
  MuxSync mux;
  FakeTuner tuner;
  FakeCrossbar crossbar;
  CInterfaceFilter* tunerFilter = nullptr;
  CInterfaceFilter* crossbarFilter = nullptr;
  dshow_test::CTestSource* source = nullptr;
  IBaseFilter* encoder = nullptr;
  dshow_test::CTestSink* sink = nullptr;
  IPin* encoderIn = nullptr;
  IPin* encoderOut = nullptr;
  // Media types that arrived with samples (a format announced in-band).
  std::mutex typesLock;
  std::vector<CMediaType> announcedTypes;
};

}  // namespace video_filter_test
