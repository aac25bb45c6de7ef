#include "driver/decoder/tm_bit_field.h"

#include "driver/decoder/tm_high_latency.h"
#include "driver/os/debug_print.h"

namespace {
const DebugModuleCell kModule{"tmDecoderHalBitField"};

struct Layout {
  uint8_t subAddress[4];
  uint32_t subAddressLength;
  uint32_t count;
};

uint32_t Count(const tmBitFieldDesc* desc) {
  return desc->flags & tmBitFieldCountMask;
}

bool CountValid(const tmBitFieldDesc* desc) {
  return Count(desc) >= 1 && Count(desc) <= 4;
}

// The register number's bytes in memory order, as many as the kind says; false
// when the register does not fit its kind.
bool SubAddress(const tmBitFieldDesc* desc, Layout* layout) {
  uint32_t kind = (desc->flags >> tmBitFieldKindShift) & 3;
  static constexpr uint32_t kLengths[4] = {2, 1, 4, 0};
  if ((kind == 0 && desc->reg > 0xFFFF) || (kind == 1 && desc->reg > 0xFF)) return false;
  layout->subAddressLength = kLengths[kind];
  for (uint32_t i = 0; i < 4; ++i) layout->subAddress[i] = uint8_t(desc->reg >> (8 * i));
  return true;
}

// A field narrower than the register must lie inside the register's bytes.
bool Partial(const tmBitFieldDesc* desc) {
  return uint32_t(desc->width) / 8 < Count(desc);
}
bool FieldFits(const tmBitFieldDesc* desc) {
  return desc->width != 0 && ((uint32_t(desc->shift) + desc->width - 1) >> 3) + 1 <= Count(desc);
}

// Big-endian registers: two bytes exchanged, bytes 0 and 2 of three, all four
// reversed.
void Swap(const tmBitFieldDesc* desc, uint8_t* bytes) {
  if (!(desc->flags & tmBitFieldBigEndian)) return;
  uint32_t count = Count(desc);
  if (count < 2) return;
  uint8_t t;
  switch (count) {
    case 2:
    case 3:
      t = bytes[0];
      bytes[0] = bytes[count - 1];
      bytes[count - 1] = t;
      break;
    case 4:
      for (int i = 0; i < 2; ++i) {
        t = bytes[i];
        bytes[i] = bytes[3 - i];
        bytes[3 - i] = t;
      }
      break;
  }
}

uint64_t Assemble(const uint8_t* bytes, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= uint64_t(bytes[i]) << (8 * i);
  return value;
}

// Widths up to 32 bits: the mask is built in 64 bits so that width 32 is all
// ones, not a shift by the type's width.
uint64_t FieldMask(uint32_t width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

tmErrorCode_t Fail(tmErrorCode_t code) {
  DebugPrint(&kModule, DBG_ERROR, "Error: failed");
  return code;
}
}  // namespace

tmErrorCode_t tmDecoderHalBitField_Get(tmRegAccessCInterface* access, uint32_t instance,
                                       const tmBitFieldDesc* desc, uint32_t* value) {
  (void)instance;
  if (!access || !desc || !value || !access->GetReg) return Fail(TmStatus::NullPointer);
  if (desc->flags & tmBitFieldWriteOnly) return Fail(TmStatus::NotReadable);
  Layout layout{};
  if (!SubAddress(desc, &layout)) return Fail(TmStatus::BadArgument);
  if (!CountValid(desc)) return Fail(TmStatus::BadBitField);
  layout.count = Count(desc);
  if (Partial(desc) && !FieldFits(desc)) return Fail(TmStatus::BadArgument);
  uint8_t bytes[4] = {};
  if (access->GetReg(access, layout.subAddress, layout.subAddressLength, bytes, layout.count) != 0)
    return Fail(TmStatus::ReadFailed);
  Swap(desc, bytes);
  uint64_t assembled = Assemble(bytes, layout.count);
  uint64_t field = desc->shift >= 64 ? 0 : (assembled >> desc->shift) & FieldMask(desc->width);
  *value = uint32_t(field);
  return TmStatus::Ok;
}

tmErrorCode_t tmDecoderHalBitField_Set(tmRegAccessCInterface* access, uint32_t instance,
                                       const tmBitFieldDesc* desc, const uint32_t* value) {
  (void)instance;
  if (!access || !desc || !value || !access->SetReg || !access->GetReg) return Fail(TmStatus::BadArgument);
  if (!CountValid(desc)) return Fail(TmStatus::BadBitField);
  Layout layout{};
  if (!SubAddress(desc, &layout)) return Fail(TmStatus::BadArgument);
  if (desc->flags & tmBitFieldReadOnly) return Fail(TmStatus::BadArgument);
  layout.count = Count(desc);
  uint8_t bytes[4] = {};
  uint64_t registerValue;
  // A field's read and write as one through a shared port: the other bits
  // written back are the register's, not what they were before another
  // caller's write came between.
  HighLatencyUpdate update(access);
  access = update.Access();
  if (Partial(desc)) {
    if (!FieldFits(desc)) return Fail(TmStatus::BadArgument);
    tmErrorCode_t read =
        access->GetReg(access, layout.subAddress, layout.subAddressLength, bytes, layout.count);
    if (read != TmStatus::Ok) return Fail(read);
    Swap(desc, bytes);
    uint64_t mask = FieldMask(desc->width) << desc->shift;
    registerValue = (Assemble(bytes, layout.count) & ~mask) | ((uint64_t(*value) << desc->shift) & mask);
  } else {
    registerValue = *value;
  }
  for (uint32_t i = 0; i < layout.count; ++i) bytes[i] = uint8_t(registerValue >> (8 * i));
  Swap(desc, bytes);
  if (access->SetReg(access, layout.subAddress, layout.subAddressLength, bytes, layout.count) != 0)
    return Fail(TmStatus::WriteFailed);
  return TmStatus::Ok;
}

tmErrorCode_t tmDecoderHalBitField_Read(tmRegAccessCInterface* access, const tmBitFieldDesc* desc,
                                        uint32_t* value) {
  return tmDecoderHalBitField_Get(access, 0, desc, value);
}

tmErrorCode_t tmDecoderHalBitField_Write(tmRegAccessCInterface* access, const tmBitFieldDesc* desc,
                                         uint32_t value) {
  return tmDecoderHalBitField_Set(access, 0, desc, &value);
}
