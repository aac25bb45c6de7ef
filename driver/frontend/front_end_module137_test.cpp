#include "driver/frontend/front_end_module137.h"

#include <gtest/gtest.h>

#include "driver/frontend/testing/sat_front_end_bench.h"

namespace {

class Module137Test : public SatChipBench {
 protected:
  void TearDown() override {
    delete module;
    module = nullptr;
    SatChipBench::TearDown();
  }
  void Make() {
    descriptor = Descriptor();
    module = new CFrontEndModule137(&descriptor, Bus(), services, Gpio());
    ASSERT_NE(module, nullptr);
  }
  DrvStatus TuneTo(uint32_t rfKhz, uint32_t polarisation, uint32_t rangeWord = 0) {
    DvbsTuneRequest r = Request(rfKhz, polarisation, 27'500, rangeWord);
    return module->Tune(&r, sizeof r, kFrontEndDvbs);
  }
  int32_t Answer(uint32_t which) {
    int32_t out = -1;
    EXPECT_EQ(module->GetStatus(which, kFrontEndDvbs, &out), Status::Ok);
    return out;
  }

  TunerDescriptor descriptor{};
  CFrontEndModule137* module = nullptr;
};

TEST_F(Module137Test, TunesATransponderToLock) {
  AddTransponder(11'778'000'000, sim::Polarisation::Vertical, sim::SatBand::High);
  Make();
  int64_t start = NowMs();
  EXPECT_EQ(TuneTo(11'778'000, 2), Status::Ok);
  std::printf("tune took %lld ms, state %u\n", (long long)(NowMs() - start), Zl1031xState(module->Driver()));
  EXPECT_EQ(Answer(kSignalLocked), 1);
  EXPECT_GT(Answer(kSignalStrength), 0);
  EXPECT_EQ(Answer(kSignalQuality), 100);
  EXPECT_EQ(lnb.CurrentVoltage(), sim::LnbModel::Voltage::V13);
  EXPECT_TRUE(lnb.ToneOn());
}

}  // namespace
