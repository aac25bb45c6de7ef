// A small minidriver that exercises the kernel-streaming stand-in: a
// control filter with property, method and event sets and two nodes, a
// loop-back filter (Process copies each sink frame to the source pin), a
// mapping filter that writes its frames through their mappings as a bus
// master would, a BDA filter with a template, and a plain filter using the
// BDA change-set methods without BdaInitFilter. Factories are made at start.
#pragma once

#include <utility>
#include <vector>

#include "platform/ks/bdasup.h"
#include "platform/ks/ks.h"

namespace ks_test_driver {

inline constexpr GUID KSPROPSETID_Test = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x01}};
inline constexpr GUID KSPROPSETID_TestEmpty = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x02}};
inline constexpr GUID KSPROPSETID_TestControl = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x03}};
inline constexpr GUID KSPROPSETID_TestNode = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x04}};
inline constexpr GUID KSMETHODSETID_Test = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x05}};
inline constexpr GUID KSEVENTSETID_Test = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x06}};
inline constexpr GUID KSCATEGORY_TestLoopback = {
    0x3E1D3C61, 0x8B4B, 0x4A17, {0x9C, 0x21, 0x51, 0x0D, 0x4B, 0x21, 0x7A, 0x07}};

inline constexpr GUID kControlReference = {
    0x7D2E9F10, 0x1111, 0x4C3A, {0x8A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
inline constexpr GUID kLoopbackReference = {
    0x7D2E9F10, 0x1111, 0x4C3A, {0x8A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
inline constexpr GUID kMappingReference = {
    0x7D2E9F10, 0x1111, 0x4C3A, {0x8A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x03}};
inline constexpr GUID kBdaReference = {
    0x7D2E9F10, 0x1111, 0x4C3A, {0x8A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04}};
inline constexpr GUID kSyncReference = {
    0x7D2E9F10, 0x1111, 0x4C3A, {0x8A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x05}};

// KSPROPSETID_Test items.
enum : ULONG {
  kEcho = 0,         // get and set, 8 bytes kept by the filter
  kWithSupport = 1,  // get (4 bytes) with a support handler
  kSetOnly = 2,      // set only, 4 bytes
  kLongRequest = 3,  // get; the request carries a u32 (MinProperty 32); answers it + 1
};
inline constexpr ULONG kEchoMinData = 8;
inline constexpr ULONG kSupportAnswer = 0x5A5A5A5A;
// KSPROPSETID_TestControl items.
enum : ULONG {
  kGenerateEvent = 0,  // set: u32 event id of KSEVENTSETID_Test raised on the filter
  kCaller = 1,         // get: u64 process id, u32 previous mode, u32 holds the load-driver privilege
};
// KSPROPSETID_TestNode item 0 answers its node's value.
inline constexpr ULONG kNodeValue[2] = {100, 101};
// KSMETHODSETID_Test items.
enum : ULONG { kReadMethod = 0, kWriteMethod = 1, kCreateTopology = 2 };
inline constexpr ULONG kReadMethodAnswer = 0x1234;
// KSEVENTSETID_Test items: 0 default handlers; 1 own add and remove handlers
// with 8 bytes of event data after the KSEVENTDATA.
inline constexpr ULONG kEventPlain = 0;
inline constexpr ULONG kEventOwnHandlers = 1;

// Pins of the loop-back filter.
inline constexpr ULONG kSinkPin = 0;
inline constexpr ULONG kSourcePin = 1;

struct Log {
  std::vector<std::pair<KSSTATE, KSSTATE>> walk;  // (to, from) of every SetDeviceState
  int failTo = -1;                                // SetDeviceState to this state fails
  NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
  int supportCalls = 0;
  int removeHandlerCalls = 0;
  // The IRQL each of the item's own handlers last ran at.
  KIRQL addHandlerIrql = 0xFF;
  KIRQL removeHandlerIrql = 0xFF;
  int sinkProcessCalls = 0;
  bool holdClones = false;  // the loop-back keeps a clone of every source frame it fills
  std::vector<PKSSTREAM_POINTER> held;
  bool usedDeviceFunctions = false;
  bool registeredAdapter = false;
  struct Mapping {
    uint64_t address;
    ULONG bytes;
  };
  std::vector<Mapping> mappings;  // of the last frame the mapping filter filled
  std::vector<LONGLONG> clockTimes;
  int clockMisses = 0;
  // The sink's SetDataFormat: (had an old format, the new format's sample
  // size) of every call; a sample size of 13 is refused.
  std::vector<std::pair<bool, ULONG>> formats;
  KIRQL highestProcessIrql = PASSIVE_LEVEL;
};
Log& TheLog();
void ResetLog();

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// Releases the clones the loop-back held (kernel context).
void ReleaseHeldClones();

}  // namespace ks_test_driver
