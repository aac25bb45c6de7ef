// The tuner filters with the real module 41 on the kernel-attached card, in
// virtual time: a DVB-T change set tunes the TDA10046 to a mux it locks on,
// the decoder's register 0x40 takes the digital set-up on the bus, and an
// analog frequency set moves the TDA8275A's oscillator.
#include <gtest/gtest.h>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_card.h"
#include "driver/frontend/front_end_module.h"
#include "driver/frontend/testing/front_end_bench.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/ksmedia_tv.h"
#include "platform/ks/testing/ks_test.h"

namespace {

using namespace tuner_bed;

NTSTATUS MakeTuners(CCaptureDevice* card, PKSDEVICE device) {
  NTSTATUS s = CreateDvbtTunerFactory(card, device, "7160", 0);
  if (NT_SUCCESS(s)) s = CreateAnalogTunerFactory(card, device, "7160", 0);
  return s;
}

class TunersOnCard : public KsTest, public FrontEndRig, public TunerCard {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ASSERT_TRUE(BuildCard(World()));
  }
  void TearDown() override {
    TunerCard::Stop();  // deletes the module
    Release();
    KsTest::TearDown();
  }
  // The card's front end 0 with module 41 over the rig's chips.
  void StartWithModule() {
    FrontEndSetup setup;
    setup.caps = 0x22;
    setup.module = false;
    setup.registers = false;
    ASSERT_TRUE(TunerCard::Start({setup}, &MakeTuners));
    FrontEndRecord& fe = FrontEnd(0);
    TunerDescriptor d{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
    fe.module = CreateFrontEndModule(&d, port, bridgeGpio, services, audio, video, registry, decoderAccess);
    ASSERT_NE(fe.module, nullptr);
    fe.decoderRegisters = decoderAccess;
  }
  static KsRequestResult Node(KsFilterHandle* f, const GUID& set, ULONG id, ULONG flags, ULONG node,
                              uint32_t value = 0) {
    const ULONG extra[2] = {node, 0};
    return f->Property(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY,
                       {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 4,
                       {reinterpret_cast<const uint8_t*>(&value), 4});
  }
};

TEST_F(TunersOnCard, ADvbtChangeSetLocksTheTda10046AndSetsUpTheDecoder) {
  InstallFirmware();
  AddMux(506'000'000, sim::Tps{}, 65.0);
  StartWithModule();
  decoder->SetReg(0x40, 0xC7);
  KsFilterHandle* f = Open(KSCATEGORY_BDA_NETWORK_TUNER);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_START_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  ASSERT_EQ(Node(f, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET, 0,
                 506000)
                .status,
            STATUS_SUCCESS);
  ASSERT_EQ(
      Node(f, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, KSPROPERTY_TYPE_SET, 0, 8)
          .status,
      STATUS_SUCCESS);
  ASSERT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_CHECK_CHANGES, KSMETHOD_TYPE_NONE).status,
            STATUS_SUCCESS);
  EXPECT_TRUE(demod->Locked());
  KsRequestResult r =
      Node(f, KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED, KSPROPERTY_TYPE_GET, 0);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(r), 1u);
  r = Node(f, KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_PRESENT, KSPROPERTY_TYPE_GET, 0);
  EXPECT_EQ(As<uint32_t>(r), 1u);
  // Register 0x40 kept its top bits and took the digital set-up.
  EXPECT_EQ(decoder->ValuesWritten(0x40), (std::vector<uint8_t>{0xF4}));
  EXPECT_EQ(decoder->Reg(0x40), 0xF4);
}

TEST_F(TunersOnCard, AnAnalogFrequencySetReachesTheTda8275a) {
  InstallFirmware();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  StartWithModule();
  KsFilterHandle* f = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TUNER_CAPS_S caps{};
  ASSERT_EQ(Get(f, PROPSETID_TUNER, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  KSPROPERTY_TUNER_FREQUENCY_S s{};
  s.Frequency = 503'250'000;
  s.TuningFlags = KS_TUNER_TUNING_EXACT;
  s.Country = 49;
  ASSERT_EQ(Set(f, PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, s).status, STATUS_SUCCESS);
  // The module tunes on a thread of its own.
  int32_t busy = 1;
  for (int i = 0; i < 500 && busy != 0; ++i) {
    RunFor(10);
    FrontEnd(0).module->GetStatus(256, kFrontEndAnalogTv, &busy);
  }
  ASSERT_EQ(busy, 0);
  ASSERT_TRUE(tuner->LocalOscillator().has_value());
  // No standard was set: the tune asks for none, which the IF front end runs
  // as mode 2 with its carrier 6.75 MHz below the LO.
  EXPECT_EQ(*tuner->LocalOscillator(), 510'000'000);
  EXPECT_EQ(tuner->ProtocolBreaches(), 0u);
}

}  // namespace
