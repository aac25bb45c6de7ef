// The decoder adapters: values translated between the driver's vocabulary
// and the decoder tables', arguments checked before any table call, range
// records converted, and a destroyed adapter refusing everything.
#include "driver/adapters/decoder_adapters.h"

#include <gtest/gtest.h>

#include "driver/adapters/testing/fake_decoder.h"
#include "platform/kernel/testing/kernel_test.h"

namespace {

using fake_decoder::Fake;

// Each test gets a freshly reset fake and new video and audio tables, which are handed to adapters
// built inside the test.
class DecoderAdapterTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Resetting before the tables are made keeps call logs, canned values and forced results from
    // an earlier test out of this one.
    fake_decoder::Reset();
    video_ = fake_decoder::MakeVideoTable();
    audio_ = fake_decoder::MakeAudioTable();
    ASSERT_NE(video_, nullptr);
    ASSERT_NE(audio_, nullptr);
  }
  // Tables are freed before the kernel base tears down, the reverse of SetUp's order.
  void TearDown() override {
    fake_decoder::FreeTable(video_);
    fake_decoder::FreeTable(audio_);
    KernelTest::TearDown();
  }
  // The arguments of the only call of `entry` since the last Clear.
  std::vector<int64_t> OnlyCall(const std::string& entry) {
    // When the entry was never called, the EXPECT records a failure and an empty vector comes
    // back.
    auto calls = Fake().CallsOf(entry);
    EXPECT_EQ(calls.size(), 1u) << entry;
    return calls.empty() ? std::vector<int64_t>{} : calls[0].args;
  }
  // Only the call log is emptied; values and results set through Fake() stay in force until the
  // next Reset.
  static void Clear() { Fake().calls.clear(); }

  tmDecoderVideoCInterface* video_ = nullptr;
  tmDecoderAudioCInterface* audio_ = nullptr;
};

// Table standards 0 to 9 pass through unchanged, 10 and 11 swap places, and 12 or a negative value
// become 0; the output starts at 99 so that every write shows.
TEST_F(DecoderAdapterTest, VideoStandardTranslation) {
  CVideoDecoderAdapter adapter(video_);
  struct {
    int32_t table;
    uint32_t driver;
  } cases[] = {{0, 0}, {1, 1}, {9, 9}, {10, 11}, {11, 10}, {12, 0}, {-1, 0}};
  for (auto c : cases) {
    Fake().values["Video.GetStandard"] = c.table;
    uint32_t standard = 99;
    EXPECT_EQ(adapter.GetStandard(&standard), Status::Ok);
    EXPECT_EQ(standard, c.driver) << c.table;
  }
  EXPECT_EQ(adapter.GetStandard(nullptr), Status::NullPointer);
  // A failing table result comes back unchanged and leaves the caller's word alone.
  Fake().results["Video.GetStandard"] = 0x88155005;
  uint32_t kept = 42;
  EXPECT_EQ(adapter.GetStandard(&kept), 0x88155005u);
  EXPECT_EQ(kept, 42u);

  // SetStandard forwards 0 to 9 except 7; 7 and 10 answer 9 without reaching the table.
  for (uint32_t s = 0; s <= 10; ++s) {
    Clear();
    bool accepted = s <= 9 && s != 7;
    EXPECT_EQ(adapter.SetStandard(s), accepted ? Status::Ok : Status::BadArgument) << s;
    EXPECT_EQ(Fake().Count("Video.SetStandard"), accepted ? 1u : 0u);
  }
}

TEST_F(DecoderAdapterTest, VideoModesInputsAndOutputs) {
  CVideoDecoderAdapter adapter(video_);
  // Output mode 3 is forwarded to the table's auto-standard entry; 4 is refused with 9.
  EXPECT_EQ(adapter.SetOutputMode(3), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.SetAutoStandard"), std::vector<int64_t>{3});
  EXPECT_EQ(adapter.SetOutputMode(4), Status::BadArgument);

  // An input of 10 passes in both directions; 11 answers 9, whether the table reports it or the
  // caller asks for it.
  Fake().values["Video.GetInput"] = 10;
  uint32_t input = 0;
  EXPECT_EQ(adapter.GetInput(&input), Status::Ok);
  EXPECT_EQ(input, 10u);
  Fake().values["Video.GetInput"] = 11;
  EXPECT_EQ(adapter.GetInput(&input), Status::BadArgument);
  Clear();
  EXPECT_EQ(adapter.SetInput(11), Status::BadArgument);
  EXPECT_EQ(adapter.SetInput(10), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.SetInput"), std::vector<int64_t>{10});

  // Only x0, outputLines and secondOutputPixels are given values, so the forwarded arguments show
  // which fields reach the table; reserved lies past the decoder's 52 bytes.
  VideoOutputFormat format{};
  format.x0 = 8;
  format.outputLines = 480;
  format.secondOutputPixels = 352;
  format.reserved = 0xDEAD;
  Clear();
  // Kind 2 is refused even with a valid record, kind 0 reaches the null check, and kind 1 forwards
  // port, kind and the fields.
  EXPECT_EQ(adapter.SetOutputFormat(1, 2, &format), Status::NotSupported);
  EXPECT_EQ(adapter.SetOutputFormat(1, 0, nullptr), Status::NullPointer);
  EXPECT_EQ(adapter.SetOutputFormat(1, 1, &format), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.SetOutputFormat"), (std::vector<int64_t>{1, 1, 8, 480, 352}));

  Clear();
  // EnableOutput drops its third argument, and SetScalerOffsets(3, 9) passes 3 for both table
  // parameters, ignoring the 9.
  EXPECT_EQ(adapter.EnableOutput(1, 1, 7), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.EnableOutput"), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(adapter.SetScalerOffsets(3, 9), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.SetScalerOffsets"), (std::vector<int64_t>{3, 3}));
}

// Kind 48 answers 19 and kind 64 is accepted. The value 5 is then readable through
// GetSetting(kVideoLastBlank), and a failed Blank(7) leaves it at 5.
TEST_F(DecoderAdapterTest, BlankRemembersItsValueOnlyOnSuccess) {
  CVideoDecoderAdapter adapter(video_);
  EXPECT_EQ(adapter.Blank(1, 48), Status::NotSupported);
  EXPECT_EQ(adapter.Blank(5, 64), Status::Ok);
  uint32_t last = 0;
  EXPECT_EQ(adapter.GetSetting(kVideoLastBlank, &last), Status::Ok);
  EXPECT_EQ(last, 5u);
  Fake().results["Video.Blank"] = 0x88155009;
  EXPECT_EQ(adapter.Blank(7, 32), 0x88155009u);
  EXPECT_EQ(adapter.LastBlank(), 5u);
}

TEST_F(DecoderAdapterTest, VideoSettingsGoToTheirEntries) {
  CVideoDecoderAdapter adapter(video_);
  const char* getters[] = {"Video.GetBrightness", "Video.GetSaturation", "Video.GetContrast",
                           "Video.GetHue",        "Video.GetSharpness",  "Video.GetLineInfo"};
  const char* setters[] = {"Video.SetBrightness", "Video.SetSaturation", "Video.SetContrast", "Video.SetHue",
                           "Video.SetSharpness"};
  // Settings 0 to 5 read through their own getters; 6, the last blank, is answered by the adapter
  // itself.
  for (uint32_t what = 0; what < 6; ++what) {
    Fake().values[getters[what]] = 100 + what;
    uint32_t out = 0;
    EXPECT_EQ(adapter.GetSetting(what, &out), Status::Ok);
    EXPECT_EQ(out, 100 + what);
  }
  // Field information: the caller's word carries the selector in.
  Clear();
  // The table sees the caller's 1 as its selector, and the same word then receives the table's 6.
  Fake().values["Video.GetFieldInfo"] = 6;
  uint32_t field = 1;
  EXPECT_EQ(adapter.GetSetting(kVideoFieldInfo, &field), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.GetFieldInfo"), std::vector<int64_t>{1});
  EXPECT_EQ(field, 6u);
  uint32_t out = 0;
  EXPECT_EQ(adapter.GetSetting(8, &out), Status::NotSupported);
  EXPECT_EQ(adapter.GetSetting(0, nullptr), Status::NullPointer);
  // Settings 0 to 4 forward the value unchanged; line info (5) cannot be set and answers 19.
  for (uint32_t what = 0; what < 5; ++what) {
    Clear();
    EXPECT_EQ(adapter.SetSetting(what, 77), Status::Ok);
    EXPECT_EQ(OnlyCall(setters[what]), std::vector<int64_t>{77});
  }
  EXPECT_EQ(adapter.SetSetting(5, 1), Status::NotSupported);
}

TEST_F(DecoderAdapterTest, VbiFieldAccess) {
  CVideoDecoderAdapter adapter(video_);
  uint32_t value = 0;
  // Only selector 0 is read, through the AccessVbiField entry; selector 1 answers 19.
  EXPECT_EQ(adapter.ReadVbiField(1, &value), Status::NotSupported);
  EXPECT_EQ(adapter.ReadVbiField(0, nullptr), Status::NullPointer);
  Fake().values["Video.AccessVbiField"] = 1;
  EXPECT_EQ(adapter.ReadVbiField(0, &value), Status::Ok);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(adapter.AccessVbiField(1, 3, nullptr), Status::NullPointer);
  Clear();
  value = 1;
  // AccessVbiField forwards the write flag, the index and the word the caller's pointer holds.
  EXPECT_EQ(adapter.AccessVbiField(1, 3, &value), Status::Ok);
  EXPECT_EQ(OnlyCall("Video.AccessVbiField"), (std::vector<int64_t>{1, 3, 1}));
}

// The same table range goes through both adapters and must come out alike in each.
TEST_F(DecoderAdapterTest, RangeRecordsAreConvertedForKinds124Only) {
  CVideoDecoderAdapter video(video_);
  CAudioDecoderAdapter audio(audio_);
  struct Case {
    tmDecoderHalCstRange table;
    DrvStatus status;
  } cases[] = {
      {{1, 0xAAAA, 0, 255, 1, 128}, Status::Ok},
      {{2, 0xAAAA, 0x1000, 0x7, 4, 0}, Status::Ok},
      {{4, 0xAAAA, 0x73, 0, 0, 1}, Status::Ok},
      {{3, 0xAAAA, 1, 2, 3, 4}, Status::NotSupported},
  };
  // On success the table's second word (0xAAAA) is never copied, untouched keeps 0x5555 and
  // current becomes 0xFFFFFFFF. Kind 3 answers 19 and leaves kind at 0.
  for (const Case& c : cases) {
    Fake().range = c.table;
    for (int which = 0; which < 2; ++which) {
      DecoderRangeRecord record{};
      record.untouched = 0x5555;
      DrvStatus s = which == 0 ? video.GetSettingRange(0, &record) : audio.GetCapabilities(0, 0, &record);
      EXPECT_EQ(s, c.status);
      if (s != Status::Ok) {
        EXPECT_EQ(record.kind, 0u);
        continue;
      }
      EXPECT_EQ(record.kind, c.table.kind);
      EXPECT_EQ(record.untouched, 0x5555u);
      EXPECT_EQ(record.first, c.table.first);
      EXPECT_EQ(record.second, c.table.second);
      EXPECT_EQ(record.stepOrCount, c.table.stepOrCount);
      EXPECT_EQ(record.current, 0xFFFFFFFFu);
      EXPECT_EQ(record.defaultValue, c.table.defaultValue);
    }
  }
  DecoderRangeRecord record{};
  // Setting 7 is refused before the table is asked, while 6 reaches it. The table's result 9 is
  // returned as it stands, and the record keeps kind 0x77.
  EXPECT_EQ(video.GetSettingRange(7, &record), Status::NotSupported);
  Fake().results["Video.GetSettingRange"] = 9;
  record.kind = 0x77;
  EXPECT_EQ(video.GetSettingRange(6, &record), 9u);
  EXPECT_EQ(record.kind, 0x77u);
}

TEST_F(DecoderAdapterTest, AudioStandardTranslation) {
  CAudioDecoderAdapter adapter(audio_);
  // Table standards 0 to 3 map to 16, 13, 14 and 15, and 4 to 9 map to 0 to 4, both 7 and 8 giving
  // 3. Table values 10 to 16 map to 6 to 12, and 17 gives 16, so driver value 5 never appears.
  const uint32_t expected[] = {16, 13, 14, 15, 0, 1, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 16};
  for (uint32_t table = 0; table <= 17; ++table) {
    Fake().values["Audio.GetStandard"] = table;
    uint32_t standard = 99;
    EXPECT_EQ(adapter.GetStandard(&standard), Status::Ok);
    EXPECT_EQ(standard, expected[table]) << table;
  }
  // SetStandard forwards 0 to 12 unchanged and sends 16 as 13; 13 to 15 and 17 answer 9 without a
  // table call.
  for (uint32_t s = 0; s <= 17; ++s) {
    Clear();
    DrvStatus r = adapter.SetStandard(s);
    if (s <= 12 || s == 16) {
      EXPECT_EQ(r, Status::Ok);
      EXPECT_EQ(OnlyCall("Audio.SetStandard"), std::vector<int64_t>{s == 16 ? 13 : int64_t(s)});
    } else {
      EXPECT_EQ(r, Status::BadArgument) << s;
      EXPECT_EQ(Fake().Count("Audio.SetStandard"), 0u);
    }
  }
}

TEST_F(DecoderAdapterTest, AudioCapabilityKindsAndValues) {
  CAudioDecoderAdapter adapter(audio_);
  // A kind-1 range lets every accepted kind convert successfully.
  Fake().range = {1, 0, 0, 1, 1, 0};
  struct {
    uint32_t kind;
    int64_t setting;  // -1: refused with 19
  } kinds[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 10}, {6, 5}, {7, -1}, {8, 9}, {9, -1}};
  for (auto k : kinds) {
    Clear();
    DecoderRangeRecord record{};
    DrvStatus s = adapter.GetCapabilities(k.kind, 0, &record);
    if (k.setting < 0) {
      EXPECT_EQ(s, Status::NotSupported);
      EXPECT_EQ(Fake().Count("Audio.GetCapabilities"), 0u);
    } else {
      EXPECT_EQ(s, Status::Ok);
      EXPECT_EQ(OnlyCall("Audio.GetCapabilities")[0], k.setting);
    }
  }
  EXPECT_EQ(adapter.GetCapabilities(0, 0, nullptr), Status::NullPointer);

  struct {
    uint32_t what;
    const char* entry;
    std::vector<int64_t> args;
  } sets[] = {{0, "Audio.SetVolume", {3, 20}},     {2, "Audio.SetBass", {20}},
              {3, "Audio.SetTreble", {20}},        {5, "Audio.SetFormat", {20}},
              {6, "Audio.SelectSampleRate", {20}}, {7, "Audio.SetSampleRate", {20}},
              {8, "Audio.SetClock", {20}}};
  // Volume forwards both a and b, here 3 and 20. Every other settable value forwards only b.
  for (const auto& s : sets) {
    Clear();
    EXPECT_EQ(adapter.SetValue(s.what, 3, 20), Status::Ok);
    EXPECT_EQ(OnlyCall(s.entry), s.args) << s.entry;
  }
  // Mute (1) and selector 4 cannot be set, and 4 cannot be read either.
  EXPECT_EQ(adapter.SetValue(1, 0, 0), Status::NotSupported);
  EXPECT_EQ(adapter.SetValue(4, 0, 0), Status::NotSupported);
  int32_t value = 0;
  EXPECT_EQ(adapter.GetValue(4, 1, &value), Status::NotSupported);
  EXPECT_EQ(adapter.GetValue(0, 1, nullptr), Status::NullPointer);
  // A negative volume comes back signed, as -12.
  Fake().values["Audio.GetVolume"] = -12;
  EXPECT_EQ(adapter.GetValue(0, 2, &value), Status::Ok);
  EXPECT_EQ(value, -12);
}

TEST_F(DecoderAdapterTest, AudioSourcesMuteLevelsAndStatus) {
  CAudioDecoderAdapter adapter(audio_);
  // Source 9 is the highest accepted. A table that reports 10 makes GetSource answer 19.
  EXPECT_EQ(adapter.SetSource(10), Status::NotSupported);
  EXPECT_EQ(adapter.SetSource(9), Status::Ok);
  Fake().values["Audio.GetSource"] = 10;
  uint32_t source = 0;
  EXPECT_EQ(adapter.GetSource(&source), Status::NotSupported);
  // Mute kind 64 is accepted and 33 is not. SetLevel rejects kind 7 with 9, while kind 1 goes to
  // the table's output entry with both values.
  EXPECT_EQ(adapter.SetMute(1, 33), Status::NotSupported);
  EXPECT_EQ(adapter.SetMute(1, 64), Status::Ok);
  EXPECT_EQ(adapter.SetLevel(7, 1), Status::BadArgument);
  Clear();
  EXPECT_EQ(adapter.SetLevel(1, 1), Status::Ok);
  EXPECT_EQ(OnlyCall("Audio.SetOutput"), (std::vector<int64_t>{1, 1}));
  int32_t status = 0;
  EXPECT_EQ(adapter.GetStatus(7, &status), Status::NotSupported);
  EXPECT_EQ(adapter.GetStatus(4, nullptr), Status::NullPointer);
  Clear();
  // Only the low five bits of the mode flags reach the table, so 0xFF becomes 0x1F.
  EXPECT_EQ(adapter.SetMode(0xFF), Status::Ok);
  EXPECT_EQ(OnlyCall("Audio.SetMode"), std::vector<int64_t>{0x1F});
  EXPECT_EQ(adapter.Restart(1, 2, 3), Status::Ok);
  EXPECT_EQ(Fake().Count("Audio.Retrigger"), 1u);
  int32_t bass = 0, minimum = 0, maximum = 0;
  // GetBass fills its bounds as -16 and 15.
  EXPECT_EQ(adapter.GetBass(&bass, &minimum, &maximum), Status::Ok);
  EXPECT_EQ(minimum, -16);
  EXPECT_EQ(maximum, 15);
}

// A null table answers 17 before any argument check: GetStatus(4, nullptr) gives 17 rather than
// 40, and the fake logs no call.
TEST_F(DecoderAdapterTest, AnAdapterWithoutTableAnswers17AndCallsNothing) {
  CVideoDecoderAdapter video(nullptr);
  CAudioDecoderAdapter audio(nullptr);
  uint32_t standard = 0;
  EXPECT_EQ(video.GetStandard(&standard), Status::NotInitialised);
  EXPECT_EQ(video.SetInput(0), Status::NotInitialised);
  EXPECT_EQ(video.SetAutoBlank(1, 0, 0), Status::NotInitialised);
  EXPECT_EQ(audio.SetSource(0), Status::NotInitialised);
  EXPECT_EQ(audio.GetStatus(4, nullptr), Status::NotInitialised);
  EXPECT_TRUE(Fake().calls.empty());
}

}  // namespace
