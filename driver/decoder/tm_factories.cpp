// The decoder factories: one per board component the driver core hands over.
// Each allocates its table, checks the component's implementation id and
// fills the table with its HAL's Init; a failure frees the table again and
// leaves *out null (tm_factory.h). The video, audio and remote-control
// factories live beside their HALs.
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tm_event.h"
#include "driver/decoder/tm_factory.h"
#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"
#include "driver/os/decoder_interfaces.h"

namespace {
const DebugModuleCell kDeviceFactory{"tmDecoderFct_Device"};
const DebugModuleCell kEventFactory{"tmDecoderFct_Event"};
}  // namespace

extern "C" uint32_t tmDecoderFct_Device(const ComponentDescriptor* component,
                                        tmRegAccessCInterface* chipAccess, tmDeviceCInterface** out) {
  if (!chipAccess) {
    DebugPrint(&kDeviceFactory, DBG_ERROR, "Error: Invalid parameter");
    return TmStatus::NullPointer;
  }
  return tmDecoderFctMakeTable(
      &kDeviceFactory, component, out, "Error: tmDecoderHalCst_DeviceInitCastor failed",
      [&](tmDeviceCInterface* table) {
        return tmDecoderHalCst_DeviceInitCastor(table, component->extraData,
                                                tmDecoderFctDeviceType(component), chipAccess);
      });
}

extern "C" uint32_t tmDecoderFct_Event(const ComponentDescriptor* component, tmDecoderEventCInterface** out) {
  return tmDecoderFctMakeTable(&kEventFactory, component, out, "Error: tmDecoderHalCst_InterruptInit failed",
                               [&](tmDecoderEventCInterface* table) {
                                 return tmDecoderHalCst_InterruptInit(table, component->extraData);
                               });
}
