// The MFC-shaped framework: the application's command line, modal dialogs
// whose messages reach their handlers, and painting while minimised.
#include "platform/win32/afxwin.h"

#include <gtest/gtest.h>

#include "platform/win32/host.h"

namespace {

constexpr int kTemplate = 300;
// One dialog with a single OK push button, registered with no string table.
const DialogControlTemplate kControls[] = {{IDOK, DialogControlKind::kPushButton, u"OK", 0}};
const DialogTemplateResource kDialogs[] = {
    {kTemplate, u"Framework", 100, 50, u"MS Sans Serif", 8, 0, kControls, 1}};
const ModuleResources kResources = {nullptr, 0, kDialogs, 1};

class RecordingApp : public CWinApp {
 public:
  // Returning FALSE shows that the program's result still comes from ExitInstance.
  BOOL InitInstance() override {
    seen = m_lpCmdLine;
    instance = m_hInstance;
    return FALSE;
  }
  int ExitInstance() override { return 42; }
  std::string seen;
  HINSTANCE instance = nullptr;
};

TEST(AfxWinMainTest, TheApplicationGetsItsArgumentsQuotedAgainAndEndsWithExitInstance) {
  RecordingApp app;
  // Constructing the application is enough to make it the framework's application.
  EXPECT_EQ(AfxGetApp(), &app);
  char* argv[] = {const_cast<char*>("prog"),      const_cast<char*>("/q"),
                  const_cast<char*>("two words"), const_cast<char*>("say \"hi\""),
                  const_cast<char*>("a\\b"),      const_cast<char*>("end dir\\"),
                  const_cast<char*>("")};
  EXPECT_EQ(AfxWinMain(7, argv), 42);
  // Plain arguments stay bare; the quote in say "hi" gets a backslash; the trailing backslash
  // before the closing quote is doubled; and the empty argument becomes "".
  EXPECT_EQ(app.seen, "/q \"two words\" \"say \\\"hi\\\"\" a\\b \"end dir\\\\\" \"\"");
  EXPECT_EQ(app.instance, GetModuleHandleW(nullptr));
  char* none[] = {const_cast<char*>("prog")};
  EXPECT_EQ(AfxWinMain(1, none), 42);
  // No arguments give an empty line, which also shows the previous run's line was cleared.
  EXPECT_EQ(app.seen, "");
}

class TestDialog : public CDialog {
 public:
  TestDialog() : CDialog(kTemplate) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    initHwnd = m_hWnd;
    // SetIcon answers the icon set before: none the first time, then the icon that was just set.
    firstIcon = SetIcon(icon, TRUE);
    secondIcon = SetIcon(nullptr, TRUE);
    return TRUE;
  }
  void OnPaint() override {
    // A dialog that is not minimised only validates its paint and draws nothing.
    if (!IsIconic()) return CDialog::OnPaint();
    CPaintDC dc(this);
    RECT r;
    GetClientRect(&r);
    dc.DrawIcon(r.right / 2, r.bottom / 2, icon);
  }
  HCURSOR OnQueryDragIcon() override { return icon; }
  HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(128));
  HWND initHwnd = nullptr;
  // firstIcon starts non-null, so a null result proves SetIcon really answered.
  HICON firstIcon = reinterpret_cast<HICON>(1), secondIcon = nullptr;
};

TEST(AfxDialogTest, ModalDialogRunsItsHandlersAndEndsByItsButtons) {
  Win32SetModuleResources(GetModuleHandleW(nullptr), &kResources);
  Win32ClearRecorders();
  const size_t windows = Win32WindowCount();
  TestDialog dialog;
  HWND during = nullptr;
  // The driver plays the user inside DoModal, after WM_INITDIALOG and before the dialog ends.
  Win32SetModalDialogDriver([&](HWND hwnd) {
    during = hwnd;
    EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0)), dialog.icon);
    SendMessageW(hwnd, WM_PAINT, 0, 0);  // shown normally: nothing drawn
    ShowWindow(hwnd, SW_MINIMIZE);
    SendMessageW(hwnd, WM_PAINT, 0, 0);
    // The click reaches OnOK through WM_COMMAND, which ends the dialog with IDOK.
    Win32ClickDlgItem(hwnd, IDOK);
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  Win32SetModalDialogDriver(nullptr);
  EXPECT_EQ(dialog.initHwnd, during);
  EXPECT_EQ(dialog.firstIcon, nullptr);
  EXPECT_EQ(dialog.secondIcon, dialog.icon);
  // DoModal dropped the handle, and every window the dialog made is destroyed again.
  EXPECT_EQ(dialog.m_hWnd, nullptr);
  EXPECT_EQ(Win32WindowCount(), windows);
  const auto draws = Win32IconDraws();
  // Only the paint while minimised drew anything.
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].window, during);
  EXPECT_EQ(draws[0].icon, dialog.icon);
  EXPECT_EQ(draws[0].x, 75);  // 100 dialog units: 150 pixels wide
  EXPECT_EQ(draws[0].y, 40);  // 50: 81 pixels high
}

TEST(AfxDialogTest, AMissingTemplateMakesNoDialog) {
  Win32SetModuleResources(GetModuleHandleW(nullptr), &kResources);
  CDialog dialog(kTemplate + 1);
  // No template has this id, so no window is made and DoModal answers -1.
  EXPECT_EQ(dialog.DoModal(), -1);
}

}  // namespace
