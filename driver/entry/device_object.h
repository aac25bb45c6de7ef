// The driver's entry point and the streaming device's Plug and Play and power
// dispatch: one CCaptureDevice per card, kept in a driver-wide instance table
// of ten slots of which 5..9 are handed out. The card's interrupt goes to the
// bridge's interrupt dispatcher.
#pragma once

#include <cstdint>

#include "driver/device/capture_device.h"
#include "driver/device/driver_state.h"
#include "platform/ks/ks.h"

// {99E2CCCE-AAAB-11DB-96DC-005056C00008}: the system IR receiver's query.
inline constexpr GUID GUID_RemoteKeyInterface = {
    0x99E2CCCE, 0xAAAB, 0x11DB, {0x96, 0xDC, 0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}};

inline constexpr uint32_t kInstanceSlots = 10;
inline constexpr uint32_t kFirstInstanceSlot = 5;
inline constexpr uint8_t kRemoteMicrocontrollerAddress = 0x80;
inline constexpr uint8_t kRemoteKeyCodeRegister = 13;
inline constexpr uint8_t kRemoteKeyTypeRegister = 11;
inline constexpr uint8_t kRemoteNoKey = 255;
inline constexpr uint32_t kPrefixLimit = 32;

// The key number for a received code (the remote-control key path's
// translation; tests may put their own in place).
using RemoteCodeTranslator = void (*)(uint32_t* out, uint32_t code, uint32_t type);
extern RemoteCodeTranslator g_remoteCodeTranslator;

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A new context in the first free instance slot (status 0), or with status
// 17 when every slot is taken; null when no memory.
CCaptureDevice* CreateCaptureDevice();
// Frees the context's own storage and its slot.
void DestroyCaptureDevice(CCaptureDevice* device);
// The context in slot `index` (tests), or null.
CCaptureDevice* CaptureDeviceInSlot(uint32_t index);

// The interrupt hand-off.
BOOLEAN InterruptService(PKINTERRUPT interrupt, PVOID context);
void InterruptDpc(PKDPC dpc, PVOID context, PVOID dispatcher, PVOID);
