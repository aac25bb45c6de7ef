// Test fixture for the audio and remote-control HALs: the decoder on the card
// (DecoderHalOnCard) with the model's audio core and IR unit hosted by the
// chip, the device opened for a chosen chip version and clock variant, the
// event HAL, and an interrupt pump on demand. Every HAL the fixture made is
// taken down at the end, and no audio or remote-control instance may be
// left.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "driver/decoder/testing/decoder_hal_fixture.h"
#include "driver/decoder/testing/decoder_irq_pump.h"
#include "driver/decoder/tm_audio.h"
#include "driver/decoder/tm_rc.h"
#include "sim/chips/kernel_clock.h"
#include "sim/chips/saa7136_audio.h"
#include "sim/chips/saa7136_ir.h"

// While it lives, every access to chosen registers through a register access
// (the device's, which the audio HAL and its core take) answers a chosen code
// instead of reaching the chip: a bus that stops acknowledging them. A field
// write reads its register first, so the code comes back as it is. The
// access's entries are swapped; a copy the core takes meanwhile keeps the
// swap, which passes everything on once this is gone.
class AudioRefusedAccesses {
 public:
  using SetRegFn = decltype(tmRegAccessCInterface::SetReg);
  using GetRegFn = decltype(tmRegAccessCInterface::GetReg);
  explicit AudioRefusedAccesses(tmRegAccessCInterface* access)
      : access_(access), savedSet_(access->SetReg), savedGet_(access->GetReg) {
    if (savedSet_ != &SwappedSet) passOnSet_ = savedSet_;
    if (savedGet_ != &SwappedGet) passOnGet_ = savedGet_;
    access->SetReg = &SwappedSet;
    access->GetReg = &SwappedGet;
  }
  ~AudioRefusedAccesses() {
    access_->SetReg = savedSet_;
    access_->GetReg = savedGet_;
    refused_.clear();
  }
  AudioRefusedAccesses(const AudioRefusedAccesses&) = delete;
  AudioRefusedAccesses& operator=(const AudioRefusedAccesses&) = delete;

  void Refuse(uint16_t reg, uint32_t code) { refused_[reg] = code; }

 private:
  // The code for this sub-address (held least significant byte first), or 0.
  static uint32_t Refused(const uint8_t* sub, uint32_t subLength) {
    if (subLength != 2) return 0;
    auto it = refused_.find(uint16_t(sub[0] | sub[1] << 8));
    return it == refused_.end() ? 0 : it->second;
  }
  static uint32_t SwappedSet(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                             const uint8_t* data, uint32_t length) {
    if (uint32_t code = Refused(sub, subLength)) return code;
    return passOnSet_(self, sub, subLength, data, length);
  }
  static uint32_t SwappedGet(tmRegAccessCInterface* self, const uint8_t* sub, uint32_t subLength,
                             uint8_t* buffer, uint32_t length) {
    if (uint32_t code = Refused(sub, subLength)) return code;
    return passOnGet_(self, sub, subLength, buffer, length);
  }
  static inline std::map<uint16_t, uint32_t> refused_;
  static inline SetRegFn passOnSet_ = nullptr;
  static inline GetRegFn passOnGet_ = nullptr;
  tmRegAccessCInterface* access_;
  SetRegFn savedSet_;
  GetRegFn savedGet_;
};

class AudioRcOnCard : public DecoderHalOnCard {
 protected:
  void SetUp() override {
    DecoderHalOnCard::SetUp();
    if (HasFatalFailure()) return;
    ir_ = std::make_unique<sim::Saa7136Ir>(Chip(), clock_);
    Chip().Host(&audioCore);
    Chip().Host(ir_.get());
  }

  void TearDown() override {
    pump.reset();
    if (gpio_) bridge->DestroyGpioLayer(gpio_);
    for (tmDecoderRcCInterface* table : {rc, rc2}) {
      if (!table) continue;
      table->Close(table);
      table->DeInit(table);
      PoolFree(table);
    }
    if (audio) {
      audio->Close(audio);
      audio->DeInit(audio);
      PoolFree(audio);
    }
    if (events) {
      events->Close(events);
      events->DeInit(events);
      PoolFree(events);
    }
    if (registry) {
      PoolFree(registry->privateData);
      PoolFree(registry);
    }
    delete osRegistry;
    EXPECT_EQ(tmDecoderHalCst_AudioInstances(), 0u);
    EXPECT_EQ(tmDecoderHalCstRC_Instances(), 0u);
    ir_->PowerOnReset();  // a frame still going out is dropped while the clock runs
    DecoderHalOnCard::TearDown();
  }

  sim::Saa7136Ir& Ir() { return *ir_; }

  // The device opened on a chip of this version code and clock variant, and
  // the event HAL opened over it.
  void OpenDevice(uint32_t versionCode = kSaa7136CodeC, uint32_t variant = kClockVariant32110) {
    Chip().SetVersionCode(versionCode);
    ASSERT_NE(MakeDevice(variant), nullptr);
    ASSERT_EQ(device->Open(device, &interfaces), 0u);
    ComponentDescriptor component{};
    component.size = 40;
    component.type = kComponentDecoderInterrupt;
    component.typeCode = 1;
    ASSERT_EQ(tmDecoderFct_Event(&component, &events), 0u);
    ASSERT_EQ(events->Open(events, &interfaces), 0u);
    Chip().ClearLog();
  }

  // The registry table under the device's driver key ("UseDecoderRegistry").
  void UseRegistry() {
    osRegistry = services->CreateRegistry(nullptr);
    ASSERT_NE(osRegistry, nullptr);
    ASSERT_EQ(tmDecoderHalRegistry_Init(0, &registry, osRegistry), 0u);
    interfaces.Registry = registry;
  }

  // An audio component with this configuration (28 bytes or fewer).
  ComponentDescriptor AudioComponent(const std::vector<uint8_t>& config, uint16_t typeCode = 1) {
    audioConfig_ = config;
    ComponentDescriptor d{};
    d.size = uint8_t(kComponentDescriptorBaseSize + config.size());
    d.type = kComponentAudioDecoder;
    d.typeCode = typeCode;
    d.extraData = audioConfig_.empty() ? nullptr : audioConfig_.data();
    return d;
  }
  tmDecoderAudioCInterface* MakeAudio(const std::vector<uint8_t>& config,
                                      uint32_t fmPath = kAudioKeepFmPath) {
    ComponentDescriptor component = AudioComponent(config);
    EXPECT_EQ(tmDecoderFct_Audio(&component, &audio, fmPath), 0u);
    interfaces.Audio = audio;
    return audio;
  }

  tmDecoderRcCInterface* MakeRc(tmDecoderRcCInterface** out = nullptr) {
    ComponentDescriptor d{};
    d.size = uint8_t(kComponentDescriptorBaseSize);
    d.type = kComponentRemoteControl;
    d.typeCode = 1;
    tmDecoderRcCInterface** into = out ? out : &rc;
    EXPECT_EQ(tmDecoderFct_RC(&d, into), 0u);
    if (!out) interfaces.Rc = rc;
    return *into;
  }

  void StartPump() {
    IGpio* bridgeGpio = nullptr;
    ASSERT_EQ(bridge->CreateGpioLayer(&bridgeGpio), 0u);
    gpio_ = bridgeGpio;
    pump = std::make_unique<DecoderIrqPump>(Dispatcher(), bridgeGpio, kInterruptPin, events);
    ASSERT_TRUE(pump->Start());
  }

  // A field of the audio core: 0x600-0x6FF from the model's audio block
  // (as the port reads it), the others from the register file.
  uint32_t Field(uint32_t reg, uint32_t shift, uint32_t width) {
    uint32_t value = reg >= 0x600 && reg <= 0x6FF && audioCore.Covers(reg)
                         ? audioCore.Word(reg)
                         : Chip().RegValue(uint16_t(reg), 4);
    return width >= 32 ? value >> shift : (value >> shift) & ((1u << width) - 1);
  }

  sim::Saa7136Audio audioCore;
  tmDecoderEventCInterface* events = nullptr;
  tmDecoderAudioCInterface* audio = nullptr;
  tmDecoderRcCInterface* rc = nullptr;
  tmDecoderRcCInterface* rc2 = nullptr;  // a second table, for tests that need one
  tmRegistryCInterface* registry = nullptr;
  COsRegistry* osRegistry = nullptr;
  std::unique_ptr<DecoderIrqPump> pump;

 private:
  sim::KernelClock clock_;
  std::unique_ptr<sim::Saa7136Ir> ir_;
  std::vector<uint8_t> audioConfig_;
  IGpio* gpio_ = nullptr;
};
