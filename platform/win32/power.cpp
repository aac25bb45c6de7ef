// Power-scheme calls over a recorded active scheme, with a call log and
// failure injection for the power plug-in's tests.
#include <map>
#include <mutex>
#include <set>

#include "platform/win32/host.h"
#include "platform/win32/internal.h"
#include "platform/win32/win_module.h"
#include "platform/win32/win_power.h"

namespace {

// Balanced, the scheme a fresh system runs.
constexpr GUID kBalanced = {0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};

// Shared by every function here under the one mutex: the scheme reported as active, the log of
// calls, one pending injected error per function name, and the addresses of scheme copies handed
// out but not yet released.
struct PowerState {
  std::mutex lock;
  GUID active = kBalanced;
  std::vector<Win32PowerCall> calls;
  std::map<std::string, DWORD> failNext;
  std::set<const void*> answered;  // scheme copies not yet given back
};

PowerState& State() {
  // The state is allocated once and never deleted, so it stays usable even during static
  // destruction at process exit.
  static auto* state = new PowerState;
  return *state;
}

// An injected failure is used up here: the entry is erased as it is returned, so only the next
// call to that function fails. ERROR_SUCCESS means nothing was queued.
DWORD TakeFailure(PowerState& s, const std::string& function) {
  auto it = s.failNext.find(function);
  if (it == s.failNext.end()) return ERROR_SUCCESS;
  const DWORD error = it->second;
  s.failNext.erase(it);
  return error;
}

}  // namespace

DWORD PowerGetActiveScheme(HKEY, GUID** activePolicyGuid) {
  PowerState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  // The queued failure is checked before the argument, so an injected error is returned even when
  // the out-pointer is null.
  DWORD result = TakeFailure(s, "PowerGetActiveScheme");
  if (result == ERROR_SUCCESS && activePolicyGuid == nullptr) result = ERROR_INVALID_PARAMETER;
  if (result == ERROR_SUCCESS) {
    // The copy comes from LocalAlloc so the caller can release it with LocalFree. Its address is
    // kept in answered so NoteLocalFree can log that release.
    auto* copy = static_cast<GUID*>(LocalAlloc(LMEM_FIXED, sizeof(GUID)));
    if (copy == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      *copy = s.active;
      *activePolicyGuid = copy;
      s.answered.insert(copy);
    }
  }
  // The log holds the active scheme only on success, and GUID_NULL on any failure.
  s.calls.push_back({"PowerGetActiveScheme", result == ERROR_SUCCESS ? s.active : GUID_NULL, result});
  return result;
}

DWORD PowerSetActiveScheme(HKEY, const GUID* schemeGuid) {
  PowerState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  DWORD result = TakeFailure(s, "PowerSetActiveScheme");
  if (result == ERROR_SUCCESS && schemeGuid == nullptr) result = ERROR_INVALID_PARAMETER;
  if (result == ERROR_SUCCESS) s.active = *schemeGuid;
  // Unlike the getter, the log holds the requested scheme even when the call failed. GUID_NULL is
  // logged only for a null argument.
  s.calls.push_back({"PowerSetActiveScheme", schemeGuid != nullptr ? *schemeGuid : GUID_NULL, result});
  return result;
}

namespace win32_internal {

// Only blocks handed out by PowerGetActiveScheme are logged. Other blocks, and a second free of
// the same block, find nothing to erase and return. The block must still be readable here, because
// its GUID is read for the log.
void NoteLocalFree(const void* block) {
  PowerState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.answered.erase(block) == 0) return;
  s.calls.push_back({"LocalFree", *static_cast<const GUID*>(block), ERROR_SUCCESS});
}

}  // namespace win32_internal

std::vector<Win32PowerCall> Win32PowerCalls() {
  std::lock_guard<std::mutex> lock(State().lock);
  return State().calls;
}

// The log and the queued failures are reset, but the active scheme and the outstanding copies are
// kept.
void Win32ClearPowerCalls() {
  std::lock_guard<std::mutex> lock(State().lock);
  State().calls.clear();
  State().failNext.clear();
}

// Sets the scheme without writing to the call log.
void Win32SetActivePowerScheme(const GUID& scheme) {
  std::lock_guard<std::mutex> lock(State().lock);
  State().active = scheme;
}

// Passing ERROR_SUCCESS cancels a queued failure. Any other code replaces whatever was queued for
// that function.
void Win32FailPowerCall(const std::string& function, DWORD error) {
  std::lock_guard<std::mutex> lock(State().lock);
  if (error == ERROR_SUCCESS)
    State().failNext.erase(function);
  else
    State().failNext[function] = error;
}
