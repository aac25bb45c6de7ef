// PLACEHOLDERS. The simulated TDA18271's own copy of the
// placeholder chip data it depends on (the driver's copy is
// driver/frontend/tda18271_placeholder_data.h; a test there holds the two
// equal): the gain-taper map, of which only the first and last rows are the
// chip's, and the VCO ranges the placeholder PLL rows are cut for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::tda18271_placeholder {

// Upper frequency (Hz) and the EP2 bits 4-0 the chip's RF input needs up to
// it.
struct TaperRow {
  uint32_t upperHz;
  int32_t value;
};
inline constexpr size_t kGainTaperRows = 85;
inline constexpr TaperRow kGainTaper[kGainTaperRows] = {
    {45'400'000, 31},  {55'100'000, 31},  {64'900'000, 31},  {74'600'000, 31},  {84'400'000, 30},
    {94'100'000, 30},  {103'900'000, 30}, {113'700'000, 29}, {123'400'000, 29}, {133'200'000, 29},
    {142'900'000, 28}, {152'700'000, 28}, {162'400'000, 28}, {172'200'000, 27}, {182'000'000, 27},
    {191'700'000, 27}, {201'500'000, 26}, {211'200'000, 26}, {221'000'000, 26}, {230'700'000, 25},
    {240'500'000, 25}, {250'300'000, 25}, {260'000'000, 24}, {269'800'000, 24}, {279'500'000, 24},
    {289'300'000, 23}, {299'000'000, 23}, {308'800'000, 23}, {318'600'000, 22}, {328'300'000, 22},
    {338'100'000, 22}, {347'800'000, 22}, {357'600'000, 21}, {367'300'000, 21}, {377'100'000, 21},
    {386'900'000, 20}, {396'600'000, 20}, {406'400'000, 20}, {416'100'000, 19}, {425'900'000, 19},
    {435'600'000, 19}, {445'400'000, 18}, {455'200'000, 18}, {464'900'000, 18}, {474'700'000, 17},
    {484'400'000, 17}, {494'200'000, 17}, {503'900'000, 16}, {513'700'000, 16}, {523'500'000, 16},
    {533'200'000, 15}, {543'000'000, 15}, {552'700'000, 15}, {562'500'000, 14}, {572'200'000, 14},
    {582'000'000, 14}, {591'800'000, 13}, {601'500'000, 13}, {611'300'000, 13}, {621'000'000, 13},
    {630'800'000, 12}, {640'500'000, 12}, {650'300'000, 12}, {660'100'000, 11}, {669'800'000, 11},
    {679'600'000, 11}, {689'300'000, 10}, {699'100'000, 10}, {708'800'000, 10}, {718'600'000, 9},
    {728'400'000, 9},  {738'100'000, 9},  {747'900'000, 8},  {757'600'000, 8},  {767'400'000, 8},
    {777'100'000, 7},  {786'900'000, 7},  {796'700'000, 7},  {806'400'000, 6},  {816'200'000, 6},
    {825'900'000, 6},  {835'700'000, 5},  {845'400'000, 5},  {855'200'000, 5},  {865'000'000, 4},
};

// The ranges the VCOs run in (Hz). The PLL maps change divider where a VCO
// would leave its range: the main PLL's dividers step by at most 9 to 8, the
// calibration PLL's by 8 to 7, so each range reaches from that fraction of
// its top (a little below) to the top, stretched to the chip's known last
// row.
struct VcoRange {
  uint64_t lowHz;
  uint64_t highHz;
};
inline constexpr VcoRange kC2MainVco{7'065'000'000ull, 7'952'000'000ull};         // top 7.95 GHz
inline constexpr VcoRange kC2CalibrationVco{6'150'000'000ull, 7'035'000'000ull};  // top 7.033 GHz
inline constexpr VcoRange kC1MainVco{6'825'000'000ull, 7'896'000'000ull};         // top 7.68 GHz
inline constexpr VcoRange kC1CalibrationVco{6'000'000'000ull, 7'070'000'000ull};  // top 6.864 GHz

}  // namespace sim::tda18271_placeholder
