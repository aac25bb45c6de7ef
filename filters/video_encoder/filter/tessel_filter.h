// CTesselFilter: the MPEG-2 (or MPEG-1) video encoder filter. Uncompressed
// video in (YUY2 from the capture pin; also UYVY, YV12, I420 and planar
// 4:2:2), one coded picture per output sample out, each reported to the
// multiplexer through IQuorMceSyncControl.
//
// The settings interfaces write a live parameter block under the settings
// lock. Building the engine (at the start of streaming, or when the input
// format changes) derives the rate, format and checked fields in that block,
// as the settings then answer them, and the engine codes from a copy taken
// then, so nothing it reads changes while it codes. The pipeline's worker
// calls back through MEncoderNotify to borrow an output sample and deliver
// it; the output lock is held in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "filters/common/quor_mce_sync_control.h"
#include "filters/video_encoder/engine/encoder_parameters.h"
#include "filters/video_encoder/filter/intelligent_compensate.h"
#include "filters/video_encoder/filter/noise_reducer.h"
#include "filters/video_encoder/filter/pipeline.h"
#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "filters/video_encoder/filter/tessel_frame.h"
#include "platform/com/errorinfo.h"
#include "platform/com/olectl.h"
#include "platform/dshow/encoder_api.h"
#include "platform/dshow/streams.h"

// Standards of IAMTVTuner::get_TVFormat the filter tells apart.
inline constexpr LONG AnalogVideo_NTSC_M = 0x00000001;
inline constexpr LONG AnalogVideo_NTSC_M_J = 0x00000002;
inline constexpr LONG AnalogVideo_NTSC_433 = 0x00000004;
inline constexpr LONG AnalogVideo_PAL_B = 0x00000010;
inline constexpr LONG AnalogVideo_PAL_D = 0x00000020;
inline constexpr LONG AnalogVideo_PAL_G = 0x00000040;
inline constexpr LONG AnalogVideo_PAL_H = 0x00000080;
inline constexpr LONG AnalogVideo_PAL_I = 0x00000100;
inline constexpr LONG AnalogVideo_PAL_M = 0x00000200;
inline constexpr LONG AnalogVideo_PAL_N = 0x00000400;
inline constexpr LONG AnalogVideo_PAL_60 = 0x00000800;
inline constexpr LONG AnalogVideo_SECAM_B = 0x00001000;
inline constexpr LONG AnalogVideo_SECAM_D = 0x00002000;
inline constexpr LONG AnalogVideo_SECAM_G = 0x00004000;
inline constexpr LONG AnalogVideo_SECAM_H = 0x00008000;
inline constexpr LONG AnalogVideo_SECAM_K = 0x00010000;
inline constexpr LONG AnalogVideo_SECAM_K1 = 0x00020000;
inline constexpr LONG AnalogVideo_SECAM_L = 0x00040000;
inline constexpr LONG AnalogVideo_SECAM_L1 = 0x00080000;
inline constexpr LONG AnalogVideo_PAL_N_COMBO = 0x00100000;
// Physical pin types of IAMCrossbar.
inline constexpr LONG PhysConn_Video_Composite = 2;
inline constexpr LONG PhysConn_Video_SVideo = 3;
inline constexpr LONG PhysConn_Video_VideoDecoder = 12;

class CTesselFilter;

class CTesselInputPin : public CTransformInputPin {
 public:
  CTesselInputPin(CTesselFilter* filter, HRESULT* phr);
  HRESULT QueryId(LPWSTR* id) override;
  HRESULT CheckConnect(IPin* pin) override;
  // The pin this one is connected to may ask again with another type (while
  // stopped): the connection is dropped and made again with that type, and
  // made again with the old one when the new type is refused.
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;

  bool OffersYV12() const { return offersYV12_; }
  bool OffersPlanar422() const { return offersPlanar422_; }
  bool OffersOther() const { return offersOther_; }
  bool ManyBuffers() const { return manyBuffers_; }

 private:
  void NoteAllocator(IMemAllocator* allocator);
  bool offersYV12_ = false;
  bool offersPlanar422_ = false;
  bool offersOther_ = false;
  bool manyBuffers_ = false;
};

class CTesselFilter : public CTransformFilter,
                      public ISpecifyPropertyPages,
                      public ISupportErrorInfo,
                      public MEncoderNotify,
                      public IQuorVideoEncoderProp3,
                      public IEncoderAPI,
                      public IMSVidEncoder {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CTesselFilter(IUnknown* outer, HRESULT* phr);
  ~CTesselFilter() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  // Pins: 0 "Input" (CTesselInputPin), 1 "Output".
  CBasePin* GetPin(int index) override;
  HRESULT Stop() override;

  // Transform filter.
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* receivePin) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // ISpecifyPropertyPages, ISupportErrorInfo
  HRESULT GetPages(CAUUID* pages) override;
  HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }

  // MEncoderNotify (the pipeline's worker thread)
  std::uint8_t* GetOutputBuffer(std::int32_t* capacity) override;
  MHResult DeliverOutput(MFrame* picture, std::int32_t byteCount) override;
  MHResult NotifyError(MHResult error) override;

  // IQuorVideoEncoderProp3: the live settings, used from the next start.
  HRESULT GetPictureSize(LONG* width, LONG* height) override;
  HRESULT SetEncodeParams(LONG* mpeg1, LONG* sequenceHeaderPerGop, LONG* bitRateK, LONG* gopN, LONG* gopM,
                          LONG* frameRateIndex, LONG* aspectIndex, LONG* videoFormat) override;
  HRESULT GetEncodeParams(LONG* mpeg1, LONG* sequenceHeaderPerGop, LONG* bitRateK, LONG* gopN, LONG* gopM,
                          LONG* frameRateIndex, LONG* aspectIndex, LONG* videoFormat) override;
  HRESULT GetReservedValue(LONG* value) override;
  HRESULT GetForcedIntraCount(LONG* value) override;
  HRESULT GetTopFieldFirst(LONG* value) override;
  HRESULT SetTopFieldFirst(LONG* value) override;
  HRESULT GetProgressive(LONG* value) override;
  HRESULT SetProgressive(LONG value) override;
  HRESULT GetMaxBitRate(LONG* value) override;
  HRESULT SetMaxBitRate(LONG value) override;
  HRESULT GetConstantBitRate(LONG* value) override;
  HRESULT SetConstantBitRate(LONG value) override;

  // IEncoderAPI and the device half of IMSVidEncoder configure nothing here:
  // the settings interface does. A stub without an out parameter answers
  // S_OK and changes nothing; one with an out parameter (a VARIANT, a BSTR,
  // a GUID, a flag) answers E_NOTIMPL and writes nothing, as S_OK would
  // tell the caller that it now holds an answer.
  HRESULT IsSupported(const GUID*) override { return S_OK; }
  HRESULT IsAvailable(const GUID*) override { return S_OK; }
  HRESULT GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID*, VARIANT*) override { return S_OK; }

  // IMSVidEncoder: no type information (a count of 0), the stub rule above,
  // and the two encoder faces.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Status(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Power(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_Power(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Category(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ClassID(BSTR*) override { return E_NOTIMPL; }
  HRESULT get__Category(GUID*) override { return E_NOTIMPL; }
  HRESULT get__ClassID(GUID*) override { return E_NOTIMPL; }
  HRESULT IsEqualDevice(IMSVidDevice*, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_VideoEncoderInterface(IUnknown** encoder) override;
  HRESULT get_AudioEncoderInterface(IUnknown** encoder) override;

  // Whether the next build of the encoder starts the compensation thread
  // (on by default). A source faster or slower than real time turns it off:
  // that thread reads such a source as capture running slow. A host that
  // loads the module reaches it through the module's export
  // TvbSetVideoCompensation (quor_video_encoder.h).
  void EnableCompensation(bool on) { compensationEnabled_ = on; }

  // ---- Observers for tests ------------------------------------------------
  MEncoderParameters LiveParameters();
  // The block the running engine codes with (valid while streaming).
  const MEncoderParameters& EngineParameters() const { return engine_; }
  bool NoiseReductionOn() const { return noiseReductionOn_; }
  bool CompensationEnabled() const { return compensationEnabled_; }
  // Whether the compensation thread runs now.
  bool CompensationRunning() { return compensate_ != nullptr && compensate_->Running(); }
  // The samples the current compensation thread was told of since it was
  // made; -1 without one.
  int64_t CompensationSamples() const { return compensate_ ? compensationSamples_ : -1; }
  bool ExternalInput() const { return externalInput_; }
  int WindowsClass() const { return windowsClass_; }
  REFERENCE_TIME FrameTime() const { return frameTime_; }
  LONG Errors() const { return errors_.load(); }
  bool Streaming() const { return pipeline_ != nullptr; }
  // The input pictures' pool: its layout (none while not streaming), whether
  // it hands out pictures, and how many Receive calls wait for one.
  std::optional<MTesselFrameAllocator::Layout> InputLayout();
  bool InputPoolCommitted();
  int32_t InputPictureWaiters();
  // The sequence header, extension and display extension the output type
  // carries: written from the live settings as they stand.
  std::vector<BYTE> SequenceHeaderBytes();

 private:
  friend class CTesselInputPin;

  // The building steps on the live block (under the settings lock): the
  // frame rate from the input's picture time and the tuner's standard, the
  // MPEG-1 pixel aspect, the video format, then the checks. Answers the
  // frame time. Throws MMpegEncoderException.
  REFERENCE_TIME PrepareLiveParameters(LONG standard);
  // Asks the graph for the tuner's standard when told to (at the start of
  // streaming); a rebuild inside Receive uses the standard read then.
  HRESULT BuildEncoder(bool askTuner);
  void TearDownEncoder();
  // The pool of input pictures for the connected subtype and chroma format;
  // null for a pairing no picture class takes. Throws MMpegEncoderException.
  std::unique_ptr<MTesselFrameAllocator> MakeInputPool(int32_t count);
  // The pool changes hands only under the engine lock, which Stop and
  // BeginFlush take to reach it.
  void SetInputPool(std::unique_ptr<MTesselFrameAllocator> pool);
  std::unique_ptr<MTesselFrameAllocator> TakeInputPool();
  // Sets the thread's error information; Fail also releases the instance
  // semaphore, as every start failure does.
  HRESULT Fail(HRESULT hr, const char* text);
  void SetError(const char* text);
  static std::vector<BYTE> HeaderBytes(const MEncoderParameters& params);
  HRESULT BuildOutputType(const MEncoderParameters& params, CMediaType* mt);
  LONG ReadTunerStandard();
  bool ProbeExternalInput();
  IBaseFilter* FindFilterWith(REFIID riid, void** object);
  bool ReadNoiseReductionSetting();
  HRESULT SettingsCheck();
  void FillFrame(MTesselFrame* frame, IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop);
  bool IsPacked422() const;

  CTesselInputPin* input_ = nullptr;
  CCritSec outputLock_;
  IMediaSample* outputSample_ = nullptr;  // under outputLock_ (held from Get to Deliver)

  CCritSec settingsLock_;
  MEncoderParameters live_;  // under settingsLock_
  // The settings as the filter was made with them: the start's settings
  // check and the output buffer size read these.
  MEncoderParameters made_;
  uint32_t requestedBitRate_ = 6144000;
  uint32_t storedMaxBitRate_ = 8192000;
  MEncoderParameters engine_;  // the running engine's copy
  // Stop and BeginFlush decommit the pool without the receive lock (a
  // Receive waiting for a free picture holds it) while a format change in
  // Receive may replace the pool: the pointer changes and is read from
  // those two only under engineLock_. Receive, which alone replaces it while
  // streaming, reads it under the receive lock.
  CCritSec engineLock_;
  std::unique_ptr<MTesselFrameAllocator> allocator_;
  // Set by Stop and BeginFlush, cleared by EndFlush and the next start: a
  // pool built meanwhile starts decommitted. Under engineLock_.
  bool inputHeld_ = false;
  std::unique_ptr<MSingleThreadedPipeline> pipeline_;
  std::unique_ptr<CIntelligentCompensate> compensate_;
  IQuorMceSyncControl* sync_ = nullptr;
  HANDLE instances_ = nullptr;

  // From the connected input type.
  GUID inputSubtype_{};
  BITMAPINFOHEADER inputHeader_{};
  LONG inputWidth_ = 0;
  LONG inputHeight_ = 0;
  LONG inputStride_ = 0;
  REFERENCE_TIME inputFrameTime_ = 0;
  DWORD aspectX_ = 0;
  DWORD aspectY_ = 0;
  bool chroma422Mode_ = false;
  int windowsClass_ = 1;

  std::unique_ptr<CNoiseReducer> noiseReducer_;
  std::vector<uint8_t> noiseWork_;
  bool noiseReductionOn_ = true;
  bool externalInput_ = false;
  bool compensationEnabled_ = true;
  bool compensationEnded_ = false;   // stopped by the end of the stream
  int64_t compensationSamples_ = 0;  // told to compensate_ since it was made
  LONG tunerStandard_ = 0;           // IAMTVTuner::get_TVFormat at the last start (0: none)

  REFERENCE_TIME frameTime_ = 0;
  bool firstSample_ = true;
  LONG previousLength_ = 0;
  LONG currentLength_ = 0;
  int64_t forcedIntraSum_ = 0;
  std::atomic<LONG> errors_{0};
};
