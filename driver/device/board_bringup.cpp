/*
 * Builds a capture card's components from its board EEPROM description. ReadBoardLayout walks the
 * component records in order and hands each to BringUpComponent, which grows the front-end array
 * and the tm-device entry table to reach the record's indices, then dispatches on the component
 * type. The type routines create decoder tables, adapters, ports and chips, store them in the
 * front end's record, and either fill the record's entry slot or OR the type into a slot already
 * filled. Later components use what earlier ones left (a tuner may take the AV decoder's device
 * and register access, the aux chip needs the event and video tables), so record order matters.
 * DeInitBoard releases everything in reverse, and most failing steps run it through Fail.
 */
#include "driver/device/board_bringup.h"

#include <cstring>
#include <initializer_list>

#include "driver/adapters/decoder_adapters.h"
#include "driver/adapters/decoder_irq_worker.h"
#include "driver/adapters/i2c_port.h"
#include "driver/adapters/tm_gpio_adapter.h"
#include "driver/bridge/bridge_device.h"
#include "driver/device/board_eeprom.h"
#include "driver/device/crossbar_model.h"
#include "driver/device/front_end_power.h"
#include "driver/device/tv_audio_monitor.h"
#include "driver/frontend/aux_video_chip.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"
#include "driver/os/debug_print.h"
#include "driver/os/os_services.h"

namespace {

const DebugModuleCell kModule = {"BoardBringUp"};

// Passed to the audio factory when the registry gives no FMPath value.
constexpr uint32_t kNoFmPath = 255;
constexpr uint32_t kDefaultCableMode = 1;
constexpr uint32_t kGpioPins = 32;
constexpr uint8_t kPinNumberMask = 0x7F;
constexpr uint8_t kPinActiveLow = 0x80;
// Bus number of the serial bus layer ReadBoardLayout adds for a type-5 encoder.
constexpr uint32_t kSerialBus = 2;

// A failed step releases what board bring-up made; the card's teardown,
// which the hardware bring-up runs on the failure that comes back, releases
// the rest.
DrvStatus Fail(CCaptureDevice* device) {
  // DeInitBoard frees the whole front-end array and entry table, so a caller holding a
  // FrontEndRecord reference must return at once without touching it; the step's own status is
  // replaced by kBringUpFailed.
  DeInitBoard(device);
  return kBringUpFailed;
}

CBoardEeprom* UsableEeprom(CCaptureDevice* device) {
  CBoardEeprom* eeprom = device->boardEeprom;
  // An EEPROM that failed to read counts as absent, so every component lookup then gives null.
  return eeprom != nullptr && eeprom->Status() == Status::Ok ? eeprom : nullptr;
}

const BoardComponent* FindComponent(CCaptureDevice* device, uint8_t frontEnd, uint32_t type) {
  CBoardEeprom* eeprom = UsableEeprom(device);
  return eeprom != nullptr ? eeprom->FindComponent(frontEnd, type) : nullptr;
}

// Allocates a device table and fills it over `adapter`; null on failure.
tmDeviceCInterface* MakeWrapperTable(ITmDevice* device) {
  void* block = nullptr;
  // The block is sized for the table alone; when Init fails it is freed without DeInit, since Init
  // did not complete.
  if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != Status::Ok) return nullptr;
  auto* table = static_cast<tmDeviceCInterface*>(block);
  if (tmDeviceCWrapper_Init(table, device) != Status::Ok) {
    PoolFree(table);
    return nullptr;
  }
  return table;
}

void FreeTable(tmDeviceCInterface*& table) {
  // DeInit runs only when the table has one; the reference is nulled so a second call does
  // nothing.
  if (table == nullptr) return;
  if (table->DeInit != nullptr) table->DeInit(table);
  PoolFree(table);
  table = nullptr;
}

// A decoder table: Close when it has one, then DeInit; a table whose DeInit
// fails is kept (its filler still holds it).
template <typename Table>
void CloseAndFree(Table*& table) {
  // DeInitBoard calls this for each decoder table of a front end with an AV decoder, whether or
  // not that table was made, so an absent table shows up as this log line.
  if (table == nullptr) {
    DebugPrint(&kModule, DBG_ERROR, "Error: Invalid parameter");
    return;
  }
  if (table->Close != nullptr) table->Close(table);
  if (table->DeInit != nullptr && table->DeInit(table) != Status::Ok) {
    DebugPrint(&kModule, DBG_ERROR, "Error: DeInit failed");
    // The reference is dropped without freeing, so teardown never touches that table again.
    table = nullptr;
    return;
  }
  PoolFree(table);
  table = nullptr;
}

// The tm device of the entry, which must exist: 9 beyond the table, 17 for
// an entry without a device.
DrvStatus LookUp(CCaptureDevice* device, uint8_t index, tmDeviceCInterface** out) {
  // GetTmDevice's status passes through (9 for an index past the table); a slot that exists but
  // holds no table answers NotInitialised.
  if (DrvStatus s = GetTmDevice(device, index, out); s != Status::Ok) return s;
  return *out != nullptr ? Status::Ok : Status::NotInitialised;
}

DrvStatus Register(CCaptureDevice* device, const ComponentDescriptor& d, tmDeviceCInterface* table) {
  TmDeviceEntry& entry = device->tmDevices[d.tmDeviceSlot];
  // The first component naming a slot owns it; later ones only add their type bit. A slot filled
  // by an AV decoder that a video decoder also names keeps the AV decoder's table and carries both
  // bits.
  if (entry.descriptor.type != 0) {
    entry.descriptor.type |= d.type;
    return Status::Ok;
  }
  entry.tmDevice = table;
  // A null registerAccess keeps DeInitBoard's entry loop off this slot; the table is released
  // through the front end that holds it.
  entry.registerAccess = nullptr;
  entry.descriptor = d;
  return Status::Ok;
}

void OrIntoEntry(CCaptureDevice* device, const ComponentDescriptor& d) {
  TmDeviceEntry& entry = device->tmDevices[d.tmDeviceSlot];
  // Only an occupied slot is marked; an empty one stays empty, with no descriptor.
  if (entry.descriptor.type != 0) entry.descriptor.type |= d.type;
}

// Front-end records keep pointers into the array (their power records); an
// append may move them.
void RefreshPowerRecords(CCaptureDevice* device) {
  // Each power record's back pointer is rewritten to its record's current address.
  for (FrontEndRecord& fe : device->frontEnds) {
    if (fe.power != nullptr) fe.power->frontEnd = &fe;
  }
}

// Records appended up to `upTo`, each with its index and the bridge's GPIO.
// Only the record `upTo` names gets its cable mode and power record; those
// made on the way to it keep neither, and a later component naming one of
// them finds it in the array and makes none. Board descriptions list their
// front ends in ascending order.
DrvStatus AppendFrontEnds(CCaptureDevice* device, uint8_t upTo) {
  // An existing record is left as it is, so a later component for it never resets its cable mode
  // or makes a second power record.
  if (device->frontEnds.Count() > upTo) return Status::Ok;
  while (device->frontEnds.Count() <= upTo) {
    FrontEndRecord* fe = device->frontEnds.AppendZeroed();
    if (fe == nullptr) return Status::NoMemory;
    // The index equals the array position: appending to a two-record array gives index 2.
    fe->index = device->frontEnds.Count() - 1;
    IGpio* gpio = nullptr;
    // A failed GPIO layer leaves gpio null; the reset pulse, interrupt worker, aux chip and
    // teardown all meet that case.
    if (device->bridge != nullptr && device->bridge->CreateGpioLayer(&gpio) == Status::Ok) fe->gpio = gpio;
  }
  FrontEndRecord* fe = &device->frontEnds[upTo];
  fe->idle = 0;
  fe->countryCode = 0;
  uint32_t cableMode = kDefaultCableMode;
  if (device->registry != nullptr) {
    // The registry value, when present, overrides the default of 1.
    device->registry->ReadDword("CableMode_Default", &cableMode, "Parameters", kDefaultCableMode);
  }
  fe->cableMode = cableMode;
  fe->power = new CFrontEndPower(device, fe, device->services);
  fe->componentTypes = 0;
  // Needed because AppendZeroed may have moved the array while growing.
  RefreshPowerRecords(device);
  return Status::Ok;
}

// One GPIO pin of the board description driven as an output: bits 6..0 the
// pin, bit 7 set for an active-low pin. Pins beyond the bridge's 32 (127 is
// "none") are left alone: their mask would name another pin. The waits
// around them stay.
void DriveDescribedPin(IGpio* gpio, uint8_t p, uint8_t level) {
  // For example 0x85 is pin 5, active-low, mask 0x20; 0xFF gives pin 127 and is skipped.
  uint8_t pin = p & kPinNumberMask;
  if (pin >= kGpioPins) return;
  uint32_t mask = 1u << pin;
  gpio->WriteControlMasked(mask, ~mask);
  gpio->WritePin(pin, level);
}

DrvStatus ResetPulse(CCaptureDevice* device, FrontEndRecord& fe) {
  // Only a board describing an AV decoder for this front end can be pulsed; without one the whole
  // component fails.
  const BoardComponent* decoder = FindComponent(device, uint8_t(fe.index), kComponentAvDecoder);
  if (decoder == nullptr) return kBringUpFailed;
  uint8_t extraLength = decoder->subBlock->ExtraLength();
  const uint8_t* extra = decoder->subBlock->extraData;
  // Without GPIO, with fewer than five extra bytes or with no delay object, the pulse is skipped
  // and bring-up carries on.
  if (fe.gpio == nullptr || extraLength < 5 || extra == nullptr) return Status::Ok;
  COsDelay* delay = device->services->CreateDelay();
  if (delay == nullptr) return Status::Ok;
  TunerDescriptor tuner{};
  // boardEeprom is usable here, since FindComponent above found the decoder through it.
  bool haveTuner = device->boardEeprom->BuildTunerDescriptor(&tuner, uint8_t(fe.index)) == Status::Ok;
  // For tuner type codes 135 and 136, config byte 3 names one more pin, 0xFF meaning none; it is
  // driven to its active level, 1 for an active-high pin, 0 for an active-low one.
  if (haveTuner && (tuner.typeCode == 135 || tuner.typeCode == 136) && tuner.configLength >= 4 &&
      tuner.config != nullptr && tuner.config[3] != 0xFF) {
    uint8_t p = tuner.config[3];
    DriveDescribedPin(fe.gpio, p, (p & kPinActiveLow) == 0 ? 1 : 0);
    delay->Sleep(kResetPulseFirstMs);
  }
  if (extraLength >= 7) {
    // Extra byte 6, when present, names another pin driven to its active level before the reset.
    uint8_t p = extra[6];
    DriveDescribedPin(fe.gpio, p, (p & kPinActiveLow) == 0 ? 1 : 0);
    delay->Sleep(kResetPulseMs);
  }
  // Extra byte 4 is the reset pin: written first to its inactive level (1 for an active-low pin),
  // then after a wait flipped to its active level, where it stays.
  uint8_t p = extra[4];
  uint8_t level = (p & kPinActiveLow) != 0 ? 1 : 0;
  uint8_t pin = p & kPinNumberMask;
  DriveDescribedPin(fe.gpio, p, level);
  delay->Sleep(kResetPulseMs);
  // Written directly since DriveDescribedPin already set the pin up; the same 32-pin bound
  // applies.
  if (pin < kGpioPins) fe.gpio->WritePin(pin, level ^ 1);
  delay->Sleep(kResetPulseMs);
  // The delay is deleted only here; every earlier return comes before it is made.
  delete delay;
  return Status::Ok;
}

DrvStatus BringUpAvDecoder(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  // Only boards with this PCI device id and a type code 1 decoder get the pulse; a failed pulse
  // fails the component.
  if (device->pciDeviceId == kResetPulseDeviceId && d.typeCode == 1) {
    if (DrvStatus s = ResetPulse(device, fe); s != Status::Ok) return s;
  }
  tmDeviceCInterface* tm = nullptr;
  if (DrvStatus s = LookUp(device, d.tmRecord, &tm); s != Status::Ok) return s;
  tmRegAccessCInterface* access = nullptr;
  // The bus layer comes from the tm device of the record's tmRecord entry, built from the record's
  // part-1 data.
  if (DrvStatus s = tm->CreateBusLayer(tm, d.bus, d.part1Data, d.part1Length, &access, nullptr);
      s != Status::Ok) {
    return s;
  }
  // Writes and reads back a register range; its outcome does not change bring-up.
  if (d.part1Length > 1) ExerciseDecoderRegisters(access);
  tmDeviceCInterface* table = nullptr;
  if (tmDecoderFct_Device(&d, access, &table) != Status::Ok) {
    PoolFree(table);  // a failing factory may leave its table behind
    // The bus layer goes back so a failed factory leaves nothing behind.
    tm->DestroyBusLayer(tm, access);
    return kBringUpFailed;
  }
  fe.decoder.Device = table;
  // The descriptor is kept so teardown can look up the same tm device to destroy decoderRegisters.
  fe.decoderDescriptor = d;
  fe.decoderRegisters = access;
  if (device->useDecoderRegistry) {
    tmRegistryCInterface* registry = nullptr;
    // A failed registry init leaves Registry null and does not fail the decoder.
    if (tmDecoderHalRegistry_Init(fe.index, &registry, device->registry) == Status::Ok) {
      fe.decoder.Registry = registry;
    }
  }
  return Register(device, d, table);
}

DrvStatus BringUpGpioSetup(CCaptureDevice* device, const ComponentDescriptor& d) {
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentGpioSetup);
  if (c == nullptr || device->bridge == nullptr) return kBringUpFailed;
  IGpio* gpio = nullptr;
  // The layer lives only for Configure and is destroyed whether or not Configure succeeded.
  if (device->bridge->CreateGpioLayer(&gpio) != Status::Ok || gpio == nullptr) return kBringUpFailed;
  DrvStatus s = gpio->Configure(c->subBlock->ExtraLength(), c->subBlock->extraData);
  device->bridge->DestroyGpioLayer(gpio);
  if (s != Status::Ok) return kBringUpFailed;
  OrIntoEntry(device, d);
  return Status::Ok;
}

template <typename Table, typename Factory>
DrvStatus MakeDecoderTable(Table** out, Factory&& factory) {
  Table* table = nullptr;
  // On failure whatever table the factory left is freed and the caller's pointer stays untouched;
  // on success it is set.
  if (factory(&table) != Status::Ok) {
    PoolFree(table);
    return kBringUpFailed;
  }
  *out = table;
  return Status::Ok;
}

DrvStatus BringUpVideoDecoder(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  if (MakeDecoderTable(&fe.decoder.Video, [&](tmDecoderVideoCInterface** t) {
        return tmDecoderFct_Video(&d, t);
      }) != Status::Ok) {
    return Fail(device);
  }
  fe.videoAdapter = new CVideoDecoderAdapter(fe.decoder.Video);
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentVideoDecoder);
  if (fe.videoAdapter == nullptr || c == nullptr) return Fail(device);
  // Byte offsets into the video decoder's sub-block; bytes 2 and 3 are not read here.
  const uint8_t* b = c->subBlock->bytes;
  fe.videoDmaChannel = b[1];
  fe.vbiDmaChannel = b[4];
  fe.videoParameter = b[5];
  fe.vbiParameter = b[6];
  fe.encoderParameter = b[7];
  fe.videoOutput = b[8];
  fe.vbiOutput = b[9];
  fe.encoderFeedOutput = b[10];
  fe.captureHeight = 0;
  fe.captureWidth = 0;
  // The slot gets the front end's AV decoder table, not the video table; with no AV decoder made,
  // that is null.
  return Register(device, d, fe.decoder.Device);
}

DrvStatus BringUpAudioDecoder(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  uint32_t fmPath = kNoFmPath;
  // A missing registry or value leaves 255.
  if (device->registry != nullptr) device->registry->ReadDword("FMPath", &fmPath, "Parameters", kNoFmPath);
  if (MakeDecoderTable(&fe.decoder.Audio, [&](tmDecoderAudioCInterface** t) {
        return tmDecoderFct_Audio(&d, t, fmPath);
      }) != Status::Ok) {
    return Fail(device);
  }
  fe.audioAdapter = new CAudioDecoderAdapter(fe.decoder.Audio);
  if (fe.audioAdapter == nullptr) return Fail(device);
  fe.tvAudioMonitor = new CTvAudioMonitor(fe.decoder.Audio, device->services);
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentAudioDecoder);
  if (fe.tvAudioMonitor == nullptr || c == nullptr) return Fail(device);
  fe.audioDmaChannel = c->subBlock->bytes[1];
  fe.audioParameter = c->subBlock->bytes[2];
  // As with video, the AV decoder table is what the slot receives.
  return Register(device, d, fe.decoder.Device);
}

// The front end's crossbar model, from its input table when the board has
// one; no entry is registered. An unusable table still gives a model (the
// crossbar factory then refuses it); only a missing one fails.
DrvStatus BringUpCrossbar(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  // One model per front end: a second crossbar record keeps the first model.
  if (fe.crossbar != nullptr) return Status::Ok;
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentCrossbar);
  fe.crossbar = new CCrossbarModel(c != nullptr ? c->subBlock : nullptr);
  if (fe.crossbar == nullptr) return Fail(device);
  return Status::Ok;
}

DrvStatus BringUpDecoderInterrupt(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  if (MakeDecoderTable(&fe.decoder.Event, [&](tmDecoderEventCInterface** t) {
        return tmDecoderFct_Event(&d, t);
      }) != Status::Ok) {
    return Fail(device);
  }
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentDecoderInterrupt);
  if (c == nullptr) return Fail(device);
  const uint8_t* b = c->subBlock->bytes;
  // The option is the first extra byte, else 0; the vector is bytes 2 and 3 little-endian, so 0x34
  // then 0x12 gives 0x1234.
  uint32_t option = c->subBlock->extraData != nullptr ? c->subBlock->extraData[0] : 0;
  uint32_t vector = uint32_t(b[2] | (b[3] << 8));
  // fe.gpio may be null here, when the bridge gave no GPIO layer.
  fe.irqWorker = new CDecoderIrqWorker(vector, device->pciRevision, option, device->isrContext.dispatcher,
                                       fe.decoder.Event, fe.gpio, device->services);
  if (fe.irqWorker == nullptr) return Fail(device);
  return Register(device, d, fe.decoder.Device);
}

DrvStatus BringUpTunerChip(CCaptureDevice* device, const ComponentDescriptor& d) {
  TmDeviceEntry& entry = device->tmDevices[d.tmDeviceSlot];
  // A slot already filled only gains the type bit; the first chip record naming it keeps its bus
  // layer and table.
  if (entry.descriptor.type != 0) {
    entry.descriptor.type |= d.type;
    return Status::Ok;
  }
  // The descriptor is written before the lookup, so a failed lookup returns with the slot's
  // descriptor set and its table null.
  entry.descriptor = d;
  tmDeviceCInterface* tm = nullptr;
  if (DrvStatus s = LookUp(device, d.tmRecord, &tm); s != Status::Ok) return s;
  tmRegAccessCInterface* access = nullptr;
  if (DrvStatus s = tm->CreateBusLayer(tm, d.bus, d.part1Data, d.part1Length, &access, nullptr);
      s != Status::Ok) {
    return s;
  }
  // Looked up again: the lookup cannot move the table, but keep one rule.
  TmDeviceEntry& filled = device->tmDevices[d.tmDeviceSlot];
  // Stored before the table is made: DeInitBoard releases an entry only when registerAccess is
  // set, so Fail below still hands this bus layer back.
  filled.registerAccess = access;
  void* block = nullptr;
  if (tmosalMemGet(&block, sizeof(tmDeviceCInterface)) != Status::Ok) return Fail(device);
  auto* table = static_cast<tmDeviceCInterface*>(block);
  // The slot's table wraps the chip's register access; it is freed if Init fails.
  if (tmDummyDeviceCInterface_Init(table, access) != Status::Ok) {
    PoolFree(table);
    return Fail(device);
  }
  filled.tmDevice = table;
  return Status::Ok;
}

// A CRegisterDeviceAdapter over `face` with its own device table.
DrvStatus WrapRegisterDevice(IRegisterDevice* face, CRegisterDeviceAdapter** adapter,
                             tmDeviceCInterface** table) {
  *adapter = new CRegisterDeviceAdapter(face);
  if (*adapter == nullptr) return Status::NoMemory;
  // The adapter's Open answers 19 by design; nothing to open on it.
  (*adapter)->Open(nullptr);
  *table = MakeWrapperTable(*adapter);
  return *table != nullptr ? Status::Ok : Status::NoMemory;
}

DrvStatus BringUpTuner(CCaptureDevice* device, FrontEndRecord& feIn, const ComponentDescriptor& d) {
  // From here the record is reached through the array by its index.
  uint32_t f = feIn.index;
  tmDeviceCInterface* tm = nullptr;
  if (LookUp(device, d.tmRecord, &tm) != Status::Ok) return kBringUpFailed;
  FrontEndRecord& fe = device->frontEnds[f];
  tmRegAccessCInterface* decoderAccess = nullptr;
  // Without an AV decoder, or one with no GetRegAccess, the module gets null register access.
  if (fe.decoder.Device != nullptr && fe.decoder.Device->GetRegAccess != nullptr) {
    fe.decoder.Device->GetRegAccess(fe.decoder.Device, &decoderAccess);
  }
  CBoardEeprom* eeprom = UsableEeprom(device);
  TunerDescriptor tuner{};
  // A usable EEPROM with a tuner descriptor for this front end is required.
  if (eeprom == nullptr || eeprom->BuildTunerDescriptor(&tuner, uint8_t(f)) != Status::Ok)
    return kBringUpFailed;
  bool portMade = false;
  // The port is made once per front end; a second tuner record reuses it and sets up no chips and
  // no wrapper table.
  if (fe.tunerPort == nullptr) {
    auto* port = new CI2cPort(tm, d.bus, fe.decoder.Device, tuner.tunerAddress, d.typeCode);
    if (port == nullptr) return kBringUpFailed;
    fe.tunerPort = port;
    portMade = true;
    struct Chip {
      uint8_t address;
      uint32_t type;
      bool second;
    };
    for (Chip chip : {Chip{tuner.secondAddress, kComponentSecondTunerChip, true},
                      Chip{tuner.thirdAddress, kComponentThirdTunerChip, false}}) {
      // Address 0 means no such chip; a present chip needs its own board record for its bus, and a
      // missing one fails the tuner with the port left in fe for teardown.
      if (chip.address == 0) continue;
      BoardRecordView record{};
      if (eeprom->FindRecord(uint8_t(f), chip.type, &record) != Status::Ok) return kBringUpFailed;
      uint32_t which = chip.second ? CI2cPort::kSecond : CI2cPort::kThird;
      // A chip is set only when the port has a tm device and that chip's address is still unset.
      if (port->TmDevice() != nullptr && port->Address(which) == 0) {
        if (chip.second) {
          port->SetSecondChip(chip.address, record.Bus());
        } else {
          port->SetThirdChip(chip.address, record.Bus());
        }
        // The tuner's gate belongs to the decoder on the tuner's own bus.
        if ((port->TypeCode() == 41 || port->TypeCode() == 48) && port->Gated(CI2cPort::kOwn) &&
            record.Bus() != port->Bus()) {
          port->ClearOwnGate();
        }
      }
    }
  }
  CAudioDecoderAdapter* audio = fe.audioAdapter;
  CVideoDecoderAdapter* video = fe.videoAdapter;
  // Front end 1 with no decoder adapters of its own uses front end 0's.
  if (audio == nullptr && video == nullptr && f == 1) {
    audio = device->frontEnds[0].audioAdapter;
    video = device->frontEnds[0].videoAdapter;
  }
  IFrontEndModule* module = CreateFrontEndModule(&tuner, fe.tunerPort, fe.gpio, device->services, audio,
                                                 video, device->registry, decoderAccess);
  // No module answers WrongState without Fail; what was made stays for teardown.
  if (module == nullptr) return Status::WrongState;
  fe.module = module;
  fe.caps = module->GetCaps();
  // When any of the low four capability bits is set, the third tuner chip's component must exist
  // and gives the DMA channel.
  if ((fe.caps & 0xF) != 0) {
    const BoardComponent* ts = FindComponent(device, uint8_t(f), kComponentThirdTunerChip);
    if (ts == nullptr) return Fail(device);
    fe.transportDmaChannel = ts->subBlock->bytes[1];
  }
  // The wrapper table is made only by the call that made the port.
  if (portMade && fe.tunerAdapter == nullptr) {
    if (WrapRegisterDevice(fe.tunerPort->RegisterFace(), &fe.tunerAdapter, &fe.tunerTmDevice) != Status::Ok) {
      return Fail(device);
    }
  }
  return Register(device, d, fe.tunerTmDevice);
}

DrvStatus BringUpEncoder(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  // An entry without a table gives a port and a GPIO adapter that answer 17.
  tmDeviceCInterface* tm = nullptr;
  if (GetTmDevice(device, d.tmRecord, &tm) != Status::Ok) return kBringUpFailed;
  CBoardEeprom* eeprom = UsableEeprom(device);
  EncoderDescriptor encoder{};
  if (eeprom == nullptr || eeprom->BuildEncoderDescriptor(&encoder, uint8_t(fe.index)) != Status::Ok) {
    return Status::WrongState;
  }
  // The port and GPIO adapter persist across encoder records, while the chip is created on every
  // call.
  if (fe.encoderPort == nullptr) {
    fe.encoderPort = new CI2cPort(tm, d.bus, nullptr, encoder.address, 0);
    if (fe.encoderPort == nullptr) return kBringUpFailed;
  }
  if (fe.encoderGpio == nullptr) {
    tmDeviceCInterface* tm2 = nullptr;
    // The GPIO adapter uses the tm device of secondTmRecord, which may likewise be null.
    if (GetTmDevice(device, d.secondTmRecord, &tm2) != Status::Ok) return kBringUpFailed;
    fe.encoderGpio = new CTmGpioAdapter(tm2);
    if (fe.encoderGpio == nullptr) return kBringUpFailed;
  }
  fe.encoderChip =
      CreateEncoderChip(nullptr, &encoder, fe.encoderPort, fe.encoderGpio, nullptr, device->services);
  if (fe.encoderChip == nullptr) return Status::WrongState;
  const BoardComponent* c = FindComponent(device, uint8_t(fe.index), kComponentEncoder);
  if (c == nullptr) return Fail(device);
  fe.encoderDmaChannel = c->subBlock->bytes[1];
  fe.encoderOption = c->subBlock->bytes[2];
  if (fe.encoderAdapter == nullptr) {
    if (WrapRegisterDevice(fe.encoderPort->RegisterFace(), &fe.encoderAdapter, &fe.encoderTmDevice) !=
        Status::Ok) {
      return Fail(device);
    }
  }
  return Register(device, d, fe.encoderTmDevice);
}

DrvStatus BringUpRemoteControl(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  if (MakeDecoderTable(&fe.decoder.Rc, [&](tmDecoderRcCInterface** t) { return tmDecoderFct_RC(&d, t); }) !=
      Status::Ok) {
    return Fail(device);
  }
  // No table is stored for remote control: the slot takes the descriptor or just the type bit, and
  // the RC table is reached through remoteControlTables.
  TmDeviceEntry& entry = device->tmDevices[d.tmDeviceSlot];
  if (entry.descriptor.type == 0) {
    entry.descriptor = d;
  } else {
    entry.descriptor.type |= d.type;
  }
  if (device->remoteControlTables.Append(fe.decoder.Rc) != Status::Ok) return Fail(device);
  return Status::Ok;
}

DrvStatus BringUpDirectBusDevice(CCaptureDevice* device, const ComponentDescriptor& d) {
  // Only records with tmRecord 0 make a device; others succeed with nothing done.
  if (d.tmRecord != 0) return Status::Ok;
  if (device->bridge == nullptr) return Fail(device);
  // Each record makes its device; one made before stays with its entry.
  if (device->directBusDevice != nullptr) {
    if (device->earlierDirectBusDevices.Append(
            {device->directBusDevice, device->directBusAdapter, device->directBusTmDevice}) != Status::Ok) {
      return Fail(device);
    }
    device->directBusDevice = nullptr;
    device->directBusAdapter = nullptr;
    device->directBusTmDevice = nullptr;
  }
  IRegisterDevice* bus = nullptr;
  if (device->bridge->CreateBusLayer(d.bus, d.part1Data, d.part1Length, &bus, nullptr) != Status::Ok) {
    return Fail(device);
  }
  // Stored before wrapping, so a wrapping failure leaves the bus layer where teardown finds it.
  device->directBusDevice = bus;
  if (WrapRegisterDevice(bus, &device->directBusAdapter, &device->directBusTmDevice) != Status::Ok) {
    return Fail(device);
  }
  // registerAccess stays null, so DeInitBoard's entry loop skips this slot; the current direct bus
  // device is released with the card's teardown.
  TmDeviceEntry& entry = device->tmDevices[d.tmDeviceSlot];
  entry.tmDevice = device->directBusTmDevice;
  entry.registerAccess = nullptr;
  entry.descriptor = d;
  return Status::Ok;
}

DrvStatus BringUpAuxVideoChip(CCaptureDevice* device, FrontEndRecord& fe, const ComponentDescriptor& d) {
  // Optional: nothing here ever fails the board.
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentAuxVideoChip);
  if (c == nullptr || fe.decoder.Event == nullptr || fe.decoder.Video == nullptr || fe.gpio == nullptr) {
    return Status::Ok;
  }
  tmDeviceCInterface* tm = nullptr;
  // Every failure from here on answers Ok with the chip simply absent.
  if (LookUp(device, d.tmRecord, &tm) != Status::Ok) return Status::Ok;
  ITmDevice* owner = nullptr;
  if (tmDeviceCWrapper_GetDevice(tm, &owner) != Status::Ok || owner == nullptr) return Status::Ok;
  IRegisterDevice* chipDevice = nullptr;
  if (owner->CreateBusLayer(d.bus, d.part1Data, d.part1Length, &chipDevice, nullptr) != Status::Ok) {
    return Status::Ok;
  }
  IDecoderEventClient* chip = nullptr;
  // Only type code 0 has a chip; one whose status is bad is deleted and treated as absent.
  if (d.typeCode == 0) {
    chip = CreateAuxVideoChip(device->services, chipDevice, fe.gpio, c->subBlock->bytes[4],
                              c->subBlock->extraData);
    if (chip != nullptr && chip->GetStatus() != Status::Ok) {
      delete chip;
      chip = nullptr;
    }
  }
  if (chip == nullptr) {
    // The bus layer made for a chip that never came up is deleted here.
    delete chipDevice;
    return Status::Ok;
  }
  fe.auxChip = chip;
  fe.auxChipDevice = chipDevice;
  return Status::Ok;
}

DrvStatus BringUpBoardRegisters(CCaptureDevice* device, const ComponentDescriptor& d) {
  const BoardComponent* c = FindComponent(device, d.frontEnd, kComponentBoardRegisters);
  // A board without the component succeeds with nothing written.
  if (c == nullptr) return Status::Ok;
  if (device->bridge != nullptr)
    device->bridge->WriteBoardRegisters(c->subBlock->extraData, c->subBlock->ExtraLength());
  OrIntoEntry(device, d);
  return Status::Ok;
}

}  // namespace

DrvStatus GetTmDevice(CCaptureDevice* device, uint8_t index, tmDeviceCInterface** out) {
  // An index past the count answers 9; an existing slot may still hold a null table.
  if (device == nullptr || out == nullptr || index >= device->tmDevices.Count()) return Status::BadArgument;
  *out = device->tmDevices[index].tmDevice;
  return Status::Ok;
}

DrvStatus GetTmDeviceCount(CCaptureDevice* device, uint8_t* out) {
  if (device == nullptr || out == nullptr) return Status::BadArgument;
  *out = uint8_t(device->tmDevices.Count());
  return Status::Ok;
}

DrvStatus GetTmDeviceDescriptor(CCaptureDevice* device, uint8_t index, ComponentDescriptor* out) {
  if (device == nullptr || out == nullptr || index >= device->tmDevices.Count()) return Status::BadArgument;
  *out = device->tmDevices[index].descriptor;
  return Status::Ok;
}

// Each round writes and reads back 4 one-byte, 2 two-byte, 2 three-byte and 32 four-byte values:
// 40 pairs counted as 80 accesses. Only whole rounds run, so a limit of 100 would take two rounds,
// 160 accesses.
DrvStatus ExerciseDecoderRegisters(tmRegAccessCInterface* access) {
  if (access == nullptr) return Status::NullPointer;
  uint32_t made = 0;
  uint32_t matches = 0;
  uint32_t value1 = 0x11, value2 = 0x1122, value3 = 0x112233, value4 = 0x11223344;
  auto writeAndReadBack = [&](uint16_t reg, uint32_t width, uint32_t value) {
    // The subaddress goes low byte first; the data is little-endian and only width bytes of it are
    // sent and compared.
    uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
    uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    access->SetReg(access, sub, 2, data, width);
    uint8_t back[4] = {};
    access->GetReg(access, sub, 2, back, width);
    made += 2;
    if (std::memcmp(back, data, width) == 0) ++matches;
  };
  // Whole rounds, until the count has reached the number of accesses.
  while (made < kDecoderExerciseAccesses) {
    for (uint16_t reg = 0x4D0; reg <= 0x4D3; ++reg) {
      writeAndReadBack(reg, 1, value1);
      // Wraps within a byte: 0xFF becomes 0x00.
      value1 = (value1 + 1) & 0xFF;
    }
    for (uint16_t reg : {uint16_t(0x4D0), uint16_t(0x4D2)}) {
      writeAndReadBack(reg, 2, value2);
      // Both bytes step by one: 0x1122 becomes 0x1223.
      value2 = (value2 + 0x101) & 0xFFFF;
    }
    for (uint16_t reg : {uint16_t(0x4D0), uint16_t(0x4D1)}) {
      writeAndReadBack(reg, 3, value3);
      value3 = (value3 + 0x10101) & 0xFFFFFF;
    }
    for (int i = 0; i < 32; ++i) {
      writeAndReadBack(0x4D0, 4, value4);
      value4 += 0x01010101;
    }
  }
  (void)matches;  // counted, not judged: the exercise only warms the bus up
  return Status::Ok;
}

DrvStatus BringUpComponent(CCaptureDevice* device, const ComponentDescriptor* descriptor) {
  if (device == nullptr || descriptor == nullptr) return Status::BadArgument;
  // Works on a copy, so the caller's descriptor stays untouched.
  const ComponentDescriptor d = *descriptor;
  if (AppendFrontEnds(device, d.frontEnd) != Status::Ok) return Fail(device);
  FrontEndRecord& fe = device->frontEnds[d.frontEnd];
  fe.componentTypes |= d.type;
  // The power record's powered mask keeps only types present on this front end.
  if (fe.power != nullptr) fe.power->powered &= fe.componentTypes;
  // Grows the table to reach the slot: slot 3 of a one-entry table appends three zeroed entries.
  while (device->tmDevices.Count() < uint32_t(d.tmDeviceSlot) + 1) {
    if (device->tmDevices.AppendZeroed() == nullptr) return Fail(device);
  }
  switch (d.type) {
    case kComponentAvDecoder:
      return BringUpAvDecoder(device, fe, d);
    case kComponentGpioSetup:
      return BringUpGpioSetup(device, d);
    case kComponentVideoDecoder:
      return BringUpVideoDecoder(device, fe, d);
    case kComponentAudioDecoder:
      return BringUpAudioDecoder(device, fe, d);
    case kComponentDecoderInterrupt:
      return BringUpDecoderInterrupt(device, fe, d);
    case kComponentCrossbar:
      return BringUpCrossbar(device, fe, d);
    case kComponentTuner:
      return BringUpTuner(device, fe, d);
    case kComponentSecondTunerChip:
    case kComponentThirdTunerChip:
      return BringUpTunerChip(device, d);
    case kComponentParallelHost:
      return Status::Ok;
    case kComponentEncoder:
      return BringUpEncoder(device, fe, d);
    case kComponentRemoteControl:
      return BringUpRemoteControl(device, fe, d);
    case kComponentDirectBusDevice:
      return BringUpDirectBusDevice(device, d);
    case kComponentAuxVideoChip:
      return BringUpAuxVideoChip(device, fe, d);
    case kComponentBoardRegisters:
      return BringUpBoardRegisters(device, d);
    // An unknown type answers NotSupported without Fail, so nothing is released here;
    // ReadBoardLayout stops on it.
    default:
      return Status::NotSupported;
  }
}

DrvStatus ReadBoardLayout(CCaptureDevice* device) {
  if (device == nullptr) return Status::BadArgument;
  CBoardEeprom* eeprom = device->boardEeprom;
  // An absent, unread or empty description succeeds with nothing built.
  if (eeprom == nullptr || eeprom->Status() != Status::Ok || eeprom->RecordCount() == 0 ||
      eeprom->ComponentCount() == 0) {
    return Status::Ok;
  }
  for (uint32_t i = 0;; ++i) {
    // The EEPROM status is checked before every component; a bad status mid-walk answers
    // NotInitialised.
    if (eeprom->Status() != Status::Ok) return Status::NotInitialised;
    if (i >= eeprom->ComponentCount()) break;
    ComponentDescriptor d = eeprom->Component(i).descriptor;
    // The first failing component ends the walk with its status.
    if (DrvStatus s = BringUpComponent(device, &d); s != Status::Ok) return s;
  }

  EncoderDescriptor encoder{};
  // The serial device is added only when front end 0 has an encoder of type code 5 and no record
  // made a direct bus device.
  if (device->frontEnds.Count() == 0 || (device->frontEnds[0].componentTypes & kComponentEncoder) == 0 ||
      eeprom->Status() != Status::Ok || eeprom->BuildEncoderDescriptor(&encoder, 0) != Status::Ok ||
      encoder.typeCode != 5 || device->directBusDevice != nullptr) {
    return Status::Ok;
  }
  IRegisterDevice* serial = nullptr;
  if (device->bridge == nullptr ||
      device->bridge->CreateBusLayer(kSerialBus, kEncoderSerialDescriptor, sizeof kEncoderSerialDescriptor,
                                     &serial, nullptr) != Status::Ok) {
    return Fail(device);
  }
  device->directBusDevice = serial;
  if (WrapRegisterDevice(serial, &device->directBusAdapter, &device->directBusTmDevice) != Status::Ok) {
    return Fail(device);
  }
  // A new entry appended after every record's slot, its slot number equal to its position.
  TmDeviceEntry entry{};
  entry.tmDevice = device->directBusTmDevice;
  entry.descriptor.size = 16;
  entry.descriptor.tmDeviceSlot = uint8_t(device->tmDevices.Count());
  entry.descriptor.type = kComponentDirectBusDevice;
  entry.descriptor.bus = kSerialBus;
  entry.descriptor.typeCode = 1;
  entry.descriptor.part1Length = sizeof kEncoderSerialDescriptor;
  entry.descriptor.part1Data = kEncoderSerialDescriptor;
  entry.descriptor.frontEnd = 0;
  if (device->tmDevices.Append(entry) != Status::Ok) return Fail(device);
  return Status::Ok;
}

void DeInitBoard(CCaptureDevice* device) {
  if (device == nullptr) return;
  // Front ends go from last to first.
  for (uint32_t i = device->frontEnds.Count(); i-- > 0;) {
    FrontEndRecord& fe = device->frontEnds[i];
    // The module, encoder chip and wrapper tables go before the ports, GPIO layer and adapters
    // they were given.
    delete fe.module;
    fe.module = nullptr;
    delete fe.encoderChip;
    fe.encoderChip = nullptr;
    FreeTable(fe.encoderTmDevice);
    delete fe.encoderAdapter;
    fe.encoderAdapter = nullptr;
    FreeTable(fe.tunerTmDevice);
    delete fe.tunerAdapter;
    fe.tunerAdapter = nullptr;
    delete fe.encoderPort;
    fe.encoderPort = nullptr;
    delete fe.encoderGpio;
    fe.encoderGpio = nullptr;
    delete fe.tunerPort;
    fe.tunerPort = nullptr;
    // Detached before deletion.
    if (fe.auxChip != nullptr) {
      fe.auxChip->Detach();
      delete fe.auxChip;
      fe.auxChip = nullptr;
    }
    delete fe.auxChipDevice;
    fe.auxChipDevice = nullptr;
    // The GPIO layer goes back to the bridge that made it; without a bridge it is only dropped.
    if (fe.gpio != nullptr && device->bridge != nullptr) device->bridge->DestroyGpioLayer(fe.gpio);
    fe.gpio = nullptr;
    delete fe.crossbar;
    fe.crossbar = nullptr;
    delete fe.tvAudioMonitor;
    fe.tvAudioMonitor = nullptr;
    delete fe.power;
    fe.power = nullptr;

    // With an AV decoder device, every decoder table is closed and freed, an absent one logging in
    // CloseAndFree.
    if (fe.decoder.Device != nullptr) {
      CloseAndFree(fe.decoder.Rc);
      delete fe.audioAdapter;
      fe.audioAdapter = nullptr;
      CloseAndFree(fe.decoder.Audio);
      delete fe.videoAdapter;
      fe.videoAdapter = nullptr;
      CloseAndFree(fe.decoder.Video);
      // The worker is stopped before it, and the event table it was given, are freed.
      if (fe.irqWorker != nullptr) fe.irqWorker->Stop();
      delete fe.irqWorker;
      fe.irqWorker = nullptr;
      CloseAndFree(fe.decoder.Event);
      if (fe.decoder.Registry != nullptr) {
        // The registry's private data goes before the table that points to it.
        PoolFree(fe.decoder.Registry->privateData);
        PoolFree(fe.decoder.Registry);
        fe.decoder.Registry = nullptr;
      }
      // The decoder's bus layer goes back to the device that made it. A
      // failed lookup or release skips only that step: the front ends below
      // and the tm-device entries still hold bus layers, tables and threads.
      tmDeviceCInterface* tm = nullptr;
      const bool found = LookUp(device, fe.decoderDescriptor.tmRecord, &tm) == Status::Ok;
      if (!found) DebugPrint(&kModule, DBG_ERROR, "Error: no tm device for the decoder's bus layer");
      CloseAndFree(fe.decoder.Device);
      if (fe.decoderRegisters != nullptr && found) tm->DestroyBusLayer(tm, fe.decoderRegisters);
      fe.decoderRegisters = nullptr;
    }
    // Tables a front end without its own decoder device was given: the same
    // release (the interrupt worker's thread among them).
    delete fe.audioAdapter;
    fe.audioAdapter = nullptr;
    delete fe.videoAdapter;
    fe.videoAdapter = nullptr;
    if (fe.irqWorker != nullptr) fe.irqWorker->Stop();
    delete fe.irqWorker;
    fe.irqWorker = nullptr;
    // Here each table is released only when present, so no error is logged for one never made.
    if (fe.decoder.Rc != nullptr) CloseAndFree(fe.decoder.Rc);
    if (fe.decoder.Audio != nullptr) CloseAndFree(fe.decoder.Audio);
    if (fe.decoder.Video != nullptr) CloseAndFree(fe.decoder.Video);
    if (fe.decoder.Event != nullptr) CloseAndFree(fe.decoder.Event);
  }
  device->frontEnds.Free();

  // Runs from the last entry down to index 1, so entry 0 is never visited; only slots with
  // register access, those BringUpTunerChip fills, are released.
  for (uint32_t i = device->tmDevices.Count(); i-- > 1;) {
    TmDeviceEntry& entry = device->tmDevices[i];
    if (entry.registerAccess == nullptr) continue;
    // The table is freed before the bus layer it wraps.
    FreeTable(entry.tmDevice);
    tmDeviceCInterface* tm = nullptr;
    if (LookUp(device, entry.descriptor.tmRecord, &tm) == Status::Ok) {
      tm->DestroyBusLayer(tm, entry.registerAccess);
    }
    entry.registerAccess = nullptr;
  }
  device->tmDevices.Free();

  // Direct bus devices that a later type-4096 record followed; the last one
  // goes with the card's teardown.
  for (uint32_t i = device->earlierDirectBusDevices.Count(); i-- > 0;) {
    CCaptureDevice::EarlierDirectBusDevice& earlier = device->earlierDirectBusDevices[i];
    FreeTable(earlier.tmDevice);
    // Closed before deletion, and deleted before the bus device it wraps.
    if (earlier.adapter != nullptr) earlier.adapter->Close();
    delete earlier.adapter;
    delete earlier.device;
  }
  device->earlierDirectBusDevices.Free();
}
