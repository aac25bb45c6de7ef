// Kernel streaming: frames (stream requests with their locked pages,
// system view and mappings), the leading edge and its clones, and completion
// in arrival order once a frame is passed and no clone holds it.
#include <cstring>

#include "platform/ks/ks_internal.h"

using namespace ksi;

namespace {

// Gets the StreamPointer behind a KSSTREAM_POINTER, checked against the stream-pointer type.
// Callers treat null as "not a stream pointer".
StreamPointer* PointerOf(PKSSTREAM_POINTER pointer) {
  return OwnerOf<StreamPointer>(pointer, kStreamPointerType);
}

// Points `sp` at the start of `frame` (or at nothing).
void Aim(StreamPointer* sp, Frame* frame) {
  sp->frame = frame;
  KSSTREAM_POINTER& p = sp->shell.object;
  p.StreamHeader = frame != nullptr ? frame->header : nullptr;
  KSSTREAM_POINTER_OFFSET offset{};
  if (frame != nullptr) {
    if (frame->mappings != nullptr) {
      offset.Mappings = reinterpret_cast<PKSMAPPING>(frame->mappings);
      // With mappings, Count and Remaining are in mapping entries, not bytes.
      offset.Count = offset.Remaining = frame->mappingCount;
    } else {
      offset.Data = frame->systemData;
      // Input pins expose the DataUsed bytes the client supplied. Output pins expose the whole
      // FrameExtent to fill.
      offset.Count = offset.Remaining = sp->pin->shell.object.DataFlow == KSPIN_DATAFLOW_IN
                                            ? frame->header->DataUsed
                                            : frame->header->FrameExtent;
    }
  }
  // Only the offset for the pin's direction is filled in. p.Offset points into this same struct,
  // so every copy of the struct must re-point it.
  p.OffsetIn = KSSTREAM_POINTER_OFFSET{};
  p.OffsetOut = KSSTREAM_POINTER_OFFSET{};
  if (sp->pin->shell.object.DataFlow == KSPIN_DATAFLOW_IN) {
    p.OffsetIn = offset;
    p.Offset = &p.OffsetIn;
  } else {
    p.OffsetOut = offset;
    p.Offset = &p.OffsetOut;
  }
}

// The first frame after `after` (or the first of all) that still waits for
// the leading edge. Under the queue lock.
Frame* NextWaiting(Pin* pin, Frame* after) {
  // Walks the frames in arrival order; `seen` flips when it meets `after`, so only frames behind
  // it qualify. If `after` is not in the list, nothing is found.
  bool seen = after == nullptr;
  for (Frame* f : pin->frames) {
    if (!seen) {
      seen = f == after;
      continue;
    }
    if (!f->passed && !f->flushed) return f;
  }
  return nullptr;
}

// Completes one frame's IRP after releasing its user mapping, mapping array and MDL. A flushed
// frame completes as STATUS_CANCELLED whatever status the driver set. Information is the header
// size on success, 0 otherwise.
void FinishFrame(Frame* frame) {
  PIRP irp = frame->irp;
  const NTSTATUS status = frame->flushed ? STATUS_CANCELLED : frame->status;
  if (frame->pages != nullptr) HwUnmapUserPages(frame->pages);
  if (frame->mappings != nullptr) ExFreePoolWithTag(frame->mappings, kTagMappings);
  if (frame->mdl != nullptr) {
    MmUnlockPages(frame->mdl);
    IoFreeMdl(frame->mdl);
  }
  // The caller's header gets what the driver wrote, with its own data
  // address back.
  PVOID userData = frame->clientHeader->Data;
  // The whole header the driver saw is copied back, then Data is reset to the client's own
  // address.
  std::memcpy(frame->clientHeader, frame->header, frame->headerSize);
  frame->clientHeader->Data = userData;
  // Kept because the frame is freed before the IRP completes.
  const ULONG headerSize = frame->headerSize;
  ExFreePoolWithTag(frame->header, kTagHeader);
  --Live().frames;
  PoolDelete(frame, kTagFrame);
  CompleteIrp(irp, status, status == STATUS_SUCCESS ? headerSize : 0);
}

// Cuts a locked user buffer into bus-address pieces for a pin that generates mappings. It fails
// when the device has no DMA adapter.
NTSTATUS BuildMappings(Pin* pin, Frame* frame, PVOID userData, ULONG extent) {
  Device* device = pin->filter->factory->device;
  if (device->adapter == nullptr) {
    KernelReportError(
        "kernel streaming: a pin generating mappings on a device with no DMA adapter registered");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  frame->pages = HwMapUserPages(userData, extent, ContiguousMappings());
  if (frame->pages == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Runs of adjacent bus addresses, then cut into pieces of at most the
  // device's largest mapping.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  // Only the first page can start mid-page. For example, with 4096-byte pages, data at page offset
  // 256 and an extent of 8192 covers 3840, 4096 and 256 bytes of three pages. Pages whose bus
  // addresses are adjacent merge into one run.
  const uint64_t first = reinterpret_cast<uint64_t>(userData) & (PAGE_SIZE - 1);
  uint64_t left = extent;
  for (size_t i = 0; left > 0; ++i) {
    uint64_t start = HwUserPageBusAddress(frame->pages, i) + (i == 0 ? first : 0);
    uint64_t room = PAGE_SIZE - (i == 0 ? first : 0);
    uint64_t bytes = left < room ? left : room;
    if (!runs.empty() && runs.back().first + runs.back().second == start) {
      runs.back().second += bytes;
    } else {
      runs.emplace_back(start, bytes);
    }
    left -= bytes;
  }
  // A maxMappingBytes of 0 means runs are not cut.
  const uint64_t largest = device->maxMappingBytes != 0 ? device->maxMappingBytes : ~uint64_t(0);
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (auto [start, bytes] : runs) {
    while (bytes > 0) {
      uint64_t n = bytes < largest ? bytes : largest;
      pieces.emplace_back(start, n);
      start += n;
      bytes -= n;
    }
  }
  // Entries are mappingStride bytes apart, not sizeof(KSMAPPING). The array is zeroed so every
  // field but the address and byte count is 0.
  const ULONG stride = device->mappingStride;
  frame->mappings =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, pieces.size() * size_t(stride), kTagMappings));
  if (frame->mappings == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(frame->mappings, 0, pieces.size() * size_t(stride));
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto* m = reinterpret_cast<PKSMAPPING>(frame->mappings + i * stride);
    m->PhysicalAddress.QuadPart = static_cast<LONGLONG>(pieces[i].first);
    m->ByteCount = static_cast<ULONG>(pieces[i].second);
  }
  frame->mappingCount = static_cast<ULONG>(pieces.size());
  return STATUS_SUCCESS;
}

// Frees a frame that never got queued. Unlike FinishFrame it completes no IRP and allows a missing
// header. It unlocks the MDL only if probing got as far as locking its pages.
void DiscardFrame(Frame* frame) {
  if (frame->pages != nullptr) HwUnmapUserPages(frame->pages);
  if (frame->mappings != nullptr) ExFreePoolWithTag(frame->mappings, kTagMappings);
  if (frame->mdl != nullptr) {
    if (frame->mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(frame->mdl);
    IoFreeMdl(frame->mdl);
  }
  if (frame->header != nullptr) ExFreePoolWithTag(frame->header, kTagHeader);
  --Live().frames;
  PoolDelete(frame, kTagFrame);
}

}  // namespace

namespace ksi {

// Checks a stream IRP against the pin and the size rules, then copies its header and locks its
// data pages into a Frame. The frame is queued and STATUS_PENDING is returned. Any earlier return
// gives the error status with nothing queued.
NTSTATUS QueueStream(Pin* pin, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const KSPIN& ks = pin->shell.object;
  const bool reading = stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_READ_STREAM;
  if (ks.Descriptor->Flags & KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT) return STATUS_INVALID_DEVICE_REQUEST;
  // Reads are accepted only on output pins and writes only on input pins.
  if (reading != (ks.DataFlow == KSPIN_DATAFLOW_OUT)) return STATUS_INVALID_DEVICE_REQUEST;
  if (ks.DeviceState == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG least = ks.StreamHeaderSize != 0 ? ks.StreamHeaderSize : ULONG(sizeof(KSSTREAM_HEADER));
  auto* clientHeader = static_cast<PKSSTREAM_HEADER>(irp->UserBuffer);
  if (clientHeader == nullptr || length < sizeof(KSSTREAM_HEADER) || length < least)
    return STATUS_INVALID_BUFFER_SIZE;
  try {
    if (irp->RequestorMode == UserMode) ProbeForWrite(clientHeader, length, 8);
  } catch (const KernelException& e) {
    return e.status;
  }
  // One header per request: its Size must equal the output length exactly.
  if (clientHeader->Size != length) return STATUS_INVALID_BUFFER_SIZE;
  if (clientHeader->DataUsed > clientHeader->FrameExtent) return STATUS_INVALID_PARAMETER;
  if (clientHeader->FrameExtent != 0 && clientHeader->Data == nullptr) return STATUS_INVALID_PARAMETER;

  Frame* frame = PoolNew<Frame>(kTagFrame);
  if (frame == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ++Live().frames;
  frame->pin = pin;
  frame->irp = irp;
  frame->clientHeader = clientHeader;
  frame->headerSize = length;
  frame->header = static_cast<PKSSTREAM_HEADER>(ExAllocatePoolWithTag(NonPagedPool, length, kTagHeader));
  if (frame->header == nullptr) {
    DiscardFrame(frame);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The driver works on this nonpaged copy. The client's header is rewritten only when the frame
  // finishes.
  std::memcpy(frame->header, clientHeader, length);
  const ULONG extent = frame->header->FrameExtent;
  PVOID userData = frame->header->Data;
  if (extent != 0) {
    frame->mdl = IoAllocateMdl(userData, extent, FALSE, FALSE, nullptr);
    if (frame->mdl == nullptr) {
      DiscardFrame(frame);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    try {
      // On a read the device writes into the client's buffer, hence IoWriteAccess. A failed probe
      // throws the status to return.
      MmProbeAndLockPages(frame->mdl, irp->RequestorMode, reading ? IoWriteAccess : IoReadAccess);
    } catch (const KernelException& e) {
      DiscardFrame(frame);
      return e.status;
    }
    // The pages stay locked while the frame is out. The driver reaches the
    // bytes at the client's own address: every process shares one address
    // space here, and a second view per frame would cost two system calls
    // (and a TLB shoot-down) for nothing the driver could tell apart.
    frame->systemData = static_cast<PUCHAR>(userData);
    frame->header->Data = frame->systemData;
    if (ks.Descriptor->Flags & KSPIN_FLAG_GENERATE_MAPPINGS) {
      NTSTATUS status = BuildMappings(pin, frame, userData, extent);
      if (!NT_SUCCESS(status)) {
        DiscardFrame(frame);
        return status;
      }
    }
  }
  // Marked pending before the frame becomes visible, since once queued it may be completed on the
  // other processor.
  IoMarkIrpPending(irp);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  pin->frames.push_back(frame);
  // The leading edge otherwise moves only by advancing. It is aimed here only when it has run out
  // of frames.
  if (pin->leading->frame == nullptr) Aim(pin->leading, frame);
  KeReleaseSpinLock(&pin->queueLock, old);
  if (!(ks.Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)) {
    KsPinAttemptProcessing(&pin->shell.object,
                           (ks.Descriptor->Flags & KSPIN_FLAG_ASYNCHRONOUS_PROCESSING) != 0);
  }
  return STATUS_PENDING;
}

// Completes frames from the front only, in arrival order. It stops at the first frame that is
// neither passed nor flushed, or that a clone still references, so later finished frames wait
// behind it. IRPs complete after the lock is dropped.
void ReleaseFinishedFrames(Pin* pin) {
  std::vector<Frame*> done;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  while (!pin->frames.empty()) {
    Frame* f = pin->frames.front();
    if ((!f->passed && !f->flushed) || f->references != 0) break;
    pin->frames.pop_front();
    done.push_back(f);
  }
  KeReleaseSpinLock(&pin->queueLock, old);
  for (Frame* f : done) FinishFrame(f);
}

// Every frame not yet passed becomes flushed and completes as cancelled, and the leading edge is
// left empty. Passed frames that clones still hold wait for those clones.
void FlushFrames(Pin* pin) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  for (Frame* f : pin->frames) {
    if (!f->passed) f->flushed = true;
  }
  Aim(pin->leading, nullptr);
  KeReleaseSpinLock(&pin->queueLock, old);
  ReleaseFinishedFrames(pin);
}

}  // namespace ksi

// ---------------------------------------------------------------------------
// Stream pointers. Each call is a point where two processors meet (a switch
// of the two-processor mode, KernelSwitchPoint): a pin's processing and its
// DPCs or state changes on the other processor reach the queue here.
// ---------------------------------------------------------------------------
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN pin, KSSTREAM_POINTER_STATE) {
  KernelSwitchPoint();
  Pin* p = OwnerOf<Pin>(pin, KsObjectTypePin);
  // Null when the edge has no frame, meaning no data is waiting.
  if (p == nullptr || p->leading->frame == nullptr) return nullptr;
  return &p->leading->shell.object;
}

// The clone and contextSize bytes of zeroed context share one allocation, with the context right
// after the StreamPointer. The clone holds a reference on its frame, keeping that frame from
// completing until the clone moves on or is deleted.
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER streamPointer, PFNKSSTREAMPOINTER, ULONG contextSize,
                              PKSSTREAM_POINTER* cloneStreamPointer) {
  KernelSwitchPoint();
  StreamPointer* source = PointerOf(streamPointer);
  if (source == nullptr || cloneStreamPointer == nullptr || source->frame == nullptr)
    return STATUS_INVALID_PARAMETER;
  *cloneStreamPointer = nullptr;
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(StreamPointer) + contextSize, kTagPointer);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* clone = new (memory) StreamPointer();
  ++Live().pointers;
  Pin* pin = source->pin;
  clone->shell.header = {kMagic, kStreamPointerType, clone};
  clone->pin = pin;
  clone->contextSize = contextSize;
  KSSTREAM_POINTER& c = clone->shell.object;
  // Copies the source's header pointer and offsets. Offset is re-pointed below, since the copied
  // one points into the source.
  c = streamPointer[0];
  c.Context = contextSize != 0 ? static_cast<PUCHAR>(memory) + sizeof(StreamPointer) : nullptr;
  if (contextSize != 0) std::memset(static_cast<PUCHAR>(memory) + sizeof(StreamPointer), 0, contextSize);
  c.Offset = pin->shell.object.DataFlow == KSPIN_DATAFLOW_IN ? &c.OffsetIn : &c.OffsetOut;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  clone->frame = source->frame;
  ++clone->frame->references;
  pin->clones.push_back(clone);
  KeReleaseSpinLock(&pin->queueLock, old);
  *cloneStreamPointer = &c;
  return STATUS_SUCCESS;
}

// The leading edge marks its frame passed and moves to the next waiting frame, or to nothing. A
// clone moves only when there is a next frame, carrying its reference along. With no next frame
// the result is STATUS_DEVICE_NOT_READY.
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER streamPointer) {
  KernelSwitchPoint();
  StreamPointer* sp = PointerOf(streamPointer);
  if (sp == nullptr || sp->frame == nullptr) return STATUS_INVALID_PARAMETER;
  Pin* pin = sp->pin;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  Frame* current = sp->frame;
  Frame* next = NextWaiting(pin, current);
  if (sp->leading) {
    current->passed = true;
    ++pin->advances;
    Aim(sp, next);
  } else if (next != nullptr) {
    --current->references;
    ++next->references;
    Aim(sp, next);
  }
  KeReleaseSpinLock(&pin->queueLock, old);
  // Passing a frame or dropping a reference may let front frames complete.
  ReleaseFinishedFrames(pin);
  return next != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

// Consumes inUsed and outUsed from both offsets. For example, Remaining 4096 with 1000 used leaves
// 3096 and moves Data 1000 bytes. With mappings, each used entry moves Mappings by one stride. An
// empty offset in the pin's direction, or eject, advances to the next frame.
NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER streamPointer, ULONG inUsed, ULONG outUsed,
                                       BOOLEAN eject) {
  KernelSwitchPoint();
  StreamPointer* sp = PointerOf(streamPointer);
  if (sp == nullptr || sp->frame == nullptr) return STATUS_INVALID_PARAMETER;
  KSSTREAM_POINTER& p = sp->shell.object;
  const bool mapped = sp->frame->mappings != nullptr;
  const ULONG stride = sp->pin->filter->factory->device->mappingStride;
  for (auto [offset, used] : {std::pair{&p.OffsetIn, inUsed}, std::pair{&p.OffsetOut, outUsed}}) {
    if (used > offset->Remaining) return STATUS_INVALID_PARAMETER;
    offset->Remaining -= used;
    if (mapped) {
      offset->Mappings =
          reinterpret_cast<PKSMAPPING>(reinterpret_cast<PUCHAR>(offset->Mappings) + size_t(used) * stride);
    } else if (offset->Data != nullptr) {
      offset->Data += used;
    }
  }
  if (eject || p.Offset->Remaining == 0) return KsStreamPointerAdvance(streamPointer);
  return STATUS_SUCCESS;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER streamPointer, BOOLEAN eject) {
  KernelSwitchPoint();
  // Pages stay locked for the frame's whole life, so unlock does nothing unless it ejects.
  if (eject) KsStreamPointerAdvance(streamPointer);
}

NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER streamPointer) {
  KernelSwitchPoint();
  StreamPointer* sp = PointerOf(streamPointer);
  // Succeeds whenever the pointer is on a frame; QueueStream already locked its pages.
  return sp != nullptr && sp->frame != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

NTSTATUS KsStreamPointerSetStatusCode(PKSSTREAM_POINTER streamPointer, NTSTATUS status) {
  KernelSwitchPoint();
  StreamPointer* sp = PointerOf(streamPointer);
  if (sp == nullptr || sp->frame == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&sp->pin->queueLock);
  // Only the first failure is kept. Later statuses do not overwrite an error.
  if (NT_SUCCESS(sp->frame->status)) sp->frame->status = status;
  KeReleaseSpinLock(&sp->pin->queueLock, old);
  return STATUS_SUCCESS;
}

// Refuses anything that is not a stream pointer, and refuses the leading edge. It drops the frame
// reference, unlinks the clone, clears its magic and frees it, then lets front frames complete.
void KsStreamPointerDelete(PKSSTREAM_POINTER streamPointer) {
  KernelSwitchPoint();
  StreamPointer* sp = PointerOf(streamPointer);
  if (sp == nullptr) {
    KernelReportError("KsStreamPointerDelete of something that is not a stream pointer");
    return;
  }
  if (sp->leading) {
    KernelReportError("KsStreamPointerDelete of a pin's leading edge");
    return;
  }
  Pin* pin = sp->pin;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&pin->queueLock);
  if (sp->frame != nullptr) --sp->frame->references;
  for (auto it = pin->clones.begin(); it != pin->clones.end(); ++it) {
    if (*it == sp) {
      pin->clones.erase(it);
      break;
    }
  }
  KeReleaseSpinLock(&pin->queueLock, old);
  sp->shell.header.magic = 0;
  sp->~StreamPointer();
  --Live().pointers;
  ExFreePoolWithTag(sp, kTagPointer);
  ReleaseFinishedFrames(pin);
}
