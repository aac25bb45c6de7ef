// CKsPlugin: the kernel-streaming proxy's power plug-in. The analog capture
// filter names the plug-in's class as a property set, so the proxy makes it
// aggregated into the filter's proxy and tells it every graph state change.
// On Run it asks the driver to override the processor idle-state policy, on
// Stop to restore it, and each time re-applies the active power scheme so
// that Windows takes up the values the driver wrote. It keeps no state: the
// proxy's own object (the outer unknown, held without a reference) carries
// the property set, and the plug-in lives as long as the proxy holds its
// inner unknown.
//
// The driver keeps one override per card and no count of its users: with two
// graphs on one card the first Stop restores the policy while the other graph
// still runs, and the second Stop's restore is refused (its failure comes
// back from Stop). The driver restores an override still in place when the
// card stops.
#pragma once

#include "platform/dshow/streams.h"

class CKsPlugin : public CUnknown, public IDistributorNotify {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** object) override;

  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  HRESULT SetSyncSource(IReferenceClock* clock) override;
  HRESULT NotifyGraphChange() override;

 private:
  explicit CKsPlugin(IUnknown* outer);
  // Sets one property of the capture-extension set through the proxy, then
  // re-applies the power scheme; answers the Set's result.
  HRESULT SetPowerProperty(DWORD id);
};

// Reads the active power scheme and makes it active again, so that settings
// written underneath it take effect. Failures are ignored.
void ReapplyActivePowerScheme();
