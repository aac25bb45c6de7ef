// A started simulated card for the kernel-streaming proxy's tests, built on
// the kernel side and used from the graph side through the proxy's seam: the
// driver loaded by the PnP manager stand-in, one card started, and its
// filters opened as links by an administrator's client. In virtual time the
// test's thread holds the machine; in real time (streaming tests) the
// machine runs on its own and graph threads enter it as they call. Destroying
// the bed removes the card and checks nothing was left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ksproxy/ks_link.h"

namespace proxy_card {

class ProxyCardBed {
 public:
  explicit ProxyCardBed(bool realTime = false);
  ~ProxyCardBed();
  ProxyCardBed(const ProxyCardBed&) = delete;
  ProxyCardBed& operator=(const ProxyCardBed&) = delete;

  // Starts a card with the tuner module of `typeCode`; false when it fails.
  // Every picture is the card's: no mute or early blanking after a start.
  bool StartModuleCard(uint16_t typeCode);
  std::unique_ptr<ksproxy::KsLinkFilter> OpenCrossbar();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenTvTuner();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenTvAudio();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenAnalogCapture();

  // The machine's registry (absolute kernel paths), before or after the
  // card starts.
  void SetRegistryString(const std::string& key, const std::string& name, const std::string& value);
  void SetRegistryBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& value);
  std::optional<std::vector<uint8_t>> RegistryValue(const std::string& key, const std::string& name);
  // Where the system keeps processor idle-state policy i (0..5).
  static std::string ProcessorPolicyKey(uint32_t index);

  // The front-end module's side (the fake module of the bed's card): the
  // frequency and standard of every analog tune it received, and the
  // signal strength it answers from now on (0: none).
  struct Tune {
    uint32_t frequency = 0;
    uint32_t standard = 0;
  };
  std::vector<Tune> Tunes() const;
  void SetSignalStrength(int32_t strength);
  // Whether the driver holds the processor power override now (the driver
  // overrides only as its Media Center variant, which `mediaCenter` makes it).
  bool ProcessorPowerOverridden() const;
  void SetMediaCenterVariant(bool mediaCenter);
  // The picture-setting range the decoder layer answers for every setting.
  void SetDecoderSettingRange(int32_t minimum, int32_t maximum, int32_t step, int32_t defaultValue);
  // The last argument the decoder layer's entry `name` ("Video.SetHue") was
  // called with (-1 when never), and the value its getter gives out.
  int64_t LastDecoderArgument(const std::string& name) const;
  void SetDecoderValue(const std::string& name, int64_t value);
  // Whether the card publishes a crossbar filter.
  bool HasCrossbar();

 private:
  struct Machine;
  std::unique_ptr<Machine> machine_;
};

extern const ksproxy::Guid16 kCrossbarSet;
extern const ksproxy::Guid16 kTunerSet;
extern const ksproxy::Guid16 kYuy2;
extern const ksproxy::Guid16 kPcm;
extern const ksproxy::Guid16 kVideoInfo;
extern const ksproxy::Guid16 kVbiInfo;

}  // namespace proxy_card
