// The audio encoder's property page on the dialog model, made through
// CoCreateInstance from the filter's library and connected to the filter.
#include <gtest/gtest.h>

#include "filters/audio_encoder/filter/audio_encoder_page.h"
#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/win32/host.h"

namespace {

using namespace audio_encoder;

// Each test starts from an empty registry and a fresh COM apartment, registers the filter's
// library, then makes both the filter's settings interface and the page through CoCreateInstance
// and sites the page on a recorder.
class AudioPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    // The library must be registered before the two CoCreateInstance calls below can find either
    // class.
    ASSERT_EQ(ComRegisterServer(Win32Widen(AUDCODER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorAudioEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IQuorAudioEncoder,
                               reinterpret_cast<void**>(&settings_)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorAudioEncoderPropPage, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPropertyPage, reinterpret_cast<void**>(&page_)),
              S_OK);
    ASSERT_EQ(page_->SetPageSite(&site_), S_OK);
  }
  // Undoes SetUp in reverse order; Deactivate is called only when Open found a dialog.
  void TearDown() override {
    if (dlg_ != nullptr) page_->Deactivate();
    // Its result is not checked: a page that never took an object answers E_UNEXPECTED here, as
    // the last test shows.
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_->Release();
    settings_->Release();
    CoUninitialize();
    Win32ResetRegistry();
  }
  // Connects and activates the page; answers its dialog (the newest one).
  HWND Open() {
    // The page is given exactly one object, the filter's settings interface.
    IUnknown* object = settings_;
    EXPECT_EQ(page_->SetObjects(1, &object), S_OK);
    RECT rect{0, 0, 400, 300};
    EXPECT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
    const auto dialogs = Win32OpenDialogs();
    // With no dialog, dlg_ stays null, so callers' ASSERT_NE fails and TearDown skips Deactivate.
    dlg_ = dialogs.empty() ? nullptr : dialogs.back();
    return dlg_;
  }
  std::u16string Selected() {
    HWND list = GetDlgItem(dlg_, IDC_BIT_RATE_LIST);
    const LRESULT i = SendMessageW(list, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL returns CB_ERR (-1) when nothing is selected.
    if (i < 0) return u"<none>";
    WCHAR text[16];
    SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    return text;
  }
  // Values come back in the filter's order: layer, code, mode, quality, rate, e.g. {2, 16, 1, 1,
  // 48000}.
  std::vector<int> Read() {
    int layer, code, mode, quality, rate;
    settings_->GetEncoderSettings(&layer, &code, &mode, &quality, &rate);
    return {layer, code, mode, quality, rate};
  }
  bool Checked(int id) { return IsDlgButtonChecked(dlg_, id) == BST_CHECKED; }
  bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(dlg_, id)) != 0; }

  IQuorAudioEncoder* settings_ = nullptr;
  IPropertyPage* page_ = nullptr;
  dshow_test::CPageSiteRecorder site_;
  // Null until Open finds the page's dialog.
  HWND dlg_ = nullptr;
};

TEST_F(AudioPageTest, OpensWithTheFiltersSettings) {
  PROPPAGEINFO info{};
  ASSERT_EQ(page_->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Quorvel MPEG Audio Encoder _2.0.5.8");
  EXPECT_EQ(info.size.cx, 190 * 6 / 4);
  // The title is allocated by the page and freed by the caller.
  CoTaskMemFree(info.pszTitle);
  ASSERT_NE(Open(), nullptr);
  EXPECT_TRUE(Checked(IDC_LAYER_II));
  EXPECT_TRUE(Checked(IDC_STEREO));
  EXPECT_TRUE(Checked(IDC_QUALITY_HIGH));
  EXPECT_TRUE(Checked(IDC_RATE_48000));
  EXPECT_TRUE(Checked(IDC_PADDING_NO));
  // Layer II's list has 14 bit rates; code 16 shows as "384".
  EXPECT_EQ(SendDlgItemMessageW(dlg_, IDC_BIT_RATE_LIST, CB_GETCOUNT, 0, 0), 14);
  EXPECT_EQ(Selected(), u"384");  // Layer II, code 16
  // "Mono", "Forced Joint Stereo" and the padding "Yes" cannot be chosen.
  for (int id : {IDC_MONO, IDC_FORCED_JOINT_STEREO, IDC_PADDING_YES}) {
    EXPECT_FALSE(Enabled(id)) << id;
    // A disabled control cannot be clicked, so the click reports failure.
    EXPECT_FALSE(Win32ClickDlgItem(dlg_, id)) << id;
  }
  // Opening and filling the controls leaves the page clean.
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
}

TEST_F(AudioPageTest, SwitchingToLayerIKeepsTheCodeAndApplySendsIt) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_LAYER_I));
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  // The first change reports dirty once, and only once.
  EXPECT_EQ(site_.statusChanges, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
  EXPECT_EQ(Selected(), u"384");  // code 16 in the Layer I list
  EXPECT_FALSE(Enabled(IDC_MONO));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_JOINT_STEREO));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_QUALITY_LOW));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_RATE_44100));
  EXPECT_TRUE(Checked(IDC_LAYER_I));
  ASSERT_EQ(page_->Apply(), S_OK);
  // Joint Stereo reads back as mode 2 and Low as quality 4; the code stays 16.
  EXPECT_EQ(Read(), (std::vector<int>{1, 16, 2, 4, 44100}));
  // Apply writes the settings and clears the dirty state.
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
}

TEST_F(AudioPageTest, LayerIICodeMissingFromTheListFallsTo224) {
  settings_->SetEncoderSettings(1, 13, 1, 1, 48000);  // Layer I, 288 kbit/s
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(Selected(), u"288");
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_LAYER_II));
  EXPECT_EQ(Selected(), u"224");
  ASSERT_EQ(page_->Apply(), S_OK);
  // The fallback "224" is applied as code 11.
  EXPECT_EQ(Read(), (std::vector<int>{2, 11, 1, 1, 48000}));
}

TEST_F(AudioPageTest, ListSelectionAndPaddingChangeOnlyWhatTheyShould) {
  ASSERT_NE(Open(), nullptr);
  // Entry 7 of the Layer II list is applied as code 8.
  ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_BIT_RATE_LIST, 7));  // "128"
  // The padding choice is sent nowhere.
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_PADDING_NO));
  EXPECT_TRUE(Checked(IDC_RATE_48000));  // the list's notice leaves the rate alone
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Read(), (std::vector<int>{2, 8, 1, 1, 48000}));
}

TEST_F(AudioPageTest, NoSelectionAppliesTheLayersDefaultCode) {
  ASSERT_NE(Open(), nullptr);
  // Index -1 clears the selection, leaving Apply no list entry to read.
  SendDlgItemMessageW(dlg_, IDC_BIT_RATE_LIST, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_QUALITY_GOOD));
  ASSERT_EQ(page_->Apply(), S_OK);
  // With nothing selected, Layer II sends code 12; Good reads back as quality 2.
  EXPECT_EQ(Read(), (std::vector<int>{2, 12, 1, 2, 48000}));
}

TEST_F(AudioPageTest, ObjectWithoutTheSettingsInterfaceIsRefused) {
  dshow_test::CTestSink* other = dshow_test::CTestSink::Create({});
  IUnknown* object = static_cast<IBaseFilter*>(other);
  // A filter without the settings interface is refused, and the page stays unconnected.
  EXPECT_EQ(page_->SetObjects(1, &object), E_NOINTERFACE);
  EXPECT_EQ(page_->SetObjects(0, nullptr), E_UNEXPECTED);
  other->Release();
}

}  // namespace
