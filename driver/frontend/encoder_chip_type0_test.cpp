/*
 * Tests drive the type-0 encoder driver against a simulated chip on a simulated I2C bus and clock.
 * Each fixture attaches an EncoderChip0Model at the descriptor's address, routes GPIO pin writes
 * to it, and builds the driver through the CreateEncoderChip factory. Each test makes public
 * driver calls, then compares the model's recorded writes, full transfer log, simulated time and
 * internal state against sequences written out here: the configuration, stream tables, quantiser
 * matrices and adaptive pre-filter steps. RunFor advances simulated time, so the 250 ms watchdog
 * timer fires inside the bench. The seeded suite runs a parameter thread beside state changes and
 * scans the bus log for tick traffic inside command waits.
 */
#include "driver/frontend/encoder_chip_type0.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <memory>

#include "driver/frontend/testing/encoder_bench.h"
#include "filters/video_encoder/engine/mpeg_tables.h"
#include "sim/chips/encoder_chip0.h"

namespace sim {
// Lets gtest print a recorded chip write as its command byte in hex followed by its data bytes in
// brackets, so a failed comparison of write vectors shows readable bytes instead of raw object
// dumps.
void PrintTo(const EncoderChip0Model::ChipWrite& w, std::ostream* os) {
  char text[8];
  // Eight bytes fit the longest piece printed, a space plus two hex digits, with the terminator to
  // spare.
  std::snprintf(text, sizeof text, "%02X", w.command);
  *os << text << " [";
  for (size_t i = 0; i < w.data.size(); ++i) {
    // Only the first data byte goes without a leading space, giving "xx [a b c]" rather than "xx [
    // a b c]".
    std::snprintf(text, sizeof text, i ? " %02X" : "%02X", w.data[i]);
    *os << text;
  }
  *os << "]";
}
}  // namespace sim

namespace {

using Encoder0Model = sim::EncoderChip0Model;
using Write = Encoder0Model::ChipWrite;
// The model and the descriptor both use this address; the factory's probe reaches the model only
// because the two agree.
constexpr uint8_t kEncoder0Address = 0x20;

// Fixture for single-driver tests: the simulated chip lives beside the bench, and the driver under
// test is kept as its concrete type so tests can read Settings, NoiseLevel and the other
// inspection accessors.
class Type0Test : public EncoderBench {
 protected:
  // The bench comes first so the clock, bus, GPIO and services exist; the model shares that clock,
  // and forwarding pin writes lets the power-switch pins reach the model.
  void SetUp() override {
    EncoderBench::SetUp();
    chip = std::make_unique<Encoder0Model>(kEncoder0Address, clock);
    bus.Attach(chip.get());
    gpio->onPin = [this](uint8_t pin, bool level) { chip->OnPin(pin, level); };
  }
  // The driver is deleted while the model is still attached, so whatever the destructor sends,
  // such as timer deletion or chip traffic, still finds the chip; only then is the model detached
  // and freed.
  void TearDown() override {
    delete encoder;
    encoder = nullptr;
    bus.Detach(chip.get());
    chip.reset();
    EncoderBench::TearDown();
  }
  // Makes the driver through the factory; configuration bytes as given.
  IEncoderChip* Make(std::vector<uint8_t> config = {1, 1}) {
    // The bytes are kept in a member because the descriptor stores only a pointer to them, which
    // must stay valid for the driver's life; the length is the vector size, so an empty vector
    // gives a zero-length configuration. The result is cast to the concrete type, and a failed
    // probe leaves encoder null.
    configBytes = std::move(config);
    descriptor = EncoderDescriptor{0, kEncoder0Address, uint8_t(configBytes.size()), configBytes.data()};
    IEncoderChip* made = CreateEncoderChip(nullptr, &descriptor, i2c, gpio, nullptr, services);
    encoder = static_cast<CEncoderChipType0*>(made);
    return made;
  }
  // Value parameters go through with size 4, the one size these tests show the driver accepting
  // for them.
  DrvStatus Set(uint32_t id, uint32_t value) { return encoder->SetParameter(id, 4, &value); }
  uint32_t Get(uint32_t id) {
    // The 0xDEAD seed makes a failing read that leaves the output untouched visible, and the
    // status check carries the id in its message.
    uint32_t value = 0xDEAD;
    EXPECT_EQ(encoder->GetParameter(id, 4, &value), Status::Ok) << id;
    return value;
  }
  // Writes since the last ClearWrites with the one commands a test looks at.
  size_t Count(uint8_t command) const {
    // Counts every recorded write with the given command byte; each bool comparison adds 0 or 1.
    size_t n = 0;
    for (const Write& w : chip->Writes()) n += w.command == command;
    return n;
  }
  static bool IsNoiseRead(const Write& w) {
    // Five data bytes set a noise read apart from the table check's memory read, which carries a
    // four-byte address; the pre-filter issues three noise reads per tick.
    return w.command == Encoder0Model::kMemoryRead && w.data.size() == 5;
  }
  // Starts encoding and returns the time the watchdog's first tick is due.
  void StartEncoding() {
    // Checks the driver's result and the model's own state, so a start the driver reports as done
    // but the chip never took still fails.
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    ASSERT_EQ(chip->ChipState(), Encoder0Model::kStateEncoding);
  }

  std::unique_ptr<Encoder0Model> chip;
  std::vector<uint8_t> configBytes;
  EncoderDescriptor descriptor{};
  CEncoderChipType0* encoder = nullptr;
};

// ---------------------------------------------------------------------------
// Construction.

TEST_F(Type0Test, ProbeMakesTheChipOnlyWhenItAnswers) {
  // NowMs is simulated time; the 50 ms the probe takes equals one kCommandPollMs wait after the
  // reset byte.
  uint64_t before = NowMs();
  ASSERT_NE(Make(), nullptr);
  // One reset byte after 50 ms; no status read.
  EXPECT_EQ(NowMs() - before, 50u);
  // A successful probe sends nothing but the reset; state and power then read as their initial
  // values.
  ASSERT_EQ(chip->Writes().size(), 1u);
  EXPECT_EQ(chip->Writes()[0], (Write{0, Encoder0Model::kReset, {}}));
  // Power is seeded with 9 so a GetPowerState that never writes its output cannot pass as 0.
  uint32_t state = 0, power = 9;
  EXPECT_EQ(encoder->GetState(&state), Status::Ok);
  EXPECT_EQ(state, kEncoderStopped1);
  EXPECT_EQ(encoder->GetPowerState(&power), Status::Ok);
  EXPECT_EQ(power, 0u);
  delete encoder;
  encoder = nullptr;

  // A chip that never acknowledges: five attempts, then no encoder.
  chip->SetAddressNack(true);
  before = NowMs();
  // With the address never acknowledged, the factory drops the object and returns null; the 250 ms
  // is five probe attempts of 50 ms each.
  EXPECT_EQ(Make(), nullptr);
  EXPECT_EQ(NowMs() - before, 250u);
  // Make already left encoder null; clearing it again keeps TearDown from deleting anything.
  encoder = nullptr;
}

// The two configuration bytes pick which board pin goes high at power-on; a second byte of zero
// drops pin control altogether. Missing bytes take the default 1.
TEST_F(Type0Test, ConfigurationBytesChooseThePowerPatternAndGpioControl) {
  struct Case {
    std::vector<uint8_t> config;
    std::vector<std::string> onCalls;  // the pin writes of power-on
  } cases[] = {
      {{1, 1}, {"WritePin 17 0", "WritePin 23 1"}},
      {{0, 1}, {"WritePin 17 1", "WritePin 23 0"}},
      {{0, 0}, {}},
      {{}, {"WritePin 17 0", "WritePin 23 1"}},  // defaults 1, 1
      {{0}, {"WritePin 17 1", "WritePin 23 0"}},
  };
  // Each case makes a fresh driver and clears the pin log after the probe. Powering up to idle
  // must then produce exactly the listed pin writes and still send the power-on command, even in
  // the case with no pin writes.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.config));
    ASSERT_NE(Make(c.config), nullptr);
    gpio->calls.clear();
    EXPECT_EQ(encoder->SetState(kEncoderIdle), Status::Ok);
    EXPECT_EQ(gpio->calls, c.onCalls);
    EXPECT_EQ(chip->LastWrite(Encoder0Model::kPower), std::vector<uint8_t>{Encoder0Model::kPowerOn});
    delete encoder;
    encoder = nullptr;
  }
  // A length of 255 means no configuration.
  std::vector<uint8_t> none = {0, 0};
  // A length of 255 over a two-byte zero buffer still gives the default pin pattern, so the zeros
  // there are not read as configuration.
  descriptor = EncoderDescriptor{0, kEncoder0Address, 255, none.data()};
  encoder =
      static_cast<CEncoderChipType0*>(CreateEncoderChip(nullptr, &descriptor, i2c, gpio, nullptr, services));
  ASSERT_NE(encoder, nullptr);
  gpio->calls.clear();
  EXPECT_EQ(encoder->SetState(kEncoderIdle), Status::Ok);
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WritePin 17 0", "WritePin 23 1"}));
}

TEST_F(Type0Test, PowerWithTransportStreamUsesTheOtherPatternAndAFailedPinIs20) {
  // Switching to transport streams (format 2) swaps the pin pattern at power-on relative to the
  // default program stream.
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(Set(kEncoderParamStreamFormats, 2), Status::Ok);
  gpio->calls.clear();
  EXPECT_EQ(encoder->SetState(kEncoderIdle), Status::Ok);
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WritePin 17 1", "WritePin 23 0"}));
  gpio->calls.clear();
  EXPECT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  // The stop writes both pins high twice, one pair for each of the two power-off commands around
  // the reset shown in StopResetsTheChipAndPowersItDown.
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WritePin 17 1", "WritePin 23 1", "WritePin 17 1", "WritePin 23 1"}));
  EXPECT_EQ(chip->LastWrite(Encoder0Model::kPower), std::vector<uint8_t>{Encoder0Model::kPowerOff});
}

TEST_F(Type0Test, VersionIsReadOnceAndLazily) {
  // The model reports version 87 before the probe, so the driver's lazy read finds that value.
  chip->Encoder().version = 87;
  ASSERT_NE(Make(), nullptr);
  uint32_t major = 9, version = 0;
  // A null major pointer is rejected before any bus read.
  EXPECT_EQ(encoder->GetVersion(nullptr, &version), Status::NullPointer);
  EXPECT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
  // The major number comes back as 0; only the second output carries the chip's version.
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(version, 87u);
  // Known now: a chip that stops answering does not matter.
  chip->SetAddressNack(true);
  EXPECT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
  EXPECT_EQ(version, 87u);
  uint32_t value = 0;
  // A parameter read succeeds against a silent chip once the version is cached, so the version
  // read is the only bus access that read needs.
  EXPECT_EQ(encoder->GetParameter(kEncoderParamVideoBitRate, 4, &value), Status::Ok);
}

TEST_F(Type0Test, AChipSilentBeforeItsVersionWasReadFailsParameterReadsWith23) {
  ASSERT_NE(Make(), nullptr);
  chip->SetAddressNack(true);
  uint32_t value = 0;
  // With the version never read, the parameter read tries the chip first, and its read failure
  // comes back to the caller unchanged.
  EXPECT_EQ(encoder->GetParameter(kEncoderParamVideoBitRate, 4, &value), Status::I2cReadFailure);
  EncoderParameterInfo info{};
  EXPECT_EQ(encoder->GetParameterInfo(0, kEncoderParamVideoBitRate, 32, &info), Status::I2cReadFailure);
  // Id 1 needs no version.
  EXPECT_EQ(encoder->GetParameterInfo(0, kEncoderParamStreamFormats, 32, &info), Status::Ok);
  uint32_t major = 0, version = 0;
  // GetVersion fails the same way, because nothing was cached.
  EXPECT_EQ(encoder->GetVersion(&major, &version), Status::I2cReadFailure);
}

// An object whose probe went unanswered (the factory drops it; made here
// directly) still reads the version for a parameter read.
TEST_F(Type0Test, AParameterReadOfAnUnprobedChipReadsTheVersion) {
  // The unprobed object is constructed directly, since the factory would return null for it.
  chip->Encoder().version = 87;
  chip->SetAddressNack(true);
  configBytes = {1, 1};
  descriptor = EncoderDescriptor{0, kEncoder0Address, 2, configBytes.data()};
  std::unique_ptr<CEncoderChipType0> unprobed(new CEncoderChipType0(&descriptor, i2c, gpio, services));
  ASSERT_FALSE(unprobed->Initialised());
  uint32_t value = 0xDEAD;
  // While the chip is silent, the lazy version read fails as usual; once the chip answers, the
  // same object reads version 87 and reports the default 7,000,000 bit/s.
  EXPECT_EQ(unprobed->GetParameter(kEncoderParamVideoBitRate, 4, &value), Status::I2cReadFailure);
  chip->SetAddressNack(false);
  EXPECT_EQ(unprobed->GetParameter(kEncoderParamVideoBitRate, 4, &value), Status::Ok);
  EXPECT_EQ(value, 7'000'000u);
  EXPECT_EQ(unprobed->Version(), 87u);
  // Writes stay refused with NotInitialised even though reads now work, because this object never
  // passed a probe.
  EXPECT_EQ(unprobed->SetParameter(kEncoderParamVideoBitRate, 4, &value), Status::NotInitialised);
}

// ---------------------------------------------------------------------------
// Derivation.

TEST_F(Type0Test, DerivationOfTheDefaults) {
  ASSERT_NE(Make(), nullptr);
  // 7,000,000 bit/s, mode 2, program stream, 384,000 bit/s audio.
  EXPECT_EQ(Get(kEncoderParamVideoBitRate), 7'000'000u);
  EXPECT_EQ(Get(kEncoderParamBitRateMode), 2u);
  const CEncoderChipType0::Derived& d = encoder->Settings();
  // Rates are derived in kbit/s: in mode 2 the total is the video rate, 7,000,000 / 1000 = 7000.
  EXPECT_EQ(d.totalRate, 7000u);
  // The program-stream share is 19/20 of the total minus the audio rate in kbit/s: 6650 - 384 =
  // 6266.
  EXPECT_EQ(d.maxVideoRate, 7000u * 19 / 20 - 384);
  EXPECT_EQ(d.maxVideoRate, 6266u);
  // 5639 equals 6266 x 9 / 10 in integer arithmetic (5639.4 truncated).
  EXPECT_EQ(d.avgVideoRate, 5639u);
  // The rows go by the average rate: 5639 is in the 4801 .. 5800 row (the
  // maximum, 6266, would pick N 11).
  EXPECT_EQ(d.gopLength, 13);
  EXPECT_EQ(d.anchorDistance, 2);
  EXPECT_EQ(d.value77, 4);
  EXPECT_EQ(d.value82, 4);
  EXPECT_EQ(d.value83, 12);
  // Picture size and pre-filter are not fixed by default, so reading them returns the derived 8
  // and 1; GOP length and anchor distance likewise come back as N and M.
  EXPECT_EQ(Get(kEncoderParamPictureSize), 8u);
  EXPECT_EQ(Get(kEncoderParamPrefilter), 1u);
  EXPECT_EQ(Get(kEncoderParamGopLength), 13u);
  EXPECT_EQ(Get(kEncoderParamAnchorDistance), 2u);
  // Ids 2 and 3 report constants.
  EXPECT_EQ(Get(kEncoderParamFixed2), 1u);
  EXPECT_EQ(Get(kEncoderParamFixed3), 2u);
  EXPECT_EQ(d.systemGroup, 1u);  // 625 lines
  // Overrides replace N and M; explicit size and pre-filter are kept.
  EXPECT_EQ(Set(kEncoderParamGopLength, 15), Status::Ok);
  EXPECT_EQ(Set(kEncoderParamAnchorDistance, 3), Status::Ok);
  EXPECT_EQ(Set(kEncoderParamPictureSize, 2), Status::Ok);
  EXPECT_EQ(Set(kEncoderParamPrefilter, 0), Status::Ok);
  EXPECT_EQ(Get(kEncoderParamGopLength), 15u);
  EXPECT_EQ(Get(kEncoderParamAnchorDistance), 3u);
  EXPECT_EQ(Get(kEncoderParamPictureSize), 2u);
  EXPECT_EQ(Get(kEncoderParamPrefilter), 0u);
  // A video-system change reruns the derivation without any parameter set.
  EXPECT_EQ(encoder->SetVideoSystem(1), Status::Ok);
  EXPECT_EQ(encoder->Settings().systemGroup, 0u);
}

// Peak-limited, 4,000,000 under a 10,000,000 peak: the average (2856) sits
// far below the maximum (8616), and the row, the headroom, the size and the
// pre-filter all follow the average.
TEST_F(Type0Test, PeakLimitedRowsFollowTheAverageRate) {
  // Peak-limited mode: the total follows the 10,000,000 bit/s peak, not the video rate.
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(Set(kEncoderParamBitRateMode, 4), Status::Ok);
  ASSERT_EQ(Set(kEncoderParamVideoBitRate, 4'000'000), Status::Ok);
  const CEncoderChipType0::Derived& d = encoder->Settings();
  EXPECT_EQ(d.totalRate, 10000u);
  // Transport-like share 9/10 of the 10,000 kbit/s total, minus 384: 9000 - 384 = 8616.
  EXPECT_EQ(d.maxVideoRate, 10000u * 9 / 10 - 384);
  // The average scales the peak share by video/peak and then by 9/10: 4000 x 9000 x 9 / 100,000 =
  // 3240, minus 384 gives 2856.
  EXPECT_EQ(d.avgVideoRate, 4000u * 9000 * 9 / (10000 * 10) - 384);
  EXPECT_EQ(d.avgVideoRate, 2856u);
  // 2801 .. 3800: N 13, M 2, V 4, Q1 4, Q2 12; Q2 then grows by the
  // headroom (8616 - 2856) x 100 / 8616 = 66: 12 + 66 x 12 / 18 = 56.
  EXPECT_EQ(d.gopLength, 13);
  EXPECT_EQ(d.anchorDistance, 2);
  EXPECT_EQ(d.value77, 4);
  EXPECT_EQ(d.value82, 4);
  EXPECT_EQ(d.value83, 56);
  // Size 4 and pre-filter level 2 are chosen by the 2856 average.
  EXPECT_EQ(d.pictureSize, 4u);
  EXPECT_EQ(d.prefilterLevel, 2u);
}

TEST_F(Type0Test, TransportStreamBelowVersion57ForcesConstantRate) {
  // 56 and 57 sit on either side of the version limit under test.
  for (uint32_t version : {56u, 57u}) {
    SCOPED_TRACE(version);
    chip->Encoder().version = version;
    ASSERT_NE(Make(), nullptr);
    uint32_t major = 0, read = 0;
    // The version is read first, so it is known when the stream-format change reruns the
    // derivation.
    ASSERT_EQ(encoder->GetVersion(&major, &read), Status::Ok);
    ASSERT_EQ(Set(kEncoderParamStreamFormats, 2), Status::Ok);
    EncoderParameterInfo info{};
    ASSERT_EQ(encoder->GetParameterInfo(0, kEncoderParamBitRateMode, 32, &info), Status::Ok);
    if (version == 56) {
      // Below 57, a transport stream forces constant rate: the mode reads 1, and the parameter
      // info offers only flag set 1 with default 1.
      EXPECT_EQ(Get(kEncoderParamBitRateMode), 1u);
      EXPECT_EQ(info.first.flags, 1u);
      EXPECT_EQ(info.defaultValue, 1u);
      // Constant: the whole share goes to the maximum and the average.
      EXPECT_EQ(encoder->Settings().maxVideoRate, 7000u * 9 / 10 - 384);
      EXPECT_EQ(encoder->Settings().avgVideoRate, encoder->Settings().maxVideoRate);
    } else {
      // At 57 the mode stays 2, with flag set 3 and default 2 as for program streams.
      EXPECT_EQ(Get(kEncoderParamBitRateMode), 2u);
      EXPECT_EQ(info.first.flags, 3u);
      EXPECT_EQ(info.defaultValue, 2u);
    }
    delete encoder;
    encoder = nullptr;
  }
}

// Inputs no filter would send: nothing divides by zero, no rate wraps below
// zero, and the two-byte rate fields the chip is given saturate.
TEST_F(Type0Test, ExtremeInputsDeriveWithoutDivisionByZeroOrWrap) {
  // Each case gives the mode, video, peak and audio inputs, then the expected total, maximum and
  // average in kbit/s and Q2.
  struct Case {
    const char* what;
    uint32_t mode, video, peak, audio;
    uint32_t total, max, avg;
    uint8_t q2;
  } cases[] = {
      {"mode 4, peak 999", 4, 7'000'000, 999, 384'000, 0, 0, 0, 30},
      {"mode 4, peak 0", 4, 7'000'000, 0, 384'000, 0, 0, 0, 30},
      {"mode 4, audio above the share", 4, 2'000'000, 1'000'000, 900'000, 1000, 0, 0, 30},
      {"mode 2, audio above video", 2, 300'000, 10'000'000, 384'000, 300, 0, 0, 30},
      {"mode 1, audio above video", 1, 300'000, 10'000'000, 384'000, 300, 0, 0, 0},
      {"mode 4, video far above peak", 4, 4'000'000'000u, 1'600'000, 0, 1600, 1440, 1296, 31},
      {"mode 2, 4 Gbit/s", 2, 4'000'000'000u, 10'000'000, 384'000, 4'000'000, 3'799'616, 3'419'654, 10},
      // 40,000 x 13,950 x 9 passes 32 bits: the average is 32,400 - 384,
      // above the maximum, hence 13,566 x 9 / 10 (a wrapped product gives
      // 4,690 - 384 = 4,306 and other rows).
      {"mode 4, a product past 32 bits", 4, 40'000'000, 15'500'000, 384'000, 15'500, 13'566, 12'209, 17},
  };
  // One driver serves every case; each Set reruns the derivation from whatever the others
  // currently hold, so all four inputs are set in every case, with the mode first.
  ASSERT_NE(Make(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Set(kEncoderParamBitRateMode, c.mode), Status::Ok);
    ASSERT_EQ(Set(kEncoderParamVideoBitRate, c.video), Status::Ok);
    ASSERT_EQ(Set(kEncoderParamPeakVideoBitRate, c.peak), Status::Ok);
    ASSERT_EQ(Set(kEncoderParamAudioBitRate, c.audio), Status::Ok);
    const CEncoderChipType0::Derived& d = encoder->Settings();
    EXPECT_EQ(d.totalRate, c.total);
    EXPECT_EQ(d.maxVideoRate, c.max);
    EXPECT_EQ(d.avgVideoRate, c.avg);
    EXPECT_EQ(d.value83, c.q2);
  }
  // The chip is given 65,535 kbit/s for rates beyond its two-byte fields.
  ASSERT_EQ(Set(kEncoderParamBitRateMode, 2), Status::Ok);
  ASSERT_EQ(Set(kEncoderParamVideoBitRate, 4'000'000'000u), Status::Ok);
  ASSERT_EQ(Set(kEncoderParamAudioBitRate, 384'000), Status::Ok);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  // The average (0x80) and maximum (0x81) fields arrive as two bytes, high byte first, as the
  // default sequence shows (5639 as 0x16 0x07); here all of them saturate at 0xFF 0xFF.
  std::vector<uint8_t> full = {0xFF, 0xFF};
  EXPECT_EQ(chip->LastWrite(0x80), full);
  EXPECT_EQ(chip->LastWrite(0x81), full);
  EXPECT_EQ(chip->LastWrite(Encoder0Model::kTotalRate), full);
  // 65,535 itself is sent as it is.
  ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  ASSERT_EQ(Set(kEncoderParamBitRateMode, 1), Status::Ok);
  ASSERT_EQ(Set(kEncoderParamVideoBitRate, 65'535'000), Status::Ok);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(chip->LastWrite(Encoder0Model::kTotalRate), full);
  // 65,535 x 19 / 20 = 62,258; minus 384 gives 61,874, sent as 0xF1 0xB2.
  EXPECT_EQ(chip->LastWrite(0x81), (std::vector<uint8_t>{0xF1, 0xB2}));  // 65535 x 19 / 20 - 384
}

// ---------------------------------------------------------------------------
// Parameter descriptions.

TEST_F(Type0Test, ParameterInfoTable) {
  // The version is made known so rows that depend on it are reported.
  chip->Encoder().version = 87;
  ASSERT_NE(Make(), nullptr);
  // first is the flag set for flag rows and the minimum for range rows; second and step apply only
  // to range rows.
  struct Row {
    uint32_t id, kind, first, second, step, def, current;
  } rows[] = {
      {1, kParameterFlags, 15, 0, 0, 1, 1},
      {2, kParameterFlags, 1, 0, 0, 1, 1},
      {3, kParameterFlags, 2, 0, 0, 2, 2},
      {50, kParameterFlags, 3, 0, 0, 2, 2},
      {51, kParameterRange, 1'500'000, 15'000'000, 100'000, 7'000'000, 7'000'000},
      {52, kParameterRange, 1'600'000, 15'500'000, 100'000, 10'000'000, 10'000'000},
      {53, kParameterFlags, 15, 0, 0, 8, 8},
      {56, kParameterRange, 0, 2, 1, 0, 1},
      {150, kParameterRange, 1, 19, 1, 13, 13},
      {151, kParameterFlags, 1, 0, 0, 0, 0},
      {152, kParameterRange, 1, 3, 1, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EncoderParameterInfo info{};
    // A pattern in the reserved field shows the call leaves it untouched.
    info.reserved = 0x5A5A5A5A;
    ASSERT_EQ(encoder->GetParameterInfo(0, r.id, 32, &info), Status::Ok);
    EXPECT_EQ(info.kind, r.kind);
    EXPECT_EQ(info.reserved, 0x5A5A5A5Au);
    if (r.kind == kParameterRange) {
      EXPECT_EQ(info.first.range.minimum, r.first);
      EXPECT_EQ(info.first.range.maximum, r.second);
      EXPECT_EQ(info.stepOrCount, r.step);
    } else {
      EXPECT_EQ(info.first.flags, r.first);
    }
    EXPECT_EQ(info.defaultValue, r.def);
    EXPECT_EQ(info.current, r.current);
  }
  // Id 57 is unknown; a size of 31 is below the description's 32 bytes; a size of 0 counts as a
  // missing buffer, just like a null pointer.
  EncoderParameterInfo info{};
  EXPECT_EQ(encoder->GetParameterInfo(0, 57, 32, &info), Status::BadArgument);
  EXPECT_EQ(encoder->GetParameterInfo(0, 1, 31, &info), Status::BadArgument);
  EXPECT_EQ(encoder->GetParameterInfo(0, 1, 0, &info), Status::NullPointer);
  EXPECT_EQ(encoder->GetParameterInfo(0, 1, 32, nullptr), Status::NullPointer);
}

TEST_F(Type0Test, AudioRatesAreAListReadInTwoCalls) {
  ASSERT_NE(Make(), nullptr);
  EncoderParameterInfo info{};
  // With a null array and a zero count, the first call reports only the count (2), the default and
  // the current value.
  ASSERT_EQ(encoder->GetParameterInfo(0, kEncoderParamAudioBitRate, 32, &info), Status::Ok);
  EXPECT_EQ(info.kind, kParameterList);
  EXPECT_EQ(info.stepOrCount, 2u);
  EXPECT_EQ(info.first.list, nullptr);
  EXPECT_EQ(info.defaultValue, 384'000u);
  EXPECT_EQ(info.current, 384'000u);
  uint32_t values[2] = {};
  // The second call, with an array of exactly that count, fills it in ascending order.
  info.first.list = values;
  ASSERT_EQ(encoder->GetParameterInfo(0, kEncoderParamAudioBitRate, 32, &info), Status::Ok);
  EXPECT_EQ(values[0], 256'000u);
  EXPECT_EQ(values[1], 384'000u);
  // A count that is not the parameter's, or a count without an array.
  uint32_t three[3] = {7, 7, 7};
  // A count of 3 is rejected before anything is written, so three[0] keeps its 7.
  info.first.list = three;
  info.stepOrCount = 3;
  EXPECT_EQ(encoder->GetParameterInfo(0, kEncoderParamAudioBitRate, 32, &info), Status::BadArgument);
  EXPECT_EQ(three[0], 7u);
  // A null array with a non-zero count is rejected, unlike the zero-count query above.
  info.first.list = nullptr;
  info.stepOrCount = 2;
  EXPECT_EQ(encoder->GetParameterInfo(0, kEncoderParamAudioBitRate, 32, &info), Status::BadArgument);
}

TEST_F(Type0Test, ParameterCallsCheckIdsSizesAndPointers) {
  ASSERT_NE(Make(), nullptr);
  uint32_t value = 5;
  EXPECT_EQ(encoder->SetParameter(57, 4, &value), Status::BadArgument);
  // A size other than 4 is BadArgument, and a size of 0 counts as a null pointer, for both set and
  // get.
  EXPECT_EQ(encoder->SetParameter(51, 8, &value), Status::BadArgument);
  EXPECT_EQ(encoder->SetParameter(51, 0, &value), Status::NullPointer);
  EXPECT_EQ(encoder->SetParameter(51, 4, nullptr), Status::NullPointer);
  EXPECT_EQ(encoder->GetParameter(51, 8, &value), Status::BadArgument);
  EXPECT_EQ(encoder->GetParameter(51, 0, &value), Status::NullPointer);
  // Unknown ids are rejected on reads as well as on writes.
  EXPECT_EQ(encoder->GetParameter(99, 4, &value), Status::BadArgument);
  // Ids 2 and 3 are accepted and change nothing; values are not range-checked.
  EXPECT_EQ(Set(kEncoderParamFixed3, 77), Status::Ok);
  EXPECT_EQ(Get(kEncoderParamFixed3), 2u);
  EXPECT_EQ(Set(kEncoderParamVideoBitRate, 1), Status::Ok);
  EXPECT_EQ(Get(kEncoderParamVideoBitRate), 1u);
  EXPECT_EQ(Set(kEncoderParamSwitch151, 1), Status::Ok);
  EXPECT_EQ(Get(kEncoderParamSwitch151), 1u);
  // Query checks its pointer first and otherwise reports no capability.
  EXPECT_EQ(encoder->Query(nullptr), Status::NullPointer);
  EXPECT_EQ(encoder->Query(&value), Status::NotSupported);
  EncoderBufferRecord record{};
  // ProcessBuffer accepts a zeroed record and returns Ok.
  EXPECT_EQ(encoder->ProcessBuffer(&record), Status::Ok);
  // 3 is not one of the states SetState takes.
  EXPECT_EQ(encoder->SetState(3), Status::BadArgument);
}

// ---------------------------------------------------------------------------
// Configuration.

std::vector<uint8_t> Words(uint32_t address, std::initializer_list<uint32_t> words) {
  // Builds a memory-write payload: a 32-bit address, then each 32-bit word, all high byte first.
  std::vector<uint8_t> out = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                              uint8_t(address)};
  for (uint32_t w : words) {
    out.push_back(uint8_t(w >> 24));
    out.push_back(uint8_t(w >> 16));
    out.push_back(uint8_t(w >> 8));
    out.push_back(uint8_t(w));
  }
  return out;
}

// The quantiser matrices as the chip is given them, rebuilt here: the flat
// matrix and the standard's default intra matrix column by column.
std::vector<uint8_t> Matrices() {
  // The first 64 bytes are copied as they stand.
  static constexpr uint8_t kFirst[64] = {16, 16, 16, 16, 17, 18, 19, 20, 16, 16, 16, 17, 18, 19, 20, 21,
                                         16, 16, 17, 18, 19, 20, 21, 22, 16, 17, 18, 19, 20, 21, 22, 23,
                                         17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23, 24, 26,
                                         19, 20, 21, 22, 23, 24, 26, 28, 20, 21, 22, 23, 24, 26, 28, 30};
  std::vector<uint8_t> m(kFirst, kFirst + 64);
  // The second 64 take kDefaultIntraMatrix transposed: output position column x 8 + row holds
  // entry row x 8 + column, so the second byte out is entry 8.
  for (int column = 0; column < 8; ++column)
    for (int row = 0; row < 8; ++row) m.push_back(uint8_t(kDefaultIntraMatrix[row * 8 + column]));
  return m;
}

// The three packets expected as stream tables 0, 1 and 4, compared byte for byte;
// TheStreamTablesAreTheDriversSectionsWithValidCrc also checks their section lengths and CRCs.
const std::vector<uint8_t> kPat = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00,
                                   0x00, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x10, 0x00,
                                   0x01, 0xE0, 0x20, 0xD3, 0x6A, 0xF0, 0xAC};
const std::vector<uint8_t> kPmt = {0x47, 0x40, 0x20, 0x10, 0x00, 0x02, 0xB0, 0x23, 0x00, 0x01, 0xC1,
                                   0x00, 0x00, 0xE1, 0x04, 0xF0, 0x0C, 0x0B, 0x02, 0x40, 0x1F, 0x10,
                                   0x06, 0xC0, 0x6B, 0x6C, 0xC0, 0x06, 0x00, 0x02, 0xE1, 0x00, 0xF0,
                                   0x00, 0x03, 0xE1, 0x03, 0xF0, 0x00, 0x12, 0x2F, 0xE9, 0x89};
const std::vector<uint8_t> kSit = {0x47, 0x40, 0x10, 0x10, 0x00, 0x7F, 0xF0, 0x19, 0xFF, 0xFF, 0xC1,
                                   0x00, 0x00, 0xF0, 0x0A, 0x63, 0x08, 0xC0, 0x92, 0x7C, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xC0, 0x00, 0xCB, 0xD4, 0x1A, 0x8E};

std::vector<uint8_t> Table(uint8_t number, const std::vector<uint8_t>& packet) {
  // A stream-table payload is the table number followed by the packet bytes.
  std::vector<uint8_t> out(packet.size() + 1);
  out[0] = number;
  std::copy(packet.begin(), packet.end(), out.begin() + 1);
  return out;
}

struct Expected {
  std::vector<Write> writes;
  // Records one expected write with the given command and data; callers list them in the order
  // SetState must send them.
  void Add(uint8_t command, std::vector<uint8_t> data) { writes.push_back({0, command, std::move(data)}); }
};

// What SetState(32) sends with the defaults, written out from the chip's
// configuration table.
std::vector<Write> DefaultConfiguration(uint32_t version, bool transport, bool configByte0) {
  // The memory patch goes out only on versions 86 and 87, between 0x33 and 0x34.
  Expected e;
  bool patch = version == 86 || version == 87;
  // The first 0xD0 is the power-up from the stopped state; a second power-on comes just before the
  // start.
  e.Add(0xD0, {0x81});  // power on
  e.Add(0x40, {0x00});  // 625 lines
  e.Add(0x08, {1});
  e.Add(0x30, {3});
  e.Add(0x31, {0});
  e.Add(0x32, {2});
  e.Add(0x33, {0});
  if (patch) {
    // Patch addresses and words are taken as they stand.
    e.Add(0xE0, Words(0x07FE820C, {0x0BB80BB8}));
    e.Add(0xE0, Words(0x07FE0024, {0x12, 4, 4, 4, 4, 4, 4, 4, 4, 0x12}));
    e.Add(0xE0, Words(0x07FE0080, {0x0C, 0x0C, 0x0C, 0x0B, 0x0B}));
    e.Add(0xE0, Words(0x07FE00C8, {0x12, 0x0C, 0x0C, 0x0B, 0x0B}));
  }
  e.Add(0x34, {50});
  e.Add(0x41, {0});  // 720 wide
  e.Add(0x42, {0});
  e.Add(0x43, {0});
  e.Add(0x44, {0, 0});
  e.Add(0x45, {0, 0});
  e.Add(0x46, {2});
  e.Add(0x51, {0x33, 0x20, 0x16, 0x0D});  // pre-filter level 1
  e.Add(0x52, {0x0A, 0x0F, 0x14});
  e.Add(0x50, {1});
  e.Add(0x70, {0});
  e.Add(0x71, {0});
  // N 13 M 2 by the average video rate: 5639 (program stream, share 19/20)
  // or 5324 (transport stream, share 9/10).
  e.Add(0x72, {2, 13});
  e.Add(0x77, {4, 15});
  e.Add(0x78, {20});
  e.Add(0x79, Matrices());
  e.Add(0x7B, {0});
  e.Add(0x7C, {1});
  e.Add(0x7D, {0});
  // The rate fields differ only through the share: 9/10 for transport and 19/20 for program
  // streams, each minus 384.
  if (transport) {
    e.Add(0x80, {0x14, 0xCC});  // 5324
    e.Add(0x81, {0x17, 0x1C});  // 5916
  } else {
    e.Add(0x80, {0x16, 0x07});  // 5639
    e.Add(0x81, {0x18, 0x7A});  // 6266
  }
  e.Add(0x82, {4});
  e.Add(0x83, {12});
  e.Add(0x84, {0x5A});
  e.Add(0x90, {0});
  e.Add(0x91, {0});
  e.Add(0x92, {1});
  e.Add(0x93, {0});
  e.Add(0x94, {1});
  e.Add(0x95, {1});
  e.Add(0x96, {0});
  e.Add(0xA4, {0});
  // The container is selected here: 5 for transport, 4 for program streams.
  e.Add(0xB0, {uint8_t(transport ? 5 : 4)});
  e.Add(0xB1, {0x1B, 0x58});  // 7000
  e.Add(0xB2, {0, 0});
  // 0xB3 and 0xB4 are sent only for program streams; 0xC0, 0xC1, 0xC3 and 0xC4 only for transport
  // streams.
  if (!transport) {
    e.Add(0xB3, {0xE0});
    e.Add(0xB4, {0xC0});
  }
  e.Add(0xB5, {0});
  e.Add(0xB6, {2});
  if (transport) {
    e.Add(0xC0, {0x01, 0x00});
    e.Add(0xC1, {0x01, 0x03});
  }
  e.Add(0xC2, Table(0, kPat));
  e.Add(0xC2, Table(1, kPmt));
  e.Add(0xC2, Table(4, kSit));
  if (transport) {
    e.Add(0xC3, {2});
    e.Add(0xC4, {0x01, 0x04});
  }
  e.Add(0xD0, {0x81});
  // 0xF6 needs all three: a set first configuration byte, version 87 or later, and a program
  // stream.
  if (configByte0 && version >= 87 && !transport) e.Add(0xF6, {0x00, 0x20});
  // The start command carries no data and always comes last.
  e.Add(0x02, {});  // start
  return e.writes;
}

TEST_F(Type0Test, ConfigurationSequencesByVersionAndContainer) {
  struct Case {
    uint32_t version;
    bool transport;
    std::vector<uint8_t> config;
  } cases[] = {
      {87, false, {1, 1}}, {86, false, {1, 1}}, {88, false, {1, 1}}, {87, true, {1, 1}},
      {57, true, {1, 1}},  {87, false, {0, 1}}, {85, false, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << (c.transport ? " TS" : " PS"));
    // The model's version is set before the probe, so the driver reads it.
    chip->Encoder().version = c.version;
    ASSERT_NE(Make(c.config), nullptr);
    uint32_t major = 0, version = 0;
    // The version is read before the writes are cleared, so its read stays out of the compared
    // sequence and the patch choice is already made.
    ASSERT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
    if (c.transport) {
      ASSERT_EQ(Set(kEncoderParamStreamFormats, 2), Status::Ok);
    }
    chip->ClearWrites();
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    // The whole write sequence must match exactly, in order.
    EXPECT_EQ(chip->Writes(), DefaultConfiguration(c.version, c.transport, c.config[0] != 0));
    uint32_t state = 0;
    encoder->GetState(&state);
    EXPECT_EQ(state, kEncoderEncoding);
    // Stopping before the next case leaves no watchdog running when the driver is deleted.
    EXPECT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    delete encoder;
    encoder = nullptr;
  }
}

TEST_F(Type0Test, EveryConfigurationWriteIsFollowedByAStatusRead) {
  chip->Encoder().version = 87;
  ASSERT_NE(Make(), nullptr);
  uint32_t major = 0, version = 0;
  ASSERT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
  // The log keeps every transfer, reads and register selects included, unlike the write list.
  chip->ClearLog();
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  // Log: writes with data, then the status register selected and read.
  const auto& log = chip->Log();
  size_t dataWrites = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto& t = log[i];
    // Reads, bare command bytes, power writes and 0xF6 are skipped; every other write with data
    // must be followed by a status register select and then a read.
    if (t.read || t.bytes.empty() || t.reg == 0xD0 || t.reg == 0xF6) continue;
    ++dataWrites;
    // Both follow-up entries have to exist before they are inspected.
    ASSERT_LT(i + 2, log.size());
    EXPECT_EQ(log[i + 1].reg, Encoder0Model::kStatusRegister) << "after " << t.reg;
    EXPECT_TRUE(log[i + 2].read);
  }
  // More than 45 checked steps confirm the log actually held the configuration.
  EXPECT_GT(dataWrites, 45u);
}

TEST_F(Type0Test, TheStreamTablesAreTheDriversSectionsWithValidCrc) {
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  // The model keys stored tables by their number.
  ASSERT_EQ(chip->Tables().size(), 3u);
  EXPECT_EQ(chip->Tables().at(0), kPat);
  EXPECT_EQ(chip->Tables().at(1), kPmt);
  EXPECT_EQ(chip->Tables().at(4), kSit);
  // MPEG-2 CRC-32 over each section, from its table id (after the 4-byte
  // packet header and the pointer field) to its end: 0 when the CRC holds.
  auto crc = [](const std::vector<uint8_t>& packet) {
    uint32_t c = 0xFFFFFFFF;
    // The section length is the low 12 bits of bytes 6 and 7; the section runs from byte 5 through
    // byte 7 + length, its stored CRC included.
    size_t sectionLength = size_t(packet[6] & 0x0F) << 8 | packet[7];
    for (size_t i = 5; i < 8 + sectionLength; ++i) {
      c ^= uint32_t(packet[i]) << 24;
      // MSB-first CRC-32 with polynomial 0x04C11DB7, starting at all ones and with no final
      // inversion; run across a section's own CRC, it leaves 0.
      for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
  };
  for (const auto& packet : {kPat, kPmt, kSit}) {
    // Each packet ends exactly where its section does.
    EXPECT_EQ(packet.size(), 8 + (size_t(packet[6] & 0x0F) << 8 | packet[7]));
    EXPECT_EQ(crc(packet), 0u) << std::hex << int(packet[5]);
  }
}

TEST_F(Type0Test, ARefusedStepEndsTheConfigurationWith20AndTheStateStaysInTransition) {
  struct Case {
    uint8_t command;
    DrvStatus result;
  } cases[] = {{0x40, Status::SystemFailure},
               {0x79, Status::SystemFailure},
               {0xC2, Status::SystemFailure},
               {0xE0, Status::SystemFailure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.command));
    // The model rejects the chosen command; the driver reports 20, stays in transition, and the
    // chip never starts.
    chip->Encoder().refuse = c.command;
    ASSERT_NE(Make(), nullptr);
    EXPECT_EQ(encoder->SetState(kEncoderEncoding), c.result);
    uint32_t state = 0;
    encoder->GetState(&state);
    EXPECT_EQ(state, kEncoderTransition);
    EXPECT_EQ(chip->Starts(), 0u);
    delete encoder;
    encoder = nullptr;
    chip->Encoder().refuse.reset();
  }
  // A refused start command: 24.
  chip->Encoder().refuse = Encoder0Model::kStart;
  ASSERT_NE(Make(), nullptr);
  // A refused start command comes back as 24, not 20.
  EXPECT_EQ(encoder->SetState(kEncoderEncoding), Status::I2cWriteFailure);
  // Writes that fail on the bus: the first two give 24, later ones 20
  // (transfers: power 0xD0, then 0x40, status, 0x08, status, 0x30).
  delete encoder;
  encoder = nullptr;
  chip->Encoder().refuse.reset();
  // FailNth counts transfers from the call, so 2 and 4 hit the first writes (24) while 3 and 6
  // give 20; the version is read first so no lazy read shifts the count.
  for (auto [nth, result] : {std::pair{2u, Status::I2cWriteFailure}, std::pair{4u, Status::I2cWriteFailure},
                             std::pair{6u, Status::SystemFailure}, std::pair{3u, Status::SystemFailure}}) {
    SCOPED_TRACE(nth);
    ASSERT_NE(Make(), nullptr);
    uint32_t major = 0, version = 0;
    ASSERT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
    i2c->FailNth(nth, Status::I2cWriteFailure);
    EXPECT_EQ(encoder->SetState(kEncoderEncoding), result);
    delete encoder;
    encoder = nullptr;
  }
}

TEST_F(Type0Test, StartWhileEncodingSendsNoStartCommand) {
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(Count(Encoder0Model::kStart), 1u);
  chip->ClearWrites();
  // A second start while encoding resends the configuration but not the start command, and the
  // model still counts one start.
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(Count(Encoder0Model::kStart), 0u);
  EXPECT_EQ(Count(0x40), 1u);  // the configuration itself is sent again
  EXPECT_EQ(chip->Starts(), 1u);
}

TEST_F(Type0Test, StopResetsTheChipAndPowersItDown) {
  ASSERT_NE(Make(), nullptr);
  // All four stopped states take the same chip sequence.
  for (uint32_t stop : {kEncoderStopped1, kEncoderStopped2, kEncoderStopped16, kEncoderStopped64}) {
    SCOPED_TRACE(stop);
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    chip->ClearWrites();
    EXPECT_EQ(encoder->SetState(stop), Status::Ok);
    // Power-off, reset, power-off, with the watchdog already gone before the first.
    std::vector<Write> expected = {{0, 0xD0, {0x88}}, {0, 0x00, {}}, {0, 0xD0, {0x88}}};
    EXPECT_EQ(chip->Writes(), expected);
    uint32_t state = 0;
    encoder->GetState(&state);
    EXPECT_EQ(state, stop);
    // The model reaches idle and the driver reports the requested stopped state.
    EXPECT_EQ(chip->ChipState(), Encoder0Model::kStateIdle);
  }
  // A chip that reads idle already takes no second reset.
  chip->ClearWrites();
  // The chip already reads as idle, so this stop skips the reset.
  EXPECT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  EXPECT_EQ(Count(Encoder0Model::kReset), 0u);
}

TEST_F(Type0Test, PowerStateZeroResetsTheChip) {
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  chip->ClearWrites();
  // Power state 0 resets a chip that is encoding.
  EXPECT_EQ(encoder->SetPowerState(0), Status::Ok);
  EXPECT_EQ(Count(Encoder0Model::kReset), 1u);
  // Other power states are recorded and read back unchanged.
  EXPECT_EQ(encoder->SetPowerState(3), Status::Ok);
  uint32_t power = 0;
  EXPECT_EQ(encoder->GetPowerState(&power), Status::Ok);
  EXPECT_EQ(power, 3u);
}

// The command wait used to end after 102 polls without completion and report
// success; a chip that never completes a command now gives 31.
TEST_F(Type0Test, AChipThatNeverCompletesGives31AfterAbout5Seconds) {
  ASSERT_NE(Make(), nullptr);
  chip->Encoder().neverCompletes = true;
  // Write times are in nanoseconds; dividing by 1,000,000 gives the milliseconds NowMs uses.
  uint64_t startWrite = 0;
  DrvStatus result = encoder->SetState(kEncoderEncoding);
  for (const Write& w : chip->Writes())
    if (w.command == Encoder0Model::kStart) startWrite = w.at / 1'000'000;
  EXPECT_EQ(result, Status::Timeout);
  // 102 polls of 50 ms after the start byte make 5100 ms before the timeout.
  EXPECT_EQ(NowMs() - startWrite, CEncoderChipType0::kCommandPolls * 50u);  // 5.1 s
  uint32_t state = 0;
  encoder->GetState(&state);
  EXPECT_EQ(state, kEncoderTransition);
  // On timeout the state stays in transition and no start is counted.
  EXPECT_EQ(chip->Starts(), 0u);
  // A stop whose reset never completes while the chip reads as encoding.
  chip->Encoder().neverCompletes = false;
  ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
  chip->Encoder().neverCompletes = true;
  // A stop whose reset never completes also times out.
  EXPECT_EQ(encoder->SetState(kEncoderStopped2), Status::Timeout);
}

// ---------------------------------------------------------------------------
// Watchdog.

TEST_F(Type0Test, AStallStopsTheChipOnOneTickAndRestartsItOnTheNext) {
  // A stall bit and an overflow bit each trigger the same restart.
  for (uint16_t bit : {Encoder0Model::kStatusStall, Encoder0Model::kStatusOverflow}) {
    SCOPED_TRACE(bit);
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);  // no noise reads
    StartEncoding();
    uint64_t started = NowMs();
    uint32_t starts = chip->Starts();
    chip->ClearWrites();
    // The bit is set at 100 ms, so the tick at 250 ms is the first to see it and sends only the
    // stop command.
    RunFor(100);
    chip->Encoder().statusBits = bit;
    RunFor(150);  // first tick at 250 ms
    EXPECT_EQ(chip->Writes(), (std::vector<Write>{{0, Encoder0Model::kStop, {}}}));
    chip->Encoder().statusBits = 0;
    chip->ClearWrites();
    // The tick at 500 ms restarts with a short sequence of matrices, 0x40, 0x42, 0x46 and start,
    // not the full configuration.
    RunFor(250);
    std::vector<Write> restart = {{0, 0x79, Matrices()},
                                  {0, 0x40, {0}},
                                  {0, 0x42, {0}},
                                  {0, 0x46, {2}},
                                  {0, Encoder0Model::kStart, {}}};
    EXPECT_EQ(chip->Writes(), restart);
    EXPECT_EQ(NowMs() - started, 500u);
    // Twenty more milliseconds let the model complete the start.
    RunFor(20);
    EXPECT_EQ(chip->ChipState(), Encoder0Model::kStateEncoding);
    EXPECT_EQ(chip->Starts(), starts + 1);
    ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    delete encoder;
    encoder = nullptr;
  }
}

TEST_F(Type0Test, ErrorBitCountsOnlyOnFirmware86AfterTheFirstSecond) {
  struct Case {
    uint32_t version;
    uint32_t tunerKind;
    int64_t stopAtMs;  // -1: never
  } cases[] = {{86, 32, 2250}, {87, 32, -1}, {86, 16, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.tunerKind);
    chip->Encoder().version = c.version;
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);
    // Notifying before the start only records the tuner kind the error count depends on.
    ASSERT_EQ(encoder->NotifyTunerLocked(c.tunerKind), Status::Ok);
    StartEncoding();
    uint64_t started = NowMs();
    chip->ClearWrites();
    chip->Encoder().statusBits = Encoder0Model::kStatusError;
    // From 1250 ms every tick sees the error bit; on version 86 with kind 32, the fifth in a row
    // (1250, 1500, 1750, 2000, 2250) stops the chip.
    RunFor(3000);
    int64_t stop = -1;
    for (const Write& w : chip->Writes())
      if (w.command == Encoder0Model::kStop && stop < 0) stop = int64_t(w.at / 1'000'000 - started);
    EXPECT_EQ(stop, c.stopAtMs);
    chip->Encoder().statusBits = 0;
    ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    delete encoder;
    encoder = nullptr;
  }
}

// A tick whose status read fails goes on as with a clean word: the error
// count starts again and the adaptive pre-filter still runs.
TEST_F(Type0Test, AFailedStatusReadCountsAsACleanWord) {
  chip->Encoder().version = 86;
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);  // a tick is one status read
  StartEncoding();
  uint64_t started = NowMs();
  chip->ClearWrites();
  chip->Encoder().statusBits = Encoder0Model::kStatusError;
  // Ticks at 1250 .. 1500 count 1 and 2; the read of the tick at 1750 fails.
  RunFor(1600);
  // FailNth(1) fails the next transfer, which belongs to the tick at 1750 ms.
  i2c->FailNth(1, Status::I2cReadFailure);
  RunFor(1500);
  int64_t stop = -1;
  for (const Write& w : chip->Writes())
    if (w.command == Encoder0Model::kStop && stop < 0) stop = int64_t(w.at / 1'000'000 - started);
  EXPECT_EQ(stop, 3000);  // counted again from 2000: the fifth at 3000
  chip->Encoder().statusBits = 0;
  ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  delete encoder;
  encoder = nullptr;

  // The automatic pre-filter reads the noise on the tick whose status read failed.
  chip->Encoder().version = 87;
  ASSERT_NE(Make(), nullptr);
  StartEncoding();
  // After 100 ms the failure is armed, so it falls on the first tick at 250 ms.
  RunFor(100);
  chip->ClearWrites();
  i2c->FailNth(1, Status::I2cReadFailure);
  RunFor(150);
  size_t reads = 0;
  for (const Write& w : chip->Writes()) reads += IsNoiseRead(w);
  // That tick still makes all three noise reads.
  EXPECT_EQ(reads, 3u);
}

TEST_F(Type0Test, ARepeatedAnalogLockRestartsTheChipOnlyAfterTwoSeconds) {
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);
  StartEncoding();
  // Within the first two seconds the request is dropped.
  RunFor(600);
  // At 600 ms the lock comes within 2000 ms of the start and is dropped.
  EXPECT_EQ(encoder->NotifyTunerLocked(32), Status::Ok);
  chip->ClearWrites();
  RunFor(250);
  EXPECT_EQ(Count(Encoder0Model::kStop), 0u);
  // Later it stops the chip and the next tick starts it again.
  RunFor(2000);
  // At 2850 ms the lock is past two seconds: the next tick stops the chip and the one after starts
  // it.
  EXPECT_EQ(encoder->NotifyTunerLocked(32), Status::Ok);
  chip->ClearWrites();
  RunFor(250);
  EXPECT_EQ(Count(Encoder0Model::kStop), 1u);
  RunFor(250);
  EXPECT_EQ(Count(Encoder0Model::kStart), 1u);
  // A different kind only records the kind.
  EXPECT_EQ(encoder->NotifyTunerLocked(16), Status::Ok);
  chip->ClearWrites();
  // Kind 16 is recorded, so no restart follows for three seconds.
  RunFor(3000);
  EXPECT_EQ(Count(Encoder0Model::kStop), 0u);
}

TEST_F(Type0Test, TheStreamTableCheckRunsAfter15SecondsUntilItPasses) {
  for (uint32_t version : {86u, 87u}) {
    SCOPED_TRACE(version);
    chip->Encoder().version = version;
    ASSERT_NE(Make(), nullptr);
    ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);
    // The model keeps corrupting the table area, so each check fails and is repeated on the next
    // tick.
    chip->Encoder().overwritesTableArea = true;
    StartEncoding();
    uint64_t started = NowMs();
    chip->ClearWrites();
    // Nothing is written before the 15-second mark.
    RunFor(15'000);
    EXPECT_EQ(Count(Encoder0Model::kMemoryWrite), 0u);
    RunFor(1000);  // ticks at 15,250 .. 16,000 ms: four checks, all failing
    // The checked address depends on the version; the bytes are taken as they stand.
    std::vector<uint8_t> area = version == 86 ? std::vector<uint8_t>{0x80, 0x00, 0x11, 0x24}
                                              : std::vector<uint8_t>{0x80, 0x00, 0x0E, 0x78};
    std::vector<uint8_t> fill = area;
    // Each check writes all-ones to the address, then reads it back.
    fill.insert(fill.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(Count(Encoder0Model::kMemoryWrite), 4u);
    EXPECT_EQ(chip->LastWrite(Encoder0Model::kMemoryWrite), fill);
    EXPECT_EQ(chip->LastWrite(Encoder0Model::kMemoryRead), area);
    // The first check falls on the first tick after 15 s.
    EXPECT_EQ(chip->Writes().front().at / 1'000'000 - started, 15'250u);
    chip->Encoder().overwritesTableArea = false;
    RunFor(1000);
    EXPECT_EQ(Count(Encoder0Model::kMemoryWrite), 5u);  // passes once, then rests
    ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    delete encoder;
    encoder = nullptr;
  }
  // Other firmware: passes without touching memory; transport streams never check.
  chip->Encoder().version = 88;
  // A fixed pre-filter keeps noise reads out of the count.
  ASSERT_NE(Make(), nullptr);
  ASSERT_EQ(Set(kEncoderParamPrefilter, 1), Status::Ok);
  StartEncoding();
  chip->ClearWrites();
  RunFor(17'000);
  EXPECT_EQ(Count(Encoder0Model::kMemoryWrite), 0u);
}

// The adaptive pre-filter, tick by tick, at version 87 with a 720-wide
// picture: the level follows three noise readings, rising at most 25 and
// falling at most 5 per tick; the state moves on 15 and 25 from 0, 9 and 27
// from 1, 23 from 2.
TEST_F(Type0Test, AdaptivePreFilterThresholdsAndFilters) {
  // Version 87 is read first, so the adaptive rules of that version apply from the first tick.
  chip->Encoder().version = 87;
  ASSERT_NE(Make(), nullptr);
  uint32_t major = 0, version = 0;
  ASSERT_EQ(encoder->GetVersion(&major, &version), Status::Ok);
  StartEncoding();
  struct Tick {
    uint8_t noise;
    uint32_t level;
    uint32_t state;
    std::vector<Write> writes;  // besides the three noise reads
  };
  // The medium filter writes taps and then selects mode 1.
  const std::vector<Write> medium = {{0, 0x51, {0x30, 0x20, 0x16, 0x0D}}, {0, 0x50, {1}}};
  // Encodes each tap as ten-bit two's complement, high two bits then the low byte, so -1 becomes
  // 0x03 0xFF.
  auto taps = [](std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) {
      bytes.push_back(uint8_t((unsigned(v) & 0x3FF) >> 8));
      bytes.push_back(uint8_t(unsigned(v) & 0xFF));
    }
    return bytes;
  };
  // A horizontal filter change turns the filter off, sets 8 taps, loads them, and turns it on
  // again.
  auto horizontal = [&](std::initializer_list<int> values) {
    return std::vector<Write>{{0, 0x53, {0}}, {0, 0x55, {8}}, {0, 0x54, taps(values)}, {0, 0x53, {1}}};
  };
  auto join = [](std::vector<Write> a, const std::vector<Write>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The strong filter sends three strengths and a 1, then selects mode 2.
  auto strong = [](uint8_t a, uint8_t b, uint8_t c) {
    return std::vector<Write>{{0, 0x51, {a, b, c, 1}}, {0, 0x50, {2}}};
  };
  // The noise step goes out as V with a fixed 15.
  auto step = [](uint8_t v) { return Write{0, 0x77, {v, 15}}; };
  std::vector<Tick> ticks;
  // From 0 with noise 24: (0 + 72) / 4 = 18 -> state 1 (15..24), step 3.
  ticks.push_back({24, 18, 1, {medium[0], medium[1], step(3)}});
  // (18 + 72) / 4 = 22: stays in 1 (9..26), step 4.
  ticks.push_back({24, 22, 1, {step(4)}});
  // Noise 0 falls at most 5 a tick: 17, 12, then 7 (below 9: off, state 0).
  ticks.push_back({0, 17, 1, {step(3)}});
  // Each tick the level moves to (previous + 3 x noise) / 4, limited to +25 or -5 per tick; from
  // 17 with noise 0 that gives 12.
  ticks.push_back({0, 12, 1, {step(2)}});
  ticks.push_back({0, 7, 0, {{0, 0x50, {0}}, step(1)}});
  // Noise 40: (7 + 120) / 4 = 31, 25 or more from state 0: strong filter.
  // Strength (31 x 3 - 72) / 2 = 10: taps 69, 30, -2, -11, -5, 1, 2 scaled
  // to 6, 3, 0, -1, 0, 0, 0, the first 256 - 2 x 8; strong 4, 3, 2 x 10 x 2 / 3.
  ticks.push_back(
      {40, 31, 2, join(join(horizontal({240, 6, 3, 0, -1, 0, 0, 0}), strong(26, 20, 13)), {step(6)})});
  // (31 + 120) / 4 = 37: strength 19.
  ticks.push_back(
      {40, 37, 2, join(join(horizontal({224, 13, 5, 0, -2, 0, 0, 0}), strong(50, 38, 25)), {step(7)})});
  // Noise 0: 32 (strength 12), 27 (strength 4) stay strong; 22 (below 23)
  // turns the horizontal filter off and goes back to state 1.
  ticks.push_back(
      {0, 32, 2, join(join(horizontal({236, 8, 3, 0, -1, 0, 0, 0}), strong(32, 24, 16)), {step(6)})});
  ticks.push_back(
      {0, 27, 2, join(join(horizontal({250, 2, 1, 0, 0, 0, 0, 0}), strong(10, 8, 5)), {step(5)})});
  ticks.push_back({0, 22, 1, {{0, 0x53, {0}}, medium[0], medium[1], step(4)}});
  // Equal levels change nothing: (22 + 66) / 4 = 22.
  ticks.push_back({22, 22, 1, {}});
  // From state 1, 27 or more: (22 + 120) / 4 = 35, strength 16.
  ticks.push_back(
      {40, 35, 2, join(join(horizontal({228, 11, 4, 0, -1, 0, 0, 0}), strong(42, 32, 21)), {step(7)})});
  // The 10 ms offset puts exactly one tick, at 250 ms after the start plus each multiple, inside
  // every 250 ms window.
  RunFor(10);
  for (size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    chip->Encoder().noise = ticks[i].noise;
    chip->ClearWrites();
    RunFor(250);
    std::vector<Write> seen;
    size_t reads = 0;
    for (const Write& w : chip->Writes()) {
      if (IsNoiseRead(w)) {
        ++reads;
        // Every noise read addresses the same location, taken as it stands.
        EXPECT_EQ(w.data, (std::vector<uint8_t>{0xA7, 0xFE, 0x81, 0xE4, 0x04}));
      } else {
        seen.push_back(w);
      }
    }
    EXPECT_EQ(reads, 3u);
    // Level, state and all non-read writes are checked after every tick.
    EXPECT_EQ(encoder->NoiseLevel(), ticks[i].level);
    EXPECT_EQ(encoder->NoiseState(), ticks[i].state);
    EXPECT_EQ(seen, ticks[i].writes);
  }
}

TEST_F(Type0Test, NoAdaptivePreFilterForFmAFixedLevelOrAudioOnly) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    ASSERT_NE(Make(), nullptr);
    // The three cases are an FM tuner kind, a fixed pre-filter, and audio-only format 4.
    if (c == 0) {
      ASSERT_EQ(encoder->NotifyTunerLocked(16), Status::Ok);
    }
    if (c == 1) {
      ASSERT_EQ(Set(kEncoderParamPrefilter, 2), Status::Ok);
    }
    if (c == 2) {
      ASSERT_EQ(Set(kEncoderParamStreamFormats, 4), Status::Ok);
    }
    StartEncoding();
    // A noise level of 50 would drive the adaptive filter if it ran.
    chip->Encoder().noise = 50;
    chip->ClearWrites();
    RunFor(1000);
    size_t reads = 0;
    for (const Write& w : chip->Writes()) reads += IsNoiseRead(w);
    EXPECT_EQ(reads, 0u);
    ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
    delete encoder;
    encoder = nullptr;
  }
}

TEST_F(Type0Test, NoTickAfterAStopAndNoTimerLeftBehind) {
  ASSERT_NE(Make(), nullptr);
  StartEncoding();
  RunFor(1000);
  ASSERT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  chip->ClearWrites();
  // A stall bit would make any surviving tick send a stop, so an empty write list shows no tick
  // ran.
  chip->Encoder().statusBits = Encoder0Model::kStatusStall;
  RunFor(2000);
  EXPECT_TRUE(chip->Writes().empty());
  // Deleting an encoder while it encodes stops its watchdog with it.
  StartEncoding();
  RunFor(300);
  // Deleting while encoding must take the timer with it; no writes follow.
  delete encoder;
  encoder = nullptr;
  chip->ClearWrites();
  RunFor(1000);
  EXPECT_TRUE(chip->Writes().empty());
}

// The watchdog goes on beside a call that spans its ticks (here a power-up
// reset whose wait lasts a second while the chip encodes): every tick of that
// second runs and is counted, so the watchdog's thresholds keep their time.
TEST_F(Type0Test, TheWatchdogTicksThroughACallThatSpansItsTicks) {
  ASSERT_NE(Make(), nullptr);
  // With noise set, every tick makes three noise reads, so reads count ticks.
  chip->Encoder().noise = 30;
  StartEncoding();
  const uint64_t started = NowMs();
  chip->ClearWrites();
  RunFor(100);
  // The model delays command completion by a second, so the power-state reset spans about four
  // ticks.
  chip->Encoder().commandDelay = 1000 * sim::kMs;
  const uint64_t before = NowMs();
  EXPECT_EQ(encoder->SetPowerState(0), Status::Ok);
  const uint64_t after = NowMs();
  ASSERT_GE(after - before, 1000u);
  RunFor(300);
  // Three noise reads a tick, one tick every 250 ms since the start.
  auto noiseReads = [&](uint64_t from, uint64_t to) {
    return size_t(std::count_if(chip->Writes().begin(), chip->Writes().end(), [&](const Write& w) {
      return IsNoiseRead(w) && w.at / 1'000'000 >= from && w.at / 1'000'000 < to;
    }));
  };
  // At least four ticks run inside that call.
  EXPECT_GE(noiseReads(before, after), 3u * 4);
  // Over the whole run, reads equal three per 250 ms since the start, so no tick was skipped or
  // added.
  EXPECT_EQ(noiseReads(0, UINT64_MAX), 3 * ((NowMs() - started) / CEncoderChipType0::kWatchdogMs));
}

// ---------------------------------------------------------------------------
// The watchdog against the state changes: a tick never lands inside one (a
// stop deletes the timer before it touches the chip, a start replaces it
// before the configuration and arms it only once the chip encodes), and the
// timer is replaced or deleted only while no tick runs. Parameter and status
// calls run beside all of it.

struct ScheduleCase {
  // Shared with the traffic thread: the driver and model it uses, how many rounds to run, and an
  // event it sets when finished.
  CEncoderChipType0* encoder;
  sim::EncoderChip0Model* chip;
  uint32_t rounds;
  KEVENT done;
};

// Runs beside the state changes: each round reads the status word and sets the video rate to
// 6,000,000 + i x 100,000, then sleeps 37 to 41 ms. Results are ignored; only bus ordering is
// checked later.
void ParameterTraffic(PVOID context) {
  auto* c = static_cast<ScheduleCase*>(context);
  for (uint32_t i = 0; i < c->rounds; ++i) {
    uint16_t status = 0;
    c->encoder->GetStatusWord(&status);
    uint32_t value = 6'000'000 + i * 100'000;
    c->encoder->SetParameter(kEncoderParamVideoBitRate, 4, &value);
    LARGE_INTEGER t;
    // A negative time is a relative delay in 100 ns units, so N x 10,000 is N ms.
    t.QuadPart = -int64_t(37 + i % 5) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }
  KeSetEvent(&c->done, 0, FALSE);
  // The event is set before the thread ends, so the test can wait for it.
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs once per seed from the instantiation below; there is no GPIO forwarding here, because only
// the bus log is checked.
class Type0ScheduleTest : public SeededEncoderBench {
 protected:
  void SetUp() override {
    SeededEncoderBench::SetUp();
    chip = std::make_unique<Encoder0Model>(kEncoder0Address, clock);
    bus.Attach(chip.get());
  }
  void TearDown() override {
    bus.Detach(chip.get());
    chip.reset();
    SeededEncoderBench::TearDown();
  }
  std::unique_ptr<Encoder0Model> chip;
};

TEST_P(Type0ScheduleTest, TicksNeverInterleaveWithStateChanges) {
  chip->Encoder().version = 87;
  // Completions then fall across ticks, which would expose any tick inside a wait.
  chip->Encoder().commandDelay = 400 * sim::kMs;  // each command spans ticks
  chip->Encoder().noise = 30;
  std::vector<uint8_t> config = {1, 1};
  EncoderDescriptor descriptor{0, kEncoder0Address, 2, config.data()};
  auto* encoder =
      static_cast<CEncoderChipType0*>(CreateEncoderChip(nullptr, &descriptor, i2c, gpio, nullptr, services));
  ASSERT_NE(encoder, nullptr);
  chip->ClearLog();  // the probe's reset byte waits for nothing
  // Forty rounds of traffic cover all three rounds of state changes.
  ScheduleCase c{encoder, chip.get(), 40, {}};
  KeInitializeEvent(&c.done, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ParameterTraffic, &c),
            STATUS_SUCCESS);
  // The handle is not needed; completion is signalled through the event.
  ZwClose(thread);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    RunFor(700);
    // The stop to 64 resets an encoding chip while ticks would be due.
    EXPECT_EQ(encoder->SetState(kEncoderStopped64), Status::Ok);  // a reset across ticks
    ASSERT_EQ(encoder->SetState(kEncoderEncoding), Status::Ok);
    RunFor(300);
    EXPECT_EQ(encoder->SetState(kEncoderStopped2), Status::Ok);
  }
  // The thread finishes before the driver is deleted.
  ASSERT_EQ(KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  delete encoder;
  // Inside each one-byte command's wait (from the command to the first
  // status read that shows it done), only status and state reads.
  const auto& log = chip->Log();
  bool inWait = false;
  size_t waits = 0, ticksSeen = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    // A write with no data that is not followed by a read, to the reset or start register, opens a
    // command wait.
    const auto& t = log[i];
    bool commandByte = !t.read && t.bytes.empty() && (i + 1 == log.size() || !log[i + 1].read) &&
                       (t.reg == Encoder0Model::kReset || t.reg == Encoder0Model::kStart);
    if (commandByte) {
      inWait = true;
      ++waits;
      continue;
    }
    // Memory-read commands come only from ticks, as noise reads or table checks, and count as seen
    // ticks.
    if (!t.read && t.reg == Encoder0Model::kMemoryRead) ++ticksSeen;
    if (inWait) {
      // Inside a wait, only reads and bare selects of the status or state register may appear.
      bool allowed = t.read || (t.bytes.empty() && (t.reg == Encoder0Model::kStatusRegister ||
                                                    t.reg == Encoder0Model::kStateRegister));
      EXPECT_TRUE(allowed) << "tick traffic inside a command wait: register " << t.reg << " at " << t.at;
      // A two-byte status read with 0x02 set in its first byte ends the wait.
      if (t.read && log[i - 1].reg == Encoder0Model::kStatusRegister && t.bytes.size() == 2 &&
          (t.bytes[0] & 0x02))
        inWait = false;
      // A one-byte state read of 1 also ends it.
      if (t.read && log[i - 1].reg == Encoder0Model::kStateRegister && t.bytes.size() == 1 && t.bytes[0] == 1)
        inWait = false;
    }
  }
  // Each round has at least two waits, so three rounds give six or more.
  EXPECT_GE(waits, 6u);
  // Ticks must have run, or the check would prove nothing.
  EXPECT_GT(ticksSeen, 0u);
}

// Range excludes its end, so the seeds run from 1 to 25.
INSTANTIATE_TEST_SUITE_P(Seeds, Type0ScheduleTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
