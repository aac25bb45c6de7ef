// Everything of the user-mode stand-in's Win32 face in one include, as
// programs and in-process servers use it.
#pragma once

#include "platform/win32/win_module.h"
#include "platform/win32/win_power.h"
#include "platform/win32/win_registry.h"
#include "platform/win32/win_sync.h"
#include "platform/win32/win_types.h"
#include "platform/win32/win_user.h"

// The kernel stand-in has its own TRUE and FALSE (BOOLEAN); the two worlds'
// headers are not mixed beyond the shared scalar types.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
