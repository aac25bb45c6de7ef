// The seam between the proxy's graph side and the kernel-streaming client.
// The two sides build on headers that cannot meet in one translation unit
// (the user-mode platform's and the kernel's), so only plain types cross
// here: GUIDs as 16 bytes, status codes as NTSTATUS values, formats as the
// bytes of their format blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ksproxy {

using Guid16 = std::array<uint8_t, 16>;

// NTSTATUS values the graph side looks at.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusTimeout = 0x00000102;
inline constexpr int32_t kStatusNotFound = static_cast<int32_t>(0xC0000225);
inline constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);
// The driver completes frames with this once its device has left the bus.
inline constexpr int32_t kStatusDeviceRemoved = static_cast<int32_t>(0xC00002B6);
inline constexpr int32_t kStatusNotSupported = static_cast<int32_t>(0xC00000BB);

// Pin states, in the order a pin walks them.
enum class KsState : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

// One format a pin offers, from one of its data ranges: the media type's
// GUIDs and its format block (a video info header, a wave format, a VBI info
// header; none for streams such as MPEG).
struct KsFormat {
  Guid16 major{};
  Guid16 sub{};
  Guid16 specifier{};
  uint32_t sampleSize = 0;
  bool fixedSize = false;
  bool temporalCompression = false;
  std::vector<uint8_t> block;
  // An audio range's limits: the block is its widest PCM format, and any
  // PCM format within them is one of the range's too.
  struct AudioLimits {
    uint32_t maxChannels = 0;
    uint32_t minBits = 0, maxBits = 0;
    uint32_t minRate = 0, maxRate = 0;
  };
  std::optional<AudioLimits> audio;
};

// A pin type of the driver filter, from its pin property set.
struct KsPinType {
  uint32_t id = 0;
  bool output = false;
  uint32_t possibleInstances = 0;
  Guid16 category{};
  std::u16string name;
  std::vector<KsFormat> formats;
};

// What a stream header said about a frame.
struct KsFrameInfo {
  uint32_t dataUsed = 0;
  bool timeValid = false;
  bool durationValid = false;
  bool discontinuity = false;
  bool splicePoint = false;
  bool preroll = false;
  bool endOfStream = false;
  int64_t start = 0;     // 100 ns units
  int64_t duration = 0;  // 100 ns units
  uint32_t typeSpecificFlags = 0;
  bool hasFrameInfo = false;  // the video or VBI extended header was there
  uint32_t frameFlags = 0;
  int64_t pictureNumber = 0;
};

// A property request's answer.
struct KsAnswer {
  int32_t status = -1;
  uint32_t information = 0;
  std::vector<uint8_t> bytes;
};

// Property requests on a filter or pin: the KSIDENTIFIER set and id, `extra`
// after it (a node id, a pin id, a property's instance data), `dataLength`
// bytes of data filled from `dataIn`.
class KsLinkObject {
 public:
  virtual ~KsLinkObject() = default;
  virtual KsAnswer Property(const Guid16& set, uint32_t id, uint32_t flags, std::span<const uint8_t> extra,
                            uint32_t dataLength, std::span<const uint8_t> dataIn) = 0;
};

// A kernel pin instance. Thread-safe: the graph changes its state while the
// pin's streaming thread reads or writes frames.
class KsLinkPin : public KsLinkObject {
 public:
  // One step of the state walk.
  virtual int32_t SetState(KsState state) = 0;
  virtual KsState State() const = 0;

  // Output pins: queues every free read frame (up to `count` of `bytes`
  // each, made on first use).
  virtual int32_t QueueReads(uint32_t count, uint32_t bytes) = 0;
  // The oldest frame the kernel filled, copied to `dest` (at most `capacity`
  // bytes; `info` says how many it holds) and queued again. kStatusTimeout
  // when none came within `timeoutMs`; a cancelled frame is kept for the
  // next QueueReads and answers kStatusCancelled.
  virtual int32_t Read(uint8_t* dest, uint32_t capacity, KsFrameInfo* info, uint32_t timeoutMs) = 0;
  // Output pins: frames the kernel filled that wait to be read (the driver
  // has the rest of the queued ones to fill). Only meaningful to a caller
  // holding the simulated CPU, which alone changes the count.
  virtual uint32_t FramesWaiting() const { return 0; }

  // Input pins: writes `data` as one frame (a free frame, or the first one
  // back within `timeoutMs`).
  virtual int32_t Write(std::span<const uint8_t> data, uint32_t timeoutMs) = 0;
  // The same with the sample's times and flags in the frame's header
  // (`info.dataUsed` is ignored: the data's length is written).
  virtual int32_t WriteFrame(std::span<const uint8_t> data, const KsFrameInfo& info, uint32_t timeoutMs) {
    (void)info;
    return Write(data, timeoutMs);
  }

  // Gives the kernel pin a master clock (the kernel's, standing for the
  // graph's) or takes it away.
  virtual int32_t AssignClock(bool assign) {
    (void)assign;
    return kStatusNotSupported;
  }
};

// A driver filter opened through the client.
class KsLinkFilter : public KsLinkObject {
 public:
  virtual const std::vector<KsPinType>& PinTypes() const = 0;
  // Creates an instance of pin type `pinId` with `format`; null with
  // *status set when the driver refuses it.
  virtual std::unique_ptr<KsLinkPin> CreatePin(uint32_t pinId, const KsFormat& format, int32_t* status) = 0;
};

}  // namespace ksproxy
