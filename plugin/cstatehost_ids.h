// The power plug-in's class id and name, and the capture filter's property
// set and the two ids it sets there, as values.
#pragma once

#include "platform/win32/win_types.h"

// {1704290E-658E-4818-BBE3-A18A8E4ECD2B}
inline constexpr CLSID CLSID_KsPowerPlugin = {
    0x1704290E, 0x658E, 0x4818, {0xBB, 0xE3, 0xA1, 0x8A, 0x8E, 0x4E, 0xCD, 0x2B}};
inline constexpr const WCHAR* kKsPowerPluginName = u"Quorvel C-State Property";

// {6A2E0650-28E4-11D0-A18C-00A0C9118959}
inline constexpr GUID KSPROPSETID_CaptureExtension = {
    0x6A2E0650, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x59}};
// The driver saves the processor idle-state policy and writes its own
// (override), or writes the saved one back (restore).
inline constexpr DWORD KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE = 90;
inline constexpr DWORD KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE = 91;
// Instance and property data of both requests: zeros the driver never reads.
inline constexpr DWORD kPowerPropertyBytes = 32;
