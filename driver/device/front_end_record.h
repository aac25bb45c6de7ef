// Per-front-end record of the device context: everything board bring-up made
// for one front end (decoder tables, adapters, ports, module, encoder chip),
// its DMA channels and decoder outputs, and the state the filters of that
// front end share. Every filter reaches it through its front-end index.
#pragma once

#include <cstdint>

#include "driver/os/board_description.h"
#include "driver/os/decoder_interfaces.h"
#include "platform/kernel/kernel.h"

class CDecoderIrqWorker;
class CCrossbarModel;
class CTvAudioMonitor;
class CAudioDecoderAdapter;
class CVideoDecoderAdapter;
class CI2cPort;
class IFrontEndModule;
class CTmGpioAdapter;
class IEncoderChip;
class IDecoderEventClient;
class CFrontEndPower;
class IGpio;
class IRegisterDevice;
class CBridgeDevice;

// Capability byte of a front end (IFrontEndModule::GetCaps); bits 0..3 and 6
// decide the digital filter factories.
using FrontEndCaps = uint32_t;
enum FrontEndCapsBit : uint32_t {
  kFrontEndCapsAtsc = 0x01,
  kFrontEndCapsDvbt = 0x02,
  kFrontEndCapsDvbc = 0x04,
  kFrontEndCapsDvbs = 0x08,
  kFrontEndCapsFm = 0x10,
  kFrontEndCapsAnalogTv = 0x20,
  kFrontEndCapsDigitalCable = 0x40,
};
inline constexpr FrontEndCaps kFrontEndCapsDigital = 0x4F;

// Pin kinds of the running-pin bookkeeping, in the order of their slots.
inline constexpr uint32_t kRunningPinSlotKinds[6] = {1, 3, 2, 4, 5, 7};

struct FrontEndRecord {
  uint32_t index;
  CBridgeDevice* bridge;

  uint32_t videoDmaChannel;
  uint32_t audioDmaChannel;
  uint32_t vbiDmaChannel;
  uint32_t transportDmaChannel;
  uint32_t encoderDmaChannel;
  uint32_t encoderOption;

  // Decoder output numbers the video, VBI and encoder pins enable.
  uint8_t videoOutput;
  uint8_t vbiOutput;
  uint8_t encoderFeedOutput;
  uint32_t videoParameter;
  uint32_t vbiParameter;
  uint32_t encoderParameter;
  uint32_t audioParameter;

  // Written by the video pin, read by the VBI pin.
  uint32_t captureHeight;
  uint32_t captureWidth;
  uint32_t* captureFlags;
  uint32_t captureFlagsWord;  // where captureFlags points once the video pin set it

  tmDecoderInterfaces decoder;
  CDecoderIrqWorker* irqWorker;
  CCrossbarModel* crossbar;
  CTvAudioMonitor* tvAudioMonitor;
  CAudioDecoderAdapter* audioAdapter;
  CVideoDecoderAdapter* videoAdapter;
  ComponentDescriptor decoderDescriptor;
  tmRegAccessCInterface* decoderRegisters;

  CI2cPort* tunerPort;
  IFrontEndModule* module;
  FrontEndCaps caps;

  CI2cPort* encoderPort;
  CTmGpioAdapter* encoderGpio;
  IEncoderChip* encoderChip;

  // Running-pin bookkeeping: the process running a pin of kind 1, 3, 2, 4,
  // 5 and 7 (in this order), the first running process and the tuner
  // running process with their pin kinds.
  PVOID runningProcess[6];
  PVOID firstRunningProcess;
  PVOID tunerRunningProcess;
  uint32_t firstRunningKind;
  uint32_t tunerRunningKind;

  CRegisterDeviceAdapter* tunerAdapter;
  tmDeviceCInterface* tunerTmDevice;
  CRegisterDeviceAdapter* encoderAdapter;
  tmDeviceCInterface* encoderTmDevice;

  IDecoderEventClient* auxChip;  // the auxiliary video chip
  IRegisterDevice* auxChipDevice;

  // Reference GUIDs of the encoder filters: elementary audio, elementary
  // video, program stream, transport stream.
  const GUID* encoderFilterGuids[4];

  IGpio* gpio;
  LONG volatile stateChangeBusy;
  uint32_t analogStandard;     // KS_AnalogVideo bits
  uint8_t decoderOutputState;  // bit 0 video output running, bit 1 VBI
  CFrontEndPower* power;
  uint32_t componentTypes;  // OR of the ComponentType bits brought up
  uint8_t idle;
  uint32_t countryCode;
  uint32_t pendingCableMode;  // 0 not found yet, 1 standard, 2 HRC
  uint32_t cableMode;
  uint32_t channelChangeFrames;
};
