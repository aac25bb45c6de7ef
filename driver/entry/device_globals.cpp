// The remote-key translation of the device object, apart from the device
// object so that its users do not pull the whole start into a link.
#include "driver/entry/device_object.h"
#include "driver/filters/remote_control.h"

RemoteCodeTranslator g_remoteCodeTranslator = TranslateRemoteCode;
