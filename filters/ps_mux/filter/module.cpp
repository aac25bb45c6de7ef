// The multiplexer's in-process server: its two classes (the filter and its
// page), their registration, and its resources (the page's dialog and title).
#include "filters/ps_mux/filter/mux_filter.h"
#include "filters/ps_mux/filter/mux_page.h"
#include "platform/win32/host.h"
#include "platform/win32/win_registry.h"

using ps_mux::CMuxProperty;
using ps_mux::CQuorMuxFilter;

namespace {

// Each input and the output register two subtypes, MPEG-2 first and MPEG-1 second.
const AMOVIESETUP_MEDIATYPE kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
                                             {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
                                              {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System}};
// Fields in order: name, rendered, output, zero, many, connects-to filter and pin, type count,
// types; only MuxOut is an output.
const AMOVIESETUP_PIN kPins[] = {
    {u"VideoIn", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 2, kVideoTypes},
    {u"AudioIn", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 2, kAudioTypes},
    {u"MuxOut", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 2, kOutputTypes},
};
// Setup data for the base classes' default registration; the multiplexer category entry is written
// separately with kMultiplexerCategoryMerit.
const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_QuorMuxFilter, kQuorMuxFilterName, 0x200000, 3, kPins};
constexpr DWORD kMultiplexerCategoryMerit = 0x600000;
constexpr const char16_t kInstanceKey[] =
    u"CLSID\\{236C9559-ADCE-4736-BF72-BAB34E392196}\\Instance\\Quorvel MCE MPEG-2 Multiplexer";

// Unregistering deletes the Capabilities subkey under the instance key; registering creates it and
// sets one DWORD value of 1. Failures are dropped silently, and nothing else is touched.
void MarkCapabilities(BOOL registering) {
  if (!registering) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kInstanceKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteKeyW(key, u"Capabilities");
      RegCloseKey(key);
    }
    return;
  }
  std::u16string path = kInstanceKey;
  path += u"\\Capabilities";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  const DWORD one = 1;
  RegSetValueExW(key, u"{BB4FAA02-596C-4129-8FB3-74E75421FA02}", 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&one), sizeof(one));
  RegCloseKey(key);
}

// Registers (and marks) or unregisters the filter in the multiplexer
// category; the answer is the mapper's.
HRESULT RegisterInMultiplexerCategory(BOOL registering) {
  IFilterMapper2* mapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper));
  if (FAILED(hr)) return hr;
  if (registering) {
    // Version 1 takes REGFILTERPINS, the same layout as the setup pins, so kPins serves both
    // registrations.
    REGFILTER2 data{};
    data.dwVersion = 1;
    data.dwMerit = kMultiplexerCategoryMerit;
    data.cPins = 3;
    data.rgPins = kPins;
    hr = mapper->RegisterFilter(CLSID_QuorMuxFilter, kQuorMuxFilterName, nullptr,
                                &CLSID_MediaMultiplexerCategory, kQuorMuxFilterName, &data);
    MarkCapabilities(TRUE);  // registry failures are not reported
  } else {
    hr = mapper->UnregisterFilter(&CLSID_MediaMultiplexerCategory, kQuorMuxFilterName, CLSID_QuorMuxFilter);
  }
  mapper->Release();
  return hr;
}

// Registration stops at the base classes' failure; unregistration goes on
// and answers for the multiplexer category.
HRESULT Register(BOOL registering) {
  // The base classes register or remove every template in g_Templates, with kFilterSetup for the
  // filter.
  const HRESULT base = AMovieDllRegisterServer2(registering);
  if (registering && FAILED(base)) return base;
  // COM is needed for the filter mapper; it is uninitialized only when this call initialized it,
  // S_FALSE included.
  const HRESULT init = CoInitialize(nullptr);
  if (!registering) MarkCapabilities(FALSE);
  const HRESULT hr = RegisterInMultiplexerCategory(registering);
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

// Dialog 101 and string 1.
constexpr DWORD kGroup = WS_GROUP;
// kGroup marks the first control of a group: the first radio of each set carries it so arrow keys
// cycle only through that set, and the next group box's flag ends it.
const DialogControlTemplate kPageControls[] = {
    {-1, DialogControlKind::kGroupBox, u"Pack Options", 0},
    {-1, DialogControlKind::kStatic, u"Pack Size:", 0},
    {ps_mux::IDC_PACK_SIZE, DialogControlKind::kEdit, nullptr, 0},
    {ps_mux::IDC_ADD_PADDING, DialogControlKind::kCheckBox, u"Add Padding", 0},
    {-1, DialogControlKind::kGroupBox, u"Format", kGroup},
    {ps_mux::IDC_FORMAT_MPEG1, DialogControlKind::kRadioButton, u"MPEG1", kGroup},
    {ps_mux::IDC_FORMAT_MPEG2, DialogControlKind::kRadioButton, u"MPEG2", 0},
    {ps_mux::IDC_FORMAT_VCD, DialogControlKind::kRadioButton, u"VCD", 0},
    {ps_mux::IDC_FORMAT_DVD, DialogControlKind::kRadioButton, u"DVD", 0},
    {-1, DialogControlKind::kGroupBox, u"State Control", kGroup},
    {ps_mux::IDC_STATE_PAUSE, DialogControlKind::kPushButton, u"Pause", kGroup},
    {ps_mux::IDC_STATE_STOP, DialogControlKind::kPushButton, u"Stop", 0},
    {-1, DialogControlKind::kGroupBox, u"Streams", kGroup},
    {ps_mux::IDC_STREAMS_AUTO, DialogControlKind::kRadioButton, u"Auto Detect", kGroup},
    {ps_mux::IDC_STREAMS_AUDIO, DialogControlKind::kRadioButton, u"Audio Only", 0},
    {ps_mux::IDC_STREAMS_VIDEO, DialogControlKind::kRadioButton, u"Video Only", 0},
    {ps_mux::IDC_STREAMS_BOTH, DialogControlKind::kRadioButton, u"Both", 0},
};
// One child-style dialog of 225 by 154 dialog units in 8-point MS Sans Serif, meant to sit inside
// a property frame; the control count is taken from the table.
const DialogTemplateResource kDialogs[] = {{ps_mux::IDD_MUX_PAGE, nullptr, 225, 154, u"MS Sans Serif", 8,
                                            WS_CHILD, kPageControls,
                                            sizeof(kPageControls) / sizeof(kPageControls[0])}};
const StringResource kStrings[] = {{ps_mux::IDS_MUX_PAGE_TITLE, u"Quorvel MCE MPEG-2 Multiplexer"}};

}  // namespace

// The base classes' class-factory table: the filter carries its setup data and the page none, so
// only the filter is registered as a filter.
CFactoryTemplate g_Templates[] = {
    {kQuorMuxFilterName, &CLSID_QuorMuxFilter, CQuorMuxFilter::CreateInstance, nullptr, &kFilterSetup},
    {kQuorMuxPropertyName, &CLSID_QuorMuxProperty, CMuxProperty::CreateInstance, nullptr, nullptr},
};
// Sized from the table, so adding a template needs no other change.
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {

// The extern declaration gives the const table external linkage, which a namespace-scope const
// would otherwise lack, so the host can find it by its C name.
extern const ModuleResources TvbModuleResources;
// One string and one dialog, matching kStrings and kDialogs.
const ModuleResources TvbModuleResources = {kStrings, 1, kDialogs, 1};

HRESULT DllRegisterServer() {
  return Register(TRUE);
}

HRESULT DllUnregisterServer() {
  return Register(FALSE);
}

}  // extern "C"
