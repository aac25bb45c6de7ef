// The TV interfaces of the kernel-streaming proxy over the filters a
// simulated card publishes through the driver: the tuner's channels reach
// the front end as the frequencies and standards of the channel tables,
// the crossbar routes and reports its pins, TV audio and the video decoder
// and procamp of the analog capture filter answer from the driver, and the
// power plug-in registered for the capture filter's property set comes in
// aggregated and follows the proxy's state changes.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/entry/testing/proxy_card_bed.h"
#include "platform/com/com_host.h"
#include "platform/dshow/tv_standards.h"
#include "platform/ksproxy/ks_proxy.h"
#include "platform/win32/host.h"

namespace {

using ksproxy::CKsProxy;
using proxy_card::ProxyCardBed;

// {1704290E-658E-4818-BBE3-A18A8E4ECD2B}: the power plug-in, named by the
// analog capture filter as an empty property set.
constexpr GUID kPowerPlugin = {0x1704290E, 0x658E, 0x4818, {0xBB, 0xE3, 0xA1, 0x8A, 0x8E, 0x4E, 0xCD, 0x2B}};

class CountingNotification final : public IAMTunerNotification {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IAMTunerNotification) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnEvent(AMTunerEventType event) override {
    if (event == AMTUNER_EVENT_CHANGED) ++events;
    return S_OK;
  }
  ULONG refs = 1;
  int events = 0;
};

class KsProxyTvCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    bed_ = std::make_unique<ProxyCardBed>();
    ASSERT_TRUE(bed_->StartModuleCard(41));
  }
  void TearDown() override {
    if (proxy_ != nullptr) proxy_->Release();
    bed_.reset();
    CoUninitialize();
  }
  void Wrap(std::unique_ptr<ksproxy::KsLinkFilter> link) {
    ASSERT_NE(link, nullptr);
    HRESULT hr = E_FAIL;
    proxy_ = CKsProxy::Create(std::move(link), &hr);
    ASSERT_EQ(hr, S_OK);
  }
  template <typename I>
  I* Query(REFIID iid) {
    I* i = nullptr;
    EXPECT_EQ(proxy_->QueryInterface(iid, reinterpret_cast<void**>(&i)), S_OK);
    return i;
  }
  ProxyCardBed::Tune LastTune() {
    std::vector<ProxyCardBed::Tune> tunes = bed_->Tunes();
    return tunes.empty() ? ProxyCardBed::Tune{} : tunes.back();
  }

  std::unique_ptr<ProxyCardBed> bed_;
  CKsProxy* proxy_ = nullptr;
};

TEST_F(KsProxyTvCardTest, TheTunerTunesChannelsOfTheCountryAndInputTables) {
  Wrap(bed_->OpenTvTuner());
  if (HasFatalFailure()) return;
  IAMTVTuner* tuner = Query<IAMTVTuner>(IID_IAMTVTuner);
  ASSERT_NE(tuner, nullptr);
  CountingNotification notify;
  ASSERT_EQ(tuner->RegisterNotificationCallBack(&notify, AMTUNER_EVENT_CHANGED), S_OK);
  // The filter's other interfaces are not the tuner's.
  IAMCrossbar* none = nullptr;
  EXPECT_EQ(proxy_->QueryInterface(IID_IAMCrossbar, reinterpret_cast<void**>(&none)), E_NOINTERFACE);

  LONG formats = 0;
  ASSERT_EQ(tuner->get_AvailableTVFormats(&formats), S_OK);
  EXPECT_EQ(formats, AnalogVideo_NTSC_M | AnalogVideo_PAL_B);
  LONG inputs = 0;
  ASSERT_EQ(tuner->get_NumInputConnections(&inputs), S_OK);
  EXPECT_GE(inputs, 1);

  // United States, antenna: channel 3 at 61.25 MHz in NTSC-M.
  ASSERT_EQ(tuner->put_CountryCode(1), S_OK);
  ASSERT_EQ(tuner->put_InputType(0, TunerInputAntenna), S_OK);
  LONG lo = 0, hi = 0;
  ASSERT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 69);
  ASSERT_EQ(tuner->put_Channel(3, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
  EXPECT_EQ(LastTune().frequency, 61'250'000u);
  EXPECT_EQ(LastTune().standard, uint32_t(AnalogVideo_NTSC_M));
  LONG channel = 0, videoSub = 0, audioSub = 0;
  ASSERT_EQ(tuner->get_Channel(&channel, &videoSub, &audioSub), S_OK);
  EXPECT_EQ(channel, 3);
  LONG frequency = 0;
  ASSERT_EQ(tuner->get_VideoFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 61'250'000);
  ASSERT_EQ(tuner->get_AudioFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 65'750'000);
  LONG standard = 0;
  ASSERT_EQ(tuner->get_TVFormat(&standard), S_OK);
  EXPECT_EQ(standard, AnalogVideo_NTSC_M);
  EXPECT_EQ(tuner->put_Channel(70, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), E_INVALIDARG);

  // Cable: channel 95 lies below 14 (91.25 MHz); the cable range is wider.
  ASSERT_EQ(tuner->put_InputType(0, TunerInputCable), S_OK);
  TunerInputType type = TunerInputAntenna;
  ASSERT_EQ(tuner->get_InputType(0, &type), S_OK);
  EXPECT_EQ(type, TunerInputCable);
  ASSERT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 125);
  ASSERT_EQ(tuner->put_Channel(95, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
  EXPECT_EQ(LastTune().frequency, 91'250'000u);
  EXPECT_EQ(tuner->put_InputType(inputs, TunerInputCable), E_INVALIDARG);

  // Germany: E5 in band III, E21 in UHF; this tuner knows PAL-B only, so
  // both go out as PAL-B (the band's other standard).
  ASSERT_EQ(tuner->put_CountryCode(49), S_OK);
  ASSERT_EQ(tuner->put_InputType(0, TunerInputAntenna), S_OK);
  ASSERT_EQ(tuner->put_Channel(5, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
  EXPECT_EQ(LastTune().frequency, 175'250'000u);
  EXPECT_EQ(LastTune().standard, uint32_t(AnalogVideo_PAL_B));
  ASSERT_EQ(tuner->put_Channel(21, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
  EXPECT_EQ(LastTune().frequency, 471'250'000u);
  EXPECT_EQ(LastTune().standard, uint32_t(AnalogVideo_PAL_B));
  ASSERT_EQ(tuner->get_AudioFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 476'750'000);
  EXPECT_EQ(tuner->put_Channel(13, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), E_INVALIDARG);
  EXPECT_EQ(tuner->put_CountryCode(81), E_INVALIDARG);
  LONG country = 0;
  ASSERT_EQ(tuner->get_CountryCode(&country), S_OK);
  EXPECT_EQ(country, 49);

  // No sub-channel tune: the channel is kept, nothing reaches the tuner.
  const size_t tunes = bed_->Tunes().size();
  ASSERT_EQ(tuner->put_Channel(6, AMTUNER_SUBCHAN_NO_TUNE, AMTUNER_SUBCHAN_NO_TUNE), S_OK);
  EXPECT_EQ(bed_->Tunes().size(), tunes);
  ASSERT_EQ(tuner->put_TuningSpace(7), S_OK);
  LONG space = 0;
  ASSERT_EQ(tuner->get_TuningSpace(&space), S_OK);
  EXPECT_EQ(space, 7);

  EXPECT_EQ(notify.events, 5);  // every channel put, tuned or not
  ASSERT_EQ(tuner->UnRegisterNotificationCallBack(&notify), S_OK);
  EXPECT_EQ(tuner->UnRegisterNotificationCallBack(&notify), E_INVALIDARG);
  EXPECT_EQ(notify.refs, 1u);
  tuner->Release();
}

TEST_F(KsProxyTvCardTest, SignalPresenceAutoTuneAndRadioMode) {
  Wrap(bed_->OpenTvTuner());
  if (HasFatalFailure()) return;
  IAMTVTuner* tuner = Query<IAMTVTuner>(IID_IAMTVTuner);
  ASSERT_NE(tuner, nullptr);
  ASSERT_EQ(tuner->put_CountryCode(1), S_OK);
  ASSERT_EQ(tuner->put_Channel(10, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);

  bed_->SetSignalStrength(0);
  LONG present = 99;
  ASSERT_EQ(tuner->SignalPresent(&present), S_OK);
  EXPECT_EQ(present, AMTUNER_NOSIGNAL);
  LONG found = 99;
  ASSERT_EQ(tuner->AutoTune(10, &found), S_OK);
  EXPECT_EQ(found, 0);
  // Nothing found: the tuner is left on the channel's own carrier.
  EXPECT_EQ(bed_->Tunes().back().frequency, 193'250'000u);

  bed_->SetSignalStrength(60);
  ASSERT_EQ(tuner->SignalPresent(&present), S_OK);
  EXPECT_EQ(present, AMTUNER_SIGNALPRESENT);
  ASSERT_EQ(tuner->AutoTune(10, &found), S_OK);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(tuner->StoreAutoTune(), S_OK);
  EXPECT_EQ(bed_->Tunes().back().frequency, 193'250'000u);

  LONG modes = 0;
  ASSERT_EQ(tuner->GetAvailableModes(&modes), S_OK);
  EXPECT_NE(modes & AMTUNER_MODE_TV, 0);
  AMTunerModeType mode = AMTUNER_MODE_DEFAULT;
  ASSERT_EQ(tuner->get_Mode(&mode), S_OK);
  EXPECT_EQ(mode, AMTUNER_MODE_TV);
  EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_DSS), E_INVALIDARG);
  if ((modes & AMTUNER_MODE_FM_RADIO) == 0) {
    EXPECT_EQ(tuner->put_Mode(AMTUNER_MODE_FM_RADIO), E_INVALIDARG);
  } else {
    // Radio: the channel is the carrier in Hz, the range the band's.
    ASSERT_EQ(tuner->put_Mode(AMTUNER_MODE_FM_RADIO), S_OK);
    ASSERT_EQ(tuner->get_Mode(&mode), S_OK);
    EXPECT_EQ(mode, AMTUNER_MODE_FM_RADIO);
    LONG lo = 0, hi = 0;
    ASSERT_EQ(tuner->ChannelMinMax(&lo, &hi), S_OK);
    EXPECT_EQ(lo, 87'500'000);
    EXPECT_EQ(hi, 108'000'000);
    ASSERT_EQ(tuner->put_Channel(94'200'000, AMTUNER_SUBCHAN_DEFAULT, AMTUNER_SUBCHAN_DEFAULT), S_OK);
    EXPECT_EQ(bed_->Tunes().back().frequency, 94'200'000u);
    LONG audio = 0;
    ASSERT_EQ(tuner->get_AudioFrequency(&audio), S_OK);
    EXPECT_EQ(audio, 94'200'000);
    ASSERT_EQ(tuner->put_Mode(AMTUNER_MODE_TV), S_OK);
  }
  tuner->Release();
}

TEST_F(KsProxyTvCardTest, TheCrossbarReportsAndRoutesItsPins) {
  if (!bed_->HasCrossbar()) GTEST_SKIP() << "the card's start publishes no crossbar filter yet";
  Wrap(bed_->OpenCrossbar());
  if (HasFatalFailure()) return;
  IAMCrossbar* crossbar = Query<IAMCrossbar>(IID_IAMCrossbar);
  ASSERT_NE(crossbar, nullptr);
  LONG outputs = 0, inputs = 0;
  ASSERT_EQ(crossbar->get_PinCounts(&outputs, &inputs), S_OK);
  EXPECT_EQ(outputs, 2);
  ASSERT_GE(inputs, 2);
  LONG related = 0, type = 0;
  ASSERT_EQ(crossbar->get_CrossbarPinInfo(TRUE, 0, &related, &type), S_OK);
  EXPECT_EQ(type, PhysConn_Video_Tuner);
  EXPECT_EQ(related, 1);
  ASSERT_EQ(crossbar->get_CrossbarPinInfo(TRUE, 1, &related, &type), S_OK);
  EXPECT_EQ(type, PhysConn_Audio_Tuner);
  EXPECT_EQ(related, 0);
  ASSERT_EQ(crossbar->get_CrossbarPinInfo(FALSE, 0, &related, &type), S_OK);
  EXPECT_EQ(type, PhysConn_Video_VideoDecoder);
  EXPECT_EQ(related, 1);
  ASSERT_EQ(crossbar->get_CrossbarPinInfo(FALSE, 1, &related, &type), S_OK);
  EXPECT_EQ(type, PhysConn_Audio_AudioDecoder);
  EXPECT_LT(crossbar->get_CrossbarPinInfo(FALSE, 2, &related, &type), 0);

  // Each input goes to the output of its kind only.
  for (LONG in = 0; in < inputs; ++in) {
    ASSERT_EQ(crossbar->get_CrossbarPinInfo(TRUE, in, &related, &type), S_OK);
    const LONG output = type < PhysConn_Audio_Tuner ? 0 : 1;
    EXPECT_EQ(crossbar->CanRoute(output, in), S_OK) << in;
    EXPECT_EQ(crossbar->CanRoute(1 - output, in), S_FALSE) << in;
  }
  ASSERT_EQ(crossbar->Route(0, 0), S_OK);
  LONG routed = -5;
  ASSERT_EQ(crossbar->get_IsRoutedTo(0, &routed), S_OK);
  EXPECT_EQ(routed, 0);
  EXPECT_EQ(crossbar->Route(0, 1), VFW_E_CANNOT_CONNECT);  // audio to the video output
  EXPECT_EQ(crossbar->Route(0, inputs), E_INVALIDARG);
  EXPECT_EQ(crossbar->Route(2, 0), E_INVALIDARG);
  // The audio output muted, then routed again.
  ASSERT_EQ(crossbar->Route(1, -1), S_OK);
  ASSERT_EQ(crossbar->get_IsRoutedTo(1, &routed), S_OK);
  EXPECT_EQ(routed, -1);
  ASSERT_EQ(crossbar->Route(1, 1), S_OK);
  ASSERT_EQ(crossbar->get_IsRoutedTo(1, &routed), S_OK);
  EXPECT_EQ(routed, 1);
  crossbar->Release();
}

TEST_F(KsProxyTvCardTest, TvAudioModesComeFromTheDriver) {
  Wrap(bed_->OpenTvAudio());
  if (HasFatalFailure()) return;
  IAMTVAudio* audio = Query<IAMTVAudio>(IID_IAMTVAudio);
  ASSERT_NE(audio, nullptr);
  LONG modes = 0;
  ASSERT_EQ(audio->GetHardwareSupportedTVAudioModes(&modes), S_OK);
  EXPECT_NE(modes & AMTVAUDIO_MODE_MONO, 0);
  LONG available = 0;
  ASSERT_EQ(audio->GetAvailableTVAudioModes(&available), S_OK);
  LONG mode = 0;
  ASSERT_EQ(audio->get_TVAudioMode(&mode), S_OK);
  EXPECT_NE(mode, 0);
  // A mode the broadcast offers is taken; two at once are refused here,
  // a mode the hardware lacks by the driver.
  // (Without a broadcast mode a preset the hardware has is taken.)
  const LONG offered = (available & modes & 0xFF) != 0 ? (available & modes & 0xFF) : (modes & 0xFF00);
  ASSERT_NE(offered, 0) << std::hex << modes << " " << available;
  const LONG one = offered & -offered;
  CountingNotification notify;
  ASSERT_EQ(audio->RegisterNotificationCallBack(&notify, AMTVAUDIO_EVENT_CHANGED), S_OK);
  // The monitor decides (a request naming the mode it has switches away
  // from it): its answer comes back, and only a taken mode is told.
  const HRESULT taken = audio->put_TVAudioMode(one);
  EXPECT_TRUE(taken == S_OK || taken == E_INVALIDARG) << std::hex << taken;
  const int told = taken == S_OK ? 1 : 0;
  EXPECT_EQ(notify.events, told);
  EXPECT_EQ(audio->put_TVAudioMode(AMTVAUDIO_MODE_MONO | AMTVAUDIO_MODE_STEREO), E_INVALIDARG);
  EXPECT_EQ(audio->put_TVAudioMode(0), E_INVALIDARG);
  if ((modes & AMTVAUDIO_MODE_LANG_C) == 0) {
    EXPECT_LT(audio->put_TVAudioMode(AMTVAUDIO_MODE_LANG_C), 0);
  }
  EXPECT_EQ(notify.events, told);
  ASSERT_EQ(audio->UnRegisterNotificationCallBack(&notify), S_OK);
  audio->Release();
}

// The decoder layer's entries behind brightness, contrast, hue, saturation.
const char* const kProcAmpSetters[] = {"Video.SetBrightness", "Video.SetContrast", "Video.SetHue",
                                       "Video.SetSaturation"};
const char* const kProcAmpGetters[] = {"Video.GetBrightness", "Video.GetContrast", "Video.GetHue",
                                       "Video.GetSaturation"};

TEST_F(KsProxyTvCardTest, TheCaptureFiltersDecoderAndProcAmpAnswerFromTheDriver) {
  bed_->SetDecoderSettingRange(-128, 127, 1, 0);
  Wrap(bed_->OpenAnalogCapture());
  if (HasFatalFailure()) return;
  IAMAnalogVideoDecoder* decoder = Query<IAMAnalogVideoDecoder>(IID_IAMAnalogVideoDecoder);
  ASSERT_NE(decoder, nullptr);
  LONG standards = 0;
  ASSERT_EQ(decoder->get_AvailableTVFormats(&standards), S_OK);
  EXPECT_NE(standards & AnalogVideo_NTSC_M, 0);
  EXPECT_NE(standards & AnalogVideo_PAL_B, 0);
  ASSERT_EQ(decoder->put_TVFormat(AnalogVideo_PAL_B), S_OK);
  LONG standard = 0;
  ASSERT_EQ(decoder->get_TVFormat(&standard), S_OK);
  EXPECT_EQ(standard, AnalogVideo_PAL_B);
  ASSERT_EQ(decoder->put_TVFormat(AnalogVideo_NTSC_M), S_OK);
  ASSERT_EQ(decoder->get_TVFormat(&standard), S_OK);
  EXPECT_EQ(standard, AnalogVideo_NTSC_M);
  // A mix is kept as given (each reader takes its line system from the bits).
  ASSERT_EQ(decoder->put_TVFormat(AnalogVideo_NTSC_M | AnalogVideo_PAL_B), S_OK);
  ASSERT_EQ(decoder->get_TVFormat(&standard), S_OK);
  EXPECT_EQ(standard, AnalogVideo_NTSC_M | AnalogVideo_PAL_B);
  LONG lines = 0, locked = -1;
  ASSERT_EQ(decoder->get_NumberOfLines(&lines), S_OK);
  ASSERT_EQ(decoder->get_HorizontalLocked(&locked), S_OK);
  EXPECT_TRUE(locked == 0 || locked == 1);
  // The driver has no output-enable item.
  EXPECT_EQ(decoder->put_OutputEnable(1), E_PROP_ID_UNSUPPORTED);
  decoder->Release();

  IAMVideoProcAmp* procAmp = Query<IAMVideoProcAmp>(IID_IAMVideoProcAmp);
  ASSERT_NE(procAmp, nullptr);
  for (LONG p : {VideoProcAmp_Brightness, VideoProcAmp_Contrast, VideoProcAmp_Saturation}) {
    LONG lo = 0, hi = 0, step = 0, def = 0, caps = 0;
    ASSERT_EQ(procAmp->GetRange(p, &lo, &hi, &step, &def, &caps), S_OK) << p;
    EXPECT_EQ(lo, -128) << p;
    EXPECT_EQ(hi, 127) << p;
    EXPECT_EQ(step, 1) << p;
    EXPECT_EQ(def, 0) << p;
    EXPECT_GE(def, lo) << p;
    EXPECT_LE(def, hi) << p;
    EXPECT_EQ(caps, VideoProcAmp_Flags_Manual) << p;
    ASSERT_EQ(procAmp->Set(p, hi - p, VideoProcAmp_Flags_Manual), S_OK) << p;
    EXPECT_EQ(bed_->LastDecoderArgument(kProcAmpSetters[p]), hi - p) << p;
    bed_->SetDecoderValue(kProcAmpGetters[p], lo + p);
    LONG value = 0, flags = 0;
    ASSERT_EQ(procAmp->Get(p, &value, &flags), S_OK) << p;
    EXPECT_EQ(value, lo + p) << p;
    EXPECT_EQ(flags, VideoProcAmp_Flags_Manual) << p;
  }
  LONG a = 0, b = 0, c = 0, d = 0, e = 0;
  EXPECT_LT(procAmp->GetRange(VideoProcAmp_Gamma, &a, &b, &c, &d, &e), 0);
  EXPECT_EQ(procAmp->Set(VideoProcAmp_Gain + 1, 0, VideoProcAmp_Flags_Manual), E_INVALIDARG);
  EXPECT_EQ(procAmp->Set(VideoProcAmp_Brightness, 0, 0), E_INVALIDARG);
  procAmp->Release();
}

TEST_F(KsProxyTvCardTest, ThePowerPlugInComesInAggregatedAndFollowsRunAndStop) {
  const std::u16string path = Win32Widen(CSTATEHOST_PATH);
  ASSERT_EQ(ComRegisterServer(reinterpret_cast<LPCWSTR>(path.c_str())), S_OK);
  bed_->SetMediaCenterVariant(true);
  // The installation names the plug-in's interface for the capture filter's
  // set (the plug-in answers IDistributorNotify).
  ASSERT_EQ(ksproxy::RegisterMediaInterface(kPowerPlugin, &IID_IDistributorNotify), S_OK);
  Wrap(bed_->OpenAnalogCapture());
  if (HasFatalFailure()) return;
  ASSERT_EQ(proxy_->PlugInCount(), 1u);

  // Through the proxy's QueryInterface: the plug-in's face, whose own
  // queries answer as the proxy (it is aggregated).
  IDistributorNotify* notify = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify)), S_OK);
  IBaseFilter* outer = nullptr;
  ASSERT_EQ(notify->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&outer)), S_OK);
  EXPECT_EQ(outer, static_cast<IBaseFilter*>(proxy_));
  outer->Release();
  notify->Release();

  // The proxy's state changes reach the driver through the plug-in.
  EXPECT_FALSE(bed_->ProcessorPowerOverridden());
  ASSERT_EQ(proxy_->Run(0), S_OK);
  EXPECT_TRUE(bed_->ProcessorPowerOverridden());
  ASSERT_EQ(proxy_->Pause(), S_OK);
  EXPECT_TRUE(bed_->ProcessorPowerOverridden());
  ASSERT_EQ(proxy_->Stop(), S_OK);
  EXPECT_FALSE(bed_->ProcessorPowerOverridden());

  proxy_->Release();
  proxy_ = nullptr;
  EXPECT_EQ(ksproxy::RegisterMediaInterface(kPowerPlugin, nullptr, true), S_OK);
  EXPECT_EQ(ComRegisterServer(reinterpret_cast<LPCWSTR>(path.c_str()), true), S_OK);
}

TEST_F(KsProxyTvCardTest, WithoutAMediaInterfaceKeyNoPlugInIsMade) {
  bed_->SetMediaCenterVariant(true);
  Wrap(bed_->OpenAnalogCapture());
  if (HasFatalFailure()) return;
  EXPECT_EQ(proxy_->PlugInCount(), 0u);
  IDistributorNotify* notify = nullptr;
  EXPECT_EQ(proxy_->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify)), E_NOINTERFACE);
  // Its set is listed all the same.
  ksproxy::Guid16 plugin;
  std::memcpy(plugin.data(), &kPowerPlugin, 16);
  EXPECT_TRUE(proxy_->HasPropertySet(plugin));
  ASSERT_EQ(proxy_->Run(0), S_OK);
  EXPECT_FALSE(bed_->ProcessorPowerOverridden());
  ASSERT_EQ(proxy_->Stop(), S_OK);
}

}  // namespace
