// IQuorMceSyncControl: the timing interface the multiplexer publishes and the
// video and audio encoders call (the multiplexer's engine, CMceMultiplexer,
// holds the clock behind it).
#pragma once

#include "filters/common/com_base.h"
#include "filters/common/mce_sync.h"

// {A67A9175-9C90-491E-8C19-638912B6F8FC}
inline constexpr IID IID_IQuorMceSyncControl = {
    0xA67A9175, 0x9C90, 0x491E, {0x8C, 0x19, 0x63, 0x89, 0x12, 0xB6, 0xF8, 0xFC}};

// Slots 3, 4 and 5 after IUnknown's three.
struct IQuorMceSyncControl : public IUnknown {
  // streamType MCESYNC_VIDEO: rate = frames per second x 100; MCESYNC_AUDIO:
  // rate = samples per second. S_FALSE for a zero rate or bit rate.
  virtual HRESULT SetStreamInfo(LONG streamType, LONG rate, LONG bitRate) = 0;

  // One report per coded picture (count 1, frameType 1 I, 2 P, 3 B) or per
  // PCM buffer (count = sample frames, frameType 0). S_FALSE means refused:
  // the audio encoder discards that PCM.
  virtual HRESULT AddTimeStamp(LONG streamType, LONG count, REFERENCE_TIME startTime, LONG frameType) = 0;

  // result[0]: 1152-sample frames to encode now; result[1]: the correction
  // word (MceSyncUnpackCorrection), or 0.
  virtual HRESULT QuerySync(LONG streamType, LONG* result) = 0;

 protected:
  ~IQuorMceSyncControl() = default;
};
