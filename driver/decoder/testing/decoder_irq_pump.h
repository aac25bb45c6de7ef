// Test stand-in for the driver core's decoder interrupt worker: a handler on
// the decoder's bridge GPIO vector signals an event from the DPC, and a system
// thread calls the event table's HandleEvent(0) at PASSIVE_LEVEL, again for
// as long as the pin still shows the decoder's output active (an edge that
// came while it was servicing would otherwise be lost).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/bridge/msi_dispatcher.h"
#include "driver/os/decoder_interfaces.h"
#include "platform/kernel/kernel.h"

class DecoderIrqPump : public IMsiHandler {
 public:
  static constexpr uint32_t kMaxServicesPerWake = 16;

  DecoderIrqPump(CMsiDispatcher* dispatcher, IGpio* gpio, uint32_t pin, tmDecoderEventCInterface* events);
  ~DecoderIrqPump() override;
  DecoderIrqPump(const DecoderIrqPump&) = delete;
  DecoderIrqPump& operator=(const DecoderIrqPump&) = delete;

  // Registers for the pin's vector (falling edge) and starts the thread.
  bool Start();
  // Unregisters and joins the thread.
  void Stop();

  uint32_t Services() const { return services_.load(); }
  uint32_t Wakes() const { return wakes_.load(); }

  DrvStatus OnInterrupt() override { return 0; }
  DrvStatus OnDeferred() override;

 private:
  static void ThreadMain(PVOID context);
  bool PinActive();

  CMsiDispatcher* dispatcher_;
  IGpio* gpio_;
  uint32_t pin_;
  tmDecoderEventCInterface* events_;
  KEVENT interrupt_;
  KEVENT stop_;
  PKTHREAD thread_ = nullptr;
  bool registered_ = false;
  std::atomic<uint32_t> services_{0}, wakes_{0};
};
