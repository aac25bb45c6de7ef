// CMemAllocator and CMediaSample: properties, blocking and non-waiting
// GetBuffer, Decommit waking waiters, deferred freeing, sample properties.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dshow/streams.h"

namespace {

// Holds one IMemAllocator reference for the whole test, released on scope exit; impl gives access
// to Waiting and Outstanding.
struct Allocator {
  Allocator() {
    HRESULT hr = S_OK;
    auto* a = new CMemAllocator("test", nullptr, &hr);
    a->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
    impl = a;
  }
  ~Allocator() { alloc->Release(); }
  IMemAllocator* alloc = nullptr;
  CMemAllocator* impl = nullptr;
};

// Rows are {cBuffers, cbBuffer, cbAlign, cbPrefix}. 128 × 0x50000 stays under the LONG limit; 100
// rounds to 112, or to 108 with a 4-byte prefix; an alignment of 3 or 0 and a negative count are
// refused.
TEST(CMemAllocatorTest, PropertiesAreCheckedAndRounded) {
  Allocator a;
  struct Row {
    ALLOCATOR_PROPERTIES request;
    HRESULT expected;
    LONG grantedSize;
  } rows[] = {
      {{128, 0x50000, 1, 0}, S_OK, 0x50000}, {{2, 100, 16, 0}, S_OK, 112},
      {{2, 100, 16, 4}, S_OK, 108},          {{2, 100, 3, 0}, VFW_E_BADALIGN, 0},
      {{2, 100, 0, 0}, VFW_E_BADALIGN, 0},   {{-1, 100, 1, 0}, E_INVALIDARG, 0},
  };
  for (const Row& r : rows) {
    ALLOCATOR_PROPERTIES request = r.request, actual{};
    EXPECT_EQ(a.alloc->SetProperties(&request, &actual), r.expected);
    if (r.expected == S_OK) {
      EXPECT_EQ(actual.cbBuffer, r.grantedSize);
    }
  }
  // Refused rows change nothing, so the last accepted row, two buffers, is the one in force.
  ALLOCATOR_PROPERTIES p{};
  a.alloc->GetProperties(&p);
  EXPECT_EQ(p.cBuffers, 2);
  IMediaSample* s = nullptr;
  EXPECT_EQ(a.alloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  // Settings are locked once the allocator is committed.
  ALLOCATOR_PROPERTIES again = {1, 10, 1, 0}, actual{};
  EXPECT_EQ(a.alloc->SetProperties(&again, &actual), VFW_E_ALREADY_COMMITTED);
  a.alloc->Decommit();
}

// Two buffers, so a third request must either fail at once or wait.
TEST(CMemAllocatorTest, GetBufferWaitsNoWaitFailsAndDecommitWakes) {
  Allocator a;
  ALLOCATOR_PROPERTIES request = {2, 64, 1, 0}, actual{};
  ASSERT_EQ(a.alloc->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  IMediaSample *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
  ASSERT_EQ(a.alloc->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a.alloc->GetBuffer(&s2, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  EXPECT_EQ(a.alloc->GetBuffer(&s3, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(s3, nullptr);
  // A blocked waiter gets the buffer another thread gives back.
  std::atomic<HRESULT> got{E_FAIL};
  std::thread waiter([&] {
    IMediaSample* s = nullptr;
    got = a.alloc->GetBuffer(&s, nullptr, nullptr, 0);
    if (s != nullptr) s->Release();
  });
  while (a.impl->Waiting() == 0) Sleep(1);
  s1->Release();
  waiter.join();
  // The waiter has already returned its buffer, so exactly one is free again.
  EXPECT_EQ(got.load(), S_OK);
  // Both out again: a waiter is woken by Decommit and fails.
  ASSERT_EQ(a.alloc->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  std::thread waiter2([&] {
    IMediaSample* s = nullptr;
    got = a.alloc->GetBuffer(&s, nullptr, nullptr, 0);
  });
  while (a.impl->Waiting() == 0) Sleep(1);
  EXPECT_EQ(a.alloc->Decommit(), S_OK);
  waiter2.join();
  // The woken waiter finds the allocator decommitted instead of a buffer.
  EXPECT_EQ(got.load(), VFW_E_NOT_COMMITTED);
  // Buffers out during the decommit still work and come back.
  EXPECT_EQ(a.impl->Outstanding(), 2);
  s1->Release();
  s2->Release();
  // Returning the last buffer completes the deferred decommit.
  EXPECT_EQ(a.impl->Outstanding(), 0);
  // Commit again reuses the memory kept from before, since the settings are unchanged.
  EXPECT_EQ(a.alloc->Commit(), S_OK);
  ASSERT_EQ(a.alloc->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  s1->Release();
  a.alloc->Decommit();
}

TEST(CMemAllocatorTest, SampleKeepsItsPropertiesUntilItGoesBack) {
  Allocator a;
  // 4608 is already a multiple of 16, so the granted size equals the request.
  ALLOCATOR_PROPERTIES request = {1, 4608, 16, 0}, actual{};
  ASSERT_EQ(a.alloc->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(a.alloc->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE* p = nullptr;
  s->GetPointer(&p);
  // Alignment comes from CMemAllocator::Alloc, which aligns the block to at least 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(s->GetSize(), 4608);
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 240000, stop = 480000;
  s->SetTime(&start, nullptr);
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_S_NO_STOP_TIME);
  // No stop time: the end reads back as start + 1.
  EXPECT_EQ(t1, 240001);
  s->SetTime(&start, &stop);
  EXPECT_EQ(s->GetTime(&t0, &t1), S_OK);
  EXPECT_EQ(t1, 480000);
  EXPECT_EQ(s->SetActualDataLength(4609), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(672), S_OK);
  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  CMediaType mt(&MEDIATYPE_Audio);
  EXPECT_EQ(s->SetMediaType(&mt), S_OK);
  IMediaSample2* s2 = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)), S_OK);
  AM_SAMPLE2_PROPERTIES props{};
  s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
  s2->Release();
  EXPECT_EQ(props.lActual, 672);
  // Every flag set above must appear in the properties, including both time flags from SetTime.
  EXPECT_EQ(props.dwSampleFlags & (AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY |
                                   AM_SAMPLE_TYPECHANGED | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID),
            AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TYPECHANGED |
                AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
  AM_MEDIA_TYPE* copy = nullptr;
  EXPECT_EQ(s->GetMediaType(&copy), S_OK);
  EXPECT_TRUE(copy->majortype == MEDIATYPE_Audio);
  DeleteMediaType(copy);
  s->Release();
  // Back from the allocator: clean.
  ASSERT_EQ(a.alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaType(&copy), S_FALSE);
  s->Release();
  a.alloc->Decommit();
}

}  // namespace
