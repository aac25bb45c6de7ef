// The audio HAL's routing on the card: sources through the board's
// configuration, outputs on and off, TV sound modes against what the core
// detects, and the radio flag.
#include <gtest/gtest.h>

#include <tuple>

#include "driver/decoder/testing/audio_rc_on_card.h"
#include "driver/decoder/tmhw_audio_7136.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
using Audio = sim::Saa7136Audio;

// The board: source 6 through selector input A (decoder input 2), source 7
// through input B (decoder input 1), source 8's selector names nothing;
// sources 1-5 and 9 to outputs 20 and 22, decoder input 1 to outputs 20, 23
// and 24, input 2 to outputs 20 and 25; TV sound on decoder input 1; ADC
// modes 0, 1, 2, 3, 2 for sources 1-5; output source codes 20, 22, 23, 26, 5.
std::vector<uint8_t> BoardConfig(uint8_t fmPath = 2) {
  std::vector<uint8_t> c = {0, 1, 2,      0x05, 0,  0x19, 0x21, 1, 2,    1,    0, 1,
                            2, 3, fmPath, 20,   22, 23,   26,   5, 0x6E, 0x7D, 0, 0};  // 32110
  c.resize(28, 0);
  return c;
}

class RoutingOnCard : public AudioRcOnCard {
 protected:
  void Open(std::vector<uint8_t> config = BoardConfig(), uint32_t fmPath = kAudioKeepFmPath) {
    OpenDevice(kSaa7136CodeC, kClockVariant32110);
    MakeAudio(config, fmPath);
    ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
    Chip().ClearLog();
  }
  bool NothingWritten() {
    for (const Access& a : Chip().Log())
      if (a.path == Path::Bus && a.write && a.reg != 0x7A0) return false;
    return true;
  }
  // Source field of each routed output, in output order 20, 22, 23, 24, 25.
  std::vector<uint32_t> Routes() {
    return {Field(0x684, 0, 5), Field(0x684, 8, 5), Field(0x688, 0, 5), Field(0x688, 8, 5),
            Field(0x688, 16, 5)};
  }
  void MarkRoutes() {
    audioCore.SetWord(0x684, 0x071F1F);
    audioCore.SetWord(0x688, 0x1F1F1F);
  }
};

constexpr uint32_t kUntouched = 31;
constexpr int kNone = -1;

struct SourceCase {
  uint32_t source;
  uint32_t result;
  int adcPath;         // bits 16 and 17 of 0x794
  int adcMode;         // 0x794 bits 9:8
  int input1, input2;  // 0x674 codes
  std::vector<uint32_t> routes;
  int paired;       // 0x78C bits 18:16
  int decoderPath;  // 0x658 bit 8
  int format;       // 0x684 bits 7:5
};

void PrintTo(const SourceCase& c, std::ostream* os) {
  *os << "source " << c.source;
}

const std::vector<uint32_t> kNoRoutes = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};

const SourceCase kSources[] = {
    // TV: decoder input 1 (code 2) to 20, 23, 24; mono from an empty status.
    {0, 0, 0, 0, 1, 0, {2, kUntouched, 2, 2, kUntouched}, 4, 1, 1},
    // ADC sources: their modes, ADC route (code 0) to 20 and 22, format code 2.
    {1, 0, 3, 0, 0, 0, {0, 0, kUntouched, kUntouched, kUntouched}, 4, 0, 0},
    {2, 0, 3, 1, 0, 0, {0, 0, kUntouched, kUntouched, kUntouched}, 4, 0, 0},
    {3, 0, 3, 2, 0, 0, {0, 0, kUntouched, kUntouched, kUntouched}, 4, 0, 0},
    {4, 0, 3, 3, 0, 0, {0, 0, kUntouched, kUntouched, kUntouched}, 4, 0, 0},
    // Radio: ADC mode from the FM path, the decoder path off, the TV format
    // (which selects decoder input 1 with value 1).
    {5, 0, 3, 2, 1, 0, {0, 0, kUntouched, kUntouched, kUntouched}, 4, 0, 1},
    // Selector input A: paired side 0 = 0 ((2, 0) -> (0, 0)), input 2 code 3.
    {6, 0, 0, 0, 0, 3, {3, kUntouched, kUntouched, kUntouched, 3}, 7, 0, 0},
    // Selector input B: side 1 = 1 ((2, 0) -> (2, 1)), input 1 code 4.
    {7, 0, 0, 0, 4, 0, {2, kUntouched, 2, 2, kUntouched}, 5, 0, 0},
    // A selector that names nothing: 80 after the ADC path.
    {8, 80, 0, 0, 0, 0, kNoRoutes, 4, 0, 0},
    // Direct: code 1 to 20 and 22.
    {9, 0, 0, 0, 0, 0, {1, 1, kUntouched, kUntouched, kUntouched}, 4, 0, 0},
    // Not a source: the ADC path off, then 80.
    {10, 80, 0, 0, 0, 0, kNoRoutes, 4, 0, 0},
};

class RoutingSources : public RoutingOnCard, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(RoutingSources, SourceRoutesThroughTheBoardConfiguration) {
  const SourceCase& c = GetParam();
  Open();
  MarkRoutes();
  audioCore.SetWord(0x658, 0x1FF);  // decoder path on, standard bits set
  Chip().SetRegValue(0x794, 0x30000 | 0x300, 4);
  Chip().ClearLog();
  EXPECT_EQ(audio->SetSource(audio, c.source), c.result);
  EXPECT_EQ(Field(0x794, 16, 2), uint32_t(c.adcPath));
  EXPECT_EQ(Field(0x794, 8, 2), c.source >= 1 && c.source <= 5 ? uint32_t(c.adcMode) : 3u);
  EXPECT_EQ(Field(0x674, 0, 4), uint32_t(c.input1));
  EXPECT_EQ(Field(0x674, 4, 4), uint32_t(c.input2));
  EXPECT_EQ(Routes(), c.routes);
  EXPECT_EQ(Field(0x78C, 16, 3), uint32_t(c.paired));
  if (c.result == 0) {
    uint32_t source = 99;
    ASSERT_EQ(audio->GetSource(audio, &source), 0u);
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(Field(0x658, 8, 1), c.source == 0 || c.source == 5 ? uint32_t(c.decoderPath) : 1u);
    EXPECT_EQ(Field(0x684, 5, 3), uint32_t(c.format));
  }
}

INSTANTIATE_TEST_SUITE_P(Board, RoutingSources, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return "Source" + std::to_string(info.param.source); });

TEST_F(RoutingOnCard, BadConfigurationBytesGive80) {
  struct Case {
    uint32_t byte;
    uint8_t value;
    uint32_t source;
    uint32_t result;
  };
  const Case cases[] = {
      {7, 0, 0, 80},
      {7, 3, 0, 80},
      {8, 3, 6, 80},
      {9, 0, 7, 80},
      {11, 4, 2, tmhwAudio7136Status::Unsupported},
      {1, 2, 7, 80},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> config = BoardConfig();
    config[c.byte] = c.value;
    Open(config);
    MarkRoutes();
    EXPECT_EQ(audio->SetSource(audio, c.source), c.result) << c.byte;
    EXPECT_EQ(Routes(), kNoRoutes) << c.byte;
    uint32_t source = 99;
    ASSERT_EQ(audio->GetSource(audio, &source), 0u);
    EXPECT_EQ(source, 0u);  // not taken
    audio->Close(audio);
    audio->DeInit(audio);
    PoolFree(audio);
    audio = nullptr;
    events->Close(events);
    events->DeInit(events);
    PoolFree(events);
    events = nullptr;
    DestroyDevice();
  }
}

// Outputs 1-6: the source pair each writes, on and off, and the output
// selects of outputs 1 and 2.
TEST_F(RoutingOnCard, OutputsOnAndOff) {
  Open();
  struct OutputCase {
    uint32_t output, on;
    uint32_t reg, shift, x, y;
    int select;  // 0x794 bits 7:0 afterwards (kNone: not checked)
  };
  const OutputCase cases[] = {
      {1, 1, 0x690, 0, 0, 1, 0xF2},    {1, 0, 0x690, 0, 0, 1, 0xFF},    {2, 1, 0x690, 12, 2, 3, 0x9F},
      {2, 7, 0x690, 12, 2, 3, 0xFF},   {3, 1, 0x694, 12, 6, 6, kNone},  {3, 0, 0x694, 12, 11, 11, kNone},
      {4, 1, 0x698, 0, 5, 5, kNone},   {4, 0, 0x698, 0, 11, 11, kNone}, {5, 1, 0x698, 0, 5, 5, kNone},
      {5, 2, 0x698, 0, 11, 11, kNone}, {6, 1, 0x694, 0, 4, 5, kNone},   {6, 0, 0x694, 0, 11, 11, kNone},
  };
  Chip().SetRegValue(0x794, 0xFF, 4);
  for (const OutputCase& c : cases) {
    audioCore.SetWord(c.reg, 0xFFFFFF);
    ASSERT_EQ(audio->SetOutput(audio, c.output, c.on), 0u) << c.output;
    EXPECT_EQ(Field(c.reg, c.shift, 6), c.x) << c.output << " " << c.on;
    EXPECT_EQ(Field(c.reg, c.shift + 6, 6), c.y) << c.output << " " << c.on;
    if (c.select != kNone) {
      EXPECT_EQ(Field(0x794, 0, 8), uint32_t(c.select)) << c.output << " " << c.on;
    }
  }
  Chip().ClearLog();
  EXPECT_EQ(audio->SetOutput(audio, 0, 1), 19u);
  EXPECT_EQ(audio->SetOutput(audio, 7, 1), 19u);
  EXPECT_TRUE(NothingWritten());
  // A code the pair cannot take is returned and not stored: the power-up
  // replays the earlier setting.
  std::vector<uint8_t> config = BoardConfig();
  config[18] = 21;
  audio->Close(audio);
  audio->DeInit(audio);
  PoolFree(audio);
  MakeAudio(config);
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  EXPECT_EQ(audio->SetOutput(audio, 3, 1), tmhwAudio7136Status::Unsupported);
  audioCore.SetWord(0x694, 0);
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  ASSERT_EQ(audio->SetPowerState(audio, 0), 19u);   // no mode ever set: its replay is refused
  EXPECT_EQ(Field(0x694, 12, 12), 11u | 11u << 6);  // replayed as off
}

// --- TV sound modes --------------------------------------------------------------

// One table: standard group x status flags x requested mode -> the output
// format code (0x684 bits 7:5), the decoder input value (0x674 bits 3:0,
// TV sound on input 1), the stored mode and what kind 4 reports.
struct ModeCase {
  uint32_t standard;
  bool stereo, dual, sap, digitalStereo;
  uint32_t requested;
};

uint32_t FormatField(uint32_t internal) {
  switch (internal) {
    case 1:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return 0;  // stereo and language C
  }
}

// The expected outcome, read from the rules per group: {internal format,
// input value, stored published mode}.
std::tuple<uint32_t, uint32_t, uint32_t> Expected(const ModeCase& c) {
  bool second = c.standard == 5 || c.standard == 9 || c.standard == 10 || c.standard == 11;
  uint32_t r = c.requested;
  if (second) {
    if (r == 64) return {1, 2, 64};
    if (c.dual) return r == 32 ? std::tuple{8u, 1u, 32u} : std::tuple{4u, 1u, 16u};
    if (c.digitalStereo) return r == 1 ? std::tuple{1u, 1u, 1u} : std::tuple{2u, 1u, 2u};
    return {1, 1, 1};
  }
  if (c.dual) {
    if (r == 32) return {8, 1, 32};
    if (r == 64) return {16, 1, 64};
    return {4, 1, 16};
  }
  if (c.sap && r == 32) return {8, 2, 32};
  if (c.stereo && r != 1) return {2, 1, 2};
  return {1, 1, 1};
}

uint32_t ExpectedModes(const ModeCase& c, int32_t* modes) {
  bool second = c.standard == 5 || c.standard == 9 || c.standard == 10 || c.standard == 11;
  if (second) {
    *modes = c.dual ? 0x70 : c.digitalStereo ? 0x43 : 0x41;
    return 0;
  }
  if (c.dual && (c.stereo || c.sap)) return 19;
  *modes = c.dual ? 0x30 : c.stereo ? (c.sap ? 0x23 : 0x03) : (c.sap ? 0x21 : 0x01);
  return 0;
}

std::vector<ModeCase> AllModeCases() {
  std::vector<ModeCase> out;
  for (uint32_t standard : {9u, 2u, 10u, 3u})
    for (uint32_t flags = 0; flags < 16; ++flags)
      for (uint32_t requested : {1u, 2u, 16u, 32u, 64u})
        out.push_back(
            {standard, bool(flags & 1), bool(flags & 2), bool(flags & 4), bool(flags & 8), requested});
  return out;
}

class TvSoundModes : public RoutingOnCard {};

TEST_F(TvSoundModes, FormatInputAndAvailableModesOverGroupsFlagsAndRequests) {
  Open();
  ASSERT_EQ(audio->SetMode(audio, 0x1F), 0u);  // report what the core detects
  for (const ModeCase& c : AllModeCases()) {
    audioCore.SetDetectedStandard(c.standard);
    audioCore.SetFlags((c.stereo ? Audio::kStereo : 0) | (c.dual ? Audio::kDualLanguage : 0) |
                       (c.sap ? Audio::kSecondLanguage : 0) | (c.digitalStereo ? Audio::kDigitalStereo : 0));
    audioCore.SetWord(0x684, 0xE0);
    audioCore.SetWord(0x674, 0xFF);
    std::string what = "standard " + std::to_string(c.standard) + " flags " + std::to_string(c.stereo) +
                       std::to_string(c.dual) + std::to_string(c.sap) + std::to_string(c.digitalStereo) +
                       " mode " + std::to_string(c.requested);
    ASSERT_EQ(audio->SetFormat(audio, c.requested), 0u) << what;
    auto [format, input, stored] = Expected(c);
    EXPECT_EQ(Field(0x684, 5, 3), FormatField(format)) << what;
    EXPECT_EQ(Field(0x674, 0, 8), 0xF0u | input) << what;
    uint32_t mode = 0;
    ASSERT_EQ(audio->GetFormat(audio, &mode), 0u);
    EXPECT_EQ(mode, stored) << what;
    int32_t modes = -1, expectedModes = 0;
    uint32_t expectedResult = ExpectedModes(c, &expectedModes);
    EXPECT_EQ(audio->GetStatus(audio, 4, &modes), expectedResult) << what;
    if (expectedResult == 0) {
      EXPECT_EQ(modes, expectedModes) << what;
    }
  }
}

// A TV sound mode the core did not take is not stored: GetFormat goes on
// answering the mode in effect.
TEST_F(TvSoundModes, AModeTheCoreRefusedIsNotStored) {
  Open();
  ASSERT_EQ(audio->SetSource(audio, 0), 0u);  // no stereo received: mono
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  AudioRefusedAccesses refused(access);
  ASSERT_EQ(audio->SetPowerState(audio, 3), 0u);
  // The core takes the access as it is now (19: no mode ever set, its
  // replay is refused).
  ASSERT_EQ(audio->SetPowerState(audio, 0), 19u);
  refused.Refuse(0x684, 23);
  audioCore.SetFlags(Audio::kStereo);
  EXPECT_EQ(audio->SetFormat(audio, 2), 23u);
  uint32_t mode = 0;
  ASSERT_EQ(audio->GetFormat(audio, &mode), 0u);
  EXPECT_EQ(mode, 1u);
}

TEST_F(TvSoundModes, LanguageCTheDspModeOfKind4AndRefusedFormats) {
  Open();
  // Language C in standard 10: format code 1, decoder input value 2.
  ASSERT_EQ(audio->SetStandard(audio, 6), 0u);  // forced code 10
  ASSERT_EQ(audio->SetFormat(audio, 64), 0u);
  EXPECT_EQ(Field(0x684, 5, 3), 1u);
  EXPECT_EQ(Field(0x674, 0, 4), 2u);
  // Kind 4 in standard 10: DSP mode 0 and the NICAM fixed AGC; elsewhere a
  // DSP mode other than 0 becomes 1.
  ASSERT_EQ(tmhwAudio7136_SetDspMode(0, 2), 0u);
  int32_t modes = 0;
  ASSERT_EQ(audio->GetStatus(audio, 4, &modes), 0u);
  EXPECT_EQ(modes, 0x41);
  EXPECT_EQ(Field(0x784, 6, 1), 1u);  // mode 0
  EXPECT_EQ(Field(0x784, 0, 5), 5u);
  ASSERT_EQ(audio->SetStandard(audio, 1), 0u);  // code 5, still the second group
  ASSERT_EQ(audio->GetStatus(audio, 4, &modes), 0u);
  EXPECT_EQ(Field(0x784, 6, 1), 1u);  // mode 0 stays
  ASSERT_EQ(tmhwAudio7136_SetDspMode(0, 2), 0u);
  ASSERT_EQ(audio->GetStatus(audio, 4, &modes), 0u);
  EXPECT_EQ(Field(0x784, 5, 2), 0u);  // mode 1
  // Stereo with both dual and SAP: 19.
  ASSERT_EQ(audio->SetStandard(audio, 0), 0u);
  audioCore.SetFlags(Audio::kStereo | Audio::kDualLanguage | Audio::kSecondLanguage);
  EXPECT_EQ(audio->GetStatus(audio, 4, &modes), 19u);
  // Not a mode: 19, nothing written; a source other than TV or radio: 102,
  // the mode stored.
  Chip().ClearLog();
  EXPECT_EQ(audio->SetFormat(audio, 4), 19u);
  EXPECT_EQ(audio->SetFormat(audio, 0), 19u);
  EXPECT_TRUE(NothingWritten());
  ASSERT_EQ(audio->SetSource(audio, 3), 0u);
  EXPECT_EQ(audio->SetFormat(audio, 32), 102u);
  uint32_t mode = 0;
  ASSERT_EQ(audio->GetFormat(audio, &mode), 0u);
  EXPECT_EQ(mode, 32u);
}

// A call that switches an output on subscribes the standard event before it
// looks at the output: an unknown one is refused with the subscription made.
TEST_F(RoutingOnCard, AnUnknownOutputSwitchedOnSubscribesTheStandardEventFirst) {
  Open();
  EXPECT_EQ(audio->SetOutput(audio, 0, 0), 19u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0u);
  EXPECT_EQ(audio->SetOutput(audio, 7, 1), 19u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0x2u);  // group 4 bit 1 enabled
  ASSERT_EQ(audio->Close(audio), 0u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & 0x2, 0u);
}

// TV and radio answer a decoder path that could not be written, even when
// the TV sound format took: the sound would stay on the other path.
TEST_F(RoutingOnCard, TvAndRadioAnswerAFailedDecoderPath) {
  Open();
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  AudioRefusedAccesses refused(access);
  refused.Refuse(0x658, 23);
  audioCore.SetWord(0x684, 0xE0);
  EXPECT_EQ(audio->SetSource(audio, 0), 23u);
  EXPECT_EQ(Field(0x684, 5, 3), 1u);  // the format (mono) is in place
  uint32_t source = 99;
  ASSERT_EQ(audio->GetSource(audio, &source), 0u);
  EXPECT_EQ(source, 0u);
  EXPECT_EQ(audio->SetPath(audio, 1), 23u);  // radio: source 5
  ASSERT_EQ(audio->GetSource(audio, &source), 0u);
  EXPECT_EQ(source, 5u);
}

TEST_F(RoutingOnCard, RadioFlagChoosesBetweenSources0And5) {
  Open();
  ASSERT_EQ(audio->SetSource(audio, 0), 0u);
  ASSERT_EQ(audio->SetPath(audio, 1), 0u);
  uint32_t source = 0, radio = 0;
  ASSERT_EQ(audio->GetSource(audio, &source), 0u);
  EXPECT_EQ(source, 5u);
  EXPECT_EQ(Field(0x794, 8, 2), 2u);  // ADC mode of the FM path
  EXPECT_EQ(Field(0x658, 8, 1), 0u);
  ASSERT_EQ(audio->GetPath(audio, &radio), 0u);
  EXPECT_EQ(radio, 1u);
  ASSERT_EQ(audio->SetPath(audio, 0), 0u);
  ASSERT_EQ(audio->GetSource(audio, &source), 0u);
  EXPECT_EQ(source, 0u);
  EXPECT_EQ(Field(0x658, 8, 1), 1u);
  // Another source: the flag is stored, nothing routed.
  ASSERT_EQ(audio->SetSource(audio, 2), 0u);
  Chip().ClearLog();
  EXPECT_EQ(audio->SetPath(audio, 1), 102u);
  EXPECT_TRUE(NothingWritten());
  EXPECT_EQ(audio->GetPath(audio, nullptr), 40u);
}

TEST_F(RoutingOnCard, FmPathFromTheDriverSettingAndAHighPathKeepsTv) {
  // The driver setting replaces byte 14: source 5 uses ADC mode 3.
  Open(BoardConfig(), 3);
  ASSERT_EQ(audio->SetSource(audio, 5), 0u);
  EXPECT_EQ(Field(0x794, 8, 2), 3u);
  audio->Close(audio);
  audio->DeInit(audio);
  PoolFree(audio);
  // An FM path of 4 or more keeps source 0 in radio (and is no ADC mode).
  MakeAudio(BoardConfig(4));
  ASSERT_EQ(audio->Open(audio, &interfaces), 0u);
  ASSERT_EQ(audio->SetPath(audio, 1), 0u);
  uint32_t source = 9;
  ASSERT_EQ(audio->GetSource(audio, &source), 0u);
  EXPECT_EQ(source, 0u);
  EXPECT_EQ(audio->SetSource(audio, 5), tmhwAudio7136Status::Unsupported);
}

}  // namespace
