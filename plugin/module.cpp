// cstatehost: the in-process server of the power plug-in, one class and its
// registration (class keys only: which filter loads the plug-in is written by
// the driver's installation, not here).
#include "platform/dshow/streams.h"
#include "plugin/cstatehost_ids.h"
#include "plugin/ks_plugin.h"

CFactoryTemplate g_Templates[] = {
    {kKsPowerPluginName, &CLSID_KsPowerPlugin, CKsPlugin::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" {

HRESULT DllRegisterServer() {
  return AMovieDllRegisterServer2(TRUE);
}

HRESULT DllUnregisterServer() {
  return AMovieDllRegisterServer2(FALSE);
}

}  // extern "C"
