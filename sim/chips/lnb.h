// The LNB at the dish end of the cable, as the receiver's outputs reach it:
// the supply voltage selects the polarisation (13 V vertical, 18 V
// horizontal), a continuous 22 kHz tone selects the high band, and tone
// bursts and DiSEqC messages arrive on the same line. It records each with
// the time it arrived, so tests see what reached the dish, and it tells
// which RF a carrier at a given IF on the cable comes from.
//
// Not an I2C chip: the demodulator model that drives the line calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/bridge/card_host.h"
#include "sim/rf/rf_scene.h"

namespace sim {

class LnbModel {
 public:
  enum class Voltage : uint8_t { Off, V13, V18 };
  enum class EventKind : uint8_t { Voltage, Tone, Burst, Message };
  struct Event {
    SimTime at = 0;
    EventKind kind = EventKind::Voltage;
    uint32_t value = 0;  // volts; tone 0/1; burst 0 unmodulated (A), 1 modulated (B)
    std::vector<uint8_t> bytes{};
  };
  // A universal Ku-band LNB by default; an oscillator above the band (a
  // C-band LNB) mirrors the spectrum.
  struct Oscillators {
    Hz low = 9'750'000'000;
    Hz high = 10'600'000'000;
  };

  explicit LnbModel(ICardHost& clock);
  LnbModel(ICardHost& clock, Oscillators oscillators);

  // The receiver's outputs; voltage and tone are logged when they change.
  void SetVoltage(Voltage voltage);
  void SetTone(bool on);
  void Burst(bool modulated);
  void Message(std::vector<uint8_t> bytes);

  Voltage CurrentVoltage() const { return voltage_; }
  bool ToneOn() const { return tone_; }
  // None while unpowered.
  std::optional<Polarisation> ListeningPolarisation() const;
  SatBand Band() const { return tone_ ? SatBand::High : SatBand::Low; }
  Hz LocalOscillator() const { return tone_ ? oscillators_.high : oscillators_.low; }
  // The RF whose carrier the LNB puts at `ifHz` on the cable.
  Hz RfAt(Hz ifHz) const;

  const std::vector<Event>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  std::vector<std::vector<uint8_t>> Messages() const;
  std::vector<uint32_t> Bursts() const;
  // The tone's on/off changes in order (true = on).
  std::vector<bool> ToneChanges() const;

 private:
  ICardHost& clock_;
  Oscillators oscillators_;
  Voltage voltage_ = Voltage::Off;
  bool tone_ = false;
  std::vector<Event> log_;
};

}  // namespace sim
