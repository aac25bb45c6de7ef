#include "driver/decoder/tm_video.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/decoder/hw_scaler_7136.h"
#include "driver/decoder/hw_transp_stream_in_7136.h"
#include "driver/decoder/testing/refusing_access.h"
#include "driver/decoder/testing/video_on_card.h"

namespace {

using Signal = sim::Saa7136Video::Signal;

// A register field and the value it must hold.
struct Expect {
  uint16_t reg;
  uint8_t mask;
  uint8_t value;
};

class VideoHalOnCard : public VideoOnCard {
 protected:
  void SetUp() override {
    VideoOnCard::SetUp();
    if (HasFatalFailure()) return;
    OpenDecoder();
  }
  void ExpectRegisters(const std::vector<Expect>& expected) {
    for (const Expect& e : expected)
      EXPECT_EQ(Reg(e.reg) & e.mask, e.value)
          << std::hex << "register 0x" << e.reg << " mask 0x" << int(e.mask);
  }
  static tmDecoderHalCstVideoOutputFormat Format(int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                                 uint16_t lines, uint16_t pixels) {
    tmDecoderHalCstVideoOutputFormat f{};
    f.x0 = x0, f.y0 = y0, f.x1 = x1, f.y1 = y1;
    f.outputLines = lines;
    f.outputPixels = pixels;
    f.scalingOn = 1;
    return f;
  }
};

TEST_F(VideoHalOnCard, OpenLeavesTheInitialisedDecoderFrontEndScalerAndTransportInput) {
  ASSERT_EQ(OpenVideo(), 0u);
  ExpectRegisters({
      // The decoder core's 22 start-up steps (sharpness 8 is peaking code 0;
      // peaking mode 8 sets the band fields).
      {0x090, 0xC0, 0x00},
      {0x091, 0x80, 0x80},
      {0x0B0, 0x03, 0x02},
      {0x09C, 0xFF, 0x80},
      {0x09D, 0xFF, 0x3A},
      {0x098, 0x0F, 0x00},
      {0x0A0, 0xFF, 0x40},
      {0x0A1, 0xFF, 0x00},
      {0x0E6, 0x80, 0x80},
      {0x0E6, 0x20, 0x20},
      {0x090, 0x0F, 0x0B},
      {0x098, 0x40, 0x00},
      {0x101, 0x07, 0x05},
      {0x102, 0x3F, 0x01},
      {0x102, 0xC0, 0xC0},
      {0x103, 0x20, 0x20},
      {0x109, 0xFF, 0x80},
      {0x10A, 0x7F, 0x40},
      {0x105, 0x38, 0x18},
      {0x10B, 0x7F, 0x40},
      {0x099, 0xFF, 0x01},
      {0x0B1, 0xF0, 0xB0},
      // Front end: defaults, clamp block, outputs (disabled, then the setup's
      // control byte and output modes 0), input 0's input mode 48.
      {0x042, 0x1C, 6 << 2},
      {0x043, 0x70, 6 << 4},
      {0x042, 0x03, 3},
      {0x043, 0x80, 0},
      {0x06B, 0x0F, 0x0F},
      {0x06C, 0x80, 0},
      {0x4B3, 0xFF, 0xCC},
      {0x4B2, 0x0F, 0x01},
      {0x4B1, 0x40, 0},
      {0x4D5, 0x07, 0x07},
      {0x4D6, 0xFF, 0x35},
      {0x4D4, 0x50, 0x50},
      {0x4D1, 0x0F, 0x00},
      {0x040, 0x3F, 48},
      {0x047, 0x01, 0},
      {0x048, 0xFF, 87},
      {0x06A, 0xFF, 0xF2},
      {0x050, 0xFF, 60},
      // Input 0: channel 0 on both outputs, input path 0.
      {0x4D0, 0x3F, 0x00},
      {0x104, 0x77, 0x00},
      // Scaler: running, the 50 Hz timing at 27 MHz (the open-state window
      // gets its faster clock with the first output format).
      {0x200, 0xFF, 0x05},
      {0x329, 0xFF, 0x17},
      {0x180, 0xFF, 0x50},
      {0x405, 0xFF, 0x00},
      {0x181, 0xFF, 0x00},
      // Transport-stream setup bytes.
      {0x570, 0xFF, 0x11},
      {0x573, 0xFF, 0x44},
      {0x578, 0xFF, 0x55},
      {0x57B, 0xFF, 0x88},
  });
  for (uint16_t i = 0; i < 24; ++i) EXPECT_EQ(Reg(0x430 + i), i < 23 ? 0x11 : 0xFF) << "line table " << i;
  int32_t input = -1;
  EXPECT_EQ(video->GetInput(video, &input), 0u);
  EXPECT_EQ(input, 0);
  EXPECT_EQ(video->Open(video, &interfaces), 13u);
}

TEST_F(VideoHalOnCard, OpenRefusesMissingTablesAndAnUnopenedDevice) {
  video = MakeVideo();
  tmDecoderInterfaces noEvent = interfaces;
  noEvent.Video = video;
  noEvent.Event = nullptr;
  EXPECT_EQ(video->Open(video, &noEvent), 40u);
  EXPECT_EQ(video->Open(video, nullptr), 40u);
  // A device table that is not the decoder's own (here the tm device over the
  // bridge) has no decoder device open.
  tmDecoderInterfaces foreign = interfaces;
  foreign.Video = video;
  foreign.Device = bridgeTable;
  size_t untouched = BusWrites();
  EXPECT_EQ(video->Open(video, &foreign), 17u);
  EXPECT_EQ(BusWrites(), untouched);
  EXPECT_EQ(video->Close(video), 15u);
  device->Close(device);
  interfaces.Video = video;
  size_t before = BusWrites();
  EXPECT_EQ(video->Open(video, &interfaces), 17u);
  EXPECT_EQ(BusWrites(), before);
  EXPECT_EQ(video->Close(video), 15u);
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  EXPECT_EQ(video->Open(video, &interfaces), 0u);  // nothing of the failed open is in the way
}

// The picture entries: range, the registers each writes, the value stored.
TEST_F(VideoHalOnCard, PictureSettingsCheckTheirRangeAndWriteTheirRegisters) {
  ASSERT_EQ(OpenVideo(), 0u);
  using Set = uint32_t (*)(tmDecoderVideoCInterface*, uint32_t);
  using Get = uint32_t (*)(tmDecoderVideoCInterface*, int32_t*);
  struct Row {
    const char* name;
    Set set;
    Get get;
    uint32_t value;
    std::vector<Expect> registers;
    uint32_t tooLarge;
  };
  const Row rows[] = {
      {"brightness",
       video->SetBrightness,
       video->GetBrightness,
       200,
       {{0x09C, 0xFF, 200}, {0x109, 0xFF, 200}},
       256},
      {"contrast",
       video->SetContrast,
       video->GetContrast,
       100,
       {{0x09D, 0xFF, 100}, {0x10A, 0x7F, 100}},
       128},
      {"saturation",
       video->SetSaturation,
       video->GetSaturation,
       90,
       {{0x0A0, 0xFF, 90}, {0x10B, 0x7F, 90}},
       128},
      {"hue 0", video->SetHue, video->GetHue, 0, {{0x0A1, 0xFF, 0x80}}, 256},
      {"hue 200", video->SetHue, video->GetHue, 200, {{0x0A1, 0xFF, 72}}, 256},
      {"sharpness 12", video->SetSharpness, video->GetSharpness, 12, {{0x098, 0x0F, 4}}, 16},
      {"sharpness 3", video->SetSharpness, video->GetSharpness, 3, {{0x098, 0x0F, 12}}, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.set(video, row.value), 0u);
    int32_t stored = -1;
    EXPECT_EQ(row.get(video, &stored), 0u);
    EXPECT_EQ(stored, int32_t(row.value));
    ExpectRegisters(row.registers);
    size_t writes = BusWrites();
    EXPECT_EQ(row.set(video, row.tooLarge), 9u);
    EXPECT_EQ(BusWrites(), writes);
    EXPECT_EQ(row.get(video, &stored), 0u);
    EXPECT_EQ(stored, int32_t(row.value));
    EXPECT_EQ(row.get(video, nullptr), 40u);
  }

  // Ranges: settings 0..4 with the stored defaults, 5 and 6 fixed.
  const uint32_t maxima[] = {255, 127, 127, 255, 15, 1023, 1};
  const uint32_t defaults[] = {128, 64, 58, 128, 8, 0, 0};
  for (uint32_t setting = 0; setting < 7; ++setting) {
    tmDecoderHalCstRange range{};
    range.reserved = 0xDEAD;
    ASSERT_EQ(video->GetSettingRange(video, setting, &range), 0u);
    EXPECT_EQ(range.kind, 1u);
    EXPECT_EQ(range.reserved, 0xDEADu);
    EXPECT_EQ(range.first, 0u);
    EXPECT_EQ(range.second, maxima[setting]) << setting;
    EXPECT_EQ(range.stepOrCount, 1u);
    EXPECT_EQ(range.defaultValue, defaults[setting]) << setting;
  }
  tmDecoderHalCstRange range{};
  EXPECT_EQ(video->GetSettingRange(video, 7, &range), 9u);
  EXPECT_EQ(video->GetSettingRange(video, 0, nullptr), 40u);
}

TEST_F(VideoHalOnCard, WithoutRegistryEveryInputHasTheBuiltInSettings) {
  ASSERT_EQ(OpenVideo(), 0u);
  for (uint32_t input = 0; input <= 10; ++input) {
    ASSERT_EQ(video->SetInput(video, input), 0u) << input;
    int32_t v[5];
    video->GetSharpness(video, &v[0]);
    video->GetHue(video, &v[1]);
    video->GetBrightness(video, &v[2]);
    video->GetContrast(video, &v[3]);
    video->GetSaturation(video, &v[4]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{8, 128, 128, 58, 64})) << input;
  }
  EXPECT_EQ(video->SetInput(video, 11), 19u);
}

// Each input's settings live under its own subkey; leaving an input saves
// them, coming back applies them.
TEST_F(VideoHalOnCard, RegistryKeepsEachInputsSettingsAcrossSetInput) {
  UseRegistry();
  ASSERT_EQ(OpenVideo(), 0u);
  // Defaults that could not be read were written back.
  EXPECT_EQ(RegistryValue("VideoDecoder\\CVBS_1\\Path0", "DefaultContrast"), "58");
  EXPECT_EQ(RegistryValue("VideoDecoder\\SVideo_2\\Path0", "DefaultSharpness"), "8");

  ASSERT_EQ(video->SetInput(video, 1), 0u);
  ASSERT_EQ(video->SetBrightness(video, 140), 0u);
  ASSERT_EQ(video->SetSharpness(video, 3), 0u);
  ASSERT_EQ(video->SetInput(video, 2), 0u);
  EXPECT_EQ(RegistryValue("VideoDecoder\\CVBS_1\\Path0", "Brightness"), "140");
  EXPECT_EQ(RegistryValue("VideoDecoder\\CVBS_1\\Path0", "Sharpness"), "3");
  EXPECT_EQ(RegistryValue("VideoDecoder\\CVBS_1\\Path0", "Hue"), "128");
  EXPECT_EQ(Reg(0x09C), 128);  // input 2's own brightness applied
  ASSERT_EQ(video->SetBrightness(video, 50), 0u);

  ASSERT_EQ(video->SetInput(video, 1), 0u);
  EXPECT_EQ(RegistryValue("VideoDecoder\\CVBS_2\\Path0", "Brightness"), "50");
  int32_t b = 0, s = 0;
  video->GetBrightness(video, &b);
  video->GetSharpness(video, &s);
  EXPECT_EQ(b, 140);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(Reg(0x09C), 140);
  EXPECT_EQ(Reg(0x098) & 0x0F, 12);

  // Input 5 runs on the fallback record, which is never saved.
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  video->GetBrightness(video, &b);
  EXPECT_EQ(b, 128);
  ASSERT_EQ(video->SetBrightness(video, 10), 0u);
  ASSERT_EQ(video->SetInput(video, 0), 0u);
  ASSERT_EQ(video->SetInput(video, 5), 0u);
  video->GetBrightness(video, &b);
  EXPECT_EQ(b, 10);
  EXPECT_EQ(RegistryValue("VideoDecoder\\Tuner\\Path0", "Brightness"), "128");

  // Close saves the input being left; the next open reads it back.
  ASSERT_EQ(video->SetInput(video, 3), 0u);
  ASSERT_EQ(video->SetHue(video, 77), 0u);
  FreeVideo(video);
  tables.clear();
  EXPECT_EQ(RegistryValue("VideoDecoder\\SVideo_1\\Path0", "Hue"), "77");
  ASSERT_EQ(OpenVideo(), 0u);
  ASSERT_EQ(video->SetInput(video, 3), 0u);
  int32_t hue = 0;
  video->GetHue(video, &hue);
  EXPECT_EQ(hue, 77);
}

// Values and defaults outside their ranges are replaced by the built-in
// defaults in memory; the registry keeps what it has until a save.
TEST_F(VideoHalOnCard, RegistryValuesOutsideTheirRangesFallBackToTheBuiltInDefaults) {
  UseRegistry();
  SetRegistryDword("VideoDecoder\\Tuner\\Path0", "Contrast", 200);
  SetRegistryDword("VideoDecoder\\Tuner\\Path0", "DefaultSaturation", 500);
  SetRegistryDword("VideoDecoder\\Tuner\\Path0", "DefaultHue", 100);
  SetRegistryDword("VideoDecoder\\Tuner\\Path0", "Sharpness", 0xFFFFFFFF);
  ASSERT_EQ(OpenVideo(), 0u);
  int32_t contrast = 0, saturation = 0, hue = 0, sharpness = 0;
  video->GetContrast(video, &contrast);
  video->GetSaturation(video, &saturation);
  video->GetHue(video, &hue);
  video->GetSharpness(video, &sharpness);
  EXPECT_EQ(contrast, 58);
  EXPECT_EQ(saturation, 64);  // read with the replaced default
  EXPECT_EQ(hue, 100);        // a default in range is taken
  EXPECT_EQ(sharpness, 8);
  tmDecoderHalCstRange range{};
  ASSERT_EQ(video->GetSettingRange(video, 1, &range), 0u);
  EXPECT_EQ(range.defaultValue, 64u);
  EXPECT_EQ(Reg(0x09D), 58);  // applied at open
  EXPECT_EQ(RegistryValue("VideoDecoder\\Tuner\\Path0", "DefaultSaturation"), "500");
}

TEST_F(VideoHalOnCard, SixteenthInitFindsNoSlot) {
  tmDecoderVideoCInterface bare{};
  EXPECT_EQ(tmDecoderHalCst_VideoDecoderInit(&bare, nullptr), 40u);
  EXPECT_EQ(tmDecoderHalCst_VideoDecoderInit(nullptr, &configuration), 40u);
  EXPECT_EQ(tmDecoderHalCst_VideoInstancesInUse(), 0u);
  for (int i = 0; i < 15; ++i) ASSERT_NE(MakeVideo(), nullptr) << i;
  ComponentDescriptor component{};
  component.size = uint8_t(kComponentDescriptorBaseSize + sizeof configuration);
  component.typeCode = 1;
  component.extraData = reinterpret_cast<const uint8_t*>(&configuration);
  tmDecoderVideoCInterface* table = nullptr;
  EXPECT_EQ(tmDecoderFct_Video(&component, &table), 10u);
  EXPECT_EQ(table, nullptr);
  // Never opened: DeInit gives each slot back.
  FreeVideo(tables.back());
  tables.pop_back();
  EXPECT_EQ(tmDecoderFct_Video(&component, &table), 0u);
  tables.push_back(table);
  // A configuration shorter than the 44 bytes is refused.
  component.size = uint8_t(kComponentDescriptorBaseSize + 43);
  FreeVideo(tables.back());
  tables.pop_back();
  EXPECT_EQ(tmDecoderFct_Video(&component, &table), 40u);
  EXPECT_EQ(table, nullptr);
}

TEST_F(VideoHalOnCard, OutputFormatKinds) {
  ASSERT_EQ(OpenVideo(), 0u);
  tmDecoderHalCstVideoOutputFormat record{};
  EXPECT_EQ(video->SetOutputFormat(video, 2, 0, &record), 9u);
  EXPECT_EQ(video->SetOutputFormat(video, 0, 2, &record), 9u);
  EXPECT_EQ(video->SetOutputFormat(video, 0, 4, &record), 19u);
  record.x0 = 1;  // kind 2: the first word is the transport-stream mode
  ASSERT_EQ(video->SetOutputFormat(video, 2, 2, &record), 0u);
  EXPECT_EQ(Reg(0x018) & 1, 1);
  record.x0 = 0;
  ASSERT_EQ(video->SetOutputFormat(video, 2, 2, &record), 0u);
  EXPECT_EQ(Reg(0x018) & 1, 0);
  record.x0 = 2;
  EXPECT_EQ(video->SetOutputFormat(video, 2, 2, &record), 19u);
  EXPECT_EQ(video->SetOutputFormat(video, 2, 2, nullptr), 40u);

  // The driver core's test output: kind 3 reads no record.
  ASSERT_EQ(video->SetOutputFormat(video, 0, 3, nullptr), 0u);
  ExpectRegisters({{0x065, 0x20, 0x20}, {0x067, 0x02, 0x02}, {0x066, 0x0C, 2 << 2}, {0x067, 0x1C, 4 << 2}});

  // Kind 0 with scaling: output mode 2, the scaler's window and sizes, the
  // port's output through the port selector.
  tmDecoderHalCstVideoOutputFormat f = Format(0, 20, 720, 260, 240, 720);
  ASSERT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0u);
  ExpectRegisters({{0x4D4, 0x10, 0x00},
                   {0x4D1, 0x03, 0x02},
                   {0x198, 0xFF, 20},
                   {0x19A, 0xFF, 4},
                   {0x19B, 0xFF, 0x81},  // end line 260 with bit 15
                   {0x19E, 0xFF, 240},
                   {0x1A0, 0xFF, 1},
                   {0x32D, 0xFF, 0x04},  // vertical increment 1024
                   {0x320, 0xFF, 0x70},
                   {0x4D0, 0x07, 4},
                   {0x181, 0x03, 0}});
  EXPECT_EQ(Reg(0x405), 0);  // 720 x 241 lines onto 720 x 240: no upscale, 27 MHz
  // Kind 1 without scaling: output mode 0, the line table in mode 1 for 240
  // lines, the port back to its direct source.
  f.scalingOn = 0;
  ASSERT_EQ(video->SetOutputFormat(video, 0, 1, &f), 0u);
  ExpectRegisters({{0x4D4, 0x10, 0x10}, {0x4D1, 0x03, 0x00}, {0x4D0, 0x07, 0}});
  for (uint16_t i = 0; i < 24; ++i) EXPECT_EQ(Reg(0x430 + i), i < 18 ? 17 : 0xFF) << i;

  // Without its scaler slot an unscaled format has set the output mode when
  // it finds the line table missing.
  f.scalingOn = 1;
  ASSERT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0u);
  ASSERT_EQ(Reg(0x4D4) & 0x10, 0x00);
  hwScaler7136_Instance* scaler = hwScaler7136_FindInstance(0);
  ASSERT_NE(scaler, nullptr);
  scaler->inUse = 0;
  f.scalingOn = 0;
  EXPECT_EQ(video->SetOutputFormat(video, 0, 1, &f), 0x881B1005u);
  EXPECT_EQ(Reg(0x4D4) & 0x10, 0x10);
  scaler->inUse = 1;
}

// A format the scaler refuses is refused at the step that refuses it: the
// steps before it (the front end's output mode first) are written, the step
// itself and those after it are not. (Each row starts from what the rows
// before it left.)
TEST_F(VideoHalOnCard, BadOutputFormatsAreRefusedAtTheirStep) {
  ASSERT_EQ(OpenVideo(), 0u);
  struct Row {
    const char* what;
    tmDecoderHalCstVideoOutputFormat f;
    uint16_t written;     // the last step before the refusal wrote this register
    uint16_t notWritten;  // the refusing step's register
  };
  auto second = [](tmDecoderHalCstVideoOutputFormat f, int32_t x0, int32_t x1, uint16_t pixels) {
    f.secondWindowEnable = 1;
    f.secondX0 = x0, f.secondX1 = x1, f.secondY0 = 10, f.secondY1 = 21;
    f.secondOutputPixels = pixels;
    return f;
  };
  const tmDecoderHalCstVideoOutputFormat good = Format(0, 20, 720, 260, 240, 720);
  tmDecoderHalCstVideoOutputFormat fieldMode = Format(0, 20, 720, 260, 240, 360);
  fieldMode.fieldModeEnable = 1;
  const Row rows[] = {
      {"narrow window", Format(0, 20, 69, 260, 240, 720), 0x4D1, 0x198},
      {"three lines", Format(0, 20, 720, 23, 240, 720), 0x4D1, 0x198},
      {"no output pixels", Format(0, 20, 720, 260, 240, 0), 0x198, 0x19E},
      {"no output lines", Format(0, 20, 720, 260, 0, 720), 0x180, 0x19E},
      {"field mode with prescale 2", fieldMode, 0x19E, 0x18A},
      {"empty second window", second(good, 100, 100, 0), 0x430, 0x1D8},
      {"second window wider than its output", second(good, 100, 300, 150), 0x430, 0x1D8},
      {"second window needing 54 MHz", second(good, 100, 150, 200), 0x430, 0x1D8},
  };
  for (const Row& row : rows) {
    Chip().ClearLog();
    tmDecoderHalCstVideoOutputFormat f = row.f;
    EXPECT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0x881B1009u) << row.what;
    std::vector<uint16_t> written;
    for (const auto& a : Chip().Log())
      if (a.path == sim::Saa7136::Path::Bus && a.write) written.push_back(a.reg);
    ASSERT_FALSE(written.empty()) << row.what;
    EXPECT_EQ(written.front(), 0x4D4) << row.what;  // the output mode's first write
    auto has = [&](uint16_t reg) { return std::find(written.begin(), written.end(), reg) != written.end(); };
    EXPECT_TRUE(has(row.written)) << row.what;
    EXPECT_FALSE(has(row.notWritten)) << row.what;
  }
  size_t writes = BusWrites();
  EXPECT_EQ(video->SetOutputFormat(video, 0, 0, nullptr), 40u);
  EXPECT_EQ(video->SetStandard(video, 10), 40u);
  EXPECT_EQ(video->SetScalerOffsets(video, 4, 0), 9u);
  EXPECT_EQ(video->EnableOutput(video, 3, 1), 19u);
  uint32_t value = 1;
  EXPECT_EQ(video->AccessVbiField(video, 1, 4, &value), 0x88155008u);
  EXPECT_EQ(video->AccessSetting(video, 1, 5, &value), 0x88155009u);
  EXPECT_EQ(video->SetPowerState(video, 4), 19u);
  EXPECT_EQ(BusWrites(), writes);
}

TEST_F(VideoHalOnCard, RegisterEntriesReadTheChip) {
  ASSERT_EQ(OpenVideo(), 0u);
  signals->SetLineCount(625);
  uint32_t lines = 0;
  ASSERT_EQ(video->GetLineInfo(video, &lines), 0u);
  EXPECT_EQ(lines, 625u);
  EXPECT_EQ(video->GetLineInfo(video, nullptr), 0x88155028u);

  signals->SetFieldInfo(0xA4);  // 101 001 00
  int32_t info = 0;
  ASSERT_EQ(video->GetFieldInfo(video, &info), 0u);
  EXPECT_EQ(info, 5);
  info = 1;
  ASSERT_EQ(video->GetFieldInfo(video, &info), 0u);
  EXPECT_EQ(info, 1);
  info = 2;
  ASSERT_EQ(video->GetFieldInfo(video, &info), 0u);
  EXPECT_EQ(info, 2);
  EXPECT_EQ(video->GetFieldInfo(video, nullptr), 40u);

  const Expect vbi[] = {{0x0CF, 0x04, 0x04}, {0x041, 0x80, 0x80}, {0x040, 0x80, 0x80}, {0x041, 0x20, 0x20}};
  for (uint32_t index = 0; index < 4; ++index) {
    uint32_t value = 1;
    ASSERT_EQ(video->AccessVbiField(video, 1, index, &value), 0u) << index;
    ExpectRegisters({vbi[index]});
    value = 0;
    ASSERT_EQ(video->AccessVbiField(video, 0, index, &value), 0u);
    EXPECT_EQ(value, 1u) << index;
  }

  signals->SetSignal(sim::Saa7136Video::AnalogInput(48), Signal::Sd(true, 0, 1));
  int32_t status = -1;
  ASSERT_EQ(video->GetStatus(video, &status), 0u);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(video->GetStatus(video, nullptr), 0x88155028u);  // the decoder core's answer
  ExpectRegisters({{0x056, 0x0F, 12}, {0x057, 0xF0, 8 << 4}});

  ASSERT_EQ(video->SetScalerOffsets(video, 2, 1), 0u);
  ExpectRegisters({{0x1A2, 0xF0, 0x60}, {0x1D2, 0xF0, 0x60}});
  ASSERT_EQ(video->SetAutoBlank(video, 5), 0u);
  ExpectRegisters({{0x59A, 0x02, 0x02}});
  EXPECT_EQ(video->SetAutoBlank(nullptr, 1), 40u);

  uint32_t setting = 5;
  ASSERT_EQ(video->AccessSetting(video, 1, 3, &setting), 0u);  // split over two registers
  ExpectRegisters({{0x043, 0x80, 0x80}, {0x042, 0x03, 0x02}});
}

// A VBI flag wider than its one-bit field leaves its low bit there, as any
// field write does. Scaler offsets wider than their two-bit fields, which
// come as a client sent them, are refused with the fields untouched.
TEST_F(VideoHalOnCard, ValuesWiderThanTheirFields) {
  ASSERT_EQ(OpenVideo(), 0u);
  uint32_t one = 1;
  ASSERT_EQ(video->AccessVbiField(video, 1, 0, &one), 0u);
  ASSERT_EQ(video->SetScalerOffsets(video, 2, 1), 0u);
  uint32_t two = 2;
  EXPECT_EQ(video->AccessVbiField(video, 1, 0, &two), 0u);
  ExpectRegisters({{0x0CF, 0x04, 0x00}});
  uint32_t three = 3;
  EXPECT_EQ(video->AccessVbiField(video, 1, 0, &three), 0u);
  ExpectRegisters({{0x0CF, 0x04, 0x04}});
  EXPECT_EQ(video->SetScalerOffsets(video, 4, 1), 9u);
  EXPECT_EQ(video->SetScalerOffsets(video, 2, 5), 9u);
  ExpectRegisters({{0x1A2, 0xF0, 0x60}, {0x1D2, 0xF0, 0x60}});
}

TEST_F(VideoHalOnCard, BlankOnTheTunerOnlyOrAlways) {
  ASSERT_EQ(OpenVideo(), 0u);
  ASSERT_EQ(video->SetInput(video, 1), 0u);
  ASSERT_EQ(video->SetBrightness(video, 150), 0u);
  size_t writes = BusWrites();
  EXPECT_EQ(video->Blank(video, 1, 64), 0u);  // not the tuner: nothing
  EXPECT_EQ(BusWrites(), writes);
  EXPECT_EQ(video->Blank(video, 1, 16), 0u);
  EXPECT_EQ(BusWrites(), writes);
  ASSERT_EQ(video->Blank(video, 1, 32), 0u);
  ExpectRegisters(
      {{0x109, 0xFF, 0}, {0x10A, 0x7F, 0}, {0x10B, 0x7F, 0}, {0x09C, 0xFF, 0}, {0x104, 0x70, 0x10}});
  ASSERT_EQ(video->Blank(video, 0, 32), 0u);
  ExpectRegisters(
      {{0x109, 0xFF, 150}, {0x10A, 0x7F, 58}, {0x10B, 0x7F, 64}, {0x09C, 0xFF, 150}, {0x104, 0x70, 0}});
  ASSERT_EQ(video->SetInput(video, 0), 0u);
  ASSERT_EQ(video->Blank(video, 1, 64), 0u);
  ExpectRegisters({{0x09D, 0xFF, 0}});
}

TEST_F(VideoHalOnCard, InputsRouteChannelsAndInputPaths) {
  configuration.componentPath = 1;
  ASSERT_EQ(OpenVideo(), 0u);
  struct Row {
    uint32_t input;
    uint8_t inputMode;  // 0x40 bits 5:0 (unchanged for the external ports)
    uint8_t sources;    // 0x4D0 bits 5:0
    uint8_t path;       // 0x104 bits 2:0
  } rows[] = {
      {1, 10, 0x00, 0}, {4, 18, 0x00, 0},  {5, 32, 0x00, 1}, {8, 35, 0x00, 2},
      {9, 35, 0x12, 2}, {10, 35, 0x1B, 2}, {2, 14, 0x00, 0},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(video->SetInput(video, row.input), 0u);
    EXPECT_EQ(Reg(0x040) & 0x3F, row.inputMode) << row.input;
    EXPECT_EQ(Reg(0x4D0) & 0x3F, row.sources) << row.input;
    EXPECT_EQ(Reg(0x104) & 0x07, row.path) << row.input;
    int32_t input = -1;
    ASSERT_EQ(video->GetInput(video, &input), 0u);
    EXPECT_EQ(input, int32_t(row.input));
  }
  EXPECT_EQ(video->GetInput(video, nullptr), 40u);
}

// Suspend and resume with every video register lost in between: the decoder
// registers, the scaler, the front end and the transport-stream input come
// back as they were.
TEST_F(VideoHalOnCard, PowerCycleThroughTheDeviceRestoresAWipedChip) {
  ASSERT_EQ(OpenVideo(), 0u);
  ASSERT_EQ(video->SetInput(video, 2), 0u);
  ASSERT_EQ(video->SetBrightness(video, 99), 0u);
  ASSERT_EQ(video->SetStandard(video, 2), 0u);
  tmDecoderHalCstVideoOutputFormat f = Format(10, 22, 650, 310, 576, 720);
  f.fieldModeEnable = 1;
  f.secondWindowEnable = 1;
  f.secondX0 = 100, f.secondX1 = 400, f.secondY0 = 10, f.secondY1 = 21, f.secondOutputPixels = 300;
  ASSERT_EQ(video->SetOutputFormat(video, 0, 0, &f), 0u);
  tmDecoderHalCstVideoOutputFormat ts{};
  ts.x0 = 1;
  ASSERT_EQ(video->SetOutputFormat(video, 2, 2, &ts), 0u);
  ASSERT_EQ(video->EnableOutput(video, 2, 1), 0u);
  ASSERT_EQ(Reg(0x405), 1);  // upscaled: 54 MHz

  struct Kept {
    uint16_t first, last;
    uint8_t mask;
  };
  const Kept kept[] = {
      // The 37 saved decoder registers.
      {0x090, 0x09D, 0xFF},
      {0x0A0, 0x0A4, 0xFF},
      {0x0A8, 0x0A9, 0xFF},
      {0x0B0, 0x0B0, 0xFF},
      {0x0E0, 0x0EA, 0xFF},
      {0x101, 0x104, 0xFF},
      // Scaler.
      {0x180, 0x181, 0xFF},
      {0x18A, 0x18A, 0xFF},
      {0x194, 0x1A2, 0xFF},
      {0x1A8, 0x1A9, 0xFF},
      {0x1AC, 0x1AD, 0xFF},
      {0x1C4, 0x1CF, 0xFF},
      {0x1D8, 0x1D9, 0xFF},
      {0x1DC, 0x1DD, 0xFF},
      {0x200, 0x200, 0xFF},
      {0x320, 0x320, 0xFF},
      {0x322, 0x322, 0xFF},
      {0x329, 0x329, 0xFF},
      {0x32C, 0x32D, 0xFF},
      // Front end (the fields it writes).
      {0x040, 0x040, 0x3F},
      {0x042, 0x042, 0x1F},
      {0x043, 0x043, 0xF0},
      {0x047, 0x047, 0x01},
      {0x048, 0x04A, 0xFF},
      {0x04B, 0x04B, 0xFC},
      {0x04C, 0x04C, 0xFF},
      {0x04D, 0x04D, 0xC0},
      {0x050, 0x052, 0xFF},
      {0x053, 0x053, 0xFC},
      {0x054, 0x054, 0xFF},
      {0x055, 0x055, 0xC0},
      {0x05E, 0x064, 0xFF},
      {0x065, 0x065, 0xC0},
      {0x06A, 0x06A, 0xFF},
      {0x06C, 0x06C, 0x80},
      {0x4B1, 0x4B1, 0x40},
      {0x4B2, 0x4B2, 0x0F},
      {0x4B3, 0x4B3, 0xFF},
      {0x4D1, 0x4D1, 0x0F},
      {0x4D4, 0x4D4, 0x50},
      {0x4D6, 0x4D6, 0xFF},
      // Transport-stream input.
      {0x570, 0x573, 0xFF},
      {0x578, 0x57B, 0xFF},
      {0x018, 0x018, 0x01},
      {0x51B, 0x51B, 0x02},
  };
  std::vector<std::pair<uint16_t, uint8_t>> before;
  for (const Kept& k : kept)
    for (uint32_t reg = k.first; reg <= k.last; ++reg)
      before.push_back({uint16_t(reg), uint8_t(Reg(reg) & k.mask)});

  ASSERT_EQ(device->SetPowerState(device, 3), 0u);
  int32_t state = -1;
  ASSERT_EQ(video->GetPowerState(video, &state), 0u);
  EXPECT_EQ(state, 3);
  signals->WipeVideoRegisters(0xA5);
  ASSERT_EQ(device->SetPowerState(device, 0), 0u);
  ASSERT_EQ(video->GetPowerState(video, &state), 0u);
  EXPECT_EQ(state, 0);
  size_t i = 0;
  for (const Kept& k : kept)
    for (uint32_t reg = k.first; reg <= k.last; ++reg, ++i)
      EXPECT_EQ(Reg(uint16_t(reg)) & k.mask, before[i].second) << std::hex << "register 0x" << reg;
}

// After Close the table still points at its slot; once another decoder owns
// that slot, the old table's entries answer 15 and touch nothing.
TEST_F(VideoHalOnCard, AClosedTableLeavesTheDecoderInItsSlotAlone) {
  ASSERT_EQ(OpenVideo(), 0u);
  tmDecoderVideoCInterface* old = video;
  ASSERT_EQ(old->Close(old), 0u);
  EXPECT_EQ(old->Close(old), 15u);
  ASSERT_EQ(OpenVideo(), 0u);  // the same slot, another table
  ASSERT_NE(video, old);
  ASSERT_EQ(video->SetBrightness(video, 77), 0u);
  Chip().ClearLog();

  int32_t i32 = 0;
  uint32_t u32 = 0;
  tmDecoderHalCstRange range{};
  tmDecoderHalCstVideoOutputFormat f = Format(0, 20, 720, 260, 240, 720);
  const uint32_t results[] = {
      old->Open(old, &interfaces),
      old->GetPowerState(old, &i32),
      old->SetPowerState(old, 3),
      old->SetAutoStandard(old, 0),
      old->GetStandard(old, &i32),
      old->SetStandard(old, 0),
      old->GetBrightness(old, &i32),
      old->SetBrightness(old, 1),
      old->GetSaturation(old, &i32),
      old->SetSaturation(old, 1),
      old->GetContrast(old, &i32),
      old->SetContrast(old, 1),
      old->GetHue(old, &i32),
      old->SetHue(old, 1),
      old->GetSharpness(old, &i32),
      old->SetSharpness(old, 1),
      old->GetSettingRange(old, 0, &range),
      old->GetInput(old, &i32),
      old->SetInput(old, 1),
      old->EnableOutput(old, 0, 1),
      old->SetOutputFormat(old, 0, 0, &f),
      old->GetStatus(old, &i32),
      old->Blank(old, 1, 32),
      old->GetLineInfo(old, &u32),
      old->GetFieldInfo(old, &i32),
      old->AccessVbiField(old, 1, 0, &u32),
      old->SetScalerOffsets(old, 1, 1),
      old->AccessSetting(old, 1, 0, &u32),
      old->SetAutoBlank(old, 1),
      old->Close(old),
  };
  EXPECT_EQ(results[0], 13u);  // Open of a table whose slot is open for another
  for (size_t i = 1; i < std::size(results); ++i) EXPECT_EQ(results[i], 15u) << "entry " << i;
  EXPECT_EQ(old->DeInit(old), 0u);
  EXPECT_TRUE(Chip().Log().empty());
  int32_t brightness = 0, power = -1;
  ASSERT_EQ(video->GetBrightness(video, &brightness), 0u);
  EXPECT_EQ(brightness, 77);
  ASSERT_EQ(video->GetPowerState(video, &power), 0u);
  EXPECT_EQ(power, 0);
}

// DeInit does nothing to a table still open: its owner closes it first,
// and Close gives the slot and the event subscriptions back.
TEST_F(VideoHalOnCard, DeInitOfAnOpenTableDoesNothing) {
  ASSERT_EQ(OpenVideo(), 0u);
  ASSERT_EQ(video->SetInput(video, 3), 0u);
  // The detection's subscriptions hold the SD-lock and HD-ready sources on.
  ASSERT_NE(Chip().RegValue(0x509, 2) & (1u << 5), 0u);
  ASSERT_NE(Reg(0x506) & (1u << 1), 0u);
  Chip().ClearLog();
  EXPECT_EQ(video->DeInit(video), 0u);
  EXPECT_TRUE(Chip().Log().empty());
  EXPECT_EQ(tmDecoderHalCst_VideoInstancesInUse(), 1u);
  EXPECT_NE(Chip().RegValue(0x509, 2) & (1u << 5), 0u);
  EXPECT_EQ(video->Close(video), 0u);
  EXPECT_EQ(tmDecoderHalCst_VideoInstancesInUse(), 0u);
  EXPECT_EQ(Chip().RegValue(0x509, 2) & (1u << 5), 0u);
  EXPECT_EQ(Reg(0x506) & (1u << 1), 0u);
}

// Close turns the front end's output off before it gives the detection's
// event sources up.
TEST_F(VideoHalOnCard, CloseTurnsTheOutputOffBeforeItsEventSourcesGo) {
  ASSERT_EQ(OpenVideo(), 0u);
  Chip().ClearLog();
  ASSERT_EQ(video->Close(video), 0u);
  auto firstWrite = [&](uint16_t reg) {
    const auto& log = Chip().Log();
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].path == sim::Saa7136::Path::Bus && log[i].write && log[i].reg <= reg &&
          reg < log[i].reg + log[i].bytes.size())
        return i;
    return log.size();
  };
  size_t outputOff = firstWrite(0x4D5), hdSourceOff = firstWrite(0x506);
  ASSERT_LT(outputOff, Chip().Log().size());
  ASSERT_LT(hdSourceOff, Chip().Log().size());
  EXPECT_LT(outputOff, hdSourceOff);
  EXPECT_EQ(Reg(0x506) & (1u << 1), 0u);
}

// The decoder core's slot keeps the register access of the table that last
// initialised it. A table whose own Open has not initialised the decoder
// (here one whose Open found the device closed) leaves the chip alone.
TEST_F(VideoHalOnCard, EntriesReachTheDecoderOnlyOnceTheirOpenInitialisedIt) {
  ASSERT_EQ(OpenVideo(), 0u);
  ASSERT_EQ(video->Close(video), 0u);
  tmDecoderVideoCInterface* fresh = MakeVideo();  // the same slot
  interfaces.Video = fresh;
  device->Close(device);
  ASSERT_EQ(fresh->Open(fresh, &interfaces), 17u);  // settings loaded, the decoder not initialised
  ASSERT_EQ(device->Open(device, &interfaces), 0u);
  Chip().ClearLog();

  int32_t i32 = -5, selector = 0;
  uint32_t u32 = 1;
  const struct {
    const char* entry;
    uint32_t result, expected;
  } rows[] = {
      {"GetStandard", fresh->GetStandard(fresh, &i32), 0x88155005},
      {"SetStandard", fresh->SetStandard(fresh, 0), 0x88155005},
      {"SetAutoStandard 0", fresh->SetAutoStandard(fresh, 0), 0x88155005},
      {"SetAutoStandard 4", fresh->SetAutoStandard(fresh, 4), 0x88155005},
      {"SetBrightness", fresh->SetBrightness(fresh, 100), 0x88155005},
      {"SetContrast", fresh->SetContrast(fresh, 100), 0x88155005},
      {"SetSaturation", fresh->SetSaturation(fresh, 100), 0x88155005},
      {"SetHue", fresh->SetHue(fresh, 100), 0x88155005},
      {"SetSharpness", fresh->SetSharpness(fresh, 10), 0x88155005},
      {"SetAutoBlank", fresh->SetAutoBlank(fresh, 1), 0x88155005},
      {"AccessSetting", fresh->AccessSetting(fresh, 1, 0, &u32), 0x88155005},
      {"GetLineInfo", fresh->GetLineInfo(fresh, &u32), 0x88155005},
      {"AccessVbiField", fresh->AccessVbiField(fresh, 1, 0, &u32), 0x88155005},
      {"Blank", fresh->Blank(fresh, 1, 32), 0},
      {"GetStatus", fresh->GetStatus(fresh, &i32), 0},
      {"GetFieldInfo", fresh->GetFieldInfo(fresh, &selector), 0},
  };
  for (const auto& row : rows) EXPECT_EQ(row.result, row.expected) << row.entry;
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(selector, 0);
  EXPECT_EQ(u32, 1u);
  EXPECT_TRUE(Chip().Log().empty());
  int32_t brightness = 0;
  ASSERT_EQ(fresh->GetBrightness(fresh, &brightness), 0u);
  EXPECT_EQ(brightness, 128);  // the value refused was not stored
}

// A table that has not opened its front end holds front-end instance 0, here
// the open decoder's: its input, output and power entries answer as for a
// front end not open and leave that one alone.
TEST_F(VideoHalOnCard, ATableWithoutItsFrontEndLeavesAnotherDecodersFrontEndAlone) {
  ASSERT_EQ(OpenVideo(), 0u);                     // slot 0
  tmDecoderVideoCInterface* other = MakeVideo();  // slot 1, never opened
  ASSERT_NE(other, nullptr);
  Chip().ClearLog();
  tmDecoderHalCstVideoOutputFormat f = Format(0, 20, 720, 260, 240, 720);
  EXPECT_EQ(other->SetInput(other, 3), 17u);
  EXPECT_EQ(other->EnableOutput(other, 0, 1), 17u);
  EXPECT_EQ(other->EnableOutput(other, 1, 0), 17u);
  EXPECT_EQ(other->SetOutputFormat(other, 0, 0, &f), 17u);
  EXPECT_EQ(other->SetPowerState(other, 3), 17u);
  int32_t input = 7, state = -1;
  EXPECT_EQ(other->GetInput(other, &input), 0u);
  EXPECT_EQ(input, 7);
  EXPECT_TRUE(Chip().Log().empty());
  ASSERT_EQ(other->GetPowerState(other, &state), 0u);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(other->SetPowerState(other, 1), 0u);  // standby is only stored
  ASSERT_EQ(other->GetPowerState(other, &state), 0u);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(video->GetInput(video, &input), 0u);
  EXPECT_EQ(input, 0);
  ASSERT_EQ(video->SetPowerState(video, 3), 0u);  // its own front end still powers down
}

// The decoder over a chip access that can refuse the front end's output
// register; the plain access is back in place before the bus layer goes.
class VideoOverRefusingAccess : public VideoOnCard {
 protected:
  void SetUp() override {
    VideoOnCard::SetUp();
    if (HasFatalFailure()) return;
    plain_ = chipAccess;
    refusing = std::make_unique<RefusingAccess>(plain_);
    chipAccess = &refusing->table;
    OpenDecoder();
  }
  void TearDown() override {
    if (plain_) chipAccess = plain_;
    VideoOnCard::TearDown();  // the device still writes through `refusing` on its way out
  }
  std::unique_ptr<RefusingAccess> refusing;

 private:
  tmRegAccessCInterface* plain_ = nullptr;
};

// Close gives the front end back even when its last writes fail: a front end
// left open would refuse the next Open of the decoder with 7.
TEST_F(VideoOverRefusingAccess, CloseGivesTheFrontEndBackWhenItsWritesFail) {
  ASSERT_EQ(OpenVideo(), 0u);
  refusing->refused = 0x4D5;  // the output-disable register
  EXPECT_EQ(video->Close(video), 0u);
  refusing->refused = 0;
  EXPECT_EQ(OpenVideo(), 0u);
  int32_t input = -1;
  ASSERT_EQ(video->GetInput(video, &input), 0u);
  EXPECT_EQ(input, 0);
}

// An Open that fails after the front end and the scaler opened gives them
// back: the next Open opens them again instead of finding them taken. The
// decoder core the failed Open initialised stays so: the next Open does not
// write its start-up registers again.
TEST_F(VideoOverRefusingAccess, AFailedOpenLeavesNoLayerOpen) {
  video = MakeVideo();
  interfaces.Video = video;
  refusing->refused = 0x570;  // the transport-stream input's setup
  EXPECT_EQ(video->Open(video, &interfaces), TranspStreamStatus::RegisterFailed);
  refusing->refused = 0;
  Chip().SetRegValue(0x09C, 0x11, 1);
  ASSERT_EQ(video->Open(video, &interfaces), 0u);
  int32_t input = -1;
  ASSERT_EQ(video->GetInput(video, &input), 0u);
  EXPECT_EQ(input, 0);
  EXPECT_EQ(Reg(0x09C), 0x11);  // not initialised again
}

}  // namespace
