// The layer every kernel-streaming filter and pin of the driver shares: the
// roots of the context objects with the lookups from a filter, pin or IRP to
// the card's CCaptureDevice and the filter's FrontEndRecord, the streaming
// pins' base with its page-table steps, the pin dispatch routines, and the
// pin's clock.
#pragma once

#include <cstdint>

#include "driver/bridge/dma_types.h"
#include "driver/core/capture_device.h"
#include "driver/core/front_end_record.h"
#include "driver/core/os_services.h"
#include "driver/core/pin_clock.h"
#include "driver/core/pool.h"
#include "driver/core/status.h"
#include "platform/ks/ks.h"

class CDmaPage;
class CDmaStream;
class CEncoderWorker;
class CFrontEndPower;

// Root of every context object. Finds and caches the card and the front end
// it serves; owns neither.
class CDeviceBoundObject : public CPoolObject {
 public:
  CDeviceBoundObject() = default;
  virtual ~CDeviceBoundObject();
  CDeviceBoundObject(const CDeviceBoundObject&) = delete;
  CDeviceBoundObject& operator=(const CDeviceBoundObject&) = delete;

  // The CCaptureDevice in the KS device's Context of any KS object.
  CCaptureDevice* GetDevice(PVOID ksObject);
  CCaptureDevice* GetDeviceFromIrp(PIRP irp);
  // By byte 15 of the filter's reference GUID (the factory made it the
  // front-end index); none when out of range.
  FrontEndRecord* GetFrontEnd(PKSFILTER filter);
  FrontEndRecord* GetFrontEndFromPin(PKSPIN pin);
  FrontEndRecord* GetFrontEndFromIrp(PIRP irp);
  // 1 when the front end of the IRP has a CFrontEndPower record.
  uint32_t HasFrontEndPower(PIRP irp);
  // The first instance of pin type 0 of the IRP's filter, or none. Walks the
  // child pins under the filter's control mutex.
  PKSPIN GetFirstOutputPin(PIRP irp);

  CCaptureDevice* device = nullptr;
  FrontEndRecord* frontEnd = nullptr;
};

// The record at `index` of the card's front ends, none when out of range.
FrontEndRecord* GetFrontEndRecord(CCaptureDevice* card, uint32_t index);

// Base of every filter context (the KS filter's Context).
class CFilterContextBase : public CDeviceBoundObject {
 public:
  static constexpr uint32_t kClosed = 17;

  CFilterContextBase() = default;
  // Releases the settings record, clears device and front end, marks the
  // context closed.
  ~CFilterContextBase() override;

  // The analog capture and encoder filters answer their worker.
  virtual CEncoderWorker* GetEncoderWorker();

  // Usage of the filter's front end (front_end_power.cpp): a power-up
  // request for `flags`, and the release of counted usage.
  DrvStatus AcquireUsage(uint32_t flags, PKSFILTER filter);
  DrvStatus ReleaseUsage(uint32_t flags);

  CFrontEndPower* power = nullptr;
  FrontEndRecord* usageFrontEnd = nullptr;
  uint32_t closedMarker = 0;
  CDeviceBoundObject* settings = nullptr;  // owned
};

// AcquireUsage on the context of the IRP's filter: 40 without IRP, 12
// without filter, 0 when the filter has no context.
DrvStatus AcquireUsageForIrp(PIRP irp, uint32_t flags);

// The settings record of the IRP's filter context, or none.
CDeviceBoundObject* GetFilterSettings(PIRP irp);

// Pin kinds.
namespace PinKind {
inline constexpr uint32_t Vbi = 1;
inline constexpr uint32_t Video = 3;
inline constexpr uint32_t Audio = 4;
inline constexpr uint32_t EncoderOutput = 5;
inline constexpr uint32_t VideoPort = 6;
inline constexpr uint32_t TransportStream = 7;
}  // namespace PinKind

// Base of every streaming pin (the KS pin's Context); the derived pin
// supplies every operation but the destructor.
class CCapturePinBase : public CDeviceBoundObject {
 public:
  static constexpr uint32_t kPageTableCapacity = 512;  // 8-byte entries in 4096 bytes
  static constexpr uint32_t kPageSize = 4096;

  explicit CCapturePinBase(uint32_t pinKind) : kind(pinKind) {}
  // Releases lock, dummy page and clock; clears the rest.
  ~CCapturePinBase() override;

  virtual NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) = 0;
  virtual NTSTATUS Close(PIRP irp) = 0;
  virtual NTSTATUS Acquire() = 0;
  virtual NTSTATUS Run(uint32_t inTransitionFlag) = 0;
  virtual NTSTATUS Pause(uint32_t inTransitionFlag) = 0;
  virtual NTSTATUS Stop() = 0;
  virtual NTSTATUS Process() = 0;

  // The first step of every derived Initialize: binds the pin, takes the
  // card's services, makes the lock and takes the dummy page.
  NTSTATUS Create(PKSPIN ksPin, PIRP irp);
  // Points all 512 entries of the spare page's table at the dummy page.
  DrvStatus BuildSparePageTable(CDmaPage* sparePage, CDmaPage* dummyPage, uint32_t frameSize);
  // One buffer of the stream pointer as a page table: one entry per 4 KB
  // page the buffer touches (entry 0 its first page), the dummy page after
  // the last; length (pages + 1) x 8. A buffer of more pages than the page
  // tables taken can hold (1024) is refused (9).
  DrvStatus MapStreamPointer(DmaBufferDescriptor* out, PKSSTREAM_POINTER streamPointer);
  // Releases the descriptor's page-table pages. 0.
  DrvStatus CompleteBuffer(DmaBufferDescriptor* descriptor, uint32_t completed);
  // The card left the bus. A buffer the stream handed back unfilled for it
  // (DmaBufferState::DeviceGone) completes empty with STATUS_DEVICE_REMOVED,
  // so a client waiting on the frame learns of the loss; false for any
  // other buffer, which is left to the caller.
  bool CompleteIfDeviceGone(DmaBufferDescriptor* descriptor);
  // Process's answer once the stream refuses buffers for the removal: the
  // frame at the leading edge completes the same way (the clone, if any,
  // and its page tables go first). STATUS_SUCCESS, so processing goes on to
  // the frames behind it.
  NTSTATUS FailLeadingDeviceGone(PKSSTREAM_POINTER leading, PKSSTREAM_POINTER clone,
                                 DmaBufferDescriptor* descriptor);
  // Process's answer to a frame at the leading edge that the channel could
  // not fill whole (shorter than a frame, or in more pieces than the page
  // tables hold): it goes back at once with no data, so it holds up none of
  // the frames behind it, and is counted in refusedCount. The clone, if
  // any, goes first. STATUS_SUCCESS, so processing goes on.
  NTSTATUS RefuseLeading(PKSSTREAM_POINTER leading, PKSSTREAM_POINTER clone);

  uint32_t inTransition = 0;
  uint32_t targetState = KSSTATE_STOP;
  uint32_t kind;
  PKSPIN pin = nullptr;
  COsServices* services = nullptr;
  COsSpinLock* lock = nullptr;
  CDmaPage* dummyPage = nullptr;
  CPinClock* clock = nullptr;
  CDmaStream* stream = nullptr;
  DmaStreamFormat format = {};
  uint32_t usageHeld = 0;
  uint32_t pageTableCapacity = kPageTableCapacity;
  uint32_t sequence = 0;
  uint32_t frameSize = 0;
  uint32_t counters[2] = {};  // the derived pins' own
  uint32_t refusedCount = 0;  // frames RefuseLeading sent back
};

// Streaming pins' shared dispatch routines.
NTSTATUS PinDispatchClose(PKSPIN pin, PIRP irp);
NTSTATUS PinDispatchProcess(PKSPIN pin);
NTSTATUS PinDispatchSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from);

// Steps other parts of the driver add to a pin's state change; each is
// skipped while not set: the front end's running-pin bookkeeping (the power
// record's TrackPin, with the calling process as the pin's identity) and the
// encoder filter's worker.
struct PinStateSteps {
  DrvStatus (*trackPin)(CFrontEndPower* power, PVOID process, uint32_t pinKind, uint32_t removing);
  NTSTATUS (*workerAddPin)(CEncoderWorker* worker, PKSPIN pin);
  NTSTATUS (*workerRemovePin)(CEncoderWorker* worker, PKSPIN pin);
};
extern PinStateSteps g_pinStateSteps;

// The per-front-end state-change lock: every pin state change of a front end
// (and the encoder worker's restart) holds it. Taking it waits in 75 ms
// sleeps until it is free; only the holder frees it.
class CFrontEndStateLock {
 public:
  static constexpr uint32_t kPollMs = 75;
  CFrontEndStateLock(FrontEndRecord* frontEnd, COsServices* services);
  ~CFrontEndStateLock();
  CFrontEndStateLock(const CFrontEndStateLock&) = delete;
  CFrontEndStateLock& operator=(const CFrontEndStateLock&) = delete;

  bool Held() const { return held_; }

 private:
  FrontEndRecord* frontEnd_;
  bool held_ = false;
};

// A CPinClock over the pin's reference clock (state 12 while the client
// assigned none, 9 without a pin); null when no memory.
CPinClock* CreatePinClock(PKSPIN pin);
