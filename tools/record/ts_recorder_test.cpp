// The recorder's digital path on a card started through the PnP manager with
// the recording front-end stand-ins: the module answers lock for the
// frequencies the test names, and the card's packet generator fills the
// transport stream (numbered packets on one PID with their continuity
// counter, at the generator's 50 Mbit/s). What is checked is the path: the
// filters found and paired, the tune request the module receives, the
// packets in the file (all of them, in order, as many as the duration
// holds) and the errors a user sees.
#include "tools/record/ts_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver/entry/testing/device_rig.h"
#include "sim/bridge/dma_sources.h"
#include "tools/record/testing/ts_check.h"

namespace {

using namespace device_rig;
using record::Delivery;
using record::TsRecorder;
using record::TsRecordOptions;

constexpr uint64_t kGeneratorRate = 50'000'000;  // the DMA engine's transport rate by default

class TsRecorderOnCard : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
    char pattern[] = "/tmp/ts_recorder_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    rig.reset();
    EXPECT_EQ(fake_frontend::Fake().LiveModules(), 0);
    std::filesystem::remove_all(dir);
    KsTest::TearDown();
  }
  void StartCard(uint16_t module = 41) {
    rig = std::make_unique<Rig>(World());
    card = rig->Add({sim::boards::ModuleBoard(module)});
    ASSERT_EQ(rig->Start(card), STATUS_SUCCESS);
  }
  TsRecordOptions Options(Delivery delivery, uint64_t hz, double seconds = 1.0) {
    TsRecordOptions o;
    o.tuning.delivery = delivery;
    o.tuning.frequencyHz = hz;
    o.output = dir + "/out.ts";
    o.seconds = seconds;
    return o;
  }
  std::vector<uint8_t> File() {
    std::ifstream in(dir + "/out.ts", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string dir;
  std::unique_ptr<Rig> rig;
  size_t card = 0;
};

TEST_F(TsRecorderOnCard, RecordsEveryPacketOfTheDurationFromTheTunedFrontEnd) {
  fake_frontend::Fake().statusValues[kSignalLocked] = 1;
  fake_frontend::Fake().statusValues[kSignalStrength] = 80;
  StartCard();
  {
    KsClient client("record");
    TsRecorder recorder(client, Options(Delivery::Dvbt, 506'000'000, 2.0));
    ASSERT_TRUE(recorder.Open()) << recorder.Error();
    EXPECT_EQ(recorder.Result().tuner, "7160 DVBT Tuner");
    EXPECT_EQ(recorder.Result().capture, "7160 Digital Capture DVBT");
    ASSERT_TRUE(recorder.Tune()) << recorder.Error();
    EXPECT_EQ(recorder.Result().signalStrength, 80);
    std::vector<double> seen;
    ASSERT_TRUE(recorder.Record([&](const record::TsRecordProgress& p) { seen.push_back(p.mediaSeconds); }))
        << recorder.Error();
    recorder.Close();
    const record::TsRecordResult& r = recorder.Result();
    EXPECT_EQ(r.discontinuities, 0u);
    EXPECT_EQ(r.timeGaps, 0u);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 2.0);
    // The duration's packets at the generator's rate, within one.
    const double expected = 2.0 * kGeneratorRate / (188 * 8);
    EXPECT_NEAR(double(r.packets), expected, 1.0);

    const std::vector<uint8_t> bytes = File();
    ASSERT_EQ(bytes.size(), r.packets * 188);
    const record_test::TsReport report = record_test::CheckTransportStream(bytes.data(), bytes.size());
    EXPECT_TRUE(report.Clean()) << report.Describe();
    // Numbered packets, none missing between the DMA and the file.
    uint64_t first = 0, last = 0;
    for (size_t i = 0; i < r.packets; ++i) {
      uint64_t n = 0;
      ASSERT_TRUE(sim::DmaSources::ReadPacket(&bytes[i * 188], &n)) << i;
      if (i == 0) first = n;
      ASSERT_EQ(n, first + i);
      last = n;
    }
    EXPECT_EQ(last - first + 1, r.packets);
  }
  // One tune: 506 MHz (kHz times the multiplier), 8 MHz.
  ASSERT_EQ(fake_frontend::Fake().modules.size(), 1u);
  const auto& tunes = fake_frontend::Fake().modules[0].tunes;
  ASSERT_EQ(tunes.size(), 1u);
  ASSERT_GE(tunes[0].bytes.size(), sizeof(DvbtTuneRequest));
  DvbtTuneRequest request;
  std::memcpy(&request, tunes[0].bytes.data(), sizeof request);
  EXPECT_EQ(request.frequency, 506'000'000u);
  EXPECT_EQ(request.bandwidth, 8u);
  EXPECT_EQ(rig->Stop(card), STATUS_SUCCESS);
  EXPECT_EQ(rig->Remove(card), STATUS_SUCCESS);
}

TEST_F(TsRecorderOnCard, ErrorsSayWhatIsMissing) {
  StartCard();
  KsClient client("record");
  {  // nothing at the frequency (the module never answers lock)
    TsRecorder recorder(client, Options(Delivery::Dvbt, 514'000'000));
    ASSERT_TRUE(recorder.Open()) << recorder.Error();
    EXPECT_FALSE(recorder.Tune());
    EXPECT_EQ(recorder.Error(),
              "no lock on DVB-T 514.000 MHz after 3.0 s: the tuner receives nothing with 8 MHz of bandwidth "
              "(--bandwidth 6, 7 or 8)");
  }
  {  // a delivery the card has no tuner for
    TsRecorder recorder(client, Options(Delivery::Dvbs, 11'494'000'000));
    EXPECT_FALSE(recorder.Open());
    EXPECT_EQ(recorder.Error(), "the card has no DVB-S tuner (it has \"7160 DVBT Tuner\")");
  }
  {  // an output nobody can write
    TsRecordOptions o = Options(Delivery::Dvbt, 506'000'000);
    o.output = dir + "/no/such/folder/out.ts";
    TsRecorder recorder(client, o);
    EXPECT_FALSE(recorder.Open());
    EXPECT_EQ(recorder.Error(), "cannot write " + o.output + ": No such file or directory");
  }
}

TEST(DigitalChannels, TheDefaultAirsMultiplexesByName) {
  const auto t = record::FindDigitalChannel("T25");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->delivery, Delivery::Dvbt);
  EXPECT_EQ(t->frequencyHz, 506'000'000u);
  EXPECT_EQ(t->bandwidthMhz, 8u);
  const auto a = record::FindDigitalChannel("ATSC 33");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->delivery, Delivery::Atsc);
  EXPECT_EQ(record::Describe(*a), "ATSC 587.000 MHz");
  const auto s = record::FindDigitalChannel("S11494H");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(record::Describe(*s), "DVB-S 11494.000 MHz H, 27500 ksym/s");
  EXPECT_FALSE(record::FindDigitalChannel("E5").has_value());  // analog
  EXPECT_FALSE(record::FindDigitalChannel("T99").has_value());
  EXPECT_EQ(record::ParseDelivery("dvbs"), Delivery::Dvbs);
  EXPECT_FALSE(record::ParseDelivery("dab").has_value());
}

}  // namespace
