/*
 * Implements the TV system tables, the station store and the signal path. RfScene keeps its
 * entries in insertion order with ids from a counter that is never reset, and bumps its generation
 * on every Add, successful Remove and Clear. Near filters by kind and distance, then stable-sorts
 * by distance. SignalPath reads the scene through a reference, turns an IF into RF as LO - IF, and
 * skips stations the tuner's filter rejects.
 */
#include "sim/rf/rf_scene.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

// The return after the switch covers values outside the enumerators. SecamLPrime alone has a
// negative spacing, because its sound lies below the vision carrier.
TvSystemTraits Traits(TvSystem system) {
  switch (system) {
    case TvSystem::NtscM:
    case TvSystem::NtscMJ:
      return {ColourSystem::Ntsc, false, 4'500'000, 60};
    case TvSystem::PalM:
      return {ColourSystem::Pal, false, 4'500'000, 60};
    case TvSystem::PalN:
    case TvSystem::PalNc:
      return {ColourSystem::Pal, false, 4'500'000, 50};
    case TvSystem::PalB:
    case TvSystem::PalG:
    case TvSystem::PalH:
      return {ColourSystem::Pal, false, 5'500'000, 50};
    case TvSystem::PalI:
      return {ColourSystem::Pal, false, 6'000'000, 50};
    case TvSystem::PalD:
    case TvSystem::PalK:
      return {ColourSystem::Pal, false, 6'500'000, 50};
    case TvSystem::SecamB:
    case TvSystem::SecamG:
    case TvSystem::SecamH:
      return {ColourSystem::Secam, false, 5'500'000, 50};
    case TvSystem::SecamD:
    case TvSystem::SecamK:
    case TvSystem::SecamK1:
      return {ColourSystem::Secam, false, 6'500'000, 50};
    case TvSystem::SecamL:
      return {ColourSystem::Secam, true, 6'500'000, 50};
    case TvSystem::SecamLPrime:
      return {ColourSystem::Secam, true, -6'500'000, 50};
  }
  return {ColourSystem::Pal, false, 5'500'000, 50};
}

// kNames is indexed by the enum's underlying value, so its order must follow TvSystem's
// declaration order; out-of-range values give "?".
const char* Name(TvSystem system) {
  static const char* const kNames[] = {"NTSC M",  "NTSC M-J", "PAL B",   "PAL G",   "PAL H",
                                       "PAL I",   "PAL D",    "PAL K",   "PAL M",   "PAL N",
                                       "PAL Nc",  "SECAM B",  "SECAM G", "SECAM H", "SECAM D",
                                       "SECAM K", "SECAM K1", "SECAM L", "SECAM L'"};
  size_t i = static_cast<size_t>(system);
  return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "?";
}

RfScene::StationId RfScene::Add(Station station) {
  // The pre-increment makes the first id 1, so no id is ever 0. Clear does not reset lastId_, so
  // ids are not reused after a removal or a clear.
  entries_.push_back({++lastId_, std::move(station)});
  ++generation_;
  return lastId_;
}

bool RfScene::Remove(StationId id) {
  // An unknown id returns false and leaves the generation unchanged.
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  ++generation_;
  return true;
}

// The returned pointer points into entries_ and becomes invalid after any later Add, Remove or
// Clear.
Station* RfScene::Find(StationId id) {
  for (Entry& e : entries_)
    if (e.id == id) return &e.station;
  return nullptr;
}

const Station* RfScene::Find(StationId id) const {
  for (const Entry& e : entries_)
    if (e.id == id) return &e.station;
  return nullptr;
}

void RfScene::Clear() {
  entries_.clear();
  ++generation_;
}

namespace {
// An empty kinds list matches every kind.
bool KindMatches(RfKind kind, std::initializer_list<RfKind> kinds) {
  return kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}
}  // namespace

std::vector<const Station*> RfScene::Near(Hz hz, Hz window, std::initializer_list<RfKind> kinds) const {
  std::vector<const Station*> found;
  for (const Entry& e : entries_) {
    // The window is inclusive: a carrier exactly `window` away is still found.
    if (KindMatches(e.station.kind, kinds) && std::llabs(e.station.CarrierHz() - hz) <= window)
      found.push_back(&e.station);
  }
  // stable_sort keeps insertion order among stations at equal distance, so the one added earlier
  // comes first.
  std::stable_sort(found.begin(), found.end(), [hz](const Station* a, const Station* b) {
    return std::llabs(a->CarrierHz() - hz) < std::llabs(b->CarrierHz() - hz);
  });
  return found;
}

// Setting the same LO again leaves lastChange_ alone, so only a real move restarts any settling
// time measured from it.
void SignalPath::SetLocalOscillator(Hz loHz, uint64_t now) {
  if (lo_ && *lo_ == loHz) return;
  lo_ = loHz;
  lastChange_ = now;
}

// Standby while already in standby changes nothing, including the change time.
void SignalPath::SetStandby(uint64_t now) {
  if (!lo_) return;
  lo_.reset();
  lastChange_ = now;
}

// Replaces any existing filter, whoever owned it.
void SignalPath::SetTunerFilter(const void* owner, TunerFilter filter) {
  filterOwner_ = owner;
  filter_ = std::move(filter);
}

// A call from a tuner that no longer owns the filter is ignored, so it cannot remove another
// tuner's filter.
void SignalPath::ClearTunerFilter(const void* owner) {
  if (owner != filterOwner_) return;
  filterOwner_ = nullptr;
  filter_ = nullptr;
}

std::optional<SignalPath::Reception> SignalPath::AtIf(Hz ifHz, Hz window,
                                                      std::initializer_list<RfKind> kinds) const {
  if (!lo_) return std::nullopt;
  // IF = LO - carrier, so the carrier that lands on ifHz is LO - ifHz.
  Hz rf = *lo_ - ifHz;
  // Stations come nearest first; one that the filter rejects is skipped, so a farther station can
  // be returned instead.
  for (const Station* s : scene_.Near(rf, window, kinds)) {
    if (!Passes(*s)) continue;
    Hz stationIf = *lo_ - s->CarrierHz();
    return Reception{s, stationIf, stationIf - ifHz, s->CarrierHz() - rf};
  }
  return std::nullopt;
}

double SignalPath::LevelInBand(Hz ifLow, Hz ifHigh) const {
  if (!lo_) return kNoiseFloorDbuv;
  double level = kNoiseFloorDbuv;
  // Because of the inversion, the IF band [ifLow, ifHigh] is the RF band [LO - ifHigh, LO -
  // ifLow], which is centred here with half the width as its window. The result is never below the
  // noise floor.
  Hz centre = *lo_ - (ifLow + ifHigh) / 2;
  for (const Station* s : scene_.Near(centre, (ifHigh - ifLow) / 2))
    if (Passes(*s)) level = std::max(level, s->levelDbuv);
  return level;
}

}  // namespace sim
