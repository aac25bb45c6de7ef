// The driver on a live card, end to end through the kernel-streaming client:
// the TV tuner filter tunes a station of the default scene, the real front
// end and decoder layer set the live chip models, and the analog capture
// filter's pins deliver that station's picture and sound; the crossbar
// switches to the baseband inputs; a DVB-T multiplex reaches the transport
// capture filter.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/testing/live_card.h"
#include "platform/ks/ksmedia_tv.h"
#include "sim/sources/station_picture.h"
#include "sim/sources/station_sound.h"

namespace {

using live_card::LiveCard;
using live_card::LiveCardOptions;

template <class T>
std::span<const uint8_t> Bytes(const T& s) {
  return {reinterpret_cast<const uint8_t*>(&s), sizeof(T)};
}

template <class T>
KsRequestResult Set(KsFilterHandle* f, const GUID& set, ULONG id, const T& s) {
  // The property's own structure carries its KSPROPERTY header: send the
  // fields after it as the request's extra and the whole as data.
  return f->Property(set, id, KSPROPERTY_TYPE_SET,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s) + sizeof(KSPROPERTY),
                                              sizeof(T) - sizeof(KSPROPERTY)),
                     sizeof(T), Bytes(s));
}

class LiveCardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pins.clear();
    filters.clear();
    if (card) {
      for (const std::string& p : card->Shutdown()) ADD_FAILURE() << p;
      card.reset();
    }
  }

  void StartCard(LiveCardOptions options = {}) {
    card = std::make_unique<LiveCard>(std::move(options));
    ASSERT_EQ(card->LoadStatus(), STATUS_SUCCESS);
    ASSERT_EQ(card->Start(), STATUS_SUCCESS);
  }

  KsFilterHandle* Open(const GUID& category, std::string_view suffix = {}) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto f = card->Open(category, suffix, &status);
    EXPECT_NE(f, nullptr) << "open: status " << std::hex << status;
    if (!f) return nullptr;
    filters.push_back(std::move(f));
    return filters.back().get();
  }

  // The standard-definition analog capture filter.
  KsFilterHandle* OpenAnalogCapture() {
    for (const std::string& link : card->Links(KSCATEGORY_VIDEO)) {
      const std::string name = card->Client().InterfaceString(link, "FriendlyName").value_or("");
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, " Analog Capture") == 0 &&
          name.find(" HD ") == std::string::npos) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto f = card->Client().OpenFilter(link, &status);
        EXPECT_NE(f, nullptr) << std::hex << status;
        if (!f) return nullptr;
        filters.push_back(std::move(f));
        return filters.back().get();
      }
    }
    ADD_FAILURE() << "no analog capture filter";
    return nullptr;
  }

  // Tunes the TV tuner filter to `station` in television mode.
  void TuneTv(KsFilterHandle* tuner, const sim::Station& station, ULONG standard) {
    KSPROPERTY_TUNER_MODE_S mode{};
    mode.Mode = KSPROPERTY_TUNER_MODE_TV;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_MODE, mode).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_STANDARD_S std{};
    std.Standard = standard;
    EXPECT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_STANDARD, std).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_FREQUENCY_S f{};
    f.Frequency = ULONG(station.frequencyHz);
    f.TuningFlags = KS_TUNER_TUNING_EXACT;
    ASSERT_EQ(Set(tuner, PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, f).status, STATUS_SUCCESS);
  }

  // Waits (virtual time) until the IF block holds lock on `station`.
  bool WaitLocked(const sim::Station* station, int64_t ms = 3000) {
    for (int64_t t = 0; t < ms; t += 10) {
      if (card->Board().LockedStation() == station) return true;
      card->RunFor(10);
    }
    return card->Board().LockedStation() == station;
  }

  // Runs the video pin until `count` filled frames came back; the number
  // each shows (none when unreadable).
  std::vector<std::optional<uint32_t>> CaptureVideo(KsPinHandle* pin, uint32_t width, uint32_t height,
                                                    size_t count) {
    const ULONG frameBytes = width * 2 * height;
    std::vector<std::optional<uint32_t>> numbers;
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(pin->Submit(pin->NewFrame(frameBytes, 0, live_card::kVideoFrameHeader)), STATUS_PENDING);
    for (int round = 0; round < 100 && numbers.size() < count; ++round) {
      pin->WaitCompleted(1, 200);
      while (KsFrame* frame = pin->TakeCompleted()) {
        EXPECT_EQ(frame->status, STATUS_SUCCESS);
        if (frame->header->DataUsed == frameBytes) {
          auto n = sim::StationPicture::ReadNumber(frame->data, width, height, width * 2);
          numbers.push_back(n);
        }
        EXPECT_EQ(pin->Submit(frame), STATUS_PENDING);
      }
    }
    return numbers;
  }

  std::unique_ptr<LiveCard> card;
  std::vector<std::unique_ptr<KsFilterHandle>> filters;
  std::vector<std::unique_ptr<KsPinHandle>> pins;
};

// The station every frame after the first `skip` shows.
::testing::AssertionResult AllShow(const std::vector<std::optional<uint32_t>>& numbers, uint32_t number,
                                   size_t skip = 0) {
  if (numbers.size() <= skip) return ::testing::AssertionFailure() << "only " << numbers.size() << " frames";
  for (size_t i = skip; i < numbers.size(); ++i) {
    if (!numbers[i] || *numbers[i] != number)
      return ::testing::AssertionFailure()
             << "frame " << i << " shows " << (numbers[i] ? std::to_string(*numbers[i]) : "nothing")
             << ", not " << number;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LiveCardTest, APalStationTunedOnModule41ReachesTheVideoPin) {
  StartCard();
  const sim::Station* e5 = card->Board().StationOn("E5");
  ASSERT_NE(e5, nullptr);
  KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  TuneTv(tuner, *e5, KS_AnalogVideo_PAL_B);
  ASSERT_TRUE(WaitLocked(e5)) << "IF block locked on "
                              << (card->Board().LockedStation() ? card->Board().LockedStation()->number : 0);

  KsFilterHandle* capture = OpenAnalogCapture();
  ASSERT_NE(capture, nullptr);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto pin = capture->CreatePin(live_card::kVideoPin, live_card::VideoFormat(720, 576, 400000), &status);
  ASSERT_NE(pin, nullptr) << std::hex << status;
  ASSERT_EQ(pin->AssignClock(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  auto numbers = CaptureVideo(pin.get(), 720, 576, 10);
  ASSERT_GE(numbers.size(), 10u);
  EXPECT_TRUE(AllShow(numbers, e5->number, 2));
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  pins.push_back(std::move(pin));
}

}  // namespace
