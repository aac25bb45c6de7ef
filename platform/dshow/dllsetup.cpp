// Registration of a server's classes and filters.
#include "platform/dshow/dllsetup.h"

#include "platform/dshow/filter_graph.h"

namespace {

std::u16string ClassKey(REFCLSID clsid) {
  WCHAR text[40];
  // 40 WCHARs hold a braced GUID string of 38 characters plus its terminator.
  StringFromGUID2(clsid, text, 40);
  return u"CLSID\\" + std::u16string(text);
}

LSTATUS SetString(HKEY key, LPCWSTR name, LPCWSTR value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(WCHAR)));
}

HRESULT RegisterFilter2(const AMOVIESETUP_FILTER* setup, IFilterMapper2* mapper, BOOL registering) {
  // Unregistering removes the filter's record from the legacy filter category by class id alone;
  // the other setup fields are not used.
  if (!registering) return mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
  REGFILTER2 data{};
  // In the version 1 form of REGFILTER2, the pins are a REGFILTERPINS array, which is what
  // AMOVIESETUP_PIN names.
  data.dwVersion = 1;
  data.dwMerit = setup->dwMerit;
  data.cPins = setup->nPins;
  data.rgPins = setup->lpPin;
  return mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                nullptr, &data);
}

}  // namespace

HRESULT AMovieSetupRegisterServer(REFCLSID clsid, LPCWSTR description, LPCWSTR fileName,
                                  LPCWSTR threadingModel, LPCWSTR serverType) {
  const std::u16string name = ClassKey(clsid);
  HKEY key;
  // Creates the key, or opens it if it exists. Failing to get it answers SELFREG_E_CLASS with
  // nothing written.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  LSTATUS status = SetString(key, nullptr, description);
  HKEY server;
  if (status == ERROR_SUCCESS)
    status = RegCreateKeyExW(key, serverType, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr);
  // The class key is closed whether or not the server subkey was made. server is used only when
  // that step succeeded.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return SELFREG_E_CLASS;
  // The server key's default value is the module path. ThreadingModel is written only if that
  // succeeded.
  status = SetString(server, nullptr, fileName);
  if (status == ERROR_SUCCESS) status = SetString(server, u"ThreadingModel", threadingModel);
  RegCloseKey(server);
  return status == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

HRESULT AMovieSetupUnregisterServer(REFCLSID clsid) {
  const std::u16string name = ClassKey(clsid);
  const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str());
  // A class key that does not exist counts as already unregistered.
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

HRESULT AMovieDllRegisterServer2(BOOL registering) {
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(g_hInst, path, MAX_PATH);
  // A result equal to MAX_PATH means the path was cut short, so it is treated as a failure like
  // zero.
  if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
  DShowRegisterSystemClasses();
  // CoUninitialize runs only when this call succeeded, S_FALSE included, so each successful call
  // gets its matching uninitialize.
  const HRESULT init = CoInitialize(nullptr);
  HRESULT hr = S_OK;
  if (registering) {
    // Stops at the first class that fails. A failure here also skips every filter record below.
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i)
      hr = AMovieSetupRegisterServer(*g_Templates[i].m_ClsID, g_Templates[i].m_Name, path);
  }
  if (SUCCEEDED(hr)) {
    IFilterMapper2* mapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper));
    if (SUCCEEDED(hr)) {
      for (int i = 0; i < g_cTemplates; ++i) {
        // Templates without setup data are registered as COM classes only.
        if (g_Templates[i].m_pAMovieSetup_Filter == nullptr) continue;
        const HRESULT one = RegisterFilter2(g_Templates[i].m_pAMovieSetup_Filter, mapper, registering);
        // Unregistering what was never registered is not a failure.
        if (FAILED(one) && (registering || one != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))) {
          hr = one;
          break;
        }
      }
      mapper->Release();
    }
  }
  // Class keys are removed after the filter records, for every template. The first failure is
  // kept, but the removal goes on through the rest.
  if (!registering) {
    for (int i = 0; i < g_cTemplates; ++i) {
      const HRESULT one = AMovieSetupUnregisterServer(*g_Templates[i].m_ClsID);
      if (SUCCEEDED(hr)) hr = one;
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}
