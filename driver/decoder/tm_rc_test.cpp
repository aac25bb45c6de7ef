// The remote-control HAL on the card: the IR unit programmed per protocol,
// keys from the chip through the bridge's I2C, the interrupt pin, the pump
// and the event table to the callback, transmissions in virtual time, the
// lifecycle and power.
#include "driver/decoder/tm_rc.h"

#include <gtest/gtest.h>

#include "driver/decoder/hw_rc_frames_7136.h"
#include "driver/decoder/saa7136_placeholder_data.h"
#include "driver/decoder/testing/audio_rc_on_card.h"

namespace {

using Access = sim::Saa7136::Access;
using Path = sim::Saa7136::Path;
using Bytes = std::vector<uint8_t>;
namespace R = tmRcStatus;
using Ir = sim::Saa7136Ir;

// What the callbacks see.
struct Keys {
  std::vector<tmDecoderHalCstRC_KeyData> received;
  std::vector<tmDecoderHalCstRC_KeyData> transmitted;
  static void Receive(uint32_t code, tmDecoderHalCstRC_KeyData* key, void* context) {
    auto* k = static_cast<Keys*>(context);
    EXPECT_EQ(code, kRcEventKeyReceived);
    k->received.push_back(*key);
  }
  static void Transmitted(uint32_t code, tmDecoderHalCstRC_KeyData* key, void* context) {
    auto* k = static_cast<Keys*>(context);
    EXPECT_EQ(code, kRcEventTransmitDone);
    k->transmitted.push_back(*key);
  }
};

tmDecoderHalCstRC_KeyData Code(uint16_t protocol, uint32_t address, uint32_t command, uint32_t extra1 = 0,
                               uint32_t extra2 = 0) {
  tmDecoderHalCstRC_KeyData k{};
  k.protocol = protocol;
  k.address = address;
  k.command = command;
  k.extra1 = extra1;
  k.extra2 = extra2;
  return k;
}

class RcOnCard : public AudioRcOnCard {
 protected:
  void Open(uint32_t variant = kClockVariant32110) {
    OpenDevice(kSaa7136CodeC, variant);
    Ir().SetCrystalKHz(variant == kClockVariant6000 ? 24576 : 32110);
    MakeRc();
    ASSERT_EQ(rc->Open(rc, &interfaces), 0u);
    Chip().ClearLog();
  }
  tmDecoderHalCstRC_SetupData SetupData(uint16_t protocol, uint32_t receive = 1, uint32_t transmit = 0,
                                        Keys* keys = nullptr) {
    tmDecoderHalCstRC_SetupData s{};
    s.protocol = protocol;
    s.receiveCallback = Keys::Receive;
    s.receiveContext = keys ? keys : &keys_;
    s.receiveEnable = receive;
    s.transmitCallback = Keys::Transmitted;
    s.transmitContext = keys ? keys : &keys_;
    s.transmitMode = transmit;
    return s;
  }
  uint32_t RcSetup(uint16_t protocol, uint32_t receive = 1, uint32_t transmit = 0) {
    tmDecoderHalCstRC_SetupData s = SetupData(protocol, receive, transmit);
    return rc->Setup(rc, &s);
  }
  // A frame from the remote, and the machine run until the pump has serviced
  // it: every table on the event has had its call (on two processors a fixed
  // span can end with the pump mid-way, and a next frame would find the
  // receiver armed again before the second table read this one).
  bool Deliver(const sim::ir::Frame& frame) {
    uint32_t before = pump->Services();
    return Ir().Receive(frame) && RunUntil([&] { return pump->Services() > before; });
  }
  bool DeliverBuffer(uint8_t count, const Bytes& samples, bool error) {
    uint32_t before = pump->Services();
    return Ir().ReceiveBuffer(count, samples, error) && RunUntil([&] { return pump->Services() > before; });
  }
  Bytes Block(uint32_t reg, uint32_t n) {
    Bytes out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(Ir().Stored(reg + i));
    return out;
  }
  std::vector<Access> BusWrites() {
    std::vector<Access> out;
    for (const Access& a : Chip().Log())
      if (a.path == Path::Bus && a.write) out.push_back(a);
    return out;
  }
  uint16_t EnableRegister() { return uint16_t(Chip().RegValue(0x500, 2)); }

  Keys keys_;
};

TEST_F(RcOnCard, FactoryInitAndTheRegistry) {
  ComponentDescriptor d{};
  d.size = 40;
  d.typeCode = 1;
  tmDecoderRcCInterface* t = nullptr;
  EXPECT_EQ(tmDecoderFct_RC(nullptr, &t), 40u);
  EXPECT_EQ(tmDecoderFct_RC(&d, nullptr), 40u);
  d.typeCode = 2;
  EXPECT_EQ(tmDecoderFct_RC(&d, &t), 19u);
  EXPECT_EQ(t, nullptr);
  tmDecoderRcCInterface table{};
  EXPECT_EQ(tmDecoderHalCstRC_Init(&table, 1234, 1, 1), R::UnsupportedVariant);
  EXPECT_EQ(tmDecoderHalCstRC_Init(nullptr, 32110, 1, 1), R::NullPointer);
  // Fifteen tables; the sixteenth finds no slot.
  d.typeCode = 1;
  std::vector<tmDecoderRcCInterface*> tables;
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(tmDecoderFct_RC(&d, &t), 0u);
    tables.push_back(t);
  }
  EXPECT_EQ(tmDecoderHalCstRC_Init(&table, 0x6000, 1, 1), R::NoSlot);
  for (auto* each : tables) {
    EXPECT_EQ(each->DeInit(each), 0u);
    PoolFree(each);
  }
  // A table nobody registered, and missing pointers.
  tmDecoderRcCInterface stranger{};
  ASSERT_EQ(tmDecoderFct_RC(&d, &rc), 0u);
  stranger = *rc;
  EXPECT_EQ(stranger.Open(&stranger, &interfaces), R::NotRegistered);
  EXPECT_EQ(stranger.Transmit(&stranger, nullptr), R::NotRegistered);
  EXPECT_EQ(rc->Setup(rc, nullptr), R::NullPointer);
  EXPECT_EQ(rc->Transmit(rc, nullptr), R::NullPointer);
  EXPECT_EQ(rc->Open(rc, nullptr), R::NullPointer);
  const tmDecoderHalCstRC_Capabilities *rx = nullptr, *tx = nullptr;
  EXPECT_EQ(rc->GetCapabilities(rc, &rx, &tx), R::NotOpen);
  int32_t state = 0;
  EXPECT_EQ(rc->GetPowerState(rc, &state), R::NotOpen);
  EXPECT_EQ(rc->Stop(rc), R::NotOpen);
  EXPECT_EQ(rc->Close(rc), R::NotOpen);
  tmDecoderHalCstRC_SetupData s = SetupData(256);
  EXPECT_EQ(rc->Setup(rc, &s), R::NotOpen);
}

TEST_F(RcOnCard, OpenGivesTheCapabilitiesAndSetupProgramsBothSides) {
  Open();
  EXPECT_EQ(rc->Open(rc, &interfaces), R::AlreadyOpen);
  const tmDecoderHalCstRC_Capabilities *rx = nullptr, *tx = nullptr;
  ASSERT_EQ(rc->GetCapabilities(rc, &rx, &tx), 0u);
  for (const auto* caps : {rx, tx}) {
    EXPECT_EQ(std::vector<uint32_t>(caps->words, caps->words + 5), (std::vector<uint32_t>{40, 1, 3, 1, 15}));
    EXPECT_EQ(caps->reserved, 0u);
  }
  EXPECT_EQ(std::vector<uint16_t>(rx->protocols, rx->protocols + rx->protocolCount),
            (std::vector<uint16_t>{256, 257, 259, 261}));
  // The transmitter lists only what Transmit takes.
  EXPECT_EQ(std::vector<uint16_t>(tx->protocols, tx->protocols + tx->protocolCount),
            (std::vector<uint16_t>{256, 257, 259}));
  EXPECT_EQ(rc->GetCapabilities(rc, nullptr, &tx), R::NullPointer);

  struct Case {
    uint16_t protocol;
    Bytes receiver, transmitter;
  };
  const Case cases[] = {
      {256, {1, 0xBC, 0x01, 8, 32, 32, 32, 4}, {1, 0xBC, 0x01, 32, 32, 32, 100}},
      {257, {1, 0xBC, 0x01, 7, 16, 16, 16, 4}, {1, 0xBC, 0x01, 16, 16, 16, 100}},
      {259, {1, 0xBC, 0x01, 7, 16, 16, 16, 4}, {1, 0xBC, 0x01, 16, 16, 16, 100}},
      {261, {1, 0xA5, 0x01, 10, 21, 21, 42, 5}, {1, 0xA5, 0x01, 21, 21, 42, 100}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RcSetup(c.protocol), 0u) << c.protocol;
    EXPECT_EQ(Block(Ir::kRxSetup, 8), c.receiver) << c.protocol;
    EXPECT_EQ(Block(Ir::kTxSetup, 7), c.transmitter) << c.protocol;
    EXPECT_TRUE(Ir().Armed());
  }
  // Receive flags 0: programmed, not armed.
  ASSERT_EQ(RcSetup(256, 0), 0u);
  EXPECT_FALSE(Ir().Armed());
  ASSERT_EQ(rc->Stop(rc), 0u);
  // Refusals: missing callbacks, a protocol the unit does not sample.
  tmDecoderHalCstRC_SetupData s = SetupData(256);
  s.receiveCallback = nullptr;
  EXPECT_EQ(rc->Setup(rc, &s), R::NullPointer);
  s = SetupData(256);
  s.transmitCallback = nullptr;
  EXPECT_EQ(rc->Setup(rc, &s), R::NullPointer);
  EXPECT_EQ(RcSetup(300), 0x88142009u);
}

// The IR reference clock is a placeholder the chip model keeps its own copy
// of: the two must agree, or the model samples every frame as an error.
TEST(RcReferenceClock, PlaceholderAgreesWithTheChipModel) {
  EXPECT_EQ(saa7136_placeholder::IrReferenceHz(kClockVariant32110), Ir::kDefaultCrystalKHz * 1000);
  EXPECT_EQ(saa7136_placeholder::IrReferenceHz(kClockVariant6000), 24'576'000u);
}

TEST_F(RcOnCard, DividersFollowTheCrystalOfTheClockVariant) {
  Open(kClockVariant6000);
  ASSERT_EQ(RcSetup(256), 0u);
  EXPECT_EQ(Block(Ir::kRxSetup, 3), (Bytes{1, 0x54, 0x01}));  // 340
  ASSERT_EQ(RcSetup(261), 0u);
  EXPECT_EQ(Block(Ir::kRxSetup, 3), (Bytes{1, 0x42, 0x01}));  // 322
  EXPECT_EQ(Block(Ir::kTxSetup, 3), (Bytes{1, 0x42, 0x01}));
}

// --- Keys end to end ---------------------------------------------------------------

struct KeyCase {
  const char* name;
  uint16_t protocol;
  sim::ir::Frame frame;
  tmDecoderHalCstRC_KeyData key;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

const KeyCase kKeyCases[] = {
    {"Rc5", 256, sim::ir::Rc5(false, 5, 0x2A), Code(256, 5, 42, 1)},
    {"Rc6Mode0", 257, sim::ir::Rc6Mode0(true, 0x12, 0x34), Code(257, 0, 0x34, 1, 0x12)},
    {"Rc6Long", 259, sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8000 | 0x25 << 8 | 0x67, 16),
     Code(259, 0x25, 0x67, 1, 0x1ABC)},
    {"Rc6ShortOnALongSetup", 259, sim::ir::Rc6A(0x21, 8, 0x155, 9), Code(258, 0, 0x155, 0, 0x21)},
    {"Nec", 261, sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7), Code(261, 0x04FB, 0x08F7)},
};

class RcKeys : public RcOnCard, public ::testing::WithParamInterface<KeyCase> {};

// From the chip through its pin, the bridge's vector, the pump and the
// event table to the receive callback; the receiver armed again.
TEST_P(RcKeys, FrameOnTheLineReachesTheCallback) {
  const KeyCase& c = GetParam();
  Open();
  StartPump();
  ASSERT_EQ(RcSetup(c.protocol), 0u);
  EXPECT_EQ(EnableRegister() & (1u << 11), 1u << 11);
  ASSERT_TRUE(Deliver(c.frame));
  ASSERT_EQ(keys_.received.size(), 1u);
  const tmDecoderHalCstRC_KeyData& k = keys_.received[0];
  EXPECT_EQ(k.protocol, c.key.protocol);
  EXPECT_EQ(k.address, c.key.address);
  EXPECT_EQ(k.command, c.key.command);
  EXPECT_EQ(k.extra1, c.key.extra1);
  EXPECT_EQ(k.extra2, c.key.extra2);
  EXPECT_TRUE(Ir().Armed());
  EXPECT_GE(pump->Services(), 1u);
  EXPECT_EQ(Chip().FirstLevelStatus() & (1u << 11), 0u);  // acknowledged
}

INSTANTIATE_TEST_SUITE_P(Protocols, RcKeys, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RcOnCard, BadFramesAreDroppedAndTheReceiverArmedAgain) {
  Open();
  StartPump();
  ASSERT_EQ(RcSetup(256), 0u);
  // Error bit, a count too short, a frame of another family, garbage.
  ASSERT_TRUE(DeliverBuffer(35, sim::ir::Pack(sim::ir::Rc5(false, 1, 1).samples, 14), true));
  EXPECT_TRUE(Ir().Armed());
  ASSERT_TRUE(DeliverBuffer(29, sim::ir::Pack(sim::ir::Rc5(false, 1, 1).samples, 14), false));
  EXPECT_TRUE(Ir().Armed());
  ASSERT_TRUE(Deliver(sim::ir::Nec(1, 0xFE, 2, 0xFD)));  // sampled wrongly: error bit
  EXPECT_TRUE(Ir().Armed());
  ASSERT_TRUE(DeliverBuffer(40, Bytes(14, 0x5A), false));
  EXPECT_TRUE(Ir().Armed());
  EXPECT_TRUE(keys_.received.empty());
  EXPECT_EQ(Ir().FramesReceived(), 4u);
  // A good one still comes through.
  ASSERT_TRUE(Deliver(sim::ir::Rc5(true, 3, 4)));
  ASSERT_EQ(keys_.received.size(), 1u);
  EXPECT_EQ(keys_.received[0].command, 4u);
  // Key reporting off (receive flags without bit 0): nothing reported,
  // still armed after the frame.
  ASSERT_EQ(RcSetup(256, 2), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Rc5(true, 3, 4)));
  EXPECT_EQ(keys_.received.size(), 1u);
  EXPECT_TRUE(Ir().Armed());
}

// Holding a NEC key: the key, then every third repeat frame again.
TEST_F(RcOnCard, NecRepeatsAreReportedEveryThirdFrame) {
  Open();
  StartPump();
  ASSERT_EQ(RcSetup(261), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7)));
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(Deliver(sim::ir::NecRepeat()));
  }
  ASSERT_EQ(keys_.received.size(), 3u);
  for (const auto& k : keys_.received) {
    EXPECT_EQ(k.protocol, 261);
    EXPECT_EQ(k.address, 0x04FBu);
    EXPECT_EQ(k.command, 0x08F7u);
  }
  // A new key restarts the count.
  ASSERT_TRUE(Deliver(sim::ir::Nec(0x01, 0xFE, 0x02, 0xFD)));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Deliver(sim::ir::NecRepeat()));
  }
  ASSERT_EQ(keys_.received.size(), 4u);
  EXPECT_EQ(keys_.received[3].address, 0x01FEu);
}

// One repeat count for every table: two tables on the same events each
// count every repeat frame, so the third count falls to the first table at
// the second repeat and to the second table at the third.
TEST_F(RcOnCard, RepeatCountIsSharedByAllTables) {
  Open();
  StartPump();
  MakeRc(&rc2);
  ASSERT_EQ(rc2->Open(rc2, &interfaces), 0u);
  Keys second;
  tmDecoderHalCstRC_SetupData s = SetupData(261, 1, 0, &second);
  ASSERT_EQ(RcSetup(261), 0u);
  ASSERT_EQ(rc2->Setup(rc2, &s), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7)));
  const size_t expected[3][2] = {{1, 1}, {2, 1}, {2, 2}};  // after each repeat: first, second
  for (const auto& after : expected) {
    ASSERT_TRUE(Deliver(sim::ir::NecRepeat()));
    EXPECT_EQ(keys_.received.size(), after[0]);
    EXPECT_EQ(second.received.size(), after[1]);
  }
  ASSERT_EQ(rc2->Stop(rc2), 0u);
}

// A frame fills only the extras its protocol carries (RC5 and RC6 extra 1,
// RC6 extra 2, NEC none): the key record keeps what earlier keys left in the
// others.
TEST_F(RcOnCard, AKeyKeepsTheExtrasItsProtocolDoesNotCarry) {
  Open();
  StartPump();
  ASSERT_EQ(RcSetup(259), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8000 | 0x25 << 8 | 0x67, 16)));
  ASSERT_EQ(RcSetup(261), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7)));
  ASSERT_EQ(RcSetup(256), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Rc5(false, 5, 0x2A)));
  ASSERT_EQ(keys_.received.size(), 3u);
  EXPECT_EQ(keys_.received[0].extra1, 1u);
  EXPECT_EQ(keys_.received[0].extra2, 0x1ABCu);
  EXPECT_EQ(keys_.received[1].protocol, 261);
  EXPECT_EQ(keys_.received[1].address, 0x04FBu);
  EXPECT_EQ(keys_.received[1].extra1, 1u);
  EXPECT_EQ(keys_.received[1].extra2, 0x1ABCu);
  EXPECT_EQ(keys_.received[2].protocol, 256);
  EXPECT_EQ(keys_.received[2].extra1, 1u);
  EXPECT_EQ(keys_.received[2].extra2, 0x1ABCu);
}

// --- Lifecycle -----------------------------------------------------------------

// A receiver that cannot be armed fails Setup: nothing is subscribed.
TEST_F(RcOnCard, SetupAnswersAReceiverThatCannotBeArmed) {
  Open();
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  {
    AudioRefusedAccesses refused(access);
    refused.Refuse(0x557, 24);
    EXPECT_EQ(RcSetup(256), 0x88142018u);
  }
  EXPECT_EQ(EnableRegister() & 0x0C00, 0u);
  ASSERT_EQ(RcSetup(256), 0u);
  EXPECT_TRUE(Ir().Armed());
  ASSERT_EQ(rc->Stop(rc), 0u);
}

// Stop ends at its first failure and the table stays set up (DeInit refuses
// it, Close answers the failure and stays open); a second Stop finishes.
TEST_F(RcOnCard, AFailedStopLeavesTheTableSetUpForTheNextStop) {
  Open();
  ASSERT_EQ(RcSetup(256, 1, 1), 0u);
  tmRegAccessCInterface* access = nullptr;
  ASSERT_EQ(device->GetRegAccess(device, &access), 0u);
  {
    AudioRefusedAccesses refused(access);
    refused.Refuse(0x557, 24);
    EXPECT_EQ(rc->Stop(rc), 0x88142018u);
    EXPECT_EQ(rc->DeInit(rc), R::Busy);
    EXPECT_EQ(rc->Close(rc), 0x88142018u);
    EXPECT_NE(EnableRegister() & 0x0C00, 0u);  // transmit-done still subscribed
  }
  EXPECT_TRUE(Ir().Armed());
  const tmDecoderHalCstRC_Capabilities *rx = nullptr, *tx = nullptr;
  EXPECT_EQ(rc->GetCapabilities(rc, &rx, &tx), 0u);  // still open
  ASSERT_EQ(rc->Stop(rc), 0u);
  EXPECT_FALSE(Ir().Armed());
  EXPECT_EQ(EnableRegister() & 0x0C00, 0u);
  tmDecoderHalCstRC_KeyData code = Code(256, 1, 2);
  EXPECT_EQ(rc->Transmit(rc, &code), R::TransmitDisabled);
}

// Open leaves the power state alone: a table opened again after its Close
// is in power state 3.
TEST_F(RcOnCard, AReopenedTableKeepsThePowerStateOfItsClose) {
  Open();
  ASSERT_EQ(rc->Close(rc), 0u);
  ASSERT_EQ(rc->Open(rc, &interfaces), 0u);
  int32_t state = -1;
  ASSERT_EQ(rc->GetPowerState(rc, &state), 0u);
  EXPECT_EQ(state, 3);
}

// Setup and Stop as the driver core calls them (transmit mode 0), forty
// times: nothing stays subscribed, and a key is still reported once.
TEST_F(RcOnCard, FortySetupStopCyclesLeaveNoSubscription) {
  Open();
  StartPump();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(RcSetup(256, 1, 0), 0u) << i;
    ASSERT_EQ(rc->Stop(rc), 0u) << i;
    ASSERT_EQ(EnableRegister() & 0x0C00, 0u) << i;
  }
  EXPECT_FALSE(Ir().Armed());
  // A second Setup replaces the first: one report per key.
  ASSERT_EQ(RcSetup(256), 0u);
  ASSERT_EQ(RcSetup(256), 0u);
  ASSERT_TRUE(Deliver(sim::ir::Rc5(true, 1, 2)));
  EXPECT_EQ(keys_.received.size(), 1u);
  EXPECT_EQ(rc->DeInit(rc), R::Busy);  // still set up
  ASSERT_EQ(rc->Stop(rc), 0u);
  EXPECT_EQ(EnableRegister() & 0x0C00, 0u);
  // Close stops, and leaves power state 3.
  ASSERT_EQ(RcSetup(256), 0u);
  ASSERT_EQ(rc->Close(rc), 0u);
  EXPECT_EQ(EnableRegister() & 0x0C00, 0u);
  EXPECT_FALSE(Ir().Armed());
  ASSERT_EQ(rc->DeInit(rc), 0u);
  PoolFree(rc);
  rc = nullptr;
}

TEST_F(RcOnCard, PowerUpReprogramsBothSidesAndArmsOnlyAnArmedReceiver) {
  Open();
  int32_t state = -1;
  ASSERT_EQ(rc->GetPowerState(rc, &state), 0u);
  EXPECT_EQ(state, 0);
  // Not set up: nothing happens, whatever the state asked for.
  for (int32_t s : {3, 4, -1}) {
    ASSERT_EQ(rc->SetPowerState(rc, s), 0u) << s;
    ASSERT_EQ(rc->GetPowerState(rc, &state), 0u);
    EXPECT_EQ(state, 0);
  }

  for (uint32_t armed : {1u, 0u}) {
    ASSERT_EQ(RcSetup(259, armed), 0u);
    EXPECT_EQ(rc->SetPowerState(rc, 4), R::BadPowerState);
    EXPECT_EQ(rc->SetPowerState(rc, -1), R::BadPowerState);
    ASSERT_EQ(rc->SetPowerState(rc, 1), 0u);  // standby is not stored
    ASSERT_EQ(rc->GetPowerState(rc, &state), 0u);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(rc->SetPowerState(rc, 3), 0u);
    ASSERT_EQ(rc->GetPowerState(rc, &state), 0u);
    EXPECT_EQ(state, 3);
    Ir().PowerOnReset();  // the unit lost everything
    Chip().ClearLog();
    ASSERT_EQ(rc->SetPowerState(rc, 0), 0u);
    EXPECT_EQ(Block(Ir::kRxSetup, 8), (Bytes{1, 0xBC, 0x01, 7, 16, 16, 16, 4}));
    EXPECT_EQ(Block(Ir::kTxSetup, 7), (Bytes{1, 0xBC, 0x01, 16, 16, 16, 100}));
    EXPECT_EQ(Ir().Armed(), armed == 1) << armed;
    ASSERT_EQ(rc->Stop(rc), 0u);
  }
}

// --- Transmission -------------------------------------------------------------

TEST_F(RcOnCard, TransmitWritesTheFrameAndStaysBusyUntilItIsOut) {
  Open();
  StartPump();
  Ir().SetLoopback(true);
  ASSERT_EQ(RcSetup(256, 1, 2), 0u);
  struct Case {
    tmDecoderHalCstRC_KeyData code;
    uint8_t count;
    Bytes data;  // as written, padding included
    Bytes setup;
  };
  const Case cases[] = {
      {Code(256, 5, 0x2A, 0), 27, {0xB5, 0x32, 0xCC, 0xC0}, {1, 0xBC, 0x01, 32, 32, 32, 100}},
      {Code(257, 0x12, 0x34, 1),
       52,
       {0xFC, 0x95, 0xC5, 0x65, 0x95, 0xA6, 0x50, 0, 0},
       {1, 0xBC, 0x01, 16, 16, 16, 100}},
      {Code(259, 0x25, 0x67, 1, 0x1ABC),
       84,
       sim::ir::Pack(sim::ir::Rc6A(0x8000 | 0x1ABC, 16, 0x8000 | 0x25 << 8 | 0x67, 16).samples, 11),
       {1, 0xBC, 0x01, 16, 16, 16, 100}},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    Chip().ClearLog();
    ASSERT_EQ(rc->Transmit(rc, &c.code), 0u) << c.code.protocol;
    ++sent;
    ASSERT_EQ(Ir().Transmissions().size(), sent);
    const Ir::Transmission& t = Ir().Transmissions().back();
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(t.data, Bytes(c.data.begin(), c.data.begin() + (c.count + 7) / 8));
    EXPECT_EQ(Bytes(t.setup.begin(), t.setup.end()), c.setup);
    // One message from 0x55F with the count and the data, then the start.
    std::vector<Access> writes = BusWrites();
    ASSERT_GE(writes.size(), 2u);
    Bytes frame{c.count};
    frame.insert(frame.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(writes[writes.size() - 2], (Access{Path::Bus, true, 0x55F, frame}));
    EXPECT_EQ(writes.back(), (Access{Path::Bus, true, 0x56F, {1}}));
    // Busy until the chip says the frame is out.
    EXPECT_EQ(rc->Transmit(rc, &c.code), R::Busy);
    EXPECT_EQ(Ir().Transmissions().size(), sent);
    LetItRun(60);
    ASSERT_EQ(keys_.transmitted.size(), sent);
    EXPECT_EQ(keys_.transmitted.back().protocol, c.code.protocol);
    EXPECT_EQ(keys_.transmitted.back().command, c.code.command);
  }
  // The RC5 frame came back through the receiver with its toggle read
  // inverted (the receiver is set for RC5; the RC6 frames did not parse).
  ASSERT_EQ(keys_.received.size(), 1u);
  EXPECT_EQ(keys_.received[0].address, 5u);
  EXPECT_EQ(keys_.received[0].command, 42u);
  EXPECT_EQ(keys_.received[0].extra1, 1u);

  // Refused: NEC and unknown protocols, the short RC6 form (not busy after).
  Chip().ClearLog();
  tmDecoderHalCstRC_KeyData nec = Code(261, 1, 2), other = Code(255, 1, 2),
                            shortForm = Code(258, 0, 1, 0, 0x21);
  EXPECT_EQ(rc->Transmit(rc, &nec), R::UnsupportedProtocol);
  EXPECT_EQ(rc->Transmit(rc, &other), R::UnsupportedProtocol);
  EXPECT_EQ(rc->Transmit(rc, &shortForm), 0x88142038u);
  EXPECT_TRUE(BusWrites().empty());
  tmDecoderHalCstRC_KeyData ok = Code(256, 1, 2);
  EXPECT_EQ(rc->Transmit(rc, &ok), 0u);
  LetItRun(60);
}

TEST_F(RcOnCard, TransmitNeedsATransmitModeAndReportsOnlyInMode2) {
  Open();
  StartPump();
  ASSERT_EQ(RcSetup(257, 1, 0), 0u);
  tmDecoderHalCstRC_KeyData code = Code(257, 1, 2);
  EXPECT_EQ(rc->Transmit(rc, &code), R::TransmitDisabled);
  ASSERT_EQ(RcSetup(257, 1, 1), 0u);
  ASSERT_EQ(rc->Transmit(rc, &code), 0u);
  LetItRun(60);
  EXPECT_TRUE(keys_.transmitted.empty());
  ASSERT_EQ(rc->Transmit(rc, &code), 0u);  // no longer busy
  LetItRun(60);
  EXPECT_EQ(Ir().Transmissions().size(), 2u);
  // Stop clears a transmission still pending.
  ASSERT_EQ(rc->Transmit(rc, &code), 0u);
  ASSERT_EQ(rc->Stop(rc), 0u);
  EXPECT_EQ(rc->Transmit(rc, &code), R::TransmitDisabled);
  LetItRun(60);
}

}  // namespace
