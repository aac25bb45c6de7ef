// A card built from a board image: the EEPROM holds the image (and is only
// ever read), and the chips the image names sit at their addresses on the
// named buses. The A/V decoder is a placeholder register file (16-bit
// sub-addresses) whose silent-I2C pass-through bit opens the path to the
// tuner-side chips behind it; those chips are register-file placeholders
// too. The decoder's interrupt is an active-low GPIO input, and every GPIO
// pin change is logged with the virtual time it happened at.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/boards/board_image.h"
#include "sim/boards/board_images.h"
#include "sim/bridge/board.h"
#include "sim/chips/i2c_register_chip.h"
#include "sim/chips/ir_microcontroller.h"

namespace sim {

class SimulatedBoard {
 public:
  // The decoder's silent-I2C pass-through enable (register 0x523, bit 0).
  static constexpr uint32_t kPassThroughRegister = 0x523;
  static constexpr uint8_t kPassThroughEnable = 0x01;
  static constexpr uint32_t kDecoderRegisters = 0x800;

  struct PinChange {
    uint64_t time;  // virtual nanoseconds
    uint32_t pin;
    bool level;
  };

  // What the bus sees of a chip: the chip itself, with the fault knob.
  class Socket;

  struct Chip {
    std::unique_ptr<I2cRegisterChip> model;
    std::shared_ptr<Socket> socket;
    uint8_t bus;  // driver bus number
    bool gated;   // reachable only through the decoder's pass-through
    uint32_t type;
    uint8_t frontEnd;
  };

  explicit SimulatedBoard(const BoardImage& image, const CardConfig& config = {},
                          const CardPlacement& placement = {});
  virtual ~SimulatedBoard();
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;

  Board& Base() { return *board_; }
  KernelCard& Card() { return board_->Card(); }
  I2cEeprom& Eeprom() { return board_->Eeprom(); }
  // The bus behind driver bus number 0 or 1.
  I2cBus& Bus(uint8_t bus);

  I2cRegisterChip* Decoder() { return decoder_; }
  bool PassThroughOpen() const;
  // The chip of this flag bit (and front end), or null.
  I2cRegisterChip* ChipOf(uint32_t type, uint8_t frontEnd = 0);
  const std::vector<Chip>& Chips() const { return chips_; }

  // The remote-control microcontroller at 0x80 on driver bus `bus` (the
  // fault knob reaches it too); made on the first call.
  IrMicrocontroller& AddIrMicrocontroller(uint8_t bus = 1);
  IrMicrocontroller* Ir() { return ir_; }

  // The decoder pulls its interrupt line low (asserted) or lets it go.
  void SetDecoderInterrupt(bool asserted);
  uint32_t DecoderIrqPin() const { return irqPin_; }

  const std::vector<PinChange>& PinLog() const { return pinLog_; }
  void ClearPinLog() { pinLog_.clear(); }

  // Fault knob: the n-th address phase from now on to any chip of the board
  // (the EEPROM included) is not acknowledged (n = 1: the very next one; 0
  // switches the knob off). Counts address phases either way.
  void FailNthTransfer(uint32_t n) { failAt_ = n == 0 ? 0 : starts_ + n; }
  uint64_t AddressPhases() const { return starts_; }

 protected:
  // A place the image gives a chip: its flag bit, front end, driver bus and
  // address, and whether the decoder's pass-through gates it.
  struct ChipSite {
    uint32_t type;
    uint8_t frontEnd;
    uint8_t bus;
    uint8_t address;
    bool gated;
    uint16_t tunerType;  // the front end's tuner module type code (0: none)
    // The record in the image given to SitesOf (valid while that image is).
    const RecordLayout* record = nullptr;
  };
  static std::vector<ChipSite> SitesOf(const BoardImage& image);

  // Builds the card, the EEPROM and the interrupt pin; with `placeholders`
  // false no chip is attached (a derived board attaches its own).
  SimulatedBoard(const BoardImage& image, const CardConfig& config, const CardPlacement& placement,
                 bool placeholders);
  // The register-file placeholder of a site.
  void AttachPlaceholder(const ChipSite& site);
  // Puts `chip` on driver bus `bus` behind a socket (so the fault knob
  // reaches it), optionally gated; detached when the board goes.
  void Plug(I2cSlave& chip, uint8_t bus, I2cBus::Gate gate = {});
  // Detaches every chip (placeholders and plugged ones); a derived board
  // calls it before its models go.
  void UnplugAll();

 private:
  void Attach(uint32_t type, uint8_t frontEnd, uint8_t bus, uint8_t address, uint32_t subAddressBytes,
              uint32_t size, bool gated);
  struct Plugged {
    std::shared_ptr<Socket> socket;
    uint8_t bus;
  };

  std::unique_ptr<Board> board_;
  std::vector<Chip> chips_;
  std::vector<Plugged> plugged_;
  I2cRegisterChip* decoder_ = nullptr;
  IrMicrocontroller* ir_ = nullptr;
  uint32_t irqPin_ = 32;  // none
  std::vector<PinChange> pinLog_;
  std::unique_ptr<Socket> eepromSocket_;
  uint64_t starts_ = 0;
  uint64_t failAt_ = 0;
};

class SimulatedBoard::Socket : public I2cSlave {
 public:
  Socket(SimulatedBoard& board, I2cSlave& chip) : I2cSlave(chip.Address()), board_(board), chip_(chip) {}
  bool OnStart(bool read) override {
    if (++board_.starts_ == board_.failAt_) return false;
    return chip_.OnStart(read);
  }
  bool OnWrite(uint8_t byte) override { return chip_.OnWrite(byte); }
  uint8_t OnRead(bool masterAcks) override { return chip_.OnRead(masterAcks); }
  void OnStop() override { chip_.OnStop(); }

 private:
  SimulatedBoard& board_;
  I2cSlave& chip_;
};

}  // namespace sim
