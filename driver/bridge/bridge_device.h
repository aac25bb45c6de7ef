// The driver's object for the SAA7160/7161/7162 PCIe bridge. It builds and
// owns every register block, the clock control, the bus masters, the GPIO
// object and the interrupt dispatcher; everything above it reaches the card
// only through its operations: bus handles (I2C buses 0 and 1, SPI bus 2,
// parallel host interface bus 3), the GPIO object, the register accessor,
// the dispatcher, DMA streams over its twelve DMA channels, power
// transitions and the general register.
#pragma once

#include <cstdint>

#include "driver/bridge/bridge_clock.h"
#include "driver/bridge/bridge_gpio.h"
#include "driver/bridge/bridge_i2c.h"
#include "driver/bridge/bridge_phi.h"
#include "driver/bridge/bridge_spi.h"
#include "driver/bridge/msi_dispatcher.h"
#include "driver/bridge/register_blocks.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"

class IDmaChannel;
class CDmaChannel;
class CDmaStream;

// What the bridge needs of the card's PCI identity.
struct BridgePciIdentity {
  uint32_t deviceId;
  uint32_t revision;
};

class CBridgeDevice : public ITmDevice, public CPoolObject {
 public:
  static constexpr uint32_t kDmaChannels = 12;
  static constexpr uint32_t kInterfaceVersion = 4;

  // Never fails by exception: the caller reads GetInitStatus and deletes the
  // object unless it is 0.
  CBridgeDevice(const BridgePciIdentity* identity, COsServices* services, IRegisterDevice* bar,
                IRegisterDevice* pciConfig, uint32_t i2cSpeed);
  ~CBridgeDevice() override;
  CBridgeDevice(const CBridgeDevice&) = delete;
  CBridgeDevice& operator=(const CBridgeDevice&) = delete;

  // ITmDevice.
  DrvStatus CreateBusLayer(uint32_t bus, const uint8_t* descriptor, uint32_t kind, IRegisterDevice** out,
                           tmDeviceCInterface* gateProvider) override;
  DrvStatus GetRegisterAccess(IRegisterDevice** out) override;
  DrvStatus CreateGpioLayer(IGpio** out) override;
  DrvStatus DestroyGpioLayer(IGpio* gpio) override;
  DrvStatus Open(void* argument) override;
  DrvStatus Close() override;
  // Device power state 0 (D0) .. 3 (D3).
  DrvStatus SetPowerState(uint32_t state) override;
  // Record {u32 a, u32 b}: 0x12014 := b, then 0x12010 := a.
  DrvStatus WriteBoardRegisters(const void* record, uint32_t length) override;

  virtual DrvStatus GetMsiDispatcher(CMsiDispatcher** out);
  // A stream over the channel, the bridge's until CloseDmaStream: 9 bad
  // argument, 17 no channel object there, 13 one is open already, 12 no memory.
  virtual DrvStatus OpenDmaStream(uint32_t channel, CDmaStream** out);
  // Deletes an open stream (10 when the bridge does not hold it).
  virtual DrvStatus CloseDmaStream(CDmaStream* stream);
  // Every later I2C transfer fails with 11 without touching the bus.
  virtual void MarkSurpriseRemoved();
  virtual DrvStatus GetInitStatus();
  virtual DrvStatus ReadGregRegister(uint32_t* out);
  virtual DrvStatus WriteGregRegister(uint32_t value);
  virtual DrvStatus GetInterfaceVersion();

  // Bus-master and parity control in PCI configuration space, on bridges of
  // revision 0 and 1 only.
  void SetPciControlBits(bool on);

  uint32_t DeviceId() const { return deviceId_; }
  uint32_t Revision() const { return revision_; }
  // The revision the general registers and the PHI master work with: the
  // revision when above 1, else 0.
  uint32_t NormalisedRevision() const { return revision_ > 1 ? revision_ : 0; }
  uint32_t PowerState() const { return powerState_; }
  CBridgeI2cMaster* I2cMaster(uint32_t bus) const { return bus < 2 ? i2c_[bus] : nullptr; }
  CBridgeClock* Clock() const { return clock_; }
  CBridgeGpio* Gpio() const { return gpio_; }
  CGregBlock* Greg() const { return greg_; }
  CBridgeSpiMaster* SpiMaster() const { return spi_; }
  CBridgePhiMaster* PhiMaster() const { return phi_; }
  CDmaChannel* Channel(uint32_t channel) const;
  CMmuBlock* Mmu() const { return mmu_; }
  CBamBlock* Bam() const { return bam_; }

 private:
  void Construct(const BridgePciIdentity* identity, uint32_t i2cSpeed);
  void RaiseRevisionIfSupported();
  void BuildChannels();
  void Save();
  void Restore();
  bool ReadConfig(uint32_t offset, uint32_t* value);
  void WriteConfig(uint32_t offset, uint32_t value);

  CControlBlock* control_ = nullptr;
  CVipBlock* vip_[2] = {};
  CFgpiBlock* fgpi_[4] = {};
  CAiBlock* ai_[2] = {};
  CI2cBlock* i2cBlockB_ = nullptr;  // 0xB000
  CI2cBlock* i2cBlockC_ = nullptr;  // 0xC000
  CMmuBlock* mmu_ = nullptr;
  CGpioBlock* gpioBlock_ = nullptr;
  CGregBlock* greg_ = nullptr;
  CCguBlock* cgu_ = nullptr;
  CSpiBlock* spiBlock_ = nullptr;
  CMsiBlock* msiBlock_ = nullptr;
  CBamBlock* bam_ = nullptr;
  CPhiBlock* phiBlock_ = nullptr;
  CBridgeClock* clock_ = nullptr;
  CBridgeI2cMaster* i2c_[2] = {};
  CBridgeGpio* gpio_ = nullptr;
  CBridgeSpiMaster* spi_ = nullptr;
  CBridgePhiMaster* phi_ = nullptr;
  CDmaChannel* channels_[kDmaChannels] = {};
  CDmaStream* streams_[kDmaChannels] = {};
  DrvStatus status_ = Status::Ok;
  uint32_t deviceId_ = 0;
  uint32_t revision_ = 0;
  IRegisterDevice* bar_ = nullptr;
  COsServices* services_ = nullptr;
  CMsiDispatcher* dispatcher_ = nullptr;
  uint32_t powerState_ = 0;
  COsDelay* delay_ = nullptr;
  IRegisterDevice* pciConfig_ = nullptr;
  COsSpinLock* lock_ = nullptr;
  uint32_t removed_ = 0;  // the card left the bus: no stream opens (under lock_)
};
