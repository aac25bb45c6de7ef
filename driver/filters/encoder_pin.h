// The encoder filters' streaming output pin. It receives the encoder chip's
// output through the front end's encoder DMA channel, stamps each buffer
// with the pin clock and hands it downstream; program-stream buffers first
// pass the chip's ProcessBuffer on the pin's own thread. The chip is started
// only once more than five buffers wait on the DMA stream.
#pragma once

#include <cstdint>

#include "driver/filters/encoder_filter.h"
#include "driver/filters/ks_framework.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/os/pool_array.h"
#include "platform/ks/ks.h"

class CEncoderPin : public CCapturePinBase, public INotifySink {
 public:
  // Buffers queued on the DMA stream before the chip is started.
  static constexpr uint32_t kBuffersBeforeStart = 6;
  static constexpr uint32_t kMaxOutstanding = 64;
  // Waits of the chip's start and stop.
  static constexpr uint32_t kStartSettleMs = 30;
  static constexpr uint32_t kStopSettleMs = 10;
  // Close's wait for the post-processing thread to leave once its loop
  // said it is done.
  static constexpr uint32_t kThreadEndWaitMs = 200;
  // Notify's answer for a completed buffer without stream pointer.
  static constexpr uint32_t kNoStreamPointer = 17;

  CEncoderPin() : CCapturePinBase(PinKind::EncoderOutput) {}
  // The thread has ended by now (Close); releases what Close did not, a
  // stream still open included.
  ~CEncoderPin() override;

  NTSTATUS Initialize(PKSPIN ksPin, PIRP irp) override;
  NTSTATUS Close(PIRP irp) override;
  NTSTATUS Acquire() override;
  NTSTATUS Run(uint32_t flag) override;
  NTSTATUS Pause(uint32_t flag) override;
  NTSTATUS Stop() override;
  NTSTATUS Process() override;

  // The DMA stream's completion call (DISPATCH_LEVEL): every buffer
  // completed by now.
  void Notify() override;
  // What the last Notify returned: 0, or kNoStreamPointer.
  uint32_t lastNotifyResult = 0;

  // The transfer layout of a stream kind: false for an unknown kind.
  static bool LayoutFor(uint32_t kind, DmaChannelFormat* channel, uint32_t* bytes);

  uint32_t LastDiscontinuity() const { return counters[0]; }
  uint32_t QueuedForProcessing() const { return queue.Count(); }
  bool ThreadStarted() const { return threadStarted; }

  uint32_t streamKind = EncoderStreamKind::Unknown;
  uint32_t submittedCount = 0;
  uint32_t runPending = 0;
  // Set while a format replay walks the hardware through the states under a
  // pin whose kernel-streaming state stays where it was.
  uint32_t replaying = 0;
  uint32_t completedCount = 0;
  EncoderBufferRecord postRecord = {};
  IEncoderChip* encoder = nullptr;
  CEncoderFilter* filterContext = nullptr;
  COsThread* thread = nullptr;
  COsEvent* wakeEvent = nullptr;
  COsEvent* doneEvent = nullptr;
  COsDelay* delay = nullptr;
  uint32_t stopRequest = 0;
  uint32_t flushRequest = 0;
  // Buffers waiting for post-processing, oldest first. It grows with the
  // backlog: a thread that falls behind still gets every buffer.
  CPoolArray<PKSSTREAM_POINTER> queue;
  bool threadStarted = false;
  // 1 from a configured stream until Stop takes it down; Process hands the
  // stream buffers only while it reads 1 under the pin lock.
  uint32_t accepting = 0;

 private:
  static void PostProcessingLoop(PVOID context);
  bool Enqueue(PKSSTREAM_POINTER streamPointer);
  PKSSTREAM_POINTER Dequeue();
  // A completed buffer downstream (or, for the program stream, to the
  // post-processing queue).
  void HandOn(PKSSTREAM_POINTER streamPointer, const DmaBufferDescriptor& descriptor);
  // Passes the oldest queued buffer through the chip and sends it down;
  // false when none waits.
  bool PostProcessOne();
  // Sends every queued buffer down unprocessed, in order, with no data;
  // `locked` takes the pin lock.
  void Flush(bool locked);
  // Completes every buffer the stopped DMA stream handed back. Pause counts
  // them and ends at a descriptor without stream pointer (17); Stop skips
  // such descriptors.
  NTSTATUS Drain(bool counting);
  void ReleaseSparePage();
  // Stops the stream, gives back every buffer it holds, releases and closes
  // it (stream := none); the bridge's answer to the close.
  DrvStatus ReleaseStream();
  CVideoDecoderAdapter* VideoAdapter();
};

// Pin dispatch.
NTSTATUS EncoderPinCreate(PKSPIN pin, PIRP irp);
NTSTATUS EncoderPinIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                             PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);
NTSTATUS EncoderPinSetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                 const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);

// Frame sizes and the smallest connection formats by subformat.
inline constexpr uint32_t kEncoderTsFrameBytes = 58656;  // 312 packets of 188
inline constexpr uint32_t kEncoderPsFrameBytes = 32768;
inline constexpr uint32_t kEncoderAesFrameBytes = 8192;
inline constexpr uint32_t kEncoderVesFrameBytes = 32768;
inline constexpr uint32_t kEncoderStreamFormatBytes = 88;
inline constexpr uint32_t kEncoderAudioFormatBytes = 104;
inline constexpr uint32_t kEncoderVideoFormatBytes = 344;
