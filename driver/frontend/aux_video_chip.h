// Chips that follow the A/V decoder through its event subscriptions, and the
// auxiliary video chip: an I2C chip with a reset line on a board GPIO pin
// that is reprogrammed whenever the decoder changes its video input (event
// 67) or detects another video standard (event 1).
//
// The decoder delivers its events on the thread that raised them: an input
// change on the thread of the caller that set the input, a standard change
// from its interrupt worker, so two OnEvent calls may run at once (and
// SetState on a streaming thread beside them). Each reads the decoder
// outside the chip's lock and reprograms the chip inside it, so two
// reprogrammings never interleave on the chip (and no call into the decoder
// is made under the lock, which the decoder's own delivery may be waiting
// for).
#pragma once

#include <cstdint>

#include "driver/frontend/encoder_chip.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class COsServices;
class COsDelay;
class CChipLock;

// A chip object that subscribes to decoder events; device start attaches it
// to the front end's decoder tables, device stop detaches it. Unlike the
// driver's other classes its deleting destructor comes last in the table,
// after GetStatus.
class IDecoderEventClient : public CPoolObject {
 public:
  virtual DrvStatus GetState(uint32_t* out) {
    if (out == nullptr) return Status::BadArgument;
    *out = state_;
    return Status::Ok;
  }
  virtual DrvStatus SetState(uint32_t value) {
    state_ = value;
    return Status::NotSupported;
  }
  virtual DrvStatus GetPropertyInfo(uint32_t, uint32_t, EncoderParameterInfo*) {
    return Status::NotSupported;
  }
  virtual DrvStatus GetProperty(uint32_t, uint32_t, uint32_t*) { return Status::NotSupported; }
  virtual DrvStatus SetProperty(uint32_t, uint32_t, const uint32_t*) { return Status::NotSupported; }
  // Keeps a copy of the decoder's tables; 9 for none, 14 while one is held.
  virtual DrvStatus Attach(const tmDecoderInterfaces* configuration) {
    if (configuration == nullptr) return Status::BadArgument;
    if (Holds()) return Status::ListsNotEmpty;
    configuration_ = *configuration;
    return Status::Ok;
  }
  virtual DrvStatus Detach() {
    configuration_ = tmDecoderInterfaces{};
    return Status::Ok;
  }
  virtual void OnEvent(uint32_t, void*, uint32_t) {}
  virtual DrvStatus GetStatus() { return status_; }
  virtual ~IDecoderEventClient() { status_ = Status::NotInitialised; }

 protected:
  bool Holds() const {
    return configuration_.Device != nullptr || configuration_.Event != nullptr ||
           configuration_.Audio != nullptr || configuration_.Video != nullptr ||
           configuration_.Rc != nullptr || configuration_.Registry != nullptr;
  }

  uint32_t state_ = 0;
  DrvStatus status_ = Status::Ok;
  tmDecoderInterfaces configuration_{};
};

class CAuxVideoChip : public IDecoderEventClient {
 public:
  // Register blocks of the chip (one-byte sub-addresses).
  static constexpr uint8_t kRegMode = 0x40;    // 6 bytes
  static constexpr uint8_t kRegInput = 0x48;   // 16 bytes, by decoder input
  static constexpr uint8_t kRegClock = 0x60;   // 2 bytes
  static constexpr uint8_t kRegOutput = 0x72;  // 1 byte
  static constexpr uint32_t kResetStepMs = 10;
  static constexpr uint32_t kNoPinFrom = 32;

  // The chip's register access, the board GPIO and the component's
  // configuration bytes (byte 0: reset pin in bits 0-6, its active level in
  // bit 7) must all be present, else the status is 17.
  CAuxVideoChip(COsServices* os, IRegisterDevice* registers, IGpio* gpio, uint32_t configLength,
                const uint8_t* config);
  ~CAuxVideoChip() override;

  DrvStatus SetState(uint32_t value) override;
  DrvStatus GetPropertyInfo(uint32_t id, uint32_t size, EncoderParameterInfo* out) override;
  DrvStatus GetProperty(uint32_t id, uint32_t size, uint32_t* out) override;
  DrvStatus SetProperty(uint32_t id, uint32_t size, const uint32_t* in) override;
  DrvStatus Attach(const tmDecoderInterfaces* configuration) override;
  DrvStatus Detach() override;
  void OnEvent(uint32_t event, void* context, uint32_t parameter) override;

  uint32_t Input() const { return input_; }
  uint8_t StandardFlag() const { return standardFlag_; }
  bool Subscribed() const { return standardHandle_ != nullptr || inputHandle_ != nullptr; }

 private:
  DrvStatus ReadInput();
  DrvStatus ReadStandard();
  DrvStatus ResetPulse();
  DrvStatus Reprogram();
  // Reprograms under the chip's lock.
  DrvStatus ReprogramLocked();
  void Unsubscribe();
  static void EventCallback(uint32_t eventId, void* user, uint8_t eventClass,
                            tmDecoderEventSubscription* subscription);

  uint32_t input_ = 1;
  COsServices* os_ = nullptr;
  IRegisterDevice* registers_ = nullptr;
  IGpio* gpio_ = nullptr;
  tmDecoderEventCInterface* eventInterface_ = nullptr;
  tmDecoderVideoCInterface* videoInterface_ = nullptr;
  tmDecoderEventSubscription* standardHandle_ = nullptr;
  tmDecoderEventSubscription* inputHandle_ = nullptr;
  uint32_t property1_ = 0;
  uint32_t resetPin_ = 0xFF;
  uint8_t resetLevel_ = 0;
  uint8_t standardFlag_ = 0;
  COsDelay* delay_ = nullptr;
  CChipLock* lock_ = nullptr;
};

// Makes the chip (null only when no memory is left); bring-up drops it when
// GetStatus answers non-zero.
IDecoderEventClient* CreateAuxVideoChip(COsServices* os, IRegisterDevice* registers, IGpio* gpio,
                                        uint32_t configLength, const uint8_t* config);
