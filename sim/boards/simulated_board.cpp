/*
 * Builds a simulated board from a board image. The base Board supplies the card and its EEPROM,
 * and the EEPROM is re-attached behind a counting Socket. SitesOf turns the image's records into
 * chip sites, each of which gets a register-file placeholder on driver bus 0 or 1. Gated sites
 * answer only while PassThroughOpen reports the decoder's pass-through bit set. Derived boards
 * pass placeholders=false, attach their own models with Plug, and call UnplugAll before those
 * models go.
 */
#include "sim/boards/simulated_board.h"

#include "platform/kernel/hw_hooks.h"

namespace sim {

namespace {

using namespace board_bits;

// Which tuner-side chips a board type wires behind the decoder's I2C
// pass-through: {tuner, second chip, third chip}.
struct PassThroughWiring {
  bool tuner, second, third;
};
// Which chips of a front end sit behind the pass-through, by tuner type code; any code not listed,
// 0 included, gates nothing.
PassThroughWiring WiringOf(uint16_t tunerType) {
  switch (tunerType) {
    case 39:
      return {true, true, true};
    case 44:
    case 49:
      return {true, true, false};
    case 41:
    case 48:
    case 52:
    case 55:
    case 132:
      return {true, false, false};
    default:
      return {false, false, false};
  }
}

// An explicit flags value overrides everything; otherwise extraFlags is ORed with each sub-block's
// bit, so sub-blocks 0x1 and 0x4 with extraFlags 0x10 give 0x15.
uint32_t RecordFlags(const RecordLayout& r) {
  uint32_t flags = r.extraFlags;
  for (const SubBlockLayout& s : r.subBlocks) flags |= s.bit;
  return r.flags.value_or(flags);
}

}  // namespace

SimulatedBoard::SimulatedBoard(const BoardImage& image, const CardConfig& config,
                               const CardPlacement& placement)
    : SimulatedBoard(image, config, placement, true) {}

SimulatedBoard::SimulatedBoard(const BoardImage& image, const CardConfig& config,
                               const CardPlacement& placement, bool placeholders)
    : board_(std::make_unique<Board>(config, image.Bytes(), placement)) {
  GpioUnit& gpio = board_->Card().Card().Gpio();
  // Each changed pin becomes its own entry, lowest pin first, all with one timestamp: old 0b0101
  // and new 0b0110 log pin 0 low, then pin 1 high.
  gpio.AddPinObserver([this](uint32_t oldLevels, uint32_t newLevels) {
    uint32_t changed = oldLevels ^ newLevels;
    for (uint32_t pin = 0; pin < 32; ++pin) {
      if (changed & (1u << pin)) pinLog_.push_back({HwNow(), pin, ((newLevels >> pin) & 1) != 0});
    }
  });
  // The EEPROM answers through a socket too, so the fault knob reaches it.
  Bus(1).Detach(&board_->Eeprom());
  // Through the Socket, EEPROM address phases count toward FailNthTransfer like any other chip's.
  eepromSocket_ = std::make_unique<Socket>(*this, board_->Eeprom());
  Bus(1).Attach(eepromSocket_.get());
  if (image.blank) return;

  for (const RecordLayout& r : image.records) {
    for (const SubBlockLayout& s : r.subBlocks) {
      // The sub-block stores an MSI vector, and GPIO pin p raises vector p + 33, so vector 40
      // gives pin 7. A vector below 33 wraps to a huge value and, like the default 32, means no
      // pin; the last match wins.
      if (s.bit == kDecoderInterrupt && s.fields.size() >= 3)
        irqPin_ = uint32_t(s.fields[1] | (s.fields[2] << 8)) - 33;
    }
  }
  if (placeholders) {
    for (const ChipSite& site : SitesOf(image)) AttachPlaceholder(site);
  }
  // The line is active low, so it idles high until SetDecoderInterrupt asserts it.
  if (irqPin_ < 32) gpio.SetExternalLevel(irqPin_, true);
}

std::vector<SimulatedBoard::ChipSite> SimulatedBoard::SitesOf(const BoardImage& image) {
  std::vector<ChipSite> sites;
  if (image.blank) return sites;
  auto tunerOf = [&](uint8_t frontEnd) -> const RecordLayout* {
    for (const RecordLayout& r : image.records)
      if ((RecordFlags(r) & kTuner) && r.frontEnd == frontEnd) return &r;
    return nullptr;
  };
  auto decoderBusOf = [&](uint8_t frontEnd) -> int {
    for (const RecordLayout& r : image.records)
      if ((RecordFlags(r) & kAvDecoder) && r.frontEnd == frontEnd) return r.bus;
    return -1;
  };
  // Where each front end's decoder sits.
  for (const RecordLayout& r : image.records) {
    const RecordLayout* tuner = tunerOf(r.frontEnd);
    const uint16_t tunerType = tuner ? tuner->typeCode : 0;
    // Decoder sites come first, so the constructor attaches a decoder, and sets decoder_, before
    // any chip it gates; records with no address get no site.
    if ((RecordFlags(r) & kAvDecoder) && !r.part1.empty())
      sites.push_back({kAvDecoder, r.frontEnd, r.bus, r.part1[0], false, tunerType, &r});
  }
  for (const RecordLayout& r : image.records) {
    uint32_t flags = RecordFlags(r);
    if (r.part1.empty()) continue;
    const RecordLayout* tuner = tunerOf(r.frontEnd);
    const uint16_t tunerType = tuner ? tuner->typeCode : 0;
    PassThroughWiring wiring = tuner ? WiringOf(tuner->typeCode) : PassThroughWiring{};
    int decoderBus = decoderBusOf(r.frontEnd);
    // A chip is behind the pass-through only on the decoder's own bus.
    auto behindDecoder = [&](bool wired) { return wired && decoderBus == int(r.bus); };
    if (flags & kTuner) {
      bool gated = wiring.tuner;
      // Modules 41 and 48 whose second chip sits on another bus reach the
      // tuner directly.
      if (tuner && (tuner->typeCode == 41 || tuner->typeCode == 48)) {
        for (const RecordLayout& o : image.records)
          if ((RecordFlags(o) & kSecondChip) && o.frontEnd == r.frontEnd && o.bus != r.bus) gated = false;
      }
      sites.push_back({kTuner, r.frontEnd, r.bus, r.part1[0], behindDecoder(gated), tunerType, &r});
    }
    if (flags & kSecondChip)
      sites.push_back(
          {kSecondChip, r.frontEnd, r.bus, r.part1[0], behindDecoder(wiring.second), tunerType, &r});
    if (flags & kThirdChip)
      sites.push_back(
          {kThirdChip, r.frontEnd, r.bus, r.part1[0], behindDecoder(wiring.third), tunerType, &r});
    if (flags & kEncoder) sites.push_back({kEncoder, r.frontEnd, r.bus, r.part1[0], false, tunerType, &r});
    if ((flags & kDirectBusDevice) && r.tmRecord == 0 && r.bus < 2)
      sites.push_back({kDirectBusDevice, r.frontEnd, r.bus, r.part1[0], false, tunerType, &r});
    if (flags & kAuxVideoChip)
      sites.push_back({kAuxVideoChip, r.frontEnd, r.bus, r.part1[0], false, tunerType, &r});
  }
  return sites;
}

void SimulatedBoard::AttachPlaceholder(const ChipSite& site) {
  // The decoder has two sub-address bytes and is never gated; every other site is a 256-register
  // file with one sub-address byte.
  if (site.type == kAvDecoder)
    Attach(kAvDecoder, site.frontEnd, site.bus, site.address, 2, kDecoderRegisters, false);
  else
    Attach(site.type, site.frontEnd, site.bus, site.address, 1, 256, site.gated);
}

void SimulatedBoard::Plug(I2cSlave& chip, uint8_t bus, I2cBus::Gate gate) {
  // Buses above 1 are ignored without notice; only the socket is owned, not the chip.
  if (bus > 1) return;
  Plugged p{std::make_shared<Socket>(*this, chip), bus};
  Bus(bus).Attach(p.socket.get(), std::move(gate));
  plugged_.push_back(std::move(p));
}

void SimulatedBoard::UnplugAll() {
  // Sockets are detached before the vectors free them, so no bus keeps a freed pointer; with
  // decoder_ cleared, PassThroughOpen returns false.
  for (Chip& c : chips_) Bus(c.bus).Detach(c.socket.get());
  for (Plugged& p : plugged_) Bus(p.bus).Detach(p.socket.get());
  chips_.clear();
  plugged_.clear();
  decoder_ = nullptr;
  ir_ = nullptr;
}

SimulatedBoard::~SimulatedBoard() {
  UnplugAll();
  Bus(1).Detach(eepromSocket_.get());
  // The base board detaches an EEPROM that is no longer attached: harmless.
}

I2cBus& SimulatedBoard::Bus(uint8_t bus) {
  // Driver bus 1 is the controller the board EEPROM sits on.
  BridgeCard& card = board_->Card().Card();
  // Revision 3 maps bus 1 to 0xB000 and bus 0 to 0xC000; from revision 4 on, they swap. Any number
  // other than 1 picks the other controller.
  uint32_t eepromController = card.Config().revision >= 4 ? 0xC000 : 0xB000;
  uint32_t otherController = eepromController == 0xB000 ? 0xC000 : 0xB000;
  return card.I2c(bus == 1 ? eepromController : otherController).Bus();
}

void SimulatedBoard::Attach(uint32_t type, uint8_t frontEnd, uint8_t bus, uint8_t address,
                            uint32_t subAddressBytes, uint32_t size, bool gated) {
  if (bus > 1) return;
  // The model and the socket live on the heap, so the pointers held by the bus and by decoder_
  // survive reallocation of chips_.
  Chip chip{
      std::make_unique<I2cRegisterChip>(address, subAddressBytes, size), nullptr, bus, gated, type, frontEnd};
  chip.socket = std::make_shared<Socket>(*this, *chip.model);
  I2cBus::Gate gate;
  // The gate is evaluated on each transfer, so later writes to the pass-through register take
  // effect without reattaching.
  if (gated) gate = [this] { return PassThroughOpen(); };
  Bus(bus).Attach(chip.socket.get(), gate);
  if (type == kAvDecoder && decoder_ == nullptr) decoder_ = chip.model.get();
  chips_.push_back(std::move(chip));
}

IrMicrocontroller& SimulatedBoard::AddIrMicrocontroller(uint8_t bus) {
  // Later calls return the existing model and ignore their bus argument.
  if (ir_ != nullptr) return *ir_;
  auto model = std::make_unique<IrMicrocontroller>();
  ir_ = model.get();
  Chip chip{std::move(model), nullptr, bus, false, 0, 0};
  chip.socket = std::make_shared<Socket>(*this, *chip.model);
  Bus(bus).Attach(chip.socket.get());
  chips_.push_back(std::move(chip));
  return *ir_;
}

bool SimulatedBoard::PassThroughOpen() const {
  return decoder_ != nullptr && (decoder_->Reg(kPassThroughRegister) & kPassThroughEnable) != 0;
}

I2cRegisterChip* SimulatedBoard::ChipOf(uint32_t type, uint8_t frontEnd) {
  for (Chip& c : chips_)
    if (c.type == type && c.frontEnd == frontEnd) return c.model.get();
  return nullptr;
}

void SimulatedBoard::SetDecoderInterrupt(bool asserted) {
  // Asserting drives the pin low; with no pin from the image, nothing happens.
  if (irqPin_ < 32) board_->Card().Card().Gpio().SetExternalLevel(irqPin_, !asserted);
}

}  // namespace sim
