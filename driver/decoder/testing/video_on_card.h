// Test fixture: the decoder on the card with its device and event tables
// open, the simulated chip's video side (signals per input) hosted on it, and
// helpers to make, open and close video tables from the video factory, to
// give the decoder a registry table, to run the interrupt pump and to watch
// events. At the end every video slot must be free again.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver/decoder/testing/decoder_hal_fixture.h"
#include "driver/decoder/testing/decoder_irq_pump.h"
#include "driver/decoder/tm_video.h"
#include "driver/os/os_services.h"
#include "sim/chips/kernel_clock.h"
#include "sim/chips/saa7136_video.h"

// Counts deliveries of one event and keeps their times (ns of the card's
// clock).
struct EventProbe {
  std::atomic<uint32_t> count{0};
  std::vector<sim::SimTime> times;
  tmDecoderEventSubscription* handle = nullptr;
  static void Callback(uint32_t, void* user, uint8_t, tmDecoderEventSubscription*) {
    auto* p = static_cast<EventProbe*>(user);
    p->times.push_back(sim::KernelClock().Now());
    ++p->count;
  }
};

class VideoOnCard : public DecoderHalOnCard {
 protected:
  // Input-mode codes of the channels (the front end's defaults).
  static constexpr uint8_t kChannelModes[9] = {48, 10, 14, 16, 18, 32, 33, 34, 35};
  static constexpr uint8_t kTransportSetup[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  inline static const std::string kDriverKey =
      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}"
      "\\0000";

  void SetUp() override {
    DecoderHalOnCard::SetUp();
    if (HasFatalFailure()) return;
    signals = std::make_unique<sim::Saa7136Video>(Chip(), clock);
    configuration = DefaultConfiguration();
  }
  void TearDown() override {
    pump.reset();
    if (gpio) bridge->DestroyGpioLayer(gpio);
    gpio = nullptr;
    for (tmDecoderVideoCInterface* table : tables) FreeVideo(table);
    tables.clear();
    if (events) {
      for (EventProbe* p : probes)
        if (p->handle) events->Unsubscribe(events, p->handle);
      events->Close(events);
      events->DeInit(events);
      PoolFree(events);
      events = nullptr;
    }
    if (interfaces.Registry) {
      PoolFree(interfaces.Registry->privateData);
      PoolFree(interfaces.Registry);
      interfaces.Registry = nullptr;
    }
    delete registry;
    registry = nullptr;
    EXPECT_EQ(tmDecoderHalCst_VideoInstancesInUse(), 0u) << "video slots left";
    DecoderHalOnCard::TearDown();
  }

  static tmDecoderHalCst_VideoConfiguration DefaultConfiguration() {
    tmDecoderHalCst_VideoConfiguration c{};
    c.frontEndA = 3;
    c.frontEndB = 5;
    std::copy(std::begin(kTransportSetup), std::end(kTransportSetup), c.transportSetup);
    c.componentPath = 0;
    c.chipVariant = 0x6000;
    std::copy(std::begin(kChannelModes), std::end(kChannelModes), c.inputModes);
    return c;
  }

  // Device and event tables open (the chip's version code first, if given).
  void OpenDecoder() {
    MakeDevice();
    ASSERT_EQ(device->Open(device, &interfaces), 0u);
    ComponentDescriptor component{};
    component.size = 40;
    component.type = kComponentDecoderInterrupt;
    component.typeCode = 1;
    ASSERT_EQ(tmDecoderFct_Event(&component, &events), 0u);
    ASSERT_EQ(events->Open(events, &interfaces), 0u);
  }
  void UseRegistry() {
    registry = services->CreateRegistry(nullptr);
    ASSERT_EQ(tmDecoderHalRegistry_Init(0, &interfaces.Registry, registry), 0u);
  }
  tmDecoderVideoCInterface* MakeVideo() {
    ComponentDescriptor component{};
    component.size = uint8_t(kComponentDescriptorBaseSize + sizeof configuration);
    component.type = kComponentVideoDecoder;
    component.typeCode = 1;
    component.extraData = reinterpret_cast<const uint8_t*>(&configuration);
    tmDecoderVideoCInterface* table = nullptr;
    EXPECT_EQ(tmDecoderFct_Video(&component, &table), 0u);
    if (table) tables.push_back(table);
    return table;
  }
  // The fixture's own video table, made and opened.
  uint32_t OpenVideo() {
    video = MakeVideo();
    if (!video) return 12;
    interfaces.Video = video;
    return video->Open(video, &interfaces);
  }
  void FreeVideo(tmDecoderVideoCInterface* table) {
    table->Close(table);
    table->DeInit(table);
    PoolFree(table);
    if (table == video) video = nullptr;
  }
  void StartPump() {
    ASSERT_EQ(bridge->CreateGpioLayer(&gpio), 0u);
    pump = std::make_unique<DecoderIrqPump>(Dispatcher(), gpio, kInterruptPin, events);
    ASSERT_TRUE(pump->Start());
  }
  void Watch(uint32_t eventId, EventProbe* probe) {
    ASSERT_EQ(events->Subscribe(events, &probe->handle, eventId, EventProbe::Callback, probe), 0u);
    probes.push_back(probe);
  }
  // Bytes of the chip's register file.
  uint8_t Reg(uint16_t reg) { return Chip().Reg(reg); }
  uint32_t Field(uint16_t reg, uint32_t shift, uint32_t width) {
    return (Reg(reg) >> shift) & ((1u << width) - 1);
  }
  size_t BusWrites() {
    size_t n = 0;
    for (const auto& a : Chip().Log())
      if (a.path == sim::Saa7136::Path::Bus && a.write) ++n;
    return n;
  }
  std::string RegistryValue(const std::string& subkey, const std::string& name) {
    auto value = World().GetRegistryValue(kDriverKey + "\\" + subkey, name);
    if (!value || value->data.size() != 4) return "none";
    uint32_t v = value->data[0] | value->data[1] << 8 | value->data[2] << 16 | uint32_t(value->data[3]) << 24;
    return std::to_string(v);
  }
  void SetRegistryDword(const std::string& subkey, const std::string& name, uint32_t v) {
    World().SetRegistryDword(kDriverKey + "\\" + subkey, name, v);
  }

  sim::KernelClock clock;
  std::unique_ptr<sim::Saa7136Video> signals;
  tmDecoderHalCst_VideoConfiguration configuration{};
  tmDecoderEventCInterface* events = nullptr;
  tmDecoderVideoCInterface* video = nullptr;
  std::vector<tmDecoderVideoCInterface*> tables;
  COsRegistry* registry = nullptr;
  IGpio* gpio = nullptr;
  std::unique_ptr<DecoderIrqPump> pump;
  std::vector<EventProbe*> probes;  // members of the test fixture, unsubscribed at the end
};
