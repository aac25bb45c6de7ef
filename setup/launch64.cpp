// launch64: one program started and waited for.
#include "setup/launch64.h"

#include "platform/win32/windows.h"

int Launch64Main(int argc, char** argv) {
  if (argc < 2) return 0;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // The program alone: further arguments are not passed on.
  if (!CreateProcessA(argv[1], nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return 0;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
