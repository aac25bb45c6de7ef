// The A/V decoder layer as the driver core sees it: its allocation routine,
// the C function tables its factories make (device, event, video, audio,
// remote control) and the registry table, the record that carries them per
// front end, and the glue that wraps the driver's own objects as tm tables.
//
// Every table is a record of pointer-sized words: the entries in their fixed
// order, then the filler's private pointer. Every entry takes its table first
// and returns a 32-bit status (0 success). The caller allocates a table with
// tmosalMemGet (zero-filled), the filler's Init fills it, DeInit frees only
// what the filler allocated, and the caller frees the table.
//
// The decoder layer defines these functions; the driver proper does not link
// it. Whoever assembles a driver links the real layer or a fake with the same
// entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"

class COsRegistry;

struct tmDecoderEventCInterface;
struct tmDecoderVideoCInterface;
struct tmDecoderAudioCInterface;
struct tmDecoderRcCInterface;
struct tmRegistryCInterface;

// ---------------------------------------------------------------------------
// The decoder tables of one decoder chip, kept in its front end's record and
// handed to every decoder table's Open. Registry is set only with the driver
// setting "UseDecoderRegistry".
struct tmDecoderInterfaces {
  tmDeviceCInterface* Device;
  tmDecoderEventCInterface* Event;
  tmDecoderAudioCInterface* Audio;
  tmDecoderVideoCInterface* Video;
  tmDecoderRcCInterface* Rc;
  tmRegistryCInterface* Registry;
};
static_assert(sizeof(tmDecoderInterfaces) == 6 * sizeof(void*));

// ---------------------------------------------------------------------------
// Registry table (no DeInit: it begins with ReadValue). The subkey each entry
// reaches is the caller's with "\Path<instance>" appended.
struct tmRegistryCInterface {
  uint32_t (*ReadValue)(tmRegistryCInterface* self, const char* name, char* buffer, uint32_t bufferSize,
                        const char* subkey, const char* defaultValue);
  uint32_t (*ReadDword)(tmRegistryCInterface* self, const char* name, uint32_t* value, const char* subkey,
                        uint32_t defaultValue);
  uint32_t (*WriteString)(tmRegistryCInterface* self, const char* name, const char* value,
                          const char* subkey);
  uint32_t (*WriteDword)(tmRegistryCInterface* self, const char* name, uint32_t value, const char* subkey);
  void* privateData;
};
static_assert(sizeof(tmRegistryCInterface) == 40);

// ---------------------------------------------------------------------------
// Decoder events. Hardware events come from the chip's interrupt controller
// (serviced by HandleEvent(0)); software events are raised with
// HandleEvent(id).
enum DecoderEventId : uint32_t {
  kDecoderEventFieldRateChanged = 1,  // detected video standard (field rate) changed
  kDecoderEventHorizontalLock = 2,
  kDecoderEventReadyForCapture = 3,  // software
  kDecoderEventDdMonitor = 4,
  kDecoderEventDdStatus = 5,
  kDecoderEventSoftware10 = 10,  // software, only through HandleEvent
  kDecoderEventSdLockChanged = 64,
  kDecoderEventSdReadyForCapture = 65,
  kDecoderEventHdReadyForCapture = 66,
  kDecoderEventInputChanged = 67,  // software: video input or power changed
  kDecoderEventIrReceived = 68,
  kDecoderEventIrTransmitted = 69,
  kDecoderEventColourStandard = 72,
  kDecoderEventType3 = 73,
  kDecoderEventSearchTimer = 74,  // software: standard-search timer expired
};
inline constexpr uint32_t kDecoderEventMaxSubscribable = 80;
inline constexpr uint32_t kDecoderEventSubscribersPerEvent = 32;

// A subscription as the event table hands it out (opaque to subscribers).
struct tmDecoderEventSubscription;

// Called on the thread that runs HandleEvent (the decoder interrupt worker
// for hardware events) with the event id, the subscriber's pointer, the
// event's class (1) and the subscription.
using tmDecoderEventCallback = void (*)(uint32_t eventId, void* user, uint8_t eventClass,
                                        tmDecoderEventSubscription* subscription);

struct tmDecoderEventCInterface {
  uint32_t (*DeInit)(tmDecoderEventCInterface* self);
  uint32_t (*Open)(tmDecoderEventCInterface* self, tmDecoderInterfaces* interfaces);
  uint32_t (*Close)(tmDecoderEventCInterface* self);
  uint32_t (*GetPowerState)(tmDecoderEventCInterface* self, int32_t* state);
  uint32_t (*SetPowerState)(tmDecoderEventCInterface* self, int32_t state);
  // 0; 7 missing table; 9 missing handle pointer or callback; 19 id above 80
  // or without a row; 17 not open; 12 no memory or 32 subscribers already.
  uint32_t (*Subscribe)(tmDecoderEventCInterface* self, tmDecoderEventSubscription** out, uint32_t eventId,
                        tmDecoderEventCallback callback, void* user);
  uint32_t (*Unsubscribe)(tmDecoderEventCInterface* self, tmDecoderEventSubscription* subscription);
  // 0: service the chip's pending interrupt sources (PASSIVE_LEVEL); any
  // other id raises that event.
  uint32_t (*HandleEvent)(tmDecoderEventCInterface* self, int32_t eventId);
  void* privateData;
};
static_assert(sizeof(tmDecoderEventCInterface) == 9 * sizeof(void*));

// ---------------------------------------------------------------------------
// The six-word range record of the video setting range and the audio
// capabilities: kind 1 range {minimum, maximum, step, default}, 2 list
// {array pointer in words 2..3, count, default}, 4 flag set {flags, -, -,
// default}.
struct tmDecoderHalCstRange {
  uint32_t kind;
  uint32_t reserved;  // not written by the decoder
  uint32_t first;     // minimum, the list's low half, or the flags
  uint32_t second;    // maximum, or the list's high half
  uint32_t stepOrCount;
  uint32_t defaultValue;
};
static_assert(sizeof(tmDecoderHalCstRange) == 24);

// Output format of a video port (SetOutputFormat kinds 0 and 1; for kind 2
// the first word is the transport-stream mode).
struct tmDecoderHalCstVideoOutputFormat {
  int32_t x0, y0, x1, y1;  // acquisition window
  uint16_t outputLines;
  uint16_t outputPixels;
  uint32_t fieldModeEnable;
  uint32_t secondWindowEnable;
  uint32_t scalingOn;
  int32_t secondX0, secondY0, secondX1, secondY1;
  uint16_t secondOutputPixels;
};
static_assert(sizeof(tmDecoderHalCstVideoOutputFormat) == 52);

// Video table of a front end. Results: 0, 40 a missing pointer, 19 an
// unsupported value, 9 a value out of range, 15 a closed table (its slot may
// belong to another decoder by then), else a decoder-layer code.
struct tmDecoderVideoCInterface {
  uint32_t (*DeInit)(tmDecoderVideoCInterface* self);
  uint32_t (*Open)(tmDecoderVideoCInterface* self, tmDecoderInterfaces* interfaces);
  uint32_t (*Close)(tmDecoderVideoCInterface* self);
  uint32_t (*GetPowerState)(tmDecoderVideoCInterface* self, int32_t* state);
  uint32_t (*SetPowerState)(tmDecoderVideoCInterface* self, int32_t state);
  // Automatic colour-standard detection; kind 0..3 chooses the standards
  // searched (9 for another kind).
  uint32_t (*SetAutoStandard)(tmDecoderVideoCInterface* self, uint32_t kind);
  // 0 none, else 1..11.
  uint32_t (*GetStandard)(tmDecoderVideoCInterface* self, int32_t* standard);
  // 0..9.
  uint32_t (*SetStandard)(tmDecoderVideoCInterface* self, uint32_t standard);
  uint32_t (*GetBrightness)(tmDecoderVideoCInterface* self, int32_t* value);  // 0..255
  uint32_t (*SetBrightness)(tmDecoderVideoCInterface* self, uint32_t value);
  uint32_t (*GetSaturation)(tmDecoderVideoCInterface* self, int32_t* value);  // 0..127
  uint32_t (*SetSaturation)(tmDecoderVideoCInterface* self, uint32_t value);
  uint32_t (*GetContrast)(tmDecoderVideoCInterface* self, int32_t* value);  // 0..127
  uint32_t (*SetContrast)(tmDecoderVideoCInterface* self, uint32_t value);
  uint32_t (*GetHue)(tmDecoderVideoCInterface* self, int32_t* value);  // 0..255
  uint32_t (*SetHue)(tmDecoderVideoCInterface* self, uint32_t value);
  uint32_t (*GetSharpness)(tmDecoderVideoCInterface* self, int32_t* value);  // 0..15
  uint32_t (*SetSharpness)(tmDecoderVideoCInterface* self, uint32_t value);
  // Setting 0 brightness, 1 saturation, 2 contrast, 3 hue, 4 sharpness, 5, 6.
  uint32_t (*GetSettingRange)(tmDecoderVideoCInterface* self, uint32_t setting, tmDecoderHalCstRange* range);
  uint32_t (*GetInput)(tmDecoderVideoCInterface* self, int32_t* input);  // 0..10
  uint32_t (*SetInput)(tmDecoderVideoCInterface* self, uint32_t input);
  uint32_t (*EnableOutput)(tmDecoderVideoCInterface* self, uint8_t port, int32_t enable);
  uint32_t (*SetOutputFormat)(tmDecoderVideoCInterface* self, uint8_t port, uint32_t kind,
                              tmDecoderHalCstVideoOutputFormat* format);
  uint32_t (*GetStatus)(tmDecoderVideoCInterface* self, int32_t* status);
  // Kind 32 always; 64 only while input 0 is current.
  uint32_t (*Blank)(tmDecoderVideoCInterface* self, int32_t blank, uint32_t kind);
  uint32_t (*GetLineInfo)(tmDecoderVideoCInterface* self, uint32_t* info);
  uint32_t (*GetFieldInfo)(tmDecoderVideoCInterface* self, int32_t* selectorInValueOut);
  // One of four VBI register bit fields (index 0..3).
  uint32_t (*AccessVbiField)(tmDecoderVideoCInterface* self, uint8_t write, uint32_t index, uint32_t* value);
  uint32_t (*SetScalerOffsets)(tmDecoderVideoCInterface* self, uint32_t first, uint32_t second);
  uint32_t (*AccessSetting)(tmDecoderVideoCInterface* self, uint8_t write, uint32_t id, uint32_t* value);
  uint32_t (*SetAutoBlank)(tmDecoderVideoCInterface* self, uint32_t on);
  void* privateData;
};
static_assert(sizeof(tmDecoderVideoCInterface) == 32 * sizeof(void*));
static_assert(offsetof(tmDecoderVideoCInterface, SetAutoStandard) == 5 * sizeof(void*));
static_assert(offsetof(tmDecoderVideoCInterface, AccessSetting) == 29 * sizeof(void*));

// ---------------------------------------------------------------------------
// Audio table of a front end. Results: 0, 40 a missing pointer, 15 not open,
// 19 an unsupported value, 9 an unknown kind, 102 accepted but not applied to
// the current source, else a decoder-layer code.
struct tmDecoderAudioCInterface {
  uint32_t (*DeInit)(tmDecoderAudioCInterface* self);
  uint32_t (*Open)(tmDecoderAudioCInterface* self, tmDecoderInterfaces* interfaces);
  uint32_t (*Close)(tmDecoderAudioCInterface* self);
  uint32_t (*GetPowerState)(tmDecoderAudioCInterface* self, int32_t* state);
  uint32_t (*SetPowerState)(tmDecoderAudioCInterface* self, int32_t state);
  // Search mask of sound standards in the low five bits (1 B/G, 2 D/K, 4 L,
  // 8 I, 16 M); 19 for 0.
  uint32_t (*SetMode)(tmDecoderAudioCInterface* self, uint32_t flags);
  uint32_t (*GetStandard)(tmDecoderAudioCInterface* self, uint32_t* standard);  // 1..16, 0 none
  // Forces a sound standard: 0..12 (0 is the chip's standard 4, not
  // automatic detection, which SetMode selects); 19 for others.
  uint32_t (*SetStandard)(tmDecoderAudioCInterface* self, uint32_t standard);
  // Channel mask 1 left, 2 right.
  uint32_t (*GetVolume)(tmDecoderAudioCInterface* self, uint32_t channelMask, int32_t* volume);
  uint32_t (*SetVolume)(tmDecoderAudioCInterface* self, int32_t channelMask, int32_t volume);
  uint32_t (*GetMute)(tmDecoderAudioCInterface* self, int32_t* mute);
  // Kind 32 always applies; 64 only while the source is 0.
  uint32_t (*SetMute)(tmDecoderAudioCInterface* self, int32_t on, uint32_t kind);
  uint32_t (*GetBass)(tmDecoderAudioCInterface* self, int32_t* value);  // -16..15
  uint32_t (*SetBass)(tmDecoderAudioCInterface* self, int32_t value);
  uint32_t (*GetTreble)(tmDecoderAudioCInterface* self, int32_t* value);  // -16..15
  uint32_t (*SetTreble)(tmDecoderAudioCInterface* self, int32_t value);
  // TV sound mode: 1 mono, 2 stereo, 16 language A, 32 B, 64 C.
  uint32_t (*GetFormat)(tmDecoderAudioCInterface* self, uint32_t* format);
  uint32_t (*SetFormat)(tmDecoderAudioCInterface* self, uint32_t format);
  uint32_t (*GetVirtualMode)(tmDecoderAudioCInterface* self, uint32_t* type, uint32_t* kind);
  uint32_t (*SetVirtualMode)(tmDecoderAudioCInterface* self, uint32_t type, uint32_t kind);
  uint32_t (*GetBalance)(tmDecoderAudioCInterface* self, uint32_t* balance);  // 0..5
  uint32_t (*SetBalance)(tmDecoderAudioCInterface* self, uint32_t balance);
  uint32_t (*GetCapabilities)(tmDecoderAudioCInterface* self, uint32_t setting, tmDecoderHalCstRange* range);
  uint32_t (*GetSource)(tmDecoderAudioCInterface* self, uint32_t* source);  // 0..9
  uint32_t (*SetSource)(tmDecoderAudioCInterface* self, uint32_t source);
  // Output 1..6 on (1) or off.
  uint32_t (*SetOutput)(tmDecoderAudioCInterface* self, uint32_t output, uint32_t on);
  // Kind 0..6; kind 4 answers the TV sound modes received now (KS TV-audio
  // mode bits 1, 2, 0x10, 0x20, 0x40).
  uint32_t (*GetStatus)(tmDecoderAudioCInterface* self, uint32_t kind, int32_t* result);
  uint32_t (*SetClock)(tmDecoderAudioCInterface* self, uint32_t clock);  // 0..4
  // Fine timing of the current sample rate.
  uint32_t (*SetSampleRate)(tmDecoderAudioCInterface* self, uint32_t value);
  // Rate index 0 = 32000, 1 = 44100, 2 = 48000 Hz.
  uint32_t (*SelectSampleRate)(tmDecoderAudioCInterface* self, uint32_t rate);
  // The restart pulse that SetMode and SetStandard also end with.
  uint32_t (*Retrigger)(tmDecoderAudioCInterface* self);
  uint32_t (*SetPath)(tmDecoderAudioCInterface* self, uint32_t radio);
  uint32_t (*GetPath)(tmDecoderAudioCInterface* self, uint32_t* radio);
  uint32_t (*SetAgc)(tmDecoderAudioCInterface* self, uint32_t value);
  uint32_t (*GetAgc)(tmDecoderAudioCInterface* self, uint32_t* value, uint32_t* reserved, uint32_t* count);
  void* privateData;
};
static_assert(sizeof(tmDecoderAudioCInterface) == 288);
static_assert(offsetof(tmDecoderAudioCInterface, SetOutput) == 25 * sizeof(void*));
static_assert(offsetof(tmDecoderAudioCInterface, SelectSampleRate) == 29 * sizeof(void*));
static_assert(offsetof(tmDecoderAudioCInterface, Retrigger) == 30 * sizeof(void*));

// ---------------------------------------------------------------------------
// Remote control.
enum tmDecoderHalCstRC_Protocol : uint16_t {
  kRcProtocolRc5 = 256,
  kRcProtocolRc6Mode0 = 257,
  kRcProtocolRc6Mode6Short = 258,
  kRcProtocolRc6Mode6Long = 259,
  kRcProtocolNec = 261,
};

// Event codes of the two callbacks.
inline constexpr uint32_t kRcEventKeyReceived = 1;
inline constexpr uint32_t kRcEventTransmitDone = 2;

// One decoded key (or one code to transmit). The callee keeps no pointer to
// it after returning.
struct tmDecoderHalCstRC_KeyData {
  uint16_t protocol;
  uint16_t reserved1;
  uint32_t address;  // system of the remote
  uint32_t command;  // key code
  uint32_t reserved2;
  uint32_t extra1;  // RC5 toggle, RC6 trailer or long-form bit 15
  uint32_t extra2;  // RC6 mode 6: the first field
};
static_assert(sizeof(tmDecoderHalCstRC_KeyData) == 24);

using tmDecoderHalCstRC_Callback = void (*)(uint32_t eventCode, tmDecoderHalCstRC_KeyData* key,
                                            void* context);

struct tmDecoderHalCstRC_SetupData {
  uint16_t protocol;  // also the transmit protocol
  tmDecoderHalCstRC_Callback receiveCallback;
  void* receiveContext;
  uint32_t receiveEnable;  // non-zero enables the receiver, bit 0 key reporting
  tmDecoderHalCstRC_Callback transmitCallback;
  void* transmitContext;
  uint32_t transmitMode;  // non-zero enables Transmit, 2 also reports completion
};
static_assert(sizeof(tmDecoderHalCstRC_SetupData) == 56);

struct tmDecoderHalCstRC_Capabilities {
  uint32_t words[5];
  uint32_t reserved;
  uint16_t protocolCount;
  const uint16_t* protocols;
};
static_assert(sizeof(tmDecoderHalCstRC_Capabilities) == 40);

struct tmDecoderRcCInterface {
  uint32_t (*DeInit)(tmDecoderRcCInterface* self);
  uint32_t (*GetCapabilities)(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_Capabilities** receiver,
                              const tmDecoderHalCstRC_Capabilities** transmitter);
  uint32_t (*Open)(tmDecoderRcCInterface* self, tmDecoderInterfaces* interfaces);
  uint32_t (*Close)(tmDecoderRcCInterface* self);
  // 0; 0x84028 missing table, record or callback; 0x8400F not open.
  uint32_t (*Setup)(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_SetupData* setup);
  uint32_t (*Stop)(tmDecoderRcCInterface* self);
  uint32_t (*Transmit)(tmDecoderRcCInterface* self, const tmDecoderHalCstRC_KeyData* code);
  uint32_t (*GetPowerState)(tmDecoderRcCInterface* self, int32_t* state);
  uint32_t (*SetPowerState)(tmDecoderRcCInterface* self, int32_t state);
  void* privateData;
};
static_assert(sizeof(tmDecoderRcCInterface) == 80);

// ---------------------------------------------------------------------------
// Table sizes the core checks its own copies against.
static_assert(sizeof(tmDeviceCInterface) == 15 * sizeof(void*));
static_assert(sizeof(tmRegAccessCInterface) == 4 * sizeof(void*));
static_assert(sizeof(tmGpioCInterface) == 8 * sizeof(void*));
static_assert(sizeof(tmSilentBusSwitch_Castor) == 4 * sizeof(void*));
static_assert(sizeof(tmIGate) == 4 * sizeof(void*));

// The only implementation id the decoder factories accept.
inline constexpr uint16_t kDecoderImplementationId = 1;

// ---------------------------------------------------------------------------
// The decoder layer's entry points.
extern "C" {

// Zero-filled pool memory into *out: 0; 40 null out; 12 (and *out null) when
// the pool is exhausted. Freed with PoolFree.
uint32_t tmosalMemGet(void** out, uint32_t size);

// Factories: each allocates its table into *out and fills it from the
// component (type code 1 required, else 19; 40 for null arguments).
uint32_t tmDecoderFct_Device(const ComponentDescriptor* component, tmRegAccessCInterface* chipAccess,
                             tmDeviceCInterface** out);
uint32_t tmDecoderFct_Event(const ComponentDescriptor* component, tmDecoderEventCInterface** out);
uint32_t tmDecoderFct_Video(const ComponentDescriptor* component, tmDecoderVideoCInterface** out);
// fmPath: the driver setting "FMPath"; 255 keeps the board's FM path.
uint32_t tmDecoderFct_Audio(const ComponentDescriptor* component, tmDecoderAudioCInterface** out,
                            uint32_t fmPath);
uint32_t tmDecoderFct_RC(const ComponentDescriptor* component, tmDecoderRcCInterface** out);

// Glue over the driver's objects.
// Fills a device table over `device`: 0; 40 null argument; the error of the
// device's register access or of its wrapper otherwise.
uint32_t tmDeviceCWrapper_Init(tmDeviceCInterface* table, ITmDevice* device);
// 40 null table or no private record; 19 (and *out null) for a table the
// wrapper did not fill.
uint32_t tmDeviceCWrapper_GetDevice(tmDeviceCInterface* table, ITmDevice** out);
// A device whose only working entry is GetRegAccess (the given table).
uint32_t tmDummyDeviceCInterface_Init(tmDeviceCInterface* table, tmRegAccessCInterface* access);
uint32_t tmRegAccessCWrapper_Init(tmRegAccessCInterface* table, IRegisterDevice* device);
uint32_t tmGpioCWrapper_Init(tmGpioCInterface* table, IGpio* gpio);
// Allocates the registry table and its private record {registry, instance}.
uint32_t tmDecoderHalRegistry_Init(uint32_t instance, tmRegistryCInterface** out, COsRegistry* registry);

}  // extern "C"

// ---------------------------------------------------------------------------
// An ITmDevice over one register device, so that a single chip handle can be
// given a device table. Only the deleting destructor (never deletes the
// register device) and GetRegisterAccess work; everything else answers 19.
// Defined by the decoder layer's glue.
class CRegisterDeviceAdapter : public ITmDevice, public CPoolObject {
 public:
  explicit CRegisterDeviceAdapter(IRegisterDevice* device);
  ~CRegisterDeviceAdapter() override;
  DrvStatus CreateBusLayer(uint32_t bus, const uint8_t* descriptor, uint32_t kind, IRegisterDevice** out,
                           tmDeviceCInterface* gateProvider) override;
  // The wrapped device; 9 for a null out.
  DrvStatus GetRegisterAccess(IRegisterDevice** out) override;
  DrvStatus CreateGpioLayer(IGpio** out) override;
  DrvStatus DestroyGpioLayer(IGpio* gpio) override;
  DrvStatus Open(void* argument) override;
  DrvStatus Close() override;
  DrvStatus SetPowerState(uint32_t state) override;
  DrvStatus WriteBoardRegisters(const void* record, uint32_t length) override;

 private:
  IRegisterDevice* device_;
};
