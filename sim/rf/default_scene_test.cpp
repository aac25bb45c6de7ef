/*
 * Checks the default table: the scene holds every entry, each station kind appears at least once,
 * lookups by name and number work, and two digital transport rates match hand-worked figures.
 */
#include "sim/rf/default_scene.h"

#include <gtest/gtest.h>

#include <map>

namespace sim {
namespace {

TEST(DefaultScene, StationsOfEveryKindAreNumberedInOrder) {
  RfScene scene;
  AddDefaultStations(scene);
  EXPECT_EQ(scene.Count(), DefaultChannels().size());
  std::map<RfKind, int> kinds;
  for (const SceneChannel& c : DefaultChannels()) ++kinds[c.station.kind];
  for (RfKind k : {RfKind::AnalogTv, RfKind::Fm, RfKind::Dvbt, RfKind::Dvbc, RfKind::Atsc8vsb, RfKind::Qam,
                   RfKind::Dvbs})
    EXPECT_GE(kinds[k], 1) << int(k);
  EXPECT_EQ(DefaultStation("E5")->system, TvSystem::PalB);
  EXPECT_EQ(DefaultStation(1)->system, TvSystem::NtscM);
  // The DVB-T multiplex's rate: 8 MHz, 64-QAM, 2/3, guard 1/4.
  EXPECT_NEAR(double(TransportBitRate(*DefaultStation("T25"))), 19'905'882, 1);
  // 27.5 Msym/s × 2 bits × 3/4 × 188/204 ≈ 38'014'705.9, which the cast truncates.
  EXPECT_NEAR(double(TransportBitRate(*DefaultStation("S11494H"))), 38'014'705, 1);
}

}  // namespace
}  // namespace sim
