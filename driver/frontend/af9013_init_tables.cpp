/*
 * Supplies the initialisation rows for each tuner variant. Each table carries its row array, the
 * array's length and a separate chip row count.
 */
#include "driver/frontend/af9013_init_tables.h"

#include <iterator>

#include "driver/frontend/chip_register_io.h"

namespace {

// INCOMPLETE: the opening rows only, the rest not known here (see the header).
constexpr Af9013InitRow kSiliconTunerFirst[] = {{0xD73A, 0, 8, 0xA1}, {0xD73B, 0, 8, 0x1F}};
constexpr Af9013InitRow kSiliconTunerSecond[] = {{0x9BD5, 0, 8, 0x01}};
constexpr Af9013InitRow kTda18271First[] = {{0xD73A, 0, 8, 0xA1}, {0xD73B, 0, 8, 0x1F}};
constexpr Af9013InitRow kTda18271Second[] = {{0x9BD5, 0, 8, 0x01}};

}  // namespace

// An unknown variant answers false and both tables empty, with null rows and zero counts.
bool Af9013InitTables(uint32_t variant, Af9013InitTable* first, Af9013InitTable* second) {
  Af9013InitTable a{nullptr, 0, 0}, b{nullptr, 0, 0};
  bool known = true;
  switch (variant) {
    case kAf9013VariantSiliconTuner:
      a = {kSiliconTunerFirst, uint32_t(std::size(kSiliconTunerFirst)), 94};
      b = {kSiliconTunerSecond, uint32_t(std::size(kSiliconTunerSecond)), 60};
      break;
    case kAf9013VariantTda18271:
      a = {kTda18271First, uint32_t(std::size(kTda18271First)), 115};
      b = {kTda18271Second, uint32_t(std::size(kTda18271Second)), 72};
      break;
    default:
      known = false;
      break;
  }
  // Either output may be null and is then skipped, so a caller can ask for one table only.
  if (first != nullptr) *first = a;
  if (second != nullptr) *second = b;
  return known;
}
