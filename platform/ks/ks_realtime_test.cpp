// The client from host threads while the machine runs in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/kernel/world.h"
#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

// Runs the test driver on a real-time kernel world and drives it from two plain host threads at
// once. One thread sends 200 echo property sets to the video filter. The other streams 50 frames
// through the loopback filter's sink and source pins. Every failed step bumps a shared counter,
// which is checked after both threads join.
TEST(KsRealTimeTest, HostThreadsRequestAndStream) {
  KernelWorldOptions options;
  options.realTime = true;
  options.attachCreator = false;
  auto world = std::make_unique<KernelWorld>(options);
  std::unique_ptr<KsTestbed> bed;
  {
    KernelAttachScope attach;
    // The testbed is built here, and destroyed at the end, inside KernelAttachScope blocks; the
    // two worker threads touch only their own KsClient.
    bed = std::make_unique<KsTestbed>();
    ASSERT_EQ(bed->Load(&DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(bed->Start(), STATUS_SUCCESS);
  }
  // Atomic because both worker lambdas increment it concurrently. A failure inside a thread cannot
  // stop the test with ASSERT, so it is counted here instead.
  std::atomic<int> failures{0};
  auto requests = [&] {
    KsClient client("requests");
    auto filter = client.OpenFilter(client.Interfaces(KSCATEGORY_VIDEO)[0]);
    if (filter == nullptr) {
      ++failures;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      uint64_t value = i;
      if (filter
              ->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_SET, {}, 8,
                         {reinterpret_cast<uint8_t*>(&value), 8})
              .status != STATUS_SUCCESS) {
        ++failures;
      }
    }
  };
  auto stream = [&] {
    KsClient client("stream");
    auto filter = client.OpenFilter(client.Interfaces(KSCATEGORY_TestLoopback)[0]);
    if (filter == nullptr) {
      ++failures;
      return;
    }
    KSDATAFORMAT format{.FormatSize = sizeof(KSDATAFORMAT), .MajorFormat = KSDATAFORMAT_TYPE_STREAM};
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(&format), sizeof format);
    auto sink = filter->CreatePin(kSinkPin, bytes, nullptr);
    auto source = filter->CreatePin(kSourcePin, bytes, nullptr);
    if (sink == nullptr || source == nullptr) {
      ++failures;
      return;
    }
    sink->SetState(KSSTATE_RUN);
    source->SetState(KSSTATE_RUN);
    for (int i = 0; i < 50; ++i) {
      // The first four passes allocate fresh 4096-byte frames on each pin. After that, each pass
      // reuses a frame that has completed, and counts a failure if none is there.
      KsFrame* in = i < 4 ? sink->NewFrame(4096) : sink->TakeCompleted();
      KsFrame* out = i < 4 ? source->NewFrame(4096) : source->TakeCompleted();
      if (in == nullptr || out == nullptr) {
        ++failures;
        return;
      }
      // Fills the sink frame with the byte i, so each of the 50 submissions carries its own
      // pattern.
      std::memset(in->data, i, 4096);
      sink->Submit(in, 4096);
      source->Submit(out);
      // Waiting starts at i == 3, once four frames are queued on each pin. One completion per pin
      // per pass makes sure TakeCompleted has a frame on the next pass.
      if (i >= 3 && (!source->WaitCompleted(1, 2000) || !sink->WaitCompleted(1, 2000))) ++failures;
    }
    sink->SetState(KSSTATE_STOP);
    source->SetState(KSSTATE_STOP);
  };
  std::thread a(requests), b(stream);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  {
    KernelAttachScope attach;
    // The testbed is destroyed first. Then the test checks that no kernel-streaming objects,
    // recorded kernel errors or kernel leftovers remain.
    bed.reset();
    EXPECT_TRUE(KsLiveObjectCount().Empty()) << KsLiveObjectCount().Describe();
    for (const auto& e : world->TakeErrors()) ADD_FAILURE() << e;
    KernelLeftovers left = world->Leftovers();
    EXPECT_TRUE(left.Empty()) << left.detail;
  }
  world.reset();
}

}  // namespace
