// Interlocked operations: what each returns and leaves, and on two
// processors the points where they meet.
#include "platform/kernel/interlocked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/kernel/hw_hooks.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world_ext.h"

namespace interlocked_test {

using namespace kernel_test;

// ---------------------------------------------------------------------------
// Results (no machine: driver code under a plain unit test calls them too)
// ---------------------------------------------------------------------------
struct LongCase {
  const char* name;
  LONG before;
  std::function<LONG(LONG volatile*)> operation;
  LONG returned;
  LONG after;
};

// Table-driven: each case runs its operation once on a fresh variable, then checks both the
// returned value and what the variable now holds.
TEST(InterlockedResults, EachReturnsWhatItsContractSaysAndLeavesTheNewValue) {
  const LongCase cases[] = {
      {"increment returns the new value", 41, [](LONG volatile* v) { return InterlockedIncrement(v); }, 42,
       42},
      {"increment wraps", INT32_MAX, [](LONG volatile* v) { return InterlockedIncrement(v); }, INT32_MIN,
       INT32_MIN},
      {"decrement returns the new value", 1, [](LONG volatile* v) { return InterlockedDecrement(v); }, 0, 0},
      {"decrement below zero", 0, [](LONG volatile* v) { return InterlockedDecrement(v); }, -1, -1},
      {"decrement wraps", INT32_MIN, [](LONG volatile* v) { return InterlockedDecrement(v); }, INT32_MAX,
       INT32_MAX},
      {"exchange returns the old value", 7, [](LONG volatile* v) { return InterlockedExchange(v, -3); }, 7,
       -3},
      {"exchange-add returns the old value", 10,
       [](LONG volatile* v) { return InterlockedExchangeAdd(v, -4); }, 10, 6},
      {"or returns the old value", 0x0F, [](LONG volatile* v) { return InterlockedOr(v, 0x30); }, 0x0F, 0x3F},
      {"or of the sign bit", 1, [](LONG volatile* v) { return InterlockedOr(v, INT32_MIN); }, 1,
       INT32_MIN | 1},
      {"and returns the old value", 0x3F, [](LONG volatile* v) { return InterlockedAnd(v, ~0x0F); }, 0x3F,
       0x30},
      {"compare-exchange that matches", 5,
       [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 5); }, 5, 9},
      {"compare-exchange that does not", 6,
       [](LONG volatile* v) { return InterlockedCompareExchange(v, 9, 5); }, 6, 6},
      {"compare-exchange to the same value", 5,
       [](LONG volatile* v) { return InterlockedCompareExchange(v, 5, 5); }, 5, 5},
      {"read no fence", -8, [](LONG volatile* v) { return ReadNoFence(v); }, -8, -8},
      {"read acquire", 8, [](LONG volatile* v) { return ReadAcquire(v); }, 8, 8},
      {"write no fence", 1, [](LONG volatile* v) { return WriteNoFence(v, 2), LONG{0}; }, 0, 2},
      {"write release", 1, [](LONG volatile* v) { return WriteRelease(v, 3), LONG{0}; }, 0, 3},
  };
  for (const LongCase& c : cases) {
    // A fresh local for each case, so no case starts from what an earlier one left.
    LONG volatile value = c.before;
    EXPECT_EQ(c.operation(&value), c.returned) << c.name;
    // Reads back through ReadNoFence, so every case also exercises that accessor.
    EXPECT_EQ(ReadNoFence(&value), c.after) << c.name;
  }

  // 2^32 - 1 = 4294967295: the increment must carry into bit 32 and give 4294967296, which a
  // 32-bit operation could not.
  LONG64 volatile count = (LONG64{1} << 32) - 1;
  EXPECT_EQ(InterlockedIncrement64(&count), LONG64{1} << 32);
  WriteNoFence64(&count, INT64_MAX);
  // Like the 32-bit forms, the 64-bit increment wraps from INT64_MAX to INT64_MIN.
  EXPECT_EQ(InterlockedIncrement64(&count), INT64_MIN);
  WriteNoFence64(&count, -2);
  EXPECT_EQ(ReadNoFence64(&count), -2);

  int a = 0, b = 0;
  PVOID volatile pointer = &a;
  EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
  // The comparand &a does not match the current &b: the call returns &b and stores nothing.
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, nullptr, &a), &b) << "no match, nothing stored";
  EXPECT_EQ(ReadPointerNoFence(&pointer), &b);
  // It returns &b whether or not it stores, so a caller can tell a match only by comparing the
  // result with the comparand; here nullptr is stored.
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, nullptr, &b), &b) << "a match";
  EXPECT_EQ(ReadPointerAcquire(&pointer), nullptr);
  WritePointerNoFence(&pointer, &a);
  EXPECT_EQ(ReadPointerNoFence(&pointer), &a);
  WritePointerRelease(&pointer, &b);
  EXPECT_EQ(ReadPointerAcquire(&pointer), &b);
}

// ---------------------------------------------------------------------------
// Two processors
// ---------------------------------------------------------------------------
class InterlockedTest : public RestartableKernelTest {};

// Two threads each set fifteen bits of one word of their own. The word's
// only switch points are the interlocked operations themselves.
struct Bits {
  // Starts at 0; each thread ORs in only its own fifteen bits.
  LONG volatile word = 0;
  // Counts failed compare-exchanges; only SetBitsByCompareExchange increments it.
  LONG volatile retries = 0;
};

struct BitsArgs {
  Bits* bits;
  // The low thread sets bits 0 to 14 and the high thread bits 16 to 30. Bits 15 and 31 stay clear,
  // so the word never turns negative.
  int first;  // bits first..first+14
};

// Check-then-act: reads the word, then exchanges in what it computed. Another
// processor setting a bit in between loses that bit.
void SetBitsByExchange(PVOID context) {
  auto* args = static_cast<BitsArgs*>(context);
  for (int bit = args->first; bit < args->first + 15; ++bit) {
    // A plain load, not a switch point. With two processors the scheduler may switch just before
    // the exchange below, and the other thread's bit then falls between this read and the write
    // that overwrites it.
    const LONG seen = ReadNoFence(&args->bits->word);
    InterlockedExchange(&args->bits->word, seen | LONG{1} << bit);
  }
}

// The same made sound: the exchange happens only if nothing changed since
// the read, else it reads again.
void SetBitsByCompareExchange(PVOID context) {
  auto* args = static_cast<BitsArgs*>(context);
  for (int bit = args->first; bit < args->first + 15; ++bit) {
    for (;;) {
      const LONG seen = ReadNoFence(&args->bits->word);
      // The store happens only if the word still equals seen. Example: seen is 0x1 and the other
      // thread has made the word 0x10001; the call returns 0x10001, stores nothing, and the loop
      // reads again.
      if (InterlockedCompareExchange(&args->bits->word, seen | LONG{1} << bit, seen) == seen) break;
      InterlockedIncrement(&args->bits->retries);
    }
  }
}

// 0x7FFF is bits 0 to 14, and shifted by 16 it is bits 16 to 30; together 0x7FFF7FFF.
constexpr LONG kAllBits = 0x7FFF | 0x7FFF << 16;

Bits SetBitsRace(PKSTART_ROUTINE routine) {
  // Both threads write into this local through their args; both joins finish before it is copied
  // out.
  Bits bits;
  BitsArgs low{&bits, 0}, high{&bits, 16};
  PKTHREAD a = StartThread(routine, &low);
  PKTHREAD b = StartThread(routine, &high);
  Join(a);
  Join(b);
  return bits;
}

TEST_F(InterlockedTest, ACheckThenActOnAnInterlockedWordLosesABitUnderSomeSeedOnTwoProcessorsAndReplays) {
  // On one processor an interlocked operation is not a switch point, and the loop has no other
  // switch point, so each read and its exchange run back to back and no seed loses a bit.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Restart(seed, 1);
    EXPECT_EQ(SetBitsRace(SetBitsByExchange).word, kAllBits) << "one processor, seed " << seed;
  }
  std::optional<uint64_t> losing;
  LONG lostTo = 0;
  KernelSchedule schedule;
  // Stops at the first losing seed and records its word and schedule for the replay below.
  for (uint64_t seed = 1; seed <= 20 && !losing; ++seed) {
    Restart(seed, 2);
    const LONG word = SetBitsRace(SetBitsByExchange).word;
    // Lost bits aside, no bit outside kAllBits may appear, since each thread only ORs in bits it
    // owns.
    EXPECT_EQ(word & ~kAllBits, 0);
    if (word != kAllBits) {
      losing = seed;
      lostTo = word;
      schedule = KernelCurrentSchedule();
    }
  }
  ASSERT_TRUE(losing) << "no seed of 20 switched between a read and its exchange";
  // Replaying the losing seed must lose the same bits and draw the same schedule, which the digest
  // comparison checks.
  Restart(*losing, 2);
  EXPECT_EQ(SetBitsRace(SetBitsByExchange).word, lostTo);
  EXPECT_EQ(KernelCurrentSchedule().digest, schedule.digest);
}

TEST_F(InterlockedTest, ACompareExchangeLoopNeverLosesABitThoughItRetriesOnTwoProcessors) {
  // Summed over all seeds: the word must be whole under every seed, and at least one retry must
  // show that the threads did collide.
  LONG retries = 0;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Restart(seed, 2);
    const Bits bits = SetBitsRace(SetBitsByCompareExchange);
    EXPECT_EQ(bits.word, kAllBits) << "seed " << seed;
    retries += bits.retries;
  }
  EXPECT_GT(retries, 0) << "no seed made the two threads meet";
}

// Where the stand-in never switches, an interlocked operation does not
// either: no scheduler choice is drawn however ready another thread is.
struct Quiet {
  // Set through InterlockedExchange at the end of each round to let KeepReady return.
  LONG volatile stop = 0;
  // Every ChoicesAcross call and the host thread increment it.
  LONG volatile value = 0;
  HwInterruptLine* line = nullptr;
  uint64_t choicesInIsr = 0;
  uint64_t choicesInEvent = 0;
  bool isrRan = false;
  bool eventRan = false;
};

// The compare-exchange's comparand of -1 never matches here, because value only grows from 0; it
// stores nothing and serves as a second operation to count choices across.
uint64_t ChoicesAcross(LONG volatile* value) {
  const uint64_t before = KernelCurrentSchedule().choices;
  InterlockedIncrement(value);
  InterlockedCompareExchange(value, 0, -1);
  return KernelCurrentSchedule().choices - before;
}

BOOLEAN CountingIsr(PKINTERRUPT, PVOID context) {
  auto* q = static_cast<Quiet*>(context);
  q->choicesInIsr = ChoicesAcross(&q->value);
  q->isrRan = true;
  // Deasserting the level line before returning keeps delivery from reporting the line as left
  // asserted or masking it.
  HwDeassertInterrupt(q->line);
  return TRUE;
}

// Ready all the time: a switch point anywhere could pick it.
void KeepReady(PVOID context) {
  auto* q = static_cast<Quiet*>(context);
  // Never waits on anything, so it stays ready until stop becomes nonzero.
  while (ReadNoFence(&q->stop) == 0) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KeLowerIrql(old);
  }
}

TEST_F(InterlockedTest, NoSwitchInAnIsrAHardwareEventOrAHostThreadOutsideTheKernel) {
  for (int processors = 1; processors <= 2; ++processors) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      Restart(seed, processors);
      Quiet q;
      q.line = HwCreateInterruptLine(HwInterruptMode::Level);
      PKINTERRUPT interrupt = nullptr;
      // Not shared: each round makes a new line, so this is its only interrupt.
      ASSERT_EQ(IoConnectInterrupt(&interrupt, CountingIsr, &q, nullptr, HwInterruptVector(q.line), 6, 6,
                                   LevelSensitive, FALSE, 1, FALSE),
                STATUS_SUCCESS);
      PKTHREAD other = StartThread(KeepReady, &q);

      // Measured on the test thread at PASSIVE_LEVEL, before the interrupt is asserted, while
      // KeepReady is ready to run.
      const uint64_t atPassive = ChoicesAcross(&q.value);
      HwAssertInterrupt(q.line);
      HwScheduleAfter(0, [&q] {
        q.choicesInEvent = ChoicesAcross(&q.value);
        q.eventRan = true;
      });
      // The ISR and the zero-delay event have both run by the time this stall returns, as the
      // checks below require.
      KeStallExecutionProcessor(1);
      // A host thread outside the kernel; it is joined at once, and its increment must not draw a
      // choice or switch.
      std::thread([&q] { InterlockedIncrement(&q.value); }).join();

      EXPECT_TRUE(q.isrRan);
      EXPECT_TRUE(q.eventRan);
      EXPECT_EQ(q.choicesInIsr, 0u) << "seed " << seed;
      EXPECT_EQ(q.choicesInEvent, 0u) << "seed " << seed;
      if (processors == 1) {
        EXPECT_EQ(atPassive, 0u);
      } else {
        EXPECT_GT(atPassive, 0u) << "seed " << seed;  // the same calls from a thread are switch points
      }
      EXPECT_EQ(ReadNoFence(&q.value), 4);  // three increments here, one on the host thread

      // Joining KeepReady before the teardown keeps it from running against a finished round. The
      // interrupt is disconnected before the line is destroyed, since destroying a line that still
      // has a connected interrupt is reported as an error.
      InterlockedExchange(&q.stop, 1);
      Join(other);
      IoDisconnectInterrupt(interrupt);
      HwDestroyInterruptLine(q.line);
    }
  }
}

}  // namespace interlocked_test
