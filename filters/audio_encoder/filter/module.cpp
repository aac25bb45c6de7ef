// The audio encoder's in-process server: its two classes (the filter and its
// page), their registration, and its resources (the page's dialog and title).
#include "filters/audio_encoder/filter/audio_encoder_filter.h"
#include "filters/audio_encoder/filter/audio_encoder_page.h"
#include "platform/win32/host.h"

using audio_encoder::CQuorAudioEncoder;
using audio_encoder::CQuorAudioEncoderPropPage;

namespace {

// The input pin takes only PCM audio. The same pin tables feed both the setup record that
// AMovieDllRegisterServer2 uses and the encoder-category registration.
const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The output pin offers MPEG-1 payload first and then PCM. The type count 2 in the second kPins
// entry must match this array's length.
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                              {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The first entry has the output flag FALSE and the second TRUE. Each one names the other as the
// pin it connects to, and its type count (1 and 2) must equal the length of its type array.
const AMOVIESETUP_PIN kPins[] = {
    {u"input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"output", 1, kInputTypes},
    {u"output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"input", 2, kOutputTypes},
};
// The setup record for the filter's registration through the class factory table. Its pin count 2
// matches kPins, and its merit is separate from the encoder-category merit below.
const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_QuorAudioEncoder, kQuorAudioEncoderName, 0x800000, 2, kPins};
constexpr DWORD kEncoderCategoryMerit = 0x600000;

// Creating the filter mapper needs COM to be initialised on the calling thread, which Register
// does first. If creation fails, the error is returned and no registry entry is touched.
HRESULT RegisterInEncoderCategory(BOOL registering) {
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  if (registering) {
    // The record is zero-initialised, and version 1 takes the pins in the same layout as kPins, so
    // the table is passed unchanged with the count 2.
    REGFILTER2 data{};
    data.dwVersion = 1;
    data.dwMerit = kEncoderCategoryMerit;
    data.cPins = 2;
    data.rgPins = kPins;
    hr = mapper->RegisterFilter(CLSID_QuorAudioEncoder, kQuorAudioEncoderName, nullptr,
                                &CLSID_MediaEncoderCategory, kQuorAudioEncoderName, &data);
  } else {
    // Removal finds the entry by the same category, instance name and class ID that registration
    // used. Changing the name in one call and not the other would leave the old entry behind.
    hr = mapper->UnregisterFilter(&CLSID_MediaEncoderCategory, kQuorAudioEncoderName, CLSID_QuorAudioEncoder);
  }
  // The mapper is released on both paths before the register or unregister result is returned.
  mapper->Release();
  return hr;
}

// The standard class and filter registration runs first. If it fails, the encoder category is not
// touched, and in the same way unregistering leaves the category entry in place.
HRESULT Register(BOOL registering) {
  HRESULT hr = AMovieDllRegisterServer2(registering);
  if (FAILED(hr)) return hr;
  const HRESULT init = CoInitialize(nullptr);
  hr = RegisterInEncoderCategory(registering);
  // CoInitialize also succeeds with S_FALSE when COM is already initialised, and that call still
  // needs its CoUninitialize. A failed initialisation is not balanced, yet the category step is
  // still attempted.
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

// Dialog 101 and string 1.
constexpr DWORD kGroup = WS_GROUP;
// Controls of the property page. WS_GROUP starts a new group at each group box and at the first
// radio button after it, so Layer, Mode, Quality, sample rate and padding each form their own
// radio set. Entries with ID -1 are labels and frames that the code never addresses. The "Padding
// Yes" button is created disabled.
const DialogControlTemplate kPageControls[] = {
    {audio_encoder::IDC_LAYER_GROUP, DialogControlKind::kGroupBox, u"Layer", 0},
    {audio_encoder::IDC_LAYER_I, DialogControlKind::kRadioButton, u"Layer I", kGroup},
    {audio_encoder::IDC_LAYER_II, DialogControlKind::kRadioButton, u"Layer II", 0},
    {audio_encoder::IDC_MODE_GROUP, DialogControlKind::kGroupBox, u"Mode", kGroup},
    {audio_encoder::IDC_STEREO, DialogControlKind::kRadioButton, u"Stereo", kGroup},
    {audio_encoder::IDC_JOINT_STEREO, DialogControlKind::kRadioButton, u"Joint Stereo", 0},
    {audio_encoder::IDC_DUAL_CHANNEL, DialogControlKind::kRadioButton, u"Dual Channel", 0},
    {audio_encoder::IDC_MONO, DialogControlKind::kRadioButton, u"Mono", 0},
    {audio_encoder::IDC_FORCED_JOINT_STEREO, DialogControlKind::kRadioButton, u"Forced Joint Stereo", 0},
    {audio_encoder::IDC_QUALITY_GROUP, DialogControlKind::kGroupBox, u"Quality", kGroup},
    {audio_encoder::IDC_QUALITY_HIGH, DialogControlKind::kRadioButton, u"High", kGroup},
    {audio_encoder::IDC_QUALITY_GOOD, DialogControlKind::kRadioButton, u"Good", 0},
    {audio_encoder::IDC_QUALITY_MEDIUM, DialogControlKind::kRadioButton, u"Medium", 0},
    {audio_encoder::IDC_QUALITY_LOW, DialogControlKind::kRadioButton, u"Low", 0},
    {audio_encoder::IDC_BIT_RATE_GROUP, DialogControlKind::kGroupBox, u"Layer Bit Rate", kGroup},
    {audio_encoder::IDC_BIT_RATE_LIST, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kStatic, u"KBit/s", 0},
    {-1, DialogControlKind::kGroupBox, u"Layer Sample Rate", kGroup},
    {audio_encoder::IDC_RATE_32000, DialogControlKind::kRadioButton, u"32000", kGroup},
    {audio_encoder::IDC_RATE_44100, DialogControlKind::kRadioButton, u"44100", 0},
    {audio_encoder::IDC_RATE_48000, DialogControlKind::kRadioButton, u"48000", 0},
    {-1, DialogControlKind::kGroupBox, u"Padding Null Samples", kGroup},
    {audio_encoder::IDC_PADDING_YES, DialogControlKind::kRadioButton, u"Yes", kGroup | WS_DISABLED},
    {audio_encoder::IDC_PADDING_NO, DialogControlKind::kRadioButton, u"No", 0},
};
// A single page dialog, 190 by 158 dialog units, using the System font at size 10, created as a
// child window. Its control count comes from the array, so adding a control needs no other change.
const DialogTemplateResource kDialogs[] = {{audio_encoder::IDD_AUDIO_ENCODER_PAGE, nullptr, 190, 158,
                                            u"System", 10, WS_CHILD, kPageControls,
                                            sizeof(kPageControls) / sizeof(kPageControls[0])}};
// The property page title, found by its string ID.
const StringResource kStrings[] = {
    {audio_encoder::IDS_AUDIO_ENCODER_PAGE_TITLE, u"Quorvel MPEG Audio Encoder _2.0.5.8"}};

}  // namespace

// The filter entry carries the setup record and so is also registered as a filter. The page entry
// has none and is registered only as a COM class.
CFactoryTemplate g_Templates[] = {
    {kQuorAudioEncoderName, &CLSID_QuorAudioEncoder, CQuorAudioEncoder::CreateInstance, nullptr,
     &kFilterSetup},
    {kQuorAudioEncoderPageName, &CLSID_QuorAudioEncoderPropPage, CQuorAudioEncoderPropPage::CreateInstance,
     nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {

extern const ModuleResources TvbModuleResources;
// The counts 1 and 1 are literals and must follow the lengths of kStrings and kDialogs.
const ModuleResources TvbModuleResources = {kStrings, 1, kDialogs, 1};

HRESULT DllRegisterServer() {
  return Register(TRUE);
}

HRESULT DllUnregisterServer() {
  return Register(FALSE);
}

}  // extern "C"
