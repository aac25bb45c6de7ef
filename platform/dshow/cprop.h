// The property page base class: a page over one of the module's dialog
// templates, connected to an object through SetObjects, with a dirty mark
// that it reports to its page site.
#pragma once

#include "platform/dshow/combase.h"

class CBasePropertyPage : public CUnknown, public IPropertyPage {
 public:
  CBasePropertyPage(const char* name, IUnknown* outer, int dialogId, int titleId);
  ~CBasePropertyPage() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  ULONG NonDelegatingRelease() override;

  // IPropertyPage
  HRESULT SetPageSite(IPropertyPageSite* site) override;
  HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  HRESULT Deactivate() override;
  HRESULT GetPageInfo(PROPPAGEINFO* info) override;
  HRESULT SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT Show(UINT command) override;
  HRESULT Move(LPCRECT rect) override;
  HRESULT IsPageDirty() override { return m_bDirty ? S_OK : S_FALSE; }
  HRESULT Apply() override;
  HRESULT Help(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*) override { return E_NOTIMPL; }

  // What a page does.
  virtual HRESULT OnConnect(IUnknown*) { return S_OK; }
  virtual HRESULT OnDisconnect() { return S_OK; }
  virtual HRESULT OnActivate() { return S_OK; }
  virtual HRESULT OnDeactivate() { return S_OK; }
  virtual HRESULT OnApplyChanges() { return S_OK; }
  virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND Window() const { return m_hwnd; }

 protected:
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hwnd = nullptr;
  HWND m_Dlg = nullptr;
  IPropertyPageSite* m_pPageSite = nullptr;
  BOOL m_bDirty = FALSE;
  int m_TitleId;
  int m_DialogId;

 private:
  BOOL m_bObjectSet = FALSE;
};
