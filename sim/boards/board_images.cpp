#include "sim/boards/board_images.h"

namespace sim::boards {

namespace {

using namespace board_bits;

std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The decoder device's block: clock variant, then the reset pins the board
// pulses at bring-up (byte 4; byte 6 a second one; 0xFF in byte 5 is not read).
std::vector<uint8_t> DecoderDeviceBlock() {
  std::vector<uint8_t> b = Le32(kDecoderClockVariant);
  b.push_back(kDecoderResetPin);  // bit 7 clear: held low, then released high
  b.push_back(0xFF);
  b.push_back(kDecoderSecondResetPin);
  return b;
}

// The video decoder's 44-byte configuration: no HD search on any input,
// front-end setup 0, transport-stream setup 0, component path 1, the clock
// variant, an all-zero mode table.
std::vector<uint8_t> VideoDecoderBlock() {
  std::vector<uint8_t> b;
  auto add = [&](std::vector<uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); };
  add(Le32(0));                     // HD search mode, inputs 7 and 8
  add(Le32(0));                     // HD search mode, inputs 5 and 6
  add(Le32(0));                     // front-end setup a
  add(Le32(0));                     // front-end setup b
  add(std::vector<uint8_t>(8, 0));  // transport-stream input setup
  add(Le32(0));                     // component path of inputs 7 and 8
  add(Le32(kDecoderClockVariant));
  add(std::vector<uint8_t>(9, 0));  // front-end mode table
  add(std::vector<uint8_t>(3, 0));
  return b;
}

// The audio decoder's 28-byte configuration: TV sound on decoder input 1,
// outputs 20 enabled for every source, ADC mode 0, the clock variant in bytes
// 20..23.
std::vector<uint8_t> AudioDecoderBlock() {
  std::vector<uint8_t> b(28, 0);
  b[3] = 0x01;  // output mask of sources 1..5 and 9
  b[5] = 0x01;  // output mask with decoder input 1
  b[6] = 0x01;  // output mask with decoder input 2
  b[7] = 1;     // decoder input of TV sound
  b[8] = 1;
  b[9] = 2;
  auto clock = Le32(kDecoderClockVariant);
  for (int i = 0; i < 4; ++i) b[20 + i] = clock[i];
  return b;
}

BoardImage WithDecoder(const char* name, bool remoteControl = false) {
  BoardImage image;
  image.name = name;
  image.records.push_back(DecoderRecord(remoteControl));
  return image;
}

}  // namespace

RecordLayout DecoderRecord(bool remoteControl, bool crossbar) {
  RecordLayout r;
  r.slot = kDecoderSlot;
  r.tmRecord = 0;
  r.bus = kDecoderBus;
  r.typeCode = 1;
  r.frontEnd = 0;
  r.part1 = {kDecoderAddress};
  r.subBlocks.push_back({kAvDecoder, {}, {}, DecoderDeviceBlock(), {}});
  r.subBlocks.push_back({kVideoDecoder,
                         {kVideoDma, 0, 0, kVbiDma, kVideoParameter, kVbiParameter, kEncoderParameter,
                          kVideoOutput, kVbiOutput, kEncoderFeedOutput},
                         {},
                         VideoDecoderBlock(),
                         {}});
  r.subBlocks.push_back({kAudioDecoder, {kAudioDma, kAudioParameter}, {}, AudioDecoderBlock(), {}});
  // Interrupt vector in bytes 2..3; the extra byte is the trigger option
  // (0: the pin's falling edge).
  r.subBlocks.push_back({kDecoderInterrupt, {0, uint8_t(kDecoderIrqVector), 0, 0}, {}, {0}, {}});
  if (crossbar) {
    // Two routes: tuner to decoder input 0, composite to input 1.
    r.subBlocks.push_back({kCrossbar, {0, 0}, {0, 0, 0, 1, 1, 1}, {}, {}});
  }
  if (remoteControl) r.subBlocks.push_back({kRemoteControl, {0}, {}, {}, {}});
  return r;
}

RecordLayout TunerRecord(uint16_t typeCode, std::vector<uint8_t> config, uint8_t frontEnd, uint8_t slot,
                         uint8_t bus, uint8_t address) {
  RecordLayout r;
  r.slot = slot;
  r.tmRecord = 0;
  r.bus = bus;
  r.typeCode = typeCode;
  r.frontEnd = frontEnd;
  r.part1 = {address};
  r.subBlocks.push_back({kTuner, {}, {}, std::move(config), {}});
  return r;
}

RecordLayout SecondChipRecord(uint8_t frontEnd, uint8_t slot, uint8_t bus, uint8_t address) {
  RecordLayout r;
  r.slot = slot;
  r.bus = bus;
  r.frontEnd = frontEnd;
  r.part1 = {address};
  r.subBlocks.push_back({kSecondChip, {}, {}, {}, {}});
  return r;
}

RecordLayout ThirdChipRecord(uint8_t frontEnd, uint8_t slot, uint8_t bus, uint8_t address) {
  RecordLayout r;
  r.slot = slot;
  r.bus = bus;
  r.frontEnd = frontEnd;
  r.part1 = {address};
  r.subBlocks.push_back({kThirdChip, {kTransportDma}, {}, {}, {}});
  return r;
}

std::vector<uint8_t> TunerConfig(uint16_t typeCode) {
  // Byte 0 is the capability byte of every module (bit 5 analog TV, bit 4
  // FM, bit 1 DVB-T, bit 0 ATSC; module 137 is satellite only). The other
  // bytes name GPIO pins and chip options; 0xFF (or 0x7F) is "none". Values
  // beyond the capability byte are provisional board wiring.
  switch (typeCode) {
    case 41:
      return {0x22, 0x25, 0x00, 0xFF, 0x08};  // DVB-T + analog, no antenna switch, 8 MHz
    case 48:
      return {0x22, 0x25, 0x00, 0xFF, 0x08};  // DVB-T + analog
    case 134:
      return {0x22};  // silicon tuner front end
    case 135:
      return {0x31, 0xFF, 0x01, kTunerResetPin, 0xFF};  // ATSC + FM + analog; P3 reset pin
    case 136:
      return {0x31, 0xFF, 0x01, uint8_t(0x80 | kTunerResetPin), 0xFF};  // P3 active low
    case 137:
      return {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0xFF, 0x05};  // LNB select 6, enable 5
    case 138:
      return {0x32, 0xFF, 0x01, 0xFF, 0xFF};  // DVB-T + FM + analog
    case 139:
      return {0x23, 0xFF, 0x01, 0xFF, 0xFF};  // DVB-T + ATSC + analog
    default:
      return {};
  }
}

BoardImage ModuleBoard(uint16_t typeCode) {
  BoardImage image = WithDecoder("module");
  image.name = "module " + std::to_string(typeCode);
  image.records.push_back(TunerRecord(typeCode, TunerConfig(typeCode)));
  // Module 134's silicon tuner and module 137's satellite demodulator have
  // no analog IF chip.
  if (typeCode != 134 && typeCode != 137) image.records.push_back(SecondChipRecord());
  image.records.push_back(ThirdChipRecord(0, kThirdChipSlot, kDecoderBus,
                                          typeCode == 137 ? kSatelliteDemodAddress : kThirdChipAddress));
  return image;
}

BoardImage Module41SplitBusBoard() {
  BoardImage image = ModuleBoard(41);
  image.name = "module 41, second chip on bus 1";
  for (RecordLayout& r : image.records) {
    if (!r.subBlocks.empty() && r.subBlocks[0].bit == kSecondChip) r.bus = kEepromBus;
  }
  return image;
}

BoardImage EncoderBoard(uint16_t encoderType) {
  BoardImage image = ModuleBoard(41);
  image.name = "encoder " + std::to_string(encoderType);
  RecordLayout r;
  r.slot = kEncoderSlot;
  r.tmRecord = 0;
  r.bus = kDecoderBus;
  r.typeCode = encoderType;
  r.part1 = {kEncoderAddress};
  // Configuration: type 0 {GPIO pattern, GPIO control}; type 5 {channel role,
  // reset pin 11, power pin 12} (provisional wiring).
  std::vector<uint8_t> config =
      encoderType == 5 ? std::vector<uint8_t>{0x00, 11, 12} : std::vector<uint8_t>{1, 1};
  r.subBlocks.push_back({kEncoder, {kEncoderDma, kEncoderOption}, {}, config, {}});
  image.records.push_back(r);
  return image;
}

BoardImage TwoFrontEndBoard() {
  BoardImage image = ModuleBoard(41);
  image.name = "two front ends";
  image.records.push_back(TunerRecord(48, TunerConfig(48), 1, kExtraSlot, kEepromBus, kSecondFrontEndTuner));
  image.records.push_back(ThirdChipRecord(1, kExtraSlot + 1, kEepromBus, 0x12));
  return image;
}

BoardImage FrontEndTwoFirstBoard() {
  BoardImage image;
  image.name = "front end 2 first";
  image.records.push_back(TunerRecord(48, TunerConfig(48), 2, kExtraSlot, kEepromBus, kSecondFrontEndTuner));
  image.records.push_back(ThirdChipRecord(2, kExtraSlot + 1, kEepromBus, 0x12));
  image.records.push_back(DecoderRecord());
  image.records.push_back(TunerRecord(41, TunerConfig(41)));
  image.records.push_back(SecondChipRecord());
  image.records.push_back(ThirdChipRecord());
  return image;
}

BoardImage RemoteControlBoard() {
  BoardImage image = WithDecoder("remote control", true);
  return image;
}

BoardImage DirectBusDeviceBoard() {
  BoardImage image = WithDecoder("direct bus device");
  RecordLayout r;
  r.slot = kExtraSlot;
  r.tmRecord = 0;
  r.bus = kEepromBus;
  r.part1 = {kDirectDeviceAddress};
  r.subBlocks.push_back({kDirectBusDevice, {0}, {}, {}, {}});
  image.records.push_back(r);
  // The same device named through entry 1: makes nothing.
  RecordLayout other = r;
  other.slot = kExtraSlot + 1;
  other.tmRecord = 1;
  image.records.push_back(other);
  return image;
}

BoardImage AuxVideoChipBoard() {
  BoardImage image = WithDecoder("auxiliary video chip");
  RecordLayout r;
  r.slot = kExtraSlot;
  r.tmRecord = 0;
  r.bus = kDecoderBus;
  r.typeCode = 0;
  r.part1 = {kAuxChipAddress};
  r.subBlocks.push_back({kAuxVideoChip, {0, 0, 0}, {}, {0x88, 0x01, 0x00, 0x00}, {}});
  image.records.push_back(r);
  return image;
}

BoardImage GpioSetupBoard() {
  BoardImage image = WithDecoder("GPIO set-up");
  RecordLayout r;
  r.slot = kDecoderSlot;  // registers into the decoder's entry
  r.part1 = {0};
  // {mask, value, select}: pins 8 and 9 become outputs, 8 high and 9 low.
  std::vector<uint8_t> config = Le32(~0x300u);
  auto value = Le32(0x100);
  auto select = Le32(0);
  config.insert(config.end(), value.begin(), value.end());
  config.insert(config.end(), select.begin(), select.end());
  r.subBlocks.push_back({kGpioSetup, {0, 0}, {}, config, {}});
  image.records.push_back(r);
  return image;
}

BoardImage BoardRegistersBoard() {
  BoardImage image = WithDecoder("board registers");
  RecordLayout r;
  r.slot = kDecoderSlot;
  r.part1 = {0};
  std::vector<uint8_t> config = Le32(0x00000000);  // a: general register 0x12010
  auto b = Le32(0x00000055);                       // b: general register 0x12014
  config.insert(config.end(), b.begin(), b.end());
  r.subBlocks.push_back({kBoardRegisters, {}, {}, config, {}});
  image.records.push_back(r);
  return image;
}

BoardImage BlankBoard() {
  BoardImage image;
  image.name = "blank EEPROM";
  image.blank = true;
  return image;
}

std::vector<BoardImage> AllBoardImages() {
  std::vector<BoardImage> all;
  for (uint16_t code : {41, 48, 134, 135, 136, 137, 138, 139}) all.push_back(ModuleBoard(code));
  all.push_back(Module41SplitBusBoard());
  all.push_back(EncoderBoard(0));
  all.push_back(EncoderBoard(5));
  all.push_back(TwoFrontEndBoard());
  all.push_back(FrontEndTwoFirstBoard());
  all.push_back(RemoteControlBoard());
  all.push_back(DirectBusDeviceBoard());
  all.push_back(AuxVideoChipBoard());
  all.push_back(GpioSetupBoard());
  all.push_back(BoardRegistersBoard());
  all.push_back(BlankBoard());
  return all;
}

}  // namespace sim::boards
