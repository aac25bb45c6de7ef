// System threads: the host threads they run on, the verifier's report of a
// thread its driver or world leaves behind, and the schedule seed a machine
// takes from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/testing/kernel_test.h"
#include "platform/kernel/testing/test_helpers.h"
#include "platform/kernel/world.h"
#include "platform/kernel/world_ext.h"

namespace {

using namespace kernel_test;

using SystemThreadTest = KernelTest;

void EndsAtOnce(PVOID) {}

KEVENT g_release;

// Waits until the test lets it go: what a driver's worker does between jobs.
void ParkedWorker(PVOID) {
  KeWaitForSingleObject(&g_release, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(SystemThreadTest, ThreadsStartedAndEndedByTheHundredRunOnAFewHostThreads) {
  KeInitializeEvent(&g_release, NotificationEvent, FALSE);
  const size_t before = KernelHostThreadsMade();
  for (int i = 0; i < 200; ++i) Join(StartThread(&EndsAtOnce, nullptr));
  EXPECT_LE(KernelHostThreadsMade() - before, 1u);
  // Four at a time, again and again: four host threads at most.
  for (int round = 0; round < 20; ++round) {
    KeClearEvent(&g_release);
    PKTHREAD parked[4];
    for (PKTHREAD& t : parked) t = StartThread(&ParkedWorker, nullptr);
    KeSetEvent(&g_release, 0, FALSE);
    for (PKTHREAD t : parked) Join(t);
  }
  EXPECT_LE(KernelHostThreadsMade() - before, 4u);
}

TEST_F(SystemThreadTest, AThreadLeftBehindIsNamedByItsStartRoutineAndItsWait) {
  KeInitializeEvent(&g_release, NotificationEvent, FALSE);
  PKTHREAD t = StartThread(&ParkedWorker, nullptr);
  LARGE_INTEGER wait = RelativeMs(1);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  const KernelLeftovers left = World().Leftovers();
  EXPECT_EQ(left.threads, 1u);
  EXPECT_NE(left.detail.find("(start routine (anonymous namespace)::ParkedWorker(void*)) still waits "
                             "(KeWaitForSingleObject, Executive) for notification event"),
            std::string::npos)
      << left.detail;
  KeSetEvent(&g_release, 0, FALSE);
  Join(t);
}

// A driver whose unload routine forgets its worker thread.
PKTHREAD g_driverThread = nullptr;

NTSTATUS EntryStartingAWorker(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverUnload = [](PDRIVER_OBJECT) {};
  g_driverThread = StartThread(&ParkedWorker, nullptr);
  return STATUS_SUCCESS;
}

TEST_F(SystemThreadTest, ADriverUnloadedWhileItsThreadWaitsIsReported) {
  KeInitializeEvent(&g_release, NotificationEvent, FALSE);
  {
    PnpManager pnp("forgetful");
    ASSERT_EQ(pnp.LoadDriver(&EntryStartingAWorker), STATUS_SUCCESS);
    LARGE_INTEGER wait = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  ExpectErrors(
      {"driver 'forgetful' unloaded with system thread 'thread ",
       "(start routine (anonymous namespace)::ParkedWorker(void*)) still waits (KeWaitForSingleObject"});
  KeSetEvent(&g_release, 0, FALSE);
  Join(g_driverThread);
}

TEST(SystemThreadWorldEnd, AThreadStillWaitingWhenTheWorldEndsIsReportedAndUnwound) {
  testing::internal::CaptureStderr();
  {
    KernelWorld world;
    KeInitializeEvent(&g_release, NotificationEvent, FALSE);
    ObDereferenceObject(StartThread(&ParkedWorker, nullptr));
    LARGE_INTEGER wait = RelativeMs(1);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("kernel verifier: the world ended with system thread 'thread "), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("(anonymous namespace)::ParkedWorker(void*)) still waits"), std::string::npos)
      << printed;
}

// ---------------------------------------------------------------------------
// The schedule seed
// ---------------------------------------------------------------------------
class SeedVariable {
 public:
  explicit SeedVariable(const char* value) {
    if (const char* old = std::getenv("TVB_KERNEL_SEED")) saved_ = old;
    if (value != nullptr)
      setenv("TVB_KERNEL_SEED", value, 1);
    else
      unsetenv("TVB_KERNEL_SEED");
  }
  ~SeedVariable() {
    if (saved_)
      setenv("TVB_KERNEL_SEED", saved_->c_str(), 1);
    else
      unsetenv("TVB_KERNEL_SEED");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ScheduleSeed, AMachineTakesTheSeedOfTheEnvironmentUnlessItsMakerNamesOne) {
  {
    SeedVariable seed(nullptr);
    EXPECT_EQ(KernelWorldOptions{}.seed, 1u);
  }
  {
    SeedVariable seed("12345");
    EXPECT_EQ(KernelWorldOptions{}.seed, 12345u);
    KernelWorld world;
    EXPECT_EQ(KernelCurrentSchedule().seed, 12345u);
  }
  {
    // Decimal, whatever digits lead.
    SeedVariable seed("08");
    EXPECT_EQ(KernelWorldOptions{}.seed, 8u);
  }
  {
    SeedVariable seed("010");
    EXPECT_EQ(KernelWorldOptions{}.seed, 10u);
    KernelWorldOptions named;
    named.seed = 3;
    KernelWorld world(named);
    EXPECT_EQ(KernelCurrentSchedule().seed, 3u);
  }
}

TEST(ScheduleSeed, ASeedThatIsNotANumberEndsTheProgramSayingSo) {
  // The child only reads the environment and exits: forking it from a
  // threaded program is safe here. "12x" would have been read as 12.
  SeedVariable seed("12x");
  EXPECT_EXIT(KernelScheduleSeed(), testing::ExitedWithCode(2), "TVB_KERNEL_SEED=12x is not a schedule seed");
  // Whole decimal numbers only: no other base, sign or space.
  for (const char* text : {"0x10", " -5", "-5", "+5", " 5", "1e3", "99999999999999999999"}) {
    SeedVariable other(text);
    EXPECT_EXIT(KernelScheduleSeed(), testing::ExitedWithCode(2), "is not a schedule seed") << text;
  }
}

// Two threads yield to each other; what the digest sees is which ran when.
KernelSchedule RaceUnder(uint64_t seed) {
  KernelWorldOptions options;
  options.seed = seed;
  KernelWorld world(options);
  auto yielder = [](PVOID) {
    for (int i = 0; i < 20; ++i) {
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      KeDelayExecutionThread(KernelMode, FALSE, &zero);
    }
  };
  PKTHREAD a = StartThread(yielder, nullptr);
  PKTHREAD b = StartThread(yielder, nullptr);
  Join(a);
  Join(b);
  return KernelCurrentSchedule();
}

TEST(ScheduleSeed, TheScheduleDigestIsTheSameForOneSeedAndDiffersBetweenSeeds) {
  const KernelSchedule first = RaceUnder(2);
  EXPECT_GT(first.choices, 10u);
  EXPECT_EQ(RaceUnder(2).digest, first.digest);
  EXPECT_NE(RaceUnder(3).digest, first.digest);
}

}  // namespace
