// The property page base class on the dialog model with a recording page
// site, and registration through the filter mapper into the registry.
#include <gtest/gtest.h>

#include "platform/dshow/filter_graph.h"
#include "platform/dshow/streams.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/win32/host.h"

namespace {

// Control 10 is the check box the test clicks and OnApplyChanges reads, so the ids here and in
// CTestPage must agree.
const DialogControlTemplate kControls[] = {
    {10, DialogControlKind::kCheckBox, u"Option", 0},
    {11, DialogControlKind::kEdit, nullptr, 0},
};
// Dialog 200 and string 5 are the ids CTestPage gives its base class. Activate builds the dialog
// from this template, and GetPageInfo takes its title from the string and its expected width of
// 150 from this template.
const DialogTemplateResource kDialogs[] = {{200, nullptr, 100, 80, u"System", 10, 0, kControls, 2}};
const StringResource kStrings[] = {{5, u"Test page"}};
const ModuleResources kResources = {kStrings, 1, kDialogs, 1};

class CTestPage : public CBasePropertyPage {
 public:
  CTestPage() : CBasePropertyPage("test page", nullptr, 200, 5) {}
  HRESULT OnConnect(IUnknown* object) override {
    ++connects;
    // Fails, and with it SetObjects, for an object without IBaseFilter; on success the page holds
    // a reference that OnDisconnect releases.
    return object->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  }
  HRESULT OnDisconnect() override {
    // Reports a disconnect that had no matching connect.
    if (filter == nullptr) return E_UNEXPECTED;
    SafeRelease(&filter);
    return S_OK;
  }
  HRESULT OnApplyChanges() override {
    ++applies;
    applied = IsDlgButtonChecked(m_Dlg, 10) == BST_CHECKED;
    return S_OK;
  }
  INT_PTR OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    // Starting unchecked makes the single click below check the box, which is why applied ends
    // true.
    if (message == WM_INITDIALOG) CheckDlgButton(hwnd, 10, BST_UNCHECKED);
    if (message == WM_COMMAND) {
      // Any command marks the page dirty and tells the site; IsPageDirty and the site's recorded
      // status changes check both.
      m_bDirty = TRUE;
      if (m_pPageSite != nullptr) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
    }
    return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
  }
  IBaseFilter* filter = nullptr;
  int connects = 0, applies = 0;
  bool applied = false;
};

class PropertyPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hInst = GetModuleHandleW(nullptr);
    Win32SetModuleResources(g_hInst, &kResources);
    CoInitialize(nullptr);
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(PropertyPageTest, LifecycleOnTheDialogModelAndTheSite) {
  auto* page = new CTestPage;
  // The AddRef, query and release leave ipage holding the page's only reference, so the final
  // ipage->Release destroys it.
  page->NonDelegatingAddRef();
  IPropertyPage* ipage = nullptr;
  ASSERT_EQ(page->NonDelegatingQueryInterface(IID_IPropertyPage, reinterpret_cast<void**>(&ipage)), S_OK);
  page->NonDelegatingRelease();
  dshow_test::CPageSiteRecorder site;
  RECT rect{0, 0, 300, 200};
  EXPECT_EQ(ipage->Activate(nullptr, &rect, FALSE), E_UNEXPECTED);  // no object yet
  EXPECT_EQ(ipage->Apply(), E_UNEXPECTED);
  ASSERT_EQ(ipage->SetPageSite(&site), S_OK);
  dshow_test::CTestSink* sink = dshow_test::CTestSink::Create({});
  IUnknown* object = static_cast<IBaseFilter*>(sink);
  // Runs OnConnect, which takes the sink's IBaseFilter.
  ASSERT_EQ(ipage->SetObjects(1, &object), S_OK);
  PROPPAGEINFO info{};
  ASSERT_EQ(ipage->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Test page");
  EXPECT_EQ(info.size.cx, 150);
  // The title comes from the task allocator and the caller frees it.
  CoTaskMemFree(info.pszTitle);
  ASSERT_EQ(ipage->Activate(nullptr, &rect, FALSE), S_OK);
  HWND dlg = page->Window();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(IsWindowVisible(dlg));
  EXPECT_EQ(ipage->IsPageDirty(), S_FALSE);
  EXPECT_EQ(ipage->Apply(), S_OK);  // clean: nothing applied
  EXPECT_EQ(page->applies, 0);
  // The click sends the WM_COMMAND that dirties the page.
  ASSERT_TRUE(Win32ClickDlgItem(dlg, 10));
  EXPECT_EQ(ipage->IsPageDirty(), S_OK);
  EXPECT_EQ(site.statusChanges, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
  EXPECT_EQ(ipage->Apply(), S_OK);
  EXPECT_EQ(page->applies, 1);
  EXPECT_TRUE(page->applied);
  // A successful Apply clears the dirty state.
  EXPECT_EQ(ipage->IsPageDirty(), S_FALSE);
  EXPECT_EQ(ipage->Deactivate(), S_OK);
  EXPECT_FALSE(IsWindow(dlg));
  // Zero objects disconnects the page, releasing its filter reference through OnDisconnect.
  EXPECT_EQ(ipage->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(ipage->SetPageSite(nullptr), S_OK);
  // A count of 1 means clearing the site released the page's reference to it.
  EXPECT_EQ(site.References(), 1);
  ipage->Release();
  // Drops the reference Create returned; the page's own went at SetObjects(0, nullptr).
  sink->Release();
}

TEST(FilterMapperTest, RegistrationRecordLandsInTheRegistryAndGoesAway) {
  // Starting and ending with an empty registry means the keys checked here come only from this
  // test.
  Win32ResetRegistry();
  CoInitialize(nullptr);
  // Registers the system class objects CoCreateInstance needs to find the mapper.
  DShowRegisterSystemClasses();
  IFilterMapper2* mapper = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void**>(&mapper)),
            S_OK);
  const CLSID filter = {0x4B73CC70, 0xF884, 0x45BA, {0x9F, 0x47, 0x1A, 0x67, 0xF3, 0xEC, 0x23, 0x30}};
  const REGPINTYPES inTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
  const REGPINTYPES outTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                  {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
  // The input pin lists one type and the output pin two, and only bOutput is set on the output;
  // the parsed flags and type count below check both.
  const REGFILTERPINS pins[] = {{u"input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, u"output", 1, inTypes},
                                {u"output", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, u"input", 2, outTypes}};
  REGFILTER2 data{};
  data.dwVersion = 1;
  // Equal to MERIT_NORMAL.
  data.dwMerit = 0x600000;
  data.cPins = 2;
  data.rgPins = pins;
  ASSERT_EQ(mapper->RegisterFilter(filter, u"Quorvel MCE MPEG Audio Encoder", nullptr,
                                   &CLSID_MediaEncoderCategory, u"Quorvel MCE MPEG Audio Encoder", &data),
            S_OK);
  HKEY key;
  // The record is expected under an Instance subkey named by the instance string passed to
  // RegisterFilter.
  ASSERT_EQ(RegOpenKeyExW(
                HKEY_CLASSES_ROOT,
                u"CLSID\\{7D22E920-5CA9-4787-8C2B-A6779BD11781}\\Instance\\Quorvel MCE MPEG Audio Encoder", 0,
                KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR text[64];
  // In bytes: 64 UTF-16 units make 128.
  DWORD size = sizeof(text);
  ASSERT_EQ(RegQueryValueExW(key, u"CLSID", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"{4B73CC70-F884-45BA-9F47-1A67F3EC2330}");
  // A query with a null buffer returns the needed byte count, which sizes the vector.
  size = 0;
  RegQueryValueExW(key, u"FilterData", nullptr, nullptr, nullptr, &size);
  std::vector<BYTE> record(size);
  ASSERT_EQ(RegQueryValueExW(key, u"FilterData", nullptr, nullptr, record.data(), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  DShowFilterRecord parsed;
  ASSERT_TRUE(DShowParseFilterData(record, &parsed));
  EXPECT_EQ(parsed.merit, 0x600000u);
  ASSERT_EQ(parsed.pins.size(), 2u);
  EXPECT_EQ(parsed.pins[0].name, u"input");
  EXPECT_EQ(parsed.pins[1].flags, REG_PINFLAG_B_OUTPUT);
  ASSERT_EQ(parsed.pins[1].types.size(), 2u);
  EXPECT_TRUE(parsed.pins[1].types[0].second == MEDIASUBTYPE_MPEG1Payload);
  // A record one byte short must be rejected rather than parsed in part.
  record.pop_back();
  EXPECT_FALSE(DShowParseFilterData(record, &parsed));
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_MediaEncoderCategory, u"Quorvel MCE MPEG Audio Encoder", filter),
            S_OK);
  // With the instance already removed, a second unregister fails.
  EXPECT_NE(mapper->UnregisterFilter(&CLSID_MediaEncoderCategory, u"Quorvel MCE MPEG Audio Encoder", filter),
            S_OK);
  mapper->Release();
  CoUninitialize();
  Win32ResetRegistry();
}

}  // namespace
