// Non-delegating unknown and object counting of the base classes.
#include "platform/dshow/combase.h"

HINSTANCE g_hInst = nullptr;

namespace {

volatile LONG g_cActiveObjects = 0;

}  // namespace

CBaseObject::CBaseObject(const char*) {
  InterlockedIncrement(&g_cActiveObjects);
}

CBaseObject::~CBaseObject() {
  InterlockedDecrement(&g_cActiveObjects);
}

LONG CBaseObject::ObjectsActive() {
  return g_cActiveObjects;
}

CUnknown::CUnknown(const char* name, IUnknown* outer, HRESULT*)
    : CBaseObject(name), owner_(outer != nullptr ? outer : &inner_) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The base answers IUnknown only, and always with inner_, so a query for IUnknown reaches the
  // non-delegating methods even when the object is aggregated.
  if (riid == IID_IUnknown) {
    *object = &inner_;
    NonDelegatingAddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG CUnknown::NonDelegatingRelease() {
  const LONG left = InterlockedDecrement(&m_cRef);
  if (left == 0) {
    InterlockedIncrement(
        &m_cRef);  // a destructor that hands out and releases a reference must not delete twice
    delete this;
    return 0;
  }
  // Answers the count that is left, but never less than 1 while the object lives. For example,
  // three references and one release answer 2.
  return static_cast<ULONG>(left > 1 ? left : 1);
}

HRESULT GetInterface(IUnknown* unknown, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = unknown;
  // The reference is taken through the pointer handed out. On a face declared with
  // DECLARE_IUNKNOWN, that AddRef goes to the owner.
  unknown->AddRef();
  return S_OK;
}
