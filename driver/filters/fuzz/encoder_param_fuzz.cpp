#include "driver/filters/fuzz/encoder_param_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "driver/device/ks_ids.h"
#include "driver/filters/testing/encoder_param_bed.h"
#include "platform/kernel/world.h"
#include "platform/ks/ks_world.h"

using namespace encoder_bed;

namespace {

// The program-stream filter's sets (all fifteen), then two it lacks.
const GUID& SetAt(size_t index) {
  // The index wraps over the table's sets plus two. With fifteen sets, byte 1 = 40 gives 40 % 17 =
  // 6, the seventh set; 15 picks KSPROPSETID_Pin and 16 picks GUID_NULL.
  const KSAUTOMATION_TABLE& table = kEncoderPsAutomationTable;
  const size_t count = table.PropertySetsCount + 2;
  index %= count;
  if (index < table.PropertySetsCount) return *table.PropertySets[index].Set;
  return index == table.PropertySetsCount ? KSPROPSETID_Pin : GUID_NULL;
}

// Byte 3 indexes these ten combinations modulo ten.
constexpr ULONG kFlags[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_DEFAULTVALUES,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_DEFAULTVALUES,
    KSPROPERTY_TYPE_SETSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_GET,
    0,
};

// The slot order of filters_ follows this array, so Open(i) opens kind i.
constexpr uint32_t kKinds[4] = {EncoderStreamKind::Ps, EncoderStreamKind::Ts, EncoderStreamKind::Aes,
                                EncoderStreamKind::Ves};

void Check(KernelWorld& world) {
  for (const auto& error : world.TakeErrors()) {
    std::fprintf(stderr, "kernel verifier: %s\n", error.c_str());
    std::abort();
  }
}

}  // namespace

EncoderParamFuzz::EncoderParamFuzz() {
  world_ = std::make_unique<KernelWorld>();
  EncoderParamCard::ResetEncoderStandIns();
  card_ = std::make_unique<EncoderParamCard>();
  if (!card_->StartCard()) std::abort();
  for (size_t i = 0; i < std::size(filters_); ++i) Open(i);
  Check(*world_);
}

EncoderParamFuzz::~EncoderParamFuzz() {
  Shutdown();
  world_.reset();
}

std::string EncoderParamFuzz::Shutdown() {
  // The filter pointers are only nulled here, before the card they came from is released.
  std::fill(std::begin(filters_), std::end(filters_), nullptr);
  card_.reset();
  std::string left;
  if (world_ == nullptr) return left;
  for (const auto& error : world_->TakeErrors()) left += "verifier: " + error + "\n";
  KsLiveObjects live = KsLiveObjectCount();
  if (!live.Empty()) left += "kernel streaming: " + live.Describe() + "\n";
  KernelLeftovers kernel = world_->Leftovers();
  if (!kernel.Empty()) left += "kernel: " + kernel.detail;
  return left;
}

// A filter already in the slot is closed through the card before the new one is opened. A null
// result makes the next input for that slot reopen again.
void EncoderParamFuzz::Open(size_t which) {
  if (filters_[which] != nullptr) card_->Close(filters_[which]);
  filters_[which] = card_->OpenEncoder(kKinds[which]);
}

void EncoderParamFuzz::Run(const uint8_t* data, size_t size) {
  if (size < 8 || card_ == nullptr) return;
  // For example, byte 0 = 6 picks slot 2 and, because bit 2 is set, reopens it instead of sending
  // a request. An empty slot is reopened whatever bit 2 says.
  const size_t which = data[0] & 3;
  if ((data[0] & 4) != 0 || filters_[which] == nullptr) {
    Open(which);
    Check(*world_);
    return;
  }
  KSIDENTIFIER id{};
  id.Set = SetAt(data[1]);
  id.Id = data[2];
  id.Flags = kFlags[data[3] % std::size(kFlags)];
  // Bytes 6-7 are little-endian: 0xFF, 0xFF give 65535 % 16384 = 16383.
  const ULONG outputLength = (data[6] | data[7] << 8) % 16384;
  const uint8_t* rest = data + 8;
  const size_t restSize = size - 8;
  // Byte 5 puts at most 255 bytes after the identifier, and never more than are present; the rest
  // become the data buffer.
  const size_t extraSize = std::min<size_t>(data[5], restSize);
  std::vector<uint8_t> request(sizeof id);
  std::memcpy(request.data(), &id, sizeof id);
  request.insert(request.end(), rest, rest + extraSize);
  std::vector<uint8_t> dataIn(rest + extraSize, rest + restSize);

  // This request's chip and decoder.
  const uint8_t behaviour = data[4];
  auto& chip = fake_frontend::Fake();
  auto& decoder = fake_decoder::Fake();
  // Bits 0 to 2 of byte 4 make descriptions, reads and writes fail for each listed parameter,
  // independently of each other.
  for (uint32_t parameter : {50u, 51u, 52u, 53u, 56u, 103u, 150u, 151u, 152u}) {
    if (behaviour & 1) chip.encoderInfoResults[parameter] = Status::I2cReadFailure;
    if (behaviour & 2) chip.encoderGetResults[parameter] = Status::I2cReadFailure;
    if (behaviour & 4) chip.encoderSetResults[parameter] = Status::I2cWriteFailure;
  }
  if (behaviour & 8) chip.encoderListValues[kEncoderParamAudioBitRate].clear();
  if (behaviour & 64) chip.encoderListSecondCount[kEncoderParamAudioBitRate] = 3;
  decoder.values["Video.GetStandard"] = (behaviour & 16) ? 2 : 1;
  if (behaviour & 32) decoder.results["Video.GetStandard"] = Status::SystemFailure;
  // The power record is saved before bit 7 clears it, and it is put back right after the request
  // so later requests and shutdown see it.
  CFrontEndPower* power = card_->FrontEnd(0).power;
  if (behaviour & 128) card_->FrontEnd(0).power = nullptr;

  filters_[which]->PropertyRaw(request, outputLength, dataIn);

  card_->FrontEnd(0).power = power;
  // These restores undo every change byte 4 can make. The audio bit-rate list is refilled because
  // bit 3 may have emptied it.
  chip.encoderInfoResults.clear();
  chip.encoderGetResults.clear();
  chip.encoderSetResults.clear();
  chip.encoderListSecondCount.clear();
  chip.encoderListValues[kEncoderParamAudioBitRate] = {256'000, 384'000};
  decoder.results.clear();
  // The stand-ins' records would grow without end.
  decoder.calls.clear();
  for (auto& encoder : chip.encoders) {
    encoder.calls.clear();
    encoder.parameterCalls.clear();
  }
  for (auto& module : chip.modules) module.calls.clear();
  Check(*world_);
}

int RunEncoderParamFuzz(const uint8_t* data, size_t size) {
  // The target is built on the first call and never deleted, so its destructor does not run at
  // exit.
  static EncoderParamFuzz* target = new EncoderParamFuzz();
  target->Run(data, size);
  return 0;
}
