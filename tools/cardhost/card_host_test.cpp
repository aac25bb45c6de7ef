// The card host: a live card started through the driver, its filters as
// links, virtual time held while a consumer is behind, and a clean stop.
#include "tools/cardhost/card_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/world_ext.h"

namespace {

using cardhost::CardFilter;
using cardhost::CardHost;
using cardhost::CardHostOptions;

CardHostOptions Fast() {
  CardHostOptions o;
  o.realTime = false;
  return o;
}

bool Has(const std::vector<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

TEST(CardHost, StartsTheDefaultBoardAndHandsOutItsFilters) {
  CardHost host(Fast());
  ASSERT_TRUE(host.Start()) << host.Error();
  const std::vector<std::string> names = host.FilterNames();
  EXPECT_TRUE(Has(names, " Analog Capture"));
  EXPECT_TRUE(Has(names, " Analog TV Tuner"));
  {
    int32_t status = -1;
    auto capture = host.Open(CardFilter::AnalogCapture, &status);
    ASSERT_NE(capture, nullptr) << std::hex << status;
    EXPECT_EQ(status, 0);
    bool video = false, audio = false;
    for (const ksproxy::KsPinType& t : capture->PinTypes()) {
      for (const ksproxy::KsFormat& f : t.formats) {
        // 'YUY2' and PCM subtypes start with their FOURCC / format tag.
        if (t.output && f.sub[0] == 'Y' && f.sub[1] == 'U' && f.sub[2] == 'Y' && f.sub[3] == '2')
          video = true;
        if (t.output && f.sub[0] == 1 && f.sub[1] == 0 && f.sub[2] == 0 && f.sub[3] == 0) audio = true;
      }
    }
    EXPECT_TRUE(video && audio);
    auto tuner = host.Open(CardFilter::AnalogTvTuner);
    EXPECT_NE(tuner, nullptr);
    status = 0;
    EXPECT_EQ(host.Open(ksproxy::Guid16{}, "", &status), nullptr);
    EXPECT_EQ(status, ksproxy::kStatusNotFound);
  }
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
}

TEST(CardHost, AnUnknownBoardTypeSaysWhichThereAre) {
  CardHostOptions o = Fast();
  o.board = "no-such-board";
  CardHost host(o);
  EXPECT_FALSE(host.Start());
  EXPECT_NE(host.Error().find("no board type 'no-such-board'"), std::string::npos) << host.Error();
  EXPECT_NE(host.Error().find(cardhost::BoardNames().front()), std::string::npos) << host.Error();
}

// The board table says what each board records: every board started, its
// published filters and its tuner's modes held against the table (an
// analog tuner exactly where it says TV channels, the FM mode exactly where
// it says FM radio, a tuner filter for every delivery system it names).
TEST(CardHost, EveryBoardPublishesWhatTheTableSaysItRecords) {
  // PROPSETID_TUNER, and its caps item (the modes after the request's own
  // header).
  const ksproxy::Guid16 tunerSet = {0x05, 0x06, 0x2E, 0x6A, 0xE4, 0x28, 0xD0, 0x11,
                                    0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56};
  constexpr uint32_t kCaps = 0, kGet = 1, kModeFm = 0x2, kCapsData = 104, kModesAt = 24;
  const std::map<std::string, std::string> tunerOf = {
      {"DVB-T", " DVBT Tuner"}, {"DVB-C", " DVBC Tuner"}, {"ATSC", " ATSC Tuner"}, {"DVB-S", " DVBS Tuner"}};
  for (const cardhost::BoardType& board : cardhost::BoardTypes()) {
    SCOPED_TRACE("board " + board.name);
    CardHostOptions o = Fast();
    o.board = board.name;
    CardHost host(o);
    ASSERT_TRUE(host.Start()) << host.Error();
    const std::vector<std::string> names = host.FilterNames();
    EXPECT_TRUE(Has(names, " Analog Capture"));
    EXPECT_TRUE(Has(names, " Analog Xbar"));
    EXPECT_EQ(Has(names, " Analog TV Tuner"), board.analogTv);
    for (const std::string& d : board.digital) EXPECT_TRUE(Has(names, tunerOf.at(d))) << d;
    bool fm = false;
    if (auto tuner = host.Open(CardFilter::AnalogTvTuner)) {
      // The request is the whole item, its header apart.
      const std::vector<uint8_t> item(kCapsData, 0);
      const std::span<const uint8_t> fields(item.data() + kModesAt, item.size() - kModesAt);
      const ksproxy::KsAnswer caps = tuner->Property(tunerSet, kCaps, kGet, fields, kCapsData, item);
      ASSERT_EQ(caps.status, 0);
      ASSERT_GE(caps.bytes.size(), kModesAt + 4);
      fm = (caps.bytes[kModesAt] & kModeFm) != 0;
    }
    EXPECT_EQ(fm, board.fmRadio);
    EXPECT_TRUE(host.Stop());
  }
  const std::string text = cardhost::DescribeBoards();
  EXPECT_NE(text.find("  134   composite and S-Video, DVB-T\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  138   TV channels, FM radio, composite and S-Video, DVB-T\n"), std::string::npos)
      << text;
}

TEST(CardHost, VirtualTimeWaitsWhileTheConsumerIsBehind) {
  CardHost host(Fast());
  ASSERT_TRUE(host.Start()) << host.Error();
  std::atomic<bool> behind{true};
  host.SetTimeHold([&] { return behind.load(); });
  // The hold takes the processor within a poll (0.1 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t before = host.NowNs();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    host.Wait(100);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_LT(host.NowNs() - before, 1'000'000);  // what fell due at that instant
  behind = false;
  waiter.join();
  EXPECT_GE(host.NowNs() - before, 100'000'000);
  host.SetTimeHold(nullptr);
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
}

// The recorder's default: virtual time follows the wall clock, kept going by
// the world's clock thread while the program's threads are outside the
// kernel. Pictures stream from the capture pin on one thread while another
// watches the clock, and the stop (with the clock thread still attaching)
// leaves nothing behind.
TEST(CardHost, InRealTimePicturesStreamAndTheCardStopsClean) {
  CardHostOptions o;
  o.realTime = true;
  o.realTimeScale = 4.0;
  CardHost host(o);
  ASSERT_TRUE(host.Start()) << host.Error();
  {
    auto capture = host.Open(CardFilter::AnalogCapture);
    ASSERT_NE(capture, nullptr);
    const ksproxy::KsPinType* video = nullptr;
    for (const ksproxy::KsPinType& t : capture->PinTypes()) {
      if (video == nullptr && t.output && !t.formats.empty() && t.formats.front().sub[0] == 'Y') video = &t;
    }
    ASSERT_NE(video, nullptr);
    const ksproxy::KsFormat& format = video->formats.front();
    int32_t status = -1;
    auto pin = capture->CreatePin(video->id, format, &status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    pin->AssignClock(true);
    for (ksproxy::KsState s : {ksproxy::KsState::Acquire, ksproxy::KsState::Pause})
      ASSERT_EQ(pin->SetState(s), ksproxy::kStatusSuccess);
    ASSERT_EQ(pin->QueueReads(4, format.sampleSize), ksproxy::kStatusSuccess);
    ASSERT_EQ(pin->SetState(ksproxy::KsState::Run), ksproxy::kStatusSuccess);

    std::atomic<bool> done{false};
    std::atomic<bool> backwards{false};
    std::thread watcher([&] {
      int64_t last = 0;
      while (!done) {
        const int64_t now = host.NowNs();
        if (now < last) backwards = true;
        last = now;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::vector<uint8_t> picture(format.sampleSize);
    int filled = 0;
    for (int i = 0; i < 200 && filled < 8; ++i) {
      ksproxy::KsFrameInfo info;
      const int32_t s = pin->Read(picture.data(), static_cast<uint32_t>(picture.size()), &info, 100);
      if (s == ksproxy::kStatusSuccess && info.dataUsed != 0) ++filled;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(filled, 8);
    EXPECT_FALSE(backwards);
    for (ksproxy::KsState s : {ksproxy::KsState::Pause, ksproxy::KsState::Acquire, ksproxy::KsState::Stop})
      EXPECT_EQ(pin->SetState(s), ksproxy::kStatusSuccess);
  }
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
}

// A program that names no seed runs the machine under TVB_KERNEL_SEED, so a
// sweep of seeds reaches the whole card: two seeds, two schedules. (Which
// runnable thread goes next is a real choice only while pictures stream;
// starting the card never offers one.)
KernelSchedule StreamUnderSeed(const char* seed) {
  setenv("TVB_KERNEL_SEED", seed, 1);
  CardHost host(Fast());
  EXPECT_TRUE(host.Start()) << host.Error();
  {
    auto capture = host.Open(CardFilter::AnalogCapture);
    EXPECT_NE(capture, nullptr);
    if (capture == nullptr) return {};
    const ksproxy::KsPinType* video = nullptr;
    for (const ksproxy::KsPinType& t : capture->PinTypes()) {
      if (video == nullptr && t.output && !t.formats.empty() && t.formats.front().sub[0] == 'Y') video = &t;
    }
    EXPECT_NE(video, nullptr);
    if (video == nullptr) return {};
    const ksproxy::KsFormat& format = video->formats.front();
    int32_t status = -1;
    auto pin = capture->CreatePin(video->id, format, &status);
    EXPECT_NE(pin, nullptr) << std::hex << status;
    if (pin == nullptr) return {};
    pin->AssignClock(true);
    for (ksproxy::KsState s : {ksproxy::KsState::Acquire, ksproxy::KsState::Pause})
      EXPECT_EQ(pin->SetState(s), ksproxy::kStatusSuccess);
    EXPECT_EQ(pin->QueueReads(4, format.sampleSize), ksproxy::kStatusSuccess);
    EXPECT_EQ(pin->SetState(ksproxy::KsState::Run), ksproxy::kStatusSuccess);
    std::vector<uint8_t> picture(format.sampleSize);
    int filled = 0;
    for (int i = 0; i < 200 && filled < 6; ++i) {
      ksproxy::KsFrameInfo info;
      const int32_t s = pin->Read(picture.data(), static_cast<uint32_t>(picture.size()), &info, 100);
      if (s == ksproxy::kStatusSuccess && info.dataUsed != 0) ++filled;
    }
    EXPECT_EQ(filled, 6);
    for (ksproxy::KsState s : {ksproxy::KsState::Pause, ksproxy::KsState::Acquire, ksproxy::KsState::Stop})
      EXPECT_EQ(pin->SetState(s), ksproxy::kStatusSuccess);
  }
  const KernelSchedule schedule = KernelCurrentSchedule();
  EXPECT_TRUE(host.Stop());
  for (const std::string& p : host.Problems()) ADD_FAILURE() << p;
  return schedule;
}

TEST(CardHost, TheScheduleSeedOfTheEnvironmentReachesTheMachine) {
  const char* saved = std::getenv("TVB_KERNEL_SEED");
  const std::string restore = saved != nullptr ? saved : "";
  const KernelSchedule two = StreamUnderSeed("2");
  const KernelSchedule three = StreamUnderSeed("3");
  if (saved != nullptr)
    setenv("TVB_KERNEL_SEED", restore.c_str(), 1);
  else
    unsetenv("TVB_KERNEL_SEED");
  EXPECT_EQ(two.seed, 2u);
  EXPECT_EQ(three.seed, 3u);
  EXPECT_GT(two.choices, 0u);
  EXPECT_NE(two.digest, three.digest);
}

}  // namespace
