// The transport-stream capture filter of a digital front end: the BDA
// receiver component the network provider connects behind the front end's
// BDA tuner filter (its input pin shares the tuner output's medium and moves
// no data), with one output pin that captures the front end's transport
// stream in place through a DMA stream on the bridge's transport-stream
// channel, 698 packets of 188 bytes to a frame.
#pragma once

#include <cstdint>

#include "driver/bridge/dma_types.h"
#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

// The filter's context; it keeps no settings record.
class CDigitalCaptureFilter : public CFilterContextBase {};

// The output pin's context.
class CTransportPin : public CCapturePinBase, public INotifySink {
 public:
  static constexpr uint32_t kPacketBytes = 188;
  static constexpr uint32_t kPacketsPerFrame = 698;
  static constexpr uint32_t kFrameBytes = kPacketBytes * kPacketsPerFrame;  // 131,224
  static constexpr uint32_t kFramesOutstanding = 50;
  static constexpr int64_t kNoClock = -1;

  CTransportPin() : CCapturePinBase(PinKind::TransportStream) {}
  // Forgets the stream (closing it is Stop's); the base releases the rest.
  ~CTransportPin() override;

  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t inTransitionFlag) override;
  NTSTATUS Pause(uint32_t inTransitionFlag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;

  // The stream's completion call (DISPATCH_LEVEL): every completed frame
  // goes back to kernel streaming with its length and times.
  void Notify() override;

  CDigitalCaptureFilter* filter = nullptr;
  uint32_t lastDropped = 0;
  int64_t previousTime = 0;
  int64_t lastDuration = kNoClock;
  // 1 from a configured stream until Stop takes it down; Process hands the
  // stream frames only while it reads 1 under the pin lock.
  uint32_t accepting = 0;

 private:
  // Gives every buffer the stream hands back empty to kernel streaming.
  DrvStatus Drain();
  // Switches the front end's transport-stream output; PASSIVE_LEVEL, since
  // the module talks I2C and may sleep. The module's answer.
  DrvStatus SwitchTransportOutput(uint32_t on);
};

// The allocator framing the output pin asks for.
NTSTATUS DigitalCaptureGetAllocatorFraming(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The descriptor the capture factory copies per card and front end.
extern const KSFILTER_DESCRIPTOR kDigitalCaptureFilterDescriptor;
