// The analog capture filter's context: the video-standard state its pins and
// property sets share, the handler contexts of its sets, the CaptureExtension
// event context and the filter's restart worker. The pins (video, VBI, audio,
// video port, the analog video input) find it through their KS filter.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "driver/filters/passive_work.h"
#include "driver/os/decoder_interfaces.h"
#include "platform/ks/ks.h"

class CEncoderWorker;

// The standard state of one filter. currentStandard is the last one detected
// or set; selectedStandard the one an application set (0 none), which the
// pins' intersections follow; the preferred standard is read from the
// registry at every standard query.
class AnalogVideoSettings : public CDeviceBoundObject {
 public:
  uint32_t currentStandard = 0;
  uint32_t selectedStandard = 0;
  uint32_t preferredStandard = 0;
  uint32_t preferredLines = 0;  // 525 or 625 for a recognised single standard
  uint32_t preferredValid = 0;  // 1 when the preferred standard is recognised
};

// Handler context of KSPROPSETID_CaptureExtension: the bridge GREG word kept
// by the PCI-state save for its restore.
class CaptureExtensionContext : public CDeviceBoundObject {
 public:
  uint32_t savedGreg = 0;
  uint32_t saved = 0;  // 1 once a save ran: a restore without one is refused
  uint8_t savedCommand = 0;
  uint32_t savedBar0 = 0;
};

// Context of KSEVENTSETID_CaptureExtension: the subscription to the decoder's
// event 6 while at least one event entry is enabled; each decoder event is
// raised on the filter as event id 0.
//
// Enables subscribe under the filter's control mutex. A disable runs holding
// the filter's event-list spin lock, so it only counts its entry off; the
// last one asks `cleanup` to drop the subscription at PASSIVE_LEVEL (the
// decoder then waits for a delivery still running), unless an enable has
// taken it up again by then.
class CaptureEventContext : public CDeviceBoundObject {
 public:
  CaptureEventContext() { KeInitializeSpinLock(&lock); }
  PKSFILTER filter = nullptr;
  // Guards the three below.
  KSPIN_LOCK lock = 0;
  tmDecoderEventCInterface* events = nullptr;  // the table subscribed to
  tmDecoderEventSubscription* subscription = nullptr;
  uint32_t entries = 0;  // enabled event entries and enables under way
  CPassiveWork cleanup;
};

class CAnalogCaptureFilter : public CFilterContextBase {
 public:
  CAnalogCaptureFilter() = default;
  // Releases every sub-object (worker included; the event subscription is
  // dropped first) and marks the context closed.
  ~CAnalogCaptureFilter() override;

  CEncoderWorker* GetEncoderWorker() override;

  // The filter's creation steps after the context is made: front-end usage,
  // the sub-objects, the worker started on the filter, the VBI template.
  NTSTATUS Initialize(PKSFILTER filter, PIRP irp);

  // The settings slot of the base, typed.
  AnalogVideoSettings* Settings() const { return static_cast<AnalogVideoSettings*>(settings); }

  PKSFILTER ksFilter = nullptr;
  uint32_t mceVariant = 0;  // the driver-wide MCE variant flag at creation
  uint32_t hd = 0;          // 1 for the " HD Analog Capture" filter

  CDeviceBoundObject* procAmpContext = nullptr;
  CDeviceBoundObject* spareContext = nullptr;
  CDeviceBoundObject* registersContext = nullptr;
  CDeviceBoundObject* gpioPinContext = nullptr;
  CDeviceBoundObject* gpioMaskedContext = nullptr;
  CDeviceBoundObject* gpioControlContext = nullptr;
  CaptureEventContext* eventContext = nullptr;
  CEncoderWorker* encoderWorker = nullptr;
  CaptureExtensionContext* extensionContext = nullptr;
};

// The context of a KS filter (or of a pin's parent filter) when it is a live
// analog capture filter, else none.
CAnalogCaptureFilter* AnalogCaptureFilterOf(PKSFILTER filter);
CAnalogCaptureFilter* AnalogCaptureFilterOfPin(PKSPIN pin);
// Its settings record, else none.
AnalogVideoSettings* AnalogVideoSettingsOfPin(PKSPIN pin);

// Filter dispatch.
NTSTATUS AnalogCaptureFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS AnalogCaptureFilterClose(PKSFILTER filter, PIRP irp);
extern const KSFILTER_DISPATCH kAnalogCaptureFilterDispatch;
// The automation tables: the four main variants carry every set, the HD one
// only the procamp and decoder sets and the event set.
extern const KSAUTOMATION_TABLE kAnalogCaptureAutomation;
extern const KSAUTOMATION_TABLE kAnalogCaptureHdAutomation;
