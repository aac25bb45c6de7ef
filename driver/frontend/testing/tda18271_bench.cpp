/*
 * Sets up the TDA18271 tuner tests on top of the demodulator bench. SetUp swaps the bench's tuner
 * model for a simulated TDA18271 that answers only while the decoder's pass-through is open, then
 * builds an analog front end on the decoder's registers. MakeTuner builds a driver through the
 * factory, and the fixture owns it until ForgetTuner or TearDown. TunerWrites turns the model's
 * transfer log into write records.
 */
#include "driver/frontend/testing/tda18271_bench.h"

void Tda18271Bench::SetUp() {
  DemodBench::SetUp();
  if (HasFatalFailure()) return;
  // The TDA8275A of the chip bench makes room (its address is the FM
  // receiver's on some boards).
  benchBus.Detach(FrontEndRig::tuner.get());
  ReplaceTuner(0x84);
  // The open flag of each transfer bracketed at the tuner's address goes straight into the
  // decoder's kSilentEnable bit.
  i2c->Bracket(kTda18271Address,
               [this](bool open) { decoder->SetBits(sim::DecoderRegisterStandIn::kSilentEnable, 1, open); });
  afe = new CAnalogFrontEnd(1, 0, decoderRegisters->Table(), services, audio);
  ASSERT_NE(afe, nullptr);
  descriptor = Descriptor();
}

void Tda18271Bench::TearDown() {
  // The tuner is deleted before afe, because tunerConfig passes the analog front end to it.
  ForgetTuner();
  delete afe;
  afe = nullptr;
  // The model leaves the bus before the unique_ptr frees it, so the bus never keeps a freed
  // device.
  if (tunerChip) benchBus.Detach(tunerChip.get());
  tunerChip.reset();
  DemodBench::TearDown();
}

void Tda18271Bench::ReplaceTuner(uint8_t identity) {
  if (tunerChip) benchBus.Detach(tunerChip.get());
  tunerChip = std::make_unique<sim::Tda18271Model>(kTda18271Address, clock, path, identity);
  // The gate callback makes the model answer only while the decoder's pass-through is open.
  benchBus.Attach(tunerChip.get(), [this] { return decoder->PassThroughOpen(); });
}

ITunerModule* Tda18271Bench::MakeTuner(IAnalogFrontEnd* analog, IDemodulator* demod, uint32_t gateMode,
                                       uint8_t variant) {
  // Only one tuner lives at a time; a second MakeTuner deletes the first.
  ForgetTuner();
  tunerConfig = Tda18271Config{3, 2, analog, demod, gateMode, variant, 0, 1, 0, 0};
  tuner = CreateTda18271Module(&descriptor, &tunerConfig, i2c, gpio, audio, video, services, registry, 1);
  return tuner;
}

void Tda18271Bench::ForgetTuner() {
  delete tuner;
  tuner = nullptr;
}

std::vector<std::vector<uint8_t>> Tda18271Bench::TunerWrites() const {
  std::vector<std::vector<uint8_t>> writes;
  // Reads and empty writes are skipped. A write of {0x10, 0x20} to register 5 becomes {5, 0x10,
  // 0x20}.
  for (const auto& t : tunerChip->Log()) {
    if (t.read || t.bytes.empty()) continue;
    std::vector<uint8_t> m{uint8_t(t.reg)};
    m.insert(m.end(), t.bytes.begin(), t.bytes.end());
    writes.push_back(m);
  }
  return writes;
}
