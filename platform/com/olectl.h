// Property pages of the COM stand-in: the page, its site and the interface a
// filter names its pages through.
#pragma once

#include "platform/com/unknwn.h"

// {B196B28B-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B28D-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IPropertyPage = {
    0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// {B196B28C-BAB4-101A-B69C-00AA00341D07}
inline constexpr IID IID_IPropertyPageSite = {
    0xB196B28C, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// A counted array of GUIDs: cElems says how many entries pElems points to.
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};
// The size checks here and below hold each struct to one fixed layout, so a field order or type
// that disagrees with what callers on the other side of an interface expect fails the build
// instead of being misread at run time.
static_assert(sizeof(CAUUID) == 16);

// Filled in by IPropertyPage::GetPageInfo; cb carries the size of the structure.
struct PROPPAGEINFO {
  ULONG cb;
  LPOLESTR pszTitle;
  SIZE size;
  LPOLESTR pszDocString;
  LPOLESTR pszHelpFile;
  DWORD dwHelpContext;
};
static_assert(sizeof(PROPPAGEINFO) == 48);

// The window message that TranslateAccelerator receives, both on a page and on its site.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48);
using LPMSG = MSG*;

// Bits a page passes to IPropertyPageSite::OnStatusChange to report that its values changed.
inline constexpr DWORD PROPPAGESTATUS_DIRTY = 0x1;
inline constexpr DWORD PROPPAGESTATUS_VALIDATE = 0x2;
inline constexpr DWORD PROPPAGESTATUS_CLEAN = 0x4;

// Lets an object name the CLSIDs of the pages that edit it.
struct ISpecifyPropertyPages : public IUnknown {
  // The caller frees pages->pElems with CoTaskMemFree.
  virtual HRESULT GetPages(CAUUID* pages) = 0;

 protected:
  // A protected destructor stops callers from deleting through an interface pointer, so lifetime
  // goes only through Release; the other interfaces follow the same rule.
  ~ISpecifyPropertyPages() = default;
};

// Implemented by the container that hosts a page. The page reports status through it and hands
// back keystrokes it does not handle.
struct IPropertyPageSite : public IUnknown {
  virtual HRESULT OnStatusChange(DWORD flags) = 0;
  virtual HRESULT GetLocaleID(LCID* locale) = 0;
  virtual HRESULT GetPageContainer(IUnknown** container) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPageSite() = default;
};

// SetPageSite gives the page its site, SetObjects the objects it edits, and Activate and
// Deactivate create and remove its window.
struct IPropertyPage : public IUnknown {
  virtual HRESULT SetPageSite(IPropertyPageSite* site) = 0;
  virtual HRESULT Activate(HWND parent, LPCRECT rect, BOOL modal) = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
  virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
  virtual HRESULT Show(UINT command) = 0;
  virtual HRESULT Move(LPCRECT rect) = 0;
  virtual HRESULT IsPageDirty() = 0;
  virtual HRESULT Apply() = 0;
  virtual HRESULT Help(LPCOLESTR helpDir) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;

 protected:
  ~IPropertyPage() = default;
};
