// Module 134 on the chip bench: reset by the EEPROM's presence, the AF9013
// booted from the synthetic image, DVB-T tunes against the scene, the kept
// request, power and status.
#include "driver/frontend/front_end_module134.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/frontend/af9013.h"
#include "driver/frontend/testing/module134_bench.h"

namespace {

class Module134Test : public Module134ChipBench {
 protected:
  void TearDown() override {
    delete module;
    module = nullptr;
    Module134ChipBench::TearDown();
  }
  void Make() {
    descriptor = Descriptor();
    module = new CFrontEndModule134(&descriptor, Bus(), services, Gpio(), registry);
    ASSERT_NE(module, nullptr);
  }
  DrvStatus TuneDvbt(uint32_t hz, uint32_t bandwidth = 8) {
    DvbtTuneRequest r{hz, 1, bandwidth, 0, 0, 0, 0, 0, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  int32_t Answer(uint32_t which) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kFrontEndDvbt, &out), Status::Ok);
    return out;
  }
  // Tuner frames whose first pair is (9, 0xB1) followed by the init list.
  size_t TunerInits() const {
    size_t n = 0;
    const auto& frames = tuner->Frames();
    for (size_t i = 0; i + 1 < frames.size(); ++i)
      if (frames[i].pairs.size() == 1 && frames[i].pairs[0] == std::pair<uint8_t, uint8_t>{9, 0xB1} &&
          !frames[i + 1].pairs.empty() && frames[i + 1].pairs[0].first == 11)
        ++n;
    return n;
  }

  TunerDescriptor descriptor{};
  CFrontEndModule134* module = nullptr;
};

TEST_F(Module134Test, BootsTheDemodulatorFromTheImageAndLocksOnAMux) {
  InstallFirmware();
  AddMux(474'000'000, 70.0);
  Make();
  EXPECT_EQ(module->StartStatus(), Status::Ok);
  EXPECT_TRUE(demod->FirmwareRunning());
  EXPECT_EQ(demod->BandwidthMhz(), 8u);
  EXPECT_EQ(TunerInits(), 1u);
  EXPECT_EQ(module->GetCaps(), kFrontEndDvbt);

  EXPECT_EQ(TuneDvbt(474'000'000), Status::Ok);
  EXPECT_EQ(TunerInits(), 1u);  // the bandwidth did not change
  EXPECT_EQ(Answer(kSignalLocked), 1);
  EXPECT_EQ(Answer(kSignalPresent), 1);
  // The first window of figures needs its packets.
  RunFor(1000);
  EXPECT_GT(Answer(kSignalQuality), 0);
  EXPECT_GT(Answer(kSignalStrength), 0);
  EXPECT_EQ(module->LastFrequency(), 474'000'000u);
  EXPECT_EQ(module->TunedKind(), int32_t(kFrontEndDvbt));
  // The acquisition was restarted through 0xFFFF after the tuner moved.
  bool restart = false;
  for (const auto& f : demod->Frames())
    if (f.reg == 0xFFFF) restart = true;
  EXPECT_TRUE(restart);
}

// The module's lock answer is the AGC, TPS and MPEG locks together, each
// read in its own sense whatever the lock registers' other bits hold.
TEST_F(Module134Test, LockedIsTheAgcTpsAndMpegLocksTogether) {
  InstallFirmware();
  AddMux(474'000'000, 70.0);
  Make();
  ASSERT_EQ(TuneDvbt(474'000'000), Status::Ok);
  using Chip = sim::Af9013Model;
  struct LockBit {
    uint32_t reg;
    uint8_t bit;
    bool setWhenLocked;
  };
  const LockBit bits[] = {{Chip::kLockA, 0x40, true},
                          {Chip::kLockB, 0x80, false},
                          {Chip::kLockC, 0x40, false},
                          {Chip::kLockD, 0x08, true},
                          {Chip::kLockE, 0x40, true}};
  for (uint8_t others : {uint8_t(0x00), uint8_t(0xFF)}) {
    for (uint32_t pattern = 0; pattern < 32; ++pattern) {
      SCOPED_TRACE(testing::Message() << "others 0x" << std::hex << int(others) << " locks 0x" << pattern);
      for (uint32_t i = 0; i < 5; ++i) {
        const bool locked = (pattern >> i) & 1;
        demod->SetReg(bits[i].reg,
                      uint8_t((others & ~bits[i].bit) | (locked == bits[i].setWhenLocked ? bits[i].bit : 0)));
      }
      const int32_t expected = (pattern & 0x19) == 0x19 ? 1 : 0;
      EXPECT_EQ(Answer(kSignalLocked), expected);
      EXPECT_EQ(Answer(kSignalPresent), expected);
    }
  }
}

TEST_F(Module134Test, NoMuxNoLockAndATuneSucceedsAnyway) {
  InstallFirmware();
  AddMux(474'000'000);
  Make();
  int64_t begin = NowMs();
  EXPECT_EQ(TuneDvbt(506'000'000), Status::Ok);
  // Ten polls of 60 ms after the tuner's 30 ms settle.
  EXPECT_GE(NowMs() - begin, 30 + 10 * 60);
  EXPECT_EQ(Answer(kSignalLocked), 0);
}

TEST_F(Module134Test, EepromPresencePicksTheResetPin) {
  InstallFirmware();
  Make();
  EXPECT_TRUE(module->EepromPresent());
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"ReadControl", "WriteControlMasked 0x9 0x0", "WritePin 0 1",
                                      "WritePin 3 0", "WritePin 3 1", "WritePin 0 0"}));
}

class Module134WithoutEepromTest : public Module134Test {
 protected:
  Module134WithoutEepromTest() { eepromFitted = false; }
};

TEST_F(Module134WithoutEepromTest, ResetsOnPinTwo) {
  InstallFirmware();
  Make();
  EXPECT_FALSE(module->EepromPresent());
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"ReadControl", "WriteControlMasked 0x5 0x0", "WritePin 0 1",
                                      "WritePin 2 0", "WritePin 2 1", "WritePin 0 0"}));
  EXPECT_EQ(module->StartStatus(), Status::Ok);
}

TEST_F(Module134Test, BandwidthZeroAt474MhzTunesEightAndTheCallersRequestStays) {
  InstallFirmware();
  AddMux(474'000'000);
  Make();
  tuner->ClearFrames();
  const DvbtTuneRequest request{474'000'000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  DvbtTuneRequest copy = request;
  EXPECT_EQ(module->Tune(&copy, sizeof copy, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(std::memcmp(&copy, &request, sizeof copy), 0);
  EXPECT_EQ(module->LastRequest().bandwidth, 8u);
  EXPECT_EQ(module->LastBandwidth(), 8u);
  EXPECT_EQ(TunerInits(), 0u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  // Below 300 MHz an unknown bandwidth is 7: channel and tuner set up again.
  AddMux(226'500'000, 70.0, 7'000'000);
  EXPECT_EQ(TuneDvbt(226'500'000, 5), Status::Ok);
  EXPECT_EQ(module->LastBandwidth(), 7u);
  EXPECT_EQ(TunerInits(), 1u);
  EXPECT_EQ(demod->BandwidthMhz(), 7u);
  EXPECT_EQ(tuner->Reg(53), 0x93);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

// Bandwidth 0 means "by the frequency" for every tune made with the request:
// a caller that keeps its request (the BDA tuner filter keeps its tuning
// state) and moves on to a VHF channel is tuned 7 MHz wide there, not with
// the 8 MHz chosen for the UHF channel before.
TEST_F(Module134Test, AnAutomaticBandwidthStaysAutomaticForTheCallersNextTune) {
  InstallFirmware();
  AddMux(474'000'000);
  AddMux(226'500'000, 70.0, 7'000'000);
  Make();
  DvbtTuneRequest request{474'000'000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(module->Tune(&request, sizeof request, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(module->LastBandwidth(), 8u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
  request.frequency = 226'500'000;
  ASSERT_EQ(module->Tune(&request, sizeof request, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(request.bandwidth, 0u);
  EXPECT_EQ(module->LastBandwidth(), 7u);
  EXPECT_EQ(demod->BandwidthMhz(), 7u);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

TEST_F(Module134Test, MissingImageGives80ItsTraceAndTunesWithoutLock) {
  AddMux(474'000'000);
  Make();
  EXPECT_EQ(module->StartStatus(), Status::BadData);
  EXPECT_EQ(TraceLines("af9013.bin"), 1u);
  EXPECT_FALSE(demod->FirmwareRunning());
  EXPECT_EQ(TunerInits(), 0u);  // the start ended at the download
  TuneDvbt(474'000'000);
  EXPECT_EQ(Answer(kSignalLocked), 0);
  // A return to D0 tries again and answers the failed start, though the
  // tune that follows it is still made (tuner programmed, acquisition
  // restarted) and its writes go through.
  tuner->ClearFrames();
  demod->ClearFrames();
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::BadData);
  EXPECT_EQ(TraceLines("af9013.bin"), 1u);  // the store kept its answer
  EXPECT_EQ(TunerInits(), 0u);
  ASSERT_FALSE(tuner->Frames().empty());
  EXPECT_EQ(tuner->Frames().back().pairs.back(), (std::pair<uint8_t, uint8_t>{9, 0xF3}));
  bool restart = false;
  for (const auto& f : demod->Frames())
    if (f.reg == 0xFFFF) restart = true;
  EXPECT_TRUE(restart);
}

TEST_F(Module134Test, ReturnToD0RestartsTheChipsAndRepeatsTheTune) {
  InstallFirmware();
  AddMux(474'000'000);
  Make();
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);  // no tune yet: nothing
  EXPECT_EQ(TunerInits(), 1u);
  ASSERT_EQ(TuneDvbt(474'000'000), Status::Ok);
  EXPECT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  uint32_t acquisitions = demod->Acquisitions();
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(TunerInits(), 2u);
  EXPECT_GT(demod->Acquisitions(), acquisitions);
  RunFor(300);
  EXPECT_EQ(Answer(kSignalLocked), 1);
}

TEST_F(Module134Test, KindOneTuneThenD0AnswersWrongState) {
  InstallFirmware();
  Make();
  size_t frames = demod->Frames().size();
  AtscTuneRequest atsc{474'000'000, 23};
  EXPECT_EQ(module->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(module->TunedKind(), int32_t(kFrontEndAtsc));
  EXPECT_EQ(demod->Frames().size(), frames);
  EXPECT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::WrongState);
  EXPECT_EQ(demod->Frames().size(), frames);
}

TEST_F(Module134Test, SizesKindsAndQueries) {
  InstallFirmware();
  Make();
  DvbtTuneRequest r{474'000'000, 1, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(module->Tune(&r, 43, kFrontEndDvbt), Status::BadArgument);
  EXPECT_EQ(module->Tune(nullptr, sizeof r, kFrontEndDvbt), Status::NullPointer);
  int32_t out = 77;
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndAtsc, &out), Status::Ok);
  EXPECT_EQ(out, 77);
  EXPECT_EQ(module->GetStatus(kSignalFrequencyOffset, kFrontEndDvbt, &out), Status::WrongState);
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, nullptr), Status::NullPointer);
  TunerModeCaps caps{};
  EXPECT_EQ(module->GetModeCaps(kFrontEndDvbt, 3, &caps), Status::BadArgument);
  EXPECT_EQ(module->GetModeCaps(kFrontEndDvbt, 4, &caps), Status::Ok);
  EXPECT_EQ(caps.minFrequencyHz, 15u);
  EXPECT_EQ(caps.maxFrequencyHz, 0u);
  EXPECT_EQ(module->GetModeCaps(kFrontEndDvbt, 28, nullptr), Status::NullPointer);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, &out, 4), Status::Ok);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &out, 4), Status::Ok);
  EXPECT_EQ(module->SearchAnalog(nullptr, 20, kFrontEndAnalogTv, &out), Status::NotSupported);
  EXPECT_EQ(module->Initialize(), Status::Ok);
}

TEST_F(Module134Test, WithoutDemodulatorStatusAnswers17) {
  descriptor = TunerDescriptor{134, kTunerAddress, 0, 0, 0, nullptr};
  module = new CFrontEndModule134(&descriptor, Bus(), services, Gpio(), registry);
  int32_t out = 0;
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::NotInitialised);
  EXPECT_EQ(module->Demodulator(), nullptr);
  EXPECT_NE(module->Tuner(), nullptr);
  EXPECT_EQ(TuneDvbt(474'000'000), Status::NotInitialised);
  delete module;
  module = new CFrontEndModule134(&descriptor, nullptr, services, Gpio(), registry);
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::NotInitialised);
}

TEST_F(Module134Test, FactoryMakesModule134) {
  InstallFirmware();
  descriptor = Descriptor();
  IFrontEndModule* made =
      CreateFrontEndModule(&descriptor, nullptr, Gpio(), services, nullptr, nullptr, registry, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetCaps(), kFrontEndDvbt);
  int32_t out = 0;
  EXPECT_EQ(made->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::NotInitialised);  // no I2C port
  delete made;
}

}  // namespace
