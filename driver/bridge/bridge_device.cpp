#include "driver/bridge/bridge_device.h"

#include <cstring>
#include <initializer_list>

#include "driver/bridge/dma_channel.h"
#include "driver/bridge/dma_stream.h"
#include "driver/bridge/spin_lock_guard.h"

namespace {
// The order in which the channels save and restore: both video channels
// before the VBI channels that share their ports.
constexpr uint32_t kChannelPowerOrder[] = {0, 3, 2, 5, 6, 7, 8, 9, 10, 11};

template <typename T>
void Destroy(T*& object) {
  delete object;
  object = nullptr;
}
}  // namespace

CBridgeDevice::CBridgeDevice(const BridgePciIdentity* identity, COsServices* services, IRegisterDevice* bar,
                             IRegisterDevice* pciConfig, uint32_t i2cSpeed)
    : bar_(bar), services_(services), pciConfig_(pciConfig) {
  Construct(identity, i2cSpeed);
}

void CBridgeDevice::Construct(const BridgePciIdentity* identity, uint32_t i2cSpeed) {
  // Nothing below can work without the card's identity, the services and
  // both accessors.
  if (!identity || !services_ || !bar_ || !pciConfig_) {
    status_ = Status::NotInitialised;
    return;
  }
  deviceId_ = identity->deviceId;
  revision_ = identity->revision;
  lock_ = services_->CreateSpinLock();
  delay_ = services_->CreateDelay();
  if (!delay_) {
    status_ = Status::NotInitialised;
    return;
  }
  // Older silicon must not signal system errors while its units are set up;
  // the clock comes first because every port and bus master takes a divider.
  SetPciControlBits(false);
  cgu_ = new CCguBlock(bar_);
  if (cgu_) clock_ = new CBridgeClock(cgu_, services_);
  // The general registers decide the revision the later blocks are built
  // for, so they and the probe come before the rest.
  for (uint32_t i = 0; i < 2; ++i) vip_[i] = new CVipBlock(bar_, 0x1000 * i);
  for (uint32_t i = 0; i < 4; ++i) fgpi_[i] = new CFgpiBlock(bar_, 0x2000 + 0x1000 * i);
  greg_ = new CGregBlock(bar_, NormalisedRevision());
  RaiseRevisionIfSupported();
  for (uint32_t i = 0; i < 2; ++i) ai_[i] = new CAiBlock(bar_, 0x6000 + 0x1000 * i);
  bam_ = new CBamBlock(bar_);
  mmu_ = new CMmuBlock(bar_);
  msiBlock_ = new CMsiBlock(bar_);
  i2cBlockB_ = new CI2cBlock(bar_, 0xB000);
  i2cBlockC_ = new CI2cBlock(bar_, 0xC000);
  spiBlock_ = new CSpiBlock(bar_);
  gpioBlock_ = new CGpioBlock(bar_);
  phiBlock_ = new CPhiBlock(bar_);
  control_ = new CControlBlock(bar_);
  // The bus masters take the GPIO object (chip selects) and the clock.
  gpio_ = new CBridgeGpio(gpioBlock_, services_);
  spi_ = new CBridgeSpiMaster(spiBlock_, gpio_, clock_, services_);
  phi_ = new CBridgePhiMaster(phiBlock_, gpio_, clock_, services_, NormalisedRevision());
  bool swapped = NormalisedRevision() >= 4;
  i2c_[0] = new CBridgeI2cMaster(swapped ? i2cBlockB_ : i2cBlockC_, services_);
  i2c_[1] = new CBridgeI2cMaster(swapped ? i2cBlockC_ : i2cBlockB_, services_);
  dispatcher_ = new CMsiDispatcher(msiBlock_, services_);
  bool complete = control_ && vip_[0] && vip_[1] && fgpi_[0] && fgpi_[1] && fgpi_[2] && fgpi_[3] && ai_[0] &&
                  ai_[1] && i2cBlockB_ && i2cBlockC_ && mmu_ && gpioBlock_ && greg_ && cgu_ && spiBlock_ &&
                  msiBlock_ && bam_ && phiBlock_ && clock_ && i2c_[0] && i2c_[1] && gpio_ && spi_ && phi_ &&
                  dispatcher_ && lock_;
  if (!complete) {
    status_ = Status::NotInitialised;
    return;
  }
  // A block that could not allocate one of its registers fails the bridge:
  // the units using that register would write into nothing while the bridge
  // reported success. The clock, bus masters, GPIO object and dispatcher keep
  // a status of their own instead, and a failed one refuses its later calls.
  bool blocksUsable = true;
  for (CRegisterBlockBase* block : std::initializer_list<CRegisterBlockBase*>{
           control_, vip_[0], vip_[1], fgpi_[0], fgpi_[1], fgpi_[2], fgpi_[3], ai_[0], ai_[1], i2cBlockB_,
           i2cBlockC_, mmu_, gpioBlock_, greg_, cgu_, spiBlock_, msiBlock_, bam_, phiBlock_})
    blocksUsable = blocksUsable && block->Status() == Status::Ok;
  if (!blocksUsable) {
    status_ = Status::NotInitialised;
    return;
  }
  // The units the driver programs start from reset.
  control_->Control().Write(22);
  msiBlock_->At(0xAFF0).Write(1);
  mmu_->At(0x9FF0).Write(1);
  bam_->At(0x8FF0).Write(1);
  // The board pins or the bus speed the device's boards expect.
  switch (deviceId_) {
    case 0x7160:
      i2c_[0]->SetSpeed(i2cSpeed);
      i2c_[1]->SetSpeed(i2cSpeed);
      break;
    case 0x7161:
    case 0x7162: {
      uint32_t pins = deviceId_ == 0x7161 ? 0x01000000 : 0x03000000;
      gpioBlock_->Direction().Write(~pins);
      gpioBlock_->Outputs().Write(0);
      delay_->Sleep(10);
      gpioBlock_->Outputs().Write(pins);
      break;
    }
    default:
      status_ = Status::NotInitialised;
      return;
  }
  // The MMU on before the channels write their page-table addresses.
  mmu_->At(0x9000).Write(20);
  BuildChannels();
}

// One object per channel; the video channels also take the next channel's
// MMU and BAM resources, so channels 1 and 4 have none. A channel object that
// cannot be allocated fails the bridge with 12; one that failed its own set-up
// (no pages, say) is kept and refuses its later calls.
void CBridgeDevice::BuildChannels() {
  for (uint32_t c = 0; c < kDmaChannels; ++c) {
    CDmaChannel* channel = nullptr;
    switch (c) {
      case 0:
      case 3:
        channel = new CVipVideoChannel(mmu_, bam_->Channel(c), bam_->Channel(c + 1), vip_[c / 3], c, c, greg_,
                                       clock_, services_, this);
        break;
      case 2:
      case 5:
        channel =
            new CVipVbiChannel(mmu_, bam_->Channel(c), vip_[c / 3], c, c, greg_, clock_, services_, this);
        break;
      case 6:
      case 7:
      case 8:
      case 9:
        channel =
            new CFgpiChannel(mmu_, bam_->Channel(c), fgpi_[c - 6], c, c, greg_, clock_, services_, this);
        break;
      case 10:
      case 11:
        channel = new CAudioInChannel(mmu_, bam_->Channel(c), ai_[c - 10], c, c, clock_, services_, this);
        break;
      default:
        continue;
    }
    if (!channel) {
      status_ = Status::NoMemory;
      return;
    }
    channels_[c] = channel;
  }
}

void CBridgeDevice::RaiseRevisionIfSupported() {
  if (deviceId_ != 0x7160 || revision_ >= 2 || !greg_) return;
  CMmioRegister& probe = greg_->At(0x12010);
  uint32_t kept = probe.Read();
  probe.Write(0x10000000);
  probe.Write(0x10000000);
  uint32_t readBack = probe.Read();
  probe.Write(kept);
  if (readBack != 0x10000000) return;
  revision_ = 2;
  Destroy(greg_);
  greg_ = new CGregBlock(bar_, NormalisedRevision());
}

CBridgeDevice::~CBridgeDevice() {
  status_ = Status::NotInitialised;
  // Ports and BAM stop before anything is freed: a port still running would
  // write through page tables whose pages go back to the pool below, and an
  // open stream's buffers belong to a pin. Open streams go while the
  // dispatcher they are registered with still exists.
  for (auto* channel : channels_)
    if (channel) channel->Halt();
  for (auto*& stream : streams_) Destroy(stream);
  Destroy(i2c_[0]);
  Destroy(i2cBlockB_);
  Destroy(i2c_[1]);
  Destroy(i2cBlockC_);
  Destroy(dispatcher_);
  Destroy(msiBlock_);
  for (auto*& channel : channels_) Destroy(channel);
  Destroy(control_);
  for (auto*& b : vip_) Destroy(b);
  for (auto*& b : fgpi_) Destroy(b);
  for (auto*& b : ai_) Destroy(b);
  Destroy(mmu_);
  Destroy(gpio_);
  Destroy(gpioBlock_);
  Destroy(greg_);
  Destroy(spi_);
  Destroy(spiBlock_);
  Destroy(bam_);
  Destroy(phi_);
  Destroy(phiBlock_);
  Destroy(clock_);
  Destroy(cgu_);
  Destroy(delay_);
  Destroy(lock_);
}

// --- ITmDevice ---------------------------------------------------------------------------

DrvStatus CBridgeDevice::CreateBusLayer(uint32_t bus, const uint8_t* descriptor, uint32_t kind,
                                        IRegisterDevice** out, tmDeviceCInterface* gateProvider) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!descriptor || !out || kind == 0) return Status::BadArgument;
  *out = nullptr;
  IRegisterDevice* handle = nullptr;
  DrvStatus handleStatus = Status::Ok;
  switch (bus) {
    case 0:
    case 1: {
      if (kind != 1) return Status::BadArgument;
      auto* device = new CBridgeI2cDevice(i2c_[bus], descriptor[0], gateProvider);
      if (device) handleStatus = device->Status();
      handle = device;
      break;
    }
    case 2: {
      auto* device = new CSpiDevice(spi_, descriptor, kind);
      if (device) handleStatus = device->Status();
      handle = device;
      break;
    }
    case 3: {
      if (kind != sizeof(PhiSlotDescriptor)) return Status::BadArgument;
      PhiSlotDescriptor slot;
      std::memcpy(&slot, descriptor, sizeof(slot));
      auto* device = new CPhiDevice(phi_, &slot);
      if (device) handleStatus = device->Status();
      handle = device;
      break;
    }
    default:
      return Status::NotSupported;
  }
  if (!handle) return Status::NoMemory;
  if (handleStatus != Status::Ok) {
    delete handle;
    return Status::NotInitialised;
  }
  *out = handle;
  return Status::Ok;
}

DrvStatus CBridgeDevice::GetRegisterAccess(IRegisterDevice** out) {
  if (!out || !bar_) return Status::NotInitialised;
  *out = bar_;
  return Status::Ok;
}

DrvStatus CBridgeDevice::CreateGpioLayer(IGpio** out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  *out = gpio_;
  return Status::Ok;
}

DrvStatus CBridgeDevice::DestroyGpioLayer(IGpio* gpio) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  return gpio ? Status::Ok : Status::BadArgument;
}

DrvStatus CBridgeDevice::Open(void*) {
  return status_ == Status::Ok ? Status::Ok : Status::NotInitialised;
}
DrvStatus CBridgeDevice::Close() {
  return status_ == Status::Ok ? Status::Ok : Status::NotInitialised;
}

DrvStatus CBridgeDevice::WriteBoardRegisters(const void* record, uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!record || length != 8) return Status::BadArgument;
  // The record sits in the board description at any byte offset.
  uint32_t words[2];
  std::memcpy(words, record, sizeof(words));
  greg_->At(0x12014).Write(words[1]);
  greg_->At(0x12010).Write(words[0]);
  return Status::Ok;
}

// --- Power ----------------------------------------------------------------------------------

void CBridgeDevice::Save() {
  clock_->EnableChannelClock(CBridgeClock::kAllChannels);
  greg_->Save();
  for (uint32_t c : kChannelPowerOrder)
    if (channels_[c]) channels_[c]->SetPowerState(2);
  phi_->SetPowerState(2);
  spi_->SetPowerState(2);
  gpio_->SetPowerState(2);
  clock_->SetPowerState(2);
  dispatcher_->SetPowerState(2);
}

void CBridgeDevice::Restore() {
  SetPciControlBits(false);
  control_->Control().Write(22);
  clock_->SetPowerState(1);
  gpio_->SetPowerState(1);
  for (auto* master : i2c_) master->Revive();
  phi_->SetPowerState(1);
  spi_->SetPowerState(1);
  mmu_->At(0x9FF0).Write(1);
  bam_->At(0x8FF0).Write(1);
  mmu_->At(0x9000).Write(20);
  greg_->Restore();
  dispatcher_->SetPowerState(1);
  for (uint32_t c : kChannelPowerOrder)
    if (channels_[c]) channels_[c]->SetPowerState(1);
}

DrvStatus CBridgeDevice::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  DrvStatus result = Status::Ok;
  switch (state) {
    case 0:
      if (powerState_ == 2 || powerState_ == 3) result = SetPowerState(1);
      powerState_ = 0;
      return result;
    case 1:
      if (powerState_ == 3) result = SetPowerState(2);
      if (powerState_ == 2) Restore();
      powerState_ = 1;
      return result;
    case 2:
      if (powerState_ == 0) result = SetPowerState(1);
      if (powerState_ == 1) Save();
      powerState_ = 2;
      return result;
    case 3:
      // From either powered state the registers are saved first: going to D3
      // from 1 without a save would bring back stale values on the way up.
      if (powerState_ == 0 || powerState_ == 1) result = SetPowerState(2);
      powerState_ = 3;
      return result;
    default:
      return Status::NotSupported;
  }
}

// --- The rest ---------------------------------------------------------------------------

DrvStatus CBridgeDevice::GetMsiDispatcher(CMsiDispatcher** out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out) return Status::BadArgument;
  *out = dispatcher_;
  return Status::Ok;
}

DrvStatus CBridgeDevice::OpenDmaStream(uint32_t channel, CDmaStream** out) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!out || channel >= kDmaChannels) return Status::BadArgument;
  if (!channels_[channel]) return Status::NotInitialised;
  CSpinLockGuard guard(lock_);
  if (removed_) return Status::DeviceGone;
  if (streams_[channel]) return Status::AlreadyOpen;
  // A stream that failed its own set-up (no lists, or a channel that takes
  // no stream) is handed out all the same: it refuses every later call, and
  // is closed like any other.
  auto* stream = new CDmaStream(channels_[channel], services_, dispatcher_);
  if (!stream) return Status::NoMemory;
  streams_[channel] = stream;
  *out = stream;
  return Status::Ok;
}

DrvStatus CBridgeDevice::CloseDmaStream(CDmaStream* stream) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!stream) return Status::BadArgument;
  bool held = false;
  {
    CSpinLockGuard guard(lock_);
    for (auto*& s : streams_) {
      if (s == stream) {
        s = nullptr;
        held = true;
      }
    }
  }
  if (!held) return Status::NotFound;
  // Deleted outside the lock: a stream still registered or running
  // unregisters and waits for the dispatcher's deferred calls first.
  delete stream;
  return Status::Ok;
}

CDmaChannel* CBridgeDevice::Channel(uint32_t channel) const {
  return channel < kDmaChannels ? channels_[channel] : nullptr;
}

void CBridgeDevice::MarkSurpriseRemoved() {
  for (auto* master : i2c_)
    if (master) master->MarkGone();
  // No slot completes any more: open streams give their buffers back at
  // their next deferred call (the core queues the DPC), and none opens. Under
  // the lock no stream can be closed meanwhile.
  if (lock_ == nullptr) return;
  CSpinLockGuard guard(lock_);
  removed_ = 1;
  for (CDmaStream* stream : streams_)
    if (stream) stream->MarkDeviceGone();
}

DrvStatus CBridgeDevice::GetInitStatus() {
  return status_;
}

DrvStatus CBridgeDevice::ReadGregRegister(uint32_t* out) {
  if (!greg_ || !out) return Status::BadArgument;
  *out = greg_->At(0x12000).Read();
  return Status::Ok;
}

DrvStatus CBridgeDevice::WriteGregRegister(uint32_t value) {
  if (!greg_) return Status::BadArgument;
  greg_->At(0x12000).Write(value);
  return Status::Ok;
}

DrvStatus CBridgeDevice::GetInterfaceVersion() {
  return status_ == Status::Ok ? kInterfaceVersion : Status::NotInitialised;
}

bool CBridgeDevice::ReadConfig(uint32_t offset, uint32_t* value) {
  return pciConfig_->Read(reinterpret_cast<const uint8_t*>(&offset), 4, reinterpret_cast<uint8_t*>(value),
                          4) == Status::Ok;
}

void CBridgeDevice::WriteConfig(uint32_t offset, uint32_t value) {
  pciConfig_->Write(reinterpret_cast<const uint8_t*>(&offset), 4, reinterpret_cast<const uint8_t*>(&value),
                    4);
}

void CBridgeDevice::SetPciControlBits(bool on) {
  if (NormalisedRevision() != 0 || !pciConfig_) return;
  uint32_t command = 0;
  if (ReadConfig(4, &command)) WriteConfig(4, on ? command | 0x100 : command & ~0x100u);
  uint32_t control = 0;
  if (ReadConfig(0x58, &control)) WriteConfig(0x58, control & ~2u);
}
