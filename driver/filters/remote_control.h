// The remote-control key path: CRemoteControl arms the decoder's IR receiver
// and takes its keys into the card's key ring, raising the RemoteKeys event
// when no system IR receiver is installed; the RemoteKeys property and event
// handlers of the " Main Device" filter; and the translation of a received
// code into the key number the system's IR receiver driver is given.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "driver/os/decoder_interfaces.h"
#include "platform/ks/ks.h"

// Driver-wide remote-control settings (the IR-receiver mark is the device
// object's g_irReceiverMark).
struct RemoteControlSettings {
  uint16_t protocol = 261;
  uint8_t remoteIndex = 0;
  uint32_t toggle = 0;
};
extern RemoteControlSettings g_remoteSettings;

// Protocols the receiver takes.
inline constexpr uint16_t kProtocolRc5 = 256;
inline constexpr uint16_t kProtocolNec = 261;
inline bool RemoteProtocolValid(uint16_t p) {
  return p == 256 || p == 257 || p == 258 || p == 259 || p == 261;
}

class CRemoteControl : public CDeviceBoundObject {
 public:
  static constexpr uint32_t kKeyReceived = 1;
  static constexpr uint32_t kTransmitDone = 2;

  CRemoteControl(CCaptureDevice* card, FrontEndRecord* frontEnd, tmDecoderRcCInterface* table);
  // Stops the receiver when it runs; the caller has taken any enabled event
  // entry away first.
  ~CRemoteControl() override;

  NTSTATUS StartReceiving();
  void StopReceiving();
  static void OnRemoteEvent(uint32_t code, tmDecoderHalCstRC_KeyData* key, void* context);
  NTSTATUS StoreKey(const tmDecoderHalCstRC_KeyData* key, uint32_t code);

  CCaptureDevice* card = nullptr;
  uint32_t receiving = 0;
  uint32_t eventEnabled = 0;
  tmDecoderRcCInterface* rcTable = nullptr;
  tmDecoderHalCstRC_KeyData lastKey = {};
  PKSEVENT_ENTRY eventEntry = nullptr;
  // One lock for the event entry: taken by add, remove and the key callback.
  KSPIN_LOCK lock = 0;
};

// Writes the key number for a received code (0 for an unknown type, 1 for
// an unknown code) and flips the driver-wide toggle.
void TranslateRemoteCode(uint32_t* out, uint32_t code, uint32_t type);

// The card's remote-control object at `index`, or none.
CRemoteControl* GetRemoteControl(CCaptureDevice* card, uint32_t index);

// Device start, power and teardown: one object per decoder remote-control
// table when "IREnable" is 1, receiving at once; stop on power-down, re-arm on
// resume; destroyed before the decoder's tables go.
DrvStatus CreateRemoteControl(CCaptureDevice* card, FrontEndRecord* frontEnd);
void SuspendRemoteControls(CCaptureDevice* card);
void ResumeRemoteControls(CCaptureDevice* card);
void DestroyRemoteControls(CCaptureDevice* card);

// Key record sizes by protocol.
uint32_t RemoteKeyRecordSize(uint16_t protocol);

NTSTATUS RemoteKeyGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS RemoteSettingsGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS RemoteSettingsSet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS RemoteKeyEventAdd(PIRP irp, PKSEVENTDATA eventData, PKSEVENT_ENTRY entry);
void RemoteKeyEventRemove(PFILE_OBJECT file, PKSEVENT_ENTRY entry);
