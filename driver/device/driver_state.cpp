// Driver-wide state, apart from the device object so that users of the flags
// do not pull the whole start into a link.
#include "driver/device/driver_state.h"

uint32_t g_mceVariant = 0;
uint8_t g_irReceiverMark = 2;
