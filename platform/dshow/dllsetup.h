// Setup data of a server's filters and the registration of its classes:
// HKEY_CLASSES_ROOT\CLSID\{clsid} with the module path under InprocServer32,
// and, for filters, the filter mapper's record in the DirectShow category.
#pragma once

#include "platform/dshow/combase.h"
#include "platform/dshow/strmif.h"

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;
struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  LPCWSTR strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};
static_assert(sizeof(AMOVIESETUP_FILTER) == 32);

// Registers (or unregisters) every template of the module; answers the first
// failure.
HRESULT AMovieDllRegisterServer2(BOOL registering);
HRESULT AMovieSetupRegisterServer(REFCLSID clsid, LPCWSTR description, LPCWSTR fileName,
                                  LPCWSTR threadingModel = u"Both", LPCWSTR serverType = u"InprocServer32");
HRESULT AMovieSetupUnregisterServer(REFCLSID clsid);
