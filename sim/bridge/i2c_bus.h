// Message-level I2C: a bus with slaves at 8-bit addresses (the write address;
// bit 0 of the address byte selects a read). A controller drives the bus with
// start, byte and stop events; slaves answer with acknowledges and data.
// A slave may sit behind a gate (another chip's pass-through switch) and is
// reachable only while the gate is open.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class I2cSlave {
 public:
  explicit I2cSlave(uint8_t address) : address_(address & 0xFE) {}
  virtual ~I2cSlave() = default;
  I2cSlave(const I2cSlave&) = delete;
  I2cSlave& operator=(const I2cSlave&) = delete;

  uint8_t Address() const { return address_; }

  // Address phase, after a start or repeated start; true acknowledges.
  virtual bool OnStart(bool read) = 0;
  // A byte from the master; true acknowledges.
  virtual bool OnWrite(uint8_t byte) = 0;
  // The master clocks one byte in; `masterAcks` is false for the last byte.
  virtual uint8_t OnRead(bool masterAcks) = 0;
  virtual void OnStop() = 0;

  // Fault knob: the chip stops acknowledging its address.
  void SetAddressNack(bool nack) { addressNack_ = nack; }
  bool AddressNack() const { return addressNack_; }

 private:
  uint8_t address_;
  bool addressNack_ = false;
};

// One start-to-stop (or start-to-repeated-start) exchange with one address,
// as seen on the wire.
struct I2cMessage {
  uint8_t address = 0;  // address byte as sent (bit 0 = read)
  bool acked = false;   // address acknowledged
  std::vector<uint8_t> bytes;
};

class I2cBus {
 public:
  using Gate = std::function<bool()>;

  void Attach(I2cSlave* slave, Gate gate = {});
  void Detach(I2cSlave* slave);

  // The slave answering `address` now (gate open), or null.
  I2cSlave* Find(uint8_t address) const;

  // Wire-level events, called by the controller.
  bool Start(uint8_t addressByte);  // true when acknowledged
  bool WriteByte(uint8_t byte);     // true when acknowledged
  uint8_t ReadByte(bool masterAcks);
  void Stop();
  bool InTransfer() const { return inTransfer_; }

  const std::vector<I2cMessage>& Messages() const { return messages_; }
  void ClearMessages() { messages_.clear(); }

 private:
  struct Attached {
    I2cSlave* slave;
    Gate gate;
  };
  std::vector<Attached> slaves_;
  I2cSlave* current_ = nullptr;  // acknowledged slave of the running exchange
  bool inTransfer_ = false;
  std::vector<I2cMessage> messages_;
};

}  // namespace sim
