// The kernel-streaming proxy's bed on a live card (the real decoder layer
// and front ends on the board's chip models, the default stations on the
// air), used from the graph side through the proxy's seam. The machine runs
// paced to the wall clock so the graph's threads can enter it. Never linked
// with the driver's stand-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksproxy/ks_link.h"

namespace proxy_live {

class ProxyLiveBed {
 public:
  ProxyLiveBed();
  ~ProxyLiveBed();
  ProxyLiveBed(const ProxyLiveBed&) = delete;
  ProxyLiveBed& operator=(const ProxyLiveBed&) = delete;

  // Starts a module-41 card (analog and DVB-T); false when it fails.
  bool Start();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenTvTuner();
  std::unique_ptr<ksproxy::KsLinkFilter> OpenAnalogCapture();

  // The number the station on `channel` ("E5") shows, 0 when none is there.
  uint32_t StationNumber(const std::string& channel) const;
  // Waits (up to `ms` of the card's time) until the tuner holds lock on the
  // station on `channel` and the tune has ended (the picture unblanked).
  bool WaitLocked(const std::string& channel, int64_t ms);
  // Closes everything; what was left behind or reported, a line each.
  std::vector<std::string> Shutdown();

 private:
  struct Machine;
  std::unique_ptr<Machine> machine_;
};

}  // namespace proxy_live
