/*
 * Drives one channel of a two-channel encoder chip. The constructor parses the descriptor's config
 * bytes and claims a row in its card's instance table, where the two channels pair up by their
 * shared reset pin. Each command goes through Transact, which checks the command's class and
 * builds a four-byte message. It hands the message to Attempt, which takes the row's shared busy
 * flag, writes the reply, message and doorbell registers over I2C and polls for the answer.
 * SetState drives the transitions: the primary's stop resets the chip and starts a thread that
 * reads the firmware version into the row, and later state changes wait for that read. Configure
 * sends only the settings that differ from sent_, and ProcessBuffer strips transport-packet
 * headers in place, carrying a cut packet over to the next buffer.
 */
#include "driver/frontend/encoder_chip_type5.h"

#include <cstring>
#include <initializer_list>

#include "driver/os/debug_print.h"
#include "driver/os/device_access.h"

// Shared by the two channels of one chip. version and starting are written by the primary's reset
// and start-up thread and read by both channels; busy keeps the channels' mailbox transactions
// apart.
struct CEncoderChipType5::InstanceRow {
  CEncoderChipType5* primary;
  CEncoderChipType5* secondary;
  uint32_t key;            // the reset pin the two channels share
  LONG volatile version;   // firmware version word; 0xFFFF unreadable
  LONG volatile busy;      // a mailbox transaction or the reset pulse runs
  LONG volatile starting;  // from the reset until the version is read
};

// users counts the rows' filled slots across the table; when it drops to 0 the table is given back
// by clearing card.
struct CEncoderChipType5::InstanceTable {
  COsServices* card;  // the card whose channels use it; null while free
  uint32_t users;
  InstanceRow rows[kRows];
};

namespace {

const DebugModuleCell kModule{"EncoderChip5"};

constexpr uint8_t kTsSync = 0x47;
constexpr uint32_t kPacket = 188;
constexpr uint32_t kHeader = 4;
// 188 - 4 = 184 payload bytes are kept from each packet.
constexpr uint32_t kPayload = kPacket - kHeader;
// A status of the chip's own that the driver passes on as it is.
constexpr DrvStatus kChipResult8 = 8;

// One table per card; the claim word serialises finding a card's table and
// claiming or leaving its rows (nothing inside blocks).
CEncoderChipType5::InstanceTable g_tables[CEncoderChipType5::kMaxCards];
// 0 when free, 1 while a ClaimGuard holds it.
LONG volatile g_claim = 0;

class ClaimGuard {
 public:
  // Spins until its exchange turns 0 into 1, without sleeping, so held regions must stay short;
  // the destructor stores 0 again.
  ClaimGuard() {
    while (InterlockedExchange(&g_claim, 1) != 0) {
    }
  }
  ~ClaimGuard() { InterlockedExchange(&g_claim, 0); }
};

enum class CommandClass { Read1, Read2, Write1, Write2, Version, Unsupported, Unknown };

// The class decides the message layout: Read1 sends no argument and returns one byte, Write1 sends
// one byte, Read2 and Write2 carry two bytes, and Version puts its selector in the role byte.
// Unsupported commands get their own status, apart from unknown ones: for example, 80 is
// Unsupported while 82 is Unknown.
CommandClass ClassOf(uint8_t c) {
  switch (c) {
    case 0:
    case 11:
    case 13:
    case 19:
    case 23:
    case 25:
    case 27:
    case 33:
    case 35:
    case 39:
    case 42:
    case 43:
    case 45:
    case 50:
    case 53:
    case 55:
    case 59:
    case 61:
    case 63:
      return CommandClass::Read1;
    case 15:
    case 17:
      return CommandClass::Read2;
    case 1:
    case 2:
    case 12:
    case 14:
    case 20:
    case 24:
    case 26:
    case 28:
    case 34:
    case 36:
    case 40:
    case 41:
    case 44:
    case 46:
    case 49:
    case 54:
    case 56:
    case 60:
    case 62:
    case 64:
      return CommandClass::Write1;
    case 16:
    case 18:
      return CommandClass::Write2;
    case 252:
      return CommandClass::Version;
    case 29:
    case 30:
    case 37:
    case 38:
    case 96:
    case 97:
      return CommandClass::Unsupported;
    default:
      if ((c >= 71 && c <= 81) || (c >= 83 && c <= 88)) return CommandClass::Unsupported;
      return CommandClass::Unknown;
  }
}

// The chip's results of its two-byte commands as driver statuses.
DrvStatus MapTwoByteResult(uint8_t result) {
  // Any result not listed here becomes BadArgument; result 11 is passed on as the chip's own
  // status 8.
  switch (result) {
    case 0:
      return Status::Ok;
    case 6:
      return Status::StartTimeout;
    case 7:
    case 8:
      return Status::NotInitialised;
    case 9:
      return Status::NoMemory;
    case 10:
      return Status::NotSupported;
    case 11:
      return kChipResult8;
    default:
      return Status::BadArgument;
  }
}

// code goes out with kCmdStandard and frameRate with kCmdFrameRate; lines525 feeds the value that
// Configure sends with command 36.
struct StandardCode {
  uint32_t code;
  uint32_t frameRate;
  bool lines525;
};

// videoSystem is a single-bit value. 16 maps to code 5 on new firmware and to 4 otherwise, and any
// unlisted value falls back to code 4 at 25 frames. Both 2048 and 0x100000 give code 11 at 30
// frames without the 525-line flag.
StandardCode CodeFor(uint32_t videoSystem, bool newForms) {
  switch (videoSystem) {
    case 1:
      return {1, 30, true};
    case 2:
      return {2, 30, true};
    case 4:
      return {3, 30, true};
    case 16:
      return {newForms ? 5u : 4u, 25, false};
    case 32:
      return {5, 25, false};
    case 64:
      return {6, 25, false};
    case 128:
      return {7, 25, false};
    case 256:
      return {8, 25, false};
    case 512:
      return {9, 25, false};
    case 1024:
      return {10, 25, false};
    case 2048:
    case 0x100000:
      return {11, 30, false};
    case 0x1000:
      return {12, 25, false};
    case 0x2000:
      return {13, 25, false};
    case 0x4000:
      return {14, 25, false};
    case 0x8000:
      return {15, 25, false};
    case 0x10000:
      return {16, 25, false};
    case 0x20000:
      return {17, 25, false};
    case 0x40000:
      return {18, 25, false};
    case 0x80000:
      return {19, 25, false};
    default:
      return {4, 25, false};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the instance table.

CEncoderChipType5::CEncoderChipType5(const EncoderDescriptor* descriptor, II2cBus* bus, IGpio* gpio,
                                     COsServices* os) {
  // On any early return status_ keeps its default NotInitialised and table_ stays null, so the
  // interface methods that check status_ refuse work, and the destructor skips WaitForStartup
  // while LeaveRow returns at once.
  if (descriptor == nullptr || bus == nullptr || gpio == nullptr || os == nullptr) return;  // 17
  address_ = descriptor->address;
  bus_ = bus;
  gpio_ = gpio;
  os_ = os;
  delay_ = os->CreateDelay();
  spinLock_ = os->CreateSpinLock();
  thread_ = os->CreateThread();
  if (delay_ == nullptr || spinLock_ == nullptr || thread_ == nullptr) return;
  if (descriptor->config == nullptr || descriptor->configLength == 0) return;
  const uint8_t* config = descriptor->config;
  role_ = 0;
  // config[0]: bit 0 is the role, bit 7 the reply address byte order, bits 5-6 the output option;
  // config[1] is the reset pin. For example, 0xA1 gives role 1, order 1 and output option 1. With
  // a single config byte the role is 0 and the reset pin stays 0xFFFF.
  if (descriptor->configLength >= 2) {
    role_ = config[0] & 1;
    replyAddressOrder_ = config[0] >> 7;
    outputOption_ = (config[0] >> 5) & 3;
    resetPin_ = config[1];
    // 0xFFFF is 32 or more, so PowerPin does nothing unless a third byte names a pin.
    powerPin_ = 0xFFFF;
  }
  if (descriptor->configLength >= 3) {
    // Low seven bits are the pin and bit 7 the active-low flag: 0x85 is pin 5, active low.
    powerPin_ = config[2] & 0x7F;
    powerPinActiveLow_ = config[2] & 0x80;
  }
  inputA_ = inputB_ = 2;
  videoSystem_ = 16;
  tunerKind_ = 32;
  streamFormat_ = 1;
  // SetDefaults drives the power pin, so gpio_ and the pin fields must already be set.
  SetDefaults();
  powerState_ = 0;
  lastDiscontinuity_ = 0;
  if (!ClaimRow()) return;  // 17
  status_ = Status::Ok;
  // Only the primary's construction runs a state change: SetState(kEncoderStopped1) resets the
  // chip and starts the version read. A secondary leaves state_ at 0.
  if (role_ == 0) status_ = SetState(kEncoderStopped1);
}

// status_ goes first, so interface calls that check it return NotInitialised. The wait then lets
// the start-up thread finish, for at most 5 s, before the thread object is deleted.
CEncoderChipType5::~CEncoderChipType5() {
  status_ = Status::NotInitialised;
  if (table_ != nullptr) WaitForStartup();
  // The start-up thread ends before anything it uses goes.
  delete thread_;
  thread_ = nullptr;
  LeaveRow();
  delete delay_;
  delay_ = nullptr;
  delete spinLock_;
  spinLock_ = nullptr;
  bus_ = nullptr;
  gpio_ = nullptr;
  os_ = nullptr;
  address_ = 0;
}

// Uses the table whose card is os_, or else the first free table, whose rows it clears. It then
// takes the first row whose slot for this role is empty and whose other slot is empty or keyed to
// the same reset pin. Example: a primary with pin 3 takes row 0 (key 3); a secondary with pin 3
// joins row 0; a secondary with pin 4 skips row 0 and takes row 1.
bool CEncoderChipType5::ClaimRow() {
  ClaimGuard guard;
  InstanceTable* table = nullptr;
  for (InstanceTable& t : g_tables)
    if (t.card == os_) table = &t;
  if (table == nullptr) {
    for (InstanceTable& t : g_tables) {
      if (t.card != nullptr) continue;
      table = &t;
      table->card = os_;
      table->users = 0;
      for (InstanceRow& row : table->rows) {
        row.primary = row.secondary = nullptr;
        row.key = 0;
        WriteRelease(&row.version, 0);
        WriteRelease(&row.busy, 0);
        WriteRelease(&row.starting, 0);
      }
      break;
    }
  }
  // Every table belongs to another card.
  if (table == nullptr) return false;
  for (uint32_t i = 0; i < kRows; ++i) {
    InstanceRow& row = table->rows[i];
    CEncoderChipType5*& own = role_ == 0 ? row.primary : row.secondary;
    CEncoderChipType5* other = role_ == 0 ? row.secondary : row.primary;
    if (own != nullptr || (other != nullptr && row.key != resetPin_)) continue;
    // A row taken again keeps its version word and starting flag (its busy
    // flag was cleared when it emptied); the primary's reset renews both.
    own = this;
    row.key = resetPin_;
    ++table->users;
    table_ = table;
    rowIndex_ = uint8_t(i);
    return true;
  }
  // No row was free: a table just taken for this card is freed again when nothing uses it.
  if (table->users == 0) table->card = nullptr;
  return false;
}

void CEncoderChipType5::LeaveRow() {
  if (table_ == nullptr) return;
  ClaimGuard guard;
  InstanceRow& row = table_->rows[rowIndex_];
  if (row.primary == this) row.primary = nullptr;
  if (row.secondary == this) row.secondary = nullptr;
  if (row.primary == nullptr && row.secondary == nullptr) {
    WriteRelease(&row.busy, 0);
    row.key = 0;
  }
  // The last user gives the table back for any card to take.
  if (--table_->users == 0) table_->card = nullptr;
  table_ = nullptr;
  rowIndex_ = kNoRow;
}

// The row's version word as 16 bits, or 0 without a row.
uint16_t CEncoderChipType5::VersionWord() const {
  return table_ != nullptr ? uint16_t(ReadAcquire(&table_->rows[rowIndex_].version)) : 0;
}

bool CEncoderChipType5::StartupRunning() const {
  return table_ != nullptr && ReadAcquire(&table_->rows[rowIndex_].starting) == 1;
}

// Examples: 0x0101 and 0x0150 are old, 0x0201 is new. 0xFFFF also passes this test, which is why
// NewForms excludes it.
bool CEncoderChipType5::NewFirmware(uint16_t version) {
  return version == 0x0102 || version == 0x0103 || version >= 0x0200;
}

// The two-byte forms of commands 15 to 18. A version that could not be read
// (0xFFFF) keeps the one-byte forms until it is read again.
bool CEncoderChipType5::NewForms() const {
  uint16_t v = VersionWord();
  return v != kVersionUnreadable && NewFirmware(v);
}

// Besides restoring the parameters, ReloadSent makes the next Configure resend everything.
void CEncoderChipType5::SetDefaults() {
  bitRateMode_ = 2;
  option3_ = 2;
  option57_ = 1;
  pictureSize_ = 8;
  audioBitRate_ = 224'000;
  videoBitRate_ = peakBitRate_ = 7'000'000;
  option56_ = 0;
  ReloadSent();
  PowerPin(false);
}

void CEncoderChipType5::ReloadSent() {
  // Field order is standardCode, option3, value36, option57, bitRateMode, videoBitRate,
  // pictureSize. CodeFor never returns 0 and value36 is only 0 or 1, so both are always resent.
  // option3 and option57 match their defaults (2 and 1), so those are sent only once they change.
  sent_ = Sent{0, 2, 255, 1, 0, 0, 0};
}

// NullPointer when construction stopped before the delay object was made.
DrvStatus CEncoderChipType5::Sleep(uint32_t ms) {
  return delay_ != nullptr ? delay_->Sleep(ms) : Status::NullPointer;
}

// Any pin of 32 or more (including 0xFFFF, no pin) is a no-op. Otherwise the pin's control bit is
// cleared through the masked write before the level is set. With active low, on writes 0 and off
// writes 1.
DrvStatus CEncoderChipType5::PowerPin(bool on) {
  if (powerPin_ >= 32 || gpio_ == nullptr) return Status::Ok;
  if (DrvStatus s = gpio_->WriteControlMasked(1u << powerPin_, 0); s != Status::Ok) return s;
  uint8_t level = on ? 1 : 0;
  if (powerPinActiveLow_) level ^= 1;
  return gpio_->WritePin(uint8_t(powerPin_), level);
}

// ---------------------------------------------------------------------------
// The mailbox.

bool CEncoderChipType5::AcquireMailbox() {
  // The busy flag belongs to the row, so both channels of the chip contend for it. The
  // compare-exchange turns 0 into 1; after 1001 tries 10 ms apart (about 10 s) it gives up. table_
  // must be set.
  LONG volatile* busy = &table_->rows[rowIndex_].busy;
  for (uint32_t wait = 0;; ++wait) {
    if (InterlockedCompareExchange(busy, 1, 0) == 0) return true;
    if (wait == kBusyWaits) return false;
    Sleep(kStepMs);
  }
}

void CEncoderChipType5::ReleaseMailbox() {
  InterlockedExchange(&table_->rows[rowIndex_].busy, 0);
}

// Eight bytes: the register address least significant byte first, then the four data bytes. For
// example, 0x3050 goes out as 50 30 00 00.
DrvStatus CEncoderChipType5::WriteRegister(uint32_t address, const uint8_t data[4]) {
  uint8_t bytes[8] = {uint8_t(address),
                      uint8_t(address >> 8),
                      uint8_t(address >> 16),
                      uint8_t(address >> 24),
                      data[0],
                      data[1],
                      data[2],
                      data[3]};
  return bus_->Write(address_, bytes, sizeof bytes);
}

// The reply register is preset to all ones, so no earlier reply can match. Then the message and
// the doorbell follow, 10 ms apart. Up to 20 reads, 10 ms apart, look for a reply echoing the
// command and message[1]. Ok only means the bus worked; *answered tells whether the chip replied.
// The mailbox is released on every path after it is taken.
DrvStatus CEncoderChipType5::Attempt(uint8_t command, const uint8_t message[4], bool* answered,
                                     uint8_t reply[4]) {
  static constexpr uint8_t kOnes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  *answered = false;
  if (!AcquireMailbox()) return Status::AlreadyOpen;
  DrvStatus s = WriteRegister(kReplyRegister, kOnes);
  if (s == Status::Ok) {
    Sleep(kStepMs);
    s = WriteRegister(kMessageRegister, message);
  }
  if (s == Status::Ok) {
    Sleep(kStepMs);
    s = WriteRegister(kDoorbellRegister, kOnes);
  }
  if (s != Status::Ok) {
    ReleaseMailbox();
    return s;
  }
  uint8_t replyAddress[4];
  // These are the bytes of kReplyRegister, in the byte order chosen by config[0] bit 7.
  if (replyAddressOrder_ == 1) {
    const uint8_t lsbFirst[4] = {0xFC, 0x10, 0x00, 0x00};
    std::memcpy(replyAddress, lsbFirst, 4);
  } else {
    const uint8_t msbFirst[4] = {0x00, 0x00, 0x10, 0xFC};
    std::memcpy(replyAddress, msbFirst, 4);
  }
  for (uint32_t poll = 0; poll < kReplyPolls; ++poll) {
    Sleep(kStepMs);
    s = bus_->WriteRead(address_, replyAddress, 4, reply, 4);
    if (s != Status::Ok) {
      ReleaseMailbox();
      return s;
    }
    if (reply[0] == command && reply[1] == message[1]) {
      *answered = true;
      break;
    }
  }
  ReleaseMailbox();
  return Status::Ok;
}

// retry is 0 on the caller's attempt and 1 on the single repeat. message[1] carries role_, so the
// reply echo identifies the channel. Example: width 720 with new forms, buffer {0xD0, 0x02}, gives
// the message {16, role, 0xD0, 0x02}; with old forms the width is 45 and message[3] is 0.
DrvStatus CEncoderChipType5::Transact(uint8_t command, uint32_t kind, uint8_t* buffer, uint32_t retry) {
  if (retry > 1) return Status::BadRetry;
  if (kind == 0 || buffer == nullptr) return Status::BadArgument;
  if (command > 252) return Status::BadArgument;
  CommandClass cls = ClassOf(command);
  if (cls == CommandClass::Unsupported) return Status::CommandNotSupported;
  if (cls == CommandClass::Unknown) return Status::BadArgument;
  uint32_t expectedKind = cls == CommandClass::Read2 || cls == CommandClass::Write2 ? 2 : 1;
  if (kind != expectedKind) return Status::BadArgument;
  if (table_ == nullptr || bus_ == nullptr) return Status::NotInitialised;

  uint8_t message[4] = {command, role_, 0, 0};
  switch (cls) {
    case CommandClass::Write1:
      message[2] = buffer[0];
      break;
    case CommandClass::Write2:
      message[2] = buffer[0];
      message[3] = NewForms() ? buffer[1] : 0;
      break;
    case CommandClass::Version:
      message[1] = buffer[0];  // selector: 0 high byte, 1 low byte
      break;
    default:
      break;
  }
  bool answered = false;
  uint8_t reply[4] = {};
  if (DrvStatus s = Attempt(command, message, &answered, reply); s != Status::Ok) return s;
  if (!answered) {
    // The repeat is a full new Attempt, with its own reply polling of up to 200 ms.
    if (retry == 0) return Transact(command, kind, buffer, 1);
    // An unanswered command failed, whatever the reply register held.
    DebugPrint(&kModule, DBG_ERROR, "Error: command %u not answered (reply %02X)", command, reply[0]);
    return Status::SystemFailure;
  }
  switch (cls) {
    case CommandClass::Write2:
      // Two-byte writes report the chip's result in reply[3] instead of returning data.
      return MapTwoByteResult(reply[3]);
    case CommandClass::Read2:
      buffer[0] = reply[3];
      // The reply carries the low byte in reply[3] and the high byte in reply[2].
      buffer[1] = NewForms() ? reply[2] : 0;
      return Status::Ok;
    default:
      buffer[0] = reply[3];
      return Status::Ok;
  }
}

// Selector 0 reads the high byte and 1 the low byte; each result overwrites the selector in
// buffer[0]. Example: 0x01 and 0x02 give 0x0102. Both bytes 0x80 store 0, and a failed read stores
// 0xFFFF. starting is cleared on every path, which ends the channels' WaitForStartup.
DrvStatus CEncoderChipType5::ReadVersion() {
  uint8_t hi[2] = {0, 0}, lo[2] = {1, 0};
  DrvStatus s = Transact(kCmdVersion, 1, hi, 0);
  if (s == Status::Ok) s = Transact(kCmdVersion, 1, lo, 0);
  InstanceRow& row = table_->rows[rowIndex_];
  if (s != Status::Ok) {
    WriteRelease(&row.version, static_cast<LONG>(kVersionUnreadable));
  } else if (hi[0] == 0x80 && lo[0] == 0x80) {
    WriteRelease(&row.version, 0);
  } else {
    WriteRelease(&row.version, static_cast<LONG>(uint32_t(hi[0]) << 8 | lo[0]));
  }
  WriteRelease(&row.starting, 0);
  return s;
}

// Runs on the thread that Reset starts, with the object as context. It waits 3 s for the chip to
// start, then reads the version, which also clears the starting flag.
void CEncoderChipType5::StartupRoutine(void* context) {
  auto* self = static_cast<CEncoderChipType5*>(context);
  self->Sleep(kStartupMs);
  self->ReadVersion();
  self->thread_->Exit();
}

// Polls up to 500 times, 10 ms apart (about 5 s). SetState and Configure ignore a StartTimeout and
// go on.
DrvStatus CEncoderChipType5::WaitForStartup() {
  if (delay_ == nullptr) return Status::NullPointer;
  for (uint32_t i = 0; i < kStartupWaits; ++i) {
    if (!StartupRunning()) return Status::Ok;
    Sleep(kStepMs);
  }
  return Status::StartTimeout;
}

// ---------------------------------------------------------------------------
// Interface.

DrvStatus CEncoderChipType5::GetVersion(uint32_t* major, uint32_t* version) {
  // The major number is fixed at 5; version is the shared word, which may be 0 or 0xFFFF.
  if (major == nullptr || version == nullptr) return Status::NullPointer;
  if (status_ != Status::Ok) return status_;
  *major = 5;
  *version = VersionWord();
  return Status::Ok;
}

// Does not check status_; gives 0 before the first SetState.
DrvStatus CEncoderChipType5::GetState(uint32_t* state) {
  if (state == nullptr) return Status::NullPointer;
  *state = state_;
  return Status::Ok;
}

DrvStatus CEncoderChipType5::GetPowerState(uint32_t* state) {
  if (state == nullptr) return Status::NullPointer;
  *state = powerState_;
  return Status::Ok;
}

// Only state 0 acts: a primary stops and resets the chip, a secondary forces a full resend and
// switches its power pin off. Any value is stored.
DrvStatus CEncoderChipType5::SetPowerState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  DrvStatus result = Status::Ok;
  if (state == 0) {
    if (role_ == 0) {
      result = SetState(kEncoderStopped1);
    } else {
      ReloadSent();
      PowerPin(false);
    }
  }
  powerState_ = state;
  return result;
}

// No capability is supported.
DrvStatus CEncoderChipType5::Query(void* capability) {
  if (status_ != Status::Ok) return status_;
  return capability == nullptr ? Status::NullPointer : Status::NotSupported;
}

// Flag entries give a mask of the accepted values: picture size 15 is 1|2|4|8, matching
// Configure's cases. The bit-rate step of 125000 matches Configure's division, and the audio rate
// is fixed.
DrvStatus CEncoderChipType5::GetParameterInfo(uint32_t, uint32_t id, uint32_t size,
                                              EncoderParameterInfo* out) {
  if (out == nullptr || size == 0) return Status::NullPointer;
  if (size != sizeof(EncoderParameterInfo)) return Status::BadArgument;
  auto flags = [&](uint32_t supported, uint32_t def, uint32_t current) {
    out->kind = kParameterFlags;
    out->first.flags = supported;
    out->defaultValue = def;
    out->current = current;
    return Status::Ok;
  };
  auto range = [&](uint32_t minimum, uint32_t maximum, uint32_t step, uint32_t def, uint32_t current) {
    out->kind = kParameterRange;
    out->first.range.minimum = minimum;
    out->first.range.maximum = maximum;
    out->stepOrCount = step;
    out->defaultValue = def;
    out->current = current;
    return Status::Ok;
  };
  switch (id) {
    case kEncoderParamStreamFormats:
      return flags(1, 1, streamFormat_);
    case kEncoderParamFixed2:
      return flags(1, 1, 1);
    case kEncoderParamFixed3:
      return flags(6, 2, option3_);
    case kEncoderParamBitRateMode:
      return flags(3, 2, bitRateMode_);
    case kEncoderParamVideoBitRate:
      return range(1'250'000, 10'000'000, 125'000, 7'000'000, videoBitRate_);
    case kEncoderParamPeakVideoBitRate:
      return range(1'250'000, 10'000'000, 125'000, 7'000'000, peakBitRate_);
    case kEncoderParamPictureSize:
      return flags(15, 8, pictureSize_);
    case kEncoderParamPrefilter:
      return range(0, 1, 1, 0, option56_);
    case kEncoderParamVariant5:
      return flags(7, 1, option57_);
    case kEncoderParamAudioBitRate:
      return range(224'000, 224'000, 1, 224'000, audioBitRate_);
    default:
      return Status::BadArgument;
  }
}

// Reads the cached values without checking status_.
DrvStatus CEncoderChipType5::GetParameter(uint32_t id, uint32_t size, uint32_t* out) {
  if (size == 0 || out == nullptr) return Status::NullPointer;
  if (size != 4) return Status::BadArgument;
  switch (id) {
    case kEncoderParamStreamFormats:
      *out = streamFormat_;
      return Status::Ok;
    case kEncoderParamFixed2:
      *out = 1;
      return Status::Ok;
    case kEncoderParamFixed3:
      *out = option3_;
      return Status::Ok;
    case kEncoderParamBitRateMode:
      *out = bitRateMode_;
      return Status::Ok;
    case kEncoderParamVideoBitRate:
      *out = videoBitRate_;
      return Status::Ok;
    case kEncoderParamPeakVideoBitRate:
      *out = peakBitRate_;
      return Status::Ok;
    case kEncoderParamPictureSize:
      *out = pictureSize_;
      return Status::Ok;
    case kEncoderParamPrefilter:
      *out = option56_;
      return Status::Ok;
    case kEncoderParamVariant5:
      *out = option57_;
      return Status::Ok;
    case kEncoderParamAudioBitRate:
      *out = audioBitRate_;
      return Status::Ok;
    default:
      return Status::BadArgument;
  }
}

// Values are stored without range checks and reach the chip at the next Configure, on the next
// switch to encoding. Fixed2 and Fixed3 are accepted but change nothing.
DrvStatus CEncoderChipType5::SetParameter(uint32_t id, uint32_t size, const uint32_t* in) {
  if (status_ != Status::Ok) return status_;
  if (size == 0 || in == nullptr) return Status::NullPointer;
  if (size != 4) return Status::BadArgument;
  switch (id) {
    case kEncoderParamFixed2:
    case kEncoderParamFixed3:
      return Status::Ok;
    case kEncoderParamStreamFormats:
      streamFormat_ = *in;
      return Status::Ok;
    case kEncoderParamBitRateMode:
      bitRateMode_ = *in;
      return Status::Ok;
    case kEncoderParamVideoBitRate:
      videoBitRate_ = *in;
      return Status::Ok;
    case kEncoderParamPeakVideoBitRate:
      peakBitRate_ = *in;
      return Status::Ok;
    case kEncoderParamPictureSize:
      pictureSize_ = *in;
      return Status::Ok;
    case kEncoderParamPrefilter:
      option56_ = *in;
      return Status::Ok;
    case kEncoderParamVariant5:
      option57_ = *in;
      return Status::Ok;
    case kEncoderParamAudioBitRate:
      audioBitRate_ = *in;
      return Status::Ok;
    default:
      return Status::BadArgument;
  }
}

DrvStatus CEncoderChipType5::SetInputParameters(uint32_t a, uint32_t b) {
  inputA_ = a;
  inputB_ = b;
  return Status::Ok;
}

// A different kind is only recorded. The same kind 32 reported again while encoding sets
// restartRequest_.
DrvStatus CEncoderChipType5::NotifyTunerLocked(uint32_t kind) {
  if (kind != tunerKind_) {
    tunerKind_ = kind;
  } else if (tunerKind_ == 32 && state_ == kEncoderEncoding) {
    restartRequest_ = 1;
  }
  return Status::Ok;
}

// Mapped through CodeFor at the next Configure.
DrvStatus CEncoderChipType5::SetVideoSystem(uint32_t standard) {
  videoSystem_ = standard;
  return Status::Ok;
}

DrvStatus CEncoderChipType5::GetStatusWord(uint16_t*) {
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// State changes.

DrvStatus CEncoderChipType5::SendByte(uint8_t command, uint32_t value) {
  // Only the low byte of value is sent: 7000000 / 125000 = 56 fits, but values above 255 are cut.
  uint8_t buffer[2] = {uint8_t(value), 0};
  return Transact(command, 1, buffer, 0);
}

// Up to kCommandRepeats + 1 = 9 tries, 80 ms apart, stopping at the first Ok; returns the last
// status.
DrvStatus CEncoderChipType5::Repeat(uint8_t command) {
  DrvStatus s = Status::Ok;
  for (uint32_t attempt = 0; attempt <= kCommandRepeats; ++attempt) {
    if (attempt != 0) Sleep(80);
    s = SendByte(command, 0);
    if (s == Status::Ok) break;
  }
  return s;
}

// starting is set before the mailbox is taken, so both channels' state changes wait from this
// point. The mailbox is held through the pulse and the thread start, so neither channel's
// transaction runs during the reset. The thread's version read then waits for ReleaseMailbox.
// table_ must be set, which SetState's status_ check assures.
DrvStatus CEncoderChipType5::Reset() {
  state_ = kEncoderTransition;
  InstanceRow& row = table_->rows[rowIndex_];
  WriteRelease(&row.starting, 1);
  // A mailbox that never comes free: the chip is not reset under a
  // transaction that still runs.
  if (!AcquireMailbox()) {
    WriteRelease(&row.starting, 0);
    DebugPrint(&kModule, DBG_ERROR, "Error: mailbox stayed busy, no reset");
    return Status::AlreadyOpen;
  }
  Sleep(100);
  // Pin low, 40 ms, pin high. Without a usable reset pin the sleeps and the version read still
  // happen.
  for (uint8_t level : {uint8_t(0), uint8_t(1)}) {
    if (resetPin_ < 32 && gpio_->WriteControlMasked(1u << resetPin_, 0) == Status::Ok)
      gpio_->WritePin(uint8_t(resetPin_), level);
    if (level == 0) Sleep(40);
  }
  DrvStatus s = thread_->Start(&CEncoderChipType5::StartupRoutine, this);
  // No thread, no version read to end the start-up: left set, the flag
  // would hold every later state change of both channels for 5 s.
  if (s != Status::Ok) WriteRelease(&row.starting, 0);
  state_ = kEncoderStopped1;
  ReleaseMailbox();
  return s;
}

DrvStatus CEncoderChipType5::SetState(uint32_t state) {
  if (status_ != Status::Ok) return status_;
  // Lets a running start-up end before any transition, for at most 5 s.
  WaitForStartup();
  switch (state) {
    case kEncoderStopped1: {
      DrvStatus s = Status::Ok;
      if (role_ == 0) s = Reset();
      // Also after a refused reset: the next configuration sends everything.
      ReloadSent();
      PowerPin(false);
      return s;
    }
    case kEncoderStopped2: {
      // Only switches the power pin off; no command reaches the chip.
      state_ = kEncoderTransition;
      DrvStatus s = PowerPin(false);
      state_ = kEncoderStopped2;
      return s;
    }
    // Up to four status commands, each after 20 ms; any failure is reported as SystemFailure.
    case kEncoderIdle: {
      state_ = kEncoderTransition;
      DrvStatus s = Status::SystemFailure;
      for (int attempt = 0; attempt < 4 && s != Status::Ok; ++attempt) {
        Sleep(20);
        uint8_t buffer[2] = {};
        s = Transact(kCmdStatus, 1, buffer, 0) == Status::Ok ? Status::Ok : Status::SystemFailure;
      }
      state_ = kEncoderIdle;
      return s;
    }
    case kEncoderStopped16:
      state_ = kEncoderStopped16;
      return Status::Ok;
    // Power on, configure, then start. A failed version read in Configure returns before the
    // start. The sync state is cleared so ProcessBuffer resynchronises on the new stream.
    case kEncoderEncoding: {
      state_ = kEncoderTransition;
      PowerPin(true);
      if (DrvStatus s = Configure(); s != Status::Ok) return s;
      DrvStatus s = Repeat(kCmdStart);
      inSync_ = lastDiscontinuity_ = partialBytes_ = 0;
      state_ = kEncoderEncoding;
      return s;
    }
    // After the stop, firmware 0x0101, new firmware or an unreadable version force a full resend
    // at the next encode; older firmware keeps sent_.
    case kEncoderStopped64: {
      state_ = kEncoderTransition;
      DrvStatus s = Repeat(kCmdStop);
      PowerPin(false);
      uint16_t v = VersionWord();
      if (v == 0x0101 || NewFirmware(v)) ReloadSent();
      state_ = kEncoderStopped64;
      return s;
    }
    default:
      return Status::BadArgument;
  }
}

// Each setting is compared with sent_ and sent only on a change. SendByte and Transact results are
// not checked, and sent_ is updated either way.
DrvStatus CEncoderChipType5::Configure() {
  WaitForStartup();
  if (VersionWord() == kVersionUnreadable) {
    if (DrvStatus s = ReadVersion(); s != Status::Ok) return s;
  }
  // A chip that answers 0xFF 0xFF leaves the word at 0xFFFF: the firmware
  // comparisons take it as it is, but commands 16 and 18 keep their one-byte
  // forms then, so the sizes they carry are divided to fit them.
  bool newForms = NewForms();
  uint16_t version = VersionWord();
  if (option3_ != sent_.option3) {
    // 1 when option3_ is 4, otherwise 0.
    SendByte(kCmdOption3, option3_ == 4);
    sent_.option3 = option3_;
  }
  // Depends on the firmware: system 16 gives code 5 on 0x0200 and code 4 on 0x0101.
  StandardCode standard = CodeFor(videoSystem_, NewFirmware(version));
  bool codeChanged = standard.code != sent_.standardCode;
  if (codeChanged) {
    SendByte(kCmdStandard, standard.code);
    SendByte(kCmdFrameRate, standard.frameRate);
    sent_.standardCode = standard.code;
  }
  if (bitRateMode_ != sent_.bitRateMode) {
    // 1 for mode 1, otherwise 0.
    SendByte(kCmdBitRateMode, bitRateMode_ == 1);
    sent_.bitRateMode = bitRateMode_;
  }
  if (videoBitRate_ != sent_.videoBitRate) {
    SendByte(kCmdBitRate, videoBitRate_ / 125'000);
    sent_.videoBitRate = videoBitRate_;
  }
  // Resent when the standard changes too, since the height depends on it. Only system 16 counts as
  // 625-line. Example: size 8 on system 16 gives 720x576, sent as {0xD0, 0x02} and {0x40, 0x02}
  // with new forms, or as 45 and 36 with old forms.
  if (codeChanged || pictureSize_ != sent_.pictureSize) {
    bool lines625 = videoSystem_ == 16;
    uint32_t width, height;
    switch (pictureSize_) {
      case 1:
        width = 352, height = lines625 ? 288 : 240;
        break;
      case 2:
        width = 544, height = lines625 ? 576 : 480;
        break;
      case 4:
        width = 352, height = lines625 ? 576 : 480;
        break;
      default:
        // Covers 8 and any other value; only 8 on system 16 gets 576 lines.
        width = 720, height = pictureSize_ == 8 && lines625 ? 576 : 480;
        break;
    }
    if (!newForms) {
      width /= 16;
      height /= 16;
    }
    uint8_t w[2] = {uint8_t(width), uint8_t(width >> 8)};
    uint8_t h[2] = {uint8_t(height), uint8_t(height >> 8)};
    Transact(kCmdWidth, 2, w, 0);
    Transact(kCmdHeight, 2, h, 0);
    sent_.pictureSize = pictureSize_;
  }
  if (option57_ != sent_.option57) {
    // 2 sends 1, 4 sends 2, any other value sends 0.
    SendByte(kCmdOption57, option57_ == 2 ? 1 : option57_ == 4 ? 2 : 0);
    sent_.option57 = option57_;
  }
  // 1 when option56_ is 0 on a non-525-line standard. Versions above 0x0200 invert it: system 16
  // sends 1, but 0 on 0x0201. 0x0200 itself is not inverted.
  uint32_t value36 = option56_ == 0 && !standard.lines525 ? 1 : 0;
  if (version > 0x0200) value36 ^= 1;
  if (value36 != sent_.value36) {
    SendByte(kCmd36, value36);
    sent_.value36 = value36;
  }
  // Sent on every Configure, not tracked in sent_: option 1 sends 7, options 2 and 3 send 9.
  if (outputOption_ != 0) {
    SendByte(kCmd46, outputOption_ == 1 ? 7 : 9);
    SendByte(kCmd44, 9);
  }
  // Also sent on every Configure, for firmware 0x0101 without an output option or for new
  // firmware.
  if ((version == 0x0101 && outputOption_ == 0) || NewFirmware(version)) {
    SendByte(kCmd54, 0);
    SendByte(kCmd40, 0);
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------
// Packet stripping.

DrvStatus CEncoderChipType5::ProcessBuffer(EncoderBufferRecord* record) {
  // A sync byte counts as a packet start only when another sync byte follows 188 bytes later. Each
  // confirmed packet's 184 payload bytes move down to out, which always stays behind pos, so
  // moving in place is possible. resultBytes tells the caller how many stripped bytes lead the
  // buffer.
  if (record == nullptr) return Status::BadArgument;
  if (record->data == nullptr || record->validBytes == 0) {
    record->resultBytes = 0;
    return Status::BadArgument;
  }
  uint8_t* d = record->data;
  const uint32_t length = record->validBytes;
  // A new discontinuity drops sync, so the cut packet from before is not joined to this data.
  if (record->discontinuityCount > lastDiscontinuity_) {
    lastDiscontinuity_ = record->discontinuityCount;
    inSync_ = 0;
  }
  uint32_t out = 0, pos = 0;
  bool carried = false;
  // The previous buffer ended partialBytes_ into a packet, so the next packet should start at 188
  // - partialBytes_. For example, 100 bytes left over means the next packet starts at 88. The
  // carry is used only if a sync byte sits there.
  if (inSync_) {
    uint32_t next = kPacket - partialBytes_;
    if (next < length && d[next] == kTsSync) {
      pos = next;
      carried = true;
    }
  }
  // The rest of the packet cut at the end of the previous buffer: payload
  // bytes that are already in place, or (when the cut fell into the header)
  // the whole payload before the next packet.
  auto takeCarried = [&] {
    // With pos up to 184 (4 or more bytes carried, header complete), d[0..pos) is the rest of the
    // payload, already in place. With pos of 185 to 187, the header spilled over: 2 bytes carried
    // gives pos 186, and the payload is d[2..186). pos of 188 or more carries nothing.
    if (!carried || pos >= kPacket) return;
    if (pos < kPayload + 1) {
      out = pos;
    } else {
      std::memmove(d + out, d + pos - kPayload, kPayload);
      out += kPayload;
    }
    carried = false;
  };
  while (pos < length) {
    // Bytes outside a packet are dropped while searching for sync.
    if (d[pos] != kTsSync) {
      inSync_ = 0;
      partialBytes_ = 0;
      ++pos;
      continue;
    }
    // Example: with length 1000 and pos 900, partialBytes_ becomes 100, 96 payload bytes are kept,
    // and the next buffer expects sync at 88. If the packet ends exactly at the buffer end, all
    // 184 payload bytes are kept and the next buffer expects sync at 0.
    if (pos + kPacket >= length) {
      // Cut by the end of the buffer (or ending exactly there). What the
      // previous buffer carried in counts first, also when no confirmed
      // packet follows it here.
      takeCarried();
      partialBytes_ = length - pos;
      // Four or fewer bytes are all header, so nothing is copied.
      if (partialBytes_ > kHeader) {
        uint32_t n = partialBytes_ - kHeader;
        std::memmove(d + out, d + pos + kHeader, n);
        out += n;
      }
      break;
    }
    if (d[pos + kPacket] != kTsSync) {
      inSync_ = 0;
      partialBytes_ = 0;
      ++pos;
      continue;
    }
    // Two sync bytes 188 apart confirm the packet.
    inSync_ = 1;
    takeCarried();
    std::memmove(d + out, d + pos + kHeader, kPayload);
    out += kPayload;
    pos += kPacket;
  }
  record->resultBytes = out > length ? 0 : out;
  return Status::Ok;
}
