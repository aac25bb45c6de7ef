// Test fixture: the decoder on the card (DecoderOnCard) with its device table
// made by the device factory from a board component, an interfaces record,
// stub video, audio and remote-control HALs that record power changes, and a
// check at the end that every instance table is empty again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver/decoder/testing/decoder_on_card.h"
#include "driver/decoder/tm_clock.h"
#include "driver/decoder/tm_device.h"
#include "driver/decoder/tm_event.h"
#include "driver/os/board_description.h"

// HAL tables whose SetPowerState records (HAL letter, state) and answers a
// scripted status.
struct StubHals {
  StubHals() {
    event.SetPowerState = [](tmDecoderEventCInterface* t, int32_t s) { return Self(t)->Note('E', s); };
    event.privateData = this;
    video.SetPowerState = [](tmDecoderVideoCInterface* t, int32_t s) { return Self(t)->Note('V', s); };
    video.privateData = this;
    audio.SetPowerState = [](tmDecoderAudioCInterface* t, int32_t s) { return Self(t)->Note('A', s); };
    audio.privateData = this;
    rc.SetPowerState = [](tmDecoderRcCInterface* t, int32_t s) { return Self(t)->Note('R', s); };
    rc.privateData = this;
  }
  template <typename T>
  static StubHals* Self(T* table) {
    return static_cast<StubHals*>(table->privateData);
  }
  uint32_t Note(char hal, int32_t state) {
    calls.push_back(std::string(1, hal) + std::to_string(state));
    return hal == failHal ? failWith : 0;
  }
  void Fill(tmDecoderInterfaces* interfaces) {
    interfaces->Event = &event;
    interfaces->Video = &video;
    interfaces->Audio = &audio;
    interfaces->Rc = &rc;
  }
  tmDecoderEventCInterface event{};
  tmDecoderVideoCInterface video{};
  tmDecoderAudioCInterface audio{};
  tmDecoderRcCInterface rc{};
  std::vector<std::string> calls;
  char failHal = 0;
  uint32_t failWith = 0;
};

class DecoderHalOnCard : public DecoderOnCard {
 protected:
  void TearDown() override {
    DestroyDevice();
    for (uint32_t i = 0; i < kDecoderInstances; ++i) {
      EXPECT_EQ(tmDecoderHalCst_DeviceInstance(i), nullptr) << "device instance " << i << " left";
      const tmCstClockInstance* clock = tmCstClock_Instance(i);
      EXPECT_TRUE(clock->state == tmCstClockFree || clock->state == tmCstClockClosed)
          << "clock " << i << " in use";
    }
    EXPECT_EQ(tmDecoderHalCst_EventContexts(), 0u);
    DecoderOnCard::TearDown();
  }

  // The A/V decoder component as the board description gives it: 4 bytes of
  // configuration (the clock variant), implementation id 1.
  ComponentDescriptor DecoderComponent(const uint32_t* variant, uint16_t typeCode = 1,
                                       uint8_t extraLength = 4) {
    ComponentDescriptor d{};
    d.size = uint8_t(kComponentDescriptorBaseSize + extraLength);
    d.type = kComponentAvDecoder;
    d.typeCode = typeCode;
    d.extraData = reinterpret_cast<const uint8_t*>(variant);
    return d;
  }

  tmDeviceCInterface* MakeDevice(uint32_t variant = kClockVariant6000) {
    variant_ = variant;
    ComponentDescriptor component = DecoderComponent(&variant_);
    EXPECT_EQ(tmDecoderFct_Device(&component, chipAccess, &device), 0u);
    interfaces.Device = device;
    return device;
  }
  void DestroyDevice() {
    if (!device) return;
    device->Close(device);
    device->DeInit(device);
    PoolFree(device);
    device = nullptr;
  }

  tmDeviceCInterface* device = nullptr;
  tmDecoderInterfaces interfaces{};

 private:
  uint32_t variant_ = 0;
};
