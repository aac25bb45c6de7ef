// What every decoder factory does around its HAL's Init: allocate the table,
// check the component's implementation id, fill the table, and free it again
// (leaving *out null) when that fails.
#pragma once

#include <cstdint>

#include "driver/decoder/tm_status.h"
#include "driver/os/debug_print.h"
#include "driver/os/decoder_interfaces.h"

// The board component as the factories read it: the "device type code" is
// its size byte (40 + the extra length), the implementation id its type code
// and the configuration its extra data.
inline uint32_t tmDecoderFctDeviceType(const ComponentDescriptor* component) {
  return component->size >= kComponentDescriptorBaseSize ? component->size - kComponentDescriptorBaseSize : 0;
}

template <typename Table, typename Init>
uint32_t tmDecoderFctMakeTable(const DebugModuleCell* module, const ComponentDescriptor* component,
                               Table** out, const char* initFailed, Init init) {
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
