// The air the card's antenna sees: stations on frequencies, each with its
// kind, transmission standard and level; and, per front end, the signal path
// from the antenna through the tuner's local oscillator to the demodulators.
//
// A tuner model publishes its local oscillator (LO) on its path; an IF
// demodulator model asks the path what lies at the intermediate frequency it
// listens on. The tuner mixes with the LO above the wanted signal, so a
// carrier at f appears at IF = LO - f (the spectrum is inverted).
//
// The scene knows nothing of chips, registers or the driver. Content of a
// station (pictures, sound, transport streams) is added by its sources later.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Hz = int64_t;

enum class RfKind : uint8_t { AnalogTv, Fm, Dvbt, Dvbc, Atsc8vsb, Qam, Dvbs };

// Analog TV systems as they are transmitted (the scene's own names).
enum class TvSystem : uint8_t {
  NtscM,
  NtscMJ,
  PalB,
  PalG,
  PalH,
  PalI,
  PalD,
  PalK,
  PalM,
  PalN,
  PalNc,
  SecamB,
  SecamG,
  SecamH,
  SecamD,
  SecamK,
  SecamK1,
  SecamL,
  SecamLPrime,  // L' (band I, sound carrier below the vision carrier)
};

enum class ColourSystem : uint8_t { Ntsc, Pal, Secam };

// What a receiver can tell about a system from the signal itself.
struct TvSystemTraits {
  ColourSystem colour;
  bool positiveModulation;  // L and L': AM sound, positive vision modulation
  Hz soundSpacingHz;        // sound carrier above the vision carrier
  uint32_t fieldRate;       // 50 or 60
};
TvSystemTraits Traits(TvSystem system);
const char* Name(TvSystem system);

// DVB-T transmission parameters (TPS) in the standard's terms.
enum class Constellation : uint8_t { Qpsk, Qam16, Qam64 };
enum class CodeRate : uint8_t { R1_2, R2_3, R3_4, R5_6, R7_8 };
enum class GuardInterval : uint8_t { G1_32, G1_16, G1_8, G1_4 };
enum class TransmissionMode : uint8_t { Mode2k, Mode8k };

struct Tps {
  Constellation constellation = Constellation::Qam64;
  CodeRate highPriority = CodeRate::R2_3;
  CodeRate lowPriority = CodeRate::R1_2;
  GuardInterval guard = GuardInterval::G1_4;
  TransmissionMode mode = TransmissionMode::Mode8k;
  bool operator==(const Tps&) const = default;
};

// Analog TV sound as transmitted: one programme, stereo, two languages, or
// stereo with a second audio programme.
enum class TvSound : uint8_t { Mono, Stereo, Dual, StereoSap };

enum class Polarisation : uint8_t { Horizontal, Vertical };
enum class SatBand : uint8_t { Low, High };

struct Station {
  RfKind kind = RfKind::AnalogTv;
  // Analog TV: the vision carrier; FM: the carrier; digital: the centre.
  Hz frequencyHz = 0;
  // The transmitter's offset from its nominal frequency.
  Hz carrierOffsetHz = 0;
  double levelDbuv = 70.0;
  TvSystem system = TvSystem::PalB;   // analog TV
  bool fmStereo = true;               // FM: pilot tone present
  TvSound tvSound = TvSound::Stereo;  // analog TV
  uint32_t bandwidthHz = 8'000'000;   // digital
  Tps tps{};                          // DVB-T
  uint32_t symbolRate = 0;            // DVB-C, QAM, DVB-S (symbols/s)
  Polarisation polarisation = Polarisation::Horizontal;
  SatBand band = SatBand::Low;
  std::string name{};
  // The number its content shows (picture, tone, stream identity).
  uint32_t number = 0;

  Hz CarrierHz() const { return frequencyHz + carrierOffsetHz; }
};

class RfScene {
 public:
  using StationId = uint32_t;  // never 0

  StationId Add(Station station);
  bool Remove(StationId id);
  // Null when there is no such station.
  Station* Find(StationId id);
  const Station* Find(StationId id) const;
  void Clear();

  size_t Count() const { return entries_.size(); }
  // Bumped by every change, so models can tell the air has changed.
  uint64_t Generation() const { return generation_; }
  // Call after changing a station found with Find.
  void Touch() { ++generation_; }

  // Stations of the given kinds (any when empty) whose carrier lies within
  // `window` of `hz`, nearest first (the earlier added on a tie).
  std::vector<const Station*> Near(Hz hz, Hz window, std::initializer_list<RfKind> kinds = {}) const;

 private:
  struct Entry {
    StationId id;
    Station station;
  };
  std::vector<Entry> entries_;
  StationId lastId_ = 0;
  uint64_t generation_ = 0;
};

// Level the antenna input shows where no station is.
inline constexpr double kNoiseFloorDbuv = 0.0;

// One front end's RF input: the scene, the tuner's LO and the time it last
// moved (nanoseconds of the card's clock), and what the tuner's filters let
// through.
class SignalPath {
 public:
  explicit SignalPath(const RfScene& scene) : scene_(scene) {}

  const RfScene& Scene() const { return scene_; }

  // A tuner whose filters are set by its programming says here which
  // stations reach its IF; without a filter every station does. `owner`
  // names the tuner, so that a tuner going away clears only its own filter.
  using TunerFilter = std::function<bool(const Station& station)>;
  void SetTunerFilter(const void* owner, TunerFilter filter);
  void ClearTunerFilter(const void* owner);

  // The tuner's synthesiser settles on `loHz` (at `now`).
  void SetLocalOscillator(Hz loHz, uint64_t now);
  // The tuner stands by: nothing reaches the IF.
  void SetStandby(uint64_t now);
  std::optional<Hz> LocalOscillator() const { return lo_; }
  uint64_t LastChange() const { return lastChange_; }

  struct Reception {
    const Station* station;
    Hz ifHz;        // where the station's carrier (or centre) lies at IF
    Hz offsetHz;    // ifHz minus the IF asked about
    Hz rfOffsetHz;  // the station's carrier minus the frequency that would land exactly on the IF
  };
  // The station of the given kinds whose IF lies nearest `ifHz`, within
  // `window`, of those the tuner's filter passes; none while the tuner
  // stands by.
  std::optional<Reception> AtIf(Hz ifHz, Hz window, std::initializer_list<RfKind> kinds = {}) const;
  // Level of the strongest station (any kind, passed by the tuner's filter)
  // whose IF lies in [ifLow, ifHigh]; the noise floor when there is none or
  // the tuner stands by.
  double LevelInBand(Hz ifLow, Hz ifHigh) const;

 private:
  bool Passes(const Station& station) const { return !filter_ || filter_(station); }

  const RfScene& scene_;
  std::optional<Hz> lo_;
  uint64_t lastChange_ = 0;
  const void* filterOwner_ = nullptr;
  TunerFilter filter_;
};

}  // namespace sim
