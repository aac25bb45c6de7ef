// The headless dialog model, message boxes and string resources.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/win32/host.h"
#include "platform/win32/win_module.h"
#include "platform/win32/win_sync.h"
#include "platform/win32/win_user.h"

// Maps a module handle to its resource tables; FindTemplate and LoadStringW treat a null result as
// a module without resources.
const ModuleResources* Win32ModuleResources(HMODULE handle);

namespace {

// One record serves for dialogs and their controls alike; the dialog flag decides whether messages
// go through the dialog procedure or straight to ControlMessage.
struct Window {
  Window* parent = nullptr;
  // -1 means no usable id: Child never matches it, and DestroyWindow sets it on a destroyed
  // control.
  int id = -1;
  bool dialog = false;
  DialogControlKind kind = DialogControlKind::kStatic;
  DWORD style = 0;
  std::u16string text;
  bool enabled = true;
  bool visible = false;
  bool iconic = false;
  // BST_ state of a button, written by the check calls and by Win32ClickDlgItem.
  UINT check = BST_UNCHECKED;
  // items and itemData run in parallel, and every combo message keeps them the same length.
  std::vector<std::u16string> items;
  std::vector<LPARAM> itemData;
  // Index into items, or -1 when nothing is selected.
  int selection = -1;
  // Most characters typed text keeps; 0 means no limit.
  int textLimit = 0;
  RECT rect{};
  // Dialogs only.
  DLGPROC proc = nullptr;
  LONG_PTR user = 0;
  // What Send returns for a message the dialog procedure handled; it is set through
  // DWLP_MSGRESULT.
  LONG_PTR msgResult = 0;
  // Set by EndDialog; DialogBoxParamW reads endResult only when ended is set.
  bool ended = false;
  INT_PTR endResult = 0;
  // Slot 0 holds the small icon and slot 1 the big one, as WM_SETICON stores them.
  HICON icons[2] = {nullptr, nullptr};
  // The dialog owns its controls. Destroying a control only drops it from Windows(); its memory
  // stays here until the dialog is freed.
  std::vector<std::unique_ptr<Window>> children;
};

// Recursive because a dialog procedure runs under this lock inside SendMessageW and may call back
// into functions that take it again. The mutex is never deleted, so calls made during static
// destruction still find it.
std::recursive_mutex& UserLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Every live window, dialog or control. A handle is just the Window address, and W accepts it only
// if it is in this set, so a stale or foreign HWND becomes null.
std::set<Window*>& Windows() {
  static auto* windows = new std::set<Window*>;
  return *windows;
}

// Owns every dialog still open, in creation order.
std::vector<std::unique_ptr<Window>>& Dialogs() {
  static auto* dialogs = new std::vector<std::unique_ptr<Window>>;
  return *dialogs;
}

using Lock = std::lock_guard<std::recursive_mutex>;

Window* W(HWND hwnd) {
  auto* w = reinterpret_cast<Window*>(hwnd);
  return Windows().count(w) ? w : nullptr;
}

HWND H(Window* w) {
  return reinterpret_cast<HWND>(w);
}

// Linear search over the dialog's own controls; a null dialog or id -1 finds nothing.
Window* Child(Window* dialog, int id) {
  if (dialog == nullptr) return nullptr;
  for (auto& c : dialog->children)
    if (c->id == id && id != -1) return c.get();
  return nullptr;
}

// Copies up to the terminator; null gives an empty string.
std::u16string Wide(LPCWSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

// Only integer resource names are looked up, and a string name finds nothing; the low 16 bits of
// the pointer are the template id.
const DialogTemplateResource* FindTemplate(HINSTANCE module, LPCWSTR name) {
  if (!IS_INTRESOURCE(name)) return nullptr;
  const WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
  const ModuleResources* resources = Win32ModuleResources(module);
  if (resources == nullptr) return nullptr;
  for (UINT i = 0; i < resources->dialogCount; ++i)
    if (resources->dialogs[i].id == id) return &resources->dialogs[i];
  return nullptr;
}

bool IsRadio(const Window* w) {
  return w->kind == DialogControlKind::kRadioButton;
}

// The radio buttons of c's group: from the nearest control at or before c
// that starts a group to the next control that starts one.
std::vector<Window*> RadioGroup(Window* c) {
  std::vector<Window*> group;
  Window* dialog = c->parent;
  size_t at = 0;
  // If c is not among the children, at stays 0.
  for (size_t i = 0; i < dialog->children.size(); ++i)
    if (dialog->children[i].get() == c) at = i;
  size_t start = at;
  while (start > 0 && !(dialog->children[start]->style & WS_GROUP)) --start;
  for (size_t i = start; i < dialog->children.size(); ++i) {
    if (i > start && (dialog->children[i]->style & WS_GROUP)) break;
    if (IsRadio(dialog->children[i].get())) group.push_back(dialog->children[i].get());
  }
  return group;
}

LRESULT DialogDefault(Window* w, UINT message, WPARAM wParam, LPARAM lParam);

// Text, check and text-limit messages apply to any kind of control, and to dialog captions through
// DialogDefault. The combo-box messages apply only to kComboBox; every other message returns 0.
LRESULT ControlMessage(Window* c, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT:
      c->text = Wide(reinterpret_cast<LPCWSTR>(lParam));
      return 1;
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(c->text.size());
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      // wParam is the buffer size in characters, terminator included: text "abc" with size 2
      // copies one character and a 0, and returns 1.
      const size_t max = wParam;
      if (buffer == nullptr || max == 0) return 0;
      const size_t n = std::min(c->text.size(), max - 1);
      std::copy_n(c->text.begin(), n, buffer);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case BM_GETCHECK:
      return c->check;
    case BM_SETCHECK:
      c->check = static_cast<UINT>(wParam);
      return 0;
    case EM_LIMITTEXT:
      c->textLimit = static_cast<int>(wParam);
      return 0;
    default:
      break;
  }
  if (c->kind != DialogControlKind::kComboBox) return 0;
  const auto count = static_cast<LRESULT>(c->items.size());
  switch (message) {
    case CB_ADDSTRING:
      c->items.push_back(Wide(reinterpret_cast<LPCWSTR>(lParam)));
      c->itemData.push_back(0);
      // The new item's index is the old count.
      return count;
    case CB_INSERTSTRING: {
      const auto index = static_cast<LRESULT>(static_cast<INT_PTR>(wParam));
      // A negative index such as -1, or one past the end, appends.
      const LRESULT at = index < 0 || index > count ? count : index;
      c->items.insert(c->items.begin() + at, Wide(reinterpret_cast<LPCWSTR>(lParam)));
      c->itemData.insert(c->itemData.begin() + at, 0);
      return at;
    }
    case CB_DELETESTRING: {
      const auto index = static_cast<LRESULT>(wParam);
      if (index < 0 || index >= count) return CB_ERR;
      c->items.erase(c->items.begin() + index);
      c->itemData.erase(c->itemData.begin() + index);
      // Keeps the selection on the same item: removing the selected item clears it, and removing
      // an earlier one shifts it down by one.
      if (c->selection == index)
        c->selection = -1;
      else if (c->selection > index)
        --c->selection;
      // Returns the number of items left.
      return count - 1;
    }
    case CB_RESETCONTENT:
      c->items.clear();
      c->itemData.clear();
      c->selection = -1;
      return 0;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return c->selection;
    case CB_SETCURSEL: {
      const auto index = static_cast<LRESULT>(static_cast<INT_PTR>(wParam));
      // An index out of range, -1 included, clears the selection and reports CB_ERR.
      if (index < 0 || index >= count) {
        c->selection = -1;
        return CB_ERR;
      }
      c->selection = static_cast<int>(index);
      return index;
    }
    case CB_GETLBTEXTLEN: {
      const auto index = static_cast<LRESULT>(wParam);
      return index < 0 || index >= count ? CB_ERR : static_cast<LRESULT>(c->items[index].size());
    }
    case CB_GETLBTEXT: {
      const auto index = static_cast<LRESULT>(wParam);
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      if (index < 0 || index >= count || buffer == nullptr) return CB_ERR;
      const auto& text = c->items[index];
      // The buffer must hold CB_GETLBTEXTLEN + 1 characters, since the whole item and a terminator
      // are written.
      std::copy(text.begin(), text.end(), buffer);
      buffer[text.size()] = 0;
      return static_cast<LRESULT>(text.size());
    }
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING: {
      const std::u16string wanted = Wide(reinterpret_cast<LPCWSTR>(lParam));
      // A negative start searches from item 0. Otherwise the search begins after start and wraps,
      // so with 3 items and start 1 the order is 2, 0, 1.
      const auto start = static_cast<LRESULT>(static_cast<INT_PTR>(wParam));
      for (LRESULT k = 0; k < count; ++k) {
        const LRESULT i = (start < 0 ? k : (start + 1 + k) % count);
        std::u16string a = c->items[i], b = wanted;
        // Folds only ASCII capitals, and only on copies, so stored items keep their case.
        for (auto* s : {&a, &b})
          for (auto& ch : *s)
            if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
        // CB_FINDSTRINGEXACT needs the whole item to match. CB_SELECTSTRING takes the first item
        // that starts with the text, which an empty text always does.
        const bool match = message == CB_FINDSTRINGEXACT ? a == b : a.rfind(b, 0) == 0;
        if (match) {
          if (message == CB_SELECTSTRING) c->selection = static_cast<int>(i);
          return i;
        }
      }
      return CB_ERR;
    }
    case CB_SETITEMDATA: {
      const auto index = static_cast<LRESULT>(wParam);
      if (index < 0 || index >= count) return CB_ERR;
      c->itemData[index] = lParam;
      return 1;
    }
    case CB_GETITEMDATA: {
      const auto index = static_cast<LRESULT>(wParam);
      return index < 0 || index >= count ? CB_ERR : c->itemData[index];
    }
    default:
      return 0;
  }
}

// Controls go to ControlMessage. For a dialog with a procedure, WM_INITDIALOG and WM_QUERYDRAGICON
// return whatever the procedure returns. Any other message the procedure handles, by returning
// nonzero, yields msgResult; an unhandled one falls through to DialogDefault.
LRESULT Send(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!w->dialog) return ControlMessage(w, message, wParam, lParam);
  if (w->proc != nullptr) {
    const INT_PTR handled = w->proc(H(w), message, wParam, lParam);
    if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON) return handled;
    if (handled) return w->msgResult;
  }
  return DialogDefault(w, message, wParam, lParam);
}

LRESULT DialogDefault(Window* w, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETICON: {
      // ICON_BIG goes to slot 1 and any other wParam to slot 0; the icon that was there before is
      // returned.
      const int which = wParam == ICON_BIG ? 1 : 0;
      HICON old = w->icons[which];
      w->icons[which] = reinterpret_cast<HICON>(lParam);
      return reinterpret_cast<LRESULT>(old);
    }
    // A dialog's text is its caption, handled the same way as a control's text.
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      return ControlMessage(w, message, wParam, lParam);
    default:
      return 0;
  }
}

// Takes the dialog and all its controls out of the live set so their handles stop resolving;
// FreeDialog then releases the memory.
void DestroyTree(Window* w) {
  for (auto& c : w->children) Windows().erase(c.get());
  Windows().erase(w);
}

// Builds a dialog and its controls from a template; the caller holds the lock and sends
// WM_INITDIALOG afterwards. A missing template sets ERROR_RESOURCE_NAME_NOT_FOUND and returns
// null.
HWND MakeDialog(HINSTANCE module, LPCWSTR templateName, HWND parent, DLGPROC proc) {
  const DialogTemplateResource* t = FindTemplate(module, templateName);
  if (t == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto dialog = std::make_unique<Window>();
  dialog->dialog = true;
  dialog->parent = W(parent);
  dialog->proc = proc;
  dialog->text = Wide(t->caption);
  dialog->style = t->style;
  // Template units are scaled by 6/4 across and 13/8 down with integer division: cx 200 and cy 120
  // give a 300 by 195 rectangle.
  dialog->rect = RECT{0, 0, t->cx * 6 / 4, t->cy * 13 / 8};
  for (UINT i = 0; i < t->controlCount; ++i) {
    const DialogControlTemplate& ct = t->controls[i];
    auto c = std::make_unique<Window>();
    c->parent = dialog.get();
    c->id = ct.id;
    c->kind = ct.kind;
    c->style = ct.style;
    // Edit controls start empty whatever text the template gives; other controls take the template
    // text.
    c->text = ct.kind == DialogControlKind::kEdit ? std::u16string() : Wide(ct.text);
    c->enabled = (ct.style & WS_DISABLED) == 0;
    // Controls start visible, while the dialog itself stays hidden until ShowWindow.
    c->visible = true;
    Windows().insert(c.get());
    dialog->children.push_back(std::move(c));
  }
  Window* raw = dialog.get();
  Windows().insert(raw);
  Dialogs().push_back(std::move(dialog));
  return H(raw);
}

void FreeDialog(Window* w) {
  DestroyTree(w);
  auto& all = Dialogs();
  // Erasing the owning pointer frees the dialog and, with it, all its controls.
  all.erase(std::remove_if(all.begin(), all.end(), [w](const auto& d) { return d.get() == w; }), all.end());
}

// Recorders and host settings.
std::vector<Win32MessageBoxCall>& Boxes() {
  static auto* boxes = new std::vector<Win32MessageBoxCall>;
  return *boxes;
}
std::vector<Win32StringLoad>& Loads() {
  static auto* loads = new std::vector<Win32StringLoad>;
  return *loads;
}
std::vector<Win32IconDraw>& IconDraws() {
  static auto* draws = new std::vector<Win32IconDraw>;
  return *draws;
}
// What every message box returns; Win32SetMessageBoxAnswer changes it.
int g_boxAnswer = IDOK;
// Host function that plays the user during a modal dialog; it stays empty until set.
std::function<void(HWND)>& ModalDriver() {
  static auto* driver = new std::function<void(HWND)>;
  return *driver;
}

}  // namespace

// The lock covers only the building. WM_INITDIALOG goes through SendMessageW with init as its
// lParam, and the handle is returned whatever the procedure answers.
HWND CreateDialogParamW(HINSTANCE module, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM init) {
  HWND hwnd;
  {
    Lock lock(UserLock());
    hwnd = MakeDialog(module, templateName, parent, proc);
    if (hwnd == nullptr) return nullptr;
  }
  SendMessageW(hwnd, WM_INITDIALOG, 0, init);
  return hwnd;
}

// Runs a modal dialog without a message loop: the host's driver, if any, is called once with the
// handle, and its clicks may end the dialog. The result is -1 if the template is missing or the
// dialog never ended, otherwise the EndDialog result; either way the dialog is destroyed before
// returning.
INT_PTR DialogBoxParamW(HINSTANCE module, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM init) {
  HWND hwnd = CreateDialogParamW(module, templateName, parent, proc, init);
  if (hwnd == nullptr) return -1;
  std::function<void(HWND)> driver;
  {
    Lock lock(UserLock());
    // The driver is copied under the lock, then called after this scope's lock is released.
    driver = ModalDriver();
  }
  // The driver is skipped when none is set, or when the dialog already ended or was destroyed
  // during WM_INITDIALOG.
  if (driver && IsWindow(hwnd) && !W(hwnd)->ended) driver(hwnd);
  INT_PTR result = -1;
  {
    Lock lock(UserLock());
    if (Window* w = W(hwnd); w != nullptr && w->ended) result = w->endResult;
  }
  DestroyWindow(hwnd);
  return result;
}

// Marks the dialog ended and hides it but leaves it alive; DialogBoxParamW picks up the result and
// destroys it. Controls are refused.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  Lock lock(UserLock());
  Window* w = W(dialog);
  if (w == nullptr || !w->dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  w->ended = true;
  w->endResult = result;
  w->visible = false;
  return 1;
}

BOOL DestroyWindow(HWND window) {
  {
    Lock lock(UserLock());
    Window* w = W(window);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  // WM_DESTROY may lead the procedure to destroy the window itself, so the handle is checked
  // again, and a window already gone counts as success.
  SendMessageW(window, WM_DESTROY, 0, 0);
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 1;
  if (w->dialog) {
    FreeDialog(w);
  } else {
    Windows().erase(w);
    w->id = -1;  // stays in its dialog's list, unreachable
  }
  return 1;
}

BOOL IsWindow(HWND window) {
  Lock lock(UserLock());
  return W(window) != nullptr;
}

HWND GetParent(HWND window) {
  Lock lock(UserLock());
  Window* w = W(window);
  return w != nullptr ? H(w->parent) : nullptr;
}

HWND GetDlgItem(HWND dialog, int id) {
  Lock lock(UserLock());
  Window* c = Child(W(dialog), id);
  if (c == nullptr) SetLastError(1421);  // ERROR_CONTROL_ID_NOT_FOUND
  return H(c);
}

// Returns 0 both for an unknown handle and for a window without an id.
int GetDlgCtrlID(HWND control) {
  Lock lock(UserLock());
  Window* w = W(control);
  return w != nullptr && w->id != -1 ? w->id : 0;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return Send(w, message, wParam, lParam);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(GetDlgItem(dialog, id), message, wParam, lParam);
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  return w->dialog ? DialogDefault(w, message, wParam, lParam) : ControlMessage(w, message, wParam, lParam);
}

// Sets the check state of any control, whatever its kind; an unknown id fails.
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
  Lock lock(UserLock());
  Window* c = Child(W(dialog), id);
  if (c == nullptr) return 0;
  c->check = check;
  return 1;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
  Lock lock(UserLock());
  Window* c = Child(W(dialog), id);
  return c != nullptr ? c->check : 0;
}

// Every control with an id in the range is set, radio or not: checkId becomes checked and the rest
// unchecked. Returns 1 even when no id falls in the range.
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
  Lock lock(UserLock());
  Window* d = W(dialog);
  if (d == nullptr) return 0;
  for (auto& c : d->children)
    if (c->id >= firstId && c->id <= lastId) c->check = c->id == checkId ? BST_CHECKED : BST_UNCHECKED;
  return 1;
}

// Returns nonzero when the window was disabled before: it reports the previous state, not success.
BOOL EnableWindow(HWND window, BOOL enable) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  const BOOL wasDisabled = w->enabled ? 0 : 1;
  w->enabled = enable != 0;
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
  Lock lock(UserLock());
  Window* w = W(window);
  return w != nullptr && w->enabled ? 1 : 0;
}

// Any command other than SW_HIDE shows the window. SW_MINIMIZE also marks it iconic, and
// SW_RESTORE or SW_SHOWNORMAL clears that. Returns the previous visibility.
BOOL ShowWindow(HWND window, int command) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  const BOOL was = w->visible ? 1 : 0;
  w->visible = command != SW_HIDE;
  if (command == SW_MINIMIZE) w->iconic = true;
  if (command == SW_RESTORE || command == SW_SHOWNORMAL) w->iconic = false;
  return was;
}

BOOL IsWindowVisible(HWND window) {
  Lock lock(UserLock());
  Window* w = W(window);
  return w != nullptr && w->visible ? 1 : 0;
}

// The repaint flag is ignored; the position and size are stored as given.
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  w->rect = RECT{x, y, x + width, y + height};
  return 1;
}

// The client area is the whole rectangle moved to the origin, with no frame taken off.
BOOL GetClientRect(HWND window, LPRECT rect) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr || rect == nullptr) return 0;
  *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return 1;
}

BOOL IsIconic(HWND window) {
  Lock lock(UserLock());
  Window* w = W(window);
  return w != nullptr && w->iconic ? 1 : 0;
}

// No pixels here: a paint's device context is a token naming its window.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  // The device context is the window handle itself, and rcPaint covers the whole client area.
  if (!IsWindow(window) || paint == nullptr) return nullptr;
  std::memset(paint, 0, sizeof(*paint));
  paint->hdc = reinterpret_cast<HDC>(window);
  GetClientRect(window, &paint->rcPaint);
  return paint->hdc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
  return IsWindow(window) && paint != nullptr ? 1 : 0;
}

// Records the window the context names, the icon and the position; a null context or icon fails
// without a record.
BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  Lock lock(UserLock());
  if (dc == nullptr || icon == nullptr) return 0;
  IconDraws().push_back({reinterpret_cast<HWND>(dc), icon, x, y});
  return 1;
}

// Succeeds when the message returns nonzero: a control always returns 1, while a dialog whose
// procedure handles WM_SETTEXT returns its msgResult.
BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

int GetWindowTextW(HWND window, LPWSTR buffer, int max) {
  return static_cast<int>(
      SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthW(HWND window) {
  return static_cast<int>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND c = GetDlgItem(dialog, id);
  return c != nullptr && SetWindowTextW(c, text) ? 1 : 0;
}

// A null text sets an empty string.
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  const std::u16string wide = Win32Widen(text != nullptr ? text : "");
  return SetDlgItemTextW(dialog, id, wide.c_str());
}

// An unknown control empties the buffer when it has room and returns 0.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max) {
  HWND c = GetDlgItem(dialog, id);
  if (c == nullptr) {
    if (buffer != nullptr && max > 0) buffer[0] = 0;
    return 0;
  }
  return static_cast<UINT>(GetWindowTextW(c, buffer, max));
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int max) {
  if (buffer == nullptr || max <= 0) return 0;
  // The wide buffer is one larger than max, and GetDlgItemTextW writes at most max - 1 characters
  // and a terminator. The narrowed text is then cut to max - 1 bytes, so the copy and its
  // terminator fit in max.
  std::vector<WCHAR> wide(static_cast<size_t>(max) + 1);
  GetDlgItemTextW(dialog, id, wide.data(), max);
  std::string text = Win32Narrow(std::u16string(wide.data()));
  if (text.size() >= static_cast<size_t>(max)) text.resize(static_cast<size_t>(max) - 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  // When signed, the bits are read as an int, so 0xFFFFFFFF is written as "-1".
  const std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemTextA(dialog, id, text.c_str());
}

// Accepts leading spaces, a '-' only when isSigned, then digits to the end. Any other character,
// trailing spaces included, or empty text, or a magnitude above 0xFFFFFFFF returns 0 and leaves
// translated at 0. A negative value comes back as its two's-complement UINT: "-5" gives
// 0xFFFFFFFB.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
  WCHAR buffer[64];
  if (translated != nullptr) *translated = 0;
  if (GetDlgItem(dialog, id) == nullptr) return 0;
  // Text longer than 63 characters is read cut to 63.
  GetDlgItemTextW(dialog, id, buffer, 64);
  const std::u16string text(buffer);
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (isSigned && i < text.size() && text[i] == u'-') negative = true, ++i;
  if (i >= text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return 0;
    value = value * 10 + (text[i] - u'0');
    if (value > 0xFFFFFFFFLL) return 0;
  }
  if (negative) value = -value;
  if (translated != nullptr) *translated = 1;
  return static_cast<UINT>(value);
}

// DWLP_USER and GWLP_USERDATA share one slot, and DWLP_MSGRESULT has its own. Any other index
// stores nothing and returns 0; otherwise the previous value is returned.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  LONG_PTR* slot = index == DWLP_USER || index == GWLP_USERDATA ? &w->user
                   : index == DWLP_MSGRESULT                    ? &w->msgResult
                                                                : nullptr;
  if (slot == nullptr) return 0;
  const LONG_PTR old = *slot;
  *slot = value;
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  Lock lock(UserLock());
  Window* w = W(window);
  if (w == nullptr) return 0;
  if (index == DWLP_USER || index == GWLP_USERDATA) return w->user;
  if (index == DWLP_MSGRESULT) return w->msgResult;
  return 0;
}

// The module is ignored: the token is 0x10000 combined with the low 16 bits of name, so id 101
// gives 0x10065 for every module.
HICON LoadIconW(HINSTANCE, LPCWSTR name) {
  // No pictures here: an icon is a token that says which resource it was.
  return reinterpret_cast<HICON>(0x10000 | (reinterpret_cast<ULONG_PTR>(name) & 0xFFFF));
}

// Only the icon sizes are known, both 32; every other metric is 0.
int GetSystemMetrics(int index) {
  return index == SM_CXICON || index == SM_CYICON ? 32 : 0;
}

// Gives the same scaled size that MakeDialog gives the dialog built from this template.
BOOL Win32DialogTemplateSize(HINSTANCE module, int id, SIZE* size) {
  const DialogTemplateResource* t = FindTemplate(module, MAKEINTRESOURCEW(id));
  if (t == nullptr || size == nullptr) return 0;
  *size = SIZE{t->cx * 6 / 4, t->cy * 13 / 8};
  return 1;
}

// The owner is ignored and nothing is shown: the call is recorded and the preset answer returned,
// IDOK unless changed.
int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  Lock lock(UserLock());
  Boxes().push_back({Wide(text), Wide(caption), type});
  return g_boxAnswer;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  // Null texts are recorded as empty strings.
  const std::u16string t = Win32Widen(text ? text : ""), c = Win32Widen(caption ? caption : "");
  return MessageBoxW(owner, t.c_str(), c.c_str(), type);
}

// Every call is recorded, found or not. If several string entries share the id, the last one wins.
int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int max) {
  const ModuleResources* resources = Win32ModuleResources(module);
  const WCHAR* text = nullptr;
  if (resources != nullptr)
    for (UINT i = 0; i < resources->stringCount; ++i)
      if (resources->strings[i].id == id) text = resources->strings[i].text;
  {
    Lock lock(UserLock());
    Loads().push_back({module, id, text != nullptr});
  }
  if (text == nullptr || buffer == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    if (buffer != nullptr && max > 0) buffer[0] = 0;
    return 0;
  }
  const int length = lstrlenW(text);
  // With max 0, a pointer to the resource text itself is written into the buffer instead of a
  // copy, and the full length is returned.
  if (max == 0) {
    *reinterpret_cast<const WCHAR**>(buffer) = text;
    return length;
  }
  // Otherwise up to max - 1 characters are copied and terminated: "hello" with max 3 gives "he"
  // and returns 2.
  const int n = std::min(length, max - 1);
  std::copy_n(text, n, buffer);
  buffer[n] = 0;
  return n;
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int max) {
  if (buffer == nullptr || max <= 0) return 0;
  // Four wide slots per output byte, plus one, so the wide read never limits the result; the
  // narrowed text is then cut to max - 1 bytes.
  std::vector<WCHAR> wide(static_cast<size_t>(max) * 4 + 1);
  const int n = LoadStringW(module, id, wide.data(), static_cast<int>(wide.size()));
  std::string text = Win32Narrow(std::u16string(wide.data(), static_cast<size_t>(n)));
  if (text.size() >= static_cast<size_t>(max)) text.resize(static_cast<size_t>(max) - 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------
std::vector<Win32MessageBoxCall> Win32MessageBoxes() {
  Lock lock(UserLock());
  // Returns a copy, so the caller can read it while other threads go on recording.
  return Boxes();
}

void Win32SetMessageBoxAnswer(int answer) {
  Lock lock(UserLock());
  g_boxAnswer = answer;
}

std::vector<Win32StringLoad> Win32StringLoads() {
  Lock lock(UserLock());
  return Loads();
}

// Only the three recorders are cleared; the message box answer and the modal driver stay as they
// are.
void Win32ClearRecorders() {
  Lock lock(UserLock());
  Boxes().clear();
  Loads().clear();
  IconDraws().clear();
}

std::vector<Win32IconDraw> Win32IconDraws() {
  Lock lock(UserLock());
  return IconDraws();
}

void Win32SetModalDialogDriver(std::function<void(HWND)> driver) {
  Lock lock(UserLock());
  ModalDriver() = std::move(driver);
}

// Counts live dialogs and live controls alike.
size_t Win32WindowCount() {
  Lock lock(UserLock());
  return Windows().size();
}

std::vector<HWND> Win32OpenDialogs() {
  Lock lock(UserLock());
  std::vector<HWND> out;
  for (auto& d : Dialogs()) out.push_back(H(d.get()));
  return out;
}

// Returns false with no message for an unknown or disabled control, or for a kind that cannot be
// clicked. A radio button unchecks its group and checks itself; a check box becomes checked from
// any state but checked; a push button changes nothing. Then WM_COMMAND with BN_CLICKED and the
// control handle goes to the dialog.
bool Win32ClickDlgItem(HWND dialog, int id) {
  {
    Lock lock(UserLock());
    Window* c = Child(W(dialog), id);
    if (c == nullptr || !c->enabled) return false;
    switch (c->kind) {
      case DialogControlKind::kRadioButton:
        for (Window* r : RadioGroup(c)) r->check = BST_UNCHECKED;
        c->check = BST_CHECKED;
        break;
      case DialogControlKind::kCheckBox:
        c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        break;
      case DialogControlKind::kPushButton:
        break;
      default:
        return false;
    }
  }
  // The state changes before this call, so the dialog procedure reads the new check state while
  // handling the notification.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
  return true;
}

// Refuses unknown, disabled or non-combo controls and indexes outside the items; otherwise it
// selects the item and sends CBN_SELCHANGE.
bool Win32SelectComboItem(HWND dialog, int id, int index) {
  {
    Lock lock(UserLock());
    Window* c = Child(W(dialog), id);
    if (c == nullptr || !c->enabled || c->kind != DialogControlKind::kComboBox) return false;
    if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
    c->selection = index;
  }
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
  return true;
}

// Refuses anything but an enabled, writable edit control. When a limit is set the text is cut to
// it: limit 3 with "12345" stores "123". EN_CHANGE is sent even if the text did not change.
bool Win32TypeDlgItemText(HWND dialog, int id, const std::u16string& text) {
  {
    Lock lock(UserLock());
    Window* c = Child(W(dialog), id);
    if (c == nullptr || !c->enabled || c->kind != DialogControlKind::kEdit || (c->style & ES_READONLY))
      return false;
    c->text = c->textLimit > 0 && text.size() > static_cast<size_t>(c->textLimit)
                  ? text.substr(0, c->textLimit)
                  : text;
  }
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), EN_CHANGE),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
  return true;
}
