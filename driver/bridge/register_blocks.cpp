/*
 * Builds the register objects of each bridge unit at fixed BAR addresses and answers address
 * lookups for them. Most blocks bind a CRegisterSet to a constant table of offsets and access
 * modes, so each register's address is the block base plus its table offset. The BAM, MMU, MSI,
 * GREG and CGU blocks also heap-allocate channel sub-blocks or single registers, and find them by
 * address range or, in the MMU, by asking each channel in turn. Each constructor derives status_
 * from whether an accessor was given, and a failed allocation replaces an Ok status with an error
 * code, so the first failure is the one kept. Find returns null for an address the block has no
 * register at; in the BAM, MSI, GREG and CGU blocks, a register the block has but could not
 * allocate is answered by the shared detached register.
 */
#include "driver/bridge/register_blocks.h"

#include <cassert>

namespace {
// Short names for the access modes so the layout tables below stay one entry per register.
constexpr auto RW = RegisterAccessMode::ReadWrite;
constexpr auto RO = RegisterAccessMode::ReadOnly;
constexpr auto WO = RegisterAccessMode::WriteOnly;

// Ok when there is an accessor; otherwise the caller's code, which is NotInitialised unless the
// block passes another (BAM channels and the MMU pass BadArgument).
DrvStatus BlockStatus(IRegisterDevice* accessor, DrvStatus withoutAccessor = Status::NotInitialised) {
  return accessor ? Status::Ok : withoutAccessor;
}

// Heap-allocates one read-write register; every caller checks the result for null and marks its
// status on failure.
CMmioRegister* NewRegister(IRegisterDevice* accessor, uint32_t address) {
  return new CMmioRegister(accessor, address, RW);
}

// A register the block has but could not allocate answers as detached (the
// block's status already says it failed).
CMmioRegister* Allocated(CMmioRegister* r) {
  return r ? r : &DetachedRegister();
}
}  // namespace

// One shared instance, built on the first call, is handed out to every block and caller that gets
// a detached register.
CMmioRegister& DetachedRegister() {
  static CMmioRegister detached;  // no accessor: reads 0, ignores writes
  return detached;
}

CMmioRegister& MissingRegister(uint32_t address) {
  (void)address;
  // The negated string literal is always false, so with assertions enabled every call stops here,
  // and the message is what the death test matches. With NDEBUG the address goes unused, hence the
  // void cast above.
  assert(!"no register at this address in the block asked");
  return DetachedRegister();
}

// --- Video input port --------------------------------------------------------

namespace {
// Each table's length must equal the size of the CRegisterSet it is bound to, because Bind takes
// an array of exactly N entries. The entry order is the index order that the named accessors in
// the header rely on.
constexpr RegisterEntry kVipRegisters[32] = {
    {0x000, RW}, {0x020, RW}, {0x024, RW}, {0x040, RW}, {0x100, RW}, {0x104, RW}, {0x140, RW}, {0x144, RW},
    {0x160, RW}, {0x164, RW}, {0x180, RW}, {0x184, RW}, {0x284, RW}, {0x300, RW}, {0x304, RW}, {0x340, RW},
    {0x344, RW}, {0x348, RW}, {0x34C, RW}, {0x350, RW}, {0x354, RW}, {0x358, RW}, {0x35C, RW}, {0x380, RW},
    {0x390, RW}, {0x394, RW}, {0xFE0, RO}, {0xFE4, RW}, {0xFE8, WO}, {0xFEC, WO}, {0xFF4, RW}, {0xFFC, RO}};
constexpr RegisterEntry kFgpiRegisters[20] = {
    {0x000, RW}, {0x004, RW}, {0x008, RW}, {0x00C, RW}, {0x010, RW}, {0x014, RW}, {0x018, RO},
    {0x01C, RO}, {0x020, RW}, {0x024, RW}, {0x028, RW}, {0x02C, RW}, {0xFE0, RO}, {0xFE4, RW},
    {0xFE8, RW}, {0xFEC, RW}, {0xFF0, RW}, {0xFF4, RW}, {0xFF8, RO}, {0xFFC, RO}};
constexpr RegisterEntry kAiRegisters[10] = {{0x000, RO}, {0x004, RW}, {0x008, RW}, {0x00C, RW}, {0x014, RW},
                                            {0x018, RW}, {0x01C, RW}, {0x020, RW}, {0xFF4, RW}, {0xFFC, RO}};
constexpr RegisterEntry kBamChannelRegisters[9] = {{0x00, RW}, {0x04, RW}, {0x08, RW}, {0x0C, RW}, {0x10, RW},
                                                   {0x14, RW}, {0x18, RW}, {0x1C, RW}, {0x20, RW}};
// Shared by the BAM block at 0x8000 and the MMU block at 0x9000, giving 0x8FF0 (write-only) and
// 0x8FFC, and 0x9FF0 and 0x9FFC.
constexpr RegisterEntry kModuleTail[2] = {{0xFF0, WO}, {0xFFC, RO}};
constexpr RegisterEntry kMsiHead[2] = {{0x000, WO}, {0x004, RW}};
constexpr RegisterEntry kMsiTail[14] = {{0xFC0, RO}, {0xFC4, RO}, {0xFC8, WO}, {0xFCC, WO}, {0xFD0, WO},
                                        {0xFD4, WO}, {0xFD8, RO}, {0xFDC, RO}, {0xFE0, WO}, {0xFE4, WO},
                                        {0xFE8, WO}, {0xFEC, WO}, {0xFF0, RW}, {0xFFC, RO}};
// Offset 0x000 appears twice, read-only then write-only; CRegisterSet::Find returns the first
// match, so a lookup of base + 0 gives the read-only one. Index 6 is 0x028 and index 7 is 0x01C,
// so reordering these would move Timing2.
constexpr RegisterEntry kI2cRegisters[17] = {{0x000, RO}, {0x000, WO}, {0x008, RO}, {0x00C, RW}, {0x010, RW},
                                             {0x014, RW}, {0x028, RW}, {0x01C, RO}, {0x020, RO}, {0xFD4, RO},
                                             {0xFD8, WO}, {0xFDC, WO}, {0xFE0, RO}, {0xFE4, RO}, {0xFE8, WO},
                                             {0xFEC, WO}, {0xFFC, RO}};
constexpr RegisterEntry kSpiRegisters[7] = {{0x000, RW}, {0x004, RO}, {0x008, RW}, {0x00C, RW},
                                            {0x010, RW}, {0x014, RW}, {0x018, RO}};
constexpr RegisterEntry kGpioRegisters[6] = {{0x000, RO}, {0x004, RW}, {0x008, RW},
                                             {0x00C, RW}, {0xFF0, RW}, {0xFFC, RO}};
// The last entry reaches past the 4 KiB block: 0xF000 + 0x1000 puts it at 0x10000.
constexpr RegisterEntry kPhiRegisters[19] = {{0x000, RW}, {0x004, RW}, {0x008, RW}, {0x00C, RW}, {0x010, RW},
                                             {0x014, RW}, {0x018, RW}, {0x01C, RW}, {0x020, RW}, {0x024, RW},
                                             {0x028, RW}, {0x02C, RW}, {0x030, RW}, {0x034, RW}, {0x038, RW},
                                             {0x03C, RW}, {0xFF0, RW}, {0xFFC, RO}, {0x1000, RW}};
// Indices 0..10 here are the registers Save and Restore walk, at 0x12000..0x12028.
constexpr RegisterEntry kGregHead[11] = {{0x00, RW}, {0x04, RW}, {0x08, RW}, {0x0C, RW},
                                         {0x10, RW}, {0x14, RW}, {0x18, RW}, {0x1C, RW},
                                         {0x20, RW}, {0x24, RW}, {0x28, RW}};
constexpr RegisterEntry kGregTail[2] = {{0xFF0, WO}, {0xFFC, RO}};
// Continues directly after the 17 allocated registers at offsets 0x00..0x40, so a divider block
// spans 26 registers, or 0x68 bytes.
constexpr RegisterEntry kCguDividerRest[9] = {{0x44, RW}, {0x48, RW}, {0x4C, RW}, {0x50, RW}, {0x54, RW},
                                              {0x58, RW}, {0x5C, RW}, {0x60, RW}, {0x64, RW}};
// One read-write register at the base; used for the MMU control register at 0x9000 and the control
// block at 0x14000.
constexpr RegisterEntry kControlLayout[1] = {{0x000, RW}};
}  // namespace

// Binding happens even with a null accessor, so Find and At still answer with addresses; only the
// status records the missing accessor.
CVipBlock::CVipBlock(IRegisterDevice* accessor, uint32_t base) : base_(base) {
  regs_.Bind(accessor, base, kVipRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CVipBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CFgpiBlock::CFgpiBlock(IRegisterDevice* accessor, uint32_t base) : base_(base) {
  regs_.Bind(accessor, base, kFgpiRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CFgpiBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CAiBlock::CAiBlock(IRegisterDevice* accessor, uint32_t base) : base_(base) {
  regs_.Bind(accessor, base, kAiRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CAiBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

// --- Buffer address manager and MMU ------------------------------------------

CBamChannelBlock::CBamChannelBlock(IRegisterDevice* accessor, uint32_t base) {
  regs_.Bind(accessor, base, kBamChannelRegisters);
  // A BAM channel without an accessor reports BadArgument, not NotInitialised.
  status_ = BlockStatus(accessor, Status::BadArgument);
}
CMmioRegister* CBamChannelBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

// Channel i starts at 0x8000 + 36 * i, 36 being nine registers of 4 bytes, so the 12 channels
// cover 0x8000..0x81AF. A channel's own status is not consulted; only a null allocation changes
// this block's status.
CBamBlock::CBamBlock(IRegisterDevice* accessor) {
  status_ = BlockStatus(accessor);
  for (uint32_t i = 0; i < kChannels; ++i) {
    channels_[i] = new CBamChannelBlock(accessor, 0x8000 + 36 * i);
    if (!channels_[i] && status_ == Status::Ok) status_ = Status::NoMemory;
  }
  regs_.Bind(accessor, 0x8000, kModuleTail);
}
CBamBlock::~CBamBlock() {
  for (auto*& c : channels_) {
    delete c;
    c = nullptr;
  }
}
CMmioRegister* CBamBlock::Find(uint32_t address) {
  // The tail registers at 0x8FF0 and 0x8FFC lie outside the channel range. A channel address
  // selects its channel by division: 0x8050 is (0x50 / 36) = channel 2, based at 0x8048, and its
  // register at offset 8 is Reg(2).
  if (CMmioRegister* r = regs_.Find(address)) return r;
  if (address >= 0x8000 && address < 0x8000 + 36 * kChannels) {
    CBamChannelBlock* c = channels_[(address - 0x8000) / 36];
    // An unallocated channel answers with the detached register rather than null, so At does not
    // treat the address as missing.
    return c ? c->Find(address) : &DetachedRegister();
  }
  return nullptr;
}

// Registers are initialised one by one because their addresses depend on the channel at two
// strides. Control is at 0x9004 + 4 * channel, and page table j is at 0x9044 + 0x40 * channel + 4
// * j; for channel 3 that is 0x9010 and, for j = 15, 0x9140.
CMmuChannelBlock::CMmuChannelBlock(IRegisterDevice* accessor, uint32_t channel) {
  regs_[0].Init(accessor, 0x9004 + 4 * channel, RW);
  for (uint32_t j = 0; j < 16; ++j) regs_[1 + j].Init(accessor, 0x9044 + 0x40 * channel + 4 * j, RW);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CMmuChannelBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CMmuBlock::CMmuBlock(IRegisterDevice* accessor) {
  // A missing accessor reports BadArgument here, like a BAM channel.
  status_ = BlockStatus(accessor, Status::BadArgument);
  control_.Bind(accessor, 0x9000, kControlLayout);
  for (uint32_t i = 0; i < kChannels; ++i) {
    channels_[i] = new CMmuChannelBlock(accessor, i);
    if (!channels_[i] && status_ == Status::Ok) status_ = Status::NoMemory;
  }
  regs_.Bind(accessor, 0x9000, kModuleTail);
}
CMmuBlock::~CMmuBlock() {
  for (auto*& c : channels_) {
    delete c;
    c = nullptr;
  }
}
// No address arithmetic is used: the control register, then the tail, then every channel's 17
// registers are compared in turn. An unallocated channel is skipped, so its addresses answer null
// and At reports them as missing.
CMmioRegister* CMmuBlock::Find(uint32_t address) {
  if (CMmioRegister* r = control_.Find(address)) return r;
  if (CMmioRegister* r = regs_.Find(address)) return r;
  for (auto* c : channels_) {
    if (!c) continue;
    if (CMmioRegister* r = c->Find(address)) return r;
  }
  return nullptr;
}

// --- MSI ------------------------------------------------------------------------

CMsiBlock::CMsiBlock(IRegisterDevice* accessor) {
  // The 49 vector registers fill 0xA008..0xA0C8, between the head at 0xA000 and 0xA004 and the
  // tail from 0xAFC0.
  status_ = BlockStatus(accessor);
  head_.Bind(accessor, 0xA000, kMsiHead);
  for (uint32_t v = 0; v < kVectors; ++v) {
    vectors_[v] = NewRegister(accessor, 0xA008 + 4 * v);
    if (!vectors_[v] && status_ == Status::Ok) status_ = Status::NoMemory;
  }
  tail_.Bind(accessor, 0xA000, kMsiTail);
}
CMsiBlock::~CMsiBlock() {
  for (auto*& v : vectors_) {
    delete v;
    v = nullptr;
  }
}
CMmioRegister* CMsiBlock::Find(uint32_t address) {
  if (CMmioRegister* r = head_.Find(address)) return r;
  if (CMmioRegister* r = tail_.Find(address)) return r;
  // Unaligned addresses are rejected so the division lands on a vector exactly; 0xA010 gives (0x8
  // / 4) = vector 2.
  if (address >= 0xA008 && address < 0xA008 + 4 * kVectors && (address & 3) == 0)
    return Allocated(vectors_[(address - 0xA008) / 4]);
  return nullptr;
}

// --- Buses ------------------------------------------------------------------------

CI2cBlock::CI2cBlock(IRegisterDevice* accessor, uint32_t base) : base_(base) {
  regs_.Bind(accessor, base, kI2cRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CI2cBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CSpiBlock::CSpiBlock(IRegisterDevice* accessor) {
  regs_.Bind(accessor, 0xD000, kSpiRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CSpiBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CGpioBlock::CGpioBlock(IRegisterDevice* accessor) {
  regs_.Bind(accessor, 0xE000, kGpioRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CGpioBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

CPhiBlock::CPhiBlock(IRegisterDevice* accessor) : accessor_(accessor) {
  regs_.Bind(accessor, 0xF000, kPhiRegisters);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CPhiBlock::Find(uint32_t address) {
  return regs_.Find(address);
}

// The status check also guards a null accessor_, because the status is then NotInitialised, and it
// catches a block that has been invalidated. The sub-address bytes and width go to the accessor as
// given.
DrvStatus CPhiBlock::Write(const uint8_t* subAddress, uint32_t subAddressWidth, const uint8_t* data,
                           uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!subAddress || !data) return Status::BadArgument;
  return accessor_->Write(subAddress, subAddressWidth, data, length);
}
DrvStatus CPhiBlock::Read(const uint8_t* subAddress, uint32_t subAddressWidth, uint8_t* buffer,
                          uint32_t length) {
  if (status_ != Status::Ok) return Status::NotInitialised;
  if (!subAddress || !buffer) return Status::BadArgument;
  return accessor_->Read(subAddress, subAddressWidth, buffer, length);
}
// Only the status changes; later Read and Write calls then answer NotInitialised, because
// DeviceGone is not Ok.
DrvStatus CPhiBlock::Invalidate() {
  status_ = Status::DeviceGone;
  return Status::Ok;
}
// Gates are never supported; only a null gate gets a different code.
DrvStatus CPhiBlock::AttachGate(IRegisterGate* gate) {
  return gate ? Status::NotSupported : Status::NullPointer;
}
DrvStatus CPhiBlock::SetGateState(uint32_t, uint32_t, uint32_t) {
  return Status::NotSupported;
}

// --- General registers ---------------------------------------------------------

CGregBlock::CGregBlock(IRegisterDevice* accessor, uint32_t revision) : revision_(revision) {
  // A failed allocation of one of the 15 extra registers reports NotInitialised here, not
  // NoMemory.
  status_ = BlockStatus(accessor);
  head_.Bind(accessor, 0x12000, kGregHead);
  for (uint32_t i = 0; i < 15; ++i) {
    more_[i] = NewRegister(accessor, 0x1202C + 4 * i);
    if (!more_[i] && status_ == Status::Ok) status_ = Status::NotInitialised;
  }
  tail_.Bind(accessor, 0x12000, kGregTail);
}
CGregBlock::~CGregBlock() {
  for (auto*& r : more_) {
    delete r;
    r = nullptr;
  }
}
CMmioRegister* CGregBlock::Find(uint32_t address) {
  if (CMmioRegister* r = head_.Find(address)) return r;
  if (CMmioRegister* r = tail_.Find(address)) return r;
  // The range is inclusive: 0x1202C..0x12064 is 15 aligned registers, and 0x12030 selects
  // more_[1].
  if (address >= 0x1202C && address <= 0x12064 && (address & 3) == 0)
    return Allocated(more_[(address - 0x1202C) / 4]);
  return nullptr;
}
// Reads the first SavedCount head registers into saved_: 10 (0x12000..0x12024) for revisions 0 and
// 1, 11 (adding 0x12028) from revision 2. A block that is not Ok leaves saved_ unchanged.
void CGregBlock::Save() {
  if (status_ != Status::Ok) return;
  for (uint32_t i = 0; i < SavedCount(); ++i) saved_[i] = head_[i].Read();
}
// Writes back the same count in index order. Before any Save, the values written are the zeroes
// saved_ was initialised with.
void CGregBlock::Restore() {
  if (status_ != Status::Ok) return;
  for (uint32_t i = 0; i < SavedCount(); ++i) head_[i].Write(saved_[i]);
}

// --- Clock generation unit --------------------------------------------------------

CCguDividerBlock::CCguDividerBlock(IRegisterDevice* accessor, uint32_t base) : base_(base) {
  // The first 17 registers are allocated at base..base + 0x40, and the rest follow from base +
  // 0x44 to base + 0x64.
  status_ = BlockStatus(accessor);
  for (uint32_t j = 0; j < 17; ++j) {
    first_[j] = NewRegister(accessor, base + 4 * j);
    if (!first_[j] && status_ == Status::Ok) status_ = Status::NoMemory;
  }
  rest_.Bind(accessor, base, kCguDividerRest);
}
CCguDividerBlock::~CCguDividerBlock() {
  for (auto*& r : first_) {
    delete r;
    r = nullptr;
  }
}
CMmioRegister* CCguDividerBlock::Find(uint32_t address) {
  // An unaligned address inside the first range falls through to rest_, which has no exact match
  // there and returns null.
  if (address >= base_ && address < base_ + 4 * 17 && (address & 3) == 0)
    return Allocated(first_[(address - base_) / 4]);
  return rest_.Find(address);
}

CCguBlock::CCguBlock(IRegisterDevice* accessor) {
  status_ = BlockStatus(accessor);
  // The group bases are 0x38 (14 registers of 4 bytes) apart, so the 56 registers run contiguously
  // from 0x13000 to 0x130DC and groups_[14 * g + i] is index (address - 0x13000) / 4; 0x1304C
  // gives 19, that is group 1, register 5.
  static constexpr uint32_t kGroupBases[4] = {0x13000, 0x13038, 0x13070, 0x130A8};
  for (uint32_t g = 0; g < 4; ++g)
    for (uint32_t i = 0; i < 14; ++i) {
      groups_[14 * g + i] = NewRegister(accessor, kGroupBases[g] + 4 * i);
      if (!groups_[14 * g + i] && status_ == Status::Ok) status_ = Status::NotInitialised;
    }
  // Sub-block bases are 0x68 apart, one 26-register divider block each, ending at 0x13218 where
  // the dividers begin.
  static constexpr uint32_t kSubBases[3] = {0x130E0, 0x13148, 0x131B0};
  for (uint32_t s = 0; s < 3; ++s) {
    subBlocks_[s] = new CCguDividerBlock(accessor, kSubBases[s]);
    // A sub-block's NoMemory becomes NotInitialised here. A sub-block's NotInitialised from a
    // missing accessor needs no mapping, since this block's status already says so.
    if ((!subBlocks_[s] || subBlocks_[s]->Status() == Status::NoMemory) && status_ == Status::Ok)
      status_ = Status::NotInitialised;
  }
  for (uint32_t i = 0; i < 14; ++i) {
    dividers_[i] = NewRegister(accessor, 0x13218 + 4 * i);
    if (!dividers_[i] && status_ == Status::Ok) status_ = Status::NotInitialised;
  }
}
CCguBlock::~CCguBlock() {
  for (auto*& r : groups_) {
    delete r;
    r = nullptr;
  }
  for (auto*& s : subBlocks_) {
    delete s;
    s = nullptr;
  }
  for (auto*& r : dividers_) {
    delete r;
    r = nullptr;
  }
}
CMmioRegister* CCguBlock::Find(uint32_t address) {
  // Unaligned addresses are rejected up front, so every index computed below names a whole
  // register.
  if ((address & 3) != 0) return nullptr;
  if (address >= 0x13000 && address < 0x130E0) return Allocated(groups_[(address - 0x13000) / 4]);
  if (address >= 0x130E0 && address < 0x13218) {
    // Division by the sub-block size picks the divider block: 0x131F4 is 0x114 past 0x130E0, so
    // block 2, based at 0x131B0, whose rest_ holds offset 0x44.
    CCguDividerBlock* s = subBlocks_[(address - 0x130E0) / 0x68];
    return s ? s->Find(address) : &DetachedRegister();
  }
  // The dividers end at 0x1324C, so an address such as 0x13300 answers null.
  if (address >= 0x13218 && address < 0x13218 + 4 * 14) return Allocated(dividers_[(address - 0x13218) / 4]);
  return nullptr;
}

CControlBlock::CControlBlock(IRegisterDevice* accessor) {
  regs_.Bind(accessor, 0x14000, kControlLayout);
  status_ = BlockStatus(accessor);
}
CMmioRegister* CControlBlock::Find(uint32_t address) {
  return regs_.Find(address);
}
