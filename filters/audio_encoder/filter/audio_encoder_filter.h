// CQuorAudioEncoder: the MPEG-1 Layer I/II audio encoder filter. PCM in, one
// coded frame per output sample out, to the program-stream multiplexer. Every
// PCM buffer is announced to the multiplexer through IQuorMceSyncControl,
// which answers how many 1152-sample frames to encode now and how many
// samples to insert or drop; without that interface, or while the
// multiplexer refuses audio, the PCM is dropped.
#pragma once

#include <atomic>
#include <memory>

#include "filters/audio_encoder/encoder.h"
#include "filters/audio_encoder/filter/pcm_fifo.h"
#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "filters/common/quor_mce_sync_control.h"
#include "platform/dshow/encoder_api.h"
#include "platform/dshow/streams.h"

namespace audio_encoder {

// The five settings (u32 each, in this order) and their defaults.
struct AudioEncoderSettings {
  uint32_t BitRateIndex = 14;
  uint32_t Quality = 1;
  uint32_t Mode = 1;
  uint32_t Layer = 2;
  uint32_t SampleRate = 48000;
};

// bitrate_index of a layer for a BitRateCode (1..18; anything else gives 11
// for Layer I and 14 for Layer II), and back.
uint32_t BitRateIndexForCode(uint32_t layer, int code);
int BitRateCodeForIndex(uint32_t layer, uint32_t index);
// bit/s of bitrate_index 1..14 in Layer II's column (what the multiplexer is
// told, whatever the layer); 0 outside.
LONG LayerIIBitRate(uint32_t index);
// kbit/s of bitrate_index 1..14 of a layer; 0 outside.
int LayerBitRateKbps(uint32_t layer, uint32_t index);

class CQuorAudioEncoder : public CTransformFilter,
                          public ISpecifyPropertyPages,
                          public IQuorAudioEncoder,
                          public ICodecAPI,
                          public IEncoderAPI,
                          public IMSVidEncoder {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  CQuorAudioEncoder(IUnknown* outer, HRESULT* phr);
  ~CQuorAudioEncoder() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  // Transform filter.
  HRESULT CheckInputType(const CMediaType* mtIn) override;
  HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pages) override;

  // IQuorAudioEncoder (no lock: the settings are read by the next frame)
  HRESULT GetEncoderSettings(int* layer, int* bitRateCode, int* mode, int* quality, int* sampleRate) override;
  HRESULT SetEncoderSettings(int layer, int bitRateCode, int mode, int quality, int sampleRate) override;
  HRESULT SetDefaultSettings() override;

  // ICodecAPI (never handed out), IEncoderAPI and the device half of
  // IMSVidEncoder configure nothing here: the settings interface above does.
  // A call that only asks for something to be done (set, register, reset)
  // answers S_OK and does nothing. A call whose answer is an out parameter
  // either writes a true answer (no type information, no parameter changed)
  // or answers E_NOTIMPL and writes nothing: S_OK there would tell the caller
  // that a VARIANT, a BSTR or a GUID holds an answer when it still holds
  // whatever the caller left in it.
  HRESULT IsSupported(const GUID*) override { return S_OK; }
  HRESULT IsModifiable(const GUID*) override { return S_OK; }
  HRESULT IsAvailable(const GUID*) override { return S_OK; }
  HRESULT GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT SetValue(const GUID*, VARIANT*) override { return S_OK; }
  HRESULT RegisterForEvent(const GUID*, LONG_PTR) override { return S_OK; }
  HRESULT UnregisterForEvent(const GUID*) override { return S_OK; }
  HRESULT SetAllDefaults() override { return S_OK; }
  HRESULT SetValueWithNotify(const GUID*, VARIANT*, GUID** changed, ULONG* count) override;
  HRESULT SetAllDefaultsWithNotify(GUID** changed, ULONG* count) override;
  // The stream would have to carry settings this filter does not keep here.
  HRESULT GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT SetAllSettings(IStream*) override { return S_OK; }
  HRESULT SetAllSettingsWithNotify(IStream*, GUID** changed, ULONG* count) override;

  // IMSVidEncoder (with IMSVidFeature, IMSVidDevice and IDispatch): no type
  // information (a count of 0), the rule above, and the two encoder faces,
  // which hand out IEncoderAPI.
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

  // ---- Observers for the tests ------------------------------------------------
  AudioEncoderSettings Settings() const;
  uint32_t StereoFlag() const { return stereoFlag_.load(); }
  uint32_t InputRate() const { return inputRate_; }
  uint32_t InputChannels() const { return inputChannels_; }
  const PcmFifo& Fifo() const { return fifo_; }
  bool HasSyncInterface() const { return sync_ != nullptr; }

 private:
  // One grant of at most kWorkFrames frames: the work buffer is filled from
  // the FIFO (silence in front when it holds too little) and encoded frame by
  // frame. False when a delivery failed (the rest of the grant is dropped).
  bool EncodeGrant(int32_t frames);
  // Encodes everything still held, the last frame padded with silence.
  void EncodeRemainder();
  bool EncodeWork(int32_t bytes);
  // 1 when the frame went downstream, 0 on a failure. The frame holds the
  // samples from firstSample (counted from the run's first frame) on.
  int DeliverFrame(const EncodeFrameIo& io, uint64_t firstSample, uint64_t samples);
  HRESULT StampAndDeliver(IMediaSample* sample, const EncodeFrameIo& io, uint64_t firstSample,
                          uint64_t samples);
  void ResetBuffers();
  // Frames taken (silence included).
  int64_t TakeFromFifo(int64_t frames, uint8_t* target);
  void RecordInputFormat(const CMediaType& mt);
  void ApplyCarriedType(IMediaSample* sample);
  EncodeFrameIo FrameRequest() const;

  static constexpr int32_t kGrantBytes = 4608;  // one 1152-sample stereo frame
  static constexpr int32_t kWorkBytes = 192000;
  static constexpr int32_t kWorkFrames = kWorkBytes / kGrantBytes;  // 41
  // The most announced at once: what the FIFO can hold. Only a buffer it
  // could never hold whole is announced in pieces.
  static constexpr int32_t kChunkFrames = PcmFifo::kAppendLimit / PcmFifo::kFrameBytes;
  static constexpr LONG kOutputBufferBytes = 0x50000;
  static constexpr LONG kOutputBuffers = 128;

  std::atomic<uint32_t> bitRateIndex_{14}, quality_{1}, mode_{1}, layer_{2}, sampleRate_{48000};
  std::atomic<uint32_t> stereoFlag_{1};
  uint32_t inputRate_ = 48000;
  uint32_t inputChannels_ = 2;
  uint32_t inputBytesPerSample_ = 2;
  BYTE inputFormat_[18] = {};

  EncoderOwner owner_;
  std::unique_ptr<CEncoder> encoder_;
  PcmFifo fifo_;
  std::unique_ptr<uint8_t[]> work_;
  IQuorMceSyncControl* sync_ = nullptr;
  LONG answer_[2] = {0, 0};
  // Output time stamps: the first frame after a start takes the time of its
  // first sample; every later one follows by the samples coded or dropped
  // before it.
  bool firstDelivery_ = true;
  bool stampKnown_ = false;
  REFERENCE_TIME stampBase_ = 0;
  uint64_t stampSamples_ = 0;
  // Source time of the FIFO's first stored sample.
  REFERENCE_TIME headBase_ = 0;
  uint64_t headTaken_ = 0;
};

}  // namespace audio_encoder
