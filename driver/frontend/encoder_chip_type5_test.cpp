#include "driver/frontend/encoder_chip_type5.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "driver/frontend/testing/encoder_bench.h"
#include "driver/frontend/testing/strip_input.h"
#include "sim/chips/encoder_chip5.h"

namespace {

using Encoder5Model = sim::EncoderChip5Model;
using Message = Encoder5Model::Message;
constexpr uint8_t kEncoder5Address = 0x20;
constexpr uint8_t kEncoder5ResetPin = 11;
constexpr uint8_t kPowerPin = 12;

class Type5Test : public EncoderBench {
 protected:
  void SetUp() override {
    EncoderBench::SetUp();
    chip = std::make_unique<Encoder5Model>(kEncoder5Address, clock, kEncoder5ResetPin);
    bus.Attach(chip.get());
    gpio->onPin = [this](uint8_t pin, bool level) { chip->OnPin(pin, level); };
  }
  void TearDown() override {
    for (IEncoderChip* e : made) delete e;
    made.clear();
    bus.Detach(chip.get());
    chip.reset();
    EncoderBench::TearDown();
  }
  // A channel through the factory: configuration bytes {role and options,
  // reset pin, power pin}.
  CEncoderChipType5* Make(std::vector<uint8_t> config = {0x00, kEncoder5ResetPin, kPowerPin},
                          COsServices* os = nullptr) {
    configs.push_back(std::move(config));
    descriptors.push_back(
        EncoderDescriptor{5, kEncoder5Address, uint8_t(configs.back().size()), configs.back().data()});
    IEncoderChip* e = CreateEncoderChip(nullptr, &descriptors.back(), i2c, gpio, nullptr, os ? os : services);
    if (e != nullptr) made.push_back(e);
    return static_cast<CEncoderChipType5*>(e);
  }
  // A primary whose start-up has finished.
  CEncoderChipType5* Booted(std::vector<uint8_t> config = {0x00, kEncoder5ResetPin, kPowerPin}) {
    CEncoderChipType5* e = Make(std::move(config));
    if (e != nullptr) RunFor(4000);
    return e;
  }
  void Destroy(CEncoderChipType5* e) {
    made.erase(std::remove(made.begin(), made.end(), static_cast<IEncoderChip*>(e)), made.end());
    delete e;
  }
  static DrvStatus Set(IEncoderChip* e, uint32_t id, uint32_t value) {
    return e->SetParameter(id, 4, &value);
  }
  std::vector<Message> Sent(uint8_t command) const { return chip->MessagesOf(command); }

  std::unique_ptr<Encoder5Model> chip;
  std::deque<std::vector<uint8_t>> configs;
  std::deque<EncoderDescriptor> descriptors;
  std::vector<IEncoderChip*> made;
};

// ---------------------------------------------------------------------------
// Construction, start-up and pairing.

TEST_F(Type5Test, ThePrimaryResetsTheChipAndReadsItsVersionAfterTheStartUp) {
  chip->Encoder().version = 0x0103;
  uint64_t t0 = NowMs();
  CEncoderChipType5* primary = Make();
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->Role(), 0);
  EXPECT_EQ(chip->Resets(), 1u);
  // Reset line low after 100 ms, high 40 ms later; the power pin is off.
  std::vector<std::string> expected = {
      "WriteControlMasked 0x1000 0x0", "WritePin 12 0", "WriteControlMasked 0x800 0x0",  "WritePin 11 0",
      "WriteControlMasked 0x800 0x0",  "WritePin 11 1", "WriteControlMasked 0x1000 0x0", "WritePin 12 0"};
  EXPECT_EQ(gpio->calls, expected);
  const auto& pins = chip->PinLog();
  ASSERT_GE(pins.size(), 3u);
  EXPECT_EQ(pins[1].at / 1'000'000 - t0, 100u);
  EXPECT_EQ(pins[2].at - pins[1].at, 40'000'000u);
  EXPECT_TRUE(primary->StartupRunning());
  EXPECT_EQ(primary->VersionWord(), 0u);
  RunFor(3500);
  EXPECT_FALSE(primary->StartupRunning());
  ASSERT_EQ(Sent(Encoder5Model::kVersion).size(), 2u);
  EXPECT_EQ(Sent(Encoder5Model::kVersion)[0].at / 1'000'000 - t0, 140u + 3000u + 20u);  // the doorbell
  EXPECT_EQ(Sent(Encoder5Model::kVersion)[0].channel, 0);                               // selector: high byte
  EXPECT_EQ(Sent(Encoder5Model::kVersion)[1].channel, 1);
  uint32_t major = 0, version = 0;
  EXPECT_EQ(primary->GetVersion(&major, &version), Status::Ok);
  EXPECT_EQ(major, 5u);
  EXPECT_EQ(version, 0x0103u);
}

TEST_F(Type5Test, VersionWordsByReply) {
  struct Case {
    std::optional<uint16_t> chipVersion;  // none: the chip never answers
    uint16_t word;
  } cases[] = {{0x0200, 0x0200}, {0x8080, 0}, {std::nullopt, 0xFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    if (c.chipVersion) {
      chip->Encoder().version = *c.chipVersion;
      chip->Encoder().replyDelay = 30 * sim::kMs;
    } else {
      chip->Encoder().replyDelay.reset();
    }
    CEncoderChipType5* e = Booted();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->VersionWord(), c.word);
    Destroy(e);
  }
}

TEST_F(Type5Test, ConstructionNeedsItsObjectsAndConfiguration) {
  EXPECT_EQ(Make({}), nullptr);
  configs.push_back({0x00, kEncoder5ResetPin});
  EncoderDescriptor d{5, kEncoder5Address, 2, configs.back().data()};
  EXPECT_EQ(CreateEncoderChip(nullptr, &d, nullptr, gpio, nullptr, services), nullptr);
  EXPECT_EQ(CreateEncoderChip(nullptr, &d, i2c, nullptr, nullptr, services), nullptr);
  EXPECT_EQ(CreateEncoderChip(nullptr, &d, i2c, gpio, nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateEncoderChip(nullptr, nullptr, i2c, gpio, nullptr, services), nullptr);
  // A secondary of a row that has none is made without touching the chip.
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin});
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(chip->Resets(), 0u);
  EXPECT_TRUE(gpio->calls.empty());  // no power pin configured
  // Its construction runs no state change: no state until the first.
  uint32_t state = 99;
  EXPECT_EQ(secondary->GetState(&state), Status::Ok);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(secondary->SetState(kEncoderStopped16), Status::Ok);
  EXPECT_EQ(secondary->GetState(&state), Status::Ok);
  EXPECT_EQ(state, kEncoderStopped16);
}

// A configuration of one byte names neither a reset nor a power pin (a
// missing byte used to read as pin 0, a line the board gave to nothing
// here): the primary is made, and no GPIO line is driven.
TEST_F(Type5Test, AOneByteConfigurationDrivesNoPin) {
  CEncoderChipType5* primary = Make({0x00});
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->Role(), 0);
  EXPECT_TRUE(gpio->calls.empty());
  EXPECT_EQ(chip->Resets(), 0u);
  ASSERT_EQ(primary->SetState(kEncoderStopped2), Status::Ok);
  EXPECT_TRUE(gpio->calls.empty());
}

// A start-up thread that cannot be started leaves no starting mark behind:
// the failed primary goes at once, and the channel that takes its row next
// is not held up by a start-up that never runs.
TEST_F(Type5Test, AFailedStartUpThreadLeavesNoStartingMark) {
  CEncoderChipType5* stranger = Booted({0x01, 30});  // keeps the card's table in use
  ASSERT_NE(stranger, nullptr);
  World().FailNth(KernelFault::Thread, 1);
  uint64_t t0 = NowMs();
  EXPECT_EQ(Make({0x00, kEncoder5ResetPin}), nullptr);
  EXPECT_EQ(NowMs() - t0, 140u);  // the reset pulse, and no wait for a start-up
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin});
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(secondary->RowIndex(), 1);
  EXPECT_FALSE(secondary->StartupRunning());
  uint64_t t1 = NowMs();
  EXPECT_EQ(secondary->SetState(kEncoderStopped16), Status::Ok);
  EXPECT_EQ(NowMs(), t1);
}

// A row left empty and taken again keeps the version word until the new
// primary's start-up reads it anew.
TEST_F(Type5Test, ARowTakenAgainKeepsItsVersionUntilTheNextRead) {
  chip->Encoder().version = 0x0200;
  CEncoderChipType5* first = Booted();
  CEncoderChipType5* stranger = Make({0x01, 30});  // keeps the card's table in use
  ASSERT_NE(first, nullptr);
  ASSERT_NE(stranger, nullptr);
  Destroy(first);
  chip->Encoder().version = 0x0103;
  CEncoderChipType5* again = Make();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->RowIndex(), 0);
  uint32_t major = 0, version = 0;
  EXPECT_EQ(again->GetVersion(&major, &version), Status::Ok);
  EXPECT_EQ(version, 0x0200u);
  RunFor(3500);
  EXPECT_EQ(again->VersionWord(), 0x0103);
}

TEST_F(Type5Test, ChannelsOfOneChipPairAndShareTheVersion) {
  chip->Encoder().version = 0x0101;
  CEncoderChipType5* primary = Make();
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin, kPowerPin});
  CEncoderChipType5* otherChip = Make({0x01, 20, kPowerPin});
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(secondary, nullptr);
  ASSERT_NE(otherChip, nullptr);
  EXPECT_EQ(primary->RowIndex(), 0);
  EXPECT_EQ(secondary->RowIndex(), 0);
  EXPECT_EQ(otherChip->RowIndex(), 1);
  EXPECT_EQ(chip->Resets(), 1u);  // only the primary resets
  // The secondary waits for the primary's start-up before its own work.
  EXPECT_EQ(Set(secondary, kEncoderParamVideoBitRate, 5'000'000), Status::Ok);
  ASSERT_EQ(secondary->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_GE(NowMs(), 3140u);
  EXPECT_EQ(secondary->VersionWord(), 0x0101);
  EXPECT_EQ(otherChip->VersionWord(), 0u);
  EXPECT_TRUE(chip->Encoding(1));
  EXPECT_FALSE(chip->Encoding(0));
  EXPECT_EQ(chip->Setting(1, Encoder5Model::kBitRate), 40);
}

TEST_F(Type5Test, ASecondaryMadeFirstStillPairs) {
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin});
  CEncoderChipType5* stranger = Make({0x00, 30});
  CEncoderChipType5* primary = Make({0x00, kEncoder5ResetPin});
  ASSERT_NE(secondary, nullptr);
  ASSERT_NE(stranger, nullptr);
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(secondary->RowIndex(), 0);
  EXPECT_EQ(stranger->RowIndex(), 1);
  EXPECT_EQ(primary->RowIndex(), 0);
  RunFor(3500);
  EXPECT_EQ(secondary->VersionWord(), 0x0200);
  // Leaving frees the slot for another of the same key.
  Destroy(primary);
  CEncoderChipType5* again = Make({0x00, kEncoder5ResetPin});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->RowIndex(), 0);
}

// The instance table used to be one for the whole driver, so a channel of one
// card could pair with the other card's: each card now has its own.
TEST_F(Type5Test, ChannelsPairOnlyWithinTheirCard) {
  COsServices* secondCard = new COsServices(nullptr, nullptr);
  CEncoderChipType5* primaryA = Make({0x00, kEncoder5ResetPin});
  CEncoderChipType5* secondaryB = Make({0x01, kEncoder5ResetPin}, secondCard);
  CEncoderChipType5* primaryB = Make({0x00, kEncoder5ResetPin}, secondCard);
  ASSERT_NE(primaryA, nullptr);
  ASSERT_NE(secondaryB, nullptr);
  ASSERT_NE(primaryB, nullptr);
  // Both primaries of the same key take the first row of their own table.
  EXPECT_EQ(primaryA->RowIndex(), 0);
  EXPECT_EQ(primaryB->RowIndex(), 0);
  EXPECT_EQ(secondaryB->RowIndex(), 0);
  RunFor(4000);
  EXPECT_EQ(primaryA->VersionWord(), 0x0200);
  EXPECT_EQ(secondaryB->VersionWord(), 0x0200);  // read by its own card's primary
  Destroy(primaryB);
  Destroy(secondaryB);
  delete secondCard;
  // Card A's row is untouched by card B going away.
  EXPECT_EQ(primaryA->VersionWord(), 0x0200);
}

// ---------------------------------------------------------------------------
// The mailbox.

TEST_F(Type5Test, ATransactionClearsTheReplyWritesTheMessageAndRingsTheDoorbell) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  chip->ClearLog();
  uint8_t buffer[2] = {0x2A, 0};
  ASSERT_EQ(e->Transact(CEncoderChipType5::kCmdBitRate, 1, buffer, 0), Status::Ok);
  const auto& w = chip->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].address, Encoder5Model::kReplyRegister);
  EXPECT_EQ(w[0].data, 0xFFFFFFFFu);
  EXPECT_EQ(w[1].address, Encoder5Model::kMessageRegister);
  EXPECT_EQ(w[1].data, 0x002A000Eu);  // command 14, channel 0, argument 0x2A
  EXPECT_EQ(w[2].address, Encoder5Model::kDoorbellRegister);
  EXPECT_EQ(w[1].at - w[0].at, 10'000'000u);
  EXPECT_EQ(w[2].at - w[1].at, 10'000'000u);
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kBitRate), 0x2A);
  // The reply register's address in either byte order reads the reply.
  CEncoderChipType5* other = Make({0x81, 40});  // secondary, least significant first
  ASSERT_NE(other, nullptr);
  buffer[0] = 0;
  EXPECT_EQ(other->Transact(CEncoderChipType5::kCmdStatus, 1, buffer, 0), Status::Ok);
}

TEST_F(Type5Test, TransactionArgumentsAndCommandClasses) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  uint8_t buffer[2] = {};
  struct Case {
    uint8_t command;
    uint32_t kind;
    uint8_t* buffer;
    uint32_t retry;
    DrvStatus result;
  } cases[] = {
      {14, 1, buffer, 2, Status::BadRetry},
      {14, 0, buffer, 0, Status::BadArgument},
      {14, 1, nullptr, 0, Status::BadArgument},
      {253, 1, buffer, 0, Status::BadArgument},
      {255, 1, buffer, 0, Status::BadArgument},
      {3, 1, buffer, 0, Status::BadArgument},   // no class
      {14, 2, buffer, 0, Status::BadArgument},  // wrong kind
      {16, 1, buffer, 0, Status::BadArgument},
      {15, 1, buffer, 0, Status::BadArgument},
      {29, 1, buffer, 0, Status::CommandNotSupported},
      {71, 1, buffer, 0, Status::CommandNotSupported},
      {88, 2, buffer, 0, Status::CommandNotSupported},
      {97, 1, buffer, 0, Status::CommandNotSupported},
      {82, 1, buffer, 0, Status::BadArgument},
      {0, 1, buffer, 0, Status::Ok},
      {63, 1, buffer, 1, Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.command));
    size_t before = chip->Messages().size();
    EXPECT_EQ(e->Transact(c.command, c.kind, c.buffer, c.retry), c.result);
    EXPECT_EQ(chip->Messages().size() - before, c.result == Status::Ok ? 1u : 0u);
  }
}

TEST_F(Type5Test, TwoByteCommandResultsMapToDriverStatuses) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  struct Case {
    uint8_t chipResult;
    DrvStatus status;
  } cases[] = {{0, Status::Ok},
               {6, Status::StartTimeout},
               {7, Status::NotInitialised},
               {8, Status::NotInitialised},
               {9, Status::NoMemory},
               {10, Status::NotSupported},
               {11, 8},
               {5, Status::BadArgument},
               {0xFF, Status::BadArgument}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.chipResult));
    chip->Encoder().twoByteResult = c.chipResult;
    uint8_t width[2] = {0xD0, 0x02};
    EXPECT_EQ(e->Transact(CEncoderChipType5::kCmdWidth, 2, width, 0), c.status);
  }
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kWidth), 720);
  // Two-byte reads: the low byte from reply byte 3, the high from byte 2.
  uint8_t back[2] = {};
  EXPECT_EQ(e->Transact(15, 2, back, 0), Status::Ok);
  EXPECT_EQ(back[0], 0xD0);
  EXPECT_EQ(back[1], 0x02);
}

// An unanswered transaction, retried once, used to report success unless the
// last reply's first byte was 0xFF; it now always fails with 20.
TEST_F(Type5Test, AnUnansweredTransactionFailsWith20WithinItsPollBound) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  for (bool otherCommand : {false, true}) {
    SCOPED_TRACE(otherCommand);
    chip->Encoder().replyDelay.reset();
    chip->Encoder().replyNamesOtherCommand = false;
    if (otherCommand) {
      // The chip answers, but to another command: the reply is not 0xFF.
      chip->Encoder().replyDelay = 5 * sim::kMs;
      chip->Encoder().replyNamesOtherCommand = true;
    }
    chip->ClearLog();
    uint64_t t0 = NowMs();
    uint8_t buffer[2] = {};
    EXPECT_EQ(e->Transact(CEncoderChipType5::kCmdStatus, 1, buffer, 0), Status::SystemFailure);
    // Two attempts of three writes (20 ms apart) and twenty 10 ms polls.
    EXPECT_EQ(NowMs() - t0, 2u * (20 + 20 * 10));
    EXPECT_EQ(chip->Messages().size(), 2u);
  }
}

TEST_F(Type5Test, ABusFailureEndsTheTransactionAndFreesTheMailbox) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  uint8_t buffer[2] = {};
  i2c->FailNth(2, Status::I2cWriteFailure);  // the message write
  EXPECT_EQ(e->Transact(0, 1, buffer, 0), Status::I2cWriteFailure);
  i2c->FailNth(4, 23);  // the first reply read
  EXPECT_EQ(e->Transact(0, 1, buffer, 0), 23u);
  EXPECT_EQ(e->Transact(0, 1, buffer, 0), Status::Ok);
}

// ---------------------------------------------------------------------------
// Configuration and start.

struct FormCase {
  uint16_t version;
  bool twoByte;     // commands 16 and 18 carry both bytes, sizes not divided
  uint8_t palCode;  // the standard code of PAL B/G
  uint8_t value36;  // 1 for PAL with option 56 off, inverted above 0x0200
  bool sends54and40;
};

class Type5FormsTest : public Type5Test, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Type5FormsTest, CommandFormsFollowTheVersion) {
  const FormCase& c = GetParam();
  chip->Encoder().version = c.version;
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  chip->ClearLog();
  ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
  std::vector<uint8_t> commands;
  for (const Message& m : chip->Messages()) commands.push_back(m.command);
  std::vector<uint8_t> expected = {24, 28, 26, 14, 16, 18, 36};
  if (c.sends54and40) expected.insert(expected.end(), {54, 40});
  expected.push_back(1);
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(Sent(24)[0].arg0, c.palCode);
  EXPECT_EQ(Sent(28)[0].arg0, 25);
  EXPECT_EQ(Sent(26)[0].arg0, 0);   // variable rate
  EXPECT_EQ(Sent(14)[0].arg0, 56);  // 7,000,000 / 125,000
  if (c.twoByte) {
    EXPECT_EQ(Sent(16)[0], (Message{0, 16, 0, 0xD0, 0x02}));  // 720
    EXPECT_EQ(Sent(18)[0], (Message{0, 18, 0, 0x40, 0x02}));  // 576
  } else {
    EXPECT_EQ(Sent(16)[0], (Message{0, 16, 0, 45, 0}));  // 720 / 16
    EXPECT_EQ(Sent(18)[0], (Message{0, 18, 0, 36, 0}));  // 576 / 16
  }
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kWidth), 720);
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kHeight), 576);
  EXPECT_EQ(Sent(36)[0].arg0, c.value36);
  EXPECT_TRUE(chip->Encoding(0));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Type5FormsTest,
    ::testing::Values(FormCase{0x0100, false, 4, 1, false}, FormCase{0x0101, false, 4, 1, true},
                      FormCase{0x0102, true, 5, 1, true}, FormCase{0x0103, true, 5, 1, true},
                      FormCase{0x0104, false, 4, 1, false}, FormCase{0x0200, true, 5, 1, true},
                      FormCase{0x0201, true, 5, 0, true}));

TEST_F(Type5Test, AnUnreadableVersionIsReadAgainAtConfigurationAndUsesTheOneByteForms) {
  chip->Encoder().replyDelay.reset();
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->VersionWord(), 0xFFFF);
  chip->ClearLog();
  EXPECT_EQ(e->SetState(kEncoderEncoding), Status::SystemFailure);
  EXPECT_EQ(Sent(Encoder5Model::kVersion).size(), 2u);  // one transaction, retried
  uint32_t state = 0;
  e->GetState(&state);
  EXPECT_EQ(state, kEncoderTransition);
  // The chip answers again: the version comes and configuration goes on.
  chip->Encoder().replyDelay = 30 * sim::kMs;
  chip->Encoder().version = 0x0200;
  ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(e->VersionWord(), 0x0200);
}

// A chip that answers 0xFF 0xFF to both version reads: the word 0xFFFF is
// read again at each configuration and counts as firmware from 0x0200 on
// (PAL code 5, command 36 inverted, commands 54 and 40, the sent values
// forgotten at the stop), but commands 16 and 18 keep their one-byte forms,
// so the sizes go divided by 16 (undivided, 720 would reach the chip as 208).
TEST_F(Type5Test, AVersionWordOfFFFFCountsAsNewFirmwareWithOneByteSizes) {
  chip->Encoder().version = 0xFFFF;
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->VersionWord(), 0xFFFF);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    chip->ClearLog();
    ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
    std::vector<uint8_t> commands;
    for (const Message& m : chip->Messages()) commands.push_back(m.command);
    EXPECT_EQ(commands, (std::vector<uint8_t>{252, 252, 24, 28, 26, 14, 16, 18, 36, 54, 40, 1}));
    EXPECT_EQ(Sent(24)[0].arg0, 5);
    EXPECT_EQ(Sent(16)[0], (Message{0, 16, 0, 45, 0}));
    EXPECT_EQ(Sent(18)[0], (Message{0, 18, 0, 36, 0}));
    EXPECT_EQ(Sent(36)[0].arg0, 0);
    ASSERT_EQ(e->SetState(kEncoderStopped64), Status::Ok);  // forgets what was sent
  }
}

TEST_F(Type5Test, ASecondStartSendsOnlyWhatChanged) {
  for (uint16_t version : {0x0100, 0x0200}) {
    SCOPED_TRACE(version);
    chip->Encoder().version = version;
    CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
    ASSERT_EQ(e->SetState(kEncoderStopped64), Status::Ok);
    EXPECT_FALSE(chip->Encoding(0));
    ASSERT_EQ(Set(e, kEncoderParamVideoBitRate, 5'000'000), Status::Ok);
    chip->ClearLog();
    ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
    std::vector<uint8_t> commands;
    for (const Message& m : chip->Messages()) commands.push_back(m.command);
    if (version == 0x0100) {
      // The stop keeps what was sent: only the new rate, then start.
      EXPECT_EQ(commands, (std::vector<uint8_t>{14, 1}));
    } else {
      // From 0x0101 on the stop forgets it: everything again.
      EXPECT_EQ(commands, (std::vector<uint8_t>{24, 28, 26, 14, 16, 18, 36, 54, 40, 1}));
    }
    // A start while encoding sends the start again and nothing else.
    chip->ClearLog();
    ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
    commands.clear();
    for (const Message& m : chip->Messages()) commands.push_back(m.command);
    EXPECT_EQ(commands, (version == 0x0100 ? std::vector<uint8_t>{1} : std::vector<uint8_t>{54, 40, 1}));
    Destroy(e);
  }
}

TEST_F(Type5Test, SettingsReachTheChip) {
  chip->Encoder().version = 0x0200;
  CEncoderChipType5* e = Booted({0x20, kEncoder5ResetPin});  // output option 1
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->SetVideoSystem(1), Status::Ok);  // NTSC M
  ASSERT_EQ(Set(e, kEncoderParamPictureSize, 2), Status::Ok);
  ASSERT_EQ(Set(e, kEncoderParamBitRateMode, 1), Status::Ok);
  ASSERT_EQ(Set(e, kEncoderParamVariant5, 4), Status::Ok);
  ASSERT_EQ(Set(e, kEncoderParamFixed3, 4), Status::Ok);  // ignored
  chip->ClearLog();
  ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
  std::vector<uint8_t> commands;
  for (const Message& m : chip->Messages()) commands.push_back(m.command);
  EXPECT_EQ(commands, (std::vector<uint8_t>{24, 28, 26, 14, 16, 18, 20, 36, 46, 44, 54, 40, 1}));
  EXPECT_EQ(Sent(24)[0].arg0, 1);
  EXPECT_EQ(Sent(28)[0].arg0, 30);
  EXPECT_EQ(Sent(26)[0].arg0, 1);
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kWidth), 544);
  EXPECT_EQ(chip->Setting(0, Encoder5Model::kHeight), 480);
  EXPECT_EQ(Sent(20)[0].arg0, 2);
  EXPECT_EQ(Sent(36)[0].arg0, 0);  // 525 lines
  EXPECT_EQ(Sent(46)[0].arg0, 7);
  EXPECT_EQ(Sent(44)[0].arg0, 9);
}

TEST_F(Type5Test, StartIsRetriedWhileTheChipRefusesIt) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin});
  ASSERT_NE(e, nullptr);
  chip->Encoder().refuseStarts = 4;  // two attempts, each retried once
  ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(Sent(Encoder5Model::kStart).size(), 5u);
  EXPECT_TRUE(chip->Encoding(0));
  // A chip that refuses every start: nine attempts, the last result, state 32.
  ASSERT_EQ(e->SetState(kEncoderStopped64), Status::Ok);
  chip->Encoder().refuseStarts = 1000;
  chip->ClearLog();
  EXPECT_EQ(e->SetState(kEncoderEncoding), Status::SystemFailure);
  EXPECT_EQ(Sent(Encoder5Model::kStart).size(), 18u);
  uint32_t state = 0;
  e->GetState(&state);
  EXPECT_EQ(state, kEncoderEncoding);
}

TEST_F(Type5Test, StateChanges) {
  CEncoderChipType5* e = Booted({0x00, kEncoder5ResetPin, kPowerPin | 0x80});  // power pin active low
  ASSERT_NE(e, nullptr);
  gpio->calls.clear();
  ASSERT_EQ(e->SetState(kEncoderEncoding), Status::Ok);
  EXPECT_EQ(gpio->calls.front(), "WriteControlMasked 0x1000 0x0");
  EXPECT_EQ(gpio->calls[1], "WritePin 12 0");  // on, active low
  gpio->calls.clear();
  chip->ClearLog();
  ASSERT_EQ(e->SetState(kEncoderStopped64), Status::Ok);
  EXPECT_EQ(Sent(Encoder5Model::kStop).size(), 1u);
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WriteControlMasked 0x1000 0x0", "WritePin 12 1"}));
  chip->ClearLog();
  EXPECT_EQ(e->SetState(kEncoderIdle), Status::Ok);
  EXPECT_EQ(Sent(Encoder5Model::kStatus).size(), 1u);
  chip->Encoder().replyDelay.reset();
  EXPECT_EQ(e->SetState(kEncoderIdle), Status::SystemFailure);
  chip->Encoder().replyDelay = 30 * sim::kMs;
  EXPECT_EQ(e->SetState(kEncoderStopped16), Status::Ok);
  EXPECT_EQ(e->SetState(kEncoderStopped2), Status::Ok);
  uint32_t state = 0;
  e->GetState(&state);
  EXPECT_EQ(state, kEncoderStopped2);
  EXPECT_EQ(e->SetState(3), Status::BadArgument);
  e->GetState(&state);
  EXPECT_EQ(state, kEncoderStopped2);
  // Power state 0: the primary resets the chip again, a secondary does not.
  EXPECT_EQ(e->SetPowerState(0), Status::Ok);
  EXPECT_EQ(chip->Resets(), 2u);
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin});
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(secondary->SetPowerState(0), Status::Ok);
  EXPECT_EQ(chip->Resets(), 2u);
  uint32_t power = 9;
  EXPECT_EQ(secondary->GetPowerState(&power), Status::Ok);
  EXPECT_EQ(power, 0u);
}

TEST_F(Type5Test, ParameterInfoTable) {
  CEncoderChipType5* e = Make({0x01, kEncoder5ResetPin});  // no chip traffic needed
  ASSERT_NE(e, nullptr);
  struct Row {
    uint32_t id, kind, first, second, step, def, current;
  } rows[] = {
      {1, kParameterFlags, 1, 0, 0, 1, 1},
      {2, kParameterFlags, 1, 0, 0, 1, 1},
      {3, kParameterFlags, 6, 0, 0, 2, 2},
      {50, kParameterFlags, 3, 0, 0, 2, 2},
      {51, kParameterRange, 1'250'000, 10'000'000, 125'000, 7'000'000, 7'000'000},
      {52, kParameterRange, 1'250'000, 10'000'000, 125'000, 7'000'000, 7'000'000},
      {53, kParameterFlags, 15, 0, 0, 8, 8},
      {56, kParameterRange, 0, 1, 1, 0, 0},
      {57, kParameterFlags, 7, 0, 0, 1, 1},
      {103, kParameterRange, 224'000, 224'000, 1, 224'000, 224'000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EncoderParameterInfo info{};
    ASSERT_EQ(e->GetParameterInfo(0, r.id, 32, &info), Status::Ok);
    EXPECT_EQ(info.kind, r.kind);
    if (r.kind == kParameterRange) {
      EXPECT_EQ(info.first.range.minimum, r.first);
      EXPECT_EQ(info.first.range.maximum, r.second);
      EXPECT_EQ(info.stepOrCount, r.step);
    } else {
      EXPECT_EQ(info.first.flags, r.first);
    }
    EXPECT_EQ(info.defaultValue, r.def);
    EXPECT_EQ(info.current, r.current);
    uint32_t value = 0;
    EXPECT_EQ(e->GetParameter(r.id, 4, &value), Status::Ok);
    EXPECT_EQ(value, r.id == 2 ? 1 : r.current);
  }
  EncoderParameterInfo info{};
  EXPECT_EQ(e->GetParameterInfo(0, 150, 32, &info), Status::BadArgument);
  EXPECT_EQ(e->GetParameterInfo(0, 1, 16, &info), Status::BadArgument);
  EXPECT_EQ(e->GetParameterInfo(0, 1, 0, &info), Status::NullPointer);
  uint32_t value = 3;
  EXPECT_EQ(e->SetParameter(150, 4, &value), Status::BadArgument);
  EXPECT_EQ(e->SetParameter(51, 2, &value), Status::BadArgument);
  EXPECT_EQ(e->SetParameter(51, 4, nullptr), Status::NullPointer);
  EXPECT_EQ(e->GetParameter(51, 4, nullptr), Status::NullPointer);
  EXPECT_EQ(e->SetParameter(3, 4, &value), Status::Ok);
  EXPECT_EQ(e->GetParameter(3, 4, &value), Status::Ok);
  EXPECT_EQ(value, 2u);
  uint16_t word = 7;
  EXPECT_EQ(e->GetStatusWord(&word), Status::Ok);
  EXPECT_EQ(e->Query(nullptr), Status::NullPointer);
  EXPECT_EQ(e->Query(&value), Status::NotSupported);
}

// SetState(1) used to reset the chip after 10 s even when the mailbox never
// came free; a mailbox kept busy now gives 13 and no reset.
struct Hog {
  CEncoderChipType5* channel;
  volatile bool stop;
  KEVENT done;
};

void HogTheMailbox(PVOID context) {
  auto* h = static_cast<Hog*>(context);
  while (!h->stop) {
    uint8_t buffer[2] = {};
    h->channel->Transact(CEncoderChipType5::kCmdStatus, 1, buffer, 0);
  }
  KeSetEvent(&h->done, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Type5Test, AResetWaitsForTheMailboxAndGivesUpWith13) {
  CEncoderChipType5* primary = Booted({0x00, kEncoder5ResetPin, kPowerPin});
  CEncoderChipType5* secondary = Make({0x01, kEncoder5ResetPin});
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(secondary, nullptr);
  Hog hog{secondary, false, {}};
  KeInitializeEvent(&hog.done, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HogTheMailbox, &hog),
            STATUS_SUCCESS);
  ZwClose(thread);
  RunFor(5);
  uint32_t resets = chip->Resets();
  gpio->calls.clear();
  uint64_t t0 = NowMs();
  EXPECT_EQ(primary->SetState(kEncoderStopped1), Status::AlreadyOpen);
  EXPECT_GE(NowMs() - t0, 10'000u);
  EXPECT_EQ(chip->Resets(), resets);
  EXPECT_FALSE(primary->StartupRunning());
  // No reset line moved; the power pin is switched off all the same.
  EXPECT_EQ(gpio->calls, (std::vector<std::string>{"WriteControlMasked 0x1000 0x0", "WritePin 12 0"}));
  hog.stop = true;
  ASSERT_EQ(KeWaitForSingleObject(&hog.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(primary->SetState(kEncoderStopped1), Status::Ok);
  EXPECT_EQ(chip->Resets(), resets + 1);
}

// ---------------------------------------------------------------------------
// Packet stripping.

// Transport packets numbered by their first payload byte, each payload
// 184 bytes of (number + offset).
std::vector<uint8_t> Packets(uint32_t first, uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t p = first; p < first + count; ++p) {
    out.insert(out.end(), {0x47, 0x01, 0x01, uint8_t(0x10 | (p & 0xF))});
    for (uint32_t i = 0; i < 184; ++i) out.push_back(uint8_t(p * 7 + i));
  }
  return out;
}
std::vector<uint8_t> Payloads(uint32_t first, uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t p = first; p < first + count; ++p)
    for (uint32_t i = 0; i < 184; ++i) out.push_back(uint8_t(p * 7 + i));
  return out;
}

class StripTest : public Type5Test {
 protected:
  void SetUp() override {
    Type5Test::SetUp();
    e = Make({0x01, kEncoder5ResetPin});  // a secondary: no chip traffic
    ASSERT_NE(e, nullptr);
  }
  // Runs one buffer through ProcessBuffer; returns what it left.
  std::vector<uint8_t> Strip(std::vector<uint8_t> bytes, uint32_t discontinuity = 0) {
    EncoderBufferRecord r{uint32_t(bytes.size()), 0xDEAD, bytes.data(), discontinuity};
    EXPECT_EQ(e->ProcessBuffer(&r), Status::Ok);
    bytes.resize(r.resultBytes);
    return bytes;
  }
  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
    return std::vector<uint8_t>(v.begin() + long(from), v.begin() + long(to));
  }
  CEncoderChipType5* e = nullptr;
};

TEST_F(StripTest, ABufferEndingOnAPacketBoundaryCountsItsLastPacketAsCut) {
  std::vector<uint8_t> first = Strip(Packets(0, 3));
  EXPECT_EQ(first, Payloads(0, 3));
  EXPECT_EQ(e->PartialBytes(), 188u);
  // The next buffer's first packet is expected at offset 0.
  EXPECT_EQ(Strip(Packets(3, 2)), Payloads(3, 2));
}

TEST_F(StripTest, APacketCutInsideItsHeaderContributesOnlyWithTheNextBuffer) {
  std::vector<uint8_t> stream = Packets(0, 6);
  uint8_t key = 41;
  for (size_t cut : {size_t(2 * 188 + 1), size_t(2 * 188 + 3), size_t(2 * 188 + 4)}) {
    SCOPED_TRACE(cut);
    e = Make({0x01, key++});  // a fresh channel
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> a = Strip(Slice(stream, 0, cut));
    EXPECT_EQ(a, Payloads(0, 2));
    EXPECT_EQ(e->PartialBytes(), cut - 2 * 188);
    std::vector<uint8_t> b = Strip(Slice(stream, cut, stream.size()));
    EXPECT_EQ(b, Payloads(2, 4));
  }
}

TEST_F(StripTest, APacketCutInItsPayloadIsSplitAcrossTheTwoBuffers) {
  std::vector<uint8_t> stream = Packets(0, 6);
  size_t cut = 2 * 188 + 100;
  std::vector<uint8_t> a = Strip(Slice(stream, 0, cut));
  std::vector<uint8_t> b = Strip(Slice(stream, cut, stream.size()));
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, Payloads(0, 6));
}

TEST_F(StripTest, AGrowingDiscontinuityDropsTheCarriedPacket) {
  std::vector<uint8_t> stream = Packets(0, 6);
  size_t cut = 2 * 188 + 100;
  std::vector<uint8_t> a = Strip(Slice(stream, 0, cut));
  EXPECT_EQ(a.size(), 2u * 184 + 96);
  // The rest of packet 2 is not joined to it; the search starts afresh and
  // needs two sync bytes 188 apart.
  std::vector<uint8_t> b = Strip(Slice(stream, cut, stream.size()), 1);
  EXPECT_EQ(b, Payloads(3, 3));
}

TEST_F(StripTest, SyncIsFoundOnlyWithASecondSyncByte188BytesLater) {
  std::vector<uint8_t> junk = {0x00, 0x47, 0x12, 0x47, 0x99};
  std::vector<uint8_t> buffer = junk;
  std::vector<uint8_t> packets = Packets(0, 3);
  buffer.insert(buffer.end(), packets.begin(), packets.end());
  EXPECT_EQ(Strip(buffer), Payloads(0, 3));
  EXPECT_TRUE(e->InSync());
  // A lone sync byte in junk does not hold sync.
  std::vector<uint8_t> none(600, 0x00);
  none[10] = 0x47;
  EXPECT_TRUE(Strip(none).empty());
  EXPECT_FALSE(e->InSync());
}

// A buffer that holds only the rest of the carried packet and the start of
// the next one used to drop that rest (it was kept only in front of a
// confirmed packet).
TEST_F(StripTest, AShortBufferKeepsTheCarriedRestBeforeACutPacket) {
  std::vector<uint8_t> stream = Packets(0, 6);
  std::vector<size_t> cuts = {2 * 188 + 100, 3 * 188 + 50, stream.size()};
  std::vector<uint8_t> all;
  size_t from = 0;
  for (size_t cut : cuts) {
    std::vector<uint8_t> part = Strip(Slice(stream, from, cut));
    all.insert(all.end(), part.begin(), part.end());
    from = cut;
  }
  EXPECT_EQ(all, Payloads(0, 6));
}

TEST_F(StripTest, BadRecords) {
  EXPECT_EQ(e->ProcessBuffer(nullptr), Status::BadArgument);
  EncoderBufferRecord r{10, 77, nullptr, 0};
  EXPECT_EQ(e->ProcessBuffer(&r), Status::BadArgument);
  EXPECT_EQ(r.resultBytes, 0u);
  uint8_t byte = 0x47;
  r = EncoderBufferRecord{0, 77, &byte, 0};
  EXPECT_EQ(e->ProcessBuffer(&r), Status::BadArgument);
  EXPECT_EQ(r.resultBytes, 0u);
}

TEST_F(StripTest, RandomlyCutBuffersGiveBackEveryPayloadByte) {
  constexpr uint64_t seed = 2029;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  std::vector<uint8_t> stream = Packets(0, 2000);
  std::vector<uint8_t> all;
  size_t from = 0;
  while (from < stream.size()) {
    size_t size = std::uniform_int_distribution<size_t>(189, 5000)(random);
    if (random() % 8 == 0) size = 188 * (1 + random() % 8);  // on a boundary
    size_t to = std::min(stream.size(), from + size);
    std::vector<uint8_t> part = Strip(Slice(stream, from, to));
    all.insert(all.end(), part.begin(), part.end());
    from = to;
  }
  EXPECT_TRUE(all == Payloads(0, 2000));
}

// Damaged capture (flipped bytes, stray sync bytes, buffers of any length,
// discontinuities) in the framing the fuzzer reads: the stripping stays
// inside each buffer and never gives more than it was given.
TEST_F(StripTest, DamagedCaptureStaysInsideItsBuffers) {
  constexpr uint64_t seed = 4711;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  std::vector<uint8_t> stream = Packets(0, 60);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> input;
    size_t from = random() % 188;
    while (from < stream.size()) {
      size_t length = 1 + random() % 1200;
      size_t to = std::min(stream.size(), from + length);
      length = to - from;
      input.push_back(uint8_t((length - 1) & 0xFF));
      input.push_back(uint8_t((length - 1) >> 8));
      input.push_back(uint8_t(random() % 6 == 0));
      for (size_t i = from; i < to; ++i) {
        uint64_t r = random() % 400;
        input.push_back(r == 0 ? 0x47 : r == 1 ? uint8_t(random()) : stream[i]);
      }
      from = to;
    }
    StripInput(e, input.data(), input.size(), [](const char* what) { ADD_FAILURE() << what; });
  }
}

// ---------------------------------------------------------------------------
// Rows claimed at once by channels of two cards on several threads, under
// many schedules: each chip's two channels share a row of their own card.

struct Maker {
  const EncoderDescriptor* descriptor;
  II2cBus* bus;
  IGpio* gpio;
  COsServices* os;
  IEncoderChip* made;
  KEVENT done;
};

void MakeChannel(PVOID context) {
  auto* m = static_cast<Maker*>(context);
  m->made = CreateEncoderChip(nullptr, m->descriptor, m->bus, m->gpio, nullptr, m->os);
  KeSetEvent(&m->done, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

class Type5ScheduleTest : public SeededEncoderBench {
 protected:
  void SetUp() override {
    SeededEncoderBench::SetUp();
    chip = std::make_unique<Encoder5Model>(kEncoder5Address, clock, kEncoder5ResetPin);
    bus.Attach(chip.get());
  }
  void TearDown() override {
    bus.Detach(chip.get());
    chip.reset();
    SeededEncoderBench::TearDown();
  }
  std::unique_ptr<Encoder5Model> chip;
};

TEST_P(Type5ScheduleTest, ChannelsMadeAtOnceTakeTheirCardsRows) {
  COsServices* cards[2] = {services, new COsServices(nullptr, nullptr)};
  // Per card: primary and secondary of reset pin 11 and of pin 40 (no pin),
  // each pair a chip of its own at its own address.
  static const uint8_t kConfigs[4][2] = {{0x00, 11}, {0x01, 11}, {0x00, 40}, {0x01, 40}};
  std::vector<std::unique_ptr<Encoder5Model>> others;
  for (uint8_t address : {0x22, 0x24, 0x26}) {
    others.push_back(std::make_unique<Encoder5Model>(address, clock, kEncoder5ResetPin));
    bus.Attach(others.back().get());
  }
  EncoderDescriptor descriptors[8];
  Maker makers[8];
  for (int i = 0; i < 8; ++i) {
    descriptors[i] = EncoderDescriptor{5, uint8_t(kEncoder5Address + 2 * (i / 2)), 2, kConfigs[i % 4]};
    makers[i] = Maker{&descriptors[i], i2c, gpio, cards[i / 4], nullptr, {}};
    KeInitializeEvent(&makers[i].done, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, MakeChannel, &makers[i]),
        STATUS_SUCCESS);
    ZwClose(thread);
  }
  for (Maker& m : makers) ASSERT_EQ(KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, nullptr), 0);
  for (int card = 0; card < 2; ++card) {
    for (int pair = 0; pair < 2; ++pair) {
      auto* primary = static_cast<CEncoderChipType5*>(makers[card * 4 + pair * 2].made);
      auto* secondary = static_cast<CEncoderChipType5*>(makers[card * 4 + pair * 2 + 1].made);
      ASSERT_NE(primary, nullptr);
      ASSERT_NE(secondary, nullptr);
      EXPECT_EQ(primary->RowIndex(), secondary->RowIndex()) << "card " << card << " pair " << pair;
    }
    EXPECT_NE(static_cast<CEncoderChipType5*>(makers[card * 4].made)->RowIndex(),
              static_cast<CEncoderChipType5*>(makers[card * 4 + 2].made)->RowIndex());
  }
  RunFor(4000);
  for (Maker& m : makers) {
    auto* c = static_cast<CEncoderChipType5*>(m.made);
    EXPECT_EQ(c->VersionWord(), 0x0200) << int(c->Role());
  }
  for (Maker& m : makers) delete m.made;
  delete cards[1];
  for (auto& other : others) bus.Detach(other.get());
}

// Two channels of one chip streaming at once share the mailbox: every
// transaction's three writes and its polls stay together.
struct Starter {
  CEncoderChipType5* channel;
  DrvStatus result;
  KEVENT done;
};

void StartAndStop(PVOID context) {
  auto* s = static_cast<Starter*>(context);
  s->result = s->channel->SetState(kEncoderEncoding);
  if (s->result == Status::Ok) s->result = s->channel->SetState(kEncoderStopped64);
  KeSetEvent(&s->done, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_P(Type5ScheduleTest, TwoChannelsShareTheMailboxOneTransactionAtATime) {
  std::vector<uint8_t> configs[2] = {{0x00, kEncoder5ResetPin}, {0x01, kEncoder5ResetPin}};
  EncoderDescriptor d[2] = {{5, kEncoder5Address, 2, configs[0].data()},
                            {5, kEncoder5Address, 2, configs[1].data()}};
  auto* primary =
      static_cast<CEncoderChipType5*>(CreateEncoderChip(nullptr, &d[0], i2c, gpio, nullptr, services));
  auto* secondary =
      static_cast<CEncoderChipType5*>(CreateEncoderChip(nullptr, &d[1], i2c, gpio, nullptr, services));
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(secondary, nullptr);
  Starter starters[2] = {{primary, 99, {}}, {secondary, 99, {}}};
  for (Starter& s : starters) {
    KeInitializeEvent(&s.done, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StartAndStop, &s),
              STATUS_SUCCESS);
    ZwClose(thread);
  }
  for (Starter& s : starters)
    ASSERT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), 0);
  EXPECT_EQ(starters[0].result, Status::Ok);
  EXPECT_EQ(starters[1].result, Status::Ok);
  // Register writes come in threes (reply cleared, message, doorbell) and
  // each message is answered before the next reply clear.
  const auto& w = chip->Writes();
  ASSERT_EQ(w.size() % 3, 0u);
  for (size_t i = 0; i < w.size(); i += 3) {
    EXPECT_EQ(w[i].address, Encoder5Model::kReplyRegister);
    EXPECT_EQ(w[i + 1].address, Encoder5Model::kMessageRegister);
    EXPECT_EQ(w[i + 2].address, Encoder5Model::kDoorbellRegister);
  }
  EXPECT_EQ(chip->MessagesOf(Encoder5Model::kStart).size(), 2u);
  EXPECT_EQ(chip->MessagesOf(Encoder5Model::kStop).size(), 2u);
  delete secondary;
  delete primary;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Type5ScheduleTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
