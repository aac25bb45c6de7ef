// A started simulated card for the kernel-streaming proxy's tests, built on
// the kernel side and used from the graph side through the proxy's seam: the
// driver loaded by the PnP manager stand-in on a virtual-time machine, one
// card started, and its filters opened as links by an administrator's
// client. Destroying the bed removes the card and checks nothing was left.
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
  ProxyCardBed();
  ~ProxyCardBed();
  ProxyCardBed(const ProxyCardBed&) = delete;
  ProxyCardBed& operator=(const ProxyCardBed&) = delete;

  // Starts a card with the tuner module of `typeCode`; false when it fails.
  bool StartModuleCard(uint16_t typeCode);
  std::unique_ptr<ksproxy::KsLinkFilter> OpenCrossbar();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenTvTuner();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenAnalogCapture();

  // The machine's registry (absolute kernel paths), before or after the
  // card starts.
  void SetRegistryString(const std::string& key, const std::string& name, const std::string& value);
  void SetRegistryBinary(const std::string& key, const std::string& name, const std::vector<uint8_t>& value);
  std::optional<std::vector<uint8_t>> RegistryValue(const std::string& key, const std::string& name);
  // Where the system keeps processor idle-state policy i (0..5).
  static std::string ProcessorPolicyKey(uint32_t index);

 private:
  struct Machine;
  std::unique_ptr<Machine> machine_;
};

extern const ksproxy::Guid16 kCrossbarSet;
extern const ksproxy::Guid16 kTunerSet;
extern const ksproxy::Guid16 kYuy2;
extern const ksproxy::Guid16 kVideoInfo;
extern const ksproxy::Guid16 kVbiInfo;

}  // namespace proxy_card
