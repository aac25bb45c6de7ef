// CQuorMuxFilter: the program-stream multiplexer filter. VideoIn takes one
// coded picture per sample, AudioIn one coded audio frame per sample; MuxOut
// delivers the program stream the engine writes, one pack per sample. The
// encoders upstream drive the engine's clock through IQuorMceSyncControl.
//
// Locks: the filter lock (state, media types, connections) and the streaming
// lock (samples, end of stream, timing calls, the engine's life). Stop takes
// the output's buffers away before it waits for the streaming lock, so a
// delivery waiting for a free buffer never holds Stop up.
#pragma once

#include <atomic>
#include <memory>

#include "filters/common/quor_mce_sync_control.h"
#include "filters/ps_mux/filter/quor_mux.h"
#include "filters/ps_mux/mce_multiplexer.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/dshow/encoder_api.h"
#include "platform/dshow/streams.h"

namespace ps_mux {

class CQuorMuxFilter;

inline constexpr int kMuxPinVideo = 1;
inline constexpr int kMuxPinAudio = 2;

class CMuxInputPin : public CBaseInputPin {
 public:
  CMuxInputPin(CQuorMuxFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, int pinType);

  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Active() override;

  int PinType() const { return pinType_; }
  // End of stream seen since the last start or flush.
  bool Ended() const { return ended_; }

 private:
  CQuorMuxFilter* mux_;
  int pinType_;
  std::atomic<bool> ended_{false};
};

class CMuxOutputPin : public CBaseOutputPin {
 public:
  CMuxOutputPin(CQuorMuxFilter* filter, CCritSec* lock, HRESULT* phr, CMuxInputPin* video);

  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

 private:
  CQuorMuxFilter* mux_;
  CMuxInputPin* video_;
};

class CQuorMuxFilter : public CBaseFilter,
                       public ISpecifyPropertyPages,
                       public IQuorMux,
                       public ICodecAPI,
                       public IVideoEncoder,
                       public IQuorMceSyncControl {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CQuorMuxFilter(IUnknown* outer, HRESULT* phr);
  ~CQuorMuxFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  int GetPinCount() override { return 3; }
  CBasePin* GetPin(int index) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;

  // IQuorMux
  HRESULT SetParam(LONG type, LONG* value) override;
  HRESULT GetParam(LONG type, LONG* value) override;

  // IEncoderAPI of IVideoEncoder (ICodecAPI shares these; the rest of it is empty).
  HRESULT IsSupported(const GUID* api) override;
  HRESULT IsAvailable(const GUID* api) override;
  HRESULT GetParameterRange(const GUID* api, VARIANT* minimum, VARIANT* maximum, VARIANT* step) override;
  HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) override;
  HRESULT GetDefaultValue(const GUID* api, VARIANT* value) override;
  HRESULT GetValue(const GUID* api, VARIANT* value) override;
  HRESULT SetValue(const GUID* api, VARIANT* value) override;
  HRESULT IsModifiable(const GUID*) override { return E_NOTIMPL; }
  HRESULT RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT SetAllDefaults() override { return E_NOTIMPL; }
  HRESULT SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IQuorMceSyncControl
  HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) override;
  HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) override;
  HRESULT QuerySync(LONG streamType, LONG* result) override;

  // Called by the pins.
  HRESULT ReceiveSample(int pinType, IMediaSample* sample);
  HRESULT InputEndOfStream(int pinType);
  void InputFlushed();
  HRESULT OnPinConnected(int reserved, IPin* upstream, int pinType);
  HRESULT OnPinDisconnected(int reserved, int pinType);
  CCritSec* StreamingLock() { return &streamingLock_; }
  // The pack size the output buffers are made for: the stored one when the
  // engine can use it, else the engine's default.
  LONG BufferPackSize() const;
  static LONG EnginePackSize(LONG packSize);

  // ---- Observers for the tests ------------------------------------------------
  bool HasEngine() const { return engine_ != nullptr; }
  bool HasUpstreamSettings() const { return upstream_ != nullptr; }
  LONG EngineStreamMode() const;
  std::size_t EngineLoneQueueLimit() const;
  int EndOfStreamsSent() const { return endOfStreamsSent_; }
  CCritSec* FilterLock() { return &filterLock_; }

 private:
  HRESULT CreateMultiplexer();
  void DeleteMultiplexer();
  bool GraphTunerIsRadio();
  void SendEndOfStream();

  CCritSec filterLock_;
  CCritSec streamingLock_;
  CMuxInputPin* videoIn_ = nullptr;
  CMuxInputPin* audioIn_ = nullptr;
  CMuxOutputPin* muxOut_ = nullptr;

  LONG packSize_ = kMcePackSizeDefault;
  LONG padding_ = 0;
  LONG streamMode_ = 0;
  std::unique_ptr<CMceMultiplexer> engine_;
  IQuorVideoEncoderProp3* upstream_ = nullptr;
  LONG bitRateMode_ = 1;
  bool endOfStreamSent_ = false;                   // for lack of inputs
  std::atomic<bool> endOfStreamDelivered_{false};  // once every input ended
  int endOfStreamsSent_ = 0;
};

}  // namespace ps_mux
