/*
 * Runs register transfers to a chip behind the decoder through the decoder's own I2C master, and
 * offers them as a register-access table whose SetReg and GetReg end in
 * tmRegisterAccessCst_I2cMaster. Init takes a reference on one process-wide mutex, fills the table
 * over the caller's layer record and programs the bus speed. DeInit drops that reference, and the
 * mutex is destroyed when the last layer lets go. Each transfer checks the sequencer, writes one
 * window holding data, sub-address, target address and lengths, and polls until the sequencer is
 * idle. For a read it then fetches the data from below the window's end. Every register access
 * goes through the layer's chipAccess table.
 */
#include "driver/decoder/tm_i2c_master.h"

#include "driver/decoder/tmosal.h"
#include "driver/os/debug_print.h"
#include "driver/os/pool.h"

namespace {
const DebugModuleCell kModule{"tmRegisterAccessCst_I2cMaster"};
constexpr uint32_t kErrorLevel = 1;
constexpr uint32_t kProgressLevel = 4096;

// Shared by every layer; made with the first and destroyed with the last.
struct MasterMutex {
  // Created when users goes from 0 to 1 and destroyed when it returns to 0. Transfer refuses to
  // run while it is null.
  tmOsalMutex* mutex = nullptr;
  // Count of layers that have taken the mutex, which is the number of layers whose
  // holdsMasterMutex is set.
  uint32_t users = 0;
};
MasterMutex g_master;

// Only the first taker creates the mutex. If creation fails, users stays 0, so the next Init tries
// again.
tmErrorCode_t TakeMasterMutex() {
  if (g_master.users == 0) {
    tmErrorCode_t result = tmosalMutexCreate(&g_master.mutex);
    if (result != TmStatus::Ok) return result;
  }
  ++g_master.users;
  return TmStatus::Ok;
}

// A count already at zero is left alone, so an extra release cannot wrap users around.
void ReleaseMasterMutex() {
  if (g_master.users == 0) return;
  if (--g_master.users == 0) {
    tmosalMutexDestroy(g_master.mutex);
    g_master.mutex = nullptr;
  }
}

// The register number is sent as a two-byte sub-address, low byte first; for example, 0x524 goes
// out as {0x24, 0x05}.
tmErrorCode_t ReadByte(tmI2cMasterPrivate* layer, uint32_t reg, uint8_t* value) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return layer->chipAccess->GetReg(layer->chipAccess, sub, 2, value, 1);
}

// Uses the same low-byte-first sub-address as ReadByte and hands all n bytes to chipAccess in one
// SetReg starting at reg.
tmErrorCode_t Write(tmI2cMasterPrivate* layer, uint32_t reg, const uint8_t* data, uint32_t n) {
  uint8_t sub[2] = {uint8_t(reg), uint8_t(reg >> 8)};
  return layer->chipAccess->SetReg(layer->chipAccess, sub, 2, data, n);
}

// A null table gives a null layer, which callers report as NullPointer.
tmI2cMasterPrivate* Layer(tmRegAccessCInterface* self) {
  return self ? static_cast<tmI2cMasterPrivate*>(self->privateData) : nullptr;
}

// This is the common path of SetReg and GetReg: it validates the arguments, narrows the lengths to
// the byte parameters of tmRegisterAccessCst_I2cMaster, and runs that function under the master
// mutex, so transfers made through these tables run one at a time. subAddressLength is tested
// first so that 15 - subAddressLength cannot underflow: 2 + 14 bytes is refused and 2 + 13 passes.
tmErrorCode_t Transfer(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t subAddressLength,
                       uint8_t* data, uint32_t length, uint8_t direction) {
  tmI2cMasterPrivate* layer = Layer(self);
  if (!layer || !layer->chipAccess || !subAddress || !data) return TmStatus::NullPointer;
  // Checked before the lengths are narrowed to bytes.
  if (subAddressLength > kI2cMaxTransferBytes || length > kI2cMaxTransferBytes - subAddressLength)
    return TmStatus::BadArgument;
  // The mutex exists only while some layer is initialised. A call made when no layer holds it gets
  // NotInitialised.
  if (!g_master.mutex) return TmStatus::NotInitialised;
  tmErrorCode_t result = tmosalMutexEnter(g_master.mutex);
  if (result != TmStatus::Ok) return result;
  result = tmRegisterAccessCst_I2cMaster(layer, subAddress, uint8_t(subAddressLength), data, uint8_t(length),
                                         direction);
  // A failed unlock replaces the transfer's result, even a successful one.
  if (tmosalMutexExit(g_master.mutex) != TmStatus::Ok) result = TmStatus::LockReleaseFailed;
  return result;
}

tmErrorCode_t MasterSetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t subAddressLength,
                           const uint8_t* data, uint32_t length) {
  // A write never stores into the caller's data.
  return Transfer(self, subAddress, subAddressLength, const_cast<uint8_t*>(data), length, 0);
}

tmErrorCode_t MasterGetReg(tmRegAccessCInterface* self, const uint8_t* subAddress, uint32_t subAddressLength,
                           uint8_t* buffer, uint32_t length) {
  return Transfer(self, subAddress, subAddressLength, buffer, length, 1);
}

// Releases the shared mutex at most once per layer. holdsMasterMutex is cleared first, so a
// repeated DeInit returns Ok without touching the count.
tmErrorCode_t MasterDeInit(tmRegAccessCInterface* self) {
  tmI2cMasterPrivate* layer = Layer(self);
  if (!layer) return TmStatus::NullPointer;
  if (layer->holdsMasterMutex) {
    layer->holdsMasterMutex = 0;
    ReleaseMasterMutex();
  }
  return TmStatus::Ok;
}
}  // namespace

// The speed argument is only checked against zero. The code written to the speed register comes
// from layer->speedSelector.
tmErrorCode_t tmRegisterAccessCst_I2cMasterInit(tmRegAccessCInterface* table, tmI2cMasterPrivate* layer,
                                                uint32_t speed) {
  if (!table || !layer || !layer->chipAccess || speed == 0) return TmStatus::NullPointer;
  tmErrorCode_t result = TakeMasterMutex();
  if (result != TmStatus::Ok) return result;
  layer->holdsMasterMutex = 1;
  table->SetReg = MasterSetReg;
  table->GetReg = MasterGetReg;
  table->DeInit = MasterDeInit;
  table->privateData = layer;

  uint8_t status = 0;
  // A busy sequencer or an earlier failed transfer stops Init before the speed is written, and
  // that status code becomes Init's result.
  result = tmRegisterAccessCst_I2cMasterGetStatus(layer, &status);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kErrorLevel,
               "ERROR 0x%x in tmRegisterAccessCst_I2cMasterInit:I2C control status is 0x%x\n", result,
               status);
  } else {
    DebugPrint(&kModule, kProgressLevel, "tmRegisterAccessCst_I2cMasterInit: setting bus speed...\n");
    uint8_t code = 0;
    // Selector 0 and 0xFFFFFFFF map to the standard code and 0xFFFFFFFE to the slow one. Any other
    // value, such as 400, is refused with NotSupported and nothing is written.
    if (layer->speedSelector == 0 || layer->speedSelector == uint32_t(-1)) {
      code = kI2cMasterSpeedStandard;
    } else if (layer->speedSelector == uint32_t(-2)) {
      code = kI2cMasterSpeedSlow;
    } else {
      DebugPrint(
          &kModule, kErrorLevel,
          "ERROR in tmRegisterAccessCst_I2cMasterInit: setting bus speed to %d kHz is not supported!\n",
          int(layer->speedSelector));
      result = TmStatus::NotSupported;
    }
    if (result == TmStatus::Ok) result = Write(layer, kI2cMasterSpeed, &code, 1);
  }
  return result;
}

// Reads the sequencer first. If it is busy, the function returns MasterBusy without reading the
// master status, and *masterStatus is left unchanged. Otherwise the master status is stored before
// the error test, so a caller also sees it alongside WriteFailed.
tmErrorCode_t tmRegisterAccessCst_I2cMasterGetStatus(tmI2cMasterPrivate* layer, uint8_t* masterStatus) {
  if (!layer || !layer->chipAccess || !masterStatus) return TmStatus::NullPointer;
  DebugPrint(&kModule, kProgressLevel,
             "tmRegisterAccessCst_I2cMasterGetStatus: reading I2C sequencer status...\n");
  uint8_t sequencer = 0;
  tmErrorCode_t result = ReadByte(layer, kI2cSequencerStatus, &sequencer);
  if (result != TmStatus::Ok) return result;
  if (sequencer & kI2cSequencerBusy) return TmStatus::MasterBusy;
  DebugPrint(&kModule, kProgressLevel,
             "tmRegisterAccessCst_I2cMasterGetStatus: reading I2C Master status...\n");
  result = ReadByte(layer, kI2cMasterStatus, masterStatus);
  if (result != TmStatus::Ok) return result;
  // Example: a master status of 0x20 is above 8 and fails even with the sequencer's error bit
  // clear, while status 8 with the bit clear passes.
  if ((sequencer & kI2cSequencerError) || *masterStatus > kI2cMasterFailedAbove) {
    DebugPrint(
        &kModule, kErrorLevel,
        "ERROR in tmRegisterAccessCst_I2cMasterGetStatus:\n I2C control status is 0x%x\n Sequencer status "
        "reg 0x%x\n",
        *masterStatus, sequencer);
    return TmStatus::WriteFailed;
  }
  return TmStatus::Ok;
}

// on is written as given, so any non-zero byte goes to the silent-enable register unchanged rather
// than being reduced to 1.
tmErrorCode_t tmRegisterAccessCst_EnableSilentI2c(tmI2cMasterPrivate* layer, uint8_t on) {
  if (!layer || !layer->chipAccess) return TmStatus::NullPointer;
  DebugPrint(&kModule, kProgressLevel,
             "tmRegisterAccessCst_EnableSilentI2c: setting silent enable bit to %d\n", on);
  return Write(layer, kI2cSilentEnable, &on, 1);
}

// Can be called directly without the master mutex; Transfer is the path that holds it. Either
// length may be zero, and then the matching pointer may be null.
tmErrorCode_t tmRegisterAccessCst_I2cMaster(tmI2cMasterPrivate* layer, const uint8_t* subAddress,
                                            uint8_t subAddressLength, uint8_t* data, uint8_t dataLength,
                                            uint8_t direction) {
  if (!layer || !layer->chipAccess || !layer->descriptor || (!subAddress && subAddressLength) ||
      (!data && dataLength))
    return TmStatus::NullPointer;
  // The sum is taken in 32 bits, so 15 + 15 gives 30 and is refused instead of wrapping as a byte.
  uint32_t n = uint32_t(subAddressLength) + dataLength;
  if (n > kI2cMaxTransferBytes) return TmStatus::BadArgument;

  // A transfer starts only when the sequencer is idle and the last transfer did not fail.
  // Otherwise the check's code is returned with silent mode untouched.
  uint8_t status = 0;
  tmErrorCode_t result = tmRegisterAccessCst_I2cMasterGetStatus(layer, &status);
  if (result != TmStatus::Ok) {
    DebugPrint(&kModule, kErrorLevel,
               "ERROR 0x%x in tmRegisterAccessCst_I2cMaster:I2C control status is 0x%x\n", result, status);
    return result;
  }
  // Silent mode on bus 5; a transfer without it still goes ahead (its own
  // result says whether it went through).
  bool silent = layer->bus == kI2cSilentBus;
  if (silent) tmRegisterAccessCst_EnableSilentI2c(layer, 1);

  // Window from 0x534 - n up to 0x535. A window that did not reach the chip
  // started nothing: what the status says afterwards is an earlier
  // transfer's.
  uint8_t window[kI2cMaxTransferBytes + 2] = {};
  // Window layout, lowest address first: data (zeros for a read), sub-address, target address with
  // bit 0 as the read flag, then the length byte. Example: writing {0x11, 0x22} at sub-address
  // 0x05 to target 0xC0 gives n = 3 and the five bytes {0x11, 0x22, 0x05, 0xC0, 0x12} starting at
  // 0x531, with the last byte landing on 0x535.
  for (uint32_t i = 0; i < dataLength; ++i) window[i] = direction == 0 ? data[i] : 0;
  for (uint32_t i = 0; i < subAddressLength; ++i) window[dataLength + i] = subAddress[i];
  window[n] = uint8_t(layer->descriptor[0] | (direction & 1));
  // The data length goes in the low nibble and the sub-address length in the high nibble; both fit
  // because their sum is at most 15.
  window[n + 1] = uint8_t(dataLength | subAddressLength << 4);
  DebugPrint(&kModule, kProgressLevel, "tmRegisterAccessCst_I2cMaster: initiating I2C sequence...\n");
  result = Write(layer, kI2cWindowAddress - n, window, n + 2);

  if (result == TmStatus::Ok) {
    tmErrorCode_t state = TmStatus::MasterBusy;
    // Makes up to kI2cBusyPollBudget status reads, stopping at the first answer that is not
    // MasterBusy.
    for (uint32_t poll = 0; poll < kI2cBusyPollBudget && state == TmStatus::MasterBusy; ++poll)
      state = tmRegisterAccessCst_I2cMasterGetStatus(layer, &status);
    if (state == TmStatus::MasterBusy) {
      result = TmStatus::Timeout;
    } else if (status > kI2cMasterFailedAbove) {
      DebugPrint(&kModule, kErrorLevel,
                 "tmRegisterAccessCst_I2cMaster:Transfer failed with I2C control status 0x%x\n", status);
      // The result of this write-back is ignored; TransferFailed is returned either way.
      Write(layer, kI2cMasterStatus, &status, 1);  // written back to clear it
      // A failed read hands the master's status back in its first byte; a
      // write's bytes are the caller's own and stay as they are.
      if (direction == 1 && dataLength > 0) data[0] = status;
      result = TmStatus::TransferFailed;
    } else {
      // The sequencer's error bit, or a status that could not be read: the
      // transfer is not known to have gone through.
      result = state;
    }
  }
  // A read's data sits directly below 0x534, so three bytes are fetched from 0x531 to 0x533. Only
  // a transfer that ended Ok is read back, so a failed read leaves the buffer as it was, apart
  // from the status byte set above.
  if (result == TmStatus::Ok && direction == 1) {
    DebugPrint(&kModule, kProgressLevel, "tmRegisterAccessCst_I2cMaster: reading back I2C data...\n");
    uint8_t sub[2] = {uint8_t(kI2cWindowAddress - dataLength),
                      uint8_t((kI2cWindowAddress - dataLength) >> 8)};
    result = layer->chipAccess->GetReg(layer->chipAccess, sub, 2, data, dataLength);
  }
  // Off again after every transfer, a failed one included: while it is on,
  // the chips behind the decoder sit on the bridge's bus.
  if (silent) {
    tmErrorCode_t off = tmRegisterAccessCst_EnableSilentI2c(layer, 0);
    // A failure to switch silent mode off surfaces only when the transfer itself succeeded.
    if (result == TmStatus::Ok) result = off;
  }
  return result;
}
