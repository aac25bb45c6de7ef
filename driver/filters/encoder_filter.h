// The hardware MPEG encoder filters: one per stream kind the front end's
// encoder chip offers (program stream, transport stream, audio and video
// elementary streams), each with one streaming output pin and two data-less
// bridge inputs joined by medium to the analog capture filter's encoder
// feeds. The filter context owns the worker that restarts the running pins
// when an encoding parameter or the decoder's video standard changes; the
// parameter property sets work on its settings record.
#pragma once

#include <cstdint>

#include "driver/filters/ks_framework.h"
#include "platform/ks/ks.h"

class IEncoderChip;

// The stream kinds (the bits of the chip's stream-format flag set).
namespace EncoderStreamKind {
inline constexpr uint32_t Ps = 1;
inline constexpr uint32_t Ts = 2;
inline constexpr uint32_t Aes = 4;
inline constexpr uint32_t Ves = 8;
inline constexpr uint32_t Unknown = 16;
}  // namespace EncoderStreamKind

inline constexpr uint32_t kEncoderFrontEndUnbound = 255;

// What the parameter handlers work on; device and front end are filled
// lazily from the request's filter.
class EncoderFilterSettings : public CDeviceBoundObject {
 public:
  EncoderFilterSettings(uint32_t index, uint32_t kind) : frontEndIndex(index), streamKind(kind) {}

  uint32_t frontEndIndex = kEncoderFrontEndUnbound;
  uint32_t streamKind = EncoderStreamKind::Unknown;
};

// The KS filter's Context.
class CEncoderFilter : public CFilterContextBase {
 public:
  CEncoderFilter() = default;
  // Releases the worker (its thread ends) and the settings record.
  ~CEncoderFilter() override;

  CEncoderWorker* GetEncoderWorker() override;

  // Binds the context to its front end and stream kind, makes the settings
  // record and starts the worker.
  NTSTATUS Initialize(PKSFILTER filter);

  // The encoder filter context of the request's filter, or none.
  static CEncoderFilter* FromIrp(PIRP irp);

  EncoderFilterSettings* Settings() const { return static_cast<EncoderFilterSettings*>(settings); }
  // The front end's encoder chip, or none before Initialize bound it.
  IEncoderChip* EncoderChip() const;
  // The first instance of the output pin (pin type 0), or none.
  PKSPIN OutputPin() const;
  // True while the output pin's client state is Run.
  bool OutputRunning() const;

  PKSFILTER filter = nullptr;
  CEncoderWorker* worker = nullptr;  // owned
  uint32_t frontEndIndex = kEncoderFrontEndUnbound;
  uint32_t streamKind = EncoderStreamKind::Unknown;

 private:
  NTSTATUS StartWorker();
  void ReleaseWorker();
};

// Filter dispatch.
NTSTATUS EncoderFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS EncoderFilterClose(PKSFILTER filter, PIRP irp);

// The four filter descriptors the factory maker copies per front end.
extern const KSFILTER_DESCRIPTOR kEncoderPsFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kEncoderTsFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kEncoderAesFilterDescriptor;
extern const KSFILTER_DESCRIPTOR kEncoderVesFilterDescriptor;
