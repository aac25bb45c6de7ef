// Pins and frames: the state walk, the loop-back filter, clones, the gate,
// mappings over the client's pages, the clock, instance limits.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/hw_hooks.h"
#include "platform/ks/client.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

// Builds a bare stream-type KSDATAFORMAT and returns its raw bytes, because CreatePin and
// SetDataFormat take a byte vector. FormatSize equals the number of bytes sent, so a test that
// enlarges FormatSize alone makes the header claim more than was delivered.
std::vector<uint8_t> StreamFormat() {
  KSDATAFORMAT format{.FormatSize = sizeof(KSDATAFORMAT),
                      .MajorFormat = KSDATAFORMAT_TYPE_STREAM,
                      .SubFormat = KSDATAFORMAT_SUBTYPE_NONE,
                      .Specifier = KSDATAFORMAT_SPECIFIER_NONE};
  // Copies the object's bytes as they lie in memory, so the vector carries exactly
  // sizeof(KSDATAFORMAT) bytes.
  auto* b = reinterpret_cast<const uint8_t*>(&format);
  return std::vector<uint8_t>(b, b + sizeof format);
}

// Each test gets a fresh testbed that has loaded and started the test minidriver through its
// DriverEntry, plus a fresh client. Tests then open a filter and pins through the protected
// helpers.
class KsStreamTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    // Runs before Load, so anything the driver records from loading onward goes into the log that
    // tests later read through TheLog.
    ResetLog();
    bed_ = std::make_unique<KsTestbed>();
    // ASSERT inside SetUp ends the test at once if the driver fails to load or start, so no test
    // body runs against a half-built testbed.
    ASSERT_EQ(bed_->Load(&DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(bed_->Start(), STATUS_SUCCESS);
    client_ = std::make_unique<KsClient>();
  }
  void TearDown() override {
    // Releases in the reverse of opening: pins, then filter, then client, then the testbed that
    // hosts the driver. Pins hold their filter open, so closing them first lets the filter go
    // before the driver does.
    sink_.reset();
    source_.reset();
    filter_.reset();
    client_.reset();
    bed_.reset();
    KsTest::TearDown();
  }

  void OpenLoopback() {
    // Takes the first interface registered under the loopback category. Both pins are created in
    // the stopped state, with the same stream format.
    filter_ = client_->OpenFilter(client_->Interfaces(KSCATEGORY_TestLoopback)[0]);
    ASSERT_NE(filter_, nullptr);
    NTSTATUS status;
    sink_ = filter_->CreatePin(kSinkPin, StreamFormat(), &status);
    // On failure, prints the creation status in hex.
    ASSERT_NE(sink_, nullptr) << std::hex << status;
    source_ = filter_->CreatePin(kSourcePin, StreamFormat(), &status);
    ASSERT_NE(source_, nullptr) << std::hex << status;
  }

  // Queues `count` frames of 4 KB on each pin, the sink's filled with a
  // pattern of its index.
  void QueueFrames(int count, std::vector<KsFrame*>* out, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      KsFrame* in = sink_->NewFrame(4096);
      KsFrame* o = source_->NewFrame(4096);
      // Byte b of frame i is (i * 31 + b) mod 256, so frame 2 byte 5 holds 67. The pattern differs
      // per frame, which lets a check catch both reordering and byte corruption.
      for (ULONG b = 0; b < 4096; ++b) in->data[b] = static_cast<uint8_t>(i * 31 + b);
      // The sink frame is submitted with 4096 - i valid bytes, so frame 3 carries 4093. The
      // loopback test checks that DataUsed on the output matches, which proves the length travels
      // along with the data.
      ASSERT_EQ(sink_->Submit(in, 4096 - i), STATUS_PENDING);
      ASSERT_EQ(source_->Submit(o), STATUS_PENDING);
      // Only the output frames are returned, because tests identify completions by comparing
      // against these pointers.
      out->push_back(o);
    }
  }

  std::unique_ptr<KsTestbed> bed_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> filter_;
  std::unique_ptr<KsPinHandle> sink_;
  std::unique_ptr<KsPinHandle> source_;
};

TEST_F(KsStreamTest, LoopbackWalksStopToRunAndBackWithFramesInOrder) {
  OpenLoopback();
  // Asking for RUN from STOP makes the pin step through ACQUIRE and PAUSE. The log records each
  // step as a pair of (new state, old state).
  ASSERT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::pair<KSSTATE, KSSTATE>> up = {
      {KSSTATE_ACQUIRE, KSSTATE_STOP}, {KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {KSSTATE_RUN, KSSTATE_PAUSE}};
  EXPECT_EQ(TheLog().walk, up);
  EXPECT_EQ(sink_->State(), KSSTATE_RUN);
  // The source pin has its own state and must also reach RUN before the loopback moves data.
  ASSERT_EQ(source_->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  std::vector<KsFrame*> frames;
  QueueFrames(8, &frames);
  ASSERT_TRUE(source_->WaitCompleted(8, 1000));
  for (int i = 0; i < 8; ++i) {
    KsFrame* done = source_->TakeCompleted();
    // The nth completion must be the nth frame submitted, so the output completes in submission
    // order.
    ASSERT_EQ(done, frames[i]) << "frame " << i << " out of order";
    EXPECT_EQ(done->status, STATUS_SUCCESS);
    ASSERT_EQ(done->header->DataUsed, 4096u - i);
    // Checks only the DataUsed bytes of each frame, since bytes past that length were never filled
    // by the copy.
    for (ULONG b = 0; b < done->header->DataUsed; ++b) {
      if (done->data[b] != static_cast<uint8_t>(i * 31 + b)) {
        FAIL() << "frame " << i << " byte " << b;
      }
    }
  }
  // The consumed input frames also complete, once all eight outputs are done.
  ASSERT_TRUE(sink_->WaitCompleted(8, 1000));

  // Clears the walk so that the expected list below holds only the downward steps.
  TheLog().walk.clear();
  ASSERT_EQ(sink_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  std::vector<std::pair<KSSTATE, KSSTATE>> down = {
      {KSSTATE_PAUSE, KSSTATE_RUN}, {KSSTATE_ACQUIRE, KSSTATE_PAUSE}, {KSSTATE_STOP, KSSTATE_ACQUIRE}};
  EXPECT_EQ(TheLog().walk, down);
}

TEST_F(KsStreamTest, TheFirstFailureEndsTheWalk) {
  OpenLoopback();
  // Makes the driver refuse the step into PAUSE. The walk stops after the first refusal, and the
  // error reaches the caller.
  TheLog().failTo = KSSTATE_PAUSE;
  EXPECT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(sink_->State(), KSSTATE_ACQUIRE);  // changed only on success
  // Two entries: the ACQUIRE step that succeeded and the PAUSE attempt that failed.
  EXPECT_EQ(TheLog().walk.size(), 2u);
  // -1 disables the failure. The retry starts from ACQUIRE, where the failed walk left the pin.
  TheLog().failTo = -1;
  EXPECT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(sink_->State(), KSSTATE_RUN);
}

TEST_F(KsStreamTest, StopReturnsQueuedFramesCancelledAndRefusesNew) {
  OpenLoopback();
  KsFrame* early = source_->NewFrame(4096);
  EXPECT_EQ(source_->Submit(early), STATUS_INVALID_DEVICE_STATE);  // a stopped pin takes no frame
  // In PAUSE the pin accepts frames and keeps them pending. They are not moved until RUN.
  ASSERT_EQ(source_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  std::vector<KsFrame*> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(source_->NewFrame(4096));
    ASSERT_EQ(source_->Submit(frames.back()), STATUS_PENDING);
  }
  // Stopping hands back every pending frame with STATUS_CANCELLED, in the order the frames were
  // queued.
  ASSERT_EQ(source_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(source_->CompletedWaiting(), 3u);
  for (KsFrame* f : frames) {
    EXPECT_EQ(source_->TakeCompleted(), f);
    EXPECT_EQ(f->status, STATUS_CANCELLED);
  }
}

TEST_F(KsStreamTest, ClonesHoldFramesAndTheyCompleteInOrderOnRelease) {
  OpenLoopback();
  // Makes the driver keep a clone of each output position in TheLog().held instead of releasing
  // it.
  TheLog().holdClones = true;
  ASSERT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(source_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<KsFrame*> frames;
  QueueFrames(4, &frames);
  ASSERT_TRUE(sink_->WaitCompleted(4, 1000));  // the sink frames were consumed
  EXPECT_EQ(source_->CompletedWaiting(), 0u);  // ... but the clones keep the outputs
  ASSERT_EQ(TheLog().held.size(), 4u);
  // Releasing the last clone first completes nothing: earlier frames wait.
  KsStreamPointerDelete(TheLog().held.back());
  TheLog().held.pop_back();
  EXPECT_EQ(source_->CompletedWaiting(), 0u);
  // Once every clone is gone, all four frames complete at once, still in submission order.
  ReleaseHeldClones();
  ASSERT_EQ(source_->CompletedWaiting(), 4u);
  for (KsFrame* f : frames) EXPECT_EQ(source_->TakeCompleted(), f);
}

TEST_F(KsStreamTest, AClosedGateStopsProcessing) {
  OpenLoopback();
  ASSERT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(source_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  auto* sinkPin = static_cast<PKSPIN>(sink_->KernelObject());
  // Processing of the sink pin depends on its AND gate. With one input turned off, no process call
  // happens.
  PKSGATE gate = KsPinGetAndGate(sinkPin);
  ASSERT_NE(gate, nullptr);
  KsGateTurnInputOff(gate);
  std::vector<KsFrame*> frames;
  QueueFrames(2, &frames);
  // A short wait that is expected to time out. The zero call count then shows the driver was never
  // entered.
  EXPECT_FALSE(source_->WaitCompleted(1, 50));
  EXPECT_EQ(TheLog().sinkProcessCalls, 0);
  KsGateTurnInputOn(gate);
  // Turning the gate back on does not start processing by itself. The explicit attempt is what
  // drains the two queued frames.
  KsPinAttemptProcessing(sinkPin, TRUE);
  ASSERT_TRUE(source_->WaitCompleted(2, 1000));
}

TEST_F(KsStreamTest, LeadingEdgeAdvancePastTheLastFrameIsNotReady) {
  OpenLoopback();
  // ACQUIRE lets frames queue and the leading edge be read, but the pin does no processing on its
  // own.
  ASSERT_EQ(source_->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // no processing yet
  KsFrame* f = source_->NewFrame(100);
  ASSERT_EQ(source_->Submit(f), STATUS_PENDING);
  auto* pin = static_cast<PKSPIN>(source_->KernelObject());
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->StreamHeader->FrameExtent, 100u);
  // On this pin the edge's Offset points at OffsetOut, and the whole 100-byte extent is still
  // unfilled.
  EXPECT_EQ(edge->Offset, &edge->OffsetOut);
  EXPECT_EQ(edge->Offset->Remaining, 100u);
  PKSSTREAM_POINTER clone = nullptr;
  // Asks for 8 bytes of clone context, so the clone must come back with a non-null Context.
  ASSERT_EQ(KsStreamPointerClone(edge, nullptr, 8, &clone), STATUS_SUCCESS);
  ASSERT_NE(clone->Context, nullptr);
  // Moving past the only frame leaves the edge with nothing to point at. The advance reports not
  // ready, and a new lookup of the edge returns null.
  EXPECT_EQ(KsStreamPointerAdvance(edge), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED), nullptr);
  EXPECT_EQ(source_->CompletedWaiting(), 0u);  // passed, but the clone holds it
  KsStreamPointerDelete(clone);
  EXPECT_EQ(source_->CompletedWaiting(), 1u);
}

// The sink pin allows one instance. A second create fails with STATUS_TOO_MANY_OPENED_FILES while
// the first is open.
TEST_F(KsStreamTest, InstanceLimitsAndFormatsAreChecked) {
  OpenLoopback();
  NTSTATUS status;
  EXPECT_EQ(filter_->CreatePin(kSinkPin, StreamFormat(), &status), nullptr);
  EXPECT_EQ(status, STATUS_TOO_MANY_OPENED_FILES);
  // Closing the sink frees its instance slot. Each refused create below must leave that slot free,
  // which the final successful create proves.
  sink_.reset();
  std::vector<uint8_t> video = StreamFormat();
  reinterpret_cast<KSDATAFORMAT*>(video.data())->MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  EXPECT_EQ(filter_->CreatePin(kSinkPin, video, &status), nullptr);
  EXPECT_EQ(status, STATUS_NO_MATCH);
  std::vector<uint8_t> shortFormat = StreamFormat();
  // The header claims 200 bytes while StreamFormat sends sizeof(KSDATAFORMAT), so creation is
  // refused as an invalid parameter.
  reinterpret_cast<KSDATAFORMAT*>(shortFormat.data())->FormatSize = 200;  // more than was sent
  EXPECT_EQ(filter_->CreatePin(kSinkPin, shortFormat, &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  // Pin id 9 names no pin on this filter and fails the same way.
  EXPECT_EQ(filter_->CreatePin(9, StreamFormat(), &status), nullptr);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  sink_ = filter_->CreatePin(kSinkPin, StreamFormat(), &status);
  EXPECT_NE(sink_, nullptr);
}

TEST_F(KsStreamTest, FormatsAreSetAtCreationAndChangedThroughTheConnection) {
  OpenLoopback();
  // Each log entry pairs whether the pin already had a format with the SampleSize of the format
  // offered. Creation logs one entry with no previous format and SampleSize 0, since StreamFormat
  // leaves it zero.
  ASSERT_EQ(TheLog().formats.size(), 1u);
  EXPECT_EQ(TheLog().formats[0], std::make_pair(false, 0u));  // at creation: no old format
  std::vector<uint8_t> format = StreamFormat();
  reinterpret_cast<KSDATAFORMAT*>(format.data())->SampleSize = 188;
  EXPECT_EQ(sink_->SetDataFormat(format), STATUS_SUCCESS);
  EXPECT_EQ(TheLog().formats.back(), std::make_pair(true, 188u));
  // The pin refuses a SampleSize of 13. The refused format must not replace the current one, as
  // the GET below confirms.
  reinterpret_cast<KSDATAFORMAT*>(format.data())->SampleSize = 13;  // refused by the pin
  EXPECT_EQ(sink_->SetDataFormat(format), STATUS_NO_MATCH);
  KsRequestResult current = sink_->Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                            KSPROPERTY_TYPE_GET, {}, sizeof(KSDATAFORMAT));
  ASSERT_EQ(current.status, STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<const KSDATAFORMAT*>(current.bytes.data())->SampleSize,
            188u);  // the old one kept
  // A different major type is refused too, before the pin is asked.
  reinterpret_cast<KSDATAFORMAT*>(format.data())->MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  EXPECT_EQ(sink_->SetDataFormat(format), STATUS_NO_MATCH);
}

TEST_F(KsStreamTest, AnAttemptFromADpcProcessesOnThePassiveWorker) {
  OpenLoopback();
  ASSERT_EQ(sink_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(source_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  auto* sinkPin = static_cast<PKSPIN>(sink_->KernelObject());
  // The gate stays off while the frame is queued, so nothing processes it before the DPC runs.
  KsGateTurnInputOff(KsPinGetAndGate(sinkPin));
  std::vector<KsFrame*> frames;
  QueueFrames(1, &frames);
  KsGateTurnInputOn(KsPinGetAndGate(sinkPin));
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID pin, PVOID, PVOID) { KsPinAttemptProcessing(static_cast<PKSPIN>(pin), FALSE); },
      sinkPin);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // Lowering IRQL below DISPATCH_LEVEL lets the queued DPC run.
  KeLowerIrql(old);  // the DPC runs here
  ASSERT_TRUE(source_->WaitCompleted(1, 1000));
  EXPECT_EQ(TheLog().highestProcessIrql, PASSIVE_LEVEL);
}

TEST_F(KsStreamTest, ChildPinWalksNeedTheControlMutex) {
  OpenLoopback();
  auto* filter = static_cast<PKSFILTER>(filter_->KernelObject());
  // Without the control mutex the lookup still returns a pin, but it reports an error.
  // ExpectErrors below accounts for that error.
  EXPECT_NE(KsFilterGetFirstChildPin(filter, kSinkPin), nullptr);
  ExpectErrors({"KsFilterGetFirstChildPin without the filter's control mutex"});
  KsFilterAcquireControl(filter);
  PKSPIN first = KsFilterGetFirstChildPin(filter, kSourcePin);
  EXPECT_EQ(first, source_->KernelObject());
  // Only one source pin is open, so it has no sibling and the count is 1.
  EXPECT_EQ(KsPinGetNextSiblingPin(first), nullptr);
  EXPECT_EQ(KsFilterGetChildPinCount(filter, kSourcePin), 1u);
  KsFilterReleaseControl(filter);
}

TEST_F(KsStreamTest, FilterCloseWaitsForItsPins) {
  OpenLoopback();
  // After Close the source pin can still change state. The filter object stays alive until its
  // last pin is gone.
  filter_->Close();  // the pins keep the filter
  ASSERT_EQ(source_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  source_.reset();
  sink_.reset();  // the last pin: now the filter closes
  EXPECT_EQ(KsLiveObjectCount().filters, 0u);
}

class KsMappingTest : public KsStreamTest {
 protected:
  void OpenMapping() {
    // The second capture interface. The reference GUID check below makes sure it is the mapping
    // filter, so the test does not depend on interface order alone.
    filter_ = client_->OpenFilter(client_->Interfaces(KSCATEGORY_CAPTURE)[1]);
    ASSERT_NE(filter_, nullptr);
    auto* ks = static_cast<PKSFILTER>(filter_->KernelObject());
    ASSERT_TRUE(*ks->Descriptor->ReferenceGuid == kMappingReference);
    NTSTATUS status;
    source_ = filter_->CreatePin(0, StreamFormat(), &status);
    ASSERT_NE(source_, nullptr) << std::hex << status;
    // The pin is put into RUN here, so every Fill completes without further state changes.
    ASSERT_EQ(source_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  }

  // Fills one frame through its mappings and checks the client's bytes.
  void Fill(ULONG extent, ULONG pageOffset) {
    // pageOffset sets where the frame starts inside its first page. The driver writes byte b as (b
    // * 7 + 1) mod 256, so byte 3 is 22 and byte 40 is 25.
    KsFrame* f = source_->NewFrame(extent, pageOffset);
    ASSERT_EQ(source_->Submit(f), STATUS_PENDING);
    ASSERT_TRUE(source_->WaitCompleted(1, 1000));
    ASSERT_EQ(source_->TakeCompleted(), f);
    ASSERT_EQ(f->header->DataUsed, extent);
    for (ULONG b = 0; b < extent; ++b) {
      if (f->data[b] != static_cast<uint8_t>(b * 7 + 1)) FAIL() << "byte " << b;
    }
  }
};

// A frame of 8192 bytes starting at offset 4000 gets 96 bytes to the end of that page, then a full
// page, then 8192 - 96 - 4096 = 4000 bytes. Without the contiguous switch each page is mapped at
// its own address.
TEST_F(KsMappingTest, AFrameStarting4000BytesIntoAPageMapsPageByPage) {
  OpenMapping();
  Fill(2 * 4096, 4000);
  const auto& m = TheLog().mappings;
  ASSERT_EQ(m.size(), 3u);  // 96 bytes, a whole page, then the rest
  EXPECT_EQ(m[0].bytes, 96u);
  EXPECT_EQ(m[0].address % 4096, 4000u);
  EXPECT_EQ(m[1].bytes, 4096u);
  EXPECT_EQ(m[1].address % 4096, 0u);
  EXPECT_EQ(m[2].bytes, 4000u);
  // Adjacent pages of the buffer are not adjacent on the bus.
  EXPECT_NE(m[0].address + m[0].bytes, m[1].address);
  EXPECT_NE(m[1].address + m[1].bytes, m[2].address);
}

TEST_F(KsMappingTest, ContiguousPagesMayRunAcrossABoundaryUpToTheLargestMapping) {
  // Set before the filter opens. With it on, the mappings follow the bus addresses instead of the
  // page edges.
  KsSetContiguousMappings(true);
  OpenMapping();
  Fill(10000, 4000);
  const auto& m = TheLog().mappings;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].address % 4096, 4000u);
  // Starting 4000 bytes into a page, this first mapping covers 96 bytes of one page and 4000 of
  // the next. The remaining 10000 - 8192 = 1808 bytes form the last mapping.
  EXPECT_EQ(m[0].bytes, 4096u);  // the device's largest mapping, across a page boundary
  EXPECT_EQ(m[1].bytes, 4096u);
  EXPECT_EQ(m[2].bytes, 10000u - 2 * 4096);
  // Each mapping starts where the one before it ended.
  for (size_t i = 0; i + 1 < m.size(); ++i) EXPECT_EQ(m[i].address + m[i].bytes, m[i + 1].address);
}

TEST_F(KsMappingTest, TheClockExistsOnceAssignedAndIsVirtualTime) {
  OpenMapping();
  Fill(100, 0);
  // Before a clock is assigned, the driver's lookup finds none, and that one Fill records a single
  // miss.
  EXPECT_EQ(TheLog().clockMisses, 1);
  ASSERT_EQ(source_->AssignClock(), STATUS_SUCCESS);
  Fill(100, 0);
  LARGE_INTEGER wait;
  // A negative value is a relative wait in 100 ns units: -10 * 10000 = -100000, that is 10 ms. The
  // next Fill must then read a time at least 100000 units later.
  wait.QuadPart = -10 * 10000;  // 10 ms
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  Fill(100, 0);
  ASSERT_EQ(TheLog().clockTimes.size(), 2u);
  EXPECT_GE(TheLog().clockTimes[1] - TheLog().clockTimes[0], 100000);

  auto* pin = static_cast<PKSPIN>(source_->KernelObject());
  PIKSREFERENCECLOCK clock = nullptr;
  ASSERT_EQ(KsPinGetReferenceClockInterface(pin, &clock), STATUS_SUCCESS);
  KIRQL old;
  // HIGH_LEVEL is IRQL 15. Reading the clock there is reported as the error that ExpectErrors
  // names below.
  KeRaiseIrql(HIGH_LEVEL, &old);
  clock->GetTime();
  KeLowerIrql(old);
  // Drops the reference taken by KsPinGetReferenceClockInterface.
  clock->Release();
  ExpectErrors({"reference clock read at IRQL 15"});
  // Passing false removes the clock. After that the pin has no clock interface to hand out.
  ASSERT_EQ(source_->AssignClock(false), STATUS_SUCCESS);
  EXPECT_EQ(KsPinGetReferenceClockInterface(pin, &clock), STATUS_UNSUCCESSFUL);
}

}  // namespace
