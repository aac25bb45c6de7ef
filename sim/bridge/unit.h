// One functional unit of the bridge: a 4 KB register window whose last
// registers are common to every unit (interrupt status, enable, clear, set,
// unit reset, power control, module id). Registers a unit gives no meaning to
// are plain storage that reads back what was written.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace sim {

class Unit {
 public:
  static constexpr uint32_t kIntStatus = 0xFE0;
  static constexpr uint32_t kIntEnable = 0xFE4;
  static constexpr uint32_t kIntClear = 0xFE8;
  static constexpr uint32_t kIntSet = 0xFEC;
  static constexpr uint32_t kReset = 0xFF0;
  static constexpr uint32_t kPower = 0xFF4;
  static constexpr uint32_t kModuleId = 0xFFC;

  Unit(std::string name, uint32_t base, uint32_t moduleId);
  virtual ~Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  const std::string& Name() const { return name_; }
  uint32_t Base() const { return base_; }

  // Register access at an offset within the unit (0..0xFFF).
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);

  // Power-on state: every register back to its reset value.
  virtual void PowerOnReset();

  // Reads of the reset register that still show the reset running after a
  // unit reset was requested (fault knob for slow units; default 1).
  void SetResetBusyReads(uint32_t reads) { resetBusyReads_ = reads; }
  uint32_t UnitResets() const { return unitResets_; }

  uint32_t InterruptStatus() const { return intStatus_; }
  uint32_t InterruptEnable() const { return intEnable_; }
  void RaiseInterrupt(uint32_t bits) { intStatus_ |= bits; }

  // Plain storage, for tests and for units that keep plain registers.
  uint32_t Peek(uint32_t offset) const;
  void Poke(uint32_t offset, uint32_t value) { regs_[offset] = value; }

 protected:
  // Unit-specific registers; return true when the offset was handled.
  virtual bool ReadRegister(uint32_t offset, uint32_t* value) {
    (void)offset;
    (void)value;
    return false;
  }
  virtual bool WriteRegister(uint32_t offset, uint32_t value) {
    (void)offset;
    (void)value;
    return false;
  }
  // What a unit reset (write 1 to 0xFF0) does; default: power-on state.
  virtual void UnitReset() { PowerOnReset(); }

  uint32_t intStatus_ = 0;
  uint32_t intEnable_ = 0;

 private:
  std::string name_;
  uint32_t base_;
  uint32_t moduleId_;
  uint32_t power_ = 0;
  uint32_t resetBusyReads_ = 1;
  uint32_t resetReadsLeft_ = 0;
  uint32_t unitResets_ = 0;
  std::unordered_map<uint32_t, uint32_t> regs_;
};

}  // namespace sim
