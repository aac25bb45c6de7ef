// Modules 135, 138, 136 and 139 on the chip bench: the simulated TDA18271
// with each board's demodulator model, the decoder's analog IF block, the
// recording GPIO and, for module 135 and 136, an FM receiver chip.
#include <gtest/gtest.h>

#include <functional>

#include "driver/frontend/af9013_demod.h"
#include "driver/frontend/demod3304.h"
#include "driver/frontend/demodulators_136_139.h"
#include "driver/frontend/front_end_module135_138.h"
#include "driver/frontend/front_end_module136_139.h"
#include "driver/frontend/front_end_module48.h"
#include "driver/frontend/tda18271_c2.h"
#include "driver/frontend/testing/tda18271_bench.h"

namespace {

using Model = sim::Tda18271Model;

class BoardModuleTest : public Tda18271Bench {
 protected:
  static constexpr uint8_t kFmAddress = 0xC0;

  void SetUp() override {
    Tda18271Bench::SetUp();
    if (HasFatalFailure()) return;
    fm = std::make_unique<sim::FmReceiverModel>(kFmAddress, scene);
    benchBus.Attach(fm.get());
  }
  void TearDown() override {
    delete module;
    module = nullptr;
    benchBus.Detach(fm.get());
    fm.reset();
    Tda18271Bench::TearDown();
  }
  template <class M>
  M* Make(uint32_t type, uint8_t demodAddress, std::vector<uint8_t> bytes) {
    delete module;
    module = nullptr;
    config = std::move(bytes);
    board = TunerDescriptor{type, kTda18271Address, 0, demodAddress, uint8_t(config.size()), config.data()};
    // Through the factory's row.
    module = CreateFrontEndModule(&board, nullptr, gpio, services, audio, video, registry, nullptr);
    EXPECT_NE(module, nullptr);
    delete module;
    module = new M(&board, i2c, gpio, services, audio, video, registry, decoderRegisters->Table());
    return static_cast<M*>(module);
  }
  std::vector<std::string> PinWrites() const {
    std::vector<std::string> pins;
    for (const std::string& c : gpio->calls)
      if (c.rfind("WritePin", 0) == 0) pins.push_back(c);
    return pins;
  }
  DrvStatus TuneDvbt(uint32_t hz, uint32_t bandwidth) {
    DvbtTuneRequest r{hz, 1'000'000, bandwidth, 0, 0, 0, 0, 0, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndDvbt);
  }
  DrvStatus TuneFm(uint32_t hz) {
    AnalogTuneRequest r{hz, 0, 0, 0};
    return module->Tune(&r, sizeof r, kFrontEndFm);
  }
  int32_t Answer(uint32_t which, uint32_t kind) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kind, &out), Status::Ok);
    return out;
  }
  sim::RfScene::StationId AddFm(sim::Hz hz, bool stereo) {
    sim::Station s;
    s.kind = sim::RfKind::Fm;
    s.frequencyHz = hz;
    s.levelDbuv = 60;
    s.fmStereo = stereo;
    return scene.Add(s);
  }

  std::unique_ptr<sim::FmReceiverModel> fm;
  std::vector<uint8_t> config;
  TunerDescriptor board{};
  IFrontEndModule* module = nullptr;
};

// ---------------------------------------------------------------------------
// Module 135
// ---------------------------------------------------------------------------
// Byte 0: ATSC, FM, analog; pins P3 2, P4 4 (active high), P6 6, P9 9, P10 10
// (active low), P13 13; byte 11 the FM receiver; byte 12 its address.
std::vector<uint8_t> Bytes135(uint8_t byte11, uint8_t byte12) {
  return {0x31, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF, 0x89, 0x0A, byte11, byte12, 0x8D, 0xFF, 0xFF};
}

TEST_F(BoardModuleTest, Module135AtscAndQamLockWithStrengthAndQuality) {
  SetParameter("TDA18271_IF_FREQ", 3'250'000);  // where the board's demodulator listens
  SetParameter("TDA18271_IF_FREQ_QAM", 3'250'000);
  AddAtsc(575'000'000, 60);
  AddQam(599'000'000, 5'360'537, 60);
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xFF));
  ASSERT_TRUE(m->Ready());
  EXPECT_EQ(m->GetCaps(), 0x31);
  EXPECT_FALSE(m->HasFmReceiver());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  AtscTuneRequest vsb{573'250'000, 23};  // centre 575 MHz
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  RunFor(500);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAtsc), 1);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndAtsc), 0);
  EXPECT_GT(Answer(kSignalQuality, kFrontEndAtsc), 0);
  // The module's set-up of the 3304's output lets the packets out.
  EXPECT_TRUE(demod3304->DeliversTransport());
  AtscTuneRequest qam{597'250'000, 11};
  ASSERT_EQ(module->Tune(&qam, sizeof qam, kFrontEndAtsc), Status::Ok);
  RunFor(500);
  EXPECT_EQ(m->AtscModulation(), 11u);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAtsc), 1);
  EXPECT_GT(Answer(kSignalQuality, kFrontEndAtsc), 0);
  EXPECT_TRUE(demod3304->DeliversTransport());
}

TEST_F(BoardModuleTest, Module135FmThroughItsReceiverChip) {
  AddFm(100'000'000, true);
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x25, 0xC0));
  ASSERT_TRUE(m->Ready());
  ASSERT_TRUE(m->HasFmReceiver());
  EXPECT_EQ(m->FmReceiverAddress(), 0xC0);
  EXPECT_EQ(PinWrites().back(), "WritePin 5 1");  // the receiver's enable pin, high
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  ASSERT_FALSE(fm->Writes().empty());
  EXPECT_EQ(fm->Writes().back(), (std::vector<uint8_t>{0x00, 0xAF, 0xCA, 0xC8, 0x52, 0x00, 0x00}));
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), 1);
  EXPECT_EQ(Answer(kSignalStrength, kFrontEndFm), 100);
  EXPECT_EQ(Answer(kSignalFmAudioMode, kFrontEndFm), 3);
  EXPECT_EQ(Answer(kSignalFrequencyOffset, kFrontEndFm), 0);
  ASSERT_EQ(TuneFm(95'000'000), Status::Ok);  // nothing there
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), 0);
  EXPECT_EQ(Answer(kSignalStrength, kFrontEndFm), 0);
  int32_t out = 0;
  EXPECT_EQ(module->GetStatus(64, kFrontEndFm, &out), Status::WrongState);
  // A request too short to hold its frequency: 9, nothing read past it and
  // nothing sent to the receiver.
  const size_t writes = fm->Writes().size();
  const uint16_t tooShort = 0x1234;
  EXPECT_EQ(module->Tune(&tooShort, sizeof tooShort, kFrontEndFm), Status::BadArgument);
  EXPECT_EQ(fm->Writes().size(), writes);
}

TEST_F(BoardModuleTest, Module135FmThroughTheTunerWithoutReceiver) {
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xC0));
  ASSERT_TRUE(m->Ready());
  EXPECT_FALSE(m->HasFmReceiver());
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  EXPECT_TRUE(fm->Writes().empty());
  auto* tuner = static_cast<CTda18271Module*>(m->Tuner());
  EXPECT_EQ(tuner->CurrentKind(), int32_t(kFrontEndFm));
  EXPECT_EQ(tuner->CurrentStandard(), kStdFm);
  // FM status through the audio decoder with the +30 correction: an offset
  // of -55 units reads as -25 (present), -56 as -26 (not).
  tables.audioStatus[2] = int32_t(0xFFFFFF - 55 * 43'690);
  tables.audioStatus[3] = 1'000;
  tables.audioStatus[0] = 1;
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), 1);
  EXPECT_EQ(Answer(kSignalFmAudioMode, kFrontEndFm), 3);
  tables.audioStatus[2] = int32_t(0xFFFFFF - 56 * 43'690);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), 0);
}

TEST_F(BoardModuleTest, Module135AnalogSwitchDrivesThePinsInOrder) {
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xFF));
  ASSERT_TRUE(m->Ready());
  AtscTuneRequest vsb{573'250'000, 23};
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  gpio->calls.clear();
  const uint64_t before = NowMs();
  AnalogTuneRequest r{175'250'000, 0, KsStandard::NtscM, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // P9 inactive (low), P4 active, P10 active (low), P6 active.
  EXPECT_EQ(PinWrites(),
            (std::vector<std::string>{"WritePin 9 0", "WritePin 4 1", "WritePin 10 0", "WritePin 6 1"}));
  EXPECT_GE(NowMs() - before, 55u + 100u + 10u);
  // And back to ATSC: P9 active, P4 inactive, P10 at its ATSC level (1, its
  // byte's bit 7 being clear), P6 pulsed.
  gpio->calls.clear();
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  EXPECT_EQ(PinWrites(), (std::vector<std::string>{"WritePin 9 1", "WritePin 4 0", "WritePin 10 1",
                                                   "WritePin 6 1", "WritePin 6 0"}));
}

// Module 135's path switch as a table: from each mode to each other, the pins
// it drives in order (and, without P4, the 3304's register 0x001 bit 6 before
// the analog path), on a board with every pin and one without P4.
TEST_F(BoardModuleTest, Module135PathSwitchesDriveTheirPins) {
  // P3 2, P4 4 (active high), P6 6, P9 9, P10 10 (active low), P13 13,
  // P16 16 and P17 17 (active high); no FM receiver.
  const std::vector<uint8_t> all = {0x31, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF,
                                    0x89, 0x0A, 0x4A, 0xFF, 0x8D, 0xFF, 0xFF, 0x90, 0x91};
  std::vector<uint8_t> noP4 = all;
  noP4[4] = 0xFF;
  // 127 is no "none" for P4 on this board: the pin is written (the GPIO
  // answers for a pin it does not have).
  std::vector<uint8_t> p4Is127 = all;
  p4Is127[4] = 0x7F;
  struct Row {
    const char* what;
    const std::vector<uint8_t>* bytes;
    uint32_t from, to;
    std::vector<std::string> pins;
    bool reg001;  // 0x001 bit 6 set on the way
  };
  const Row rows[] = {
      {"ATSC to analog",
       &all,
       kFrontEndAtsc,
       kFrontEndAnalogTv,
       {"WritePin 9 0", "WritePin 16 0", "WritePin 17 0", "WritePin 4 1", "WritePin 10 0", "WritePin 6 1"},
       false},
      {"ATSC to FM",
       &all,
       kFrontEndAtsc,
       kFrontEndFm,
       {"WritePin 13 1", "WritePin 4 1", "WritePin 10 0", "WritePin 6 1"},
       false},
      {"analog to ATSC",
       &all,
       kFrontEndAnalogTv,
       kFrontEndAtsc,
       {"WritePin 9 1", "WritePin 16 1", "WritePin 17 1", "WritePin 4 0", "WritePin 10 1", "WritePin 6 1",
        "WritePin 6 0"},
       false},
      {"ATSC to analog without P4",
       &noP4,
       kFrontEndAtsc,
       kFrontEndAnalogTv,
       {"WritePin 9 0", "WritePin 16 0", "WritePin 17 0", "WritePin 6 0", "WritePin 10 0", "WritePin 6 1"},
       true},
      {"ATSC to analog with P4 127",
       &p4Is127,
       kFrontEndAtsc,
       kFrontEndAnalogTv,
       {"WritePin 9 0", "WritePin 16 0", "WritePin 17 0", "WritePin 127 0", "WritePin 10 0", "WritePin 6 1"},
       false},
  };
  auto tune = [&](uint32_t kind) {
    if (kind == kFrontEndAtsc) {
      AtscTuneRequest r{573'250'000, 23};
      return module->Tune(&r, sizeof r, kind);
    }
    AnalogTuneRequest r{kind == kFrontEndFm ? 100'000'000u : 175'250'000u, 0, KsStandard::NtscM, 0};
    return module->Tune(&r, sizeof r, kind);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Make<CFrontEndModule135>(135, k3304Address, *r.bytes);
    ASSERT_EQ(tune(r.from), Status::Ok);
    gpio->calls.clear();
    demod3304->ClearLog();
    decoder->ClearLog();
    ASSERT_EQ(tune(r.to), Status::Ok);
    EXPECT_EQ(PinWrites(), r.pins);
    // Each pin is made an output before it is written, but for a pin the
    // GPIO control word has no bit for.
    size_t controls = 0, lowPins = 0;
    for (const std::string& c : gpio->calls) controls += c.rfind("WriteControlMasked", 0) == 0;
    for (const std::string& w : r.pins) lowPins += std::stoul(w.substr(9)) < 32;
    EXPECT_EQ(controls, lowPins);
    const std::vector<uint8_t> to001 = demod3304->ValuesWritten(0x0001);
    EXPECT_EQ(!to001.empty() && (to001.back() & 0x40) != 0, r.reg001);
    // The switch sets the analog IF block's AGC mode (off on the digital
    // path, 3 on the analog ones) before the tuner's tune sets its own.
    const std::vector<uint8_t> agcModes =
        r.to == kFrontEndAtsc ? std::vector<uint8_t>{0, 3} : std::vector<uint8_t>{3, 2};
    EXPECT_EQ(decoder->ValuesWritten(0x5A6), agcModes);
  }
}

// The 3304 set-up clears bits 1 and 3 of 0x0504 and then sets bit 3, keeping
// the register's other bits and those of 0x0126 and 0x050E, whatever the chip
// held before.
TEST_F(BoardModuleTest, Module135SetUpOfThe3304KeepsTheOtherBitsOfItsOutputRegisters) {
  for (uint8_t before : {uint8_t(0xFF), uint8_t(0x00), uint8_t(0x5A), uint8_t(0xA5)}) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(before));
    Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xFF));
    AnalogTuneRequest r{175'250'000, 0, KsStandard::NtscM, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
    for (uint32_t reg : {0x0126u, 0x0504u, 0x050Eu}) demod3304->SetReg(reg, before);
    demod3304->ClearLog();
    AtscTuneRequest vsb{573'250'000, 23};
    ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
    const uint8_t cleared = before & 0xF5;
    EXPECT_EQ(demod3304->ValuesWritten(0x0504), (std::vector<uint8_t>{cleared, uint8_t(cleared | 0x08)}));
    EXPECT_EQ(demod3304->ValuesWritten(0x0126), std::vector<uint8_t>{uint8_t(before | 0x80)});
    EXPECT_EQ(demod3304->ValuesWritten(0x050E), std::vector<uint8_t>{uint8_t(before | 0x08)});
  }
}

TEST_F(BoardModuleTest, Module135ReleasingAnalogWhileDigitalHoldsKeepsTheTunerAwake) {
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xFF));
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDigital), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterAnalog), Status::Ok);
  EXPECT_FALSE(tunerChip->Standby());
  EXPECT_NE(m->LastKind(), -1);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_TRUE(tunerChip->Standby());
  EXPECT_EQ(m->LastKind(), -1);
}

// Every TDA18271 board whose radio comes through the audio decoder answers
// the same strength for a present station, a noise reading of 0 (the
// cleanest carrier) included: the caller's preset 0 is never left standing.
TEST_F(BoardModuleTest, FmStrengthOfACleanCarrierIsFiveOnEveryBoard) {
  // Byte 0 FM and analog TV, no FM receiver chip (byte 11 above 63).
  struct Board {
    uint32_t type;
    std::vector<uint8_t> bytes;
    int32_t offset;  // units of the decoder's reading inside the board's window
  };
  const Board boards[] = {
      {48, {0x30}, 0},
      {135, {0x30, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF, 0x89, 0x0A, 0x4A, 0xFF}, -30},
      {136, {0x30, 0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x08, 0x89, 0x00, 0x4A, 0xFF}, -30},
      {138, {0x30, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF, 0x89}, -30},
      {139, {0x30, 0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x08, 0x89}, -30},
  };
  for (const Board& b : boards) {
    bool ready = false;
    switch (b.type) {
      case 48:
        ready = Make<CFrontEndModule48>(b.type, 0, b.bytes)->Ready();
        break;
      case 135:
        ready = Make<CFrontEndModule135>(b.type, 0, b.bytes)->Ready();
        break;
      case 136:
        ready = Make<CFrontEndModule136>(b.type, k136Address, b.bytes)->Ready();
        break;
      case 138:
        ready = Make<CFrontEndModule138>(b.type, 0, b.bytes)->Ready();
        break;
      default:
        ready = Make<CFrontEndModule139>(b.type, k139Address, b.bytes)->Ready();
        break;
    }
    ASSERT_TRUE(ready) << b.type;
    const uint32_t reading =
        b.offset >= 0 ? uint32_t(b.offset) * 43'690 : 0xFFFFFFu - uint32_t(-b.offset) * 43'690;
    tables.audioStatus = {{2, int32_t(reading)}, {3, 0}, {0, 1}};
    int32_t strength = 0, locked = 0;
    EXPECT_EQ(module->GetStatus(kSignalStrength, kFrontEndFm, &strength), Status::Ok) << b.type;
    EXPECT_EQ(module->GetStatus(kSignalLocked, kFrontEndFm, &locked), Status::Ok) << b.type;
    EXPECT_EQ(strength, 5) << b.type;
    EXPECT_EQ(locked, 1) << b.type;
    // Noise at the lock level: not present, strength 0 written.
    tables.audioStatus[3] = 300'000;
    strength = -1;
    EXPECT_EQ(module->GetStatus(kSignalStrength, kFrontEndFm, &strength), Status::Ok) << b.type;
    EXPECT_EQ(strength, 0) << b.type;
  }
}

// ---------------------------------------------------------------------------
// Module 138
// ---------------------------------------------------------------------------
std::vector<uint8_t> Bytes138() {
  return {0x32, 0xFF, 0x00, 0x82, 0x84, 0xFF, 0x86, 0xFF, 0xFF,
          0x89, 0xFF, 0xFF, 0xFF, 0x8D, 0xFF, 0xFF, 0x7F, 0x7F};
}

TEST_F(BoardModuleTest, Module138DvbtWithoutBandwidthLoadsTheFirmwareForEightMegahertz) {
  InstallImage(FirmwareId::Af9013);
  AddMux(474'000'000);
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(TuneDvbt(474'000'000, 0), Status::Ok);
  EXPECT_EQ(m->LoadedBandwidth(), 8u);
  EXPECT_EQ(m->LoadedIfHz(), 4'300'000u);
  uint32_t ifHz = 0;
  ASSERT_EQ(module->GetDemodIfFrequency(&ifHz), Status::Ok);
  EXPECT_EQ(ifHz, 4'300'000u);
  EXPECT_NEAR(double(*tunerChip->LocalOscillator()), 478'300'000.0, 2'000.0);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndDvbt), 0);
  uint32_t errors = 0, bits = 0;
  uint16_t aborts = 0, quality = 0, strength = 0;
  RunFor(1'000);
  module->GetSignalStatistics(&errors, &bits, &aborts, &quality, &strength);
  EXPECT_GT(quality, 0);
  EXPECT_GT(Answer(kSignalQuality, kFrontEndDvbt), 0);
  // FM after DVB-T, then a power cycle with FM requested ends in the DVB-T
  // board state.
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  EXPECT_EQ(m->RequestedKind(), uint32_t(kFrontEndFm));
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndDvbt));
}

// A return to DVB-T reloads the AF9013, which starts at 8 MHz when the
// request gives no bandwidth; the bandwidth chosen from the frequency must
// then be written again even though the demodulator had it before. Each
// switch sets the analog IF block's AGC mode before the tuner sets its own.
TEST_F(BoardModuleTest, Module138ReturnToDvbtWritesTheBandwidthAgainAfterTheReload) {
  InstallImage(FirmwareId::Af9013);
  AddMux(226'500'000, {}, 70.0, 7'000'000);
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());
  ASSERT_TRUE(m->Ready());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    decoder->ClearLog();
    ASSERT_EQ(TuneDvbt(226'500'000, 0), Status::Ok);
    EXPECT_EQ(m->LoadedBandwidth(), 8u);
    EXPECT_EQ(af9013->BandwidthMhz(), 7u);
    EXPECT_EQ(decoder->ValuesWritten(0x5A6), (std::vector<uint8_t>{0, 3}));  // the switch's, then the tune's
    EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
    decoder->ClearLog();
    AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
    EXPECT_EQ(decoder->ValuesWritten(0x5A6), (std::vector<uint8_t>{3, 2}));
  }
}

// The tuner goes first at teardown: the C2's fine-tuning worker polls the
// analog front end's lock until the tuner stops it, so the analog front end
// and the demodulator must outlive it.
TEST_F(BoardModuleTest, Module138TeardownWhileFineTuningRunsStopsTheWorkerFirst) {
  InstallImage(FirmwareId::Af9013);
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());
  ASSERT_TRUE(m->Ready());
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  // Past the AGC freeze, no station: the worker polls for lock every 10 ms.
  RunFor(600);
  auto* tuner = static_cast<CTda18271C2Module*>(m->Tuner());
  ASSERT_EQ(tuner->Worker().CurrentState(), 2u);
  delete module;
  module = nullptr;
}

TEST_F(BoardModuleTest, Module138ReleasingAnalogWhileDigitalHoldsKeepsTheTunerAwake) {
  InstallImage(FirmwareId::Af9013);
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDigital), Status::Ok);
  ASSERT_EQ(TuneDvbt(474'000'000, 8), Status::Ok);
  gpio->calls.clear();
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterAnalog), Status::Ok);
  EXPECT_FALSE(tunerChip->Standby());
  EXPECT_TRUE(PinWrites().empty());
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(PinWrites(), (std::vector<std::string>{"WritePin 4 1", "WritePin 6 1"}));
  EXPECT_TRUE(tunerChip->Standby());
}

// ---------------------------------------------------------------------------
// Modules 136 and 139
// ---------------------------------------------------------------------------
// Bytes 3, 4, 6, 8 and 9: P3 3, P4 4, P6 6, P8 8, P9 9 (active high).
std::vector<uint8_t> Bytes136(uint8_t byte11 = 0xFF, uint8_t byte12 = 0xFF) {
  return {0x22, 0x00, 0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x08, 0x89, 0x00, byte11, byte12};
}

TEST_F(BoardModuleTest, Module136BandwidthFollowsTheFrequencyWhenNotGiven) {
  AddMux(600'000'000, {}, 70);
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndAnalogTv));  // the analog sequence ran
  EXPECT_EQ(m->Demodulator()->Bandwidth(), 0u);          // its 0x50 write undid the 8 MHz set-up
  ASSERT_EQ(TuneDvbt(600'000'000, 0), Status::Ok);
  EXPECT_EQ(m->Demodulator()->Bandwidth(), 8u);
  RunFor(500);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndDvbt), 0);
  EXPECT_GT(Answer(kSignalQuality, kFrontEndDvbt), 0);
  ASSERT_EQ(TuneDvbt(200'000'000, 0), Status::Ok);
  EXPECT_EQ(m->Demodulator()->Bandwidth(), 7u);
  AtscTuneRequest atsc{575'000'000, 23};
  EXPECT_EQ(module->Tune(&atsc, sizeof atsc, kFrontEndAtsc), Status::NotSupported);
}

TEST_F(BoardModuleTest, Module136WatchdogLowersAndRestoresTheTunersIfLevel) {
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  auto tunerWritesTo6 = [&] { return tunerChip->ValuesWritten(Model::kEp4); };
  const size_t start = tunerWritesTo6().size();
  // Level 0x3F with the lock bits 0x24: nothing.
  demod136->SetReg(0x0A, 0x3F);
  demod136->SetReg(0x06, 0x24);
  m->Tick();
  EXPECT_EQ(tunerWritesTo6().size(), start);
  // With only 0x04: register 6 := 0, once.
  demod136->SetReg(0x06, 0x04);
  m->Tick();
  m->Tick();
  ASSERT_EQ(tunerWritesTo6().size(), start + 1);
  EXPECT_EQ(tunerWritesTo6().back(), 0x00);
  EXPECT_TRUE(m->Recovering());
  // 0x3E: register 6 := 0x10.
  demod136->SetReg(0x0A, 0x3E);
  m->Tick();
  ASSERT_EQ(tunerWritesTo6().size(), start + 2);
  EXPECT_EQ(tunerWritesTo6().back(), 0x10);
  EXPECT_FALSE(m->Recovering());
  // A read that fails is no change.
  demod136->SetReg(0x0A, 0x3F);
  demod136->SetReg(0x06, 0x00);
  demod136->SetAddressNack(true);
  m->Tick();
  demod136->SetAddressNack(false);
  EXPECT_EQ(tunerWritesTo6().size(), start + 2);
}

// The watchdog's tick shares the I2C port, which has no lock, with the
// tunes and power changes: a tick that lands inside any of them (not only a
// DVB-T tune) leaves the chips alone, or its transfers would cut into theirs.
// The tick is run from inside each operation, where it writes the path pin.
TEST_F(BoardModuleTest, Module136TickInsideAnyTuneOrPowerChangeLeavesTheChipsAlone) {
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  auto tunerWritesTo6 = [&] { return tunerChip->ValuesWritten(Model::kEp4).size(); };
  uint32_t ticks = 0;
  bool acted = false;
  auto tickInside = [&](uint8_t pin, uint8_t level) {
    if (pin != 8 || level != 1) return;  // the path switch, set back at the end
    // A level that, between operations, lowers the tuner's IF level.
    demod136->SetReg(0x0A, 0x3F);
    demod136->SetReg(0x06, 0x04);
    const size_t before = tunerWritesTo6();
    m->Tick();
    ++ticks;
    if (tunerWritesTo6() != before || m->Recovering()) acted = true;
  };
  AnalogTuneRequest tv{175'250'000, 0, KsStandard::PalB, 0};
  AnalogTuneRequest radio{100'000'000, 0, 0, 0};
  struct Step {
    const char* name;
    std::function<DrvStatus()> before, inside;
  };
  const Step steps[] = {
      {"analog tune", [&] { return TuneDvbt(600'000'000, 8); },
       [&] { return module->Tune(&tv, sizeof tv, kFrontEndAnalogTv); }},
      {"FM tune", [&] { return TuneDvbt(600'000'000, 8); },
       [&] { return module->Tune(&radio, sizeof radio, kFrontEndFm); }},
      {"power-up", [&] { return module->SetPowerState(3, kPowerRequesterDevice); },
       [&] { return module->SetPowerState(0, kPowerRequesterDevice); }},
      {"last release", [&] { return module->SetPowerState(3, kPowerRequesterDigital); },
       [&] { return module->SetPowerState(3, kPowerRequesterAnalog); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    gpio->onWritePin = nullptr;
    ASSERT_EQ(step.before(), Status::Ok);
    const uint32_t ticksBefore = ticks;
    gpio->onWritePin = tickInside;
    EXPECT_EQ(step.inside(), Status::Ok);
    gpio->onWritePin = nullptr;
    EXPECT_GT(ticks, ticksBefore);
    EXPECT_FALSE(acted);
  }
  // The same reading between operations does lower the IF level.
  demod136->SetReg(0x0A, 0x3F);
  demod136->SetReg(0x06, 0x04);
  m->Tick();
  EXPECT_TRUE(m->Recovering());
}

class Module136Watchdog : public BoardModuleTest, public ::testing::WithParamInterface<uint64_t> {
 protected:
  KernelWorldOptions WorldOptions() const override {
    KernelWorldOptions options = BoardModuleTest::WorldOptions();
    options.seed = GetParam();
    return options;
  }
};

TEST_P(Module136Watchdog, OneTimerAndNoTickDuringATune) {
  SCOPED_TRACE("schedule seed " + std::to_string(GetParam()));
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  uint32_t on = 1;
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
  EXPECT_TRUE(m->WatchdogRunning());
  EXPECT_EQ(m->TimersMade(), 2u);
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, 2), Status::BadArgument);
  EXPECT_EQ(module->SetProperty(13, &on, 2), Status::Ok);
  // Ticks come every 1.5 s and read the demodulator; a level that would
  // lower the IF does so between tunes only.
  demod136->SetReg(0x0A, 0x3F);
  demod136->ClearLog();
  RunFor(1'600);
  EXPECT_FALSE(demod136->WritesTo(0x0A).empty() && demod136->Log().empty());
  // Tunes and power changes while the timer runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(TuneDvbt(600'000'000, 8), Status::Ok);
    AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  }
  uint32_t off = 0;
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &off, sizeof off), Status::Ok);
  EXPECT_FALSE(m->WatchdogRunning());
  ASSERT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, &on, sizeof on), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  EXPECT_FALSE(m->WatchdogRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, Module136Watchdog, ::testing::Range<uint64_t>(1, 26));

TEST_F(BoardModuleTest, Module136FmReceiverAndAnalogSequence) {
  AddFm(100'000'000, false);
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136(0x25, 0xC0));
  ASSERT_TRUE(m->Ready());
  EXPECT_TRUE(m->HasFmReceiver());
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  EXPECT_EQ(fm->Writes().back(), (std::vector<uint8_t>{0x00, 0xAF, 0xCA, 0xC8, 0x52, 0x00, 0x00}));
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndFm), 1);
  EXPECT_EQ(Answer(kSignalFmAudioMode, kFrontEndFm), 1);  // mono
  // From DVB-T to analog: P8 low, the demodulator's reset on P6, P9
  // inactive, P8 high.
  ASSERT_EQ(TuneDvbt(600'000'000, 8), Status::Ok);
  gpio->calls.clear();
  AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  EXPECT_EQ(PinWrites(), (std::vector<std::string>{"WritePin 8 0", "WritePin 6 0", "WritePin 6 1",
                                                   "WritePin 9 0", "WritePin 8 1"}));
}

TEST_F(BoardModuleTest, Module139TunesDvbtThroughTheCablePathAndPowersItsTuner) {
  benchBus.Detach(demod139.get());
  demod139 = std::make_unique<sim::Demod139Model>(k139Address, clock, path, 4'000'000);
  benchBus.Attach(demod139.get());
  AddMux(666'000'000, {}, 75);
  auto* m = Make<CFrontEndModule139>(139, k139Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDigital), Status::Ok);
  ASSERT_EQ(TuneDvbt(666'000'000, 8), Status::Ok);
  auto* tuner = static_cast<CTda18271Module*>(m->Tuner());
  EXPECT_EQ(tuner->CurrentKind(), int32_t(kFrontEndDvbc));
  EXPECT_EQ(tuner->KeptAtsc().modulation, 20u);
  EXPECT_EQ(tuner->CurrentStandard(), kStdDvbc);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndDvbt), 1);
  EXPECT_GT(Answer(kSignalStrength, kFrontEndDvbt), 0);
  EXPECT_EQ(Answer(kSignalQuality, kFrontEndDvbt), 0);  // its demodulator measures none
  EXPECT_TRUE(m->TunerPowered());
  gpio->calls.clear();
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDigital), Status::Ok);
  EXPECT_EQ(PinWrites(), (std::vector<std::string>{"WritePin 8 1", "WritePin 3 0"}));
  EXPECT_FALSE(m->TunerPowered());
}

}  // namespace

namespace {

TEST_F(BoardModuleTest, Module135AtscThatNeverLocksSettlesOnceAndReportsNoLock) {
  SetParameter("TDA18271_IF_FREQ", 3'250'000);
  AddAtsc(575'000'000, 60);
  demod3304->Knobs().neverLocks = true;
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x4A, 0xFF));
  ASSERT_TRUE(m->Ready());
  AtscTuneRequest vsb{573'250'000, 23};
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);  // the mode switch first
  const uint64_t before = NowMs();
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  EXPECT_LT(NowMs() - before, 300u + 200u);
  RunFor(1'000);
  EXPECT_EQ(Answer(kSignalLocked, kFrontEndAtsc), 0);
}

}  // namespace

namespace {

// A module-135 ATSC request too short to hold its modulation leaves the
// modulation in use (nothing is read past the request; the tuner refuses
// it); an FM request for the receiver chip too short to hold its frequency
// answers 9 and sends nothing, one that holds it is tuned. Either way the
// board was switched and the kind is recorded.
TEST_F(BoardModuleTest, Module135ShortRequestsAreNotReadPast) {
  auto* m = Make<CFrontEndModule135>(135, k3304Address, Bytes135(0x25, 0xC0));
  ASSERT_TRUE(m->Ready());
  AtscTuneRequest vsb{573'250'000, 23};
  ASSERT_EQ(module->Tune(&vsb, sizeof vsb, kFrontEndAtsc), Status::Ok);
  AnalogTuneRequest tv{175'250'000, 0, KsStandard::NtscM, 0};
  ASSERT_EQ(module->Tune(&tv, sizeof tv, kFrontEndAnalogTv), Status::Ok);
  const AtscTuneRequest qam{597'250'000, 11};
  EXPECT_EQ(module->Tune(&qam, sizeof qam.frequencyHz, kFrontEndAtsc), Status::BadArgument);
  EXPECT_EQ(m->AtscModulation(), 23u);
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndAtsc));
  const size_t writes = fm->Writes().size();
  const AnalogTuneRequest radio{100'000'000, 0, 0, 0};
  EXPECT_EQ(module->Tune(&radio, 2, kFrontEndFm), Status::BadArgument);
  EXPECT_EQ(fm->Writes().size(), writes);
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndFm));
  EXPECT_EQ(m->RequestedKind(), uint32_t(kFrontEndFm));
  ASSERT_EQ(module->Tune(&radio, sizeof radio.frequencyHz, kFrontEndFm), Status::Ok);
  ASSERT_EQ(fm->Writes().size(), writes + 1);
  EXPECT_EQ(fm->Writes().back(), (std::vector<uint8_t>{0x00, 0xAF, 0xCA, 0xC8, 0x52, 0x00, 0x00}));
}

// Releasing digital usage answers the last pin write's result: the GPIO's
// for a configured P4 (135) or P6 (138), 0xFFFFFFFF for one the board does
// not have; releasing analog usage answers 0.
TEST_F(BoardModuleTest, ReleasingDigitalUsageAnswersTheLastPinWrite) {
  std::vector<uint8_t> bytes135 = Bytes135(0x4A, 0xFF), bytes138 = Bytes138();
  std::vector<uint8_t> no135 = bytes135, no138 = bytes138;
  no135[4] = 0xFF;
  no138[6] = 0xFF;
  struct Case {
    const char* what;
    uint32_t type;
    const std::vector<uint8_t>* bytes;
    DrvStatus digital;
  };
  const Case cases[] = {{"135", 135, &bytes135, Status::Ok},
                        {"135 without P4", 135, &no135, 0xFFFFFFFFu},
                        {"138", 138, &bytes138, Status::Ok},
                        {"138 without P6", 138, &no138, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.type == 135) {
      ASSERT_TRUE(Make<CFrontEndModule135>(135, k3304Address, *c.bytes)->Ready());
    } else {
      ASSERT_TRUE(Make<CFrontEndModule138>(138, kAf9013Address, *c.bytes)->Ready());
    }
    ASSERT_EQ(module->SetPowerState(0, kPowerRequesterAnalog), Status::Ok);
    ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDigital), Status::Ok);
    EXPECT_EQ(module->SetPowerState(3, kPowerRequesterDigital), c.digital);
    EXPECT_EQ(module->SetPowerState(3, kPowerRequesterAnalog), Status::Ok);
  }
}

// Module 138 drives P16 and P17 to 0 when it has both, before P3 goes
// inactive; one of them 127 is no pin.
TEST_F(BoardModuleTest, Module138SetsThePinPairLowAtConstruction) {
  std::vector<uint8_t> pair = Bytes138();
  pair[16] = 0x90;
  pair[17] = 0x91;
  std::vector<uint8_t> one = pair;
  one[17] = 0x7F;
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    std::vector<std::string> first;
  };
  const Case cases[] = {{"both", &pair, {"WritePin 16 0", "WritePin 17 0", "WritePin 2 0"}},
                        {"one", &one, {"WritePin 2 0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make<CFrontEndModule138>(138, kAf9013Address, *c.bytes);
    delete module;
    gpio->calls.clear();
    module = new CFrontEndModule138(&board, i2c, gpio, services, audio, video, registry,
                                    decoderRegisters->Table());
    std::vector<std::string> pins = PinWrites();
    pins.resize(std::min(pins.size(), c.first.size()));
    EXPECT_EQ(pins, c.first);
  }
}

// A power-up with FM requested switches to FM and then to DVB-T, the last
// tuned kind recorded only at the end: each switch finds the tuner asleep and
// wakes and initialises it (P3 configured), before the tuner's own power-up
// initialises it once more.
TEST_F(BoardModuleTest, Module138PowerUpFromFmWakesTheTunerForEachSwitch) {
  InstallImage(FirmwareId::Af9013);
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  ASSERT_EQ(module->SetPowerState(3, kPowerRequesterDevice), Status::Ok);
  tunerChip->ClearLog();
  ASSERT_EQ(module->SetPowerState(0, kPowerRequesterDevice), Status::Ok);
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndDvbt));
  size_t initialisations = 0;  // the whole image from TM on
  for (const auto& w : TunerWrites()) initialisations += w[0] == 0x01 && w.size() == 1 + 0x26;
  EXPECT_EQ(initialisations, 3u);
}

// A DVB-T switch whose firmware download fails still sets the AF9013 up for
// the bandwidth.
TEST_F(BoardModuleTest, Module138SetsTheAf9013UpAfterAFailedDownload) {
  auto* m = Make<CFrontEndModule138>(138, kAf9013Address, Bytes138());  // no image installed
  ASSERT_TRUE(m->Ready());
  ASSERT_EQ(TuneDvbt(474'000'000, 7), Status::Ok);
  EXPECT_EQ(m->LoadedBandwidth(), 7u);
  EXPECT_EQ(m->LoadedIfHz(), 3'800'000u);
}

// ---------------------------------------------------------------------------
// Modules 136 and 139: pins, FM, property
// ---------------------------------------------------------------------------
// The path switch P8 and the reset pin P6 of 127 (none): module 136 writes
// both all the same (the GPIO answers for a pin it does not have), module
// 139 skips P8 but writes P6. One control-word write makes the pins outputs,
// those past 31 left out; it is made with no pin at all as well.
TEST_F(BoardModuleTest, Module136And139WriteTheirPinsAsTheBoardSays) {
  std::vector<uint8_t> bytes = Bytes136();
  bytes[3] = 0x7F;  // no P3
  bytes[6] = 0x7F;  // no P6
  bytes[8] = 0x7F;  // no P8
  bytes[9] = 0x28;  // P9 40, active low
  struct Case {
    uint32_t type;
    std::vector<std::string> analog;  // the analog sequence from DVB-T
  };
  const Case cases[] = {
      {136, {"WritePin 127 0", "WritePin 127 0", "WritePin 127 1", "WritePin 40 1", "WritePin 127 1"}},
      {139, {"WritePin 127 0", "WritePin 127 1", "WritePin 40 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    gpio->calls.clear();
    if (c.type == 136) {
      ASSERT_TRUE(Make<CFrontEndModule136>(136, k136Address, bytes)->Ready());
    } else {
      ASSERT_TRUE(Make<CFrontEndModule139>(139, k139Address, bytes)->Ready());
    }
    // P4 4 is the only pin the control word takes.
    size_t controls = 0;
    for (const std::string& call : gpio->calls) {
      if (call.rfind("WriteControlMasked", 0) != 0) continue;
      ++controls;
      EXPECT_EQ(call, "WriteControlMasked 0x10 0x0");
    }
    EXPECT_EQ(controls, 1u);
    ASSERT_EQ(TuneDvbt(600'000'000, 8), Status::Ok);
    gpio->calls.clear();
    AnalogTuneRequest r{175'250'000, 0, KsStandard::PalB, 0};
    ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
    EXPECT_EQ(PinWrites(), c.analog);
  }
  // No pin at all: the control word is written with an empty mask.
  std::vector<uint8_t> none = {0x22, 0x00, 0x00, 0x7F, 0x7F, 0x00, 0x7F, 0x00, 0x7F, 0x7F};
  gpio->calls.clear();
  ASSERT_TRUE(Make<CFrontEndModule139>(139, k139Address, none)->Ready());
  EXPECT_NE(std::find(gpio->calls.begin(), gpio->calls.end(), "WriteControlMasked 0x0 0x0"),
            gpio->calls.end());
}

// FM on module 136 runs the analog steps even straight after analog TV.
TEST_F(BoardModuleTest, Module136FmRunsTheAnalogStepsAfterAnalogTv) {
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136());
  ASSERT_TRUE(m->Ready());
  AnalogTuneRequest tv{175'250'000, 0, KsStandard::PalB, 0};
  ASSERT_EQ(module->Tune(&tv, sizeof tv, kFrontEndAnalogTv), Status::Ok);
  gpio->calls.clear();
  ASSERT_EQ(TuneFm(100'000'000), Status::Ok);
  EXPECT_EQ(PinWrites(), (std::vector<std::string>{"WritePin 8 0", "WritePin 6 0", "WritePin 6 1",
                                                   "WritePin 9 0", "WritePin 8 1"}));
  EXPECT_EQ(m->LastKind(), int32_t(kFrontEndFm));
  // Analog TV after FM runs the whole sequence too; after analog TV, nothing.
  gpio->calls.clear();
  ASSERT_EQ(module->Tune(&tv, sizeof tv, kFrontEndAnalogTv), Status::Ok);
  EXPECT_EQ(PinWrites().size(), 5u);
  gpio->calls.clear();
  ASSERT_EQ(module->Tune(&tv, sizeof tv, kFrontEndAnalogTv), Status::Ok);
  EXPECT_TRUE(PinWrites().empty());
}

// Module 136's FM-receiver enable pin is made an output and driven to its
// level at construction whenever byte 11 names one, receiver or not.
TEST_F(BoardModuleTest, Module136DrivesTheFmEnablePinItIsGiven) {
  gpio->calls.clear();
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136(0x45, 0xFF));  // pin 5, level 0
  ASSERT_TRUE(m->Ready());
  EXPECT_FALSE(m->HasFmReceiver());
  EXPECT_EQ(PinWrites().back(), "WritePin 5 0");
  EXPECT_NE(std::find(gpio->calls.begin(), gpio->calls.end(), "WriteControlMasked 0x378 0x0"),
            gpio->calls.end());  // P3 3, P4 4, P5 (enable), P6 6, P8 8, P9 9
}

// Input the module would otherwise read without looking: a watchdog switch
// without its data, and an FM request for the receiver chip too short to
// hold a frequency, answer 9 and change nothing.
TEST_F(BoardModuleTest, Module136RefusesDataItCannotRead) {
  AddFm(100'000'000, false);
  auto* m = Make<CFrontEndModule136>(136, k136Address, Bytes136(0x25, 0xC0));
  ASSERT_TRUE(m->Ready());
  EXPECT_EQ(module->SetProperty(kFrontEndPropertyTransportOutput, nullptr, 4), Status::BadArgument);
  EXPECT_FALSE(m->WatchdogRunning());
  const AnalogTuneRequest radio{100'000'000, 0, 0, 0};
  EXPECT_EQ(module->Tune(&radio, 2, kFrontEndFm), Status::BadArgument);
  EXPECT_TRUE(fm->Writes().empty());
  ASSERT_EQ(module->Tune(&radio, sizeof radio.frequencyHz, kFrontEndFm), Status::Ok);
  EXPECT_EQ(fm->Writes().size(), 1u);
}

// The tuner goes first at teardown on every board whose C2 tuner has a
// fine-tuning worker: caught inside its read of the analog front end's lock,
// the worker must come out of it before the analog front end goes (whose
// destructor writes the decoder's registers).
class BoardTeardown : public BoardModuleTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BoardTeardown, TheWorkerLeavesTheAnalogFrontEndBeforeItGoes) {
  InstallImage(FirmwareId::Af9013);
  const uint32_t type = GetParam();
  switch (type) {
    case 138:
      ASSERT_TRUE(Make<CFrontEndModule138>(138, kAf9013Address, Bytes138())->Ready());
      break;
    case 136:
      ASSERT_TRUE(Make<CFrontEndModule136>(136, k136Address, Bytes136())->Ready());
      break;
    default:
      ASSERT_TRUE(Make<CFrontEndModule139>(139, k139Address, Bytes136())->Ready());
      break;
  }
  AnalogTuneRequest r{503'250'000, 0, KsStandard::PalG, 0};
  ASSERT_EQ(module->Tune(&r, sizeof r, kFrontEndAnalogTv), Status::Ok);
  RunFor(600);  // past the AGC freeze, no station: the worker polls for lock
  auto* tuner = static_cast<CTda18271C2Module*>(
      static_cast<CTda18271Module*>(type == 138 ? static_cast<CFrontEndModule138*>(module)->Tuner()
                                                : static_cast<CTda18271PathModule*>(module)->Tuner()));
  ASSERT_EQ(tuner->Worker().CurrentState(), 2u);
  // The next exchange with the decoder (the worker's lock reading) is held
  // for 50 ms; any other exchange meanwhile is the teardown's.
  bool hold = false, held = false, touchedWhileHeld = false;
  int holds = 0;
  benchBus.Detach(decoder.get());
  benchBus.Attach(decoder.get(), [&] {
    if (hold) {
      hold = false;
      held = true;
      ++holds;
      RunFor(50);
      held = false;
    } else if (held) {
      touchedWhileHeld = true;
    }
    return true;
  });
  hold = true;
  RunFor(20);
  ASSERT_EQ(holds, 1);
  ASSERT_TRUE(held);
  delete module;
  module = nullptr;
  EXPECT_FALSE(touchedWhileHeld);
  benchBus.Detach(decoder.get());
  benchBus.Attach(decoder.get());
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardTeardown, ::testing::Values(138u, 136u, 139u));

}  // namespace
