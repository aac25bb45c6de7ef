// The video encoder's in-process server: the filter and its page, their
// registration, and the page's resources.
#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/video_encoder_page.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "platform/win32/host.h"

namespace {

// The processor is described and the kernels chosen when the library is
// loaded (its topology report then, and only then); the extensions each
// choice takes go to the debugger.
[[maybe_unused]] const bool kProcessorDescribed = [] {
  SetProcessorDebugSink(&OutputDebugStringA);
  GetCpuInfo();
  return true;
}();

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                              {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 2, kOutputTypes},
};
constexpr DWORD kMerit = 0x5FFFFF;
const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_QuorVideoEncoder, kQuorVideoEncoderName, kMerit, 2, kPins};

HRESULT RegisterInEncoderCategory(BOOL registering) {
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  if (registering) {
    REGFILTER2 data{};
    data.dwVersion = 1;
    data.dwMerit = kMerit;
    data.cPins = 2;
    data.rgPins = kPins;
    hr = mapper->RegisterFilter(CLSID_QuorVideoEncoder, kQuorVideoEncoderName, nullptr,
                                &CLSID_MediaEncoderCategory, kQuorVideoEncoderName, &data);
  } else {
    hr = mapper->UnregisterFilter(&CLSID_MediaEncoderCategory, kQuorVideoEncoderName, CLSID_QuorVideoEncoder);
  }
  mapper->Release();
  return hr;
}

// The base registration's answer is not the caller's: the encoder category
// is (un)registered whatever it was, and answers.
HRESULT Register(BOOL registering) {
  AMovieDllRegisterServer2(registering);
  const HRESULT init = CoInitialize(nullptr);
  const HRESULT hr = RegisterInEncoderCategory(registering);
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kQuorVideoEncoderName, &CLSID_QuorVideoEncoder, CTesselFilter::CreateInstance, nullptr, &kFilterSetup},
    {kQuorVideoEncoderPageName, &CLSID_QuorVideoEncoderProperty, CVideoEncoderProperties::CreateInstance,
     nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {

extern const ModuleResources TvbModuleResources;
const ModuleResources TvbModuleResources = {kVideoEncoderPageStrings, 1, kVideoEncoderPageDialogs, 1};

HRESULT DllRegisterServer() {
  return Register(TRUE);
}

HRESULT DllUnregisterServer() {
  return Register(FALSE);
}

// The compensation switch of quor_video_encoder.h. The filter object itself
// answers IID_TesselFilter, and only a filter of this module does.
HRESULT TvbSetVideoCompensation(IUnknown* filter, BOOL on) {
  if (filter == nullptr) return E_POINTER;
  void* self = nullptr;
  if (FAILED(filter->QueryInterface(IID_TesselFilter, &self)) || self == nullptr) return E_NOINTERFACE;
  auto* tessel = static_cast<CTesselFilter*>(self);
  tessel->EnableCompensation(on != FALSE);
  tessel->Release();
  return S_OK;
}

}  // extern "C"
