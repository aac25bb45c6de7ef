// The DirectShow stand-in's base classes in one include, as filters use them.
#pragma once

#include "platform/com/com.h"
#include "platform/dshow/amfilter.h"
#include "platform/dshow/combase.h"
#include "platform/dshow/cprop.h"
#include "platform/dshow/dllsetup.h"
#include "platform/dshow/media_formats.h"
#include "platform/dshow/mtype.h"
#include "platform/dshow/strmif.h"
#include "platform/dshow/transfrm.h"
#include "platform/dshow/uuids.h"
#include "platform/dshow/vfw_errors.h"
#include "platform/dshow/wxutil.h"
#include "platform/win32/windows.h"
