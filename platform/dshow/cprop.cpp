// The property page base class over the headless dialog model.
#include "platform/dshow/cprop.h"

CBasePropertyPage::CBasePropertyPage(const char* name, IUnknown* outer, int dialogId, int titleId)
    : CUnknown(name, outer), m_TitleId(titleId), m_DialogId(dialogId) {}

CBasePropertyPage::~CBasePropertyPage() {
  // A page that goes while still active, without Deactivate, still destroys its dialog window
  // here.
  if (m_hwnd != nullptr) DestroyWindow(m_hwnd);
}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // GetInterface takes its reference through IPropertyPage::AddRef, which DECLARE_IUNKNOWN sends
  // to the owner rather than straight to m_cRef.
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(riid, object);
}

ULONG CBasePropertyPage::NonDelegatingRelease() {
  const LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) {
    // The count is raised back to 1 for the teardown. AddRef and Release pairs made on this page
    // while the site and object are dropped then cannot bring it to zero and delete it a second
    // time.
    InterlockedIncrement(&m_cRef);
    // The page gives up its site and object before it goes.
    SetPageSite(nullptr);
    // Disconnects only when an object is connected, so each OnConnect is followed by at most one
    // OnDisconnect. The result of SetPageSite(nullptr) above is not checked; with no site it
    // answers E_UNEXPECTED.
    if (m_bObjectSet) SetObjects(0, nullptr);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left > 1 ? left : 1);
}

HRESULT CBasePropertyPage::SetPageSite(IPropertyPageSite* site) {
  if (site != nullptr) {
    // A new site is refused while one is held. nullptr drops the held site, and dropping when none
    // is held is also E_UNEXPECTED.
    if (m_pPageSite != nullptr) return E_UNEXPECTED;
    m_pPageSite = site;
    m_pPageSite->AddRef();
  } else {
    if (m_pPageSite == nullptr) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

HRESULT CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  if (info == nullptr) return E_POINTER;
  WCHAR title[256];
  // LoadStringW answers the characters copied without the terminator, so n is at most 255. For a
  // title of 8 characters, 9 WCHARs (18 bytes) are allocated and copied, terminator included.
  const int n = LoadStringW(g_hInst, static_cast<UINT>(m_TitleId), title, 256);
  info->cb = sizeof(PROPPAGEINFO);
  // The title is allocated with the COM task allocator, and the caller owns it.
  info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((static_cast<size_t>(n) + 1) * sizeof(WCHAR)));
  if (info->pszTitle == nullptr) return E_OUTOFMEMORY;
  std::memcpy(info->pszTitle, title, (static_cast<size_t>(n) + 1) * sizeof(WCHAR));
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  // A default size is set before the dialog template is measured into the same field.
  info->size = SIZE{340, 150};
  Win32DialogTemplateSize(g_hInst, m_DialogId, &info->size);
  return S_OK;
}

INT_PTR CBasePropertyPage::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CBasePropertyPage* page = nullptr;
  if (message == WM_INITDIALOG) {
    // The page pointer arrives as the lParam that Activate passes to CreateDialogParamW. It is
    // kept in DWLP_USER so that later messages can find the page. Messages that come before
    // WM_INITDIALOG find null and answer FALSE.
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    page = reinterpret_cast<CBasePropertyPage*>(lParam);
    if (page == nullptr) return FALSE;
    // m_Dlg is set here. m_hwnd is set only once CreateDialogParamW returns, so it is still null
    // while WM_INITDIALOG is handled.
    page->m_Dlg = hwnd;
  } else {
    page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (page == nullptr) return FALSE;
  }
  return page->OnReceiveMessage(hwnd, message, wParam, lParam);
}

INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) {
  // By default no message is handled, and FALSE leaves each one to the dialog manager's default
  // processing.
  return FALSE;
}

HRESULT CBasePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
  // Exactly one object connects, zero disconnects, and any other count is refused. The mark is set
  // before OnConnect runs, so it stays TRUE even if OnConnect fails.
  if (count == 1) {
    if (objects == nullptr || *objects == nullptr) return E_POINTER;
    m_bObjectSet = TRUE;
    return OnConnect(*objects);
  }
  if (count == 0) {
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

HRESULT CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (rect == nullptr) return E_POINTER;
  // Activation needs a connected object and no window already open; a second Activate without
  // Deactivate is refused.
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (m_hwnd != nullptr) return E_UNEXPECTED;
  m_hwnd = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_DialogId), parent, DialogProc,
                              reinterpret_cast<LPARAM>(this));
  if (m_hwnd == nullptr) return E_OUTOFMEMORY;
  // The result of OnActivate is not checked. The window is then placed and shown, and Show's
  // result is answered.
  OnActivate();
  Move(rect);
  return Show(SW_SHOWNORMAL);
}

HRESULT CBasePropertyPage::Deactivate() {
  if (m_hwnd == nullptr) return E_UNEXPECTED;
  const HRESULT hr = OnDeactivate();
  // When OnDeactivate fails, the window stays and the page remains active.
  if (FAILED(hr)) return hr;
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
  m_Dlg = nullptr;
  return S_OK;
}

HRESULT CBasePropertyPage::Show(UINT command) {
  if (m_hwnd == nullptr) return E_UNEXPECTED;
  // Only these three show commands are accepted.
  if (command != SW_SHOW && command != SW_SHOWNORMAL && command != SW_HIDE) return E_INVALIDARG;
  ShowWindow(m_hwnd, static_cast<int>(command));
  return S_OK;
}

HRESULT CBasePropertyPage::Move(LPCRECT rect) {
  if (rect == nullptr) return E_POINTER;
  if (m_hwnd == nullptr) return E_UNEXPECTED;
  // RECT edges are turned into a size. For example, {10,20,110,70} puts a 100 by 50 window at
  // (10,20).
  MoveWindow(m_hwnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

HRESULT CBasePropertyPage::Apply() {
  if (!m_bObjectSet) return E_UNEXPECTED;
  if (m_pPageSite == nullptr) return E_UNEXPECTED;
  // With nothing dirty there is nothing to apply. The mark is cleared only when OnApplyChanges
  // succeeds, so a failed apply can be tried again.
  if (!m_bDirty) return S_OK;
  const HRESULT hr = OnApplyChanges();
  if (SUCCEEDED(hr)) m_bDirty = FALSE;
  return hr;
}
