// Control of the COM stand-in from outside the system (tests and host
// programs). Nothing here has a Windows counterpart.
#pragma once

#include "platform/com/unknwn.h"

// What regsvr32 does: loads the server and calls its DllRegisterServer (or
// DllUnregisterServer); answers its result, or the failure to load or find it.
HRESULT ComRegisterServer(LPCWSTR path, bool unregister = false);
// Task-allocator blocks not yet freed (a caller that forgets one leaks).
size_t ComTaskMemOutstanding();
