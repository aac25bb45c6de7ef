// Handles, waitable objects, waits, threads, critical sections and time of the
// user-mode stand-in.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/win32/host.h"
#include "platform/win32/internal.h"

namespace win32_internal {
namespace {

// Signalled reports the state flag to any caller. Acquire runs only after a successful check. For
// an auto-reset event it clears the flag, so the next waiter blocks; a manual-reset event stays
// set until ResetEvent. An event is never abandoned, so Acquire returns false.
struct EventObject : Object {
  EventObject() : Object(Kind::kEvent) {}
  bool manual = false;
  bool state = false;
  bool Signalled(DWORD) const override { return state; }
  bool Acquire(DWORD) override {
    if (!manual) state = false;
    return false;
  }
};

// Acquire subtracts one, and waits call it only after Signalled saw count > 0, so count never goes
// below 0. ReleaseSemaphore keeps count from rising above maximum.
struct SemaphoreObject : Object {
  SemaphoreObject() : Object(Kind::kSemaphore) {}
  LONG count = 0;
  LONG maximum = 1;
  bool Signalled(DWORD) const override { return count > 0; }
  bool Acquire(DWORD) override {
    --count;
    return false;
  }
};

// owner 0 means free. Thread ids start at 0x1000 and step by 4, so no thread has id 0. Signalled
// is also true for the current owner, which lets a repeated wait by the owner recurse instead of
// blocking.
struct MutexObject : Object {
  MutexObject() : Object(Kind::kMutex) {}
  DWORD owner = 0;
  LONG recursion = 0;
  bool abandoned = false;
  bool Signalled(DWORD threadId) const override { return owner == 0 || owner == threadId; }
  bool Acquire(DWORD threadId) override;
};

struct ThreadObject : EndObject {
  ThreadObject() : EndObject(Kind::kThread) {}
  DWORD id = 0;
  // Kernel thread id from gettid; the affinity calls pass it to the host scheduler.
  pid_t hostTid = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  DWORD_PTR affinity = 0;
  // CreateThread's new thread blocks on resumed under WaitLock until this flag is false.
  bool suspended = false;
  std::condition_variable resumed;
};

// The locks and maps are allocated with new and never freed, so they outlive static destructors
// and stay usable when a thread_local ThreadState is destroyed at thread exit. HandleLock guards
// Handles, Names and g_nextHandle; wait state is guarded by WaitLock instead.
std::mutex& HandleLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<uintptr_t, std::shared_ptr<Object>>& Handles() {
  static auto* handles = new std::map<uintptr_t, std::shared_ptr<Object>>;
  return *handles;
}

// Names hold weak references, so a name keeps nothing alive: once the object is gone the entry
// expires, and a later create with that name builds a fresh object.
std::map<std::u16string, std::weak_ptr<Object>>& Names() {
  static auto* names = new std::map<std::u16string, std::weak_ptr<Object>>;
  return *names;
}

// Handle values start at 0x100, grow by 4 under HandleLock and are never reused, so a closed
// handle's value can never reach a newer object.
uintptr_t g_nextHandle = 0x100;
std::atomic<DWORD> g_nextThreadId{0x1000};

// Per-thread state: id, last error, the thread object of the thread, the
// mutexes it owns (abandoned when it ends).
struct ThreadState {
  // Ids go 0x1000, 0x1004, ... one per thread, so none is 0, the value a free mutex uses for
  // owner.
  DWORD id = g_nextThreadId.fetch_add(4);
  DWORD lastError = 0;
  std::shared_ptr<ThreadObject> object;
  // Weak, so a closed mutex is not kept alive. Entries may repeat after a release and re-acquire;
  // the owner check in AbandonOwnedMutexes makes a repeat harmless.
  std::vector<std::weak_ptr<MutexObject>> owned;
  ~ThreadState();
};

thread_local ThreadState t_state;

// Runs under WaitLock because waits read owner and abandoned under the same lock. A mutex whose
// owner is no longer this thread is skipped, whether released or taken by another. Each mutex
// still held is freed with recursion reset and flagged abandoned, and its waiters are woken so one
// of them takes it with WAIT_ABANDONED_0.
void AbandonOwnedMutexes(ThreadState* state) {
  std::lock_guard<std::mutex> lock(WaitLock());
  for (auto& weak : state->owned) {
    if (auto m = weak.lock(); m && m->owner == state->id) {
      m->owner = 0;
      m->recursion = 0;
      m->abandoned = true;
      m->WakeWaiters();
    }
  }
  state->owned.clear();
}

// Covers threads not started by CreateThread, such as std::thread workers; for CreateThread
// threads the list is already empty by then.
ThreadState::~ThreadState() {
  AbandonOwnedMutexes(this);
}

// Called by waits under WaitLock after Signalled. Only a change of owner appends to the owned
// list, so recursion adds nothing. Returns the abandoned flag and clears it, so only the first
// thread to get the mutex after its owner ended sees WAIT_ABANDONED_0.
bool MutexObject::Acquire(DWORD threadId) {
  if (owner != threadId) t_state.owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  owner = threadId;
  ++recursion;
  const bool was = abandoned;
  abandoned = false;
  return was;
}

// Lazily gives a thread not created by CreateThread, such as the main thread, its own thread
// object, with its id and host tid, so the pseudo-handle resolves to something.
std::shared_ptr<ThreadObject> CurrentThreadObject() {
  if (!t_state.object) {
    auto object = std::make_shared<ThreadObject>();
    object->id = t_state.id;
    object->hostTid = static_cast<pid_t>(syscall(SYS_gettid));
    t_state.object = object;
  }
  return t_state.object;
}

std::u16string FromAnsi(LPCSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(static_cast<unsigned char>(*s++));
  return out;
}

std::u16string FromWide(LPCWSTR s) {
  std::u16string out;
  if (s != nullptr)
    while (*s) out.push_back(*s++);
  return out;
}

// Creates or opens a named object; fresh() makes a new one.
template <typename T, typename Fresh>
HANDLE CreateNamed(Object::Kind kind, const std::u16string& name, Fresh fresh) {
  // With an empty name no lookup is made, and every call makes a new unnamed object. A live name
  // of another kind fails with ERROR_INVALID_HANDLE. A live name of the same kind returns a new
  // handle to the existing object without running fresh(). The last error is set after NewHandle,
  // so success leaves ERROR_SUCCESS or ERROR_ALREADY_EXISTS for CreateMutexW to read.
  std::shared_ptr<Object> object;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> lock(HandleLock());
    if (!name.empty()) {
      auto it = Names().find(name);
      if (it != Names().end()) object = it->second.lock();
      if (object && object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      if (object) error = ERROR_ALREADY_EXISTS;
    }
    if (!object) {
      object = fresh();
      object->name = name;
      if (!name.empty()) Names()[name] = object;
    }
  }
  HANDLE h = NewHandle(object);
  SetLastError(error);
  return h;
}

// A missing or expired name fails with ERROR_FILE_NOT_FOUND, and a name held by another kind fails
// with ERROR_INVALID_HANDLE. On success the caller gets its own new handle to the shared object.
HANDLE OpenNamed(Object::Kind kind, const std::u16string& name) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(HandleLock());
    auto it = Names().find(name);
    if (it != Names().end()) object = it->second.lock();
  }
  if (!object || object->kind != kind) {
    SetLastError(object ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return NewHandle(object);
}

template <typename T>
std::shared_ptr<T> LookupAs(HANDLE handle, Object::Kind kind) {
  // The kind check is what lets the static cast assume the concrete type. An unknown or closed
  // handle and a wrong kind both fail with ERROR_INVALID_HANDLE.
  auto object = Lookup(handle);
  if (!object || object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// The current-thread pseudo-handle is not in the handle table, so it is resolved here to the
// calling thread's own object.
std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
  if (handle == GetCurrentThread()) return CurrentThreadObject();
  return LookupAs<ThreadObject>(handle, Object::Kind::kThread);
}

}  // namespace

// One lock for all waitable state: signal flags, counts, mutex owners, waiter lists, thread end
// and suspension. A wait checks and takes under it, so a signaller cannot slip in between.
std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

HANDLE NewHandle(std::shared_ptr<Object> object) {
  std::lock_guard<std::mutex> lock(HandleLock());
  const uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  // The table holds a strong reference, so the object lives at least until this handle is closed.
  Handles()[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

// Returns a shared reference, so the object stays alive for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<Object> Lookup(HANDLE handle) {
  std::lock_guard<std::mutex> lock(HandleLock());
  auto it = Handles().find(reinterpret_cast<uintptr_t>(handle));
  return it == Handles().end() ? nullptr : it->second;
}

// exitCode and ended are written under WaitLock before waiters are woken, so a woken waiter sees
// both.
void End(EndObject* object, DWORD exitCode) {
  std::lock_guard<std::mutex> lock(WaitLock());
  object->exitCode = exitCode;
  object->ended = true;
  object->WakeWaiters();
}

}  // namespace win32_internal

using namespace win32_internal;

DWORD GetLastError() {
  return t_state.lastError;
}

void SetLastError(DWORD error) {
  t_state.lastError = error;
}

size_t Win32OpenHandles() {
  // Counts table entries only; the pseudo-handles are never in the table.
  std::lock_guard<std::mutex> lock(HandleLock());
  return Handles().size();
}

// object is moved out of the table. If it was the last reference, the object is destroyed at
// return, after HandleLock is released. use_count 1 means only this local copy remains, so the
// name is dropped at once rather than left to expire.
BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> lock(HandleLock());
    auto it = Handles().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Handles().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    object = std::move(it->second);
    Handles().erase(it);
    if (!object->name.empty() && object.use_count() == 1) Names().erase(object->name);
  }
  return 1;
}

// The process handles, access mask, inherit flag and options are ignored. Duplicating the
// current-thread pseudo-handle yields a real handle to the calling thread's object that other
// threads can use. Closing either handle leaves the other working.
BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL, DWORD) {
  std::shared_ptr<Object> object =
      source == GetCurrentThread() ? std::static_pointer_cast<Object>(CurrentThreadObject()) : Lookup(source);
  if (!object || target == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  *target = NewHandle(object);
  return 1;
}

// ---------------------------------------------------------------------------
// Events, semaphores, mutexes
// ---------------------------------------------------------------------------
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // The lambda runs only when no live object has that name, so on ERROR_ALREADY_EXISTS the given
  // reset and initial flags are ignored.
  return CreateNamed<EventObject>(Object::Kind::kEvent, FromWide(name), [&] {
    auto e = std::make_shared<EventObject>();
    e->manual = manualReset != 0;
    e->state = initialState != 0;
    return e;
  });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) {
  const std::u16string wide = FromAnsi(name);
  // A null ANSI name stays null, while "" becomes an empty wide string; both end up unnamed.
  return CreateEventW(attributes, manualReset, initialState, name ? wide.c_str() : nullptr);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  return OpenNamed(Object::Kind::kEvent, FromWide(name));
}

namespace {

BOOL SetEventState(HANDLE handle, int how) {
  auto e = LookupAs<EventObject>(handle, Object::Kind::kEvent);
  if (!e) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  // Reset only clears the flag and wakes nobody.
  if (how == 0) {
    e->state = false;
    return 1;
  }
  e->state = true;
  e->WakeWaiters();
  if (how == 2) e->state = false;  // a pulse wakes only threads already waiting... and is lost otherwise
  return 1;
}

}  // namespace

BOOL SetEvent(HANDLE event) {
  return SetEventState(event, 1);
}

BOOL ResetEvent(HANDLE event) {
  return SetEventState(event, 0);
}

BOOL PulseEvent(HANDLE event) {
  return SetEventState(event, 2);
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  // For example, an initial count of 2 with maximum 1 is refused, as is any maximum of 0 or less.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<SemaphoreObject>(Object::Kind::kSemaphore, FromWide(name), [&] {
    auto s = std::make_shared<SemaphoreObject>();
    s->count = initialCount;
    s->maximum = maximumCount;
    return s;
  });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name) {
  const std::u16string wide = FromAnsi(name);
  return CreateSemaphoreW(attributes, initialCount, maximumCount, name ? wide.c_str() : nullptr);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  return OpenNamed(Object::Kind::kSemaphore, FromWide(name));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  auto s = LookupAs<SemaphoreObject>(semaphore, Object::Kind::kSemaphore);
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  // The room test uses maximum - count, which cannot overflow because count stays within
  // 0..maximum; count + releaseCount could. Example: count 1, maximum 3; releasing 2 reports
  // previous 1 and leaves count 3, and a further release of 1 fails with ERROR_TOO_MANY_POSTS.
  if (releaseCount <= 0 || releaseCount > s->maximum - s->count) {
    SetLastError(releaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
    return 0;
  }
  if (previousCount != nullptr) *previousCount = s->count;
  s->count += releaseCount;
  s->WakeWaiters();
  return 1;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  bool created = false;
  // created records whether fresh() ran, so only a newly made mutex is taken for the caller.
  // Opening an existing name with initialOwner does not take it.
  HANDLE h = CreateNamed<MutexObject>(Object::Kind::kMutex, FromWide(name), [&] {
    created = true;
    return std::make_shared<MutexObject>();
  });
  // Saves the create's error, ERROR_SUCCESS or ERROR_ALREADY_EXISTS, and restores it after the
  // internal wait. The zero-time wait on a free mutex makes the caller its owner with recursion 1.
  const DWORD error = GetLastError();
  if (h != nullptr && created && initialOwner) WaitForSingleObject(h, 0);
  SetLastError(error);
  return h;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  const std::u16string wide = FromAnsi(name);
  return CreateMutexW(attributes, initialOwner, name ? wide.c_str() : nullptr);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  return OpenNamed(Object::Kind::kMutex, FromWide(name));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = LookupAs<MutexObject>(mutex, Object::Kind::kMutex);
  if (!m) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  // Only the owning thread may release, whatever handle it uses. A mutex taken twice needs two
  // releases, and a third fails with ERROR_NOT_OWNER.
  if (m->owner != t_state.id) {
    SetLastError(ERROR_NOT_OWNER);
    return 0;
  }
  // Waiters are woken only when recursion drops to 0; inner releases just unwind a level.
  if (--m->recursion == 0) {
    m->owner = 0;
    m->WakeWaiters();
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Shared references keep every object alive for the whole wait, even if its handles are closed
  // meanwhile.
  std::vector<std::shared_ptr<Object>> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = handles[i] == GetCurrentThread() ? CurrentThreadObject() : Lookup(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Wait-all refuses an object listed twice, even through different handles, since taking all
    // would acquire it twice. Wait-any allows repeats.
    if (waitAll) {
      for (DWORD j = 0; j < i; ++j) {
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  const DWORD self = t_state.id;
  // Computed once, so spurious wakeups do not extend the total time; the INFINITE branch never
  // reads it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  Waiter waiter;
  std::unique_lock<std::mutex> lock(WaitLock());
  // The waiter joins every object's list before the first check, both under WaitLock. A signal
  // sent after the check therefore reaches its cv and is not lost.
  for (auto& o : objects) o->waiters.push_back(&waiter);
  auto acquire = [&](DWORD i) { return objects[i]->Acquire(self); };
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // Wait-all takes nothing until every object is signalled at once. It then takes all in order
    // and reports the first abandoned one: with abandoned mutexes at 1 and 2, the result is
    // WAIT_ABANDONED_0 + 1.
    if (waitAll) {
      bool all = true;
      for (auto& o : objects) all = all && o->Signalled(self);
      if (all) {
        DWORD abandonedIndex = count;
        for (DWORD i = 0; i < count; ++i)
          if (acquire(i) && abandonedIndex == count) abandonedIndex = i;
        result = abandonedIndex < count ? WAIT_ABANDONED_0 + abandonedIndex : WAIT_OBJECT_0;
        break;
      }
    } else {
      bool done = false;
      // Wait-any scans from index 0 and takes only the first signalled object. With objects 1 and
      // 2 both signalled it returns WAIT_OBJECT_0 + 1 and leaves object 2 untouched.
      for (DWORD i = 0; i < count && !done; ++i) {
        if (objects[i]->Signalled(self)) {
          result = acquire(i) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
          done = true;
        }
      }
      if (done) break;
    }
    // A zero time-out, or the last look after the deadline, leaves with WAIT_TIMEOUT after one
    // check.
    if (milliseconds == 0) break;
    if (milliseconds == INFINITE) {
      waiter.cv.wait(lock);
    } else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // One last look: a signal may have come with the time-out.
        milliseconds = 0;
      }
    }
  }
  // The waiter lives on this stack frame, so it must be off every list before the function
  // returns.
  for (auto& o : objects) std::erase(o->waiters, &waiter);
  return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // A one-object wait-any, so it answers WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT or
  // WAIT_FAILED.
  return WaitForMultipleObjects(1, &handle, 0, milliseconds);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
HANDLE GetCurrentThread() {
  // The pseudo-handles never enter the handle table, so CloseHandle on them finds no entry and
  // returns 0.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

DWORD GetCurrentThreadId() {
  return t_state.id;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(getpid());
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  // The object's id stays 0 until the new thread fills it in.
  object->suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  DWORD id = 0;
  std::mutex started;
  std::condition_variable startedCv;
  bool haveId = false;
  try {
    // The lambda captures id, started, startedCv and haveId by reference. They live on this frame,
    // which is why the creator waits for haveId before returning.
    std::thread([object, start, parameter, &id, &started, &startedCv, &haveId] {
      // Attaches the creator's object to the new thread, so its own pseudo-handle and the returned
      // handle reach the same object.
      t_state.object = object;
      {
        std::lock_guard<std::mutex> lock(WaitLock());
        // Written under WaitLock because affinity calls read hostTid under it from other threads.
        object->id = t_state.id;
        object->hostTid = static_cast<pid_t>(syscall(SYS_gettid));
      }
      {
        // Notified under the lock: the creator's cv and flag go away as soon
        // as it has seen the flag.
        std::lock_guard<std::mutex> lock(started);
        id = t_state.id;
        haveId = true;
        startedCv.notify_all();
      }
      {
        std::unique_lock<std::mutex> lock(WaitLock());
        // A suspended thread blocks here. ResumeThread clears the flag and notifies under the same
        // lock, so a resume cannot be missed. An unsuspended thread passes straight through.
        object->resumed.wait(lock, [&] { return !object->suspended; });
      }
      const DWORD code = start(parameter);
      // Mutexes are released before End, so anyone who sees the thread handle signalled also finds
      // them abandoned. The thread_local destructor later finds the list empty.
      AbandonOwnedMutexes(&t_state);
      End(object.get(), code);
    }).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(started);
    // Returns once the id is known, so threadId is filled in even though the thread may still be
    // suspended.
    startedCv.wait(lock, [&] { return haveId; });
  }
  if (threadId != nullptr) *threadId = id;
  return NewHandle(object);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = LookupThread(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> lock(WaitLock());
  // Suspension is a flag, not a count, so the previous count is reported as 0 or 1; a bad handle
  // gives (DWORD)-1.
  const DWORD previous = t->suspended ? 1 : 0;
  t->suspended = false;
  t->resumed.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = LookupThread(thread);
  if (!t || exitCode == nullptr) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  *exitCode = t->exitCode;
  return 1;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t = LookupThread(thread);
  if (!t) return 0;
  // The value is only recorded, not applied to the host thread. The LOWEST..HIGHEST range plus
  // IDLE and TIME_CRITICAL are accepted; 7, for example, is refused.
  const bool valid = (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
                     priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(WaitLock());
  t->priority = priority;
  return 1;
}

int GetThreadPriority(HANDLE thread) {
  auto t = LookupThread(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> lock(WaitLock());
  return t->priority;
}

namespace {

// Copies only CPUs 0 to 63, each into the bit of the same number: CPUs 0 and 2 give mask 5.
DWORD_PTR MaskOf(const cpu_set_t& set) {
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  return mask;
}

}  // namespace

BOOL GetProcessAffinityMask(HANDLE, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
  if (processMask == nullptr || systemMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's affinity, which is reported as the process mask.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  *processMask = MaskOf(set);
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  *systemMask = cpus >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << cpus) - 1);
  return 1;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  auto t = LookupThread(thread);
  if (!t) return 0;
  DWORD_PTR processMask = 0, systemMask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
  // The new mask must be nonzero and inside the process mask. Otherwise the call fails with
  // ERROR_INVALID_PARAMETER and returns 0, the same value as any failure.
  if (mask == 0 || (mask & ~processMask) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  pid_t tid;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    tid = t->ended ? 0 : t->hostTid;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // The host's current mask is read before the new one is set, and is returned as the previous
  // mask. The affinity field is written only after the host accepts the new set.
  if (sched_getaffinity(tid, sizeof(set), &set) != 0) return 0;
  const DWORD_PTR previous = MaskOf(set);
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu)
    if (mask & (DWORD_PTR{1} << cpu)) CPU_SET(cpu, &set);
  if (sched_setaffinity(tid, sizeof(set), &set) != 0) return 0;
  std::lock_guard<std::mutex> lock(WaitLock());
  t->affinity = mask;
  return previous;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // INFINITE never returns; it sleeps in day-long steps forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread() {
  std::this_thread::yield();
  return 1;
}

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  // DebugInfo holds a heap std::recursive_mutex that every other critical-section call casts back
  // to. Initialize must come first, and Delete frees the mutex. Recursion lets the owner enter
  // again.
  std::memset(section, 0, sizeof(*section));
  section->DebugInfo = new std::recursive_mutex;
  section->LockCount = -1;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitializeCriticalSection(section);
  // SpinCount is only stored; the enter paths here do not read it.
  section->SpinCount = spinCount;
  return 1;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->DebugInfo)->lock();
  // OwningThread and RecursionCount are written only once the lock is held, so only the owner
  // changes them. OwningThread stores the thread id, not a handle.
  section->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t_state.id));
  ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  // try_lock on a recursive mutex also succeeds for the thread already inside, adding one more
  // level.
  if (!static_cast<std::recursive_mutex*>(section->DebugInfo)->try_lock()) return 0;
  section->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t_state.id));
  ++section->RecursionCount;
  return 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // The fields are updated before unlocking, while still owned; the last leave clears
  // OwningThread.
  if (--section->RecursionCount == 0) section->OwningThread = nullptr;
  static_cast<std::recursive_mutex*>(section->DebugInfo)->unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex*>(section->DebugInfo);
  section->DebugInfo = nullptr;
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
namespace {

// Null until Win32SetClock installs a clock. It is atomic so the clock can be swapped while other
// threads read time.
std::atomic<IWin32Clock*> g_clock{nullptr};

// Milliseconds since steady_clock's unspecified epoch, so only differences between readings mean
// anything.
ULONGLONG HostMilliseconds() {
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

}  // namespace

void Win32SetClock(IWin32Clock* clock) {
  g_clock.store(clock);
}

ULONGLONG GetTickCount64() {
  IWin32Clock* clock = g_clock.load();
  return clock != nullptr ? clock->TickCount64() : HostMilliseconds();
}

DWORD GetTickCount() {
  // Truncates to 32 bits, so it wraps after 2^32 ms, about 49.7 days.
  return static_cast<DWORD>(GetTickCount64());
}

DWORD timeGetTime() {
  return GetTickCount();
}

BOOL QueryPerformanceCounter(LONGLONG* count) {
  if (count == nullptr) return 0;
  IWin32Clock* clock = g_clock.load();
  *count = clock != nullptr ? static_cast<LONGLONG>(clock->TickCount64()) * 10000
                            : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                      .count() /
                                  100;
  return 1;
}

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  if (frequency == nullptr) return 0;
  *frequency = 10000000;
  return 1;
}

int MulDiv(int number, int numerator, int denominator) {
  // A zero denominator and a result outside int range both return -1.
  if (denominator == 0) return -1;
  // The product of two ints fits in int64_t. The denominator is widened before negating, so
  // INT32_MIN does not overflow.
  const int64_t product = static_cast<int64_t>(number) * numerator;
  const bool negative = (product < 0) != (denominator < 0);
  const int64_t magnitude = product < 0 ? -product : product;
  const int64_t divisor = denominator < 0 ? -static_cast<int64_t>(denominator) : denominator;
  // Rounds half away from zero on the magnitude: MulDiv(5, 1, 2) is (5 + 1) / 2 = 3, and
  // MulDiv(-5, 1, 2) is -3.
  int64_t result = (magnitude + divisor / 2) / divisor;
  if (negative) result = -result;
  if (result > INT32_MAX || result < INT32_MIN) return -1;
  return static_cast<int>(result);
}
