// The COM names the private interfaces of the three filters are written in:
// scalar types, GUID and the IUnknown base, from the COM stand-in. Every
// interface header in this folder includes only this file.
#pragma once

#include "platform/com/unknwn.h"
