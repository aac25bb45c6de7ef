/*
 * Tests DebugPrint through a sink that stores each delivered message in a vector. The fixture
 * resets the call counter and installs the sink before each test, then removes it after. The last
 * test checks that the pool tags spell their characters low byte first.
 */
#include "driver/os/debug_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/os/status.h"

namespace {

struct Seen {
  std::string module;
  uint32_t level;
  std::string text;
};

void Collect(void* context, const char* module, uint32_t level, const char* text) {
  static_cast<std::vector<Seen>*>(context)->push_back({module, level, text});
}

const DebugModuleCell kModule{"tvbridge"};

class DebugPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDebugPrintCallCount();
    SetDebugPrintSink(&Collect, &seen_);
  }
  // The sink points at seen_, so it must be removed before the fixture, and with it the vector,
  // goes away.
  void TearDown() override { SetDebugPrintSink(nullptr, nullptr); }
  std::vector<Seen> seen_;
};

TEST_F(DebugPrintTest, FormatsWithCVarargsAndCountsEveryCall) {
  // "Error: status 11 at 0x00000FE0" is 30 characters.
  EXPECT_EQ(DebugPrint(&kModule, DBG_ERROR, "Error: status %u at 0x%08X", 11u, 0xFE0u), 30);
  DebugPrint(nullptr, DBG_INFO, "Info: no module");
  EXPECT_EQ(DebugPrint(&kModule, DBG_INFO, nullptr), 0);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].module, "tvbridge");
  EXPECT_EQ(seen_[0].level, DBG_ERROR);
  EXPECT_EQ(seen_[0].text, "Error: status 11 at 0x00000FE0");
  EXPECT_EQ(seen_[1].module, "");
  EXPECT_EQ(DebugPrintCallCount(), 3u);
}

TEST_F(DebugPrintTest, CutsLongMessagesAt255Characters) {
  std::string longText(1000, 'x');
  // The return value is the cut length, 255, not the 1009 characters the full text would need.
  EXPECT_EQ(DebugPrint(&kModule, DBG_WARNING, "Warning: %s", longText.c_str()), int(kDebugPrintBufferChars));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].text.size(), kDebugPrintBufferChars);
  EXPECT_EQ(seen_[0].text.substr(0, 9), "Warning: ");
}

TEST_F(DebugPrintTest, SinkFilterSelectsLevelsButEveryCallCounts) {
  SetDebugPrintSink(&Collect, &seen_, DBG_ERROR);
  DebugPrint(&kModule, DBG_INFO, "Info: dropped");
  // A message passes the filter when any of its level bits is in the filter, so ERROR|INFO gets
  // through.
  DebugPrint(&kModule, DBG_ERROR | DBG_INFO, "Error: kept");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].text, "Error: kept");
  EXPECT_EQ(DebugPrintCallCount(), 2u);
}

TEST(PoolTags, SpellTheirCharactersInMemoryOrder) {
  auto spell = [](uint32_t tag) {
    return std::string{char(tag & 0xFF), char((tag >> 8) & 0xFF), char((tag >> 16) & 0xFF), char(tag >> 24)};
  };
  EXPECT_EQ(spell(kPoolTagAlloc), "Duzi");
  EXPECT_EQ(spell(kPoolTagFree), "716x");
}

}  // namespace
