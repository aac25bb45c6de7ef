#include "filters/video_encoder/engine/frame_allocator.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A pool of bare pictures that counts what it makes and frees, and can be
// told to fail after a number of pictures.
class CountingPool : public MFrameAllocator {
 public:
  explicit CountingPool(int count, int failAfter = -1, int* destroyedInTheEnd = nullptr)
      : MFrameAllocator(count), failAfter_(failAfter), destroyedInTheEnd_(destroyedInTheEnd) {}
  ~CountingPool() override {
    DecommitAndFree();
    if (destroyedInTheEnd_ != nullptr) *destroyedInTheEnd_ = destroyed;
  }

  MFrame* CreateFrame() override {
    if (failAfter_ >= 0 && created >= failAfter_) return nullptr;
    ++created;
    return new MFrame(this);
  }
  void DestroyFrame(MFrame* frame) override {
    ++destroyed;
    delete frame;
  }
  void Allow() { failAfter_ = -1; }

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};

 private:
  int failAfter_;
  int* destroyedInTheEnd_;
};

// Waits (without sleeping) until n getters are blocked in the pool.
void AwaitWaitingGetters(MFrameAllocator& pool, int n) {
  while (pool.WaitingGetterCount() != n) std::this_thread::yield();
}

TEST(FrameAllocatorTest, CommitCreatesTheTargetCountOnce) {
  CountingPool pool(3);
  EXPECT_EQ(pool.GetFrame(), nullptr);  // not committed
  ASSERT_EQ(pool.Commit(), MS_OK);
  ASSERT_EQ(pool.Commit(), MS_OK);
  EXPECT_EQ(pool.created, 3);
  EXPECT_EQ(pool.FreeCount(), 3);
  MFrame* frame = pool.GetFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->referenceCount.load(), 1);
  EXPECT_EQ(frame->owner, &pool);
  EXPECT_EQ(pool.FreeCount(), 2);
  frame->Release();
  EXPECT_EQ(pool.FreeCount(), 3);
  EXPECT_EQ(pool.Decommit(), MS_OK);
  EXPECT_EQ(pool.destroyed, 3);
  EXPECT_EQ(pool.CreatedCount(), 0);
}

TEST(FrameAllocatorTest, EmptyPoolBlocksUntilAPictureReturns) {
  CountingPool pool(2);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MFrame* first = pool.GetFrame();
  MFrame* second = pool.GetFrame();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  MFrame* third = nullptr;
  std::thread getter([&] { third = pool.GetFrame(); });
  AwaitWaitingGetters(pool, 1);
  second->Release();
  getter.join();
  EXPECT_EQ(third, second);
  EXPECT_EQ(third->referenceCount.load(), 1);
  first->Release();
  third->Release();
}

TEST(FrameAllocatorTest, SharedPictureReturnsWithItsLastReference) {
  CountingPool pool(1);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MFrame* frame = pool.GetFrame();
  EXPECT_EQ(frame->AddRef(), 2);
  frame->reservedLast = 5;
  frame->Release();
  EXPECT_EQ(pool.FreeCount(), 0);
  EXPECT_EQ(frame->reservedLast, 5u);
  frame->Release();
  EXPECT_EQ(pool.FreeCount(), 1);
  EXPECT_EQ(frame->reservedLast, 0u);
}

TEST(FrameAllocatorTest, DecommitWakesBlockedGettersWithNull) {
  CountingPool pool(1);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MFrame* out = pool.GetFrame();
  constexpr int kGetters = 3;
  std::vector<std::thread> getters;
  std::atomic<int> nulls{0};
  for (int i = 0; i < kGetters; ++i) {
    getters.emplace_back([&] {
      if (pool.GetFrame() == nullptr) ++nulls;
    });
  }
  AwaitWaitingGetters(pool, kGetters);
  EXPECT_EQ(pool.Decommit(), MS_OK);
  for (std::thread& t : getters) t.join();
  EXPECT_EQ(nulls, kGetters);
  // The picture still out keeps the pool alive until it returns.
  EXPECT_EQ(pool.destroyed, 0);
  EXPECT_EQ(pool.CreatedCount(), 1);
  out->Release();
  EXPECT_EQ(pool.destroyed, 1);
  EXPECT_EQ(pool.CreatedCount(), 0);
}

TEST(FrameAllocatorTest, CommitDuringPendingDecommitReusesThePictures) {
  CountingPool pool(2);
  ASSERT_EQ(pool.Commit(), MS_OK);
  MFrame* out = pool.GetFrame();
  ASSERT_EQ(pool.Decommit(), MS_OK);
  EXPECT_EQ(pool.GetFrame(), nullptr);
  ASSERT_EQ(pool.Commit(), MS_OK);
  EXPECT_EQ(pool.created, 2);  // nothing new was made
  out->Release();
  EXPECT_EQ(pool.destroyed, 0);  // committed again: the return frees nothing
  EXPECT_EQ(pool.FreeCount(), 2);
  MFrame* again = pool.GetFrame();
  EXPECT_NE(again, nullptr);
  again->Release();
}

TEST(FrameAllocatorTest, PutFrameRefusesNull) {
  CountingPool pool(1);
  EXPECT_EQ(pool.PutFrame(nullptr), ME_POINTER);
}

// The pictures a failed Commit made stay in the pool: a Decommit (the pool
// was never committed) leaves them, the next Commit takes them up and makes
// only the rest, and the pool frees whatever it holds when it goes.
TEST(FrameAllocatorTest, AFailedCommitKeepsItsPicturesForTheNext) {
  int destroyedInTheEnd = 0;
  {
    CountingPool pool(4, 2, &destroyedInTheEnd);
    EXPECT_EQ(pool.Commit(), ME_OUTOFMEMORY);
    EXPECT_EQ(pool.GetFrame(), nullptr);  // not committed
    EXPECT_EQ(pool.CreatedCount(), 2);
    EXPECT_EQ(pool.Decommit(), MS_OK);
    EXPECT_EQ(pool.destroyed, 0);
    EXPECT_EQ(pool.CreatedCount(), 2);
    EXPECT_EQ(pool.FreeCount(), 2);
  }
  EXPECT_EQ(destroyedInTheEnd, 2);
  CountingPool pool(4, 3);
  EXPECT_EQ(pool.Commit(), ME_OUTOFMEMORY);
  EXPECT_EQ(pool.created, 3);
  pool.Allow();
  ASSERT_EQ(pool.Commit(), MS_OK);
  EXPECT_EQ(pool.created, 4);
  EXPECT_EQ(pool.FreeCount(), 4);
  ASSERT_EQ(pool.Decommit(), MS_OK);
  EXPECT_EQ(pool.destroyed, 4);
}

// Many threads take, share and return pictures of a small pool; no picture
// may be handed out twice, and every one must end up back. Each worker
// passes its second reference to a releaser thread of its own, as the
// pipeline's worker drops references the filter's streaming thread took.
TEST(FrameAllocatorTest, ConcurrentGettersAndReleasers) {
  CountingPool pool(2);
  ASSERT_EQ(pool.Commit(), MS_OK);
  constexpr int kWorkers = 4;
  constexpr int kRounds = 1000;
  std::atomic<int> inUse{0};
  std::atomic<bool> overbooked{false};
  std::vector<std::thread> threads;
  struct Handoff {
    MSemaphore given{0, 1};
    MSemaphore released{0, 1};
    MFrame* frame = nullptr;
  };
  std::vector<Handoff> handoffs(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    Handoff& handoff = handoffs[w];
    threads.emplace_back([&handoff] {
      for (int i = 0; i < kRounds; ++i) {
        handoff.given.Wait();
        handoff.frame->Release();  // count 2 -> 1: the interlocked path
        handoff.released.Release();
      }
    });
    threads.emplace_back([&pool, &inUse, &overbooked, &handoff] {
      for (int i = 0; i < kRounds; ++i) {
        MFrame* frame = pool.GetFrame();
        if (++inUse > 2) overbooked = true;
        frame->pictureNumber = static_cast<std::uint64_t>(i);
        frame->AddRef();
        handoff.frame = frame;
        handoff.given.Release();
        handoff.released.Wait();
        --inUse;
        frame->Release();  // the sole holder's path
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overbooked);
  EXPECT_EQ(pool.FreeCount(), 2);
  EXPECT_EQ(pool.WaitingGetterCount(), 0);
  EXPECT_EQ(pool.created, 2);
}

TEST(FrameAllocatorTest, MemAndPredictionPoolsMakeTheirPictures) {
  MEncoderParameters p;
  p.Validate();
  MMemFrameAllocator reconstructions(6, &p);
  ASSERT_EQ(reconstructions.Commit(), MS_OK);
  MMemFrame* full = reconstructions.GetMemFrame();
  ASSERT_NE(full, nullptr);
  EXPECT_NE(full->halfPlane, nullptr);
  EXPECT_NE(full->quarterPlane, nullptr);
  EXPECT_EQ(full->macroblocks, nullptr);
  EXPECT_EQ(full->width, 720);
  full->Release();

  MPredictionFrameAllocator strips(p.mb_height, &p);
  ASSERT_EQ(strips.Commit(), MS_OK);
  EXPECT_EQ(strips.CreatedCount(), 30);
  MPredictionFrame* strip = strips.GetPredictionFrame();
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->height, 16);
  strip->Release();
  // Both pools decommit themselves on destruction.
}

}  // namespace
