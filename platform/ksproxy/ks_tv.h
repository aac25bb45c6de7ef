// The TV interfaces a media application uses on capture filters, each over
// the driver filter's property set through the proxy's seam: IAMTVTuner over
// PROPSETID_TUNER (channels through the tables of tv_channels.h), IAMCrossbar
// over PROPSETID_VIDCAP_CROSSBAR, IAMTVAudio over PROPSETID_VIDCAP_TVAUDIO,
// IAMAnalogVideoDecoder over PROPSETID_VIDCAP_VIDEODECODER and
// IAMVideoProcAmp over PROPSETID_VIDCAP_VIDEOPROCAMP. Each is a face of the
// proxy: its IUnknown is the proxy's.
#pragma once

#include <mutex>
#include <vector>

#include "platform/dshow/streams.h"
#include "platform/ksproxy/ks_link.h"

namespace ksproxy {

// The property sets, as bytes.
extern const Guid16 kSetTuner;
extern const Guid16 kSetCrossbar;
extern const Guid16 kSetTvAudio;
extern const Guid16 kSetVideoDecoder;
extern const Guid16 kSetProcAmp;

// A face of the proxy over one kernel object.
class CKsFace {
 public:
  CKsFace(IUnknown* owner, KsLinkObject* object) : owner_(owner), object_(object) {}

 protected:
  // A request whose fields follow the 24-byte KSPROPERTY header, answered in
  // the same layout: `s` is the whole structure, sent as the request's
  // fields and as its data, and takes the answer.
  HRESULT Request(const Guid16& set, uint32_t id, bool set_, std::vector<uint8_t>* s);
  static uint32_t Word(const std::vector<uint8_t>& s, size_t at);
  static void PutWord(std::vector<uint8_t>* s, size_t at, uint32_t value);

  IUnknown* owner_;
  KsLinkObject* object_;
};

#define TVB_KS_FACE_UNKNOWN                                     \
  HRESULT QueryInterface(REFIID riid, void** object) override { \
    return owner_->QueryInterface(riid, object);                \
  }                                                             \
  ULONG AddRef() override {                                     \
    return owner_->AddRef();                                    \
  }                                                             \
  ULONG Release() override {                                    \
    return owner_->Release();                                   \
  }

// The notification callbacks of a tuner or TV-audio face: each kept with a
// reference; fired outside the lock so a callback may call back in.
class CTunerNotifyList {
 public:
  CTunerNotifyList() = default;
  CTunerNotifyList(const CTunerNotifyList&) = delete;
  CTunerNotifyList& operator=(const CTunerNotifyList&) = delete;
  ~CTunerNotifyList();
  HRESULT Register(IAMTunerNotification* notify, bool wanted);
  HRESULT Unregister(IAMTunerNotification* notify);
  void Fire();

 private:
  std::mutex mutex_;
  std::vector<IAMTunerNotification*> list_;
};

class CKsTvTuner final : public IAMTVTuner, private CKsFace {
 public:
  CKsTvTuner(IUnknown* owner, KsLinkObject* object);
  ~CKsTvTuner();
  TVB_KS_FACE_UNKNOWN

  HRESULT put_Channel(LONG channel, LONG videoSubChannel, LONG audioSubChannel) override;
  HRESULT get_Channel(LONG* channel, LONG* videoSubChannel, LONG* audioSubChannel) override;
  HRESULT ChannelMinMax(LONG* minimum, LONG* maximum) override;
  HRESULT put_CountryCode(LONG code) override;
  HRESULT get_CountryCode(LONG* code) override;
  HRESULT put_TuningSpace(LONG space) override;
  HRESULT get_TuningSpace(LONG* space) override;
  HRESULT Logon(HANDLE user) override;
  HRESULT Logout() override;
  HRESULT SignalPresent(LONG* strength) override;
  HRESULT put_Mode(AMTunerModeType mode) override;
  HRESULT get_Mode(AMTunerModeType* mode) override;
  HRESULT GetAvailableModes(LONG* modes) override;
  HRESULT RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) override;
  HRESULT UnRegisterNotificationCallBack(IAMTunerNotification* notify) override;
  HRESULT get_AvailableTVFormats(LONG* standards) override;
  HRESULT get_TVFormat(LONG* standard) override;
  HRESULT AutoTune(LONG channel, LONG* foundSignal) override;
  HRESULT StoreAutoTune() override;
  HRESULT get_NumInputConnections(LONG* count) override;
  HRESULT put_InputType(LONG index, TunerInputType type) override;
  HRESULT get_InputType(LONG index, TunerInputType* type) override;
  HRESULT put_ConnectInput(LONG index) override;
  HRESULT get_ConnectInput(LONG* index) override;
  HRESULT get_VideoFrequency(LONG* frequency) override;
  HRESULT get_AudioFrequency(LONG* frequency) override;

  // Tunes `frequency` Hz in the current mode with `standard` (0: leave it).
  HRESULT TuneFrequency(uint32_t frequency, int32_t standard, LONG channel, LONG videoSub, LONG audioSub);

 private:
  struct ModeCaps {
    uint32_t standards = 0, minimum = 0, maximum = 0, granularity = 0, inputs = 0, strategy = 0;
  };
  HRESULT ReadModeCaps(uint32_t mode, ModeCaps* caps);
  HRESULT CurrentMode(uint32_t* mode);
  // Callers hold mutex_.
  bool Cable() const;
  void Notify();
  // Fine-tuned carriers kept by AutoTune for (tuning space, cable, channel).
  struct Fine {
    LONG space;
    bool cable;
    LONG channel;
    uint32_t frequency;
    bool stored;
  };
  uint32_t FineTuned(LONG channel) const;  // under mutex_

  std::mutex mutex_;
  LONG country_ = 1;
  LONG space_ = 0;
  LONG input_ = 0;  // the connected input, as last put
  LONG channel_ = 0;
  LONG videoSub_ = AMTUNER_SUBCHAN_DEFAULT;
  LONG audioSub_ = AMTUNER_SUBCHAN_DEFAULT;
  std::vector<TunerInputType> inputTypes_;
  std::vector<Fine> fine_;
  CTunerNotifyList notify_;
};

class CKsCrossbar final : public IAMCrossbar, private CKsFace {
 public:
  using CKsFace::CKsFace;
  TVB_KS_FACE_UNKNOWN
  HRESULT get_PinCounts(LONG* outputs, LONG* inputs) override;
  HRESULT CanRoute(LONG output, LONG input) override;
  HRESULT Route(LONG output, LONG input) override;
  HRESULT get_IsRoutedTo(LONG output, LONG* input) override;
  HRESULT get_CrossbarPinInfo(BOOL isInput, LONG index, LONG* related, LONG* physicalType) override;
};

class CKsTvAudio final : public IAMTVAudio, private CKsFace {
 public:
  using CKsFace::CKsFace;
  TVB_KS_FACE_UNKNOWN
  HRESULT GetHardwareSupportedTVAudioModes(LONG* modes) override;
  HRESULT GetAvailableTVAudioModes(LONG* modes) override;
  HRESULT get_TVAudioMode(LONG* mode) override;
  HRESULT put_TVAudioMode(LONG mode) override;
  HRESULT RegisterNotificationCallBack(IAMTunerNotification* notify, LONG events) override;
  HRESULT UnRegisterNotificationCallBack(IAMTunerNotification* notify) override;

 private:
  CTunerNotifyList notify_;
};

class CKsVideoDecoder final : public IAMAnalogVideoDecoder, private CKsFace {
 public:
  using CKsFace::CKsFace;
  TVB_KS_FACE_UNKNOWN
  HRESULT get_AvailableTVFormats(LONG* standards) override;
  HRESULT put_TVFormat(LONG standard) override;
  HRESULT get_TVFormat(LONG* standard) override;
  HRESULT get_HorizontalLocked(LONG* locked) override;
  HRESULT put_VCRHorizontalLocking(LONG vcrLocking) override;
  HRESULT get_VCRHorizontalLocking(LONG* vcrLocking) override;
  HRESULT get_NumberOfLines(LONG* lines) override;
  HRESULT put_OutputEnable(LONG enable) override;
  HRESULT get_OutputEnable(LONG* enable) override;
};

class CKsProcAmp final : public IAMVideoProcAmp, private CKsFace {
 public:
  using CKsFace::CKsFace;
  TVB_KS_FACE_UNKNOWN
  HRESULT GetRange(LONG property, LONG* minimum, LONG* maximum, LONG* steppingDelta, LONG* defaultValue,
                   LONG* capsFlags) override;
  HRESULT Set(LONG property, LONG value, LONG flags) override;
  HRESULT Get(LONG property, LONG* value, LONG* flags) override;
};

#undef TVB_KS_FACE_UNKNOWN

}  // namespace ksproxy
