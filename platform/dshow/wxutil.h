// Locks, events and the request/reply worker thread of the base classes.
#pragma once

#include "platform/win32/windows.h"

// A critical section.
class CCritSec {
 public:
  CCritSec() { InitializeCriticalSection(&section_); }
  ~CCritSec() { DeleteCriticalSection(&section_); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() { EnterCriticalSection(&section_); }
  void Unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* lock) : lock_(lock) { lock_->Lock(); }
  ~CAutoLock() { lock_->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* lock_;
};

// An event (auto-reset unless asked otherwise).
class CAMEvent {
 public:
  explicit CAMEvent(BOOL manualReset = FALSE, HRESULT* phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;
  operator HANDLE() const { return event_; }
  void Set() { SetEvent(event_); }
  BOOL Wait(DWORD timeout = INFINITE) { return WaitForSingleObject(event_, timeout) == WAIT_OBJECT_0; }
  void Reset() { ResetEvent(event_); }
  // Takes the event when it is set (an auto-reset event is reset by this).
  BOOL Check() { return Wait(0); }

 private:
  HANDLE event_;
};

// A worker thread that serves requests: the caller's CallWorker blocks until
// the worker calls Reply. The request event (GetRequestHandle) can be waited
// on with other handles; a wait that took it is followed by GetRequestParam.
class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  CCritSec m_AccessLock;  // one request at a time
  CCritSec m_WorkerLock;  // held by the worker while it serves one, if it wishes

  // False when a thread already runs or cannot be made.
  BOOL Create();
  // Waits for the thread to end (it must have been asked to).
  void Close();
  BOOL ThreadExists() const { return thread_ != nullptr; }
  HANDLE GetThreadHandle() const { return thread_; }

  // Caller side: E_FAIL when no thread runs.
  DWORD CallWorker(DWORD param);
  // Worker side.
  DWORD GetRequest();
  BOOL CheckRequest(DWORD* param);
  void Reply(DWORD result);
  HANDLE GetRequestHandle() const { return eventSend_; }
  DWORD GetRequestParam() const { return param_; }

  static HRESULT CoInitializeHelper();

 protected:
  virtual DWORD ThreadProc() = 0;

 private:
  static DWORD InitialThreadProc(LPVOID parameter);

  CAMEvent eventSend_;
  CAMEvent eventComplete_;
  DWORD param_ = 0;
  DWORD returnValue_ = 0;
  HANDLE volatile thread_ = nullptr;
};
