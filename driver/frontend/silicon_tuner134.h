// The silicon tuner of front-end module 134, driven through a shadow of its
// registers and a table of numbered bit fields (the controls): setting a
// control changes its bits in the shadow, and chosen shadow registers are
// then sent to the chip as (register, value) pairs, at most nine to a
// transfer, each transfer ended by 0xFE. The module runs it in one fixed
// configuration: digital reception, IF output 4.57 MHz, crystal 16 MHz,
// channel bandwidth 6, 7 or 8 MHz.
#pragma once

#include <cstdint>

#include "driver/os/device_access.h"
#include "driver/os/pool.h"
#include "driver/os/status.h"

class COsDelay;

namespace silicon_tuner134 {

// A control's bits from the least significant: register `reg` bits lo..hi,
// then the next segment.
struct Segment {
  uint8_t reg;
  uint8_t lo;
  uint8_t hi;
};
struct ControlLayout {
  uint8_t number;
  uint8_t segmentCount;
  Segment segments[3];
};
struct ShadowRegister {
  uint8_t address;
  uint8_t value;
};

inline constexpr uint32_t kInitControlCount = 40;     // numbers 1..40
inline constexpr uint32_t kChannelControlCount = 36;  // numbers 51..86
inline constexpr uint32_t kShadowRegisters = 104;
inline constexpr uint32_t kMaxControlBits = 25;

inline constexpr ControlLayout kInitControls[kInitControlCount] = {
    {1, 1, {{73, 7, 7}}},   {2, 1, {{53, 2, 2}}},   {3, 2, {{53, 1, 1}, {57, 0, 0}}},
    {4, 1, {{53, 0, 0}}},   {5, 1, {{53, 5, 7}}},   {6, 1, {{59, 0, 0}}},
    {7, 1, {{53, 3, 4}}},   {8, 1, {{22, 4, 7}}},   {9, 1, {{22, 2, 2}}},
    {10, 1, {{76, 0, 3}}},  {11, 1, {{76, 4, 7}}},  {12, 1, {{43, 3, 7}}},
    {13, 1, {{44, 2, 7}}},  {14, 1, {{11, 0, 6}}},  {15, 2, {{13, 0, 7}, {12, 0, 7}}},
    {16, 1, {{147, 2, 4}}}, {17, 1, {{147, 0, 1}}}, {18, 1, {{147, 7, 7}}},
    {19, 1, {{147, 6, 6}}}, {20, 1, {{156, 0, 0}}}, {21, 1, {{147, 5, 5}}},
    {22, 1, {{137, 4, 4}}}, {23, 1, {{137, 7, 7}}}, {24, 1, {{91, 5, 5}}},
    {25, 1, {{43, 0, 0}}},  {26, 1, {{22, 0, 1}}},  {27, 1, {{134, 2, 2}}},
    {28, 1, {{137, 3, 3}}}, {29, 1, {{77, 7, 7}}},  {30, 1, {{166, 7, 7}}},
    {31, 1, {{166, 0, 2}}}, {32, 1, {{166, 3, 5}}}, {33, 1, {{167, 0, 2}}},
    {34, 1, {{168, 0, 3}}}, {35, 1, {{168, 4, 7}}}, {36, 1, {{135, 0, 0}}},
    {37, 1, {{56, 3, 3}}},  {38, 1, {{59, 1, 7}}},  {39, 1, {{32, 2, 7}}},
    {40, 1, {{25, 3, 3}}}};
inline constexpr ControlLayout kChannelControls[kChannelControlCount] = {
    {51, 1, {{68, 6, 7}}},
    {52, 1, {{70, 6, 7}}},
    {53, 2, {{69, 5, 7}, {68, 0, 5}}},
    {54, 1, {{70, 5, 5}}},
    {55, 1, {{73, 4, 6}}},
    {56, 1, {{70, 0, 3}}},
    {57, 1, {{70, 4, 4}}},
    {58, 1, {{111, 4, 4}}},
    {59, 1, {{111, 7, 7}}},
    {60, 1, {{111, 6, 6}}},
    {61, 1, {{111, 5, 5}}},
    {62, 1, {{110, 0, 1}}},
    {63, 1, {{69, 2, 4}}},
    {64, 1, {{110, 2, 7}}},
    {65, 1, {{14, 0, 6}}},
    {66, 3, {{17, 6, 7}, {16, 0, 7}, {15, 0, 7}}},
    {67, 1, {{112, 0, 4}}},
    {68, 1, {{14, 7, 7}}},
    {69, 1, {{107, 3, 6}}},
    {70, 2, {{107, 7, 7}, {106, 0, 1}}},
    {71, 2, {{109, 2, 7}, {108, 0, 4}}},
    {72, 1, {{106, 2, 7}}},
    {73, 1, {{138, 4, 4}}},
    {74, 1, {{17, 5, 5}}},
    {75, 1, {{111, 3, 3}}},
    {76, 1, {{112, 7, 7}}},
    {77, 1, {{136, 7, 7}}},
    {78, 1, {{149, 7, 7}}},
    {79, 1, {{149, 6, 6}}},
    {80, 1, {{149, 5, 5}}},
    {81, 1, {{149, 4, 4}}},
    {82, 1, {{149, 3, 3}}},
    {83, 1, {{93, 1, 1}}},
    {84, 1, {{93, 0, 0}}},
    {85, 1, {{92, 2, 7}}},
    {86, 1, {{93, 2, 7}}}};
inline constexpr ShadowRegister kShadowDefaults[kShadowRegisters] = {
    {9, 0x40},   {11, 0x19},  {12, 0x60},  {13, 0x00},  {14, 0x00},  {15, 0xC0},  {16, 0x00},  {17, 0x00},
    {18, 0x00},  {19, 0x34},  {21, 0x00},  {22, 0x6B},  {23, 0x35},  {24, 0x70},  {25, 0x3E},  {26, 0x82},
    {31, 0x00},  {32, 0x40},  {33, 0x53},  {34, 0x81},  {35, 0xC9},  {36, 0x01},  {37, 0x00},  {41, 0x00},
    {42, 0xF8},  {43, 0x43},  {44, 0x20},  {45, 0x80},  {46, 0x88},  {47, 0x86},  {48, 0x00},  {49, 0x00},
    {53, 0x94},  {54, 0xFA},  {55, 0x92},  {56, 0x80},  {57, 0x41},  {58, 0xDB},  {59, 0x00},  {60, 0x00},
    {61, 0x00},  {62, 0x00},  {65, 0xF8},  {66, 0xE4},  {67, 0x90},  {68, 0xC0},  {69, 0x01},  {70, 0x50},
    {71, 0x06},  {72, 0x00},  {73, 0x20},  {76, 0xBB},  {77, 0x13},  {81, 0x04},  {82, 0x75},  {83, 0x00},
    {84, 0x00},  {85, 0x00},  {91, 0x70},  {92, 0x00},  {93, 0x00},  {94, 0x00},  {95, 0x0C},  {96, 0x00},
    {97, 0x00},  {98, 0xE2},  {99, 0x00},  {100, 0x00}, {101, 0x12}, {102, 0x80}, {103, 0x32}, {104, 0xB4},
    {105, 0x60}, {106, 0x83}, {107, 0x84}, {108, 0x9C}, {109, 0x02}, {110, 0x81}, {111, 0xC0}, {112, 0x10},
    {131, 0x8A}, {132, 0x10}, {133, 0x24}, {134, 0x00}, {135, 0x00}, {136, 0x7E}, {137, 0x40}, {138, 0x38},
    {146, 0xF6}, {147, 0x1A}, {148, 0x62}, {149, 0x33}, {150, 0x80}, {156, 0x56}, {157, 0x17}, {158, 0xA9},
    {159, 0x00}, {160, 0x00}, {161, 0x00}, {162, 0x40}, {166, 0xAE}, {167, 0x1B}, {168, 0xF2}, {195, 0x00}};

// Transfers.
inline constexpr uint8_t kEndMark = 0xFE;
inline constexpr uint32_t kPairsPerTransfer = 9;  // 19 bytes with the end mark
// Register 9, written directly: 0xB1 holds the synthesiser while it is
// programmed, 0xF3 runs it; bit 2 added without AGC.
inline constexpr uint8_t kControlRegister = 9;
inline constexpr uint8_t kProgram = 0xB1, kRun = 0xF3, kRunIfMode = 0xF1, kNoAgc = 0x04;

inline constexpr uint8_t kInitRegisters[] = {11, 12, 13,  22,  32,  43,  44,  53,  56,  59,  73, 76,
                                             77, 91, 134, 135, 137, 147, 156, 166, 167, 168, 25};
inline constexpr uint8_t kTuneRegisters[] = {14, 15,  16,  17,  22,  43,  68,  69,  70,  73,  92,
                                             93, 106, 107, 108, 109, 110, 111, 112, 136, 138, 149};
inline constexpr uint8_t kSettleRegisters[] = {43, 136};

inline constexpr uint32_t kCrystalHz = 16'000'000;
inline constexpr uint32_t kIfOutputHz = 4'570'000;
inline constexpr uint32_t kVcoPerIf = 80;  // the IF synthesiser's VCO runs at 80 x the IF
inline constexpr uint32_t kTrackingOffsetHz = 1'750'000;
inline constexpr uint32_t kMinHz = 40'000'000, kMaxHz = 900'000'000;
inline constexpr uint32_t kSettleMs = 30, kIfModeSettleMs = 100;

// Control numbers the algorithms name.
inline constexpr uint32_t kAgcTop = 12;
inline constexpr uint32_t kIfDivider = 14, kIfFraction = 15;
inline constexpr uint32_t kBandwidthControl = 7;
inline constexpr uint32_t kTrackingGenerator = 73, kSynthRun = 77;

// The channel controls a frequency gives.
struct ChannelValues {
  uint32_t band[7];      // controls 51..57
  uint32_t loBand[6];    // 58..63
  uint32_t vco[5];       // 64..68
  uint32_t tracking[4];  // 69..72
  bool trackingFilter;   // 78..83 given (RF of 43 MHz and above)
  uint32_t filter[6];    // 78..83
};
// False outside 40..900 MHz (lower edge exclusive) or for a tracking
// frequency below 33 MHz.
bool ComputeChannel(uint32_t rfHz, ChannelValues* out);

}  // namespace silicon_tuner134

class CSiliconTuner134 : public CPoolObject {
 public:
  struct Config {
    uint32_t mode;  // 1 digital
    uint32_t ifMode;
    uint32_t bandwidthHz;
    uint32_t ifOutputHz;
    uint32_t ifLoad;
    uint32_t rfHz;
    uint32_t crystalHz;
    uint32_t agcMode;
    uint32_t takeOverPoint;
    uint32_t clockOut;
    uint32_t dividerOut;
    uint32_t capacitorSelect;
    uint32_t rssiEnable;
    uint32_t modulation;
    uint32_t trackingFilterType;
    uint32_t loHz;
    uint32_t ifLoHz;
    uint32_t trackingLoHz;
  };
  struct Control {
    uint8_t number;
    uint8_t size;
    uint8_t reg[silicon_tuner134::kMaxControlBits];
    uint8_t bit[silicon_tuner134::kMaxControlBits];
    uint8_t value[silicon_tuner134::kMaxControlBits];
  };

  // Borrowed bus and delay.
  CSiliconTuner134(II2cBus* bus, COsDelay* delay, uint8_t address);
  virtual ~CSiliconTuner134() = default;

  // Both answer the status of the last I2C transfer (0 success); the first
  // failing transfer ends the operation.
  DrvStatus SiliconTunerInit(uint32_t bandwidthMhz);
  DrvStatus SiliconTunerTune(uint32_t frequencyHz);

  // 0, or -1 for an unknown number or a value that does not fit (nothing
  // changes).
  int32_t SetControl(uint32_t number, uint32_t value);
  bool GetControl(uint32_t number, uint32_t* value) const;
  bool ShadowValue(uint8_t address, uint8_t* value) const;
  const Config& Configuration() const { return config_; }
  uint8_t Address() const { return address_; }
  // Refusals of the last initialisation's control settings.
  int32_t InitRefusals() const { return initRefusals_; }

  // The shadow registers `addresses` as pairs, then `extra` pairs, in
  // transfers of nine pairs and the end mark.
  DrvStatus WriteShadow(const uint8_t* addresses, uint32_t count, const uint8_t (*extra)[2] = nullptr,
                        uint32_t extraCount = 0);

 private:
  void LoadDefaults(uint32_t bandwidthHz);
  Control* Find(uint32_t number);
  const Control* Find(uint32_t number) const;
  silicon_tuner134::ShadowRegister* Register(uint8_t address);
  DrvStatus WriteOne(uint8_t reg, uint8_t value);
  uint8_t ControlRegisterValue(uint8_t base) const;

  II2cBus* bus_;
  COsDelay* delay_;
  uint8_t address_;
  Config config_{};
  Control controls_[silicon_tuner134::kInitControlCount + silicon_tuner134::kChannelControlCount]{};
  silicon_tuner134::ShadowRegister shadow_[silicon_tuner134::kShadowRegisters]{};
  int32_t initRefusals_ = 0;
};
