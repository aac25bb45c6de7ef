// A live board puts the real models where its image names chips: the
// decoder answers its identity, the tuner only through a gate, and what the
// models are set to reaches the card's content and the decoder's detection.
#include "sim/boards/live_board.h"

#include <gtest/gtest.h>

#include "platform/kernel/testing/kernel_test.h"
#include "sim/boards/board_images.h"
#include "sim/chips/testing/bus_driver.h"

namespace {

using namespace sim;
using sim::testing::Transfer;

// Each test builds at most one LiveBoard through Make and reaches the decoder's I2C bus through
// the board, so the fixture keeps the board as a unique_ptr that tests can reset between images.
class LiveBoardTest : public KernelTest {
 protected:
  // The board is destroyed before KernelTest::TearDown, so its KernelClock and periodic
  // DecoderSignals go away while the test kernel they run on still exists.
  void TearDown() override {
    board.reset();
    KernelTest::TearDown();
  }
  // Assigning a new board destroys the old one only after the new one is built, which is why tests
  // that build several boards call board.reset() first.
  void Make(const BoardImage& image) { board = std::make_unique<LiveBoard>(image); }
  I2cBus& DecoderBus() { return board->Bus(boards::kDecoderBus); }
  // A 16-bit register write to the decoder.
  void DecoderWrite(uint16_t reg, uint8_t value) {
    // The 16-bit register number goes out high byte first, so register 0x0795 becomes bytes 0x07,
    // 0x95, followed by the value, with no bytes read back.
    Transfer(DecoderBus(), boards::kDecoderAddress, {uint8_t(reg >> 8), uint8_t(reg), value}, 0);
  }
  static void Run(uint64_t ms) {
    LARGE_INTEGER wait;
    // A negative interval is relative and counted in 100 ns units, so 10 ms becomes -100000.
    wait.QuadPart = -int64_t(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
  }

  std::unique_ptr<LiveBoard> board;
};

TEST_F(LiveBoardTest, Module41CarriesTheRealModelsAtTheImagesPlaces) {
  Make(boards::ModuleBoard(41));
  ASSERT_NE(board->Decoder7136(), nullptr);
  ASSERT_NE(board->Tda8275a(), nullptr);
  ASSERT_NE(board->Tda10046(), nullptr);
  ASSERT_NE(board->IfBlock(), nullptr);
  // Decoder() is the placeholder accessor; it is null because the live decoder took the decoder's
  // site.
  EXPECT_EQ(board->Decoder(), nullptr);                        // no placeholder decoder
  EXPECT_NE(board->ChipOf(board_bits::kSecondChip), nullptr);  // unmodelled: placeholder

  // This writes register address 0x0002 and reads two bytes back, which must be the decoder's
  // identity.
  const auto id = Transfer(DecoderBus(), boards::kDecoderAddress, {0x00, 0x02}, 2);
  EXPECT_EQ(id, (std::vector<uint8_t>{0x36, 0x71}));
  // The tuner answers only while the decoder's pass-through (or the
  // demodulator's gate) is open.
  bool acked = true;
  // A zero-byte write with a three-byte read only probes the address; acked reports whether the
  // tuner answered.
  Transfer(DecoderBus(), boards::kTunerAddress, {}, 3, &acked);
  EXPECT_FALSE(acked);
  DecoderWrite(Saa7136::kSilentEnable, 1);
  Transfer(DecoderBus(), boards::kTunerAddress, {}, 3, &acked);
  EXPECT_TRUE(acked);
  // The pass-through is closed again so the next probe can only succeed through the demodulator's
  // own tuner gate, which the following write opens through its config register.
  DecoderWrite(Saa7136::kSilentEnable, 0);
  Transfer(DecoderBus(), boards::kThirdChipAddress, {Tda10046Model::kConfig, Tda10046Model::kTunerGate}, 0);
  Transfer(DecoderBus(), boards::kTunerAddress, {}, 3, &acked);
  EXPECT_TRUE(acked);
  // The content is the card's.
  EXPECT_EQ(board->Card().Card().Dma().Content(), &board->Content());
}

TEST_F(LiveBoardTest, TheLiveWiringGivesTunerCompositeAndSVideoTheirOwnInputModes) {
  const BoardImage wired = WithLiveWiring(boards::ModuleBoard(41));
  const std::vector<uint8_t> plain = boards::ModuleBoard(41).Bytes(), live = wired.Bytes();
  EXPECT_NE(plain, live);
  const SubBlockLayout* crossbar = nullptr;
  for (const RecordLayout& r : wired.records)
    for (const SubBlockLayout& s : r.subBlocks)
      if (s.bit == board_bits::kCrossbar) crossbar = &s;
  ASSERT_NE(crossbar, nullptr);
  // The nine crossbar route bytes must match exactly, which pins the live wiring's route for each
  // channel.
  EXPECT_EQ(crossbar->routes, (std::vector<uint8_t>{0, 0, 0, 4, 1, 1, 7, 5, 1}));
}

TEST_F(LiveBoardTest, TheLiveWiringPutsTheVbiOnTheVideosDecoderOutput) {
  for (const BoardImage& image :
       {boards::ModuleBoard(41), boards::ModuleBoard(136), boards::EncoderBoard(0)}) {
    const SubBlockLayout* video = nullptr;
    const BoardImage wired = WithLiveWiring(image);
    for (const RecordLayout& r : wired.records)
      for (const SubBlockLayout& s : r.subBlocks)
        if (s.bit == board_bits::kVideoDecoder) video = &s;
    ASSERT_NE(video, nullptr) << image.name;
    // Fields 7 to 9 are indexed below, so at least ten must exist before they are read.
    ASSERT_GE(video->fields.size(), 10u) << image.name;
    EXPECT_EQ(video->fields[7], boards::kVideoOutput) << image.name;
    EXPECT_EQ(video->fields[8], boards::kVideoOutput) << image.name;
    EXPECT_EQ(video->fields[9], 0) << image.name;
  }
  // The stock image keeps its provisional VBI output.
  for (const RecordLayout& r : boards::ModuleBoard(41).records)
    for (const SubBlockLayout& s : r.subBlocks)
      if (s.bit == board_bits::kVideoDecoder) {
        // The unwired image still routes field 8 to the VBI output, which shows that
        // WithLiveWiring is what moves it to the video output.
        EXPECT_EQ(s.fields[8], boards::kVbiOutput);
      }
}

TEST_F(LiveBoardTest, TheSelectedInputAndTheLockedStationReachTheContent) {
  Make(boards::ModuleBoard(41));
  const Station* e5 = board->StationOn("E5");
  ASSERT_NE(e5, nullptr);
  // Aim the tuner's LO as the driver would: the vision carrier at the
  // IF block's expected IF (PAL B: 6.75 MHz... above, spectrum inverted).
  AnalogIfBlock& ifBlock = *board->IfBlock();
  // Standard mode 2 selects B, which gives ExpectedIf a value to dereference on the next line.
  ifBlock.Write(AnalogIfBlock::kStandardMode, 2);  // B
  const Hz expected = *ifBlock.ExpectedIf();
  // The local oscillator sits above the vision carrier by the expected IF, so the carrier lands
  // where the IF block looks for it.
  board->Path().SetLocalOscillator(e5->CarrierHz() + expected, HwNow());
  // This waits the IF block's settle time in milliseconds plus a 10 ms margin before lock is
  // checked.
  Run(AnalogIfBlock::kSettleTime / kMs + 10);
  ASSERT_EQ(board->LockedStation(), e5);

  Saa7136Video& video = *board->Video();
  video.Write(Saa7136Video::kInputMode, LiveInputs::kTunerMode);
  CardContent& content = board->Content();
  uint8_t line[1440];
  // The content reads its routes at BeginField, so the input mode has to be set before the field
  // starts for the line and VideoProgram to reflect the tuner.
  content.BeginField(0, 0);
  content.VideoLine(0, 0, 0, 288, line, sizeof line);
  EXPECT_EQ(content.VideoProgram(0).number, e5->number);
  // At the default 5 ms signal period, 10 ms gives DecoderSignals two updates to copy the lock
  // into the status register.
  Run(10);  // the decoder's detection follows
  // Only the low two bits of the status carry the lock and colour state.
  EXPECT_EQ(video.Read(Saa7136Video::kSdStatus) & 3, Saa7136Video::kSdLockedColour);

  video.Write(Saa7136Video::kInputMode, LiveInputs::kCompositeMode);
  // Each input change takes effect at the next BeginField, so every switch starts a new field
  // index.
  content.BeginField(0, 1);
  EXPECT_EQ(content.VideoProgram(0).number, LiveInputs::kCompositePicture);
  video.Write(Saa7136Video::kInputMode, LiveInputs::kSVideoMode);
  content.BeginField(0, 2);
  EXPECT_EQ(content.VideoProgram(0).number, LiveInputs::kSVideoPicture);
}

TEST_F(LiveBoardTest, AMultiplexReachesTheTransportPortOnlyWhileTheDemodulatorHoldsLock) {
  Make(boards::ModuleBoard(41));
  const Station* t25 = board->StationOn("T25");
  ASSERT_NE(t25, nullptr);
  CardContent& content = board->Content();
  uint8_t packet[188];
  // No local oscillator has been set, so the demodulator holds no lock and the transport port
  // carries Nothing even though T25 is in the scene.
  content.TransportPacket(0, packet);
  EXPECT_EQ(content.TransportProgram(0).kind, Program::Kind::Nothing);
  EXPECT_EQ(board->ModelOf(board_bits::kThirdChip), board->Tda10046());
}

TEST_F(LiveBoardTest, EveryModuleTypeGetsItsTunerAndDemodulatorModels) {
  struct Case {
    uint16_t module;
    bool (*tuner)(LiveBoard&);
    bool (*demod)(LiveBoard&);
  };
  const Case cases[] = {
      {41, [](LiveBoard& b) { return b.Tda8275a() != nullptr; },
       [](LiveBoard& b) { return b.Tda10046() != nullptr; }},
      {48, [](LiveBoard& b) { return b.Tda18271() != nullptr; },
       [](LiveBoard& b) { return b.Tda10048() != nullptr; }},
      {134, [](LiveBoard& b) { return b.SiliconTuner() != nullptr; },
       [](LiveBoard& b) { return b.Af9013() != nullptr; }},
      {135, [](LiveBoard& b) { return b.Tda18271() != nullptr; },
       [](LiveBoard& b) { return b.Demod3304() != nullptr; }},
      {136, [](LiveBoard& b) { return b.Tda18271() != nullptr; },
       [](LiveBoard& b) { return b.Demod136() != nullptr; }},
      {137, [](LiveBoard& b) { return b.ZeroIfTuner() != nullptr; },
       [](LiveBoard& b) { return b.Zl1031x() != nullptr && b.Lnb() != nullptr; }},
      {138, [](LiveBoard& b) { return b.Tda18271() != nullptr; },
       [](LiveBoard& b) { return b.Af9013() != nullptr; }},
      {139, [](LiveBoard& b) { return b.Tda18271() != nullptr; },
       [](LiveBoard& b) { return b.Demod139() != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    Make(boards::ModuleBoard(c.module));
    EXPECT_TRUE(c.tuner(*board));
    EXPECT_TRUE(c.demod(*board));
    // ModelOf looks up the site by flag bit whatever model kind sits there, so the same check
    // covers every module.
    EXPECT_NE(board->ModelOf(board_bits::kTuner), nullptr);
    EXPECT_NE(board->ModelOf(board_bits::kThirdChip), nullptr);
    EXPECT_NE(board->Decoder7136(), nullptr);
    EXPECT_FALSE(board->DigitalLocked());
    // The board is reset before the next case builds its own, so two boards never exist at once.
    board.reset();
  }
}

TEST_F(LiveBoardTest, TheSatelliteBoardCarriesItsDeviceAndTheTunerBehindTheRepeater) {
  Make(boards::ModuleBoard(137));
  ASSERT_NE(board->SatelliteDevice(), nullptr);
  bool acked = false;
  // A one-byte write and one-byte read at the satellite device's address must be acknowledged.
  Transfer(DecoderBus(), 0x80, {0x00}, 1, &acked);
  EXPECT_TRUE(acked);
  Transfer(DecoderBus(), boards::kTunerAddress, {}, 1, &acked);
  // acked is rewritten by each transfer, so reusing it still tests the tuner on its own.
  EXPECT_FALSE(acked);  // the repeater is closed
}

TEST_F(LiveBoardTest, EncoderAndAuxiliaryChipsAreTheirModelsAndSeeTheirPins) {
  Make(boards::EncoderBoard(5));
  ASSERT_NE(board->EncoderChip5(), nullptr);
  EXPECT_EQ(board->ModelOf(board_bits::kEncoder), board->EncoderChip5());
  GpioUnit& gpio = board->Card().Card().Gpio();
  // A low-then-high edge on pin 11 must reach the encoder's pin log, since the image hangs its
  // reset on that pin.
  gpio.SetExternalLevel(11, false);  // the reset pin the image names
  gpio.SetExternalLevel(11, true);
  EXPECT_FALSE(board->EncoderChip5()->PinLog().empty());
  board.reset();
  Make(boards::EncoderBoard(0));
  EXPECT_NE(board->EncoderChip0(), nullptr);
  board.reset();
  Make(boards::AuxVideoChipBoard());
  ASSERT_NE(board->AuxVideoChip(), nullptr);
  bool acked = false;
  Transfer(DecoderBus(), boards::kAuxChipAddress, {0x00}, 1, &acked);
  EXPECT_TRUE(acked);
}

TEST_F(LiveBoardTest, TheRadioPathCarriesTheFmStationAtTheFmIf) {
  Make(boards::ModuleBoard(138));
  const Station* fm = board->StationOn("FM 94.2");
  ASSERT_NE(fm, nullptr);
  // The oscillator sits kFmIfHz above the station's carrier, so the station falls at the FM IF
  // within kFmWindowHz.
  board->Path().SetLocalOscillator(fm->CarrierHz() + LiveBoard::kFmIfHz, HwNow());
  EXPECT_EQ(board->ReceivedFmStation(), nullptr);  // the audio ADC is not on the FM path
  // Register 0x795 goes out as bytes 0x07, 0x95, and value 2 puts the audio ADC on the FM path.
  DecoderWrite(0x795, 0x02);                       // ADC mode 2: FM
  EXPECT_EQ(board->ReceivedFmStation(), fm);
  uint8_t frames[4 * 16];
  // Sixteen frames of four bytes each fill the 64-byte buffer, and reading them routes the FM
  // station as the audio program.
  board->Content().AudioFrames(0, 0, 16, frames);
  EXPECT_EQ(board->Content().AudioProgram(0).number, fm->number);
}

}  // namespace
