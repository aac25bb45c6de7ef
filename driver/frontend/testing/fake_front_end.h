// Recording stand-ins of CreateFrontEndModule, CreateEncoderChip and
// CreateAuxVideoChip for tests
// that assemble a driver without the real chip drivers: a test says which
// type codes exist (with the caps a module reports); the objects record what
// they were built with and every call. Unknown codes give null.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/frontend/aux_video_chip.h"
#include "driver/frontend/encoder_chip.h"
#include "driver/frontend/front_end_module.h"

namespace fake_frontend {

// One Tune as the module received it.
struct TuneRecord {
  std::vector<uint8_t> bytes;  // `size` bytes of the request
  uint32_t size = 0;
  uint32_t kind = 0;
  uint32_t FirstWord() const;  // the frequency of every request kind
};

// One SetProperty as the module received it.
struct PropertyRecord {
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  uint8_t irql = 0;  // the caller's level
};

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
  std::vector<TuneRecord> tunes;
  std::vector<PropertyRecord> properties;
  bool alive = true;
};

// One parameter call an encoder received: "info", "get" or "set", the id,
// the value set (0 for the others) and the status answered.
struct ParameterCall {
  std::string op;
  uint32_t id = 0;
  uint32_t value = 0;
  DrvStatus result = 0;
};

struct EncoderRecord {
  EncoderDescriptor descriptor{};
  II2cBus* bus = nullptr;
  IGpio* gpio = nullptr;
  COsServices* os = nullptr;
  std::vector<std::string> calls;
  std::vector<ParameterCall> parameterCalls;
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

  // Scripted module answers, shared by every module. Frequencies (the first
  // word of a tune request) that lock: GetStatus 512 answers 1 after a tune
  // to one of them, else 0.
  std::set<uint32_t> lockedFrequencies;
  uint32_t tuneResult = 0;
  // GetStatus by query: result, and the value written on success (0 when
  // not scripted).
  std::map<uint32_t, uint32_t> statusResults;
  std::map<uint32_t, int32_t> statusValues;
  // GetModeCaps by kind (an unscripted kind answers 19).
  std::map<uint32_t, TunerModeCaps> modeCaps;
  // GetDemodInfo by id: result, and the words written on success (as many
  // as fit).
  std::map<uint32_t, uint32_t> demodInfoResults;
  std::map<uint32_t, std::vector<uint32_t>> demodInfo;
  uint32_t setPropertyResult = 0;
  // SetProperty by id: the answer (instead of setPropertyResult), and a
  // sleep of that many milliseconds inside the call (as a module that talks
  // I2C does).
  std::map<uint32_t, DrvStatus> propertyResults;
  std::map<uint32_t, uint32_t> propertySleepMs;

  // Scripted encoder parameters, shared by every encoder. A parameter in
  // the table is described by its row (a list's values in
  // encoderListValues, read in the chip's two calls); its current value is
  // encoderValues' entry when there is one, which GetParameter answers and
  // a successful SetParameter stores. Parameters outside the table keep the
  // fake's plain answers.
  std::map<uint32_t, EncoderParameterInfo> encoderParameters;
  std::map<uint32_t, std::vector<uint32_t>> encoderListValues;
  std::map<uint32_t, uint32_t> encoderValues;
  // Refusals by id (the status answered; nothing stored).
  std::map<uint32_t, DrvStatus> encoderInfoResults;
  std::map<uint32_t, DrvStatus> encoderGetResults;
  std::map<uint32_t, DrvStatus> encoderSetResults;
  // A chip that checks bounds refuses (9) a range value outside them.
  bool encoderChecksBounds = true;
  // A misbehaving list: the count the second call answers, by id.
  std::map<uint32_t, uint32_t> encoderListSecondCount;

  int LiveModules() const;
  int LiveEncoders() const;
  int LiveAuxChips() const;
};

State& Fake();
void Reset();

// The module record behind a module the fake made.
ModuleRecord* RecordOf(IFrontEndModule* module);

}  // namespace fake_frontend
