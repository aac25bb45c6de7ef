// The key path with the real decoder layer: an NEC frame on the simulated
// decoder's IR receiver goes through the chip's interrupt, the decoder's
// event pump and its remote-control HAL to CRemoteControl, which puts the
// key in the card's ring and raises the enabled RemoteKeys event.
#include <gtest/gtest.h>

#include "driver/decoder/testing/audio_rc_on_card.h"
#include "driver/device/capture_device.h"
#include "driver/device/driver_state.h"
#include "driver/device/remote_key_ring.h"
#include "driver/filters/remote_control.h"

namespace {

class RemoteKeyOnCard : public AudioRcOnCard {};

TEST_F(RemoteKeyOnCard, NecFrameReachesTheRingAndRaisesTheEvent) {
  OpenDevice();
  Ir().SetCrystalKHz(32110);
  MakeRc();
  ASSERT_EQ(rc->Open(rc, &interfaces), 0u);
  StartPump();
  g_remoteSettings = {};
  g_irReceiverMark = 1;

  CCaptureDevice card;
  card.irEnable = 1;
  card.keyRing = RemoteKeyRing::Create(RemoteKeyRing::kDefaultCapacity);
  ASSERT_NE(card.keyRing, nullptr);
  auto* control = new CRemoteControl(&card, nullptr, rc);
  ASSERT_EQ(control->StartReceiving(), STATUS_SUCCESS);

  // An enabled event as kernel streaming keeps it: an event-object entry.
  KEVENT signal;
  KeInitializeEvent(&signal, NotificationEvent, FALSE);
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_OBJECT;
  data.EventObject.Event = &signal;
  KSEVENT_ENTRY entry{};
  InitializeListHead(&entry.ListEntry);
  entry.EventData = &data;
  entry.NotificationType = KSEVENTF_EVENT_OBJECT;
  control->eventEntry = &entry;
  control->eventEnabled = 1;

  ASSERT_TRUE(Ir().Receive(sim::ir::Nec(0x04, 0xFB, 0x08, 0xF7)));
  LetItRun(5);
  EXPECT_NE(KeReadStateEvent(&signal), 0);
  const RemoteKeyEntry key = card.keyRing->Pop();
  EXPECT_EQ(key.valid, 1);
  EXPECT_EQ(key.address, 0x04FBu);
  EXPECT_EQ(key.command, 0x08F7u);
  EXPECT_EQ(control->lastKey.protocol, kProtocolNec);

  control->eventEntry = nullptr;
  delete control;  // stops the receiver
  delete card.keyRing;
  card.keyRing = nullptr;
  g_irReceiverMark = 2;
}

}  // namespace
