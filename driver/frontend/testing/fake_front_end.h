// Recording stand-ins of CreateFrontEndModule, CreateEncoderChip and
// CreateAuxVideoChip for tests
// that assemble a driver without the real chip drivers: a test says which
// type codes exist (with the caps a module reports); the objects record what
// they were built with and every call. Unknown codes give null.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/frontend/aux_video_chip.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"

namespace fake_frontend {

struct ModuleRecord {
  TunerDescriptor descriptor{};
  std::vector<uint8_t> config;  // a copy of the configuration bytes
  CI2cPort* port = nullptr;
  IGpio* gpio = nullptr;
  COsServices* os = nullptr;
  CAudioDecoderAdapter* audio = nullptr;
  CVideoDecoderAdapter* video = nullptr;
  COsRegistry* registry = nullptr;
  const tmRegAccessCInterface* decoderRegisters = nullptr;
  std::vector<std::string> calls;
  bool alive = true;
};

struct EncoderRecord {
  EncoderDescriptor descriptor{};
  II2cBus* bus = nullptr;
  IGpio* gpio = nullptr;
  COsServices* os = nullptr;
  std::vector<std::string> calls;
  bool alive = true;
};

struct AuxChipRecord {
  IRegisterDevice* device = nullptr;
  IGpio* gpio = nullptr;
  COsServices* os = nullptr;
  std::vector<uint8_t> config;
  std::vector<std::string> calls;
  bool alive = true;
};

struct State {
  // Module type codes that exist, with the caps their module reports.
  std::map<uint32_t, uint8_t> moduleCaps;
  // Encoder type codes that exist.
  std::vector<uint32_t> encoderTypes;
  std::vector<ModuleRecord> modules;
  std::vector<EncoderRecord> encoders;
  // The status the auxiliary chips answer (non-zero: bring-up drops them).
  DrvStatus auxStatus = 0;
  std::vector<AuxChipRecord> auxChips;

  int LiveModules() const;
  int LiveEncoders() const;
  int LiveAuxChips() const;
};

State& Fake();
void Reset();

// The module record behind a module the fake made.
ModuleRecord* RecordOf(IFrontEndModule* module);

}  // namespace fake_frontend
