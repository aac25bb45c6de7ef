// World-side controls of the kernel-streaming stand-in (no platform
// counterparts): switches that pick among behaviours the platform allows, and
// the count of live objects a test checks at its end.
#pragma once

#include <cstddef>
#include <string>

// Adjacent pages of a frame reach the driver at adjacent bus addresses
// (mappings may then run across a page boundary, up to the device's largest
// mapping). Off by default: each page lies elsewhere.
void KsSetContiguousMappings(bool contiguous);
// Whether a device's outer unknown answers IKsDeviceFunctions (on by
// default; off models a platform without it).
void KsSetDeviceFunctionsAvailable(bool available);
// Both switches back to their defaults.
void KsResetOptions();

struct KsLiveObjects {
  size_t devices = 0;
  size_t factories = 0;
  size_t filters = 0;
  size_t pins = 0;
  size_t frames = 0;
  size_t streamPointers = 0;  // clones
  size_t events = 0;          // enabled event entries
  size_t clocks = 0;
  bool Empty() const {
    return devices + factories + filters + pins + frames + streamPointers + events + clocks == 0;
  }
  std::string Describe() const;
};
KsLiveObjects KsLiveObjectCount();
