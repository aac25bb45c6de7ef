// Interrupt lines, interrupt objects and their delivery rules.
#include <algorithm>

#include "platform/kernel/world_internal.h"

using namespace ki;

struct HwInterruptLine {
  uint32_t vector;
  HwInterruptMode mode;
  bool asserted;  // level: line state; edge: one latched interrupt
  bool masked;    // level line that an ISR could not quiet, until deasserted
  // Interrupts in connect order; delivery offers the interrupt to each in turn until one claims
  // it.
  std::vector<KINTERRUPT*> connected;
};

struct KINTERRUPT {
  HwInterruptLine* line;
  PKSERVICE_ROUTINE routine;
  PVOID context;
  KIRQL irql;
  KIRQL synchronizeIrql;
  KINTERRUPT_MODE mode;
  // Points at the caller's spin lock, or at ownLock when none was passed.
  PKSPIN_LOCK lock;
  KSPIN_LOCK ownLock;
  // The thread holding the interrupt lock (through KeSynchronizeExecution,
  // KeAcquireInterruptSpinLock, or running the ISR), and how deep.
  ki::ThreadRec* holder = nullptr;
  int depth = 0;
  // Limits the held-lock report in delivery to once per hold; cleared when the last release drops
  // depth to 0.
  bool heldReported = false;
};

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------
HwInterruptLine* HwCreateInterruptLine(HwInterruptMode mode) {
  World& w = W();
  // Vectors come from a counter, so each line gets its own key in w.lines.
  auto* line = new HwInterruptLine{w.nextVector++, mode, false, false, {}};
  w.lines.emplace(line->vector, line);
  return line;
}

void HwDestroyInterruptLine(HwInterruptLine* line) {
  if (line == nullptr) return;
  World& w = W();
  if (!line->connected.empty()) Error("interrupt line destroyed while an interrupt is connected to it");
  // The error is reported but teardown goes on; clearing each interrupt's line pointer makes a
  // later IoDisconnectInterrupt skip the freed line.
  for (KINTERRUPT* i : line->connected) i->line = nullptr;
  w.lines.erase(line->vector);
  delete line;
}

uint32_t HwInterruptVector(const HwInterruptLine* line) {
  return line->vector;
}

void HwAssertInterrupt(HwInterruptLine* line) {
  if (line == nullptr) return;
  line->asserted = true;
  // The line is asserted even when the error is reported.
  if (line->mode == HwInterruptMode::Edge) Error("HwAssertInterrupt on an edge-triggered line");
}

void HwDeassertInterrupt(HwInterruptLine* line) {
  if (line == nullptr) return;
  line->asserted = false;
  // Clearing masked lets a level line that delivery gave up on be delivered again after its next
  // assertion.
  line->masked = false;
}

void HwPulseInterrupt(HwInterruptLine* line) {
  if (line == nullptr) return;
  if (line->mode == HwInterruptMode::Level) {
    Error("HwPulseInterrupt on a level-triggered line");
    return;
  }
  line->asserted = true;
}

void ki::ReleaseAllInterrupts() {
  World& w = W();
  for (auto& [vector, line] : w.lines) {
    // Interrupt objects still connected are freed along with their lines.
    for (KINTERRUPT* i : line->connected) delete i;
    delete line;
  }
  w.lines.clear();
}

// Runs the ISRs of every pending line whose level is above the caller's IRQL.
void ki::DeliverInterrupts() {
  World& w = W();
  // Reentrancy guard: code that an ISR calls cannot start a nested delivery pass.
  if (w.deliveringInterrupts || w.lines.empty()) return;
  ThreadRec* self = Self();
  w.deliveringInterrupts = true;
  for (auto& [vector, line] : w.lines) {
    if (!line->asserted || line->masked || line->connected.empty()) continue;
    // The first connected interrupt's level decides for the whole line.
    KIRQL irql = line->connected.front()->irql;
    // A pending line at or below the caller's level stays asserted and is taken on a later pass at
    // a lower level.
    if (self->irql >= irql) continue;
    KIRQL old = self->irql;
    self->irql = irql;
    // The lock's holder lowered its level: a processor would spin here for
    // ever. Reported once; the interrupt waits until the lock is free.
    bool lockHeld = false;
    for (KINTERRUPT* i : line->connected) {
      if (i->holder == nullptr) continue;
      lockHeld = true;
      if (!i->heldReported)
        Error("ISR for vector " + std::to_string(vector) + " while its interrupt lock is held");
      i->heldReported = true;
    }
    if (lockHeld) continue;
    bool claimed = false;
    for (KINTERRUPT* i : line->connected) {
      Trace("ISR for vector " + std::to_string(vector));
      // Each ISR runs as the holder of its interrupt's lock, so an ISR that takes that lock again
      // hits the nested-acquisition error.
      ++self->spinLocksHeld;
      i->holder = self;
      ++i->depth;
      claimed = i->routine(i, i->context) != FALSE;
      if (--i->depth == 0) i->holder = nullptr;
      --self->spinLocksHeld;
      if (claimed) break;
    }
    self->irql = old;
    // An edge is consumed after one pass, whether claimed or not. A level line still asserted
    // afterwards was quieted by no ISR, so it is masked until HwDeassertInterrupt, which stops it
    // from repeating on every pass.
    if (line->mode == HwInterruptMode::Edge) {
      line->asserted = false;
    } else if (line->asserted) {
      Error(claimed ? "ISR for vector " + std::to_string(vector) +
                          " claimed a level interrupt but left the line asserted"
                    : "level interrupt on vector " + std::to_string(vector) + " claimed by no ISR");
      line->masked = true;
    }
  }
  w.deliveringInterrupts = false;
}

// ---------------------------------------------------------------------------
// Interrupt objects
// ---------------------------------------------------------------------------
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine,
                            PVOID serviceContext, PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql,
                            KIRQL synchronizeIrql, KINTERRUPT_MODE interruptMode, BOOLEAN shareVector,
                            KAFFINITY, BOOLEAN) {
  Enter();
  World& w = W();
  // Reported, but the connection still goes ahead.
  if (Self()->irql != PASSIVE_LEVEL) Error("IoConnectInterrupt above PASSIVE_LEVEL");
  if (interruptObject == nullptr || serviceRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  auto it = w.lines.find(vector);
  // The level must be above DISPATCH_LEVEL and the synchronize level not below it; an unknown
  // vector fails.
  if (it == w.lines.end() || irql <= DISPATCH_LEVEL || synchronizeIrql < irql)
    return STATUS_INVALID_PARAMETER;
  HwInterruptLine* line = it->second;
  // A second interrupt on a line needs shareVector.
  if (!line->connected.empty() && !shareVector) return STATUS_INVALID_PARAMETER;
  if ((interruptMode == Latched) != (line->mode == HwInterruptMode::Edge)) {
    Error("IoConnectInterrupt mode does not match the line's trigger mode");
  }
  auto* i =
      new KINTERRUPT{line, serviceRoutine, serviceContext, irql, synchronizeIrql, interruptMode, spinLock, 0};
  if (i->lock == nullptr) i->lock = &i->ownLock;
  line->connected.push_back(i);
  *interruptObject = i;
  return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject) {
  Enter();
  if (interruptObject == nullptr) return;
  if (HwInterruptLine* line = interruptObject->line) {
    auto& c = line->connected;
    c.erase(std::remove(c.begin(), c.end(), interruptObject), c.end());
  }
  delete interruptObject;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  KIRQL old = KeAcquireInterruptSpinLock(interrupt);
  BOOLEAN result = routine(context);
  // The release is a switch point, so another thread may run before the routine's result is
  // returned.
  KeReleaseInterruptSpinLock(interrupt, old);
  return result;
}

// With one CPU, running at the interrupt's level keeps its ISR out; the lock
// is still counted so that blocking while holding it is reported.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt) {
  Enter();
  ThreadRec* self = Self();
  // The error is reported, but the acquisition still proceeds: depth rises, so each paired release
  // unwinds one level.
  if (interrupt->holder == self) {
    // A processor spinning on a lock it holds itself.
    Error(
        "nested interrupt-lock acquisition: KeSynchronizeExecution or KeAcquireInterruptSpinLock on an "
        "interrupt whose lock this thread already holds (in a synchronised routine or the ISR)");
  }
  interrupt->holder = self;
  ++interrupt->depth;
  KIRQL old = self->irql;
  // Never lowers the level: a caller already above the synchronize level stays where it is.
  self->irql = std::max(old, interrupt->synchronizeIrql);
  ++self->spinLocksHeld;
  return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql) {
  Enter();
  ThreadRec* self = Self();
  // The depth > 0 check keeps an unmatched release from driving depth negative; holder and report
  // flag clear only on the last release.
  if (interrupt->depth > 0 && --interrupt->depth == 0) {
    interrupt->holder = nullptr;
    interrupt->heldReported = false;
  }
  --self->spinLocksHeld;
  self->irql = oldIrql;
  // Another thread may run once the lock is released.
  SwitchPoint();
  Checkpoint();
}
