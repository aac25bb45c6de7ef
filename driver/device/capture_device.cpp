/*
 * Destroys the context: marks it uninitialised and frees its four pool arrays.
 */
#include "driver/device/capture_device.h"

CCaptureDevice::~CCaptureDevice() {
  status = Status::NotInitialised;
  frontEnds.Free();
  tmDevices.Free();
  remoteControlTables.Free();
  remoteControls.Free();
}
