// The kernel side of the proxy's seam: a driver filter opened through a
// kernel-streaming client, its pin types read from the pin property set.
#pragma once

#include <memory>
#include <string>

#include "platform/ks/client.h"
#include "platform/ksproxy/ks_link.h"

namespace ksproxy {

// Opens the filter at `link` for `client` (which must outlive it); null with
// *status set when it cannot be opened or its pins cannot be read.
std::unique_ptr<KsLinkFilter> OpenKsLinkFilter(KsClient& client, const std::string& link, int32_t* status);

// The pin types of an open filter (exposed for tests of the range reading).
int32_t ReadPinTypes(KsObjectHandle& filter, std::vector<KsPinType>* types);

// The formats a pin's data ranges offer.
std::vector<KsFormat> FormatsFromRanges(std::span<const uint8_t> multipleItem);

}  // namespace ksproxy
