// The MFC-shaped application and dialog framework over the dialog model.
#include "platform/win32/afxwin.h"

namespace {

// The application last constructed; a destructor clears it only while it still points at that
// object, so destroying an older application leaves a newer one in place.
CWinApp* g_app = nullptr;

// One argument as the platform's command-line splitting reads it back.
std::string QuoteArgument(const std::string& arg) {
  // An argument with no blank, tab or quote passes unchanged. An empty one still gets quoted, as
  // "", because an empty word would vanish when the line is split again.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Counts backslashes not yet written; how many go out depends on whether a quote follows them.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(m_hWnd, message, wParam, lParam);
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  return reinterpret_cast<HICON>(
      SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

void CWnd::GetClientRect(LPRECT rect) const {
  ::GetClientRect(m_hWnd, rect);
}

BOOL CWnd::IsIconic() const {
  return ::IsIconic(m_hWnd);
}

void CWnd::OnPaint() {
  CPaintDC dc(this);  // nothing drawn: the paint only validates the window
}

HCURSOR CWnd::OnQueryDragIcon() {
  return nullptr;
}

// Only WM_PAINT and WM_QUERYDRAGICON are handled here; false sends any other message back to
// DialogProc as unhandled.
bool CWnd::OnWndMsg(UINT message, WPARAM, LPARAM, LRESULT* result) {
  switch (message) {
    case WM_PAINT:
      OnPaint();
      *result = 0;
      return true;
    case WM_QUERYDRAGICON:
      *result = reinterpret_cast<LRESULT>(OnQueryDragIcon());
      return true;
    default:
      return false;
  }
}

// The window must already have its handle; the HWND is kept so the destructor can pass it to
// EndPaint.
CPaintDC::CPaintDC(CWnd* window) : window_(window->m_hWnd) {
  m_hDC = BeginPaint(window_, &m_ps);
}

CPaintDC::~CPaintDC() {
  EndPaint(window_, &m_ps);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
  return ::DrawIcon(m_hDC, x, y, icon);
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------
CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

INT_PTR CDialog::DoModal() {
  HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  // The object itself travels as the init parameter, and DialogProc recovers it from there; -1
  // comes back when the template cannot be found.
  const INT_PTR result =
      DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(static_cast<int>(m_nIDTemplate)), parent,
                      DialogProc, reinterpret_cast<LPARAM>(this));
  // The dialog window is gone once DialogBoxParamW returns, so the handle is dropped.
  m_hWnd = nullptr;
  return result;
}

void CDialog::EndDialog(int result) {
  ::EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog() {
  return TRUE;
}

void CDialog::OnOK() {
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

bool CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_INITDIALOG:
      *result = OnInitDialog();
      return true;
    // Only IDOK and IDCANCEL are handled; any other command returns false and gets default
    // processing.
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        OnOK();
      } else if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
      } else {
        return false;
      }
      *result = 0;
      return true;
    default:
      return CWnd::OnWndMsg(message, wParam, lParam, result);
  }
}

// The object pointer arrives only in WM_INITDIALOG's lParam. It is kept in DWLP_USER, and every
// later message reads it back from there. A null object leaves the message unhandled.
INT_PTR CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CDialog* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    dialog = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    dialog->m_hWnd = hwnd;
  } else {
    dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  if (dialog == nullptr) return FALSE;
  LRESULT result = 0;
  const bool handled = dialog->OnWndMsg(message, wParam, lParam, &result);
  // Cleared after the handler has run, so a WM_DESTROY handler still sees its handle.
  if (message == WM_DESTROY) dialog->m_hWnd = nullptr;
  if (!handled) return FALSE;
  // These two answer through the procedure's own result.
  if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON) return static_cast<INT_PTR>(result);
  // For other handled messages, the answer goes in DWLP_MSGRESULT and TRUE marks the message as
  // handled.
  SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The application
// ---------------------------------------------------------------------------
CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
  g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
  return TRUE;
}

int CWinApp::ExitInstance() {
  return 0;
}

HICON CWinApp::LoadIcon(UINT id) const {
  return LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(static_cast<int>(id)));
}

CWinApp* AfxGetApp() {
  return g_app;
}

HINSTANCE AfxGetResourceHandle() {
  // Falls back to the program's module when there is no application, or before AfxWinMain has set
  // the instance.
  return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance : GetModuleHandleW(nullptr);
}

int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  // Without an application object, neither InitInstance nor ExitInstance runs.
  if (app == nullptr) return -1;
  app->m_hInstance = GetModuleHandleW(nullptr);
  // Cleared so that a second run does not append to the previous line.
  app->commandLine_.clear();
  for (int i = 1; i < argc; ++i) {
    if (i > 1) app->commandLine_.push_back(' ');
    app->commandLine_ += QuoteArgument(argv[i]);
  }
  // Points into commandLine_, so it stays valid while the application lives and until the next
  // AfxWinMain.
  app->m_lpCmdLine = app->commandLine_.data();
  // No message loop: a program whose InitInstance goes on ends the same way.
  app->InitInstance();
  // InitInstance's answer is ignored: TRUE and FALSE both end with ExitInstance's code.
  return app->ExitInstance();
}
