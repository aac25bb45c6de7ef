// Events and the request/reply worker thread of the base classes.
#include "platform/dshow/wxutil.h"

#include "platform/com/objbase.h"

// The event starts unsignalled; on failure event_ stays null, and phr, when given, is set to
// E_OUTOFMEMORY.
CAMEvent::CAMEvent(BOOL manualReset, HRESULT* phr) {
  event_ = CreateEventW(nullptr, manualReset, FALSE, nullptr);
  if (event_ == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (event_ != nullptr) CloseHandle(event_);
}

CAMThread::CAMThread(HRESULT*) {}

// Close waits without a timeout, so ThreadProc must already have been asked to return or
// destruction blocks.
CAMThread::~CAMThread() {
  Close();
}

DWORD CAMThread::InitialThreadProc(LPVOID parameter) {
  // Each worker thread joins the multithreaded apartment, and CoUninitialize runs only when that
  // joining succeeded.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const DWORD result = static_cast<CAMThread*>(parameter)->ThreadProc();
  if (SUCCEEDED(init)) CoUninitialize();
  return result;
}

BOOL CAMThread::Create() {
  // The existence check and the creation happen under one lock, so two concurrent Create calls
  // cannot both start a thread.
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  thread_ = CreateThread(nullptr, 0, InitialThreadProc, this, 0, nullptr);
  return thread_ != nullptr;
}

void CAMThread::Close() {
  // thread_ is swapped to null before the wait, so a second Close gets null and returns at once.
  HANDLE thread = InterlockedExchangePointer(const_cast<PVOID volatile*>(&thread_), nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

DWORD CAMThread::CallWorker(DWORD param) {
  // The lock is held through the wait, so other callers queue until the worker replies.
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
  param_ = param;
  eventSend_.Set();
  eventComplete_.Wait();
  return returnValue_;
}

DWORD CAMThread::GetRequest() {
  eventSend_.Wait();
  return param_;
}

BOOL CAMThread::CheckRequest(DWORD* param) {
  if (!eventSend_.Check()) return FALSE;
  if (param != nullptr) *param = param_;
  return TRUE;
}

void CAMThread::Reply(DWORD result) {
  // returnValue_ is written before the event is set, so CallWorker reads it only after Wait
  // returns.
  returnValue_ = result;
  eventComplete_.Set();
}

HRESULT CAMThread::CoInitializeHelper() {
  return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}
