// Everything of the COM stand-in in one include.
#pragma once

#include "platform/com/errorinfo.h"
#include "platform/com/oaidl.h"
#include "platform/com/objbase.h"
#include "platform/com/olectl.h"
#include "platform/com/unknwn.h"
