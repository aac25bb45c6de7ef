// Driver-wide state of the device object, apart from the device object so
// that users of the flags do not pull the whole start into a link.
#include "driver/entry/device_object.h"
#include "driver/filters/remote_control.h"

uint32_t g_mceVariant = 0;
uint8_t g_irReceiverMark = 2;
RemoteCodeTranslator g_remoteCodeTranslator = TranslateRemoteCode;
