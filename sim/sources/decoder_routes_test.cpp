// Routes read from the chip models: the IF block's lock, the decoder's
// selected input and a demodulator's lock decide what the card carries, and
// the decoder's detection follows the tuned station.
#include "sim/sources/decoder_routes.h"

#include <gtest/gtest.h>

#include "sim/rf/default_scene.h"

namespace sim {
namespace {

// Input-mode codes wired on this test card. Other codes, such as 0x05, reach nothing.
constexpr uint8_t kTunerInput = 0x00, kCompositeInput = 0x01, kSVideoInput = 0x08;

class DecoderRoutesTest : public ::testing::Test {
 protected:
  DecoderRoutesTest() {
    AddDefaultStations(scene);
    // The IF block and audio core are hosted on the same chip model as the video decoder.
    chip.Host(&block);
    chip.Host(&audio);
    inputs.tuner = {Saa7136Video::AnalogInput(kTunerInput)};
    // The second argument sets the picture's rate: composite at 50 Hz, S-video at 60 Hz, which the
    // detection test reads back.
    inputs.baseband[Saa7136Video::AnalogInput(kCompositeInput)] =
        Program::Baseband(kCompositeNumber + 1, false);
    inputs.baseband[Saa7136Video::AnalogInput(kSVideoInput)] = Program::Baseband(kSVideoNumber + 1, true);
  }
  // The tuner aims `channel`'s vision carrier at the IF of IF-block `mode`.
  void Tune(const char* channel, uint8_t mode, Hz ifHz) {
    block.Write(AnalogIfBlock::kStandardMode, mode);
    // The local oscillator sits the IF above the vision carrier (US 3 plus 5.75 MHz, say). The
    // change is stamped at the host's current time, so the block needs kSettleTime before it
    // locks.
    path.SetLocalOscillator(DefaultStation(channel)->frequencyHz + ifHz, host.Now());
  }
  // As a bus write from the driver would.
  void Select(uint8_t code) { video.Write(Saa7136Video::kInputMode, code); }

  ManualCardHost host;
  RfScene scene;
  SignalPath path{scene};
  Saa7136 chip{0x42};
  AnalogIfBlock block{host, path};
  Saa7136Video video{chip, host};
  Saa7136Audio audio;
  DecoderInputs inputs;
};

TEST_F(DecoderRoutesTest, TheSelectedInputCarriesTheLockedStationOrItsOwnPicture) {
  const Route route = SelectedInput(video, inputs, LockedAnalogStation(block));
  Select(kTunerInput);
  Tune("US 3", 1, 5'750'000);
  EXPECT_EQ(route().kind, Program::Kind::Nothing);  // not settled yet: blank
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(route(), Program::Of(*DefaultStation("US 3")));
  // US 3 is a 60 Hz station and E5 a 50 Hz one, so the route's rate follows the tuning.
  EXPECT_TRUE(route().sixtyHz);
  Tune("E5", 2, 6'750'000);
  host.Advance(AnalogIfBlock::kSettleTime);
  EXPECT_EQ(route().number, DefaultStation("E5")->number);
  EXPECT_FALSE(route().sixtyHz);
  Select(kCompositeInput);
  EXPECT_EQ(route().number, kCompositeNumber + 1);
  Select(kSVideoInput);
  EXPECT_EQ(route().number, kSVideoNumber + 1);
  Select(0x05);  // wired to nothing
  EXPECT_EQ(route().kind, Program::Kind::Nothing);
  // A register stand-in's input-mode register serves as well.
  uint8_t inputMode = kCompositeInput;
  // The callback route shares the block, which still holds E5 from above.
  const Route byRegister = SelectedInput([&inputMode] { return Saa7136Video::AnalogInput(inputMode); },
                                         inputs, LockedAnalogStation(block));
  EXPECT_EQ(byRegister().number, kCompositeNumber + 1);
  inputMode = kTunerInput;
  EXPECT_EQ(byRegister().number, DefaultStation("E5")->number);
}

TEST_F(DecoderRoutesTest, DetectionAndSoundFollowTheTunedStation) {
  DecoderSignals signals(video, &audio, inputs, [this] { return block.LockedStation(); });
  // Watching updates at once and then every 5'000'000 host time units, so each Advance below runs
  // several updates.
  signals.Watch(host, 5'000'000);
  Select(kTunerInput);
  host.Advance(10'000'000);
  // Nothing is tuned yet, so the tuner input reports no lock.
  EXPECT_EQ(video.Read(Saa7136Video::kSdStatus) & 3, Saa7136Video::kSdNoLock);
  Tune("US 3", 1, 5'750'000);
  // Advancing past the settle time lets the block lock and a later tick push US 3's signal.
  host.Advance(30'000'000);
  EXPECT_EQ(video.Read(Saa7136Video::kSdStatus) & 3, Saa7136Video::kSdLockedColour);
  EXPECT_EQ(video.Read(Saa7136Video::kSdStandard), Saa7136Video::kSdFidt | 1);  // NTSC at 60 Hz
  // US 3 reports code 1 with analog stereo.
  EXPECT_EQ(audio.ReportedStandard(), 1u);
  EXPECT_EQ(audio.Word(Saa7136Audio::kStatus) & Saa7136Audio::kFlagBits, Saa7136Audio::kStereo);
  Tune("F23", 32, 7'750'000);  // SECAM L: NICAM stereo
  host.Advance(30'000'000);
  // ACSTD 5 is shifted into place with the same low bit as before and no kSdFidt, since the
  // station runs at 50 Hz.
  EXPECT_EQ(video.Read(Saa7136Video::kSdStandard), 5 << 2 | 1);
  EXPECT_EQ(audio.ReportedStandard(), 10u);
  EXPECT_EQ(audio.Word(Saa7136Audio::kStatus) & Saa7136Audio::kFlagBits, Saa7136Audio::kDigitalStereo);
  // Baseband inputs show their own pictures' standards.
  Select(kSVideoInput);
  // The S-video picture is 60 Hz, so it reads as NTSC even while a SECAM station stays tuned.
  EXPECT_EQ(video.Read(Saa7136Video::kSdStandard), Saa7136Video::kSdFidt | 1);
}

TEST_F(DecoderRoutesTest, AMultiplexIsCarriedOnlyWhileTheDemodulatorHoldsLock) {
  bool locked = false;
  const Hz ifHz = 36'166'667;
  const Route route = ReceivedAt(path, ifHz, 500'000, {RfKind::Dvbt}, [&locked] { return locked; });
  path.SetLocalOscillator(DefaultStation("T25")->frequencyHz + ifHz, 0);
  // The multiplex sits at the IF, but without the demodulator's lock nothing is carried.
  EXPECT_EQ(route().kind, Program::Kind::Nothing);
  locked = true;
  EXPECT_EQ(route(), Program::Of(*DefaultStation("T25")));
  // The program carries the station's full transport bit rate.
  EXPECT_EQ(route().bitRate, TransportBitRate(*DefaultStation("T25")));
  path.SetLocalOscillator(DefaultStation("E21")->frequencyHz + ifHz, 0);  // an analog station there
  // E21 is an analog station, so a DVB-T-only route finds nothing even while locked.
  EXPECT_EQ(route().kind, Program::Kind::Nothing);
}

TEST(SoundReport, FlagsPerSoundMode) {
  // E21 reports standard 3, so its stereo flags are always the analog ones, never NICAM.
  Station s = *DefaultStation("E21");
  struct Case {
    TvSound sound;
    uint32_t flags;
  };
  for (Case c : {Case{TvSound::Mono, 0}, Case{TvSound::Stereo, Saa7136Audio::kStereo},
                 Case{TvSound::Dual, Saa7136Audio::kDualLanguage},
                 Case{TvSound::StereoSap, Saa7136Audio::kStereo | Saa7136Audio::kSecondLanguage}}) {
    s.tvSound = c.sound;
    EXPECT_EQ(SoundReportOf(s).flags, c.flags) << int(c.sound);
    EXPECT_EQ(SoundReportOf(s).standard, 3u);
  }
}

}  // namespace
}  // namespace sim
