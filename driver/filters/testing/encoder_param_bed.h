// A card whose front end carries the recording encoder chip, with the four
// encoder filters made at start, for the parameter-set tests and fuzz
// target. The chip describes its parameters as the single-channel encoder
// does (program, transport, audio and video elementary streams; bit-rate
// modes 1 and 2; picture sizes 1 to 8; audio bit rates 256000 and 384000).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_card.h"
#include "platform/ks/ks_guids.h"

namespace encoder_bed {

using tuner_bed::FrontEndSetup;
using tuner_bed::TunerCard;

inline constexpr uint32_t kEncoderType = 0;
inline constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);

inline EncoderParameterInfo RangeInfo(uint32_t minimum, uint32_t maximum, uint32_t step, uint32_t def,
                                      uint32_t current) {
  EncoderParameterInfo info{};
  info.kind = kParameterRange;
  info.first.range.minimum = minimum;
  info.first.range.maximum = maximum;
  info.stepOrCount = step;
  info.defaultValue = def;
  info.current = current;
  return info;
}

inline EncoderParameterInfo FlagsInfo(uint32_t supported, uint32_t def, uint32_t current) {
  EncoderParameterInfo info{};
  info.kind = kParameterFlags;
  info.first.flags = supported;
  info.defaultValue = def;
  info.current = current;
  return info;
}

inline EncoderParameterInfo ListInfo(uint32_t def, uint32_t current) {
  EncoderParameterInfo info{};
  info.kind = kParameterList;
  info.defaultValue = def;
  info.current = current;
  return info;
}

// The recording chip's parameter table, as the single-channel encoder
// describes its parameters.
inline void ScriptEncoderParameters(uint32_t streamFormats) {
  auto& fake = fake_frontend::Fake();
  fake.encoderParameters[kEncoderParamStreamFormats] = FlagsInfo(streamFormats, 1, 1);
  fake.encoderParameters[kEncoderParamBitRateMode] = FlagsInfo(3, 2, 2);
  fake.encoderParameters[kEncoderParamVideoBitRate] =
      RangeInfo(1'500'000, 15'000'000, 100'000, 7'000'000, 7'000'000);
  fake.encoderParameters[kEncoderParamPeakVideoBitRate] =
      RangeInfo(1'600'000, 15'500'000, 100'000, 10'000'000, 10'000'000);
  fake.encoderParameters[kEncoderParamPictureSize] = FlagsInfo(15, 8, 8);
  fake.encoderParameters[kEncoderParamPrefilter] = RangeInfo(0, 2, 1, 0, 0);
  fake.encoderParameters[kEncoderParamAudioBitRate] = ListInfo(384'000, 384'000);
  fake.encoderListValues[kEncoderParamAudioBitRate] = {256'000, 384'000};
  fake.encoderParameters[kEncoderParamGopLength] = RangeInfo(1, 19, 1, 13, 13);
  fake.encoderParameters[kEncoderParamSwitch151] = FlagsInfo(1, 0, 0);
  fake.encoderParameters[kEncoderParamAnchorDistance] = RangeInfo(1, 3, 1, 2, 2);
}

class EncoderParamCard : public TunerCard {
 public:
  EncoderParamCard() = default;
  ~EncoderParamCard() { StopCard(); }

  // Fresh stand-ins with the scripted chip; the decoder reports a 625-line
  // standard (1) until a test says otherwise.
  static void ResetEncoderStandIns(uint32_t streamFormats = 0xF) {
    ResetStandIns();
    fake_frontend::Fake().encoderTypes = {kEncoderType};
    ScriptEncoderParameters(streamFormats);
    fake_decoder::Fake().values["Video.GetStandard"] = 1;
  }

  bool StartCard() {
    FrontEndSetup setup;
    setup.caps = 0x20;
    return Start({setup}, [](CCaptureDevice* card, PKSDEVICE device) -> NTSTATUS {
      FrontEndRecord& fe = card->frontEnds[0];
      EncoderDescriptor descriptor{kEncoderType, 0x20, 0, nullptr};
      fe.encoderChip = CreateEncoderChip(nullptr, &descriptor, nullptr, nullptr, nullptr, card->services);
      if (fe.encoderChip == nullptr) return STATUS_UNSUCCESSFUL;
      return CreateEncoderFactories(card, device, "7160", 0);
    });
  }

  // Closes the filters, then releases the chip, then the card.
  void StopCard() {
    if (harness == nullptr) return;
    handles.clear();
    client.reset();
    FrontEndRecord& fe = FrontEnd(0);
    delete fe.encoderChip;
    fe.encoderChip = nullptr;
    Stop();
  }

  // The encoder filter of `kind`, found by its friendly name and opened
  // anew; none when the chip does not offer the kind.
  KsFilterHandle* OpenEncoder(uint32_t kind, NTSTATUS* status = nullptr) {
    const char* name = kind == EncoderStreamKind::Ps    ? "7160 MPEG PS Encoder"
                       : kind == EncoderStreamKind::Ts  ? "7160 MPEG TS Encoder"
                       : kind == EncoderStreamKind::Aes ? "7160 MPEG AES Encoder"
                                                        : "7160 MPEG VES Encoder";
    for (const std::string& link : client->Interfaces(KSCATEGORY_ENCODER)) {
      auto friendly = client->InterfaceString(link, "FriendlyName");
      if (!friendly || *friendly != name) continue;
      std::unique_ptr<KsFilterHandle> handle = client->OpenFilter(link, status);
      if (handle == nullptr) return nullptr;
      handles.push_back(std::move(handle));
      return handles.back().get();
    }
    return nullptr;
  }

  fake_frontend::EncoderRecord& Chip() { return fake_frontend::Fake().encoders.back(); }

  // Requests on property id 0 of `set`, with `data` as the data buffer
  // (`length` bytes; the data's bytes first).
  static KsRequestResult Request(KsFilterHandle* f, const GUID& set, ULONG flags, std::vector<uint8_t> data,
                                 ULONG length) {
    data.resize(length);
    return f->Property(set, 0, flags, {}, length, data);
  }
  static KsRequestResult Get(KsFilterHandle* f, const GUID& set, ULONG length = 4) {
    return Request(f, set, KSPROPERTY_TYPE_GET, {}, length);
  }
  static KsRequestResult SetU32(KsFilterHandle* f, const GUID& set, uint32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return Request(f, set, KSPROPERTY_TYPE_SET, bytes, 4);
  }
  static KsRequestResult SetWords(KsFilterHandle* f, const GUID& set, std::vector<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
    return Request(f, set, KSPROPERTY_TYPE_SET, bytes, ULONG(bytes.size()));
  }
};

}  // namespace encoder_bed
