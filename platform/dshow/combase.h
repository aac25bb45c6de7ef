// The COM side of the base classes: the non-delegating unknown that every
// object and filter derives from (aggregation by an outer unknown), object
// counting for DllCanUnloadNow, and the factory template of a server's classes.
#pragma once

#include "platform/com/com.h"
#include "platform/win32/windows.h"

// The module's own handle (set by its DLL entry point; a program sets it itself).
extern HINSTANCE g_hInst;

struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

// Counts the live objects of the module.
class CBaseObject {
 public:
  explicit CBaseObject(const char* name);
  virtual ~CBaseObject();
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  static LONG ObjectsActive();
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(const char* name, IUnknown* outer, HRESULT* phr = nullptr);
  ~CUnknown() override = default;

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;
  IUnknown* GetOwner() const { return owner_; }

 protected:
  volatile LONG m_cRef = 0;

 private:
  // The object's own IUnknown (its identity when it is not aggregated, and
  // the inner unknown an aggregating object holds): forwards to the
  // non-delegating methods.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* self) : self_(self) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
      return self_->NonDelegatingQueryInterface(riid, object);
    }
    ULONG AddRef() override { return self_->NonDelegatingAddRef(); }
    ULONG Release() override { return self_->NonDelegatingRelease(); }
    CUnknown* self_;
  };
  Inner inner_{this};
  IUnknown* owner_;
};

// Hands out one interface of an object with a reference.
HRESULT GetInterface(IUnknown* unknown, void** object);

// The three IUnknown methods of a face of a CUnknown object, forwarded to the
// owner (the object itself, or the outer unknown when aggregated).
#define DECLARE_IUNKNOWN                                        \
  HRESULT QueryInterface(REFIID riid, void** object) override { \
    return GetOwner()->QueryInterface(riid, object);            \
  }                                                             \
  ULONG AddRef() override {                                     \
    return GetOwner()->AddRef();                                \
  }                                                             \
  ULONG Release() override {                                    \
    return GetOwner()->Release();                               \
  }

using LPFNNewCOMObject = CUnknown* (*)(IUnknown* outer, HRESULT* phr);
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID* clsid);

struct AMOVIESETUP_FILTER;

// One class of a server: its name and id, how to make it, and its setup data.
class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid; }
  CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr) const { return m_lpfnNew(outer, phr); }
};

// Defined by each server module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;
