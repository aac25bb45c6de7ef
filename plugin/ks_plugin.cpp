// The power plug-in: Run and Stop become the driver's override and restore
// requests, each followed by a re-application of the power scheme.
#include "plugin/ks_plugin.h"

#include <new>

#include "platform/win32/win_power.h"
#include "plugin/cstatehost_ids.h"

CUnknown* CKsPlugin::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* plugin = new (std::nothrow) CKsPlugin(outer);
  if (phr != nullptr) *phr = plugin != nullptr ? S_OK : E_OUTOFMEMORY;
  return plugin;
}

CKsPlugin::CKsPlugin(IUnknown* outer) : CUnknown("IdleWarden", outer) {}

HRESULT CKsPlugin::NonDelegatingQueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IDistributorNotify) return GetInterface(static_cast<IDistributorNotify*>(this), object);
  return CUnknown::NonDelegatingQueryInterface(riid, object);
}

HRESULT CKsPlugin::Run(REFERENCE_TIME) {
  return SetPowerProperty(KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE);
}

HRESULT CKsPlugin::Stop() {
  return SetPowerProperty(KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE);
}

HRESULT CKsPlugin::Pause() {
  return S_OK;
}

HRESULT CKsPlugin::SetSyncSource(IReferenceClock*) {
  return S_OK;
}

HRESULT CKsPlugin::NotifyGraphChange() {
  return S_OK;
}

HRESULT CKsPlugin::SetPowerProperty(DWORD id) {
  IKsPropertySet* properties = nullptr;
  const HRESULT query = GetOwner()->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties));
  // The proxy hands the interface out whenever it answers success; without
  // one there is nothing to set, and the query's own answer goes back.
  if (properties == nullptr) return query;
  BYTE instance[kPowerPropertyBytes] = {};
  BYTE data[kPowerPropertyBytes] = {};
  const HRESULT hr =
      properties->Set(KSPROPSETID_CaptureExtension, id, instance, sizeof(instance), data, sizeof(data));
  // Even a refused Set: the driver may have written some of the policy.
  ReapplyActivePowerScheme();
  properties->Release();
  return hr;
}

void ReapplyActivePowerScheme() {
  GUID* scheme = nullptr;
  // What counts is whether a scheme came back, not the status: whatever the
  // call handed out is made active again and freed.
  PowerGetActiveScheme(nullptr, &scheme);
  if (scheme == nullptr) return;
  PowerSetActiveScheme(nullptr, scheme);
  LocalFree(scheme);
}
