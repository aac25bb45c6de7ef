// The video encoder's property page on the dialog model, made through
// CoCreateInstance from the filter's library and connected to the filter:
// what it shows, the message rules, what Apply sends and what it records.
#include <gtest/gtest.h>

#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "filters/video_encoder/filter/video_encoder_page.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/win32/host.h"

namespace {

// Each test starts from an empty registry, registers the filter library, and creates the filter's
// settings interface and the page as separate objects; site_ records the page's status changes.
class VideoPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(Win32Widen(VIDCODER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IQuorVideoEncoderProp3, reinterpret_cast<void**>(&settings_)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoderProperty, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPropertyPage, reinterpret_cast<void**>(&page_)),
              S_OK);
    ASSERT_EQ(page_->SetPageSite(&site_), S_OK);
  }
  // The dialog is deactivated only if a test left it open; SetObjects(0) disconnects the page and
  // so releases its reference to the filter.
  void TearDown() override {
    if (dlg_ != nullptr) page_->Deactivate();
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_->Release();
    settings_->Release();
    CoUninitialize();
    Win32ResetRegistry();
  }
  // SetObjects runs the page's OnConnect and Activate creates its dialog, which is taken as the
  // newest open dialog.
  HWND Open() {
    IUnknown* object = settings_;
    EXPECT_EQ(page_->SetObjects(1, &object), S_OK);
    RECT rect{0, 0, 400, 300};
    EXPECT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
    const auto dialogs = Win32OpenDialogs();
    dlg_ = dialogs.empty() ? nullptr : dialogs.back();
    return dlg_;
  }
  bool Checked(int id) { return IsDlgButtonChecked(dlg_, id) == BST_CHECKED; }
  bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(dlg_, id)) != 0; }
  // The message boxes shown since the last call.
  std::vector<std::u16string> Boxes() {
    std::vector<std::u16string> texts;
    const auto all = Win32MessageBoxes();
    // seen_ marks how many boxes earlier calls returned, so each call yields only new ones.
    for (size_t i = seen_; i < all.size(); ++i) {
      EXPECT_EQ(all[i].caption, u"Please...");
      texts.push_back(all[i].text);
    }
    seen_ = all.size();
    return texts;
  }
  size_t seen_ = 0;
  // The third output of GetEncodeParams is the bit rate, in the order the page's OnConnect reads
  // it.
  LONG BitRate() {
    LONG v[8];
    settings_->GetEncodeParams(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
    return v[2];
  }
  // 0xFFFFFFFF tells an absent key apart from a recorded value.
  DWORD Recorded(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\Quorvel\\VideoEnc", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return 0xFFFFFFFF;
    DWORD value = 0, size = sizeof(value), type = 0;
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
  }

  IQuorVideoEncoderProp3* settings_ = nullptr;
  IPropertyPage* page_ = nullptr;
  dshow_test::CPageSiteRecorder site_;
  HWND dlg_ = nullptr;
};

// A fresh filter's defaults appear in the page: 6000, 720 wide, frame index 3 and GOP N index 0.
TEST_F(VideoPageTest, ShowsTheFiltersSettings) {
  PROPPAGEINFO info{};
  ASSERT_EQ(page_->GetPageInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.pszTitle), u"Quorvel MCE MPEG-2 Video Encoder Properties");
  CoTaskMemFree(info.pszTitle);
  ASSERT_NE(Open(), nullptr);
  WCHAR text[16] = {};
  GetDlgItemTextW(dlg_, IDC_BIT_RATE, text, 16);
  EXPECT_EQ(std::u16string(text), u"6000");
  GetDlgItemTextW(dlg_, IDC_WIDTH, text, 16);
  EXPECT_EQ(std::u16string(text), u"720");
  EXPECT_FALSE(Enabled(IDC_WIDTH));
  EXPECT_TRUE(Checked(IDC_MPEG2));
  EXPECT_TRUE(Checked(IDC_VBR));
  EXPECT_FALSE(Enabled(IDC_CBR));
  EXPECT_TRUE(Checked(IDC_HEADER_EACH_GOP));
  EXPECT_FALSE(Enabled(IDC_HEADER_EACH_SEQUENCE));
  EXPECT_EQ(SendDlgItemMessageW(dlg_, IDC_FRAME_RATE, CB_GETCURSEL, 0, 0), 3);  // 29.97
  EXPECT_EQ(SendDlgItemMessageW(dlg_, IDC_GOP_N, CB_GETCURSEL, 0, 0), 0);       // 15
}

TEST_F(VideoPageTest, MessageRulesRadiosAndDirtyState) {
  ASSERT_NE(Open(), nullptr);
  // Changes from opening are cleared, so only the clicks below can mark the page dirty.
  site_.statusChanges.clear();
  // mpeg1 checks progressive and disables both interlacing radios.
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_INTERLACED));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_MPEG1));
  EXPECT_TRUE(Checked(IDC_MPEG1));
  EXPECT_TRUE(Checked(IDC_PROGRESSIVE));
  EXPECT_FALSE(Enabled(IDC_PROGRESSIVE));
  EXPECT_FALSE(Enabled(IDC_INTERLACED));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_MPEG2));
  EXPECT_TRUE(Enabled(IDC_PROGRESSIVE));
  EXPECT_TRUE(Enabled(IDC_INTERLACED));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_INTERLACED));
  EXPECT_TRUE(Checked(IDC_INTERLACED));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_VBR));
  EXPECT_TRUE(Enabled(IDC_BIT_RATE));
  ASSERT_FALSE(site_.statusChanges.empty());
  EXPECT_EQ(site_.statusChanges.back(), PROPPAGESTATUS_DIRTY);
}

TEST_F(VideoPageTest, ValidationRulesAndWhatApplySends) {
  struct Case {
    const char* name;
    int frameRate, format;
    const char16_t* bitRate;
    const char16_t* maxBitRate;
    std::vector<std::u16string> boxes;
  };
  // Traced through Validate: "24 with NTSC" is index 1, so only the range rule fails and the
  // format check finds no mismatch; "zero rates" uses 30 Hz with Auto Detect, so only the two
  // "positive" rules fail.
  const Case cases[] = {
      {"29.97 with PAL", 3, 1, u"6000", u"8000", {u"framerate must be compatible with the VideoFormat"}},
      {"24 with NTSC", 1, 2, u"6000", u"8000", {u"framerate must be 25/29.97/30"}},
      {"max below rate", 3, 2, u"6000", u"5000", {u"bit_rate must be less than max_bit_rate"}},
      {"zero rates", 4, 0, u"0", u"0", {u"bit_rate must be positive", u"max_bit_rate must be positive"}},
      {"valid 25 Hz PAL", 2, 1, u"4000", u"8000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dialog stays open across cases, so Open runs only for the first one.
    if (dlg_ == nullptr) {
      ASSERT_NE(Open(), nullptr);
    }
    const LONG before = BitRate();
    ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_FRAME_RATE, c.frameRate));
    ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_VIDEO_FORMAT, c.format));
    ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_BIT_RATE, c.bitRate));
    ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_MAX_BIT_RATE, c.maxBitRate));
    Boxes();
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Boxes(), c.boxes);
    // Invalid values are not sent; the registry records them all the same.
    EXPECT_EQ(BitRate(), c.boxes.empty() ? 4000 : before);
    EXPECT_EQ(Recorded(u"Frame Rate"), static_cast<DWORD>(c.frameRate + 1));
    EXPECT_EQ(Recorded(u"BitRate"),
              static_cast<DWORD>(std::stoul(
                  std::string(c.bitRate, c.bitRate + std::char_traits<char16_t>::length(c.bitRate)))));
    // GOP_N is 15 because the N combo is never changed.
    EXPECT_EQ(Recorded(u"GOP_N"), 15u);
  }
}

TEST_F(VideoPageTest, BitRateTextsThatAreNoLatinDigits) {
  // Each character counts by its code (value x 10 + code - '0') in 32 bits;
  // seven CJK numerals or full-width digits go past them and wrap, and the
  // rules judge (and the registry records) the wrapped number.
  struct Case {
    const char* name;
    const char16_t* text;
    DWORD recorded;
    std::vector<std::u16string> boxes;
  } cases[] = {
      {"letters", u"6a", 6 * 10 + 'a' - '0', {}},
      {"seven CJK numerals",
       u"\u4E03\u4E03\u4E03\u4E03\u4E03\u4E03\u4E03",
       661827973,  // 19,923 x 1,111,111 modulo 2^32
       {u"bit_rate must be less than 429 Gbit/s", u"bit_rate must be less than max_bit_rate"}},
      {"full-width digits",
       u"\uFF16\uFF10\uFF10\uFF10\uFF10\uFF10\uFF10",
       3784293792u,  // -510,673,504 as a LONG
       {u"bit_rate must be positive"}},
  };
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LONG before = BitRate();
    // 29.97 with NTSC passes the frame rules, so only the bit rate rules can fail.
    ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_FRAME_RATE, 3));
    ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_VIDEO_FORMAT, 2));
    ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_BIT_RATE, c.text));
    ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_MAX_BIT_RATE, u"8000"));
    Boxes();
    EXPECT_EQ(page_->Apply(), S_OK);
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_EQ(Recorded(u"BitRate"), c.recorded);
    EXPECT_EQ(BitRate(), c.boxes.empty() ? static_cast<LONG>(c.recorded) : before);
  }
}

TEST_F(VideoPageTest, ApplyAfterThePageWasLeftSendsWhatWasReadWhenItWasLeft) {
  // The page is left (its values read, its dialog gone) with a change not
  // yet applied; the frame's Apply then sends and records those values,
  // rather than reading controls that no longer exist.
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_FRAME_RATE, 2));
  ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_VIDEO_FORMAT, 1));
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_BIT_RATE, u"4000"));
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_MAX_BIT_RATE, u"8000"));
  // Deactivate reads the typed values into the page before the dialog closes.
  ASSERT_EQ(page_->Deactivate(), S_OK);
  dlg_ = nullptr;
  Boxes();
  // The page is dirty because typing sent commands while it was active.
  ASSERT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
  EXPECT_EQ(BitRate(), 4000);
  LONG v[8];
  settings_->GetEncodeParams(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  EXPECT_EQ(v[5], 2);  // 25
  EXPECT_EQ(v[7], 1);  // PAL
  EXPECT_EQ(Recorded(u"BitRate"), 4000u);
  EXPECT_EQ(Recorded(u"MaxBitRate"), 8000u);
  // Frame index 2 is recorded as 3.
  EXPECT_EQ(Recorded(u"Frame Rate"), 3u);
}

TEST_F(VideoPageTest, APageRefusedItsObjectStillAppliesOnlyToTheRegistry) {
  // The frame goes on with a page whose object has no settings interface:
  // valid values are recorded, and nothing is called on a settings
  // interface the page does not have.
  IUnknown* notAnEncoder = page_;
  // The page itself has no settings interface, so connecting fails; activation still succeeds.
  EXPECT_EQ(page_->SetObjects(1, &notAnEncoder), E_NOINTERFACE);
  RECT rect{0, 0, 400, 300};
  ASSERT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
  const auto dialogs = Win32OpenDialogs();
  ASSERT_FALSE(dialogs.empty());
  dlg_ = dialogs.back();
  ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_FRAME_RATE, 3));
  ASSERT_TRUE(Win32SelectComboItem(dlg_, IDC_VIDEO_FORMAT, 2));
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_BIT_RATE, u"5000"));
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_MAX_BIT_RATE, u"8000"));
  Boxes();
  EXPECT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Boxes(), std::vector<std::u16string>{});
  EXPECT_EQ(Recorded(u"BitRate"), 5000u);
  // 6000 is the fresh filter's default, left untouched.
  EXPECT_EQ(BitRate(), 6000);  // the filter's settings were never the page's
}

}  // namespace
