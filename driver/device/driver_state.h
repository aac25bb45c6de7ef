// Driver-wide state the device object sets at start and the filters and the
// power code read: the Media Center variant (MCE version above 4) and the
// system IR-receiver mark (2 until the start finds no "pnpid").
#pragma once

#include <cstdint>

extern uint32_t g_mceVariant;
extern uint8_t g_irReceiverMark;
