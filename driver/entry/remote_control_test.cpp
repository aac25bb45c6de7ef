// The remote-key path: keys into the ring and the RemoteKeys event, the key
// and settings properties, the event's add and remove, the key-number
// translation and the system IR receiver's interface query.
#include "driver/filters/remote_control.h"

#include <gtest/gtest.h>

#include "driver/device/remote_key_ring.h"
#include "driver/entry/testing/main_device_rig.h"
#include "platform/kernel/testing/test_helpers.h"

namespace {

using namespace main_device_rig;
constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);

struct KeyCall {
  CRemoteControl* rc;
  tmDecoderHalCstRC_KeyData key;
};

class RemoteControlTest : public MainDeviceTest {
 protected:
  CRemoteControl* Rc(uint32_t i = 0) { return GetRemoteControl(Card(), i); }

  // A key as the decoder's interrupt worker delivers it: from a kernel thread.
  void Key(uint32_t command, uint32_t address, uint16_t protocol = kProtocolNec,
           CRemoteControl* rc = nullptr) {
    KeyCall call{rc != nullptr ? rc : Rc(), {}};
    call.key.protocol = protocol;
    call.key.address = address;
    call.key.command = command;
    kernel_test::Join(kernel_test::StartThread(
        [](PVOID p) {
          auto* k = static_cast<KeyCall*>(p);
          CRemoteControl::OnRemoteEvent(CRemoteControl::kKeyReceived, &k->key, k->rc);
        },
        &call));
  }
  std::unique_ptr<KsEventHandle> EnableKeys(NTSTATUS* status) {
    return filter->EnableEvent(KSEVENTSETID_RemoteKeys, 0, status);
  }
  // RemoteKeys 0 into a buffer of `length` bytes.
  KsRequestResult ReadKey(KsUserBuffer& out, uint32_t length, uint8_t index = 0) {
    std::vector<uint8_t> e = Extra(40);
    e[At(24)] = index;
    Put32(e, At(28), length);
    Put32(e, At(32), out.Address32());
    return filter->Property(KSPROPSETID_RemoteKeys, 0, KSPROPERTY_TYPE_GET, e, 4);
  }
  NTSTATUS Settings(uint16_t protocol, uint8_t index, uint8_t mark) {
    std::vector<uint8_t> e = Extra(32);
    Put16(e, At(24), protocol);
    e[At(26)] = index;
    e[At(27)] = mark;
    return filter->Property(KSPROPSETID_RemoteKeys, 1, KSPROPERTY_TYPE_SET, e, 32).status;
  }
};

TEST(TranslateRemoteCodeTest, EveryCodeOfBothTypesAndTheToggle) {
  struct Row {
    uint32_t code, type, number;
  };
  const Row rows[] = {{0, 2, 200},  {1, 2, 1},    {2, 2, 1},    {3, 2, 248},  {4, 2, 227},  {5, 2, 230},
                      {6, 2, 231},  {7, 2, 232},  {9, 2, 233},  {10, 2, 234}, {11, 2, 235}, {13, 2, 236},
                      {14, 2, 237}, {15, 2, 238}, {17, 2, 239}, {18, 2, 214}, {20, 2, 225}, {24, 2, 207},
                      {25, 2, 206}, {26, 2, 208}, {27, 2, 205}, {28, 2, 210}, {29, 2, 209}, {30, 2, 224},
                      {31, 2, 223}, {41, 2, 203}, {42, 2, 213}, {44, 2, 216}, {47, 2, 228}, {50, 2, 217},
                      {51, 2, 242}, {53, 2, 201}, {54, 2, 215}, {55, 2, 220}, {57, 2, 204}, {61, 2, 202},
                      {62, 2, 219}, {63, 2, 218}, {8, 2, 1},    {64, 2, 1},   {0, 3, 212},  {1, 3, 211},
                      {2, 3, 222},  {3, 3, 221},  {4, 3, 1},    {63, 3, 1}};
  for (const Row& row : rows) {
    for (uint32_t toggle : {0u, 1u}) {
      g_remoteSettings.toggle = toggle;
      uint32_t out = 0xDEAD;
      TranslateRemoteCode(&out, row.code, row.type);
      const uint32_t expected = row.number == 1 ? 1 : (toggle ? row.number : row.number - 100);
      EXPECT_EQ(out, expected) << "code " << row.code << " type " << row.type << " toggle " << toggle;
      EXPECT_EQ(g_remoteSettings.toggle, toggle ? 0u : 1u);
    }
  }
  g_remoteSettings = {};
  uint32_t out = 0;
  TranslateRemoteCode(&out, 0, 2);
  EXPECT_EQ(out, 100u);
  TranslateRemoteCode(&out, 0, 2);
  EXPECT_EQ(out, 200u);
  TranslateRemoteCode(&out, 0x0300, 0x0200);
  EXPECT_EQ(out, 148u);
  TranslateRemoteCode(&out, 0x0300, 0x0400);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(g_remoteSettings.toggle, 1u);
  g_remoteSettings = {};
}

TEST_F(RemoteControlTest, StartArmsTheReceiverAndKeysRaiseOneEventEachWithMarkOne) {
  StartCard(1);
  ASSERT_NE(Rc(), nullptr);
  EXPECT_EQ(Rc()->receiving, 1u);
  ASSERT_EQ(fake_decoder::Fake().Count("RC.Setup"), 1u);
  EXPECT_EQ(fake_decoder::Fake().CallsOf("RC.Setup")[0].args[0], kProtocolNec);

  KsUserBuffer out(32);
  EXPECT_EQ(ReadKey(out, 32).status, kStatusUnsuccessful);  // no event enabled
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto event = EnableKeys(&status);
  ASSERT_NE(event, nullptr) << std::hex << status;
  EXPECT_EQ(EnableKeys(&status), nullptr);  // one per object

  g_irReceiverMark = 1;
  Key(0x11, 0x40);
  Key(0x12, 0x40);
  Key(0x13, 0x40);
  EXPECT_TRUE(event->WaitForCount(3, 1000));
  // The ring keeps the latest two keys.
  KsRequestResult r = ReadKey(out, 32);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Get32(r.bytes), 24u);
  tmDecoderHalCstRC_KeyData key{};
  std::memcpy(&key, out.Data(), sizeof key);
  EXPECT_EQ(key.command, 0x12u);
  EXPECT_EQ(key.address, 0x40u);
  ASSERT_EQ(ReadKey(out, 32).status, STATUS_SUCCESS);
  std::memcpy(&key, out.Data(), sizeof key);
  EXPECT_EQ(key.command, 0x13u);
  ASSERT_EQ(ReadKey(out, 32).status, STATUS_SUCCESS);
  std::memcpy(&key, out.Data(), sizeof key);
  EXPECT_EQ(key.command, 0u);
  EXPECT_EQ(key.address, 0u);
  EXPECT_EQ(key.protocol, kProtocolNec);

  g_irReceiverMark = 2;
  Key(0x14, 0x40);
  RunFor(5);
  EXPECT_EQ(event->Count(), 3u);
}

TEST_F(RemoteControlTest, RecordSizesFollowTheProtocolAndTheStatedBufferIsLocked) {
  StartCard(1);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto event = EnableKeys(&status);
  ASSERT_NE(event, nullptr);
  struct Case {
    uint16_t protocol;
    uint32_t size;
  };
  for (Case k : {Case{261, 24}, Case{256, 28}, Case{257, 32}, Case{258, 32}, Case{259, 32}}) {
    Key(7, 1, k.protocol);
    KsUserBuffer out(64);
    std::memset(out.Data(), 0xEE, 64);
    EXPECT_EQ(ReadKey(out, k.size - 1).status, STATUS_INSUFFICIENT_RESOURCES);
    // A stated length beyond the caller's memory cannot be locked; the key
    // stays in the ring.
    EXPECT_EQ(ReadKey(out, 0x7FFFFFFF).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(Card()->keyRing->readIndex, RemoteKeyRing::kEmpty);
    KsRequestResult r = ReadKey(out, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << k.protocol;
    EXPECT_EQ(Get32(r.bytes), k.size);
    tmDecoderHalCstRC_KeyData key{};
    std::memcpy(&key, out.Data(), sizeof key);
    EXPECT_EQ(key.command, 7u);
    for (uint32_t i = 24; i < k.size; ++i) EXPECT_EQ(out.Data()[i], 0) << i;
    EXPECT_EQ(out.Data()[k.size], 0xEE);
  }
  KsUserBuffer out(32);
  EXPECT_EQ(ReadKey(out, 0).status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(RemoteControlTest, SettingsKeepZeroFieldsReArmAndEmptyTheRing) {
  StartCard(1);
  Key(1, 2);
  const size_t setups = fake_decoder::Fake().Count("RC.Setup");
  ASSERT_EQ(Settings(0, 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(g_remoteSettings.protocol, kProtocolNec);
  EXPECT_EQ(g_irReceiverMark, 2);
  EXPECT_EQ(fake_decoder::Fake().Count("RC.Stop"), 1u);
  EXPECT_EQ(fake_decoder::Fake().Count("RC.Setup"), setups + 1);
  EXPECT_EQ(Card()->keyRing->readIndex, RemoteKeyRing::kEmpty);
  ASSERT_EQ(Settings(kProtocolRc5, 0, 1), STATUS_SUCCESS);
  EXPECT_EQ(fake_decoder::Fake().CallsOf("RC.Setup").back().args[0], kProtocolRc5);
  EXPECT_EQ(Card()->remoteControlProtocol, kProtocolRc5);
  EXPECT_EQ(g_irReceiverMark, 1);
  KsRequestResult r = filter->Property(KSPROPSETID_RemoteKeys, 1, KSPROPERTY_TYPE_GET, Extra(32), 32);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.bytes[24] | r.bytes[25] << 8, kProtocolRc5);
  EXPECT_EQ(r.bytes[27], 1);
  // Protocols the receiver does not know are refused: taken, they would
  // leave the receiver unarmed behind a success, and every later arming
  // would use them again. Nothing changes and the receiver stays armed.
  const size_t armed = fake_decoder::Fake().Count("RC.Setup");
  for (uint16_t p : {1, 255, 260, 262}) EXPECT_EQ(Settings(p, 1, 2), STATUS_INVALID_PARAMETER) << p;
  EXPECT_EQ(g_remoteSettings.protocol, kProtocolRc5);
  EXPECT_EQ(g_remoteSettings.remoteIndex, 0);
  EXPECT_EQ(g_irReceiverMark, 1);
  EXPECT_EQ(fake_decoder::Fake().Count("RC.Setup"), armed);
  // Any other mark is the caller's: stored and answered as given.
  ASSERT_EQ(Settings(0, 0, 3), STATUS_SUCCESS);
  EXPECT_EQ(g_irReceiverMark, 3);
  r = filter->Property(KSPROPSETID_RemoteKeys, 1, KSPROPERTY_TYPE_GET, Extra(32), 32);
  EXPECT_EQ(r.bytes[27], 3);
  EXPECT_EQ(fake_decoder::Fake().Count("RC.Setup"), armed + 1);
}

// Power-down stops every receiver that runs and power-up arms every one
// again: a second remote-control object left out would stay marked as
// receiving with a receiver that lost its set-up in D3, and report no keys.
// Moves within D0/D1 or within D2/D3 leave the receivers as they are.
TEST_F(RemoteControlTest, PowerDownStopsAndPowerUpReArmsEveryReceiver) {
  StartCard(1);
  ASSERT_EQ(CreateRemoteControl(Card(), &Card()->frontEnds[0]), Status::Ok);
  ASSERT_EQ(Card()->remoteControls.Count(), 2u);
  auto& fake = fake_decoder::Fake();
  const size_t setups = fake.Count("RC.Setup");
  const size_t stops = fake.Count("RC.Stop");
  ASSERT_EQ(rig->Power(c, PowerDeviceD1), STATUS_SUCCESS);
  EXPECT_EQ(fake.Count("RC.Stop"), stops);
  ASSERT_EQ(rig->Power(c, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(fake.Count("RC.Stop"), stops + 2);
  EXPECT_EQ(Rc(0)->receiving, 0u);
  EXPECT_EQ(Rc(1)->receiving, 0u);
  ASSERT_EQ(rig->Power(c, PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(fake.Count("RC.Stop"), stops + 2);
  EXPECT_EQ(fake.Count("RC.Setup"), setups);
  ASSERT_EQ(rig->Power(c, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(fake.Count("RC.Setup"), setups + 2);
  EXPECT_EQ(Rc(0)->receiving, 1u);
  EXPECT_EQ(Rc(1)->receiving, 1u);
}

TEST_F(RemoteControlTest, RemoveTakesTheEntryOfTheObjectThatHoldsIt) {
  StartCard(1);
  ASSERT_EQ(Card()->remoteControls.Count(), 1u);
  // A second object, as a card with two decoders has.
  auto* second = new CRemoteControl(Card(), Card()->frontEnds.At(0), nullptr);
  ASSERT_EQ(Card()->remoteControls.Append(second), Status::Ok);
  ASSERT_EQ(Settings(0, 1, 1), STATUS_SUCCESS);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto event = EnableKeys(&status);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(second->eventEnabled, 1u);
  EXPECT_EQ(event->Disable(), STATUS_SUCCESS);
  EXPECT_EQ(second->eventEntry, nullptr);
  EXPECT_EQ(second->eventEnabled, 0u);
  Key(5, 5, kProtocolNec, second);  // raises nothing, touches no freed entry
  RunFor(5);
  EXPECT_EQ(event->Count(), 0u);
}

TEST_F(RemoteControlTest, KeysRacingRemoveStayClean) {
  StartCard(1);
  g_irReceiverMark = 1;
  for (int round = 0; round < 20; ++round) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto event = EnableKeys(&status);
    ASSERT_NE(event, nullptr);
    KeyCall call{Rc(), {}};
    call.key.protocol = kProtocolNec;
    call.key.command = uint32_t(round);
    PKTHREAD t = kernel_test::StartThread(
        [](PVOID p) {
          auto* k = static_cast<KeyCall*>(p);
          for (int i = 0; i < 5; ++i) {
            CRemoteControl::OnRemoteEvent(CRemoteControl::kKeyReceived, &k->key, k->rc);
            LARGE_INTEGER wait = kernel_test::RelativeMs(1);
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
          }
        },
        &call);
    RunFor(round % 5);
    EXPECT_EQ(event->Disable(), STATUS_SUCCESS);
    kernel_test::Join(t);
    EXPECT_EQ(Rc()->eventEntry, nullptr);
  }
}

// A filter kept open while its card stops, with a RemoteKeys event and a
// GPIO event enabled: the stop takes the remote-control objects and the
// interrupt dispatcher away, so the filter's requests, the events' disable
// and the close that follow must touch neither; a restarted card serves a
// new filter as before.
TEST_F(RemoteControlTest, AFilterOpenAcrossCardStopIsClosedSoundly) {
  for (bool disableFirst : {true, false}) {
    SCOPED_TRACE(disableFirst ? "events disabled before the close" : "events left to the close");
    StartCard(1);
    g_irReceiverMark = 1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto keys = EnableKeys(&status);
    ASSERT_NE(keys, nullptr);
    std::vector<uint8_t> control = Extra(40);
    Selector(control, 0xFFFFFFFF, 0x7162, 1);
    Put32(control, At(32), 1u << 5);
    std::vector<uint8_t> on(4);
    Put32(on, 0, 1u << 5);
    ASSERT_EQ(filter->Property(KSPROPSETID_DeviceControl, 0, KSPROPERTY_TYPE_SET, control, 4, on).status,
              STATUS_SUCCESS);
    std::vector<uint8_t> notify(8);
    notify[0] = 5;
    auto gpio = filter->EnableEvent(KSEVENTSETID_DeviceNotify, 5, &status, notify);
    ASSERT_NE(gpio, nullptr) << std::hex << status;
    Key(0x21, 0x40);
    EXPECT_TRUE(keys->WaitForCount(1, 1000));

    ASSERT_EQ(rig->Stop(c), STATUS_SUCCESS);
    EXPECT_EQ(Card()->remoteControls.Count(), 0u);
    KsUserBuffer out(32);
    EXPECT_EQ(ReadKey(out, 32).status, kStatusUnsuccessful);
    EXPECT_EQ(Settings(0, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(filter->EnableEvent(KSEVENTSETID_DeviceNotify, 5, &status, notify), nullptr);
    EXPECT_EQ(EnableKeys(&status), nullptr);
    if (disableFirst) {
      EXPECT_EQ(keys->Disable(), STATUS_SUCCESS);
      EXPECT_EQ(gpio->Disable(), STATUS_SUCCESS);
    }
    EXPECT_EQ(filter->Close(), STATUS_SUCCESS);
    keys.reset();
    gpio.reset();
    filter.reset();
    plainFilter.reset();

    // Started again, the card serves a new filter's events.
    ASSERT_EQ(rig->Start(c), STATUS_SUCCESS);
    g_irReceiverMark = 1;
    filter = admin->OpenFilter(admin->Interfaces(KSCATEGORY_MainDevice).at(0), &status);
    ASSERT_NE(filter, nullptr) << std::hex << status;
    keys = EnableKeys(&status);
    ASSERT_NE(keys, nullptr);
    Key(0x22, 0x40);
    EXPECT_TRUE(keys->WaitForCount(1, 1000));
    keys.reset();
    filter.reset();
    admin.reset();
    plain.reset();
    rig.reset();
  }
}

TEST_F(RemoteControlTest, TheSystemReceiversQueryAnswersFromTheRingAndFromTheMicrocontroller) {
  StartCard(1);
  Key(3, 2);  // code 3 of type 2
  INTERFACE answer{};
  auto query = [&] {
    std::memset(&answer, 0, sizeof answer);
    return rig->Pnp().QueryInterface(rig->cards[c].pnp, GUID_RemoteKeyInterface, sizeof answer, 1, &answer) ==
           STATUS_SUCCESS;
  };
  ASSERT_TRUE(query());
  uint32_t number = 0;
  std::memcpy(&number, &answer, 4);
  EXPECT_EQ(number, 148u);  // first key after load: 100 below the table

  Card()->irSource = 1;
  sim::IrMicrocontroller& ir = Board().AddIrMicrocontroller(uint8_t(Card()->remoteI2cBus));
  ir.Press(0, 3);
  ASSERT_TRUE(query());
  std::memcpy(&number, &answer, 4);
  EXPECT_EQ(number, 212u);
  EXPECT_EQ(ir.KeysTaken(), 1u);
}

}  // namespace
