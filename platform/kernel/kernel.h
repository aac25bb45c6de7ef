// The kernel stand-in's programming interface, with the kernel's own names:
// what driver code includes in place of the platform's kernel headers.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/io.h"
#include "platform/kernel/iomgr.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/process.h"
#include "platform/kernel/rtl_list.h"
#include "platform/kernel/zw.h"
