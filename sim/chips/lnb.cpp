/*
 * Records what the receiver sends down the dish cable, each entry stamped with the host clock's
 * time. Voltage and tone are logged only on change, bursts and DiSEqC messages every time, and the
 * log is filtered on demand into messages, bursts and tone changes in arrival order. The voltage
 * and tone also choose the polarisation, band and local oscillator used to map an IF back to RF.
 */
#include "sim/chips/lnb.h"

namespace sim {

LnbModel::LnbModel(ICardHost& clock) : LnbModel(clock, Oscillators{}) {}

LnbModel::LnbModel(ICardHost& clock, Oscillators oscillators) : clock_(clock), oscillators_(oscillators) {}

void LnbModel::SetVoltage(Voltage voltage) {
  if (voltage == voltage_) return;
  voltage_ = voltage;
  // Off is logged as 0 volts.
  uint32_t volts = voltage == Voltage::V13 ? 13 : voltage == Voltage::V18 ? 18 : 0;
  log_.push_back({clock_.Now(), EventKind::Voltage, volts});
}

void LnbModel::SetTone(bool on) {
  if (on == tone_) return;
  tone_ = on;
  log_.push_back({clock_.Now(), EventKind::Tone, on ? 1u : 0u});
}

void LnbModel::Burst(bool modulated) {
  log_.push_back({clock_.Now(), EventKind::Burst, modulated ? 1u : 0u});
}

void LnbModel::Message(std::vector<uint8_t> bytes) {
  // The value holds the message length; the bytes themselves follow it.
  log_.push_back({clock_.Now(), EventKind::Message, uint32_t(bytes.size()), std::move(bytes)});
}

std::optional<Polarisation> LnbModel::ListeningPolarisation() const {
  switch (voltage_) {
    case Voltage::V13:
      return Polarisation::Vertical;
    case Voltage::V18:
      return Polarisation::Horizontal;
    default:
      return std::nullopt;
  }
}

Hz LnbModel::RfAt(Hz ifHz) const {
  // Example: an IF of 1,200,000,000 Hz on the 9.75 GHz low oscillator comes from 10.95 GHz; on a
  // 5.15 GHz oscillator it comes from 3.95 GHz.
  Hz lo = LocalOscillator();
  // An oscillator below the Ku band's 10.7 GHz sits above its C-band input.
  return lo < 9'000'000'000 ? lo - ifHz : lo + ifHz;
}

std::vector<std::vector<uint8_t>> LnbModel::Messages() const {
  // ClearLog empties these views as well.
  std::vector<std::vector<uint8_t>> out;
  for (const Event& e : log_)
    if (e.kind == EventKind::Message) out.push_back(e.bytes);
  return out;
}

std::vector<uint32_t> LnbModel::Bursts() const {
  std::vector<uint32_t> out;
  for (const Event& e : log_)
    if (e.kind == EventKind::Burst) out.push_back(e.value);
  return out;
}

std::vector<bool> LnbModel::ToneChanges() const {
  std::vector<bool> out;
  for (const Event& e : log_)
    if (e.kind == EventKind::Tone) out.push_back(e.value != 0);
  return out;
}

}  // namespace sim
