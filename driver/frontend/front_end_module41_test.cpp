/*
 * Exercises CFrontEndModule41 on the simulated chip bench. Each test builds the module from a
 * tuner descriptor whose configuration bytes it chooses. It then checks the decoded pins,
 * capabilities and chip configurations, and the GPIO calls, I2C transfers and status codes the
 * module produces. The fixture owns the byte vector, the descriptor and the module, so the
 * descriptor's config pointer stays valid for the life of the module built from it. Tests that
 * loop delete and null the module before each rebuild. Bench parameters such as ForceTunerConfig
 * and IgnoreGPIOSwitch are set before Make so the constructor reads them.
 */
#include "driver/frontend/front_end_module41.h"

#include <gtest/gtest.h>

#include <optional>

#include "driver/frontend/analog_front_end.h"
#include "driver/frontend/testing/front_end_bench.h"

namespace {

class Module41Test : public ChipBench {
 protected:
  // Tests may leave their last module alive; deleting a nullptr here is a no-op, so loops that
  // already deleted and nulled the module need no special case.
  void TearDown() override {
    delete module;
    module = nullptr;
    ChipBench::TearDown();
  }
  // The bytes are moved into the fixture before the descriptor points at them, because the
  // descriptor keeps only config.data(). A later Make replaces that vector, so the previous module
  // must already be deleted. withConfig false gives a null pointer with a nonzero length. A
  // thirdAddress of 0 builds a descriptor with no demodulator address.
  void Make(std::vector<uint8_t> bytes, uint8_t length, bool withConfig = true,
            uint8_t thirdAddress = kDemodAddress) {
    config = std::move(bytes);
    descriptor =
        TunerDescriptor{41, kTunerAddress, 0, thirdAddress, length, withConfig ? config.data() : nullptr};
    module = new CFrontEndModule41(&descriptor, i2c, gpio, services, audio, video, registry,
                                   decoderRegisters->Table());
    // An ASSERT inside this helper leaves only Make, not the calling test.
    ASSERT_NE(module, nullptr);
  }
  // The GPIO fake records each call as a string such as "WritePin 7 0"; matching is on the whole
  // string.
  bool GpioCalled(const std::string& call) const {
    return std::find(gpio->calls.begin(), gpio->calls.end(), call) != gpio->calls.end();
  }
  size_t GpioCount(const std::string& call) const {
    return size_t(std::count(gpio->calls.begin(), gpio->calls.end(), call));
  }

  // Backing store for descriptor.config; it must outlive the module that reads it.
  std::vector<uint8_t> config;
  TunerDescriptor descriptor{};
  CFrontEndModule41* module = nullptr;
};

// Holds only the demodulator fields that change with the configuration bytes; ExpectDemodConfig
// checks every other field against fixed values.
struct DemodExpect {
  uint32_t defaultBandwidth;
  uint8_t gpioB;
  uint32_t resetPulse;
  uint8_t resetPin;
};
// Holds only the LNA fields that change with the configuration bytes; the chip pointers and gate
// mode are checked through the flags passed to ExpectTunerConfig.
struct TunerExpect {
  uint8_t lna;
  uint8_t pinA, pinB;
  uint32_t polarityA, polarityB;
};

void ExpectDemodConfig(const Tda10046Config& c, const DemodExpect& e) {
  EXPECT_EQ(c.variant, 1);
  EXPECT_EQ(c.ifCode, 8u);
  EXPECT_EQ(c.ifFollowsBandwidth, 1u);
  EXPECT_EQ(c.reg3dHigh, 1);
  EXPECT_EQ(c.defaultBandwidthMhz, e.defaultBandwidth);
  EXPECT_EQ(c.gpioIndex, 3);
  EXPECT_EQ(c.gpioLevel, 0);
  EXPECT_EQ(c.gpioA, 0);
  EXPECT_EQ(c.gpioB, e.gpioB);
  EXPECT_EQ(c.gpioC, 3);
  EXPECT_EQ(c.gpioD, 1);
  EXPECT_EQ(c.resetPulse, e.resetPulse);
  EXPECT_EQ(c.resetPin, e.resetPin);
}

// gateMode is expected to be 0 when an analog front end exists and 1 when it does not, so a caller
// states only which chips exist.
void ExpectTunerConfig(const Tda8275aConfig& c, const TunerExpect& e, bool analogFrontEnd, bool demodulator) {
  EXPECT_EQ(c.boardVariant, 3u);
  EXPECT_EQ(c.unused, 2u);
  EXPECT_EQ(c.analogFrontEnd != nullptr, analogFrontEnd);
  EXPECT_EQ(c.demodulator != nullptr, demodulator);
  EXPECT_EQ(c.gateMode, analogFrontEnd ? 0u : 1u);
  EXPECT_EQ(c.lnaCode, e.lna);
  EXPECT_EQ(c.lnaPinA, e.pinA);
  EXPECT_EQ(c.lnaPinB, e.pinB);
  EXPECT_EQ(c.lnaPolarityA, e.polarityA);
  EXPECT_EQ(c.lnaPolarityB, e.polarityB);
  EXPECT_EQ(c.modeCapsValue, 1u);
}

// Length 0, length 255 and a null byte pointer each fall back to the same defaults: caps 0x22, no
// switch pins, and no GPIO call at construction.
TEST_F(Module41Test, NoConfigurationBytesGiveTheDefaults) {
  InstallFirmware();
  struct Case {
    const char* name;
    uint8_t length;
    bool withConfig;
  };
  // The byte vector is identical in all three cases, so any difference would come only from the
  // length or the null pointer.
  for (Case c : {Case{"length 0", 0, true}, Case{"length 255", 255, true}, Case{"no bytes", 5, false}}) {
    gpio->calls.clear();
    Make({0x10, 0x03, 0x1D, 0x07, 0x78}, c.length, c.withConfig);
    EXPECT_TRUE(module->Ready()) << c.name;
    EXPECT_EQ(module->GetCaps(), 0x22) << c.name;
    EXPECT_EQ(module->SwitchPin(), CFrontEndModule41::kNoPin) << c.name;
    EXPECT_EQ(module->SecondPin(), CFrontEndModule41::kNoPin) << c.name;
    // Default demodulator: bandwidth 0, gpioB 0, no reset pulse, reset pin 28.
    ExpectDemodConfig(module->DemodulatorConfig(), {0, 0, 0, 28});
    // Default LNA: code 0 on pins 26 and 28, both with polarity 0.
    ExpectTunerConfig(module->TunerConfig(), {0, 26, 28, 0, 0}, true, true);
    EXPECT_TRUE(gpio->calls.empty()) << c.name;
    delete module;
    module = nullptr;
  }
}

TEST_F(Module41Test, EveryConfigurationByte) {
  InstallFirmware();
  // Byte 0 0xE2: DVB-T and analog, American standards only. Byte 1 0xC3: pin
  // 3, FM high, per-mode switching. Byte 2 0x1D: variant 3, analog front end
  // variant 1, second pin. Byte 3: reset on pin 7. Byte 4 0x78: 8 MHz, bit 4,
  // LNA bits 3. Byte 5 0x9A: pin 26, polarity 1. Byte 6 0x1E: no pin.
  Make({0xE2, 0xC3, 0x1D, 0x07, 0x78, 0x9A, 0x1E}, 7);
  EXPECT_TRUE(module->Ready());
  EXPECT_EQ(module->GetCaps(), 0x22);
  EXPECT_EQ(module->Restriction(), 2);
  EXPECT_EQ(module->SwitchPin(), 3);
  EXPECT_EQ(module->SecondPin(), 3);
  EXPECT_EQ(module->TunerVariant(), 3);
  EXPECT_EQ(module->DefaultBandwidth(), 8u);
  // From the bytes above: 8 MHz from byte 4, gpioB 1 from its bit 4, and a reset pulse on pin 7
  // from byte 3.
  ExpectDemodConfig(module->DemodulatorConfig(), {8, 1, 1, 7});
  // LNA code 3, pin A 26 at polarity 1 from byte 5, and pin B 255 because byte 6 names no pin.
  ExpectTunerConfig(module->TunerConfig(), {3, 26, 255, 1, 0}, true, true);
  EXPECT_EQ(module->Tuner()->LnaType(), 8);  // board variant 3: code + 5
  // 0x4000000 is 1 << 26: LNA pin A is made an output.
  EXPECT_TRUE(GpioCalled("WriteControlMasked 0x4000000 0x0"));
  // 0x80 is 1 << 7, the reset pin from byte 3.
  EXPECT_TRUE(GpioCalled("WriteControlMasked 0x80 0x0"));  // the demodulator's reset line
  EXPECT_EQ(GpioCount("WritePin 7 0"), 4u);                // pulsed at construction and again at power-up
  // 0x8 is 1 << 3: switch pin 3 is made an output.
  EXPECT_TRUE(GpioCalled("WriteControlMasked 0x8 0x0"));
  EXPECT_TRUE(GpioCalled("WritePin 3 0"));  // idle level 0
}

TEST_F(Module41Test, SinglePinAndCapabilityCases) {
  InstallFirmware();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t force;
    uint8_t thirdAddress;
    uint8_t caps;
    uint8_t switchPin;
    uint8_t pinA;
    bool demodulator;
  };
  // Each row varies one byte against byte 0 0x22. The forced row also drops the demodulator
  // address, so it expects caps 0x10 and no demodulator.
  const Case cases[] = {
      {"byte 1 0x25: no switch pin", {0x22, 0x25}, 0, kDemodAddress, 0x22, 255, 26, true},
      {"byte 1 0x1F: pin 31", {0x22, 0x1F}, 0, kDemodAddress, 0x22, 31, 26, true},
      {"byte 5 0x01: no pin", {0x22, 0, 0, 0, 0, 0x01}, 0, kDemodAddress, 0x22, 0, 255, true},
      {"byte 5 0x1E: no pin", {0x22, 0, 0, 0, 0, 0x1E}, 0, kDemodAddress, 0x22, 0, 255, true},
      {"byte 5 0x9A: pin 26", {0x22, 0, 0, 0, 0, 0x9A}, 0, kDemodAddress, 0x22, 0, 26, true},
      {"ForceTunerConfig 0x10, no demodulator", {0x22}, 0x10, 0, 0x10, 255, 26, false},
      {"byte 0 0x7F", {0x7F}, 0, kDemodAddress, 0x32, 255, 26, true},
  };
  for (const Case& c : cases) {
    // Set on every pass, so rows after the forced one are built with force 0 again.
    SetParameter("ForceTunerConfig", c.force);
    gpio->calls.clear();
    Make(c.bytes, uint8_t(c.bytes.size()), true, c.thirdAddress);
    EXPECT_TRUE(module->Ready()) << c.name;
    EXPECT_EQ(module->GetCaps(), c.caps) << c.name;
    EXPECT_EQ(module->SwitchPin(), c.switchPin) << c.name;
    EXPECT_EQ(module->TunerConfig().lnaPinA, c.pinA) << c.name;
    EXPECT_EQ(module->Demodulator() != nullptr, c.demodulator) << c.name;
    // Only the row whose byte 5 names pin 26 makes bit 26 an output. The default pin A of 26 in
    // the other rows causes no such write.
    EXPECT_EQ(GpioCalled("WriteControlMasked 0x4000000 0x0"), std::string(c.name) == "byte 5 0x9A: pin 26")
        << c.name;
    delete module;
    module = nullptr;
  }
}

TEST_F(Module41Test, AnalogCapsNeedBothDecoderAdapters) {
  InstallFirmware();
  // Analog TV with antenna-switch pin 5: the pin is decoded before the
  // missing adapter stops the constructor.
  config = {0x22, 0x05};
  descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 2, config.data()};
  module = new CFrontEndModule41(&descriptor, i2c, gpio, services, audio, nullptr, registry,
                                 decoderRegisters->Table());
  // Construction stops before the module becomes ready, yet the caps and the switch pin have
  // already been decoded.
  EXPECT_FALSE(module->Ready());
  EXPECT_EQ(module->SwitchPin(), 5);
  EXPECT_EQ(module->GetCaps(), 0x22);
  int32_t out = 0;
  uint32_t word = 1;
  TunerModeCaps caps{};
  AnalogSearchRequest search{500'000'000, 510'000'000, 0, KsStandard::PalG, 0};
  gpio->calls.clear();
  // Every entry point answers NotInitialised, SetPowerState included, and none of them touches a
  // GPIO pin.
  EXPECT_EQ(module->Initialize(), Status::NotInitialised);
  EXPECT_EQ(module->Tune(nullptr, 0, kFrontEndDvbt), Status::NotInitialised);
  EXPECT_EQ(module->SearchAnalog(&search, sizeof search, kFrontEndAnalogTv, &out), Status::NotInitialised);
  EXPECT_EQ(module->RestoreDefaultIf(kFrontEndAnalogTv), Status::NotInitialised);
  EXPECT_EQ(module->GetModeCaps(kFrontEndAnalogTv, sizeof caps, &caps), Status::NotInitialised);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, &word, 4), Status::NotInitialised);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &word, 4), Status::NotInitialised);
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndDvbt, &out), Status::NotInitialised);
  EXPECT_EQ(module->SetPowerState(0, -1), Status::NotInitialised);
  EXPECT_TRUE(gpio->calls.empty());  // the switch pin is left alone
}

// The tuner goes first at teardown: its tuning thread drives the analog front
// end and the demodulator's gate until the tuner has stopped it, so those two
// must outlive it (deleted first, the thread's next poll would reach freed
// chips).
TEST_F(Module41Test, TeardownWhileAnAnalogTuneRunsStopsItBeforeItsChipsGo) {
  InstallFirmware();
  // The simulated station gives the analog tune a carrier to poll for, so the tune is still
  // running when the module is deleted.
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make({}, 0);
  ASSERT_TRUE(module->Ready());
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  int32_t busy = 0;
  ASSERT_EQ(module->GetStatus(256, kFrontEndAnalogTv, &busy), Status::Ok);
  ASSERT_EQ(busy, 1);  // the tune is still polling for lock
  // The delete happens while the tune still polls, which puts the destructor's teardown order to
  // the test.
  delete module;
  module = nullptr;
}

TEST_F(Module41Test, SearchDoesNotRunBesideATuningThreadThatWillNotStop) {
  InstallFirmware();
  AddAnalog(503'250'000, sim::TvSystem::PalG);
  Make({}, 0);
  ASSERT_TRUE(module->Ready());
  bool stall = true;
  // Fires once, on the first video blank. Advancing the simulated clock by 6 s from inside the
  // decoder call keeps the tuning thread busy while the test continues.
  tables.onCall = [&](const std::string& entry) {
    if (entry == "Video.Blank" && stall) {
      stall = false;
      RunFor(6'000);  // the tuning thread is held inside the decoder for 6 s
    }
  };
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // A search beside the running thread would drive the same chips at once.
  tuner->ClearLog();
  AnalogSearchRequest search{500'000'000, 510'000'000, 0, KsStandard::PalG, 0};
  int32_t out = 0;
  // The search is refused with the status the test expects, and the empty tuner log shows that no
  // tuner traffic was sent.
  EXPECT_EQ(module->SearchAnalog(&search, sizeof search, kFrontEndAnalogTv, &out), 37u);
  EXPECT_TRUE(tuner->Log().empty());
  // Lets the stalled thread finish before the fixture tears the module down.
  RunFor(4'000);
}

TEST_F(Module41Test, FmStatusFromTheAudioDecoder) {
  InstallFirmware();
  Make({}, 0);
  // Turns a step count d into the offset word the audio status reports: d times 43690 for positive
  // d, wrapped below 0xFFFFFF for negative d. For example, d = -1 gives 0xFFFFFF - 43690 =
  // 0xFF5555.
  auto offsetOf = [](int32_t d) {
    return d >= 0 ? int32_t(d * 43'690) : int32_t(0xFFFFFF - uint32_t(-d) * 43'690);
  };
  struct Case {
    int32_t d;
    int32_t noise;
    int32_t strength, locked;
  };
  // Offsets of 0 to 26 steps lock and 27 or -1 do not. Noise sets the strength: 40000 gives 5,
  // 50001 to 100000 give 3, 100001 gives 2, 150001 to 299999 give 1, and 300000 loses lock.
  const Case cases[] = {
      {0, 40'000, 5, 1},  {-1, 40'000, 0, 0}, {26, 40'000, 5, 1}, {27, 40'000, 0, 0}, {0, 1, 5, 1},
      {0, 50'001, 3, 1},  {0, 100'000, 3, 1}, {0, 100'001, 2, 1}, {0, 150'001, 1, 1}, {0, 299'999, 1, 1},
      {0, 300'000, 0, 0}, {0, 0, 5, 1},  // a noise reading of 0 is a clean carrier
  };
  for (const Case& c : cases) {
    // Status entry 2 carries the offset, 3 the noise and 0 the pilot flag.
    tables.audioStatus = {{2, offsetOf(c.d)}, {3, c.noise}, {0, 1}};
    int32_t strength = -7, locked = -7, afc = -7, mode = -7;
    EXPECT_EQ(module->GetStatus(kSignalStrength, kFrontEndFm, &strength), Status::Ok);
    module->GetStatus(kSignalLocked, kFrontEndFm, &locked);
    module->GetStatus(kSignalFrequencyOffset, kFrontEndFm, &afc);
    module->GetStatus(kSignalFmAudioMode, kFrontEndFm, &mode);
    EXPECT_EQ(strength, c.strength) << c.d << " " << c.noise;
    EXPECT_EQ(locked, c.locked) << c.d << " " << c.noise;
    EXPECT_EQ(afc, 0);
    // The audio mode is 3 only when locked with a pilot, and 1 otherwise.
    EXPECT_EQ(mode, c.locked ? 3 : 1) << c.d << " " << c.noise;
  }
  tables.audioStatus[0] = 0;  // no pilot
  int32_t mode = 0;
  module->GetStatus(kSignalFmAudioMode, kFrontEndFm, &mode);
  EXPECT_EQ(mode, 1);
  int32_t untouched = 77;
  // Quality is not an FM reading; the output is left unchanged.
  EXPECT_EQ(module->GetStatus(kSignalQuality, kFrontEndFm, &untouched), Status::WrongState);
  EXPECT_EQ(untouched, 77);
  // A failing audio status read is returned as is, instead of a reading.
  tables.results["Audio.GetStatus"] = 19;
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndFm, &untouched), 19u);
}

TEST_F(Module41Test, ModeCapsByRestriction) {
  InstallFirmware();
  struct Case {
    uint8_t byte0;
    uint32_t standards;
  };
  // Byte 0 bits 6 and 7 choose the restriction. 0x22 keeps the full standard set, 0x62 masks it,
  // and 0xA2 replaces it with a fixed set.
  for (Case c : {Case{0x22, 0x1DF7F3}, Case{0x62, 0x1DF7F3 & 0xFFEFF9FC}, Case{0xA2, 0x00100603}}) {
    Make({c.byte0}, 1);
    TunerModeCaps caps{};
    caps.strategy = kTunerStrategyDriverTunes;
    ASSERT_EQ(module->GetModeCaps(kFrontEndAnalogTv, 28, &caps), Status::Ok);
    EXPECT_EQ(caps.analogStandards, c.standards) << int(c.byte0);
    EXPECT_EQ(caps.settlingTimeMs, 150u);
    EXPECT_EQ(module->GetModeCaps(kFrontEndAtsc, 28, &caps), Status::Ok);
    // The null check comes before any kind-specific work.
    EXPECT_EQ(module->GetModeCaps(kFrontEndAnalogTv, 28, nullptr), Status::NullPointer);
    delete module;
    module = nullptr;
  }
}

TEST_F(Module41Test, SwitchPinsFollowTheKindOnlyWhenItChanges) {
  InstallFirmware();
  AddMux(506'000'000);
  // Pin 5 switched per mode, FM high (bit 7).
  Make({0x22, 0xC5}, 2);
  gpio->calls.clear();
  DvbtTuneRequest r{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  // A second tune of the same kind writes no pin, so the count stays at one.
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_EQ(GpioCount("WritePin 5 0"), 1u);
  // Other kinds do nothing at all.
  uint64_t transfers = i2c->Transfers();
  gpio->calls.clear();
  for (uint32_t kind : {kFrontEndAtsc, kFrontEndDvbs, kFrontEndDvbc}) {
    EXPECT_EQ(module->Tune(&r, sizeof r, kind), Status::Ok);
  }
  EXPECT_EQ(i2c->Transfers(), transfers);
  EXPECT_TRUE(gpio->calls.empty());
  EXPECT_EQ(module->LastKind(), int32_t(kFrontEndDvbt));
  // A power change other than power-up forgets the kind: the pins are set
  // again on the next tune.
  module->SetPowerState(3, kPowerRequesterDigital);
  EXPECT_EQ(module->LastKind(), -1);
  module->SetPowerState(0, kPowerRequesterDigital);
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  // The calls were cleared before the ATSC loop, so the single write counted here comes from this
  // tune.
  EXPECT_EQ(GpioCount("WritePin 5 0"), 1u);
}

// "IgnoreGPIOSwitch" leaves the antenna-switch pin alone at initialisation
// and on every change of kind (the pin is still made an output); the second
// switch pin is driven whatever it says.
TEST_F(Module41Test, IgnoreGpioSwitchLeavesTheAntennaPinAlone) {
  InstallFirmware();
  AddMux(506'000'000);
  struct Case {
    uint32_t ignore;
    std::vector<uint8_t> bytes;
    std::vector<std::string> atInitialize, atTune;
  };
  // Pin 5 switched per mode with the levels of byte 1 bit 7 (idle and DVB-T
  // 0); byte 2 bit 4 makes it the second pin too, with DVB-T 1.
  const Case cases[] = {
      {0, {0x22, 0xC5}, {"WritePin 5 0"}, {"WritePin 5 0"}},
      {1, {0x22, 0xC5}, {}, {}},
      {0, {0x22, 0xC5, 0x10}, {"WritePin 5 0"}, {"WritePin 5 1", "WritePin 5 1"}},
      {1, {0x22, 0xC5, 0x10}, {}, {"WritePin 5 1"}},
  };
  // Keeps only pin writes; the output-enable writes are checked separately.
  auto pinWrites = [&] {
    std::vector<std::string> pins;
    for (const std::string& c : gpio->calls)
      if (c.rfind("WritePin", 0) == 0) pins.push_back(c);
    return pins;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ignore " << c.ignore << ", " << c.bytes.size() << " bytes");
    SetParameter("IgnoreGPIOSwitch", c.ignore);
    // Deleted before Make, because Make replaces the byte vector that the old descriptor points
    // to.
    delete module;
    module = nullptr;
    gpio->calls.clear();
    Make(c.bytes, uint8_t(c.bytes.size()));
    ASSERT_TRUE(module->Ready());
    // 0x20 is 1 << 5: the pin is made an output whatever IgnoreGPIOSwitch is set to.
    EXPECT_TRUE(GpioCalled("WriteControlMasked 0x20 0x0"));
    EXPECT_EQ(pinWrites(), c.atInitialize);
    gpio->calls.clear();
    DvbtTuneRequest r{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
    EXPECT_EQ(pinWrites(), c.atTune);
  }
}

TEST_F(Module41Test, DemodulatorInfoAndTransportOutput) {
  InstallFirmware();
  sim::Tps tps{sim::Constellation::Qam64, sim::CodeRate::R7_8, sim::CodeRate::R1_2, sim::GuardInterval::G1_32,
               sim::TransmissionMode::Mode8k};
  AddMux(506'000'000, tps);
  Make({}, 0);
  DvbtTuneRequest r{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  uint32_t value = 0;
  // The 7/8 code rate set on the simulated mux reads back as 8.
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoHighPriorityCodeRate, &value, 4), Status::Ok);
  EXPECT_EQ(value, 8u);
  // A buffer too small for the answer gives BadArgument here, while SetProperty answers
  // NotSupported for the same size.
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, &value, 2), Status::BadArgument);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoSpectralInversion, &value, 4), Status::NotSupported);
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoModulation, nullptr, 4), Status::NullPointer);
  // A failed read of the demodulator's parameters answers its status and
  // leaves the caller's word as it was.
  i2c->FailNth(1, Status::I2cReadFailure);
  value = 0xA5A5A5A5;
  EXPECT_EQ(module->GetDemodInfo(kDemodInfoGuardInterval, &value, 4), Status::I2cReadFailure);
  EXPECT_EQ(value, 0xA5A5A5A5u);
  uint32_t on = 1;
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 4), Status::Ok);
  // Register 0x3B bits 6 and 7 are clear while the transport output is on and set while it is off.
  EXPECT_EQ(demod->Reg(0x3B) & 0xC0, 0);
  on = 0;
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 4), Status::Ok);
  EXPECT_EQ(demod->Reg(0x3B) & 0xC0, 0xC0);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 2), Status::NotSupported);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTunerInput, &on, 8), Status::NotSupported);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, nullptr, 4), Status::NullPointer);
  int32_t quality = 0;
  EXPECT_EQ(module->GetStatus(kSignalQuality, kFrontEndDvbt, &quality), Status::Ok);
  EXPECT_EQ(quality, 100);
  EXPECT_EQ(module->GetStatus(kSignalQuality, kFrontEndDvbt, nullptr), Status::NullPointer);
  EXPECT_EQ(module->GetStatus(kSignalQuality, kFrontEndAtsc, &quality), Status::Ok);
  EXPECT_EQ(module->RestoreDefaultIf(kFrontEndAnalogTv), Status::Ok);
  // Restoring the default IF puts the tuner's analog IF back at 43 MHz.
  EXPECT_EQ(module->Tuner()->AnalogIf(), 43'000'000u);
}

TEST_F(Module41Test, DvbtOnlyFrontEndReachesTheTunerThroughTheDemodulatorsGate) {
  InstallFirmware();
  AddMux(506'000'000);
  // The bench places the tuner behind the demodulator's gate, so the tuner can be reached only
  // through that gate.
  tunerBehindDemod = true;
  config = {0x02};
  descriptor = TunerDescriptor{41, kTunerAddress, 0, kDemodAddress, 1, config.data()};
  // No audio, video or decoder registers are given; byte 0 0x02 asks for DVB-T alone.
  module = new CFrontEndModule41(&descriptor, i2c, gpio, services, nullptr, nullptr, registry, nullptr);
  ASSERT_TRUE(module->Ready());
  EXPECT_EQ(module->AnalogFrontEnd(), nullptr);
  EXPECT_EQ(module->TunerConfig().gateMode, 1u);
  DvbtTuneRequest r{506'000'000, 1'000'000, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndDvbt), Status::Ok);
  EXPECT_TRUE(demod->Locked());
  // The local oscillator sits 4.75 MHz above the 506 MHz centre.
  EXPECT_EQ(*tuner->LocalOscillator(), 510'750'000);
  // The gate is closed again and its open count is back to zero after the tune.
  EXPECT_EQ(module->Demodulator()->GateCount(), 0);
  EXPECT_FALSE(demod->GateOpen());
  // The tuner is programmed at the full 400 kHz through the gate.
  EXPECT_FALSE(demod->GatePassesKhz().empty());
  for (uint32_t khz : demod->GatePassesKhz()) EXPECT_EQ(khz, 400u);
  EXPECT_EQ(decoder->Log().size(), 0u);  // the decoder is not involved at all
  // Without analog parts the analog kinds have nothing to answer with.
  int32_t out = 0;
  // With no analog parts, an analog status request answers NullPointer.
  EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndAnalogTv, &out), Status::NullPointer);
  AnalogTuneRequest a{503'250'000, 0, KsStandard::PalG, 0};
  EXPECT_EQ(module->Tune(&a, sizeof a, kFrontEndAnalogTv), Status::Ok);  // on the thread
}

TEST_F(Module41Test, FactoryMakesModule41AndNothingElse) {
  InstallFirmware();
  TunerDescriptor d{41, kTunerAddress, 0, kDemodAddress, 0, nullptr};
  // The factory takes the I2C port; with none the module is not ready.
  IFrontEndModule* made =
      CreateFrontEndModule(&d, nullptr, gpio, services, audio, video, registry, decoderRegisters->Table());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Initialize(), Status::NotInitialised);
  EXPECT_EQ(made->Tune(nullptr, 0, kFrontEndDvbt), Status::NotInitialised);
  delete made;
  // Every other board code has a class of its own (their tests make them).
  for (uint32_t code : {40u, 0u}) {
    d.typeCode = code;
    EXPECT_EQ(CreateFrontEndModule(&d, nullptr, gpio, services, audio, video, registry, nullptr), nullptr)
        << code;
  }
  EXPECT_EQ(CreateFrontEndModule(nullptr, nullptr, gpio, services, audio, video, registry, nullptr), nullptr);
}

}  // namespace
