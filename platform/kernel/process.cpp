// Processes of callers, previous mode, the privilege check, and the
// world-side helpers other stand-ins use (attach on demand, verifier reports).
#include <atomic>
#include <string>

#include "platform/kernel/process.h"
#include "platform/kernel/world_ext.h"
#include "platform/kernel/world_internal.h"

// The record behind a PEPROCESS: id is handed out as the HANDLE from PsGetProcessId, and
// administrator decides SeSinglePrivilegeCheck for user-mode callers.
struct EPROCESS {
  std::string name;
  bool administrator;
  uintptr_t id;
};

namespace {

// The single static System process, id 4 and administrator; it stands for every thread that has no
// process scope and is never deleted.
EPROCESS g_system{"System", true, 4};
// Ids for new KernelProcess objects; fetch_add(4) hands out 8, 12, 16 and so on, so they stay
// multiples of four and stay clear of System's 4.
std::atomic<uintptr_t> g_nextProcessId{8};
// Set and restored only by KernelProcessScope, so each thread sees its own process and nested
// scopes chain through previous_.
thread_local PEPROCESS t_process = nullptr;  // null: the System process, kernel mode

// Consulted only for user-mode callers whose process is not an administrator.
bool HeldByEveryUser(LONG privilege) {
  switch (privilege) {
    case SE_CHANGE_NOTIFY_PRIVILEGE:
    case SE_SHUTDOWN_PRIVILEGE:
    case SE_UNDOCK_PRIVILEGE:
    case SE_INC_WORKING_SET_PRIVILEGE:
    case SE_TIME_ZONE_PRIVILEGE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// This and ExGetPreviousMode read the same thread-local, so a thread reports System exactly when
// it reports KernelMode.
PEPROCESS PsGetCurrentProcess() {
  ki::Enter();
  return t_process != nullptr ? t_process : &g_system;
}

// A null process gives a null HANDLE; otherwise the id itself becomes the handle, so System yields
// 4.
HANDLE PsGetProcessId(PEPROCESS process) {
  return process == nullptr ? nullptr : reinterpret_cast<HANDLE>(process->id);
}

HANDLE PsGetCurrentProcessId() {
  return PsGetProcessId(PsGetCurrentProcess());
}

KPROCESSOR_MODE ExGetPreviousMode() {
  ki::Enter();
  return t_process != nullptr ? UserMode : KernelMode;
}

BOOLEAN SeSinglePrivilegeCheck(LUID privilegeValue, KPROCESSOR_MODE previousMode) {
  ki::Enter();
  // The check trusts the mode the caller passes, not ExGetPreviousMode, so passing KernelMode
  // always succeeds.
  if (previousMode == KernelMode) return TRUE;
  // Without a scope the process is System, an administrator, so the check passes.
  PEPROCESS process = t_process != nullptr ? t_process : &g_system;
  if (process->administrator) return TRUE;
  // A nonzero HighPart never names a listed privilege; RtlConvertLongToLuid(-1) gives HighPart -1
  // and fails here.
  return privilegeValue.HighPart == 0 && HeldByEveryUser(static_cast<LONG>(privilegeValue.LowPart)) ? TRUE
                                                                                                    : FALSE;
}

// ---------------------------------------------------------------------------
// World side
// ---------------------------------------------------------------------------
KernelProcess::KernelProcess(const char* name, bool administrator)
    : process_(
          new EPROCESS{name != nullptr ? name : "process", administrator, g_nextProcessId.fetch_add(4)}) {}

KernelProcess::~KernelProcess() {
  delete process_;
}

bool KernelProcess::Administrator() const {
  return process_->administrator;
}

// Saves the thread's process for the destructor; because t_process is thread-local, scopes must
// end on the same thread in reverse order.
KernelProcessScope::KernelProcessScope(const KernelProcess& process) : previous_(t_process) {
  t_process = process.Process();
}

KernelProcessScope::~KernelProcessScope() {
  t_process = previous_;
}

PEPROCESS KernelSystemProcess() {
  return &g_system;
}

bool KernelThreadAttached() {
  return ki::g_world != nullptr && ki::Self() != nullptr && ki::W().current == ki::Self();
}

void KernelExcludeOtherHosts(bool exclude) {
  if (ki::g_world == nullptr) return;
  ki::World& w = ki::W();
  ki::ThreadRec* self = ki::Self();
  std::lock_guard<std::mutex> lk(w.m);
  // Only a non-system thread that is the world's current thread can claim exclusive hosting; w.m
  // guards exclusiveHost.
  if (exclude && self != nullptr && !self->system && w.current == self) {
    w.exclusiveHost = self;
  } else if (!exclude && w.exclusiveHost == self) {
    w.exclusiveHost = nullptr;
  }
}

KernelAttachScope::KernelAttachScope(const char* name) {
  if (!KernelThreadAttached()) {
    // The host thread scope is built in place only when this thread is not already attached, and
    // attached_ tells the destructor to tear it down.
    new (&storage_) KernelHostThreadScope(name);
    attached_ = true;
  }
}

KernelAttachScope::~KernelAttachScope() {
  if (attached_) reinterpret_cast<KernelHostThreadScope*>(&storage_)->~KernelHostThreadScope();
}

void KernelReportError(const std::string& text) {
  ki::Error(text);
}

void KernelTraceLine(const std::string& text) {
  ki::Trace(text);
}
