// Services the A/V decoder's interrupt. The decoder signals on a bridge GPIO
// pin; its handler on that vector only wakes a system thread, which runs the
// decoder event table's HandleEvent at PASSIVE_LEVEL (all decoder register
// access is I2C) and then re-arms the pin.
#pragma once

#include <cstdint>

#include "driver/bridge/msi_dispatcher.h"
#include "driver/os/decoder_interfaces.h"
#include "driver/os/device_access.h"
#include "driver/os/os_services.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class CDecoderIrqWorker : public CPoolObject, public IMsiHandler {
 public:
  // Services in a row that end with the line still held before the thread
  // waits between services, and that wait.
  static constexpr uint32_t kHeldLineServices = 8;
  static constexpr uint32_t kHeldLinePauseMs = 10;

  // vector: 33..48 (bridge GPIO pin + 33); option: the vector's trigger mode
  // for the dispatcher. Status 17 when an argument is missing or an OS
  // object cannot be made.
  CDecoderIrqWorker(uint32_t vector, uint32_t bridgeRevision, uint32_t option, CMsiDispatcher* dispatcher,
                    tmDecoderEventCInterface* events, IGpio* gpio, COsServices* services);
  // Stops the worker when it runs.
  ~CDecoderIrqWorker() override;
  CDecoderIrqWorker(const CDecoderIrqWorker&) = delete;
  CDecoderIrqWorker& operator=(const CDecoderIrqWorker&) = delete;

  // Re-arms the pin, registers for the vector and starts the thread.
  DrvStatus Start();
  // Unregisters and ends the thread; returns once it no longer runs.
  DrvStatus Stop();

  // IMsiHandler.
  DrvStatus OnInterrupt() override;
  DrvStatus OnDeferred() override;

  DrvStatus Status() const { return status_; }
  bool Running() const { return running_ != 0; }
  bool Registered() const { return registered_ != 0; }
  uint32_t Vector() const { return vector_; }

 private:
  static void ThreadRoutine(void* context);
  void Run();
  void RearmPin();
  // The decoder still pulls its (active-low) line.
  bool LineHeld();

  tmDecoderEventCInterface* events_ = nullptr;
  COsThread* thread_ = nullptr;
  COsSpinLock* lock_ = nullptr;
  COsEvent* interruptEvent_ = nullptr;
  COsEvent* exitEvent_ = nullptr;
  IGpio* gpio_ = nullptr;
  uint32_t vector_ = 0;
  uint32_t bridgeRevision_ = 0;
  volatile uint32_t running_ = 0;
  volatile uint32_t stopping_ = 0;
  uint32_t eventPending_ = 0;
  uint32_t option_ = 0;
  DrvStatus status_ = Status::NotInitialised;
  uint8_t registered_ = 0;
  CMsiDispatcher* dispatcher_ = nullptr;
  COsServices* services_ = nullptr;
  COsDelay* delay_ = nullptr;
  uint32_t heldServices_ = 0;
};
