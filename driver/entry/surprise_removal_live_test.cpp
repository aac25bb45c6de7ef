// The live card leaves the bus during a capture: the real decoder layer and
// front ends on the board's chip models, a PAL station tuned, the analog
// capture filter's video and audio pins running. Every frame comes back
// (unfilled, STATUS_DEVICE_REMOVED), requests answer without hanging, the
// pins walk down to Stop although the decoder is out of reach, and the
// driver's threads, timers and allocations are all gone once the pins close
// and the device is removed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/entry/testing/live_card.h"
#include "platform/ks/ksmedia_tv.h"
#include "sim/sources/station_picture.h"

namespace {

using live_card::LiveCard;

template <class T>
KsRequestResult Set(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
  return f->Property(set, id, KSPROPERTY_TYPE_SET,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s) + sizeof(KSPROPERTY),
                                              sizeof(T) - sizeof(KSPROPERTY)),
                     sizeof(T), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s), sizeof(T)));
}

KSPROPERTY_TUNER_FREQUENCY_S Frequency(uint64_t hz) {
  KSPROPERTY_TUNER_FREQUENCY_S f{};
  f.Frequency = ULONG(hz);
  f.TuningFlags = KS_TUNER_TUNING_EXACT;
  return f;
}

struct Pin {
  std::unique_ptr<KsPinHandle> handle;
  ULONG bytes = 0, header = sizeof(KSSTREAM_HEADER);
  size_t out = 0, filled = 0, taken = 0;
};

class SurpriseRemovalLiveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Pin* p : {&video, &vbi, &audio}) p->handle.reset();
    tuner.reset();
    capture.reset();
    if (card) {
      for (const std::string& p : card->Shutdown()) ADD_FAILURE() << p;
      card.reset();
    }
  }

  void Create(Pin& p, ULONG id, std::span<const uint8_t> format, size_t frames) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    p.handle = capture->CreatePin(id, format, &status);
    ASSERT_NE(p.handle, nullptr) << std::hex << status;
    ASSERT_EQ(p.handle->AssignClock(), STATUS_SUCCESS);
    ASSERT_EQ(p.handle->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(p.handle->Submit(p.handle->NewFrame(p.bytes, 0, p.header)), STATUS_PENDING);
      ++p.out;
    }
  }
  // Takes what completed; full frames go out again while `requeue`.
  std::vector<NTSTATUS> Take(Pin& p, bool requeue) {
    std::vector<NTSTATUS> statuses;
    while (KsFrame* f = p.handle->TakeCompleted()) {
      --p.out;
      ++p.taken;
      statuses.push_back(f->status);
      if (f->status == STATUS_SUCCESS && f->header->DataUsed != 0) ++p.filled;
      if (requeue) {
        EXPECT_EQ(p.handle->Submit(f), STATUS_PENDING);
        ++p.out;
      }
    }
    return statuses;
  }

  std::unique_ptr<LiveCard> card;
  std::unique_ptr<KsFilterHandle> tuner, capture;
  Pin video, vbi, audio;
};

TEST_F(SurpriseRemovalLiveTest, CaptureOfATunedStationEndsCleanlyWhenTheCardLeaves) {
  // Every picture delivered as captured (no mute after the tune).
  live_card::LiveCardOptions options;
  options.settings = {{"AnlgVideoCap", "MuteVideoInChannelChange", 0},
                      {"AnlgVideoCap", "EarlyMuteNumber", 0},
                      {"AnlgVideoCap", "EarlyCheckWindow", 0}};
  card = std::make_unique<LiveCard>(std::move(options));
  ASSERT_EQ(card->LoadStatus(), STATUS_SUCCESS);
  ASSERT_EQ(card->Start(), STATUS_SUCCESS);
  const sim::Station* e5 = card->Board().StationOn("E5");
  ASSERT_NE(e5, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  tuner = card->Open(KSCATEGORY_TVTUNER, {}, &status);
  ASSERT_NE(tuner, nullptr) << std::hex << status;
  KSPROPERTY_TUNER_MODE_S mode{};
  mode.Mode = KSPROPERTY_TUNER_MODE_TV;
  ASSERT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
  KSPROPERTY_TUNER_STANDARD_S standard{};
  standard.Standard = KS_AnalogVideo_PAL_B;
  EXPECT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, standard).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, Frequency(e5->frequencyHz)).status,
            STATUS_SUCCESS);
  for (int t = 0; t < 300 && card->Board().LockedStation() != e5; ++t) card->RunFor(10);
  ASSERT_EQ(card->Board().LockedStation(), e5);

  capture = card->Open(KSCATEGORY_VIDEO, " Analog Capture", &status);
  ASSERT_NE(capture, nullptr) << std::hex << status;
  video.bytes = 720 * 2 * 576;
  video.header = live_card::kVideoFrameHeader;
  ASSERT_NO_FATAL_FAILURE(Create(video, live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000), 6));
  audio.bytes = 5120;
  ASSERT_NO_FATAL_FAILURE(Create(audio, live_card::kAudioPin, live_card::PcmFormat(), 8));
  for (int round = 0; round < 200 && (video.filled < 5 || audio.filled < 5); ++round) {
    card->RunFor(10);
    for (Pin* p : {&video, &audio})
      for (NTSTATUS s : Take(*p, true)) EXPECT_EQ(s, STATUS_SUCCESS);
  }
  ASSERT_GE(video.filled, 5u) << video.taken << " taken";
  ASSERT_GE(audio.filled, 5u) << audio.taken << " taken";

  ASSERT_EQ(card->SurpriseRemove(), STATUS_SUCCESS);
  for (Pin* p : {&video, &audio}) {
    const size_t out = p->out;
    ASSERT_TRUE(p->handle->WaitCompleted(out, 1000)) << p->handle->CompletedWaiting() << " of " << out;
    size_t removed = 0;
    for (NTSTATUS s : Take(*p, false)) removed += s == STATUS_DEVICE_REMOVED;
    EXPECT_GE(removed, out - 1);
    EXPECT_EQ(p->out, 0u);
  }
  // A tune goes to a front end whose chips are gone: it answers, and soon.
  const int64_t before = int64_t(card->World().Now());
  Set(tuner.get(), PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, Frequency(e5->frequencyHz + 7000000));
  EXPECT_LT(int64_t(card->World().Now()) - before, 2'000'000'000);
  // Time goes on with the card gone: the driver's threads and timers keep
  // quiet (any verifier error shows at Shutdown).
  card->RunFor(500);

  EXPECT_EQ(video.handle->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(audio.handle->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  video.handle.reset();
  audio.handle.reset();
  capture.reset();
  tuner.reset();
  std::vector<std::string> problems = card->Shutdown();
  EXPECT_TRUE(problems.empty()) << problems.front();
  card.reset();
}

}  // namespace
