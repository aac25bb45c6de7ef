// The crossbar and an ATSC tuner filter over the real decoder layer on the
// kernel-attached card: a video route selects the decoder input through the
// real video table, and the ATSC tune's register update lands in the
// simulated SAA7136's register 0x40.
#include <gtest/gtest.h>

#include <memory>

#include "driver/adapters/decoder_adapters.h"
#include "driver/decoder/testing/video_on_card.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/ks_card_harness.h"
#include "driver/frontend/testing/fake_front_end.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/client.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

// Both factories go on front end 0 of the "7160" card; the ATSC tuner factory is tried only when
// the crossbar's succeeds, so the first failure is what the harness start returns.
NTSTATUS MakeFilters(CCaptureDevice* card, PKSDEVICE device) {
  NTSTATUS s = CreateCrossbarFactory(card, device, "7160", 0);
  if (NT_SUCCESS(s)) s = CreateAtscTunerFactory(card, device, "7160", 0);
  return s;
}

class CrossbarOnDecoder : public VideoOnCard {
 protected:
  // Order matters: the video handle is opened before the adapter that wraps it. The front-end fake
  // is reset before its caps entry is set, so the module built from descriptor 41 sees that entry.
  // Everything goes into the front-end record before the harness starts, because the factories run
  // during Start.
  void SetUp() override {
    VideoOnCard::SetUp();
    if (HasFatalFailure()) return;
    OpenDecoder();
    ASSERT_EQ(OpenVideo(), 0u);
    fake_frontend::Reset();
    fake_frontend::Fake().moduleCaps[41] = 0x21;
    harness = std::make_unique<KsCardHarness>(1);
    harness->AddPowerRecords();
    FrontEndRecord& fe = harness->Card()->frontEnds[0];
    fe.videoAdapter = new CVideoDecoderAdapter(video);
    fe.crossbar = new CCrossbarModel(nullptr);
    TunerDescriptor d{41, 0xC0, 0, 0, 0, nullptr};
    fe.module = CreateFrontEndModule(&d, nullptr, nullptr, services, nullptr, nullptr, nullptr, nullptr);
    fe.decoderRegisters = chipAccess;
    ASSERT_EQ(harness->Start(&MakeFilters), STATUS_SUCCESS);
    client = std::make_unique<KsClient>("graph");
  }
  // Filter handles and the client go first, while the front-end objects they reach still exist;
  // decoderRegisters is only cleared, since it is the base fixture's chipAccess.
  void TearDown() override {
    crossbar.reset();
    tuner.reset();
    client.reset();
    if (harness != nullptr) {
      FrontEndRecord& fe = harness->Card()->frontEnds[0];
      delete fe.videoAdapter;
      delete fe.crossbar;
      delete fe.module;
      fe.videoAdapter = nullptr;
      fe.crossbar = nullptr;
      fe.module = nullptr;
      fe.decoderRegisters = nullptr;
      harness.reset();
    }
    VideoOnCard::TearDown();
  }

  std::unique_ptr<KsCardHarness> harness;
  std::unique_ptr<KsClient> client;
  std::unique_ptr<KsFilterHandle> crossbar;
  std::unique_ptr<KsFilterHandle> tuner;
};

TEST_F(CrossbarOnDecoder, AVideoRouteSelectsTheDecoderInput) {
  crossbar = client->OpenFilter(client->Interfaces(KSCATEGORY_CROSSBAR)[0]);
  ASSERT_NE(crossbar, nullptr);
  // Each pair is a crossbar input pin and the decoder input it should select on the video output,
  // e.g. S-video pin 4 selects decoder input 3.
  for (auto [pin, input] : {std::pair<ULONG, int32_t>{4, 3}, {2, 1}, {0, 0}}) {
    // Cleared for each pin, so the write check below sees only this route's accesses.
    Chip().ClearLog();
    KSPROPERTY_CROSSBAR_ROUTE_S s{};
    s.IndexInputPin = pin;
    s.IndexOutputPin = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    // The part after the KSPROPERTY header goes as the request's extra bytes, and the whole
    // structure as data.
    KsRequestResult r = crossbar->Property(
        PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET,
        {bytes + sizeof(KSPROPERTY), sizeof s - sizeof(KSPROPERTY)}, sizeof s, {bytes, sizeof s});
    ASSERT_EQ(r.status, STATUS_SUCCESS) << pin;
    int32_t selected = -1;
    // Read back through the real decoder layer, so the check covers the real video table.
    ASSERT_EQ(tmDecoderHalCst_VideoGetInput(video, &selected), 0u);
    EXPECT_EQ(selected, input) << pin;
    bool wrote = false;
    // Any write passes; which register was written is not checked.
    for (const auto& a : Chip().Log()) wrote = wrote || a.write;
    EXPECT_TRUE(wrote) << "pin " << pin << " reached no register";
  }
}

TEST_F(CrossbarOnDecoder, AnAtscTuneSetsUpDecoderRegister40) {
  // Register 0x40 is preset first, so the expected value afterwards can only come from the tune.
  const uint8_t address[2] = {0x40, 0x00};
  const uint8_t preset = 0x87;
  ASSERT_EQ(chipAccess->SetReg(chipAccess, address, 2, &preset, 1), 0u);
  tuner = client->OpenFilter(client->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)[0]);
  ASSERT_NE(tuner, nullptr);
  // Two zero words go as the request's extra bytes, and the four-byte frequency as data.
  const ULONG extra[2] = {0, 0};
  const uint32_t frequency = 557000000;
  KsRequestResult r = tuner->Property(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
                                      KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                                      {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 4,
                                      {reinterpret_cast<const uint8_t*>(&frequency), 4});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Chip().Reg(0x40), 0xB4);
}

}  // namespace
