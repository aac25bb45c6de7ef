/*
 * Tests the auxiliary video chip against a simulated chip model on a simulated I2C bus and a fake
 * GPIO. A fake decoder event source records calls, answers configured results and raises events.
 * The fixture forwards every GPIO pin write to the model's reset input, so reset pulses and
 * register writes both show up in the model's logs. The tests cover the virtual table layout,
 * construction checks, the register tables by input and standard, property and state handling, and
 * attach and detach bookkeeping with rollback on failure. A seeded schedule test raises both
 * events from two threads and checks that each reprogramming stays whole.
 */
#include "driver/frontend/aux_video_chip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/frontend/testing/encoder_bench.h"
#include "driver/frontend/testing/fake_decoder_events.h"
#include "driver/frontend/testing/sim_register_device.h"
#include "driver/os/testing/table_slot.h"
#include "sim/chips/aux_video_chip.h"

namespace {

constexpr uint8_t kAuxVideoAddress = 0x88;
// Make's default configuration byte is 0x80 | 8 = 0x88: pin 8 in bits 0-6 and bit 7 set for active
// high.
constexpr uint8_t kAuxVideoResetPin = 8;

class AuxTest : public EncoderBench {
 protected:
  void SetUp() override {
    EncoderBench::SetUp();
    chip = std::make_unique<sim::AuxVideoChipModel>(kAuxVideoAddress, clock, kAuxVideoResetPin, true);
    bus.Attach(chip.get());
    registers = new CSimRegisterDevice(bus, kAuxVideoAddress);
    // Without this forwarding the model never sees the reset line, and Resets() and ResetLog()
    // would stay empty.
    gpio->onPin = [this](uint8_t pin, bool level) { chip->OnPin(pin, level); };
  }
  // The chip goes first because it keeps the register device pointer and its destructor detaches
  // from the decoder. The register device goes before the model leaves the bus.
  void TearDown() override {
    delete aux;
    aux = nullptr;
    delete registers;
    bus.Detach(chip.get());
    chip.reset();
    EncoderBench::TearDown();
  }
  // The component's configuration byte: reset pin 8, active high.
  CAuxVideoChip* Make(std::vector<uint8_t> config = {0x80 | kAuxVideoResetPin}) {
    // The bytes are kept in the fixture rather than in a local, so the pointer handed to the
    // factory stays valid after Make returns.
    config_ = std::move(config);
    // The cast holds because the factory only ever makes a CAuxVideoChip; a null answer means no
    // memory.
    aux = static_cast<CAuxVideoChip*>(
        CreateAuxVideoChip(services, registers, gpio, uint32_t(config_.size()), config_.data()));
    return aux;
  }
  CAuxVideoChip* Attached() {
    if (Make() == nullptr) return nullptr;
    // Attach copies these tables, subscribes to events 1 and 67 and reads the decoder's input and
    // standard.
    tmDecoderInterfaces interfaces = events.Interfaces();
    EXPECT_EQ(aux->Attach(&interfaces), Status::Ok);
    return aux;
  }
  std::vector<uint8_t> InputBlock() const { return chip->Registers(CAuxVideoChip::kRegInput, 16); }

  std::unique_ptr<sim::AuxVideoChipModel> chip;
  CSimRegisterDevice* registers = nullptr;
  CFakeDecoderEvents events;
  CAuxVideoChip* aux = nullptr;
  std::vector<uint8_t> config_;
};

using table_slot::Slot;

// Reads the first word of a polymorphic object as its virtual table pointer, as common ABIs lay it
// out, and returns one entry. Tests use it to see which slots two classes share.
const void* TableEntry(const IDecoderEventClient* object, size_t index) {
  auto table = *reinterpret_cast<const void* const* const*>(object);
  return table[index];
}

// A client with nothing of its own but its destructor.
class CDestructorOnlyClient : public IDecoderEventClient {
 public:
  // Overriding only the destructor should change only the destructor's two slots.
  ~CDestructorOnlyClient() override { state_ = 0; }
};

// The client's operations take the first nine slots in their order; the
// destructor's two entries (complete object, deleting) follow GetStatus.
// The auxiliary chip overrides every operation but GetState and GetStatus.
TEST_F(AuxTest, ClientSlotsEndWithTheDestructor) {
  using C = IDecoderEventClient;
  // Slot yields a member function's index in the table, so this pins the order of the nine
  // operations.
  EXPECT_EQ((std::vector<size_t>{Slot(&C::GetState), Slot(&C::SetState), Slot(&C::GetPropertyInfo),
                                 Slot(&C::GetProperty), Slot(&C::SetProperty), Slot(&C::Attach),
                                 Slot(&C::Detach), Slot(&C::OnEvent), Slot(&C::GetStatus)}),
            (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  IDecoderEventClient plain;
  CDestructorOnlyClient own;
  // Entries 0-8 are inherited and compare equal. Indexes 9 and 10 hold the destructor entries and
  // differ, which proves that the destructor comes last.
  for (size_t index = 0; index <= 10; ++index)
    EXPECT_EQ(TableEntry(&own, index) != TableEntry(&plain, index), index >= 9) << index;
  ASSERT_NE(Make(), nullptr);
  // The chip replaces every slot except 0 (GetState) and 8 (GetStatus), including both destructor
  // entries.
  for (size_t index = 0; index <= 10; ++index)
    EXPECT_EQ(TableEntry(aux, index) != TableEntry(&plain, index), index != 0 && index != 8) << index;
}

TEST_F(AuxTest, ConstructionGivesOneResetPulse) {
  ASSERT_NE(Make(), nullptr);
  EXPECT_EQ(aux->GetStatus(), Status::Ok);
  // The mask 0x100 is bit 8, the reset pin. The pin is then driven to its active level 1 and back
  // to 0.
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WriteControlMasked 0x100 0x0", "WritePin 8 1", "WritePin 8 0"}));
  const auto& log = chip->ResetLog();
  ASSERT_EQ(log.size(), 2u);
  // The two edges are kResetStepMs (10 ms) apart on the model clock, which counts 10'000'000 in
  // that time.
  EXPECT_EQ(log[1].at - log[0].at, 10'000'000u);
  EXPECT_EQ(chip->Resets(), 1u);
  // Preset to 9 so the check proves that GetState overwrote it with 0.
  uint32_t state = 9;
  EXPECT_EQ(aux->GetState(&state), Status::Ok);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(aux->GetState(nullptr), Status::BadArgument);
  // An active-low pin: driven 0, then 1.
  delete aux;
  gpio->calls.clear();
  // Byte 0x08 keeps pin 8 but clears bit 7, so the pulse is inverted: 0 first, then 1.
  ASSERT_NE(Make({kAuxVideoResetPin}), nullptr);
  EXPECT_EQ(gpio->calls,
            (std::vector<std::string>{"WriteControlMasked 0x100 0x0", "WritePin 8 0", "WritePin 8 1"}));
}

// Each case leaves out one piece. The factory still returns an object, but its status is
// NotInitialised and the operations refuse with the same code.
TEST_F(AuxTest, ConstructionNeedsEveryPiece) {
  // 0x88 is pin 8, active high, the same as the fixture's default.
  uint8_t config = 0x88;
  struct Case {
    COsServices* os;
    IRegisterDevice* registers;
    IGpio* gpio;
    uint32_t length;
    const uint8_t* config;
  } cases[] = {{nullptr, registers, gpio, 1, &config},
               {services, nullptr, gpio, 1, &config},
               {services, registers, nullptr, 1, &config},
               {services, registers, gpio, 0, &config},
               {services, registers, gpio, 1, nullptr}};
  for (const Case& c : cases) {
    IDecoderEventClient* client = CreateAuxVideoChip(c.os, c.registers, c.gpio, c.length, c.config);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetStatus(), Status::NotInitialised);
    uint32_t one = 1;
    EXPECT_EQ(client->SetState(0), Status::NotInitialised);
    EXPECT_EQ(client->SetProperty(1, 4, &one), Status::NotInitialised);
    delete client;
  }
  // A construction that fails touches no GPIO, so no reset pulse is given.
  EXPECT_TRUE(gpio->calls.empty());
}

// The 16 bytes at 0x48 by decoder input, with the standard flag from the
// decoder's standard (1, 3, 5, 6, 9 set it; 2, 4, 7, 8 clear it; any other
// value: set when the decoder's status reads 0).
struct TableCase {
  int32_t input;
  int32_t standard;
  int32_t status;
  uint8_t flag;
};

class AuxTableTest : public AuxTest, public ::testing::WithParamInterface<TableCase> {};

// SetState(0) runs a full reprogramming with the input and standard read at attach.
TEST_P(AuxTableTest, RegistersByInputAndStandard) {
  const TableCase& c = GetParam();
  events.input = c.input;
  events.standard = c.standard;
  events.status = c.status;
  ASSERT_NE(Attached(), nullptr);
  ASSERT_EQ(aux->SetState(0), Status::Ok);
  EXPECT_EQ(aux->StandardFlag(), c.flag);
  // Only the first mode byte depends on the standard flag: 0xC0 when it is set, 0xC1 when it is
  // cleared.
  EXPECT_EQ(chip->Registers(0x40, 6),
            (std::vector<uint8_t>{uint8_t(c.flag ? 0xC0 : 0xC1), 0x02, 0x00, 0x00, 0x08, 0x80}));
  EXPECT_EQ(chip->Registers(0x60, 2), (std::vector<uint8_t>{0xE2, 0x00}));
  // The output register is written exactly once per reprogramming.
  EXPECT_EQ(chip->WriteCount(0x72), 1u);
  std::vector<uint8_t> expected;
  // The input block comes in three groups: inputs 0 and 3-6, inputs 1 and 2, and every other
  // input. Only the third group's last byte follows the flag.
  if (c.input == 0 || (c.input >= 3 && c.input <= 6)) {
    expected = {0x02, 0xE7, 0x12, 0x12, 0x58, 0x4F, 0xE6, 0xE4,
                0x64, 0x62, 0x80, 0x10, 0x0C, 0xA0, 0x94, 0x9C};
  } else if (c.input == 1 || c.input == 2) {
    expected = {0x02, 0xEF, 0x12, 0x12, 0xD8, 0xCF, 0xE6, 0xE4,
                0xE4, 0x62, 0x80, 0x10, 0x0C, 0xA0, 0x94, 0x94};
  } else {
    expected = {0x02, 0x63, 0x12, 0x12, 0x58, 0x4F, 0xE6, 0xE4,
                0xC4, 0x62, 0x80, 0x00, 0x00, 0xA0, 0x94, uint8_t(c.flag ? 0x18 : 0x20)};
  }
  EXPECT_EQ(InputBlock(), expected);
}

// The cases cover each listed standard. {4, 3, 5, 1} shows that status 5 does not clear the flag
// for standard 3. {7, 0, 0, 1} and {8, 0, 3, 0} show that for standard 0 the flag follows the
// status alone. {10, 11, 0, 1} and {9, 10, 1, 0} do the same for unlisted standards.
INSTANTIATE_TEST_SUITE_P(
    InputsAndStandards, AuxTableTest,
    ::testing::Values(TableCase{0, 1, 0, 1}, TableCase{3, 2, 0, 0}, TableCase{4, 3, 5, 1},
                      TableCase{5, 4, 0, 0}, TableCase{6, 5, 0, 1}, TableCase{1, 6, 0, 1},
                      TableCase{2, 7, 0, 0}, TableCase{1, 9, 0, 1}, TableCase{2, 8, 0, 0},
                      TableCase{7, 0, 0, 1}, TableCase{8, 0, 3, 0}, TableCase{10, 11, 0, 1},
                      TableCase{9, 10, 1, 0}, TableCase{7, 1, 0, 1}, TableCase{10, 2, 0, 0}));

// Byte 0x7F gives pin 127 with bit 7 clear. No GPIO call is made, neither at construction nor on
// reprogramming, yet the registers are still written.
TEST_F(AuxTest, AResetPinOf127SkipsTheResetButProgramsTheRegisters) {
  ASSERT_NE(Make({0x7F}), nullptr);
  EXPECT_EQ(aux->GetStatus(), Status::Ok);
  tmDecoderInterfaces interfaces = events.Interfaces();
  ASSERT_EQ(aux->Attach(&interfaces), Status::Ok);
  ASSERT_EQ(aux->SetState(0), Status::Ok);
  EXPECT_TRUE(gpio->calls.empty());
  EXPECT_EQ(chip->Resets(), 0u);
  EXPECT_EQ(InputBlock()[1], 0xE7);
}

TEST_F(AuxTest, AFailedInputReadLeavesTheChipUntouched) {
  ASSERT_NE(Attached(), nullptr);
  ASSERT_EQ(aux->SetState(0), Status::Ok);
  chip->ClearLog();
  gpio->calls.clear();
  events.input = 1;
  events.results["Video.GetInput"] = 0x8815001;
  events.Raise(kDecoderEventInputChanged);
  EXPECT_TRUE(chip->Log().empty());
  EXPECT_TRUE(gpio->calls.empty());
  // Input() reads 0, not the 1 the fake now holds, so a failed read does not adopt the new input.
  EXPECT_EQ(aux->Input(), 0u);
  // A failed standard read likewise.
  events.results["Video.GetStandard"] = 0x8815002;
  events.Raise(kDecoderEventFieldRateChanged);
  EXPECT_TRUE(chip->Log().empty());
}

// Each attach subscribes once to each event. Each event then gives one more reset pulse and one
// full register sequence.
TEST_F(AuxTest, Events1And67ReprogramTheChip) {
  events.input = 0;
  events.standard = 1;
  ASSERT_NE(Attached(), nullptr);
  EXPECT_EQ(events.Subscribers(kDecoderEventFieldRateChanged), 1u);
  EXPECT_EQ(events.Subscribers(kDecoderEventInputChanged), 1u);
  uint32_t resets = chip->Resets();
  events.standard = 2;
  events.Raise(kDecoderEventFieldRateChanged);
  // Standard 2 clears the flag, which turns the first mode byte from 0xC0 to 0xC1.
  EXPECT_EQ(chip->Reg(0x40), 0xC1);
  EXPECT_EQ(chip->Resets(), resets + 1);
  events.input = 2;
  events.Raise(kDecoderEventInputChanged);
  // Input 2 falls in the group whose byte 1 is 0xEF.
  EXPECT_EQ(InputBlock()[1], 0xEF);
  EXPECT_EQ(chip->Resets(), resets + 2);
  // Other events, and events while the chip is not usable, change nothing.
  chip->ClearLog();
  events.Raise(kDecoderEventHorizontalLock);
  // A direct OnEvent call with a null context reaches no reprogramming.
  aux->OnEvent(kDecoderEventInputChanged, nullptr, 0);
  EXPECT_TRUE(chip->Log().empty());
}

// Property 1 is the only id. Set and Get need a size of exactly 4 and a non-null pointer: size 8
// or another id gives BadArgument, while size 0 or a null pointer gives NullPointer.
TEST_F(AuxTest, PropertyOneIsAFlagSetWithoutFlags) {
  ASSERT_NE(Make(), nullptr);
  uint32_t value = 5;
  EXPECT_EQ(aux->SetProperty(1, 4, &value), Status::Ok);
  uint32_t eight[2] = {7, 7};
  EXPECT_EQ(aux->SetProperty(1, 8, eight), Status::BadArgument);
  EXPECT_EQ(aux->SetProperty(2, 4, &value), Status::BadArgument);
  EXPECT_EQ(aux->SetProperty(1, 0, &value), Status::NullPointer);
  EXPECT_EQ(aux->SetProperty(1, 4, nullptr), Status::NullPointer);
  uint32_t out = 0;
  EXPECT_EQ(aux->GetProperty(1, 4, &out), Status::Ok);
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(aux->GetProperty(1, 8, &out), Status::BadArgument);
  EXPECT_EQ(aux->GetProperty(1, 4, nullptr), Status::NullPointer);
  EncoderParameterInfo info{};
  info.first.flags = 99;
  // GetPropertyInfo needs size 32. It overwrites the flags with 0 and reports the stored value 5
  // as current and 0 as the default.
  EXPECT_EQ(aux->GetPropertyInfo(1, 32, &info), Status::Ok);
  EXPECT_EQ(info.kind, kParameterFlags);
  EXPECT_EQ(info.first.flags, 0u);
  EXPECT_EQ(info.current, 5u);
  EXPECT_EQ(info.defaultValue, 0u);
  EXPECT_EQ(aux->GetPropertyInfo(1, 24, &info), Status::BadArgument);
  EXPECT_EQ(aux->GetPropertyInfo(3, 32, &info), Status::BadArgument);
  EXPECT_EQ(aux->GetPropertyInfo(1, 32, nullptr), Status::NullPointer);
  // States 1 to 3 are kept; others refused.
  EXPECT_EQ(aux->SetState(3), Status::Ok);
  uint32_t state = 0;
  aux->GetState(&state);
  EXPECT_EQ(state, 3u);
  // A refused state leaves the stored one (3) in place.
  EXPECT_EQ(aux->SetState(4), Status::BadArgument);
  aux->GetState(&state);
  EXPECT_EQ(state, 3u);
}

// A second Attach returns ListsNotEmpty (14) without subscribing on the other source, and the
// first source still drives the chip.
TEST_F(AuxTest, ASecondAttachIs14AndKeepsTheFirst) {
  ASSERT_NE(Attached(), nullptr);
  CFakeDecoderEvents other;
  tmDecoderInterfaces second = other.Interfaces();
  EXPECT_EQ(aux->Attach(&second), Status::ListsNotEmpty);
  EXPECT_EQ(other.Subscribers(kDecoderEventInputChanged), 0u);
  events.input = 5;
  events.Raise(kDecoderEventInputChanged);
  EXPECT_EQ(aux->Input(), 5u);
  EXPECT_EQ(aux->Attach(nullptr), Status::BadArgument);
  // Detach: input first, then standard; a new attach works.
  events.calls.clear();
  EXPECT_EQ(aux->Detach(), Status::Ok);
  // Detach drops the input subscription (67) before the standard one (1).
  EXPECT_EQ(events.calls, (std::vector<std::string>{"Event.Unsubscribe 67", "Event.Unsubscribe 1"}));
  EXPECT_EQ(aux->Attach(&second), Status::Ok);
  EXPECT_EQ(other.Subscribers(kDecoderEventInputChanged), 1u);
  // Deleting the chip detaches it.
  delete aux;
  aux = nullptr;
  // The destructor detaches, so both subscriptions on the second source are gone.
  EXPECT_EQ(other.Subscribers(kDecoderEventInputChanged), 0u);
  EXPECT_EQ(other.Subscribers(kDecoderEventFieldRateChanged), 0u);
}

// Attach returns the failing call's own result (12 here) and holds no subscription afterwards.
TEST_F(AuxTest, AFailedAttachLeavesNoSubscription) {
  ASSERT_NE(Make(), nullptr);
  struct Case {
    const char* failing;
    std::vector<std::string> undone;
  } cases[] = {{"Event.Subscribe 67", {"Event.Unsubscribe 1"}},
               {"Event.Subscribe 1", {}},
               {"Video.GetInput", {}},
               {"Video.GetStandard", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    events.results.clear();
    events.results[c.failing] = 12;
    events.calls.clear();
    tmDecoderInterfaces interfaces = events.Interfaces();
    EXPECT_EQ(aux->Attach(&interfaces), 12u);
    EXPECT_EQ(events.Subscribers(kDecoderEventFieldRateChanged), 0u);
    EXPECT_EQ(events.Subscribers(kDecoderEventInputChanged), 0u);
    EXPECT_FALSE(aux->Subscribed());
    std::vector<std::string> unsubscribed;
    for (const std::string& call : events.calls)
      if (call.rfind("Event.Unsubscribe", 0) == 0) unsubscribed.push_back(call);
    EXPECT_EQ(unsubscribed, c.undone);
  }
  // Detached after all that: a good attach works.
  events.results.clear();
  tmDecoderInterfaces interfaces = events.Interfaces();
  EXPECT_EQ(aux->Attach(&interfaces), Status::Ok);
  // Tables without an event or a video table: 9 and nothing held.
  EXPECT_EQ(aux->Detach(), Status::Ok);
  tmDecoderInterfaces partial = interfaces;
  partial.Video = nullptr;
  // Without a video table Attach answers BadArgument and keeps nothing, so the full attach that
  // follows is accepted.
  EXPECT_EQ(aux->Attach(&partial), Status::BadArgument);
  EXPECT_EQ(aux->Attach(&interfaces), Status::Ok);
}

// A failed write does not leave the chip thinking it is programmed: the next event writes the
// whole block again.
TEST_F(AuxTest, AFailingRegisterWriteIsTriedAgainByTheNextEvent) {
  ASSERT_NE(Attached(), nullptr);
  registers->FailWrites(Status::I2cWriteFailure);
  events.input = 1;
  events.Raise(kDecoderEventInputChanged);
  EXPECT_NE(InputBlock()[1], 0xEF);
  registers->FailWrites(Status::Ok);
  events.Raise(kDecoderEventInputChanged);
  EXPECT_EQ(InputBlock()[1], 0xEF);
  // SetState(0) ignores what reprogramming answers.
  registers->FailWrites(Status::I2cWriteFailure);
  // SetState(0) answers Ok whether the register writes or the GPIO calls fail.
  EXPECT_EQ(aux->SetState(0), Status::Ok);
  gpio->failAll = Status::SystemFailure;
  EXPECT_EQ(aux->SetState(0), Status::Ok);
}

// The decoder raises its two events on two threads: an input change (67) on
// the thread of the caller that sets the input, a standard change (1) from
// its interrupt worker. Their reprogrammings used to interleave on the chip;
// each is now one uninterrupted reset pulse and register sequence.
struct EventThread {
  CFakeDecoderEvents* events;
  uint32_t rounds;
  KEVENT done;
};

// Cycles the input through 0-10 and raises event 67 on its own thread. QuadPart is negative, so
// the wait is relative in 100 ns units: for i = 4, -(7 + 1) * 10000 gives 8 ms.
void RaiseInputChanges(PVOID context) {
  auto* t = static_cast<EventThread*>(context);
  for (uint32_t i = 0; i < t->rounds; ++i) {
    t->events->input = int32_t(i % 11);
    t->events->Raise(kDecoderEventInputChanged);
    LARGE_INTEGER delay;
    delay.QuadPart = -int64_t(7 + i % 3) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // Signals completion before the thread ends, so the test can wait on it.
  KeSetEvent(&t->done, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

class AuxScheduleTest : public SeededEncoderBench {
 protected:
  void SetUp() override {
    SeededEncoderBench::SetUp();
    chip = std::make_unique<sim::AuxVideoChipModel>(kAuxVideoAddress, clock, kAuxVideoResetPin, true);
    bus.Attach(chip.get());
    registers = new CSimRegisterDevice(bus, kAuxVideoAddress);
  }
  void TearDown() override {
    delete registers;
    bus.Detach(chip.get());
    chip.reset();
    SeededEncoderBench::TearDown();
  }
  std::unique_ptr<sim::AuxVideoChipModel> chip;
  CSimRegisterDevice* registers = nullptr;
};

// Both hooks append to one list, so pin edges and register writes show in the order the chip saw
// them.
TEST_P(AuxScheduleTest, InputAndStandardEventsReprogramOneAtATime) {
  std::vector<std::string> order;
  gpio->onPin = [&](uint8_t pin, bool level) {
    chip->OnPin(pin, level);
    order.push_back(std::string("pin ") + (level ? "1" : "0"));
  };
  registers->onWrite = [&](uint8_t sub) {
    char text[16];
    std::snprintf(text, sizeof text, "write %02X", sub);
    order.push_back(text);
  };
  // Pin 8, active high, so each reprogramming starts with "pin 1", "pin 0".
  uint8_t config = 0x80 | kAuxVideoResetPin;
  auto* aux = static_cast<CAuxVideoChip*>(CreateAuxVideoChip(services, registers, gpio, 1, &config));
  ASSERT_EQ(aux->GetStatus(), Status::Ok);
  CFakeDecoderEvents events;
  tmDecoderInterfaces interfaces = events.Interfaces();
  ASSERT_EQ(aux->Attach(&interfaces), Status::Ok);
  // The list is cleared after attach, so only event-driven reprogrammings are counted.
  order.clear();
  EventThread t{&events, 30, {}};
  KeInitializeEvent(&t.done, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RaiseInputChanges, &t),
      STATUS_SUCCESS);
  ZwClose(thread);
  // Meanwhile this thread raises 30 standard changes, cycling the standard through 1-9 and running
  // the clock 3-6 units between them.
  for (int i = 0; i < 30; ++i) {
    events.standard = 1 + i % 9;
    events.Raise(kDecoderEventFieldRateChanged);
    RunFor(3 + i % 4);
  }
  ASSERT_EQ(KeWaitForSingleObject(&t.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  delete aux;
  // One reprogramming: the reset pulse, then the mode, clock, output and input blocks in that
  // order.
  const std::vector<std::string> one = {"pin 1", "pin 0", "write 40", "write 60", "write 72", "write 48"};
  ASSERT_EQ(order.size() % one.size(), 0u);
  // The 30 input events plus the 30 standard events give 60 whole sequences.
  EXPECT_EQ(order.size() / one.size(), 60u);
  // Every position matches the cycle, so no two sequences interleaved.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], one[i % one.size()]) << "at " << i;
}

// Seeds 1 through 25 each give the bench a different run.
INSTANTIATE_TEST_SUITE_P(Seeds, AuxScheduleTest, ::testing::Range<uint64_t>(1, 26));

}  // namespace
