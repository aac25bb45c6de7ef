// The air a host program's card sees unless it says otherwise: analog TV
// stations of the three colour systems on their channels, FM stations, and a
// multiplex of each digital kind. Every station is numbered (1, 2, ...) in
// the order of the table, and its content shows that number.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sim/rf/rf_scene.h"

namespace sim {

struct SceneChannel {
  std::string_view channel;  // the channel's name in its plan ("E5", "US 3", "FM 94.2")
  Station station;
};

// The table itself, in number order.
const std::vector<SceneChannel>& DefaultChannels();
// Fills `scene` with the default stations (it is cleared first).
void AddDefaultStations(RfScene& scene);
// The default station on `channel` or numbered `number`.
std::optional<Station> DefaultStation(std::string_view channel);
std::optional<Station> DefaultStation(uint32_t number);

// The useful bit rate of a digital station's transport stream.
uint64_t TransportBitRate(const Station& station);

}  // namespace sim
