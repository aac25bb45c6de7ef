// The multiplexer's property page on the dialog model, made through
// CoCreateInstance from the filter's library and connected to the filter.
#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <vector>

#include "filters/ps_mux/filter/mux_filter.h"
#include "filters/ps_mux/filter/mux_page.h"
#include "filters/ps_mux/filter/testing/mux_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"
#include "platform/win32/win_module.h"

namespace {

using namespace ps_mux;

// Each test gets a fresh registry and COM, the filter created through CoCreateInstance from its
// library, its IQuorMux settings, and a page whose site records status changes.
class MuxPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is reset at both ends so that registrations from one test do not carry into the
    // next.
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    // Registering the server is what makes both class IDs below creatable in-process.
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
    // Deactivation happens only when a dialog was opened. Then the page drops its objects and
    // site, the three interfaces are released, and COM is shut down last.
    if (dlg_ != nullptr) page_->Deactivate();
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_->Release();
    settings_->Release();
    mux_->Release();
    CoUninitialize();
    Win32ResetRegistry();
  }
  // Connects the page to the filter and activates it. The newest open dialog is taken as the
  // page's; dlg_ stays null when none opened, which callers assert against.
  HWND Open() {
    IUnknown* object = mux_;
    EXPECT_EQ(page_->SetObjects(1, &object), S_OK);
    RECT rect{0, 0, 400, 300};
    EXPECT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
    const auto dialogs = Win32OpenDialogs();
    dlg_ = dialogs.empty() ? nullptr : dialogs.back();
    return dlg_;
  }
  // The zeroed buffer holds at most 31 characters, so a missing control reads as empty.
  std::u16string Text(int id) {
    WCHAR text[32] = {};
    GetDlgItemTextW(dlg_, id, text, 32);
    return text;
  }
  bool Checked(int id) { return IsDlgButtonChecked(dlg_, id) == BST_CHECKED; }
  // Starts at -1 so that a GetParam which writes nothing can be told apart from a real 0.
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

// The settings interface as the page sees it: every SetParam recorded; the
// state value kept when asked to.
class PageRecordingMux final : public IQuorMux {
 public:
  // Answers only IQuorMux and IUnknown, so the page's connect succeeds on this object.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid != IID_IQuorMux && riid != IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<IQuorMux*>(this);
    AddRef();
    return S_OK;
  }
  // refs starts at 1 for the stack owner and the object is never deleted, so the final count shows
  // whether the page released every reference it took.
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT SetParam(LONG type, LONG* value) override {
    sent.emplace_back(type, *value);
    if (type == MUXPARAM_STATE) state = *value;
    return S_OK;
  }
  // Only the state is reported; other parameters leave the caller's value as it was, so the page
  // reads them as its initial 0.
  HRESULT GetParam(LONG type, LONG* value) override {
    if (type == MUXPARAM_STATE) *value = state;
    return S_OK;
  }
  std::vector<std::pair<LONG, LONG>> sent;
  LONG state = 0;
  int refs = 1;
};

// Connected to an object without IQuorMux, the page still opens (its values
// read 0) and nothing it does reaches anything.
TEST_F(MuxPageTest, ConnectsOnlyToTheMultiplexerAndOpensEmptyOnAnythingElse) {
  mux_filter_test::FakeTuner tuner;
  IUnknown* object = &tuner;
  // The tuner has no IQuorMux, so connect fails with E_NOINTERFACE, yet the page still activates
  // below.
  EXPECT_EQ(page_->SetObjects(1, &object), E_NOINTERFACE);
  RECT rect{0, 0, 400, 300};
  ASSERT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
  dlg_ = Win32OpenDialogs().back();
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"0");
  EXPECT_TRUE(Checked(IDC_STREAMS_AUTO));
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Normal");
  // The state click is dropped with no filter, but the typing and the radio still mark the page
  // dirty.
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_PAUSE));
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_PACK_SIZE, u"4096"));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_BOTH));
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(page_->Apply(), S_OK);
  // Apply with no filter sends nothing, so the filter keeps its pack size of 2048.
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 2048);
}

// Reads the string and dialog tables the library exports and compares the controls, in order, with
// the IDs the page addresses.
TEST_F(MuxPageTest, DialogHasItsControlsAndAPlainEditForThePackSize) {
  HMODULE module = LoadLibraryW(Win32Widen(PSMUXER_PATH).c_str());
  ASSERT_NE(module, nullptr);
  const auto* resources =
      reinterpret_cast<const ModuleResources*>(GetProcAddress(module, "TvbModuleResources"));
  ASSERT_NE(resources, nullptr);
  ASSERT_EQ(resources->stringCount, 1u);
  EXPECT_EQ(resources->strings[0].id, 1u);
  EXPECT_EQ(std::u16string(resources->strings[0].text), u"Quorvel MCE MPEG-2 Multiplexer");
  ASSERT_EQ(resources->dialogCount, 1u);
  const DialogTemplateResource& dialog = resources->dialogs[0];
  EXPECT_EQ(dialog.id, 101);
  EXPECT_EQ(dialog.cx, 225);
  EXPECT_EQ(dialog.cy, 154);
  EXPECT_EQ(std::u16string(dialog.font), u"MS Sans Serif");
  EXPECT_EQ(dialog.pointSize, 8);
  EXPECT_EQ(dialog.style & WS_CHILD, static_cast<DWORD>(WS_CHILD));
  struct Control {
    int id;
    DialogControlKind kind;
    const char16_t* text;
    bool groupStart;
  };
  const Control expected[] = {
      {-1, DialogControlKind::kStatic, u"Pack Size:", false},
      {IDC_PACK_SIZE, DialogControlKind::kEdit, nullptr, false},
      {IDC_ADD_PADDING, DialogControlKind::kCheckBox, u"Add Padding", false},
      {IDC_FORMAT_MPEG1, DialogControlKind::kRadioButton, u"MPEG1", true},
      {IDC_FORMAT_MPEG2, DialogControlKind::kRadioButton, u"MPEG2", false},
      {IDC_FORMAT_VCD, DialogControlKind::kRadioButton, u"VCD", false},
      {IDC_FORMAT_DVD, DialogControlKind::kRadioButton, u"DVD", false},
      {IDC_STATE_PAUSE, DialogControlKind::kPushButton, u"Pause", true},
      {IDC_STATE_STOP, DialogControlKind::kPushButton, u"Stop", false},
      {IDC_STREAMS_AUTO, DialogControlKind::kRadioButton, u"Auto Detect", true},
      {IDC_STREAMS_AUDIO, DialogControlKind::kRadioButton, u"Audio Only", false},
      {IDC_STREAMS_VIDEO, DialogControlKind::kRadioButton, u"Video Only", false},
      {IDC_STREAMS_BOTH, DialogControlKind::kRadioButton, u"Both", false},
  };
  std::vector<const DialogControlTemplate*> controls;  // group boxes aside
  std::vector<std::u16string> groups;
  // Group boxes are collected apart, so the expected list holds only the other controls and their
  // order.
  for (UINT i = 0; i < dialog.controlCount; ++i) {
    const DialogControlTemplate& c = dialog.controls[i];
    if (c.kind == DialogControlKind::kGroupBox) {
      groups.emplace_back(c.text);
    } else {
      controls.push_back(&c);
    }
  }
  EXPECT_EQ(groups, (std::vector<std::u16string>{u"Pack Options", u"Format", u"State Control", u"Streams"}));
  ASSERT_EQ(controls.size(), std::size(expected));
  for (size_t i = 0; i < controls.size(); ++i) {
    const DialogControlTemplate& c = *controls[i];
    EXPECT_EQ(c.id, expected[i].id) << i;
    EXPECT_EQ(c.kind, expected[i].kind) << i;
    EXPECT_EQ(std::u16string(c.text != nullptr ? c.text : u""),
              std::u16string(expected[i].text != nullptr ? expected[i].text : u""))
        << i;
    // Only radios are checked for WS_GROUP, which the first radio of each set carries and the
    // others do not.
    if (c.kind == DialogControlKind::kRadioButton) {
      EXPECT_EQ((c.style & WS_GROUP) != 0, expected[i].groupStart) << i;
    }
  }
  // Numbers are typed as text: a letter after them is typed too (and ignored
  // at Apply).
  EXPECT_EQ(controls[1]->style & ES_NUMBER, 0u);
  FreeLibrary(module);
}

// The state button toggles 1 (normal) to 2 (pause), 2 or 4 (stop) back to 1,
// and leaves any other value as it reads; it shows what the filter reads
// back. The radios send their values at once.
TEST_F(MuxPageTest, StateButtonsAndRadiosSendTheirValues) {
  PageRecordingMux recorder;
  IUnknown* object = &recorder;
  ASSERT_EQ(page_->SetObjects(1, &object), S_OK);
  // Set before activation, so the filled dialog labels the button "Pause".
  recorder.state = kMuxStateNormal;
  RECT rect{0, 0, 400, 300};
  ASSERT_EQ(page_->Activate(nullptr, &rect, FALSE), S_OK);
  dlg_ = Win32OpenDialogs().back();
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Pause");
  struct Case {
    LONG before, sent;
    const char16_t* shown;
  };
  // Each case holds the state before the click, the value sent, and the label shown. For example,
  // {4, 1, "Pause"}: stop goes to normal, the recorder keeps 1, and a normal state is labelled
  // "Pause".
  const Case cases[] = {
      {1, 2, u"Normal"}, {2, 1, u"Pause"}, {4, 1, u"Pause"}, {0, 0, u"Pause"}, {3, 3, u"Pause"}};
  for (const Case& c : cases) {
    recorder.state = c.before;
    recorder.sent.clear();
    ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_PAUSE));
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0], std::make_pair(LONG{MUXPARAM_STATE}, c.sent)) << c.before;
    EXPECT_EQ(Text(IDC_STATE_PAUSE), c.shown) << c.before;
  }
  recorder.sent.clear();
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_STOP));
  EXPECT_EQ(Text(IDC_STATE_PAUSE), u"Normal");
  // The state buttons never mark the page dirty, even though they reach the filter.
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  // Each radio click sends its value at once, which gives the recorded sequence below after the
  // stop value 4.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_FORMAT_MPEG1 + i));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_AUTO + i));
  const std::vector<std::pair<LONG, LONG>> sent = {
      {MUXPARAM_STATE, 4},   {MUXPARAM_FORMAT, 1},  {MUXPARAM_FORMAT, 2},
      {MUXPARAM_FORMAT, 3},  {MUXPARAM_FORMAT, 4},  {MUXPARAM_STREAMS, 0},
      {MUXPARAM_STREAMS, 1}, {MUXPARAM_STREAMS, 2}, {MUXPARAM_STREAMS, 3},
  };
  EXPECT_EQ(recorder.sent, sent);
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  // After deactivation and disconnect the page has released the reference it took when connecting,
  // leaving only the recorder's own.
  page_->Deactivate();
  dlg_ = nullptr;
  page_->SetObjects(0, nullptr);
  EXPECT_EQ(recorder.refs, 1);
}

// Against the real filter, the dialog fills with pack size 2048 and no padding. No format radio is
// checked, since the format the filter reports is none of 1 to 4.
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
  // No dirty notification of any kind reached the site.
  EXPECT_TRUE(site_.statusChanges.empty());
}

// Disconnected while its dialog is open: edits and radios still mark the page
// dirty, and nothing is sent or asked.
TEST_F(MuxPageTest, CommandsAfterTheFilterIsGoneMarkThePageDirtyAndSendNothing) {
  ASSERT_NE(Open(), nullptr);
  // Disconnects while the dialog is still open.
  ASSERT_EQ(page_->SetObjects(0, nullptr), S_OK);
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_PAUSE));
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STATE_STOP));
  EXPECT_EQ(page_->IsPageDirty(), S_FALSE);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_VIDEO));
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(site_.statusChanges.back(), PROPPAGESTATUS_DIRTY);
  // The radio's value never reached the filter, which still reports 0, the Auto value.
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 0);
}

TEST_F(MuxPageTest, ApplyTakesTheNumberBeforeALetterWhileStoppedAndRestoresItWhileRunning) {
  ASSERT_NE(Open(), nullptr);
  // The edit takes the trailing letter because it lacks ES_NUMBER, and Apply keeps only the
  // leading 4096.
  ASSERT_TRUE(Win32TypeDlgItemText(dlg_, IDC_PACK_SIZE, u"4096k"));
  Win32ClickDlgItem(dlg_, IDC_ADD_PADDING);
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  EXPECT_EQ(site_.statusChanges.back(), PROPPAGESTATUS_DIRTY);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 4096);
  EXPECT_EQ(Get(MUXPARAM_PADDING), 1);

  // The filter keeps any size while stopped (the engine writes 2048 for
  // this one); what it refuses while it runs comes back.
  SetDlgItemTextW(dlg_, IDC_PACK_SIZE, u"100");
  // A WM_COMMAND carrying EN_CHANGE in its high word, as an edit change would, marks the page
  // dirty so that Apply reaches OnApplyChanges.
  SendMessageW(dlg_, WM_COMMAND, IDC_PACK_SIZE | (0x300 << 16), 0);
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Get(MUXPARAM_PACK_SIZE), 100);
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"100");

  // A graph with no pictures and no audio frames is enough to put the filter into the running
  // state.
  mux_filter_test::MuxGraph::Options o;
  o.pictures = o.audioFrames = 0;
  mux_filter_test::MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_EQ(g.graph.control->Run(), S_OK);
  SetDlgItemTextW(dlg_, IDC_PACK_SIZE, u"8192");
  Win32ClickDlgItem(dlg_, IDC_ADD_PADDING);
  // While running, the filter refuses both changes. Apply restores the edit to 100 and re-checks
  // padding, since the filter still holds 1.
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Text(IDC_PACK_SIZE), u"100");
  EXPECT_TRUE(Checked(IDC_ADD_PADDING));
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

TEST_F(MuxPageTest, VideoOnlyIsTakenWhileStoppedAndTheNextStartShowsBoth) {
  ASSERT_NE(Open(), nullptr);
  // Stream radios reach the filter at once, before any Apply.
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_STREAMS_VIDEO));
  EXPECT_EQ(Get(MUXPARAM_STREAMS), 2);
  EXPECT_EQ(page_->IsPageDirty(), S_OK);
  ASSERT_TRUE(Win32ClickDlgItem(dlg_, IDC_FORMAT_DVD));  // the filter ignores formats
  mux_filter_test::MuxGraph::Options o;
  o.pictures = o.audioFrames = 0;
  mux_filter_test::MuxGraph g(mux_, o);
  ASSERT_EQ(g.Connect(), S_OK);
  // Pausing starts the filter, after which the streams are expected to read as both (3).
  ASSERT_EQ(g.graph.control->Pause(), S_OK);
  // Apply re-reads the radios: streams 3 checks Both, and the format the filter ignores leaves DVD
  // unchecked.
  ASSERT_EQ(page_->Apply(), S_OK);
  EXPECT_TRUE(Checked(IDC_STREAMS_BOTH));
  EXPECT_FALSE(Checked(IDC_STREAMS_VIDEO));
  EXPECT_FALSE(Checked(IDC_FORMAT_DVD));
  ASSERT_EQ(g.graph.control->Stop(), S_OK);
}

}  // namespace
