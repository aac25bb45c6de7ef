/*
 * Adapts a device's GPIO C table to IGpio. The constructor asks the device's CreateGpioLayer for a
 * table once, each pin and mask call forwards to that table and passes its status back, and the
 * destructor hands the table back through DestroyGpioLayer. While no table was obtained, the pin,
 * mask and reserved calls answer NotInitialised and Configure answers NotSupported.
 */
#include "driver/adapters/tm_gpio_adapter.h"

CTmGpioAdapter::CTmGpioAdapter(tmDeviceCInterface* device) : device_(device) {
  if (device == nullptr || device->CreateGpioLayer == nullptr) return;
  tmGpioCInterface* table = nullptr;
  // table_ is set only on Ok, so a failed create leaves every later call on its no-table path.
  if (device->CreateGpioLayer(device, &table) == Status::Ok) table_ = table;
}

CTmGpioAdapter::~CTmGpioAdapter() {
  // device_ is kept for this moment: the table goes back to the same device that created it.
  if (table_ != nullptr && device_ != nullptr && device_->DestroyGpioLayer != nullptr) {
    device_->DestroyGpioLayer(device_, table_);
  }
  table_ = nullptr;
}

DrvStatus CTmGpioAdapter::WritePin(uint8_t pin, uint8_t level) {
  return table_ ? table_->SetPin(table_, pin, level) : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::ReadPin(uint8_t pin, uint8_t* level) {
  return table_ ? table_->GetPin(table_, pin, level) : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::ReadControl(uint32_t* value) {
  return table_ ? table_->ReadControl(table_, value) : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::WriteControlMasked(uint32_t mask, uint32_t value) {
  return table_ ? table_->WriteControlMasked(table_, mask, value) : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::WriteOutputsMasked(uint32_t mask, uint32_t value) {
  return table_ ? table_->WriteOutputsMasked(table_, mask, value) : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::ReadInputsMasked(uint32_t mask, uint32_t* value) {
  return table_ ? table_->ReadInputsMasked(table_, mask, value) : Status::NotInitialised;
}

// The records are not looked at or forwarded; any call with a table answers Ok.
DrvStatus CTmGpioAdapter::Configure(uint32_t, const void*) {
  return table_ ? Status::Ok : Status::NotSupported;
}

DrvStatus CTmGpioAdapter::Reserved1() {
  return table_ ? Status::NotSupported : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::Reserved2() {
  return table_ ? Status::NotSupported : Status::NotInitialised;
}

DrvStatus CTmGpioAdapter::Reserved3() {
  return table_ ? Status::NotSupported : Status::NotInitialised;
}
