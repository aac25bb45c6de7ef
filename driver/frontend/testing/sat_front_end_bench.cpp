/*
 * Wires the satellite front end's models into ModuleRig. Attaching creates the demodulator, tuner
 * and board device on the rig's clock, connects the LNB and tuner to the demodulator, and puts all
 * three on the bus. Detaching removes them in reverse order. The helpers add DVB-S stations to the
 * scene and fill tune requests for a universal LNB.
 */
#include "driver/frontend/testing/sat_front_end_bench.h"

// Type code 137, with the tuner's address as the port's own address and the demodulator registered
// as the third chip.
SatFrontEndRig::SatFrontEndRig() : ModuleRig(137, kTunerAddress) {
  thirdAddress = kDemodAddress;
}

void SatFrontEndRig::AttachModels(sim::I2cBus& onBus) {
  // Read again here because both builds call AttachModels before the card's port is created; a
  // demodAddress changed before building therefore reaches the model and SetThirdChip alike.
  thirdAddress = demodAddress;
  demod = std::make_unique<sim::Zl1031xModel>(demodAddress, clock, scene);
  tuner = std::make_unique<sim::ZeroIfTunerModel>(kTunerAddress, clock);
  boardDevice = std::make_unique<sim::SatelliteBoardDevice>(kBoardDeviceAddress, clock);
  demod->ConnectLnb(&lnb);
  demod->ConnectTuner(tuner.get());
  onBus.Attach(demod.get());
  // The tuner is attached together with the demodulator's repeater gate, so the demodulator must
  // be created and attached first.
  onBus.Attach(tuner.get(), demod->RepeaterGate());
  onBus.Attach(boardDevice.get());
}

// Each model leaves the bus before its object is destroyed.
void SatFrontEndRig::DetachModels(sim::I2cBus& onBus) {
  onBus.Detach(boardDevice.get());
  onBus.Detach(tuner.get());
  onBus.Detach(demod.get());
  boardDevice.reset();
  tuner.reset();
  demod.reset();
}

sim::RfScene::StationId SatFrontEndRig::AddTransponder(sim::Hz rfHz, sim::Polarisation polarisation,
                                                       sim::SatBand band, uint32_t symbolRate, double level,
                                                       sim::CodeRate codeRate) {
  sim::Station s;
  s.kind = sim::RfKind::Dvbs;
  s.frequencyHz = rfHz;
  s.polarisation = polarisation;
  s.band = band;
  s.symbolRate = symbolRate;
  s.levelDbuv = level;
  s.tps.highPriority = codeRate;
  // Only kind, frequency, polarisation, band, symbol rate, level and high-priority code rate are
  // set; the scene assigns the returned id.
  return scene.Add(s);
}

DvbsTuneRequest SatFrontEndRig::Request(uint32_t rfKhz, uint32_t polarisation, uint32_t symbolRateKsps,
                                        uint32_t rangeWord) {
  DvbsTuneRequest r{};
  r.frequencyKhz = rfKhz;
  // Every request carries the class's oscillator and switch constants and three DiSEqC repeats;
  // the caller chooses only frequency, polarisation, symbol rate and range word.
  r.frequencyMultiplier = 1000;
  r.polarisation = polarisation;
  r.rangeWord = rangeWord;
  r.symbolRateKsps = symbolRateKsps;
  r.highBandOscillatorKhz = kHighOscillatorKhz;
  r.lowBandOscillatorKhz = kLowOscillatorKhz;
  r.lnbSwitchKhz = kSwitchKhz;
  r.diseqcRepeatCount = 3;
  return r;
}
