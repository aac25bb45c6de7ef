// DirectShow's result and event codes (published values).
#pragma once

#include "platform/win32/win_types.h"

// These success codes are positive as a LONG, so SUCCEEDED is true for them; a caller that tests
// only SUCCEEDED cannot tell them from S_OK and must compare with ==.
inline constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
inline constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
inline constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
inline constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;
// Written as unsigned hex above 0x7FFFFFFF, out of range for the signed HRESULT, so each goes
// through MakeHresult; with the top bit set, FAILED is true for all of them.
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHresult(0x80040200);
inline constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHresult(0x80040201);
inline constexpr HRESULT VFW_E_NEED_OWNER = MakeHresult(0x80040202);
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHresult(0x80040203);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHresult(0x80040204);
inline constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHresult(0x80040205);
inline constexpr HRESULT VFW_E_NO_TYPES = MakeHresult(0x80040206);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHresult(0x80040207);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHresult(0x80040208);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHresult(0x80040209);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHresult(0x8004020A);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHresult(0x8004020B);
inline constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHresult(0x8004020C);
inline constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHresult(0x8004020D);
inline constexpr HRESULT VFW_E_BADALIGN = MakeHresult(0x8004020E);
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHresult(0x8004020F);
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHresult(0x80040210);
inline constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHresult(0x80040211);
inline constexpr HRESULT VFW_E_SIZENOTSET = MakeHresult(0x80040212);
inline constexpr HRESULT VFW_E_NO_CLOCK = MakeHresult(0x80040213);
inline constexpr HRESULT VFW_E_NO_SINK = MakeHresult(0x80040214);
inline constexpr HRESULT VFW_E_NO_INTERFACE = MakeHresult(0x80040215);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHresult(0x80040216);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHresult(0x80040217);
// The list is sparse: after VFW_E_CANNOT_CONNECT at 0x80040217 the next is 0x80040224, so no code
// can be found from another by adding an offset.
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHresult(0x80040224);
inline constexpr HRESULT VFW_E_NOT_PAUSED = MakeHresult(0x80040225);
inline constexpr HRESULT VFW_E_NOT_RUNNING = MakeHresult(0x80040226);
inline constexpr HRESULT VFW_E_WRONG_STATE = MakeHresult(0x80040227);
inline constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHresult(0x80040228);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHresult(0x8004022A);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHresult(0x8004022B);
inline constexpr HRESULT VFW_E_TIMEOUT = MakeHresult(0x8004022E);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHresult(0x80040249);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHresult(0x8004025F);
inline constexpr HRESULT VFW_E_NO_TRANSPORT = MakeHresult(0x80040266);
// A property set, or an item of one, the object does not have.
inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHresult(0x80070490);
// Both lie in the 0x8007 range, not among the VFW codes, so a range test for VFW errors misses
// them.
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHresult(0x80070492);

// Event codes.
inline constexpr LONG EC_COMPLETE = 0x01;
// Event codes are plain LONG values, not HRESULTs; SUCCEEDED and FAILED mean nothing for them.
inline constexpr LONG EC_USERABORT = 0x02;
inline constexpr LONG EC_ERRORABORT = 0x03;
inline constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
// Not next to EC_ERRORABORT: 0x45 against 0x03.
inline constexpr LONG EC_ERRORABORTEX = 0x45;
