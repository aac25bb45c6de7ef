// The power-scheme functions the power plug-in calls (powrprof), over a
// recorded active scheme with a call log and failure injection (host.h).
#pragma once

#include "platform/win32/win_types.h"

// Answers a copy of the active scheme in memory from LocalAlloc.
DWORD PowerGetActiveScheme(HKEY userRootPowerKey, GUID** activePolicyGuid);
DWORD PowerSetActiveScheme(HKEY userRootPowerKey, const GUID* schemeGuid);
