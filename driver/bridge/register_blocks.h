// Register blocks: one class per functional unit of the bridge, holding one
// CMmioRegister per hardware register. CBridgeDevice builds one object per
// unit instance and hands them to the bus masters, the DMA channels and the
// interrupt dispatcher. A block's status is 0 when it was built with an
// accessor.
//
// Registers are found by BAR address (At). Asking a block for an address it
// has no register at is a programming error: a debug build stops on an
// assertion; otherwise the caller gets a detached register that reads 0 and
// ignores writes. Find answers null instead, for callers that probe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/bridge/mmio_register.h"
#include "driver/os/register_device.h"
#include "driver/os/status.h"

struct RegisterEntry {
  uint16_t offset;
  RegisterAccessMode mode;
};

// Registers embedded in a block, laid out from a table of offsets.
template <size_t N>
class CRegisterSet {
 public:
  void Bind(IRegisterDevice* accessor, uint32_t base, const RegisterEntry (&layout)[N]) {
    for (size_t i = 0; i < N; ++i) regs_[i].Init(accessor, base + layout[i].offset, layout[i].mode);
  }
  CMmioRegister* Find(uint32_t address) {
    for (auto& r : regs_)
      if (r.Address() == address) return &r;
    return nullptr;
  }
  CMmioRegister& operator[](size_t i) { return regs_[i]; }
  static constexpr size_t size() { return N; }

 private:
  CMmioRegister regs_[N];
};

// The register handed out for an address a block does not have.
CMmioRegister& DetachedRegister();
// Reports (an assertion in debug builds) a register the caller expected at
// `address` that the block does not have; returns the detached register.
CMmioRegister& MissingRegister(uint32_t address);

class CRegisterBlockBase : public CPoolObject {
 public:
  virtual ~CRegisterBlockBase() = default;
  DrvStatus Status() const { return status_; }
  // The register at a BAR address, or null when the block has none there.
  virtual CMmioRegister* Find(uint32_t address) = 0;
  CMmioRegister& At(uint32_t address) {
    CMmioRegister* r = Find(address);
    return r ? *r : MissingRegister(address);
  }

 protected:
  DrvStatus status_ = Status::NotInitialised;
};

// Video input port (bases 0x0000, 0x1000).
class CVipBlock : public CRegisterBlockBase {
 public:
  CVipBlock(IRegisterDevice* accessor, uint32_t base);
  CMmioRegister* Find(uint32_t address) override;
  uint32_t Base() const { return base_; }

 private:
  uint32_t base_;
  CRegisterSet<32> regs_;
};

// Transport-stream port (bases 0x2000 .. 0x5000).
class CFgpiBlock : public CRegisterBlockBase {
 public:
  CFgpiBlock(IRegisterDevice* accessor, uint32_t base);
  CMmioRegister* Find(uint32_t address) override;
  uint32_t Base() const { return base_; }

 private:
  uint32_t base_;
  CRegisterSet<20> regs_;
};

// Audio input (bases 0x6000, 0x7000).
class CAiBlock : public CRegisterBlockBase {
 public:
  CAiBlock(IRegisterDevice* accessor, uint32_t base);
  CMmioRegister* Find(uint32_t address) override;
  uint32_t Base() const { return base_; }

 private:
  uint32_t base_;
  CRegisterSet<10> regs_;
};

// One DMA channel's buffer-address-manager slot registers (nine, at base +
// 0x00 .. 0x20): register 0 control and status, registers 1-8 buffer offsets.
class CBamChannelBlock : public CRegisterBlockBase {
 public:
  CBamChannelBlock(IRegisterDevice* accessor, uint32_t base);
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Reg(uint32_t index) { return index < 9 ? regs_[index] : MissingRegister(0x8000); }

 private:
  CRegisterSet<9> regs_;
};

class CBamBlock : public CRegisterBlockBase {
 public:
  static constexpr uint32_t kChannels = 12;
  explicit CBamBlock(IRegisterDevice* accessor);
  ~CBamBlock() override;
  CMmioRegister* Find(uint32_t address) override;
  CBamChannelBlock* Channel(uint32_t i) { return i < kChannels ? channels_[i] : nullptr; }

 private:
  CBamChannelBlock* channels_[kChannels] = {};
  CRegisterSet<2> regs_;
};

// One DMA channel's MMU registers: control, and sixteen page-table address
// registers (slot k: 2k low word, 2k + 1 high word).
class CMmuChannelBlock : public CRegisterBlockBase {
 public:
  CMmuChannelBlock(IRegisterDevice* accessor, uint32_t channel);
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Control() { return regs_[0]; }
  CMmioRegister& PageTable(uint32_t j) { return j < 16 ? regs_[1 + j] : MissingRegister(0x9044); }

 private:
  CRegisterSet<17> regs_;
};

class CMmuBlock : public CRegisterBlockBase {
 public:
  static constexpr uint32_t kChannels = 16;
  explicit CMmuBlock(IRegisterDevice* accessor);
  ~CMmuBlock() override;
  CMmioRegister* Find(uint32_t address) override;
  CMmuChannelBlock* Channel(uint32_t i) { return i < kChannels ? channels_[i] : nullptr; }

 private:
  CRegisterSet<1> control_;
  CMmuChannelBlock* channels_[kChannels] = {};
  CRegisterSet<2> regs_;
};

class CMsiBlock : public CRegisterBlockBase {
 public:
  static constexpr uint32_t kVectors = 49;
  explicit CMsiBlock(IRegisterDevice* accessor);
  ~CMsiBlock() override;
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& VectorConfig(uint32_t v) {
    if (v >= kVectors) return MissingRegister(0xA008 + 4 * v);
    return vectors_[v] ? *vectors_[v] : DetachedRegister();
  }

 private:
  CRegisterSet<2> head_;
  CMmioRegister* vectors_[kVectors] = {};
  CRegisterSet<14> tail_;
};

// I2C controller (bases 0xB000, 0xC000). Two register objects share offset
// 0x000: received data (read) and transmit word (write).
class CI2cBlock : public CRegisterBlockBase {
 public:
  CI2cBlock(IRegisterDevice* accessor, uint32_t base);
  CMmioRegister* Find(uint32_t address) override;
  uint32_t Base() const { return base_; }
  CMmioRegister& RxData() { return regs_[0]; }
  CMmioRegister& TxWord() { return regs_[1]; }
  CMmioRegister& ControllerStatus() { return regs_[2]; }
  CMmioRegister& Control() { return regs_[3]; }
  CMmioRegister& Timing0() { return regs_[4]; }
  CMmioRegister& Timing1() { return regs_[5]; }
  CMmioRegister& Timing2() { return regs_[6]; }
  CMmioRegister& IntEnableClear() { return regs_[10]; }
  CMmioRegister& IntEnableSet() { return regs_[11]; }
  CMmioRegister& IntStatus() { return regs_[12]; }
  CMmioRegister& IntEnable() { return regs_[13]; }
  CMmioRegister& IntStatusClear() { return regs_[14]; }

 private:
  uint32_t base_;
  CRegisterSet<17> regs_;
};

class CSpiBlock : public CRegisterBlockBase {
 public:
  explicit CSpiBlock(IRegisterDevice* accessor);
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Control() { return regs_[0]; }
  CMmioRegister& SpiStatus() { return regs_[1]; }
  CMmioRegister& Data() { return regs_[2]; }
  CMmioRegister& WordLength() { return regs_[3]; }

 private:
  CRegisterSet<7> regs_;
};

class CGpioBlock : public CRegisterBlockBase {
 public:
  explicit CGpioBlock(IRegisterDevice* accessor);
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Inputs() { return regs_[0]; }
  CMmioRegister& Outputs() { return regs_[1]; }
  CMmioRegister& Select() { return regs_[2]; }
  CMmioRegister& Direction() { return regs_[3]; }
  CMmioRegister& Reset() { return regs_[4]; }

 private:
  CRegisterSet<6> regs_;
};

// Parallel host interface. Also an IRegisterDevice whose sub-address is a raw
// BAR address: the PHI master moves window data through it.
class CPhiBlock : public CRegisterBlockBase, public IRegisterDevice {
 public:
  explicit CPhiBlock(IRegisterDevice* accessor);
  CMmioRegister* Find(uint32_t address) override;

  DrvStatus Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                  uint32_t length) override;
  DrvStatus Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                 uint32_t length) override;
  DrvStatus Invalidate() override;
  DrvStatus AttachGate(IRegisterGate* gate) override;
  DrvStatus SetGateState(uint32_t a, uint32_t b, uint32_t value) override;

 private:
  IRegisterDevice* accessor_;
  CRegisterSet<19> regs_;
};

// General registers; saves and restores 0x12000..0x12024 (and 0x12028 on
// bridges of revision 2 and later) across a suspend.
class CGregBlock : public CRegisterBlockBase {
 public:
  CGregBlock(IRegisterDevice* accessor, uint32_t revision);
  ~CGregBlock() override;
  CMmioRegister* Find(uint32_t address) override;
  uint32_t Revision() const { return revision_; }
  void Save();
  void Restore();

 private:
  uint32_t SavedCount() const { return revision_ > 1 ? 11 : 10; }

  CRegisterSet<11> head_;
  CMmioRegister* more_[15] = {};
  CRegisterSet<2> tail_;
  uint32_t revision_;
  uint32_t saved_[11] = {};
};

// Clock generation unit: 26 registers, the first 17 separately allocated.
class CCguDividerBlock : public CRegisterBlockBase {
 public:
  CCguDividerBlock(IRegisterDevice* accessor, uint32_t base);
  ~CCguDividerBlock() override;
  CMmioRegister* Find(uint32_t address) override;

 private:
  uint32_t base_;
  CMmioRegister* first_[17] = {};
  CRegisterSet<9> rest_;
};

class CCguBlock : public CRegisterBlockBase {
 public:
  explicit CCguBlock(IRegisterDevice* accessor);
  ~CCguBlock() override;
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Divider(uint32_t i) {
    if (i >= 14) return MissingRegister(0x13218 + 4 * i);
    return dividers_[i] ? *dividers_[i] : DetachedRegister();
  }

 private:
  CMmioRegister* groups_[56] = {};
  CCguDividerBlock* subBlocks_[3] = {};
  CMmioRegister* dividers_[14] = {};
};

class CControlBlock : public CRegisterBlockBase {
 public:
  explicit CControlBlock(IRegisterDevice* accessor);
  CMmioRegister* Find(uint32_t address) override;
  CMmioRegister& Control() { return regs_[0]; }

 private:
  CRegisterSet<1> regs_;
};
