// The framework's program entry, linked into a program built on it (as the
// framework's own WinMain is): the program's resources (its TvbModuleResources
// table, when it has one) become the resources of its module, then the
// application object runs.
#include "platform/win32/afxwin.h"
#include "platform/win32/host.h"

extern "C" __attribute__((weak)) const ModuleResources TvbModuleResources;

int main(int argc, char** argv) {
  if (&TvbModuleResources != nullptr) Win32SetModuleResources(GetModuleHandleW(nullptr), &TvbModuleResources);
  return AfxWinMain(argc, argv);
}
