/*
 * Turns driver NTSTATUS values and COM and DirectShow HRESULTs into short phrases for the
 * recorder's messages. Most phrases are shared by a kernel status and its HRESULT counterpart, so
 * the same failure reads alike whether the driver or the graph reports it. DescribeStatus adds the
 * code in hex.
 */
#include "tools/record/status_text.h"

#include <cstdio>

namespace record {

// A code not listed gives an empty string; DescribeStatus relies on that to fall back to the bare
// hex form.
std::string StatusWords(uint32_t status) {
  switch (status) {
    case 0xC0000001u:  // STATUS_UNSUCCESSFUL
    case 0x80004005u:  // E_FAIL
      return "the driver refused it";
    case 0xC000000Du:  // STATUS_INVALID_PARAMETER
    case 0x80070057u:  // E_INVALIDARG
      return "a value the driver does not take";
    case 0xC00000BBu:  // STATUS_NOT_SUPPORTED
    case 0x80004001u:  // E_NOTIMPL
      return "the card does not support it";
    case 0xC0000010u:  // STATUS_INVALID_DEVICE_REQUEST
    case 0x80070001u:  // ERROR_INVALID_FUNCTION
      return "a request the driver does not know";
    case 0xC0000225u:  // STATUS_NOT_FOUND
    case 0x80070490u:  // E_PROP_ID_UNSUPPORTED
      return "not there";
    case 0xC0000230u:  // no such property set
    case 0x80070492u:  // E_PROP_SET_UNSUPPORTED
      return "the driver has no such settings";
    case 0xC000009Au:  // STATUS_INSUFFICIENT_RESOURCES
    case 0x8007000Eu:  // E_OUTOFMEMORY
      return "out of memory";
    case 0xC00002B6u:  // STATUS_DEVICE_REMOVED
    case 0x80070651u:  // ERROR_DEVICE_REMOVED
      return "the card was removed";
    case 0x00000102u:  // STATUS_TIMEOUT
    case 0x8004022Eu:  // VFW_E_TIMEOUT
      return "the driver did not answer in time";
    case 0xC0000022u:  // STATUS_ACCESS_DENIED
    case 0x80070005u:  // E_ACCESSDENIED
      return "access denied";
    // The error and the warning form of a too-small buffer, and their Win32 HRESULTs, all read as
    // one phrase.
    case 0xC0000023u:  // STATUS_BUFFER_TOO_SMALL
    case 0x8007007Au:  // ERROR_INSUFFICIENT_BUFFER
    case 0x80000005u:  // STATUS_BUFFER_OVERFLOW
    case 0x800700EAu:  // ERROR_MORE_DATA
      return "the answer does not fit";
    case 0xC0000120u:  // STATUS_CANCELLED
      return "cancelled";
    case 0x80004002u:  // E_NOINTERFACE
      return "the filter does not offer it";
    case 0x80040154u:  // REGDB_E_CLASSNOTREG
      return "the filter is not registered";
    case 0x80040209u:  // VFW_E_NOT_CONNECTED
      return "the pin is not connected";
    case 0x8004022Au:  // VFW_E_TYPE_NOT_ACCEPTED
    case 0x80040207u:  // VFW_E_NO_ACCEPTABLE_TYPES
    case 0x80040217u:  // VFW_E_CANNOT_CONNECT
      return "the pins take no common format";
    case 0x80040227u:  // VFW_E_WRONG_STATE
    case 0x80040224u:  // VFW_E_NOT_STOPPED
      return "the graph is not in the state for it";
    default:
      return "";
  }
}

std::string DescribeStatus(uint32_t status) {
  // Sixteen bytes hold "0x", eight hex digits and the terminator. 0xC00000BB gives "the card does
  // not support it (0xC00000BB)"; an unlisted code such as 0x12345678 gives "status 0x12345678".
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  const std::string words = StatusWords(status);
  return words.empty() ? std::string("status ") + hex : words + " (" + hex + ")";
}

}  // namespace record
