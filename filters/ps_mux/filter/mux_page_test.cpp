// The multiplexer's property page on the dialog model, made through
// CoCreateInstance from the filter's library and connected to the filter.
#include <gtest/gtest.h>

#include "filters/ps_mux/filter/mux_filter.h"
#include "filters/ps_mux/filter/mux_page.h"
#include "filters/ps_mux/filter/testing/mux_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using namespace ps_mux;

class MuxPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(Win32Widen(PSMUXER_PATH).c_str()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorMuxFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&mux_)),
              S_OK);
    ASSERT_EQ(mux_->QueryInterface(IID_IQuorMux, reinterpret_cast<void**>(&settings_)), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QuorMuxProperty, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                               reinterpret_cast<void**>(&page_)),
              S_OK);
    ASSERT_EQ(page_->SetPageSite(&site_), S_OK);
  }
  void TearDown() override {
    if (dlg_ != nullptr) page_->Deactivate();
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_->Release();
    settings_->Release();
    mux_->Release();
    CoUninitialize();
    Win32ResetRegistry();
  }
  HWND Open() {
    IUnknown* object = mux_;
    EXPECT_EQ(page_->SetObjects(1, &object), S_OK);
    RECT rect{0, 0, 400, 300};
    EXPECT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
    const auto dialogs = Win32OpenDialogs();
    dlg_ = dialogs.empty() ? nullptr : dialogs.back();
    return dlg_;
  }
  std::u16string Text(int id) {
    WCHAR text[32] = {};
    GetDlgItemTextW(dlg_, id, text, 32);
    return text;
  }
  bool Checked(int id) { return IsDlgButtonChecked(dlg_, id) == BST_CHECKED; }
  LONG Get(LONG type) {
    LONG v = -1;
    settings_->GetParam(type, &v);
    return v;
  }

  IBaseFilter* mux_ = nullptr;
  IQuorMux* settings_ = nullptr;
  IPropertyPage* page_ = nullptr;
  dshow_test::CPageSiteRecorder site_;
  HWND dlg_ = nullptr;
};

TEST_F(MuxPageTest, ConnectsOnlyToTheMultiplexer) {
  mux_filter_test::FakeTuner tuner;
  IUnknown* object = &tuner;
  EXPECT_EQ(page_->SetObjects(1, &object), E_NOINTERFACE);
}

TEST_F(MuxPageTest, FillsFromTheFilterAndTheStateButtonsSendTheirValues) {
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"2048");
  EXPECT_FALSE(Checked(IDC_ADD_PADDING));
  for (int id = IDC_FORMAT_MPEG1; id <= IDC_FORMAT_DVD; ++id) EXPECT_FALSE(Checked(id));
  EXPECT_TRUE(Checked(IDC_STREAMS_AUTO));
  // The filter keeps no state value: the button reads "Normal", and "Pause"
  // again after a click; "Stop" shows "Normal". Neither marks the page dirty.
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Normal");
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_PAUSE));
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Pause");
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_STOP));
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Normal");
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  EXPECT_TRUE(site_.statusChanges.empty());
}

// Disconnected while its dialog is open: edits and radios still mark the page
// dirty, and nothing is sent or asked.
TEST_F(MuxPageTest, CommandsAfterTheFilterIsGoneMarkThePageDirtyAndSendNothing) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(page_->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_PAUSE));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_STOP));
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_VIDEO));
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(site_.statusChanges.back(), PROPPAGESTATUS_DIRTY);
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 0);
}

TEST_F(MuxPageTest, ApplyTakesTheNumberBeforeALetterWhileStoppedAndRestoresItWhileRunning) {
  ASSERT_NE(Open(), nullptr);
  SetDlgItemTextW(dlg_, IDC_PACK_SIZE, u"4096k");
  Win32ClickDlgItem(dlg_, IDC_ADD_PADDING);
  SendMessageW(dlg_, WM_COMMAND, IDC_PACK_SIZE | (0x300 << 16), 0);  // EN_CHANGE
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(site_.statusChanges.back(), PROPPAGESTATUS_DIRTY);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 4096);
  EXPECT_EQ(Get(MUXPARAM_PADDING), 1);

  // Values the filter refuses (out of range, or while it runs) come back.
  SetDlgItemTextW(dlg_, IDC_PACK_SIZE, u"100");
  SendMessageW(dlg_, WM_COMMAND, IDC_PACK_SIZE | (0x300 << 16), 0);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"4096");

  mux_filter_test::MuxGraph::Options o;
  o.pictures = o.audioFrames = 0;
  mux_filter_test::MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  SetDlgItemTextW(dlg_, IDC_PACK_SIZE, u"8192");
  Win32ClickDlgItem(dlg_, IDC_ADD_PADDING);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"4096");
  EXPECT_TRUE(Checked(IDC_ADD_PADDING));
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(MuxPageTest, VideoOnlyIsTakenWhileStoppedAndTheNextStartShowsBoth) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_VIDEO));
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 2);
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_FORMAT_DVD));  // the filter ignores formats
  mux_filter_test::MuxGraph::Options o;
  o.pictures = o.audioFrames = 0;
  mux_filter_test::MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_TRUE(Checked(IDC_STREAMS_BOTH));
  EXPECT_FALSE(Checked(IDC_STREAMS_VIDEO));
  EXPECT_FALSE(Checked(IDC_FORMAT_DVD));
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

}  // namespace
