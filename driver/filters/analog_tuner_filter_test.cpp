// The analog TV tuner and TV audio filters on the kernel-streaming stand-in
// over the recording module and decoder tables: modes with the settings,
// mode caps, tune sequences checked byte for byte (US cable offsets and
// plans), status with strength and AFC, standards and the audio decoder's
// sound standard, the input, the change-sync methods, and the TV audio
// filter's monitor, modes and mediums.
#include "driver/filters/analog_tuner_filter.h"

#include <gtest/gtest.h>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_filter_bed.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/os_services.h"
#include "platform/ks/bdasup.h"
#include "platform/ks/ksmedia_tv.h"

namespace {

using namespace tuner_bed;

// Both the tuner's video and audio mediums and the TV audio filter's input and output mediums are
// expected to carry this one Id: 0x23 << 8 is 0x2300, 5 << 16 is 0x50000, so the Id is 0x52300.
constexpr ULONG kTunerMediumId = 0x23 << 8 | 5 << 16;
// Band limits handed to the module's TV and FM mode caps; the range and mode-caps tests compare
// the filter's answers against these same values.
constexpr uint32_t kTvMin = 55250000;
constexpr uint32_t kTvMax = 801250000;
constexpr uint32_t kFmMin = 87500000;
constexpr uint32_t kFmMax = 108000000;
// The standards the module reports for TV; SECAM_B is not among them, which is why the standards
// test expects setting it to fail.
constexpr uint32_t kTvStandards = KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_D |
                                  KS_AnalogVideo_PAL_I | KS_AnalogVideo_SECAM_L;
// Status a mode set returns when the front end has no power record; the mode is then held until a
// later frequency set.
constexpr NTSTATUS kModePending = 0x202;

// The TV audio factory is created only when the tuner factory succeeded, and the first failing
// status is returned.
NTSTATUS MakeTunerAndAudio(CCaptureDevice* card, PKSDEVICE device) {
  NTSTATUS s = CreateAnalogTunerFactory(card, device, "7160", 0);
  if (NT_SUCCESS(s)) s = CreateTvAudioFactory(card, device, "7160", 0);
  return s;
}

// The first 16 bytes of a recorded tune request laid over frequency, country, standard and flags,
// plus the recording's size and kind; the defaulted == lets whole vectors be compared.
struct Tune {
  uint32_t frequency, country, standard, flags, size, kind;
  bool operator==(const Tune&) const = default;
};
// Prints a tune as {frequency country standard flags /size kkind} so a failed vector comparison
// shows each request.
std::ostream& operator<<(std::ostream& o, const Tune& t) {
  return o << "{" << t.frequency << " " << t.country << " " << t.standard << " " << t.flags << " /" << t.size
           << " k" << t.kind << "}";
}

class AnalogTunerTest : public TunerFilterBed {
 protected:
  // The tuner (front end 0, TV and FM) after `settings` were written.
  KsFilterHandle* StartTuner(std::map<std::string, uint32_t> settings = {}) {
    // Mode caps for TV and FM: granularity 62500 Hz, settling 120 and 30, and strategy 1 reappear
    // in the mode-caps test's expectations.
    auto& fake = fake_frontend::Fake();
    fake.modeCaps[kFrontEndAnalogTv] = {kTvMin, kTvMax, 62500, 120, kTvStandards, 0, 1};
    fake.modeCaps[kFrontEndFm] = {kFmMin, kFmMax, 50000, 30, 0, 0, 1};
    // The mode-caps test expects two inputs and a current input index of 1 after this record.
    fake.demodInfo[kDemodInfoAnalogInputs] = {2, 1};
    FrontEndSetup setup;
    setup.caps = 0x30;
    if (!Start({setup}, &MakeTunerAndAudio)) return nullptr;
    // Settings are written after the card starts but before the tuner opens, so the new filter
    // reads them; EnableAudioStdDetectionEx lives under AudioDecoder, every other name under
    // Parameters.
    for (auto& [name, value] : settings) {
      const char* subkey = name == "EnableAudioStdDetectionEx" ? "AudioDecoder" : "Parameters";
      Card()->registry->WriteDword(name.c_str(), value, subkey);
    }
    // Returns null when the card did not start, else the first tuner filter opened.
    return Open(KSCATEGORY_TVTUNER);
  }

  template <class T>
  KsRequestResult TunerGet(KsFilterHandle* f, ULONG id, const T& s) {
    return Get(f, PROPSETID_TUNER, id, s);
  }
  template <class T>
  KsRequestResult TunerSet(KsFilterHandle* f, ULONG id, const T& s) {
    return Set(f, PROPSETID_TUNER, id, s);
  }
  KsRequestResult SetMode(KsFilterHandle* f, ULONG mode) {
    KSPROPERTY_TUNER_MODE_S s{};
    s.Mode = mode;
    return TunerSet(f, KSPROPERTY_TUNER_MODE, s);
  }
  KsRequestResult SetStandard(KsFilterHandle* f, ULONG standard) {
    KSPROPERTY_TUNER_STANDARD_S s{};
    s.Standard = standard;
    return TunerSet(f, KSPROPERTY_TUNER_STANDARD, s);
  }
  // Exact tuning with channel and country 0 by default; the cable tests pass country 1 with a
  // channel to reach the US cable probing.
  KsRequestResult SetFrequency(KsFilterHandle* f, ULONG frequency, ULONG channel = 0, ULONG country = 0) {
    KSPROPERTY_TUNER_FREQUENCY_S s{};
    s.Frequency = frequency;
    s.TuningFlags = KS_TUNER_TUNING_EXACT;
    s.Channel = channel;
    s.Country = country;
    return TunerSet(f, KSPROPERTY_TUNER_FREQUENCY, s);
  }
  KSPROPERTY_TUNER_FREQUENCY_S GetFrequency(KsFilterHandle* f) {
    KSPROPERTY_TUNER_FREQUENCY_S s{};
    return As<KSPROPERTY_TUNER_FREQUENCY_S>(TunerGet(f, KSPROPERTY_TUNER_FREQUENCY, s));
  }
  KsRequestResult Status(KsFilterHandle* f) {
    KSPROPERTY_TUNER_STATUS_S s{};
    return TunerGet(f, KSPROPERTY_TUNER_STATUS, s);
  }

  // Drains the module's recorded tunes so each check sees only the requests since the previous
  // call.
  std::vector<Tune> Tunes() {
    std::vector<Tune> out;
    for (const auto& t : Module(0).tunes) {
      Tune tune{};
      EXPECT_EQ(t.bytes.size(), 16u);
      // At most 16 bytes are copied, so a shorter record fails the size check above without
      // reading past its end.
      std::memcpy(&tune, t.bytes.data(), std::min<size_t>(16, t.bytes.size()));
      tune.size = t.size;
      tune.kind = t.kind;
      out.push_back(tune);
    }
    Module(0).tunes.clear();
    return out;
  }
};

// Modes come out as 1 for TV, 2 for FM, 3 for both.
TEST_F(AnalogTunerTest, CapsReportTheModesWithForceFmAndTheFactorysMediums) {
  struct Case {
    uint8_t moduleCaps;
    uint32_t forceFm;
    ULONG modes;
  };
  // Worked cases: 0x30 gives both; ForceFM 2 drops FM (1); 0x20 is TV alone until ForceFM 1 adds
  // FM (3); 0x10 is FM alone (2); 0x00 and 0x2F give TV alone.
  const Case cases[] = {{0x30, 0, 3}, {0x30, 2, 1}, {0x20, 1, 3}, {0x10, 0, 2}, {0x00, 0, 1}, {0x2F, 0, 1}};
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.moduleCaps) << " ForceFM " << c.forceFm);
    // The module caps and ForceFM change before a fresh filter opens, so each case reads its own
    // values; the first filter stays open.
    fake_frontend::Fake().moduleCaps[kModuleType] = c.moduleCaps;
    Card()->registry->WriteDword("ForceFM", c.forceFm, "Parameters");
    KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
    ASSERT_NE(tuner, nullptr);
    KSPROPERTY_TUNER_CAPS_S caps{};
    KsRequestResult r = TunerGet(tuner, KSPROPERTY_TUNER_CAPS, caps);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    caps = As<KSPROPERTY_TUNER_CAPS_S>(r);
    EXPECT_EQ(caps.ModesSupported, c.modes);
    EXPECT_EQ(caps.VideoMedium.Set, kMediumTunerVideo);
    EXPECT_EQ(caps.VideoMedium.Id, kTunerMediumId);
    EXPECT_EQ(caps.TVAudioMedium.Set, kMediumTunerSound);
    EXPECT_EQ(caps.TVAudioMedium.Id, kTunerMediumId);
    Close(tuner);
  }
}

TEST_F(AnalogTunerTest, ModeCapsComeFromTheModuleAndTheSettlingTimeSetting) {
  // SettlingTime 250 replaces the module's 120 for TV.
  KsFilterHandle* f = StartTuner({{"SettlingTime", 250}});
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TUNER_CAPS_S caps{};
  // The caps read comes first because mode caps are answered only for modes a caps read has
  // stored.
  ASSERT_EQ(TunerGet(f, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  KSPROPERTY_TUNER_MODE_CAPS_S s{};
  s.Mode = KSPROPERTY_TUNER_MODE_TV;
  KsRequestResult r = TunerGet(f, KSPROPERTY_TUNER_MODE_CAPS, s);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  auto out = As<KSPROPERTY_TUNER_MODE_CAPS_S>(r);
  EXPECT_EQ(out.Mode, ULONG(KSPROPERTY_TUNER_MODE_TV));
  EXPECT_EQ(out.MinFrequency, kTvMin);
  EXPECT_EQ(out.MaxFrequency, kTvMax);
  EXPECT_EQ(out.TuningGranularity, 62500u);
  EXPECT_EQ(out.StandardsSupported, kTvStandards);
  EXPECT_EQ(out.Strategy, 1u);
  EXPECT_EQ(out.SettlingTime, 250u);
  EXPECT_EQ(out.NumberOfInputs, 2u);
  // The first mode-caps read sets the filter's frequency to the TV minimum.
  EXPECT_EQ(GetFrequency(f).Frequency, kTvMin);
  KSPROPERTY_TUNER_INPUT_S input{};
  EXPECT_EQ(As<KSPROPERTY_TUNER_INPUT_S>(TunerGet(f, KSPROPERTY_TUNER_INPUT, input)).InputIndex, 1u);
  // The FM caps with the module's settling time; a module without input
  // information has one input.
  Card()->registry->WriteDword("SettlingTime", 0xFFFFFFFF, "Parameters");
  KsFilterHandle* g = Open(KSCATEGORY_TVTUNER);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(TunerGet(g, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  // A failing result for the input query makes the filter report one input.
  fake_frontend::Fake().demodInfoResults[kDemodInfoAnalogInputs] = 19;
  s.Mode = KSPROPERTY_TUNER_MODE_FM_RADIO;
  out = As<KSPROPERTY_TUNER_MODE_CAPS_S>(TunerGet(g, KSPROPERTY_TUNER_MODE_CAPS, s));
  EXPECT_EQ(out.MinFrequency, kFmMin);
  EXPECT_EQ(out.SettlingTime, 30u);
  EXPECT_EQ(out.NumberOfInputs, 1u);
  // Modes the tuner does not have.
  for (ULONG mode : {0u, 4u, 8u}) {
    s.Mode = mode;
    EXPECT_EQ(TunerGet(g, KSPROPERTY_TUNER_MODE_CAPS, s).status, kUnsuccessful) << mode;
  }
  // A mode word with a supported mode among its bits is answered, with the
  // TV caps unless it is FM alone.
  s.Mode = KSPROPERTY_TUNER_MODE_TV | KSPROPERTY_TUNER_MODE_FM_RADIO;
  // TV | FM is answered with the TV range and the mode word echoed back as sent.
  r = TunerGet(g, KSPROPERTY_TUNER_MODE_CAPS, s);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  out = As<KSPROPERTY_TUNER_MODE_CAPS_S>(r);
  EXPECT_EQ(out.Mode, s.Mode);
  EXPECT_EQ(out.MinFrequency, kTvMin);
  // The module's call log is searched from its end, so only the mode-caps call for this last
  // request is checked.
  auto asked = std::find_if(Module(0).calls.rbegin(), Module(0).calls.rend(),
                            [](const std::string& call) { return call.rfind("GetModeCaps", 0) == 0; });
  ASSERT_NE(asked, Module(0).calls.rend());
  EXPECT_EQ(*asked, "GetModeCaps 32");
}

TEST_F(AnalogTunerTest, UsCableChannelsFiveAndSixTryThreeOffsets) {
  // EnableHRC is set so the cable-plan logic takes part.
  KsFilterHandle* f = StartTuner({{"EnableHRC", 1}});
  ASSERT_NE(f, nullptr);
  // 83250000 Hz on channel 6 with country 1 is the US cable case that probes offsets.
  constexpr uint32_t F = 83250000;
  ASSERT_EQ(SetStandard(f, KS_AnalogVideo_NTSC_M).status, STATUS_SUCCESS);
  // Nothing locks: all three, the answer of the last.
  ASSERT_EQ(SetFrequency(f, F, 6, 1).status, STATUS_SUCCESS);
  // With nothing locking, F, F + 750000 and F + 2000000 are tried in that order; standard 1 is the
  // NTSC_M set above, kind 32 is the TV tune.
  EXPECT_EQ(Tunes(),
            (std::vector<Tune>{
                {F, 1, 1, 0, 16, 32}, {F + 750000, 1, 1, 0, 16, 32}, {F + 2000000, 1, 1, 0, 16, 32}}));
  // The second locks.
  fake_frontend::Fake().lockedFrequencies = {F + 750000};
  ASSERT_EQ(SetFrequency(f, F, 6, 1).status, STATUS_SUCCESS);
  // Probing stops at the first lock, yet the frequency read back stays the requested F.
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{F, 1, 1, 0, 16, 32}, {F + 750000, 1, 1, 0, 16, 32}}));
  EXPECT_EQ(GetFrequency(f).Frequency, F);
  // Another channel with the plan known: once.
  FrontEnd(0).pendingCableMode = 1;
  ASSERT_EQ(SetFrequency(f, F, 7, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{F, 1, 1, 0, 16, 32}}));
}

TEST_F(AnalogTunerTest, CablePlansProbeAndRemember) {
  KsFilterHandle* f = StartTuner({{"EnableHRC", 1}});
  ASSERT_NE(f, nullptr);
  constexpr uint32_t F = 211250000;
  // The HRC plan sits 1.25 MHz lower: 211250000 - 1250000 = 210000000.
  constexpr uint32_t H = F - 1250000;
  FrontEndRecord& fe = FrontEnd(0);

  // Not found yet, HRC expected, only the standard plan locks.
  fe.cableMode = 2;
  fake_frontend::Fake().lockedFrequencies = {F};
  ASSERT_EQ(SetFrequency(f, F, 13, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{H, 1, 0, 0, 16, 32}, {F, 1, 0, 0, 16, 32}}));
  EXPECT_EQ(fe.pendingCableMode, 1u);
  EXPECT_EQ(GetFrequency(f).Frequency, F);

  // HRC found: the offset frequency is tuned and kept.
  fe.pendingCableMode = 2;
  ASSERT_EQ(SetFrequency(f, F, 13, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{H, 1, 0, 0, 16, 32}}));
  EXPECT_EQ(GetFrequency(f).Frequency, H);

  // Not found, standard expected and locking at once.
  fe.pendingCableMode = 0;
  fe.cableMode = 1;
  ASSERT_EQ(SetFrequency(f, F, 13, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{F, 1, 0, 0, 16, 32}}));
  EXPECT_EQ(fe.pendingCableMode, 1u);

  // Neither locks: both tried, still not found, the first one kept.
  fe.pendingCableMode = 0;
  fake_frontend::Fake().lockedFrequencies.clear();
  ASSERT_EQ(SetFrequency(f, F, 13, 1).status, STATUS_SUCCESS);
  // Neither locks: the expected plan F is tried first, then H; nothing is recorded and F, the
  // first one, is read back.
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{F, 1, 0, 0, 16, 32}, {H, 1, 0, 0, 16, 32}}));
  EXPECT_EQ(fe.pendingCableMode, 0u);
  EXPECT_EQ(GetFrequency(f).Frequency, F);

  // Another country: once, whatever the plan.
  ASSERT_EQ(SetFrequency(f, F, 13, 49).status, STATUS_SUCCESS);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{F, 49, 0, 0, 16, 32}}));
  EXPECT_EQ(GetFrequency(f).Country, 49u);
}

TEST_F(AnalogTunerTest, FrequencyRangesByMode) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TUNER_CAPS_S caps{};
  ASSERT_EQ(TunerGet(f, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  // Outside the TV range is refused before any tune reaches the module, as the empty list
  // confirms.
  EXPECT_EQ(SetFrequency(f, kTvMin - 1).status, kInvalidParameter);
  EXPECT_EQ(SetFrequency(f, kTvMax + 1).status, kInvalidParameter);
  EXPECT_TRUE(Tunes().empty());
  ASSERT_EQ(SetMode(f, KSPROPERTY_TUNER_MODE_FM_RADIO).status, STATUS_SUCCESS);
  // Below the FM band is accepted (kind 16); above is not.
  EXPECT_EQ(SetFrequency(f, kFmMin - 1000000).status, STATUS_SUCCESS);
  EXPECT_EQ(SetFrequency(f, kFmMax + 1).status, kInvalidParameter);
  EXPECT_EQ(Tunes(), (std::vector<Tune>{{kFmMin - 1000000, 0, 0, 0, 16, 16}}));
  // A refused tune is reported; a longer data buffer reads only the structure.
  fake_frontend::Fake().tuneResult = 24;
  EXPECT_EQ(SetFrequency(f, kFmMin).status, kUnsuccessful);
  fake_frontend::Fake().tuneResult = 0;
  KSPROPERTY_TUNER_FREQUENCY_S s{};
  s.Frequency = kFmMin;
  // The request padded with 0xEE to 80 bytes still succeeds, as only the frequency structure is
  // read.
  std::vector<uint8_t> longer(Bytes(s).begin(), Bytes(s).end());
  longer.resize(80, 0xEE);
  EXPECT_EQ(f->Property(PROPSETID_TUNER, KSPROPERTY_TUNER_FREQUENCY, KSPROPERTY_TYPE_SET, Extra(s),
                        ULONG(longer.size()), longer)
                .status,
            STATUS_SUCCESS);
}

TEST_F(AnalogTunerTest, StatusReadsStrengthAndAfc) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  auto& fake = fake_frontend::Fake();
  // Nothing tuned yet: no module call.
  auto s = As<KSPROPERTY_TUNER_STATUS_S>(Status(f));
  EXPECT_EQ(s.CurrentFrequency, 0u);
  EXPECT_TRUE(Module(0).calls.empty() || Module(0).calls.back().rfind("GetStatus", 0) != 0);

  // A tuned frequency is needed before strength and AFC are read.
  ASSERT_EQ(SetFrequency(f, 175250000).status, STATUS_SUCCESS);
  struct Case {
    uint32_t strengthResult;
    int32_t strength, afc;
    uint8_t ignoreAfcMapping;
    ULONG signal, pll;
    bool afcRead;
  };
  // Worked cases: strength 19 passes as is; AFC 5 maps to 1, -7 to -1 and 0 to 0 unless
  // ignoreAfcMapping passes 5 through; strength 0 or -3 gives 0 and skips the AFC read; result 19
  // on the strength read still reports 1.
  const Case cases[] = {
      {19, 0, 5, 0, 1, 1, true},  {0, 19, 5, 0, 19, 1, true}, {0, 60, -7, 0, 60, ULONG(-1), true},
      {0, 60, 5, 1, 60, 5, true}, {0, 0, 5, 0, 0, 0, false},  {0, -3, 5, 0, 0, 0, false},
      {0, 60, 0, 0, 60, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.strengthResult << "/" << c.strength << "/" << c.afc);
    fake.statusResults[kSignalStrength] = c.strengthResult;
    fake.statusValues[kSignalStrength] = c.strength;
    fake.statusValues[kSignalFrequencyOffset] = c.afc;
    Card()->ignoreAfcMapping = c.ignoreAfcMapping;
    Module(0).calls.clear();
    KsRequestResult r = Status(f);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    s = As<KSPROPERTY_TUNER_STATUS_S>(r);
    EXPECT_EQ(s.CurrentFrequency, 175250000u);
    EXPECT_EQ(s.SignalStrength, c.signal);
    EXPECT_EQ(s.PLLOffset, c.pll);
    EXPECT_EQ(s.Busy, 0u);
    // "GetStatus 16 32" in the call log marks that the AFC was read.
    const bool afcRead =
        std::find(Module(0).calls.begin(), Module(0).calls.end(), "GetStatus 16 32") != Module(0).calls.end();
    EXPECT_EQ(afcRead, c.afcRead);
  }
  // Result 24 on the strength read fails the whole status request.
  fake.statusResults[kSignalStrength] = 24;
  EXPECT_EQ(Status(f).status, kUnsuccessful);
}

TEST_F(AnalogTunerTest, StandardsProgramTheAudioDecoder) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  auto& decoder = fake_decoder::Fake();
  KSPROPERTY_TUNER_CAPS_S caps{};
  ASSERT_EQ(TunerGet(f, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  // SECAM_B is not in kTvStandards, so it is refused before the decoder is touched.
  EXPECT_EQ(SetStandard(f, KS_AnalogVideo_SECAM_B).status, kUnsuccessful);  // not supported
  EXPECT_EQ(decoder.Count("Audio.SetMode"), 0u);
  // PAL_B sends its search mask 1 to the decoder in one mode call, then one retrigger.
  ASSERT_EQ(SetStandard(f, KS_AnalogVideo_PAL_B).status, STATUS_SUCCESS);
  auto modes = decoder.CallsOf("Audio.SetMode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].args[0], 1);
  EXPECT_EQ(decoder.Count("Audio.Retrigger"), 1u);
  KSPROPERTY_TUNER_STANDARD_S s{};
  EXPECT_EQ(As<KSPROPERTY_TUNER_STANDARD_S>(TunerGet(f, KSPROPERTY_TUNER_STANDARD, s)).Standard,
            ULONG(KS_AnalogVideo_PAL_B));
  // The restart decides.
  decoder.results["Audio.Retrigger"] = 19;
  EXPECT_EQ(SetStandard(f, KS_AnalogVideo_PAL_I).status, kUnsuccessful);
  decoder.results.clear();
  // FM: the FM standard code.
  ASSERT_EQ(SetMode(f, KSPROPERTY_TUNER_MODE_FM_RADIO).status, STATUS_SUCCESS);
  // The FM mode caps are given TV standards so NTSC_M is accepted in FM mode.
  fake_frontend::Fake().modeCaps[kFrontEndFm].analogStandards = kTvStandards;
  ASSERT_EQ(SetStandard(f, KS_AnalogVideo_NTSC_M).status, STATUS_SUCCESS);
  auto standards = decoder.CallsOf("Audio.SetStandard");
  ASSERT_FALSE(standards.empty());
  // In FM mode the decoder gets NTSC_M's FM code 12 in place of a search mask.
  EXPECT_EQ(standards.back().args[0], 12);
  auto paths = decoder.CallsOf("Audio.SetPath");
  // One path call with 1 is all that is logged, the one made by the switch to FM.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].args[0], 1);
}

TEST_F(AnalogTunerTest, SearchMasksAndFmCodes) {
  struct Row {
    uint32_t standard, mask, fm;
  };
  // Masks: 16 for the M and N standards, 1 for B/G, 2 for D/K, 8 for I, 4 for L; the FM code is 12
  // for NTSC_M, PAL_M and both PAL_N and 11 for everything else.
  const Row rows[] = {
      {KS_AnalogVideo_NTSC_M, 16, 12},
      {KS_AnalogVideo_PAL_M, 16, 12},
      {KS_AnalogVideo_PAL_N, 16, 12},
      {KS_AnalogVideo_PAL_N_COMBO, 16, 12},
      {KS_AnalogVideo_NTSC_M_J, 16, 11},
      {KS_AnalogVideo_PAL_B, 1, 11},
      {KS_AnalogVideo_PAL_G, 1, 11},
      {KS_AnalogVideo_SECAM_B, 1, 11},
      {KS_AnalogVideo_SECAM_G, 1, 11},
      {KS_AnalogVideo_PAL_D, 2, 11},
      {KS_AnalogVideo_SECAM_D, 2, 11},
      {KS_AnalogVideo_SECAM_K, 2, 11},
      {KS_AnalogVideo_SECAM_K1, 2, 11},
      {KS_AnalogVideo_PAL_I, 8, 11},
      {KS_AnalogVideo_SECAM_L, 4, 11},
      {KS_AnalogVideo_SECAM_L1, 4, 11},
      {KS_AnalogVideo_NTSC_433, 0, 11},
      {KS_AnalogVideo_PAL_60, 0, 11},
      {0, 0, 11},
      {KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_I, 0, 11},
      // A mix of standards is none of the rows, even of one row.
      {KS_AnalogVideo_PAL_B | KS_AnalogVideo_PAL_G, 0, 11},
      {KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_M, 0, 11},
  };
  // Zero, an unlisted standard or a mix of bits gives mask 0 with code 11.
  for (const Row& row : rows) {
    AudioStandardStep step = AudioStandardFor(row.standard);
    EXPECT_EQ(step.searchMask, row.mask) << std::hex << row.standard;
    EXPECT_EQ(step.fmCode, row.fm) << std::hex << row.standard;
  }
}

TEST_F(AnalogTunerTest, SecamDkCountriesSearchBgAndDkToo) {
  // EnableAudioStdDetectionEx turns on the wider search for the countries that trigger it.
  KsFilterHandle* f = StartTuner({{"EnableAudioStdDetectionEx", 1}});
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(SetStandard(f, KS_AnalogVideo_PAL_I).status, STATUS_SUCCESS);
  // Country 7 turns on the extra search: the second mode call widens PAL_I's mask 8 to 8 | 3 = 11.
  ASSERT_EQ(SetFrequency(f, 175250000, 0, 7).status, STATUS_SUCCESS);
  auto modes = fake_decoder::Fake().CallsOf("Audio.SetMode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].args[0], 8);
  EXPECT_EQ(modes[1].args[0], 8 | 3);
  // The card records the country flag and the standard the widened search was built from.
  EXPECT_EQ(Card()->secamDkCountry, 1u);
  EXPECT_EQ(Card()->lastAnalogStandard, ULONG(KS_AnalogVideo_PAL_I));
  // Country 44 clears the flag again.
  ASSERT_EQ(SetFrequency(f, 175250000, 0, 44).status, STATUS_SUCCESS);
  EXPECT_EQ(Card()->secamDkCountry, 0u);
}

// The B/G and D/K bits join the mask: a B/G or D/K standard is still
// searched, never turned into L (1 + 3) or L with B/G (2 + 3).
TEST_F(AnalogTunerTest, TheExtraSearchKeepsTheStandardsOwnBits) {
  KsFilterHandle* f = StartTuner({{"EnableAudioStdDetectionEx", 1}});
  ASSERT_NE(f, nullptr);
  // Country 7 is tuned first so every standard below is set with the extra search on.
  ASSERT_EQ(SetFrequency(f, 175250000, 0, 7).status, STATUS_SUCCESS);
  struct Case {
    uint32_t standard;
    int64_t mask;
  };
  // Worked masks: PAL_B 1 | 3 = 3, PAL_D 2 | 3 = 3, SECAM_L 4 | 3 = 7, NTSC_M 16 | 3 = 19.
  for (const Case c : {Case{KS_AnalogVideo_PAL_B, 3}, Case{KS_AnalogVideo_PAL_D, 3},
                       Case{KS_AnalogVideo_SECAM_L, 7}, Case{KS_AnalogVideo_NTSC_M, 19}}) {
    ASSERT_EQ(SetStandard(f, c.standard).status, STATUS_SUCCESS) << std::hex << c.standard;
    auto modes = fake_decoder::Fake().CallsOf("Audio.SetMode");
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back().args[0], c.mask) << std::hex << c.standard;
  }
}

TEST_F(AnalogTunerTest, AModeSetWithoutPowerIsAppliedByTheNextFrequencySet) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TUNER_CAPS_S caps{};
  ASSERT_EQ(TunerGet(f, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
  // 4 is no mode this tuner has, so it is refused outright.
  EXPECT_EQ(SetMode(f, 4).status, kInvalidParameter);
  FrontEndRecord& fe = FrontEnd(0);
  CFrontEndPower* power = fe.power;
  // The power record is taken away so the mode set below can only be held as pending.
  fe.power = nullptr;
  // The pending mode reports FM at once, though the decoder's path is not yet switched.
  EXPECT_EQ(SetMode(f, KSPROPERTY_TUNER_MODE_FM_RADIO).status, kModePending);
  EXPECT_EQ(fake_decoder::Fake().Count("Audio.SetPath"), 0u);
  KSPROPERTY_TUNER_MODE_S mode{};
  EXPECT_EQ(As<KSPROPERTY_TUNER_MODE_S>(TunerGet(f, KSPROPERTY_TUNER_MODE, mode)).Mode,
            ULONG(KSPROPERTY_TUNER_MODE_FM_RADIO));
  // A frequency set needs the power record too and fails without it.
  EXPECT_EQ(SetFrequency(f, kFmMin).status, kUnsuccessful);  // no power record
  fe.power = power;
  // With power back, the frequency set applies the held mode: one path call with 1 and one
  // standard call.
  ASSERT_EQ(SetFrequency(f, kFmMin).status, STATUS_SUCCESS);
  auto paths = fake_decoder::Fake().CallsOf("Audio.SetPath");
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].args[0], 1);
  EXPECT_EQ(fake_decoder::Fake().Count("Audio.SetStandard"), 1u);
  // Applied once only.
  ASSERT_EQ(SetFrequency(f, kFmMin).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_decoder::Fake().Count("Audio.SetPath"), 1u);
}

// A media application may set the mode before it reads the caps: the
// modes are the module's from the filter's creation, "ForceFM" included.
// The modes a mode set takes are TV alone until a caps read stores the
// module's (as "ForceFM" changes them); the system's tuner reads the caps
// before every mode set.
TEST_F(AnalogTunerTest, TheModeSetTakesTheModesTheLastCapsReadStored) {
  ASSERT_NE(StartTuner(), nullptr);
  struct Case {
    uint8_t moduleCaps;
    uint32_t forceFm;
    NTSTATUS fm, tv;
  };
  // Worked cases after the caps read: 0x30 allows both; ForceFM 2 drops FM; 0x20 is TV alone
  // unless ForceFM 1 adds FM; 0x10 is FM alone, so TV is then refused.
  const Case cases[] = {{0x30, 0, STATUS_SUCCESS, STATUS_SUCCESS},
                        {0x30, 2, kInvalidParameter, STATUS_SUCCESS},
                        {0x20, 0, kInvalidParameter, STATUS_SUCCESS},
                        {0x20, 1, STATUS_SUCCESS, STATUS_SUCCESS},
                        {0x10, 0, STATUS_SUCCESS, kInvalidParameter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.moduleCaps) << " ForceFM " << c.forceFm);
    fake_frontend::Fake().moduleCaps[kModuleType] = c.moduleCaps;
    Card()->registry->WriteDword("ForceFM", c.forceFm, "Parameters");
    KsFilterHandle* tuner = Open(KSCATEGORY_TVTUNER);
    ASSERT_NE(tuner, nullptr);
    // Before the caps: TV only.
    EXPECT_EQ(SetMode(tuner, KSPROPERTY_TUNER_MODE_FM_RADIO).status, kInvalidParameter);
    EXPECT_EQ(SetMode(tuner, KSPROPERTY_TUNER_MODE_TV).status, STATUS_SUCCESS);
    KSPROPERTY_TUNER_CAPS_S caps{};
    ASSERT_EQ(TunerGet(tuner, KSPROPERTY_TUNER_CAPS, caps).status, STATUS_SUCCESS);
    EXPECT_EQ(SetMode(tuner, KSPROPERTY_TUNER_MODE_FM_RADIO).status, c.fm);
    EXPECT_EQ(SetMode(tuner, KSPROPERTY_TUNER_MODE_TV).status, c.tv);
    // Both modes at once is no mode: every later standard step would fail.
    EXPECT_EQ(SetMode(tuner, KSPROPERTY_TUNER_MODE_TV | KSPROPERTY_TUNER_MODE_FM_RADIO).status,
              kInvalidParameter);
    KSPROPERTY_TUNER_MODE_CAPS_S modeCaps{};
    modeCaps.Mode = KSPROPERTY_TUNER_MODE_FM_RADIO;
    // FM mode caps are answered exactly when an FM mode set was accepted.
    EXPECT_EQ(TunerGet(tuner, KSPROPERTY_TUNER_MODE_CAPS, modeCaps).status == STATUS_SUCCESS,
              c.fm == STATUS_SUCCESS);
    Close(tuner);
  }
}

TEST_F(AnalogTunerTest, TheModuleDecidesWhichInputItTakes) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TUNER_INPUT_S s{};
  s.InputIndex = 1;
  // The index goes to the module as property 13 with 8 bytes: 0 then 1, each as a little-endian
  // 32-bit word.
  ASSERT_EQ(TunerSet(f, KSPROPERTY_TUNER_INPUT, s).status, STATUS_SUCCESS);
  ASSERT_EQ(Module(0).properties.size(), 1u);
  EXPECT_EQ(Module(0).properties[0].id, 13u);
  EXPECT_EQ(Module(0).properties[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
  // A failing module property set fails the input set, and the index read back stays 1.
  fake_frontend::Fake().setPropertyResult = 24;
  s.InputIndex = 0;
  EXPECT_EQ(TunerSet(f, KSPROPERTY_TUNER_INPUT, s).status, kUnsuccessful);
  EXPECT_EQ(As<KSPROPERTY_TUNER_INPUT_S>(TunerGet(f, KSPROPERTY_TUNER_INPUT, s)).InputIndex, 1u);
}

TEST_F(AnalogTunerTest, ChangeSyncMethodsNeverTune) {
  KsFilterHandle* f = StartTuner();
  ASSERT_NE(f, nullptr);
  // Methods 0, 1 and 2 succeed without any tune reaching the module.
  for (ULONG id : {0u, 1u, 2u}) {
    EXPECT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_NONE).status, STATUS_SUCCESS) << id;
  }
  EXPECT_TRUE(Module(0).tunes.empty());
  // The state read needs an output, and never writes past a short one.
  KsRequestResult r = f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, 0);
  EXPECT_EQ(r.status, kUnsuccessful);
  for (ULONG length : {1u, 3u}) {
    EXPECT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, length).status,
              STATUS_BUFFER_TOO_SMALL);
  }
  std::vector<uint8_t> preset(4, 0xAA);
  // The 0xAA bytes are overwritten with BDA_CHANGES_COMPLETE.
  r = f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, 4, preset);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(r), uint32_t(BDA_CHANGES_COMPLETE));
}

// --- TV audio ------------------------------------------------------------------
class TvAudioTest : public AnalogTunerTest {
 protected:
  void SetUp() override {
    AnalogTunerTest::SetUp();
    // With this decoder range the caps test expects capabilities 0x7273.
    fake_decoder::Fake().range = {4, 0, 0x73, 0, 0, 1};
  }
  // Sends one KSPROPERTY_TVAUDIO_S carrying `mode` as a get or a set, depending on `flags`.
  KsRequestResult AudioMode(KsFilterHandle* f, ULONG flags, ULONG mode = 0) {
    KSPROPERTY_TVAUDIO_S s{};
    s.Mode = mode;
    return f->Property(PROPSETID_VIDCAP_TVAUDIO, KSPROPERTY_TVAUDIO_MODE, flags, Extra(s), sizeof s,
                       Bytes(s));
  }
};

TEST_F(TvAudioTest, TwoFiltersStartTheMonitorOnceAndTheLastCloseStopsIt) {
  ASSERT_NE(StartTuner(), nullptr);
  CTvAudioMonitor* monitor = FrontEnd(0).tvAudioMonitor;
  // The monitor's timer runs only while a TV audio filter is open.
  EXPECT_FALSE(monitor->TimerRunning());
  KsFilterHandle* a = Open(KSCATEGORY_TVAUDIO);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(monitor->TimerRunning());
  KsFilterHandle* b = Open(KSCATEGORY_TVAUDIO);
  ASSERT_NE(b, nullptr);
  // A second filter adds a user without starting the timer again.
  EXPECT_EQ(monitor->Users(), 2);
  Close(a);
  EXPECT_TRUE(monitor->TimerRunning());
  EXPECT_EQ(monitor->Users(), 1);
  // Closing the last filter stops the timer and leaves no users.
  Close(b);
  EXPECT_FALSE(monitor->TimerRunning());
  EXPECT_EQ(monitor->Users(), 0);
}

TEST_F(TvAudioTest, CapsModesAndAvailableModes) {
  ASSERT_NE(StartTuner(), nullptr);
  KsFilterHandle* f = Open(KSCATEGORY_TVAUDIO);
  ASSERT_NE(f, nullptr);
  KSPROPERTY_TVAUDIO_CAPS_S caps{};
  KsRequestResult r = Get(f, PROPSETID_VIDCAP_TVAUDIO, KSPROPERTY_TVAUDIO_CAPS, caps);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  caps = As<KSPROPERTY_TVAUDIO_CAPS_S>(r);
  EXPECT_EQ(caps.Capabilities, 0x7273u);
  EXPECT_EQ(caps.InputMedium.Set, kMediumTunerSound);
  EXPECT_EQ(caps.InputMedium.Id, kTunerMediumId);
  EXPECT_EQ(caps.OutputMedium.Set, kMediumTvAudioOut);
  EXPECT_EQ(caps.OutputMedium.Id, kTunerMediumId);

  // The format read back: the sound modes pass, anything else is mono.
  for (auto [format, mode] : {std::pair<int64_t, ULONG>{2, 2}, {16, 16}, {64, 64}, {3, 1}, {0, 1}}) {
    fake_decoder::Fake().values["Audio.GetFormat"] = format;
    r = AudioMode(f, KSPROPERTY_TYPE_GET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(As<KSPROPERTY_TVAUDIO_S>(r).Mode, mode) << format;
    // The monitor's current mode follows each format read.
    EXPECT_EQ(FrontEnd(0).tvAudioMonitor->CurrentMode(), mode);
  }
  // The available modes are the decoder's status value 0x12, passed through unchanged.
  fake_decoder::Fake().values["Audio.GetStatus4"] = 0x12;
  KSPROPERTY_TVAUDIO_S s{};
  r = Get(f, PROPSETID_VIDCAP_TVAUDIO, KSPROPERTY_TVAUDIO_CURRENTLY_AVAILABLE_MODES, s);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<KSPROPERTY_TVAUDIO_S>(r).Mode, 0x12u);

  // A mode set the monitor refuses is reported.
  EXPECT_EQ(AudioMode(f, KSPROPERTY_TYPE_SET, KS_TVAUDIO_MODE_STEREO).status, STATUS_SUCCESS);
  EXPECT_EQ(FrontEnd(0).tvAudioMonitor->SelectedModes(), ULONG(KS_TVAUDIO_MODE_STEREO));
  // 0x80 is not a mode the monitor takes.
  EXPECT_EQ(AudioMode(f, KSPROPERTY_TYPE_SET, 0x80).status, kInvalidParameter);
  // A failing decoder status read makes even a stereo set fail.
  fake_decoder::Fake().results["Audio.GetStatus"] = 19;
  EXPECT_EQ(AudioMode(f, KSPROPERTY_TYPE_SET, KS_TVAUDIO_MODE_STEREO).status, kUnsuccessful);
}

TEST_F(TvAudioTest, AFrontEndWithoutMonitorHasNoTvAudioFilter) {
  FrontEndSetup setup;
  // Without a TV audio monitor the front end offers no TV audio filter.
  setup.tvAudioMonitor = false;
  ASSERT_TRUE(Start({setup}, &MakeTunerAndAudio));
  NTSTATUS status = STATUS_SUCCESS;
  // Opening one fails with kUnsuccessful and returns no handle.
  EXPECT_EQ(Open(KSCATEGORY_TVAUDIO, 0, &status), nullptr);
  EXPECT_EQ(status, kUnsuccessful);
}

}  // namespace
