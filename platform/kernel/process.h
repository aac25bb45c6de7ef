// Processes, the caller's previous mode and the privilege check.
//
// Every thread acts for a process: system threads for the System process,
// a host thread for the process of the KernelProcessScope it is in
// (world_ext.h), otherwise also System. A thread inside a process scope comes
// from user mode (its previous mode is UserMode).
#pragma once

#include "platform/kernel/nt_types.h"

struct EPROCESS;  // opaque: only its identity matters to drivers
using PEPROCESS = EPROCESS*;

PEPROCESS PsGetCurrentProcess();
inline PEPROCESS IoGetCurrentProcess() {
  return PsGetCurrentProcess();
}
HANDLE PsGetProcessId(PEPROCESS process);
HANDLE PsGetCurrentProcessId();
KPROCESSOR_MODE ExGetPreviousMode();

struct LUID {
  ULONG LowPart;
  LONG HighPart;
};
static_assert(sizeof(LUID) == 8);
inline LUID RtlConvertLongToLuid(LONG value) {
  return LUID{static_cast<ULONG>(value), value < 0 ? -1 : 0};
}

// Privilege numbers (the platform's values).
inline constexpr LONG SE_TCB_PRIVILEGE = 7;
inline constexpr LONG SE_LOAD_DRIVER_PRIVILEGE = 10;
inline constexpr LONG SE_SYSTEM_PROFILE_PRIVILEGE = 11;
inline constexpr LONG SE_SHUTDOWN_PRIVILEGE = 19;
inline constexpr LONG SE_DEBUG_PRIVILEGE = 20;
inline constexpr LONG SE_CHANGE_NOTIFY_PRIVILEGE = 23;
inline constexpr LONG SE_UNDOCK_PRIVILEGE = 25;
inline constexpr LONG SE_MANAGE_VOLUME_PRIVILEGE = 28;
inline constexpr LONG SE_INC_WORKING_SET_PRIVILEGE = 33;
inline constexpr LONG SE_TIME_ZONE_PRIVILEGE = 34;

// TRUE for kernel-mode callers; for user-mode callers TRUE when the current
// process holds the privilege: an administrator's process holds every
// privilege, another only the few every user has (change notify, shutdown,
// undock, working set, time zone).
BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE previousMode);
