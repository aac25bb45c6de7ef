/*
 * Checks Near's distance ordering, kind filtering and removal, and the signal path's inverted IF
 * mapping, levels and standby, along with a few TV system traits.
 */
#include "sim/rf/rf_scene.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(RfSceneTest, NearFindsStationsByCarrierNearestFirst) {
  RfScene scene;
  Station a{.kind = RfKind::AnalogTv, .frequencyHz = 503'250'000};
  Station b{.kind = RfKind::Dvbt, .frequencyHz = 506'000'000, .carrierOffsetHz = -1'000'000};
  Station fm{.kind = RfKind::Fm, .frequencyHz = 98'500'000};
  RfScene::StationId ia = scene.Add(a);
  scene.Add(b);
  scene.Add(fm);
  // Around 504 MHz with a 2 MHz window, the analog carrier lies 0.75 MHz away and the offset DVB-T
  // carrier (505 MHz) 1 MHz away; the FM station is far outside.
  auto near = scene.Near(504'000'000, 2'000'000);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0]->kind, RfKind::AnalogTv);  // 0.75 MHz away; the DVB-T carrier (505 MHz) 1 MHz
  EXPECT_EQ(near[1]->CarrierHz(), 505'000'000);
  EXPECT_EQ(scene.Near(504'000'000, 2'000'000, {RfKind::Fm}).size(), 0u);
  uint64_t generation = scene.Generation();
  EXPECT_TRUE(scene.Remove(ia));
  EXPECT_FALSE(scene.Remove(ia));
  EXPECT_GT(scene.Generation(), generation);
  // Once removed, the analog station is no longer found even at its own carrier.
  EXPECT_EQ(scene.Near(503'250'000, 100'000).size(), 0u);
}

TEST(RfSceneTest, SignalPathMapsCarriersToAnInvertedIf) {
  RfScene scene;
  scene.Add({.kind = RfKind::AnalogTv, .frequencyHz = 503'250'000, .levelDbuv = 75});
  SignalPath path(scene);
  EXPECT_FALSE(path.AtIf(7'750'000, 1'000'000));  // no LO yet
  // The LO puts the carrier 300 kHz above the IF being asked about, so it lies at 8'050'000 Hz.
  path.SetLocalOscillator(503'250'000 + 7'750'000 + 300'000, 1000);
  EXPECT_EQ(path.LastChange(), 1000u);
  auto r = path.AtIf(7'750'000, 1'000'000, {RfKind::AnalogTv});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ifHz, 8'050'000);
  EXPECT_EQ(r->offsetHz, 300'000);
  EXPECT_EQ(r->rfOffsetHz, -300'000);
  // The same question with a 200 kHz window misses the station, which lies 300 kHz away.
  EXPECT_FALSE(path.AtIf(7'750'000, 200'000));
  // The 7–9 MHz band contains the station's 8.05 MHz IF, so its 75 dBµV is reported.
  EXPECT_DOUBLE_EQ(path.LevelInBand(7'000'000, 9'000'000), 75.0);
  EXPECT_DOUBLE_EQ(path.LevelInBand(20'000'000, 30'000'000), kNoiseFloorDbuv);
  path.SetStandby(2000);
  EXPECT_FALSE(path.LocalOscillator());
  EXPECT_EQ(path.LastChange(), 2000u);
}

TEST(RfSceneTest, SystemTraitsTellModulationAndSoundSpacing) {
  EXPECT_TRUE(Traits(TvSystem::SecamL).positiveModulation);
  EXPECT_FALSE(Traits(TvSystem::SecamK).positiveModulation);
  EXPECT_EQ(Traits(TvSystem::PalI).soundSpacingHz, 6'000'000);
  EXPECT_EQ(Traits(TvSystem::NtscM).fieldRate, 60u);
  EXPECT_STREQ(Name(TvSystem::SecamLPrime), "SECAM L'");
}

}  // namespace
}  // namespace sim
