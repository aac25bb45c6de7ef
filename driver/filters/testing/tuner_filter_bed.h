// The crossbar, tuner, TV-audio and BDA tuner filter tests' fixture: a
// TunerCard on fresh stand-ins, stopped before the kernel-streaming checks.
#pragma once

#include <gtest/gtest.h>

#include "driver/filters/testing/tuner_card.h"
#include "platform/ks/testing/ks_test.h"

namespace tuner_bed {

class TunerFilterBed : public KsTest, public TunerCard {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    ResetStandIns();
  }

  void TearDown() override {
    Stop();
    KsTest::TearDown();
  }
};

}  // namespace tuner_bed
