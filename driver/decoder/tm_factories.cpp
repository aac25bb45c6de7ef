// The decoder factories: one per board component the driver core hands over.
// Each allocates its table, checks the component's implementation id and
// fills the table with its HAL's Init; a failure frees the table again and
// leaves *out null. The video, audio and remote-control factories follow the
// same pattern through MakeTable when their HALs arrive.
#include "driver/core/debug_print.h"
#include "driver/core/decoder_interfaces.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tm_event.h"
#include "driver/decoder/tmosal.h"

namespace {
const DebugModuleCell kDeviceFactory{"tmDecoderFct_Device"};
const DebugModuleCell kEventFactory{"tmDecoderFct_Event"};

// The board component as the factories read it: the "device type code" is
// its size byte (40 + the extra length), the implementation id its type code
// and the configuration its extra data.
uint32_t DeviceType(const ComponentDescriptor* component) {
  return component->size >= kComponentDescriptorBaseSize ? component->size - kComponentDescriptorBaseSize : 0;
}

template <typename Table, typename Init>
uint32_t MakeTable(const DebugModuleCell* module, const ComponentDescriptor* component, Table** out,
                   const char* initFailed, Init init) {
  if (!component || !out) {
    DebugPrint(module, DBG_ERROR, "Error: Invalid parameter");
    return TmStatus::NullPointer;
  }
  *out = nullptr;
  Table* table = nullptr;
  if (tmosalMemGet(reinterpret_cast<void**>(&table), sizeof(Table)) != TmStatus::Ok) {
    DebugPrint(module, DBG_ERROR, "Error: tmosalMemGet failed");
    return TmStatus::NoMemory;
  }
  uint32_t result = TmStatus::Ok;
  if (component->typeCode != kDecoderImplementationId) {
    DebugPrint(module, DBG_ERROR, "Error: Unsupported ImplementationId");
    result = TmStatus::NotSupported;
  } else {
    result = init(table);
    if (result != TmStatus::Ok) DebugPrint(module, DBG_ERROR, "%s", initFailed);
  }
  if (result != TmStatus::Ok) {
    PoolFree(table);
    return result;
  }
  *out = table;
  return TmStatus::Ok;
}
}  // namespace

extern "C" uint32_t tmDecoderFct_Device(const ComponentDescriptor* component,
                                        tmRegAccessCInterface* chipAccess, tmDeviceCInterface** out) {
  if (!chipAccess) {
    DebugPrint(&kDeviceFactory, DBG_ERROR, "Error: Invalid parameter");
    return TmStatus::NullPointer;
  }
  return MakeTable(&kDeviceFactory, component, out, "Error: tmDecoderHalCst_DeviceInitCastor failed",
                   [&](tmDeviceCInterface* table) {
                     return tmDecoderHalCst_DeviceInitCastor(table, component->extraData,
                                                             DeviceType(component), chipAccess);
                   });
}

extern "C" uint32_t tmDecoderFct_Event(const ComponentDescriptor* component, tmDecoderEventCInterface** out) {
  return MakeTable(&kEventFactory, component, out, "Error: tmDecoderHalCst_InterruptInit failed",
                   [&](tmDecoderEventCInterface* table) {
                     return tmDecoderHalCst_InterruptInit(table, component->extraData);
                   });
}
