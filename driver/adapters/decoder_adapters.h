// The driver's face of the decoder's video and audio tables: the filters and
// the analog front-end chip driver call these adapters, which check their
// state, validate and translate the driver's values into the table's and
// forward each call to one table entry. Results are the decoder layer's
// codes: 0, 9 an argument outside the accepted set, 19 an unsupported value
// or kind, 40 a missing output pointer, else the table entry's own result.
#pragma once

#include <cstdint>

#include "driver/os/decoder_interfaces.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

// The range record the adapters give out (the encoder-parameter layout):
// kind 1 range, 2 list, 4 flag set; the current value is always -1 here.
struct DecoderRangeRecord {
  uint32_t kind;
  uint32_t untouched;
  uint32_t first;   // minimum, the list's low half, or the flags
  uint32_t second;  // maximum, or the list's high half
  uint32_t stepOrCount;
  uint32_t current;
  uint32_t defaultValue;
  uint32_t padding;  // the record is 32 bytes, like the encoder's
};
static_assert(sizeof(DecoderRangeRecord) == 32);

// The driver's output-format record; its first 52 bytes are the decoder's.
struct VideoOutputFormat {
  int32_t x0, y0, x1, y1;
  uint16_t outputLines;
  uint16_t outputPixels;
  uint32_t fieldModeEnable;
  uint32_t secondWindowEnable;
  uint32_t scalingOn;
  int32_t secondX0, secondY0, secondX1, secondY1;
  uint16_t secondOutputPixels;
  uint32_t reserved;
};
static_assert(sizeof(VideoOutputFormat) == 56);

// Converts the decoder's six-word range record (kinds 1, 2, 4) into the
// driver's; another kind answers 19 and writes nothing.
DrvStatus ConvertDecoderRange(const tmDecoderHalCstRange& from, DecoderRangeRecord* to);

// Picture settings of GetSetting / SetSetting.
enum VideoSetting : uint32_t {
  kVideoBrightness = 0,
  kVideoSaturation = 1,
  kVideoContrast = 2,
  kVideoHue = 3,
  kVideoSharpness = 4,
  kVideoLineInfo = 5,
  kVideoLastBlank = 6,
  kVideoFieldInfo = 7,
};

class CVideoDecoderAdapter : public CPoolObject {
 public:
  explicit CVideoDecoderAdapter(tmDecoderVideoCInterface* table);
  // Clears the table pointer; status 17.
  virtual ~CVideoDecoderAdapter();
  CVideoDecoderAdapter(const CVideoDecoderAdapter&) = delete;
  CVideoDecoderAdapter& operator=(const CVideoDecoderAdapter&) = delete;

  virtual DrvStatus SetOutputMode(uint32_t mode);
  virtual DrvStatus GetStandard(uint32_t* standard);
  virtual DrvStatus SetStandard(uint32_t standard);
  virtual DrvStatus GetStatus(uint32_t* status, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetInput(uint32_t* input);
  virtual DrvStatus SetInput(uint32_t input);
  virtual DrvStatus EnableOutput(uint32_t port, uint32_t enable, uint32_t unused);
  virtual DrvStatus SetOutputFormat(uint32_t port, uint32_t kind, const VideoOutputFormat* format);
  virtual DrvStatus Blank(uint32_t value, uint32_t kind);
  virtual DrvStatus SetAutoBlank(uint32_t on, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetSettingRange(uint32_t setting, DecoderRangeRecord* range);
  virtual DrvStatus GetSetting(uint32_t what, uint32_t* out);
  virtual DrvStatus SetSetting(uint32_t what, uint32_t value);
  virtual DrvStatus ReadVbiField(uint32_t selector, uint32_t* out);
  virtual DrvStatus AccessVbiField(uint32_t write, uint32_t index, uint32_t* data);
  virtual DrvStatus SetScalerOffsets(uint32_t value, uint32_t unused);
  virtual DrvStatus GetRegisterBlock(uint32_t write, uint32_t id, uint32_t* value);

  DrvStatus Status() const { return status_; }
  uint32_t LastBlank() const { return lastBlank_; }

 private:
  DrvStatus status_;
  tmDecoderVideoCInterface* table_;
  uint32_t lastBlank_ = 0;
};

// GetValue / SetValue selectors.
enum AudioValue : uint32_t {
  kAudioVolume = 0,
  kAudioMute = 1,
  kAudioBass = 2,
  kAudioTreble = 3,
  kAudioOutputFormat = 5,
  kAudioSampleRateSelection = 6,
  kAudioSampleRateTiming = 7,
  kAudioClock = 8,
};

class CAudioDecoderAdapter : public CPoolObject {
 public:
  explicit CAudioDecoderAdapter(tmDecoderAudioCInterface* table);
  virtual ~CAudioDecoderAdapter();
  CAudioDecoderAdapter(const CAudioDecoderAdapter&) = delete;
  CAudioDecoderAdapter& operator=(const CAudioDecoderAdapter&) = delete;

  virtual DrvStatus SetMode(uint32_t flags);
  virtual DrvStatus GetStandard(uint32_t* standard);
  virtual DrvStatus SetStandard(uint32_t standard);
  virtual DrvStatus Restart(uint32_t unused1, uint32_t unused2, uint32_t unused3);
  virtual DrvStatus SetLevel(uint32_t kind, uint32_t value);
  virtual DrvStatus GetSource(uint32_t* source);
  virtual DrvStatus SetSource(uint32_t source);
  virtual DrvStatus SetMute(uint32_t value, uint32_t kind);
  virtual DrvStatus GetCapabilities(uint32_t kind, uint32_t unused, DecoderRangeRecord* range);
  virtual DrvStatus GetValue(uint32_t what, uint32_t channelMask, int32_t* out);
  virtual DrvStatus SetValue(uint32_t what, uint32_t a, uint32_t b);
  virtual DrvStatus GetStatus(uint32_t kind, int32_t* out);
  virtual DrvStatus SetPath(uint32_t radio, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetPath(uint32_t* radio);
  virtual DrvStatus SetVirtualMode(uint32_t type, uint32_t kind, uint32_t unused);
  virtual DrvStatus GetVirtualMode(uint32_t* type, uint32_t* kind);
  virtual DrvStatus SetAgc(uint32_t value, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetAgc(uint32_t* value, uint32_t* reserved, uint32_t* count);
  virtual DrvStatus SetBass(uint32_t value, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetBass(int32_t* value, int32_t* minimum, int32_t* maximum);
  virtual DrvStatus SetTreble(uint32_t value, uint32_t unused1, uint32_t unused2);
  virtual DrvStatus GetTreble(int32_t* value, int32_t* minimum, int32_t* maximum);

  DrvStatus Status() const { return status_; }

 private:
  DrvStatus status_;
  tmDecoderAudioCInterface* table_;
};
