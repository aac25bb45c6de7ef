// The platform's own DirectShow classes (the filter graph and the filter
// mapper), living in one shared library that registers their class objects
// with COM when it is loaded, and the reader of the mapper's filter records.
#pragma once

#include <string>
#include <vector>

#include "platform/dshow/strmif.h"

#define DSHOW_SYSTEM_EXPORT __attribute__((visibility("default")))

DSHOW_SYSTEM_EXPORT HRESULT DShowCreateFilterGraph(REFIID riid, void** object);
DSHOW_SYSTEM_EXPORT HRESULT DShowCreateFilterMapper(REFIID riid, void** object);
// Makes sure the library is loaded and its classes are registered.
DSHOW_SYSTEM_EXPORT void DShowRegisterSystemClasses();

// A filter's record as the mapper writes it under
// HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{instance}\FilterData:
//   DWORD version 2, DWORD merit, DWORD pin count, DWORD 0; per pin:
//   DWORD flags (REG_PINFLAG_*), DWORD instances, DWORD type count,
//   DWORD name length (characters), the name (UTF-16, no terminator, padded to
//   4 bytes), then per type the major and the minor GUID.
struct DShowFilterPin {
  std::u16string name;
  DWORD flags = 0;
  DWORD instances = 0;
  std::vector<std::pair<GUID, GUID>> types;
};
struct DShowFilterRecord {
  DWORD merit = 0;
  std::vector<DShowFilterPin> pins;
};
DSHOW_SYSTEM_EXPORT bool DShowParseFilterData(const std::vector<BYTE>& data, DShowFilterRecord* record);
DSHOW_SYSTEM_EXPORT std::vector<BYTE> DShowBuildFilterData(const REGFILTER2& filter);
