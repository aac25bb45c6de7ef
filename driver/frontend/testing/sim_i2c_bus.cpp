/*
 * Implements the bench bus adapter. Write and WriteRead check their arguments first. Run then
 * counts the transfer in total and per address, applies a scripted failure, calls the address's
 * bracket hook around the transfer and runs the lambda that drives the bench bus.
 */
#include "driver/frontend/testing/sim_i2c_bus.h"

DrvStatus CSimI2cBus::SetSpeed(uint32_t speedCode) {
  speed_ = speedCode;
  // Each call counts as a change, even when it repeats the current code.
  ++speedChanges_;
  return Status::Ok;
}

template <typename Transfer>
DrvStatus CSimI2cBus::Run(uint8_t address, Transfer&& transfer) {
  ++transfers_;
  ++perAddress_[address];
  // A scripted failure is counted but skips the bracket and the bus. With 10 transfers done,
  // FailNth(2, s) makes transfer 12 fail.
  if (transfers_ == failAt_) return failStatus_;
  auto bracket = brackets_.find(address);
  if (bracket != brackets_.end()) bracket->second(true);
  DrvStatus s = transfer();
  if (bracket != brackets_.end()) bracket->second(false);
  return s;
}

DrvStatus CSimI2cBus::Write(uint8_t address, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return Status::BadArgument;
  return Run(address, [&]() -> DrvStatus {
    // Clears the read bit, so address 0x1D is written as 0x1C.
    bool ok = bus_.Start(address & 0xFE);
    for (uint32_t i = 0; ok && i < length; ++i) ok = bus_.WriteByte(data[i]);
    bus_.Stop();
    return ok ? Status::Ok : Status::I2cWriteFailure;
  });
}

DrvStatus CSimI2cBus::WriteRead(uint8_t address, const uint8_t* writeData, uint32_t writeLength,
                                uint8_t* readBuffer, uint32_t readLength) {
  if (readBuffer == nullptr || readLength == 0 || (writeLength != 0 && writeData == nullptr))
    return Status::BadArgument;
  return Run(address, [&]() -> DrvStatus {
    if (writeLength != 0) {
      bool ok = bus_.Start(address & 0xFE);
      for (uint32_t i = 0; ok && i < writeLength; ++i) ok = bus_.WriteByte(writeData[i]);
      if (!ok) {
        bus_.Stop();
        return Status::I2cWriteFailure;
      }
    }
    // With writeLength 0 the read starts at once; otherwise this is a repeated start with no stop
    // after the write.
    if (!bus_.Start(address | 1)) {
      bus_.Stop();
      return Status::I2cReadFailure;
    }
    // Acknowledges every byte except the last.
    for (uint32_t i = 0; i < readLength; ++i) readBuffer[i] = bus_.ReadByte(i + 1 < readLength);
    bus_.Stop();
    return Status::Ok;
  });
}
