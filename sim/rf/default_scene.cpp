/*
 * Builds the default station table once, numbers each entry by its position, and answers lookups
 * and transport bit rates. The Analog, Fm and Digital helpers fill a Station with a fixed level
 * per kind (70, 60 and 65 dBµV). MakeChannels lists the stations and then fixes the satellite
 * entry's code rate, polarisation and band. DefaultChannels keeps the table in a function-local
 * static, so it is built on the first call and the reference it returns stays valid.
 * AddDefaultStations and both DefaultStation overloads scan that table, and TransportBitRate
 * derives the useful rate from each kind's parameters.
 */
#include "sim/rf/default_scene.h"

namespace sim {
namespace {

Station Analog(Hz vision, TvSystem system, const char* name) {
  Station s;
  s.kind = RfKind::AnalogTv;
  s.frequencyHz = vision;
  s.system = system;
  s.levelDbuv = 70;
  s.name = name;
  return s;
}

Station Fm(Hz carrier, bool stereo, const char* name) {
  Station s;
  s.kind = RfKind::Fm;
  s.frequencyHz = carrier;
  s.fmStereo = stereo;
  s.levelDbuv = 60;
  s.name = name;
  return s;
}

Station Digital(RfKind kind, Hz centre, uint32_t bandwidth, uint32_t symbolRate, const char* name) {
  Station s;
  s.kind = kind;
  s.frequencyHz = centre;
  s.bandwidthHz = bandwidth;
  s.symbolRate = symbolRate;
  s.levelDbuv = 65;
  s.name = name;
  return s;
}

std::vector<SceneChannel> MakeChannels() {
  std::vector<SceneChannel> t = {
      {"US 3", Analog(61'250'000, TvSystem::NtscM, "NTSC Three")},
      {"US 10", Analog(193'250'000, TvSystem::NtscM, "NTSC Ten")},
      {"E5", Analog(175'250'000, TvSystem::PalB, "PAL Five")},
      {"E21", Analog(471'250'000, TvSystem::PalG, "PAL Twenty-One")},
      {"F23", Analog(487'250'000, TvSystem::SecamL, "SECAM Twenty-Three")},
      {"R40", Analog(623'250'000, TvSystem::SecamK, "SECAM Forty")},
      {"FM 88.5", Fm(88'500'000, true, "FM Eighty-Eight")},
      {"FM 94.2", Fm(94'200'000, true, "FM Ninety-Four")},
      {"FM 101.1", Fm(101'100'000, false, "FM Mono")},
      {"T25", Digital(RfKind::Dvbt, 506'000'000, 8'000'000, 0, "DVB-T Ten")},
      {"C346", Digital(RfKind::Dvbc, 346'000'000, 8'000'000, 6'900'000, "DVB-C Eleven")},
      {"ATSC 33", Digital(RfKind::Atsc8vsb, 587'000'000, 6'000'000, 10'762'238, "ATSC Twelve")},
      {"QAM 603", Digital(RfKind::Qam, 603'000'000, 6'000'000, 5'360'537, "QAM Thirteen")},
      {"S11494H", Digital(RfKind::Dvbs, 11'494'000'000, 36'000'000, 27'500'000, "DVB-S Fourteen")},
  };
  // t.back() is the DVB-S entry only while it stays last in the list; adding a station after it
  // would move these settings onto the new entry.
  t.back().station.tps.highPriority = CodeRate::R3_4;
  t.back().station.polarisation = Polarisation::Horizontal;
  t.back().station.band = SatBand::Low;
  // Numbers run 1..N in table order, so DefaultStation(1) is the "US 3" NTSC station.
  for (size_t i = 0; i < t.size(); ++i) t[i].station.number = uint32_t(i + 1);
  return t;
}

// Numeric value of a code rate; the 1 after the switch covers a value outside the enumerators.
double Rate(CodeRate r) {
  switch (r) {
    case CodeRate::R1_2:
      return 1.0 / 2;
    case CodeRate::R2_3:
      return 2.0 / 3;
    case CodeRate::R3_4:
      return 3.0 / 4;
    case CodeRate::R5_6:
      return 5.0 / 6;
    case CodeRate::R7_8:
      return 7.0 / 8;
  }
  return 1;
}

}  // namespace

const std::vector<SceneChannel>& DefaultChannels() {
  static const std::vector<SceneChannel> channels = MakeChannels();
  return channels;
}

void AddDefaultStations(RfScene& scene) {
  scene.Clear();
  for (const SceneChannel& c : DefaultChannels()) scene.Add(c.station);
}

// Linear scan returning a copy of the first match, or nullopt when no channel name matches.
std::optional<Station> DefaultStation(std::string_view channel) {
  for (const SceneChannel& c : DefaultChannels())
    if (c.channel == channel) return c.station;
  return std::nullopt;
}

// Same scan by number; 0 and numbers past the table size give nullopt.
std::optional<Station> DefaultStation(uint32_t number) {
  for (const SceneChannel& c : DefaultChannels())
    if (c.station.number == number) return c.station;
  return std::nullopt;
}

// DVB-T for T25: 8'000'000 × 423/544 = 6'220'588; × 6 bits = 37'323'529; × 2/3 = 24'882'353; × 4/5
// guard = 19'905'882. The final cast to uint64_t truncates.
uint64_t TransportBitRate(const Station& s) {
  switch (s.kind) {
    case RfKind::Dvbt: {
      // Useful rate: bandwidth x 423/544 x bits a carrier x code rate x
      // symbol share after the guard interval.
      const double bits = s.tps.constellation == Constellation::Qpsk    ? 2
                          : s.tps.constellation == Constellation::Qam16 ? 4
                                                                        : 6;
      const double guard = s.tps.guard == GuardInterval::G1_32   ? 32.0 / 33
                           : s.tps.guard == GuardInterval::G1_16 ? 16.0 / 17
                           : s.tps.guard == GuardInterval::G1_8  ? 8.0 / 9
                                                                 : 4.0 / 5;
      return uint64_t(double(s.bandwidthHz) * 423 / 544 * bits * Rate(s.tps.highPriority) * guard);
    }
    case RfKind::Dvbc:  // 64-QAM, Reed-Solomon 188/204
      // For C346: 6'900'000 × 6 × 188/204 = 38'152'941.
      return uint64_t(double(s.symbolRate) * 6 * 188 / 204);
    case RfKind::Atsc8vsb:
      return 19'392'658;
    case RfKind::Qam:  // annex B: 256-QAM above 5.2 Msym/s, else 64-QAM
      // The symbol rate alone picks the fixed annex B rate; 5'360'537 sym/s is above the threshold
      // and gives 38'810'700.
      return s.symbolRate > 5'200'000 ? 38'810'700 : 26'970'350;
    case RfKind::Dvbs:  // QPSK, Reed-Solomon 188/204
      // For S11494H: 27'500'000 × 2 × 3/4 × 188/204 = 38'014'705.9, truncated to 38'014'705.
      return uint64_t(double(s.symbolRate) * 2 * Rate(s.tps.highPriority) * 188 / 204);
    case RfKind::AnalogTv:
    case RfKind::Fm:
      return 0;
  }
  return 0;
}

}  // namespace sim
