// The size rules of kernel-streaming requests, in one place. The dispatcher
// applies exactly these; tests hold them case by case.
//
// Property requests (IOCTL_KS_PROPERTY; input = the request, output = the
// data, also for a set):
//   1. Input shorter than a KSPROPERTY (24), or than a KSP_NODE (32) for a
//      node request (KSPROPERTY_TYPE_TOPOLOGY), or than the item's
//      MinProperty: STATUS_BUFFER_TOO_SMALL.
//   2. Set support with set GUID_NULL lists every set of the object (empty
//      sets too) as GUIDs: output 0 gives STATUS_BUFFER_OVERFLOW with
//      Information = the list's size; a shorter output STATUS_BUFFER_TOO_SMALL.
//      Set support of a named set: STATUS_SUCCESS, or as in rule 3.
//   3. Unknown set: STATUS_PROPSET_NOT_FOUND. Unknown id in a known set:
//      STATUS_NOT_FOUND. A direction the item has no handler for:
//      STATUS_INVALID_DEVICE_REQUEST. Unknown node: STATUS_NOT_FOUND.
//   4. Basic support and default values reach the item's support handler
//      without the MinData check. Without a support handler kernel streaming
//      answers itself: 40 bytes or more give a KSPROPERTY_DESCRIPTION (access
//      flags, no members), 4 to 39 the access flags alone, 0 gives
//      STATUS_BUFFER_OVERFLOW with Information = 40; default values without a
//      support handler: STATUS_NOT_FOUND.
//   5. Get: output 0 (and MinData above 0) gives STATUS_BUFFER_OVERFLOW with
//      Information = MinData, without calling the handler; output shorter
//      than MinData STATUS_BUFFER_TOO_SMALL.
//   6. Set: data shorter than MinData: STATUS_BUFFER_TOO_SMALL.
//   7. Before any handler runs, Information is preset to MinData; the handler
//      may change it. Information never exceeds the output length handed
//      back. Data of length 0 reaches a handler as a null pointer.
// Method requests (IOCTL_KS_METHOD): rules 1 and 3 with MinMethod; basic
// support as rule 4; a method whose item flags read (KSMETHOD_TYPE_READ)
// follows rule 5, any other rule 6; rule 7 alike.
// Event requests (IOCTL_KS_ENABLE_EVENT): rule 1 with the KSEVENT/KSE_NODE;
// output (the KSEVENTDATA and what follows) shorter than the larger of
// sizeof(KSEVENTDATA) and the item's DataInput: STATUS_BUFFER_TOO_SMALL.
// Disable (IOCTL_KS_DISABLE_EVENT): input = the caller's KSEVENTDATA as
// enabled, exactly sizeof(KSEVENTDATA), else STATUS_INVALID_BUFFER_SIZE.
// Stream requests (IOCTL_KS_READ_STREAM / IOCTL_KS_WRITE_STREAM): one header
// per request, output length = header Size, at least the pin's
// StreamHeaderSize (56 when the pin set none), else
// STATUS_INVALID_BUFFER_SIZE; DataUsed above FrameExtent:
// STATUS_INVALID_PARAMETER.
#pragma once

#include "platform/ks/ks.h"

namespace ks_size_rules {

inline constexpr ULONG kRequest = sizeof(KSIDENTIFIER);
inline constexpr ULONG kNodeRequest = sizeof(KSP_NODE);
inline constexpr ULONG kDescription = 40;  // sizeof(KSPROPERTY_DESCRIPTION)
inline constexpr ULONG kAccessFlags = sizeof(ULONG);

enum class Direction { Read, Write, Support };

struct Verdict {
  NTSTATUS status;        // STATUS_SUCCESS: call the handler
  ULONG_PTR information;  // Information answered (or preset before the handler)
};

// Rule 1 for a request that may name a node.
constexpr NTSTATUS CheckRequest(ULONG inputLength, ULONG flags, ULONG topologyFlag) {
  if (inputLength < kRequest) return STATUS_BUFFER_TOO_SMALL;
  if ((flags & topologyFlag) && inputLength < kNodeRequest) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

// Rules 1 (item part), 4, 5, 6 and 7 once the item is known.
constexpr Verdict CheckItem(Direction direction, ULONG inputLength, ULONG outputLength, ULONG minRequest,
                            ULONG minData) {
  if (inputLength < minRequest) return {STATUS_BUFFER_TOO_SMALL, 0};
  switch (direction) {
    case Direction::Support:
      return {STATUS_SUCCESS, minData};
    case Direction::Read:
      if (outputLength == 0 && minData > 0) return {STATUS_BUFFER_OVERFLOW, minData};
      if (outputLength < minData) return {STATUS_BUFFER_TOO_SMALL, 0};
      return {STATUS_SUCCESS, minData};
    case Direction::Write:
      if (outputLength < minData) return {STATUS_BUFFER_TOO_SMALL, 0};
      return {STATUS_SUCCESS, minData};
  }
  return {STATUS_INVALID_PARAMETER, 0};
}

// Rule 2: a list of `bytes` into an output of `outputLength`.
constexpr Verdict CheckList(ULONG outputLength, ULONG bytes) {
  if (outputLength == 0 && bytes > 0) return {STATUS_BUFFER_OVERFLOW, bytes};
  if (outputLength < bytes) return {STATUS_BUFFER_TOO_SMALL, 0};
  return {STATUS_SUCCESS, bytes};
}

}  // namespace ks_size_rules
