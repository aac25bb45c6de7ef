// The headless dialog model: controls by id, radio groups, lists, text, the
// notifications a user's actions send, modal dialogs, message boxes and
// string loads.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/host.h"
#include "platform/win32/windows.h"

namespace {

// Three radio groups: 100 through 102 form one group because the group box marked WS_GROUP ends
// it, 110 and 111 form a second, and the combo box at 120 ends that one. Control 102 starts
// disabled, so it cannot be clicked until it is enabled.
const DialogControlTemplate kDialogModelControls[] = {
    {100, DialogControlKind::kRadioButton, u"A", WS_GROUP},
    {101, DialogControlKind::kRadioButton, u"B", 0},
    {102, DialogControlKind::kRadioButton, u"C", WS_DISABLED},
    {-1, DialogControlKind::kGroupBox, u"Other", WS_GROUP},
    {110, DialogControlKind::kRadioButton, u"X", WS_GROUP},
    {111, DialogControlKind::kRadioButton, u"Y", 0},
    {120, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | WS_GROUP},
    {130, DialogControlKind::kEdit, nullptr, 0},
    {140, DialogControlKind::kCheckBox, u"Check", 0},
    {150, DialogControlKind::kPushButton, u"Push", 0},
};
// Template 7 lists all ten entries of kDialogModelControls. Its 200 width is reported as 300 by
// Win32DialogTemplateSize in the last test.
const DialogTemplateResource kDialogModelTemplates[] = {
    {7, u"Test", 200, 100, u"System", 10, 0, kDialogModelControls, 10}};
// String 1 has 17 characters. No string 2 exists, so loading it fails.
const StringResource kDialogModelStrings[] = {{1, u"Title of the page"}};
// Both counts must match the array lengths, one string and one template.
const ModuleResources kDialogModelResources = {kDialogModelStrings, 1, kDialogModelTemplates, 1};

// Every message the dialog procedure receives, with its wParam, in order of arrival.
struct Seen {
  std::vector<std::pair<UINT, WPARAM>> messages;
};

// The pointer is stored on WM_INITDIALOG before it is read, so WM_INITDIALOG is the first message
// recorded. Messages that arrive earlier find null and are dropped. Only a wParam of exactly 150
// ends the dialog with 55, which means id 150 with a zero notification code.
INT_PTR Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
  auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (seen != nullptr) seen->messages.push_back({message, wParam});
  if (message == WM_COMMAND && wParam == 150) EndDialog(hwnd, 55);
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class Win32DialogTest : public ::testing::Test {
 protected:
  // Clearing the recorders makes each test see only its own message boxes and string loads.
  void SetUp() override {
    Win32SetModuleResources(GetModuleHandleW(nullptr), &kDialogModelResources);
    Win32ClearRecorders();
  }
  HWND Make(Seen* seen) {
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(7), nullptr, Proc,
                              reinterpret_cast<LPARAM>(seen));
  }
};

TEST_F(Win32DialogTest, ControlsByIdAndTheUsersActions) {
  Seen seen;
  // The window count must return to this value after destruction, so the controls have to go with
  // the dialog.
  const size_t before = Win32WindowCount();
  HWND dlg = Make(&seen);
  ASSERT_NE(dlg, nullptr);
  ASSERT_FALSE(seen.messages.empty());
  EXPECT_EQ(seen.messages[0].first, WM_INITDIALOG);
  EXPECT_EQ(GetDlgItem(dlg, 999), nullptr);
  // Clicking an auto radio button unchecks its group only, then notifies.
  CheckDlgButton(dlg, 110, BST_CHECKED);
  // Clicking 101 after 100 unchecks 100 in the same group but leaves 110 in the other group
  // checked. The notification's wParam is the bare id 101, because its high word is zero.
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 100));
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 101));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 100), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 101), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 110), BST_CHECKED);
  EXPECT_EQ(seen.messages.back(), (std::pair<UINT, WPARAM>{WM_COMMAND, 101}));
  // A disabled control cannot be clicked until it is enabled.
  EXPECT_FALSE(Win32ClickDlgItem(dlg, 102));
  // EnableWindow answers nonzero because the window was disabled before the call.
  EXPECT_FALSE(EnableWindow(GetDlgItem(dlg, 102), TRUE) == 0);  // answers "was disabled"
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 102));
  // This checks 100 and unchecks the rest of the 100 to 102 range, including 102, which the
  // previous click had checked.
  CheckRadioButton(dlg, 100, 102, 100);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 100), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 102), BST_UNCHECKED);
  // Check box toggles.
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 140));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 140), BST_CHECKED);
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 140));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 140), BST_UNCHECKED);
  // Lists.
  HWND list = GetDlgItem(dlg, 120);
  // Without CBS_SORT, each add answers its index in order of addition: 0, then 1.
  EXPECT_EQ(SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"32")), 0);
  EXPECT_EQ(SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"384")), 1);
  EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), CB_ERR);
  // Index 5 is past the two items, so the call fails and leaves no selection.
  EXPECT_EQ(SendMessageW(list, CB_SETCURSEL, 5, 0), CB_ERR);
  // A start of -1 searches the whole list.
  EXPECT_EQ(SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(u"384")),
            1);
  // Unlike CB_SETCURSEL, this also sends CBN_SELCHANGE, packed with the id as MAKEWPARAM(120,
  // CBN_SELCHANGE).
  EXPECT_TRUE(Win32SelectComboItem(dlg, 120, 1));
  EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(seen.messages.back(), (std::pair<UINT, WPARAM>{WM_COMMAND, MAKEWPARAM(120, CBN_SELCHANGE)}));
  WCHAR text[16];
  // The answer is the length without the terminator.
  EXPECT_EQ(SendMessageW(list, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)), 3);
  EXPECT_EQ(std::u16string(text), u"384");
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessageW(list, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), CB_ERR);
  // Text and numbers.
  SetDlgItemInt(dlg, 130, 4096, FALSE);
  BOOL ok = FALSE;
  EXPECT_EQ(GetDlgItemInt(dlg, 130, &ok, FALSE), 4096u);
  EXPECT_TRUE(ok);
  // The trailing "x" makes the whole text invalid as a number, so the read gives 0 and sets ok to
  // FALSE.
  EXPECT_TRUE(Win32TypeDlgItemText(dlg, 130, u"4096x"));
  EXPECT_EQ(GetDlgItemInt(dlg, 130, &ok, FALSE), 0u);
  EXPECT_FALSE(ok);
  char narrow[8];
  // A 4-character buffer holds 3 characters of "4096x" plus the terminator, and the call answers
  // 3.
  EXPECT_EQ(GetDlgItemTextA(dlg, 130, narrow, 4), 3u);
  EXPECT_STREQ(narrow, "409");
  // Push button: the dialog procedure ends the dialog.
  EXPECT_TRUE(Win32ClickDlgItem(dlg, 150));
  // EndDialog did not destroy this modeless dialog, so DestroyWindow still succeeds and WM_DESTROY
  // is the last message.
  EXPECT_TRUE(DestroyWindow(dlg));
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_EQ(seen.messages.back().first, WM_DESTROY);
  EXPECT_EQ(Win32WindowCount(), before);
}

TEST_F(Win32DialogTest, ModalDialogRunsTheDriverAndAnswersEndDialog) {
  Seen seen;
  // The driver runs on the live dialog. Its click on 150 makes Proc call EndDialog(55), and
  // DialogBoxParamW answers 55.
  Win32SetModalDialogDriver([](HWND dlg) { Win32ClickDlgItem(dlg, 150); });
  EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(7), nullptr, Proc,
                            reinterpret_cast<LPARAM>(&seen)),
            55);
  // With no driver, nothing ends the dialog and -1 is answered. Template 8 does not exist and also
  // gives -1.
  Win32SetModalDialogDriver(nullptr);
  EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(7), nullptr, Proc,
                            reinterpret_cast<LPARAM>(&seen)),
            -1);
  EXPECT_EQ(DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(8), nullptr, Proc, 0), -1);
}

TEST_F(Win32DialogTest, MessageBoxesAndStringsAreRecorded) {
  // The set answer is returned whatever buttons the box asks for, here MB_OK. It stays until
  // changed, so IDOK is put back.
  Win32SetMessageBoxAnswer(IDCANCEL);
  EXPECT_EQ(MessageBoxW(nullptr, u"N must be an integer multiple of M", u"Please...", MB_OK), IDCANCEL);
  Win32SetMessageBoxAnswer(IDOK);
  const auto boxes = Win32MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, u"Please...");
  WCHAR title[64];
  // The full 17 characters fit. With a size of 6, only 5 characters and the terminator are copied.
  EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 1, title, 64), 17);
  EXPECT_EQ(std::u16string(title), u"Title of the page");
  EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 1, title, 6), 5);
  EXPECT_EQ(std::u16string(title), u"Title");
  EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 2, title, 64), 0);
  const auto loads = Win32StringLoads();
  // Failed loads are recorded too: the third load, of the missing string 2, has found false.
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_TRUE(loads[0].found);
  EXPECT_FALSE(loads[2].found);
  SIZE size{};
  EXPECT_TRUE(Win32DialogTemplateSize(GetModuleHandleW(nullptr), 7, &size));
  EXPECT_EQ(size.cx, 300);
}

}  // namespace
