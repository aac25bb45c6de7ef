// The driver's OS services: the only way the bridge layer, the chip drivers
// and the decoder layer reach the kernel. COsServices makes the objects; each
// object belongs to whoever asked for it and is deleted through its deleting
// destructor.
#pragma once

#include <cstdint>

#include "driver/os/pool.h"
#include "driver/os/status.h"
#include "platform/kernel/kernel.h"

// ---------------------------------------------------------------------------
// Delays
// ---------------------------------------------------------------------------
class COsDelay : public CPoolObject {
 public:
  virtual ~COsDelay() = default;
  // ms 1..4000 (else 9); 78 above APC_LEVEL; 73 when the kernel delay fails.
  virtual DrvStatus Sleep(uint32_t ms);
  // Busy-waits 1..50 us; any other value does nothing.
  virtual void Stall(uint32_t us);
};

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
class IOsTimerCallback {
 public:
  // Runs at DISPATCH_LEVEL in the timer's DPC; must not block.
  virtual void OnTimer() = 0;

 protected:
  ~IOsTimerCallback() = default;
};

class COsTimer : public CPoolObject {
 public:
  COsTimer();
  // Cancels the timer and makes sure its DPC can no longer run.
  virtual ~COsTimer();
  // ms = 0 cancels. Otherwise ms 1..20000 at PASSIVE_LEVEL arms the timer
  // (every ms when periodic is non-zero). Returns 1 when newly queued, 0 when
  // it was already queued, refused, or for a null callback.
  virtual uint32_t Start(uint32_t ms, uint32_t periodic, IOsTimerCallback* callback);
  // Time since boot in 100 ns units from the tick count.
  virtual void GetTickTime(uint64_t* out);

 private:
  static void DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

  uint32_t armed_ = 1;
  KDPC dpc_;
  KTIMER timer_;
  uint32_t timeIncrement_;
  IOsTimerCallback* callback_ = nullptr;
};

// ---------------------------------------------------------------------------
// Spin lock
// ---------------------------------------------------------------------------
class COsSpinLock : public CPoolObject {
 public:
  COsSpinLock();
  virtual ~COsSpinLock() = default;
  // From PASSIVE_LEVEL or DISPATCH_LEVEL takes the lock, raising to
  // DISPATCH_LEVEL and keeping the level it found; above DISPATCH_LEVEL it
  // does nothing.
  virtual void Acquire();
  // At DISPATCH_LEVEL releases the lock this object holds, restoring the
  // level Acquire found; at any other level, or with nothing held, nothing.
  virtual void Release();

 private:
  KSPIN_LOCK lock_;
  KIRQL savedIrql_ = PASSIVE_LEVEL;
  uint8_t held_ = 0;
};

// ---------------------------------------------------------------------------
// Event (notification, created not signalled)
// ---------------------------------------------------------------------------
class COsEvent : public CPoolObject {
 public:
  COsEvent();
  virtual ~COsEvent();
  virtual DrvStatus Set(uint32_t wait);
  virtual DrvStatus Clear();
  virtual DrvStatus ReadState(uint32_t* out);
  // ms = 0 waits without time-out. 0 signalled, 31 timed out or alerted, 9
  // any other result (for example a wait at DISPATCH_LEVEL).
  virtual DrvStatus Wait(uint32_t ms);

 private:
  KEVENT event_;
};

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
// The narrow face of COsRegistry that most users get.
class IOsRegistryLite {
 public:
  virtual ~IOsRegistryLite() = default;
  virtual DrvStatus ReadAbsoluteDword(const char* name, const char* path, uint32_t* out,
                                      uint32_t userRelative) = 0;
  virtual DrvStatus ReadAbsoluteString(uint32_t size, char* buffer, const char* path, const char* name,
                                       uint32_t userRelative) = 0;
  virtual DrvStatus ReadDword(const char* name, uint32_t* out, const char* subkey, uint32_t defaultValue) = 0;
  virtual DrvStatus ReadString(const char* name, char* buffer, uint32_t size, const char* subkey,
                               const char* defaultValue) = 0;
  virtual DrvStatus WriteDword(const char* name, uint32_t value, const char* subkey) = 0;
  virtual DrvStatus WriteString(const char* name, const char* string, const char* subkey) = 0;
};

// Values under the driver key of a device object (subkey paths relative to
// it, components separated by backslashes and created when missing) and
// values under absolute or RTL-relative paths. Every operation answers 20
// above PASSIVE_LEVEL; a failed read leaves the default in the caller's
// buffer. Names and paths are ANSI, shorter than 260 characters.
// Makes the main interface COsRegistry's first table, with its operations in
// the order they are declared below, and IOsRegistryLite its second.
class COsRegistryMainFace {
 public:
  virtual ~COsRegistryMainFace() = default;
};

class COsRegistry : public CPoolObject, public COsRegistryMainFace, public IOsRegistryLite {
 public:
  explicit COsRegistry(PDEVICE_OBJECT device);
  ~COsRegistry() override = default;

  IOsRegistryLite* Lite() { return this; }

  DrvStatus ReadAbsoluteDword(const char* name, const char* path, uint32_t* out,
                              uint32_t userRelative) override;
  DrvStatus ReadAbsoluteString(uint32_t size, char* buffer, const char* path, const char* name,
                               uint32_t userRelative) override;
  DrvStatus ReadDword(const char* name, uint32_t* out, const char* subkey, uint32_t defaultValue) override;
  DrvStatus ReadString(const char* name, char* buffer, uint32_t size, const char* subkey,
                       const char* defaultValue) override;
  // A REG_BINARY value of at most `size` bytes relative to an RTL root
  // (RTL_REGISTRY_CONTROL ...); *outLength receives its length.
  virtual DrvStatus ReadBinary(uint32_t size, uint32_t* outLength, void* buffer, const char* path,
                               const char* name, uint32_t relativeTo);
  DrvStatus WriteDword(const char* name, uint32_t value, const char* subkey) override;
  DrvStatus WriteString(const char* name, const char* string, const char* subkey) override;
  virtual DrvStatus WriteAbsolute(uint32_t size, const void* data, const char* path, const char* name,
                                  uint32_t relativeTo);

 private:
  NTSTATUS OpenSubkey(const char* subkey, HANDLE* key);

  PDEVICE_OBJECT device_;
};

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
class COsFileReader : public CPoolObject {
 public:
  virtual ~COsFileReader() = default;
  // Reads the first `length` bytes (1..500000) of a file by kernel path. 9 for
  // a null buffer, a bad length or above PASSIVE_LEVEL; 32 when the file is
  // shorter but not empty; else 0 or the kernel status of the step that
  // failed (an empty file: the read's STATUS_END_OF_FILE).
  virtual DrvStatus ReadWholeFile(const char* path, void* buffer, uint32_t length);
  // The file's length in bytes (a file of 4 GB or more reports 0xFFFFFFFF).
  // 9 for bad arguments or above PASSIVE_LEVEL, else 0 or the kernel status
  // of the step that failed.
  virtual DrvStatus QueryFileSize(const char* path, uint32_t* size);

 private:
  DrvStatus Open(const char* path, HANDLE* file);
};

// ---------------------------------------------------------------------------
// System threads
// ---------------------------------------------------------------------------
class COsThread : public CPoolObject {
 public:
  COsThread() = default;
  // Waits until every thread it started has ended (PASSIVE_LEVEL), so a
  // thread still running its last steps never touches a freed object.
  virtual ~COsThread();
  // 9 null routine or context, 78 above PASSIVE_LEVEL, 20 when the kernel
  // refuses the thread.
  virtual DrvStatus Start(PKSTART_ROUTINE routine, void* context);
  // The calling thread's last act: ends it. Returns only on failure (78 above
  // PASSIVE_LEVEL, 20 when the kernel refuses) or, with 0, when no thread of
  // this object is counted as running.
  virtual DrvStatus Exit();

  uint32_t RunningCount() const { return count_; }

 private:
  void ForgetEndedThreads();

  uint32_t count_ = 0;
  PKTHREAD* threads_ = nullptr;  // referenced thread objects, pool array
  uint32_t threadCount_ = 0;
  uint32_t threadCapacity_ = 0;
};

// ---------------------------------------------------------------------------
// The factory
// ---------------------------------------------------------------------------
class CDmaPage;

// Hands out the 8 KB DMA pages (the bridge layer's page pool).
class IDmaPagePool {
 public:
  virtual ~IDmaPagePool() = default;
  virtual CDmaPage* GetPage() = 0;
};

class COsServices : public CPoolObject {
 public:
  // `pagePool` (may be null) becomes the services' own; the bring-up builds it
  // over `adapter`, so the core does not depend on the bridge layer.
  COsServices(PDEVICE_OBJECT physicalDevice, PDMA_ADAPTER adapter, IDmaPagePool* pagePool = nullptr);
  virtual ~COsServices();

  virtual COsDelay* CreateDelay();
  virtual COsFileReader* CreateFileReader();
  virtual COsTimer* CreateTimer();
  virtual COsSpinLock* CreateSpinLock();
  virtual COsThread* CreateThread();
  virtual COsEvent* CreateEvent();
  virtual CDmaPage* GetDmaPage();
  // Bound to `device`, or to the services' physical device object when null.
  virtual COsRegistry* CreateRegistry(PDEVICE_OBJECT device);

  PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
  PDMA_ADAPTER DmaAdapter() const { return adapter_; }

 private:
  PDEVICE_OBJECT physicalDevice_;
  PDMA_ADAPTER adapter_;
  IDmaPagePool* pagePool_;
};
