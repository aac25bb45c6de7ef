// The encoder parameter sets through the kernel-streaming dispatch of the
// four encoder filters, on a card whose encoder chip is the recording
// stand-in describing its parameters from a table: automation tables per
// filter kind, gets and sets with their chip calls, support answers at 4,
// 40 and full sizes, the side checks, the list read in two calls, the
// capability record, and refusals that leave the chip untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/device/ks_ids.h"
#include "driver/filters/encoder_filter.h"
#include "driver/filters/encoder_param_sets.h"
#include "driver/filters/testing/encoder_param_bed.h"
#include "driver/filters/testing/refusing_encoder_chip.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/testing/ks_test.h"

namespace {

using namespace encoder_bed;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kDefault = KSPROPERTY_TYPE_DEFAULTVALUES;
// The status the support handlers give for request types they do not serve; it is checked both as
// the return value and in the IRP's status.
constexpr NTSTATUS kSomeNotMapped = static_cast<NTSTATUS>(0x00000107);

class EncoderParamTest : public KsTest, public EncoderParamCard {
 protected:
  // The reset runs here rather than at card start, so a test can change a parameter's description
  // before calling Started and have the filter see the change.
  void SetUp() override {
    KsTest::SetUp();
    ResetEncoderStandIns();
  }
  // The card is stopped before the harness is torn down, which is the reverse of SetUp's order.
  void TearDown() override {
    StopCard();
    KsTest::TearDown();
  }

  // The card is started only when no harness exists yet, so one test can open several filters on
  // the same card. A failed start returns null, and callers ASSERT on that.
  KsFilterHandle* Started(uint32_t kind) {
    if (harness == nullptr && !StartCard()) return nullptr;
    return OpenEncoder(kind);
  }

  // The parameter calls the chip saw since the last look.
  std::vector<fake_frontend::ParameterCall> TakeCalls() {
    // Clearing after the move matters: a moved-from vector is valid but unspecified, so clear
    // guarantees the next look starts empty.
    std::vector<fake_frontend::ParameterCall> calls = std::move(Chip().parameterCalls);
    Chip().parameterCalls.clear();
    return calls;
  }
  // Counts only successful sets (result 0) of one parameter id since the last TakeCalls. Refused,
  // failed and non-set calls are not counted.
  int SetsOf(uint32_t id) {
    int n = 0;
    for (const auto& c : Chip().parameterCalls) n += c.op == "set" && c.id == id && c.result == 0;
    return n;
  }
};

// Returns 0 when the answer is shorter than offset + 4 bytes, so an expected 0 also passes on a
// short answer; tests check information alongside it where that matters.
uint32_t U32(const KsRequestResult& r, size_t offset = 0) {
  uint32_t v = 0;
  if (r.bytes.size() >= offset + 4) std::memcpy(&v, r.bytes.data() + offset, 4);
  return v;
}

// Copies at most the 40-byte description, zero-filling the rest when the answer is shorter.
KSPROPERTY_DESCRIPTION Description(const KsRequestResult& r) {
  KSPROPERTY_DESCRIPTION d{};
  std::memcpy(&d, r.bytes.data(), std::min(r.bytes.size(), sizeof d));
  return d;
}

// The members header sits right after the 40-byte description and takes 16 bytes, so at least 56
// bytes are needed; otherwise a zeroed header is returned.
KSPROPERTY_MEMBERSHEADER Header(const KsRequestResult& r) {
  KSPROPERTY_MEMBERSHEADER h{};
  if (r.bytes.size() >= 56) std::memcpy(&h, r.bytes.data() + 40, sizeof h);
  return h;
}

// Each filter kind must carry its own automation table, because the side checks below depend on
// which sets a kind lists.
TEST_F(EncoderParamTest, DescriptorsCarryTheirKindsTable) {
  EXPECT_EQ(kEncoderPsFilterDescriptor.AutomationTable, &kEncoderPsAutomationTable);
  EXPECT_EQ(kEncoderTsFilterDescriptor.AutomationTable, &kEncoderTsAutomationTable);
  EXPECT_EQ(kEncoderAesFilterDescriptor.AutomationTable, &kEncoderAesAutomationTable);
  EXPECT_EQ(kEncoderVesFilterDescriptor.AutomationTable, &kEncoderVesAutomationTable);
}

// ---------------------------------------------------------------------------
// Generic parameters
// ---------------------------------------------------------------------------
TEST_F(EncoderParamTest, GenericGetAndSetReachTheChip) {
  // Each case sets a value the chip's description accepts, checks that the chip stored it under
  // its parameter id, then reads it back as a 4-byte answer.
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  struct Case {
    const GUID* set;
    uint32_t id;
    uint32_t good;
  };
  const Case cases[] = {
      {&ENCAPIPARAM_BITRATE, 51, 6'000'000},    {&ENCAPIPARAM_PEAK_BITRATE, 52, 12'000'000},
      {&KSPROPSETID_EncoderPrefilter, 56, 2},   {&KSPROPSETID_EncoderAudioBitRate, 103, 256'000},
      {&KSPROPSETID_EncoderGopLength, 150, 15}, {&KSPROPSETID_EncoderAnchorDistance, 152, 3}};
  for (const Case& c : cases) {
    KsRequestResult set = SetU32(ps, *c.set, c.good);
    EXPECT_EQ(set.status, STATUS_SUCCESS) << c.id;
    EXPECT_EQ(fake_frontend::Fake().encoderValues[c.id], c.good) << c.id;
    KsRequestResult get = Get(ps, *c.set);
    EXPECT_EQ(get.status, STATUS_SUCCESS) << c.id;
    EXPECT_EQ(get.information, 4u);
    EXPECT_EQ(U32(get), c.good) << c.id;
  }
  // The switch reads through the generic get.
  fake_frontend::Fake().encoderValues[151] = 1;
  // Parameter 151 has its own set and support handlers but no get of its own, so a value planted
  // straight in the chip comes back through the generic get.
  EXPECT_EQ(U32(Get(ps, KSPROPSETID_EncoderSwitch)), 1u);
}

TEST_F(EncoderParamTest, OffTheStepOrOutsideTheListIsRefusedBeforeTheChip) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  // Drops the calls made while opening, so the loop below sees only this test's calls.
  TakeCalls();
  // With the stepped range checked below (step 100,000 from 1,500,000), 6,000,050 − 1,500,000 =
  // 4,500,050 is not a whole number of steps. 192,000 is not in the audio list {256,000, 384,000}.
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_BITRATE, 6'000'050).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, KSPROPSETID_EncoderAudioBitRate, 192'000).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_PEAK_BITRATE, 12'345'678).status, kUnsuccessful);
  // Info calls may appear, but no set may: each refusal must come from the handler's own check.
  for (const auto& c : TakeCalls()) EXPECT_NE(c.op, "set") << c.id;
}

// The card's chips keep any value they are given, bounds or not: a bit rate
// a whole number of steps above the maximum is refused before the chip.
TEST_F(EncoderParamTest, ABitRateAboveTheRangeIsRefusedBeforeTheChip) {
  // The chip now takes out-of-range values, so only the handler's own range check can refuse them.
  fake_frontend::Fake().encoderChecksBounds = false;
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  TakeCalls();
  // 20,000,000 − 1,500,000 = 18,500,000 is exactly 185 steps of 100,000, so the step check passes
  // and only the upper bound of 15,000,000 refuses it.
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_BITRATE, 20'000'000).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_PEAK_BITRATE, 15'600'000).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, KSPROPSETID_EncoderGopLength, 20).status, kUnsuccessful);
  for (const auto& c : TakeCalls()) EXPECT_NE(c.op, "set") << c.id;
  // The bit rate is still the chip's default of 7,000,000, which confirms none of the refused sets
  // changed it.
  EXPECT_EQ(U32(Get(ps, ENCAPIPARAM_BITRATE)), 7'000'000u);
  // The maximum itself is the chip's.
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_BITRATE, 15'000'000).status, STATUS_SUCCESS);
  EXPECT_EQ(U32(Get(ps, ENCAPIPARAM_BITRATE)), 15'000'000u);
}

TEST_F(EncoderParamTest, ChipFailuresAnswerUnsuccessful) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  auto& fake = fake_frontend::Fake();
  // A failed chip read gives an unsuccessful get with no bytes reported.
  fake.encoderGetResults[51] = Status::I2cReadFailure;
  KsRequestResult get = Get(ps, ENCAPIPARAM_BITRATE);
  EXPECT_EQ(get.status, kUnsuccessful);
  EXPECT_EQ(get.information, 0u);
  // The set reads the parameter's description before writing; when that read fails, no set reaches
  // the chip.
  fake.encoderInfoResults[52] = Status::I2cReadFailure;
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_PEAK_BITRATE, 12'000'000).status, kUnsuccessful);
  EXPECT_EQ(SetsOf(52), 0);
  // Here the description read succeeds and the write itself fails, and that failure is answered as
  // unsuccessful.
  fake.encoderSetResults[150] = Status::I2cWriteFailure;
  EXPECT_EQ(SetU32(ps, KSPROPSETID_EncoderGopLength, 12).status, kUnsuccessful);
}

TEST_F(EncoderParamTest, SetsNeedThePowerRecord) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  // The power record is removed for the four set kinds and put back before any expectation, so
  // TearDown stops a card with its record in place.
  CFrontEndPower* power = FrontEnd(0).power;
  FrontEnd(0).power = nullptr;
  const NTSTATUS generic = SetU32(ps, ENCAPIPARAM_BITRATE, 6'000'000).status;
  const NTSTATUS mode = SetU32(ps, ENCAPIPARAM_BITRATE_MODE, 0).status;
  const NTSTATUS size = SetWords(ps, KSPROPSETID_EncoderPictureSize, {720, 576}).status;
  const NTSTATUS sw = SetU32(ps, KSPROPSETID_EncoderSwitch, 1).status;
  FrontEnd(0).power = power;
  EXPECT_EQ(generic, kUnsuccessful);
  EXPECT_EQ(mode, kUnsuccessful);
  EXPECT_EQ(size, kUnsuccessful);
  EXPECT_EQ(sw, kUnsuccessful);
  // Bit rate, mode, picture size and switch must each have reached the chip zero times.
  for (uint32_t id : {51u, 50u, 53u, 151u}) EXPECT_EQ(SetsOf(id), 0) << id;
}

// ---------------------------------------------------------------------------
// Support answers
// ---------------------------------------------------------------------------
TEST_F(EncoderParamTest, GenericSupportAtFourFortyAndFullSizes) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  // Four bytes: the access flags.
  KsRequestResult four = Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 4);
  EXPECT_EQ(four.status, STATUS_SUCCESS);
  EXPECT_EQ(four.information, 4u);
  EXPECT_EQ(U32(four), 0x10203u);
  // Forty: the description only.
  KsRequestResult forty = Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 40);
  EXPECT_EQ(forty.status, STATUS_SUCCESS);
  EXPECT_EQ(forty.information, 40u);
  KSPROPERTY_DESCRIPTION d = Description(forty);
  EXPECT_EQ(d.AccessFlags, 0x10200u);
  EXPECT_EQ(d.DescriptionSize, 72u);
  EXPECT_TRUE(d.PropTypeSet.Set == KSPROPTYPESETID_General);
  EXPECT_EQ(d.PropTypeSet.Id, VT_UI4);
  EXPECT_EQ(d.MembersListCount, 1u);
  // Full: a stepped range.
  KsRequestResult full = Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 72);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 72u);
  KSPROPERTY_MEMBERSHEADER h = Header(full);
  EXPECT_EQ(h.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
  EXPECT_EQ(h.MembersSize, 16u);
  EXPECT_EQ(h.MembersCount, 1u);
  EXPECT_EQ(h.Flags, 0u);
  EXPECT_EQ(U32(full, 56), 100'000u);
  EXPECT_EQ(U32(full, 60), 0u);
  EXPECT_EQ(U32(full, 64), 1'500'000u);
  EXPECT_EQ(U32(full, 68), 15'000'000u);
  // The default value.
  KsRequestResult def = Request(ps, ENCAPIPARAM_BITRATE, kDefault, {}, 60);
  EXPECT_EQ(def.status, STATUS_SUCCESS);
  EXPECT_EQ(def.information, 60u);
  EXPECT_EQ(Description(def).DescriptionSize, 60u);
  h = Header(def);
  EXPECT_EQ(h.MembersFlags, KSPROPERTY_MEMBER_VALUES);
  EXPECT_EQ(h.MembersSize, 4u);
  EXPECT_EQ(h.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  EXPECT_EQ(U32(def, 56), 7'000'000u);
  // Shorter than the description, or no buffer.
  EXPECT_EQ(Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 39).status, kUnsuccessful);
  EXPECT_EQ(Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 8).status, kUnsuccessful);
  EXPECT_EQ(Request(ps, ENCAPIPARAM_BITRATE, kBasic, {}, 0).status, kUnsuccessful);
}

TEST_F(EncoderParamTest, ListSupportReadsTheListInTwoCalls) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  TakeCalls();
  // The list's full size is 64 = 56 + 2 values × 4 bytes, and MembersSize counts the values' bytes
  // (8).
  KsRequestResult full = Request(ps, KSPROPSETID_EncoderAudioBitRate, kBasic, {}, 64);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 64u);
  EXPECT_EQ(Description(full).DescriptionSize, 64u);
  KSPROPERTY_MEMBERSHEADER h = Header(full);
  EXPECT_EQ(h.MembersFlags, KSPROPERTY_MEMBER_VALUES);
  EXPECT_EQ(h.MembersSize, 8u);
  EXPECT_EQ(h.MembersCount, 2u);
  EXPECT_EQ(U32(full, 56), 256'000u);
  EXPECT_EQ(U32(full, 60), 384'000u);
  // The list is read in two info calls for the same id: the first gets the count, the second fills
  // an array of that size.
  int infos = 0;
  for (const auto& c : TakeCalls()) infos += c.op == "info" && c.id == 103;
  EXPECT_EQ(infos, 2);

  KsRequestResult def = Request(ps, KSPROPSETID_EncoderAudioBitRate, kDefault, {}, 60);
  EXPECT_EQ(def.status, STATUS_SUCCESS);
  EXPECT_EQ(Header(def).Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  // The list's default, 384,000, is answered as a single default-flagged value.
  EXPECT_EQ(U32(def, 56), 384'000u);
}

TEST_F(EncoderParamTest, AnEmptyOrShiftingListIsRefused) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  auto& fake = fake_frontend::Fake();
  // An empty list leaves nothing to describe and nothing to check a set against, so both the
  // support request and the set are refused.
  fake.encoderListValues[103].clear();
  EXPECT_EQ(Request(ps, KSPROPSETID_EncoderAudioBitRate, kBasic, {}, 64).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, KSPROPSETID_EncoderAudioBitRate, 256'000).status, kUnsuccessful);
  // A chip that answers a longer list the second time is not read past the
  // array taken for the first.
  fake.encoderListValues[103] = {256'000, 384'000};
  // The second info call would report 1000 values although the array was sized for two. Even a
  // 4096-byte buffer that could hold them is refused, and no set goes through.
  fake.encoderListSecondCount[103] = 1000;
  EXPECT_EQ(Request(ps, KSPROPSETID_EncoderAudioBitRate, kBasic, {}, 4096).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ps, KSPROPSETID_EncoderAudioBitRate, 256'000).status, kUnsuccessful);
  EXPECT_EQ(SetsOf(103), 0);
}

TEST_F(EncoderParamTest, FlagParametersHaveNoBasicSupportOfTheirOwnInTheGenericHandler) {
  // Parameter 56 described as a flag set (no parameter of the generic
  // handler is one): basic support refused, the default answered.
  fake_frontend::Fake().encoderParameters[56] = FlagsInfo(3, 1, 1);
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(Request(ps, KSPROPSETID_EncoderPrefilter, kBasic, {}, 60).status, kUnsuccessful);
  KsRequestResult def = Request(ps, KSPROPSETID_EncoderPrefilter, kDefault, {}, 60);
  EXPECT_EQ(def.status, STATUS_SUCCESS);
  EXPECT_EQ(U32(def, 56), 1u);
  // Asked for both, it answers the default values.
  KsRequestResult both = Request(ps, KSPROPSETID_EncoderPrefilter, kBasic | kDefault, {}, 60);
  EXPECT_EQ(both.status, STATUS_SUCCESS);
  EXPECT_EQ(both.information, 60u);
  EXPECT_EQ(Header(both).Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  EXPECT_EQ(U32(both, 56), 1u);
}

TEST_F(EncoderParamTest, BitRateModeGetSetAndSupport) {
  KsFilterHandle* ves = Started(EncoderStreamKind::Ves);
  ASSERT_NE(ves, nullptr);
  // Mode index i corresponds to chip flag 1 << i. Chip value 2 reads as mode 1 and, below, mode 0
  // is written as chip value 1.
  EXPECT_EQ(U32(Get(ves, ENCAPIPARAM_BITRATE_MODE)), 1u);  // chip 2
  EXPECT_EQ(SetU32(ves, ENCAPIPARAM_BITRATE_MODE, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_frontend::Fake().encoderValues[50], 1u);
  EXPECT_EQ(U32(Get(ves, ENCAPIPARAM_BITRATE_MODE)), 0u);
  // Mode 2 (chip 4) is not offered by a {1, 2} chip; mode 3 is no mode.
  TakeCalls();
  // Mode 2 would be chip flag 4, which this chip's {1, 2} set does not offer. Mode 3 corresponds
  // to no chip flag, so both are refused before any set.
  EXPECT_EQ(SetU32(ves, ENCAPIPARAM_BITRATE_MODE, 2).status, kUnsuccessful);
  EXPECT_EQ(SetU32(ves, ENCAPIPARAM_BITRATE_MODE, 3).status, kUnsuccessful);
  EXPECT_EQ(SetsOf(50), 0);
  // A chip value outside the modes.
  fake_frontend::Fake().encoderValues[50] = 16;
  EXPECT_EQ(Get(ves, ENCAPIPARAM_BITRATE_MODE).status, kUnsuccessful);

  KsRequestResult four = Request(ves, ENCAPIPARAM_BITRATE_MODE, kBasic, {}, 4);
  EXPECT_EQ(U32(four), 0x10203u);
  KsRequestResult full = Request(ves, ENCAPIPARAM_BITRATE_MODE, kBasic, {}, 64);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 64u);
  // The mode answers as a signed type (VT_I4), unlike the bit rate's VT_UI4. Its members are the
  // offered modes in order, here 0 and 1.
  EXPECT_EQ(Description(full).PropTypeSet.Id, VT_I4);
  EXPECT_EQ(Header(full).MembersCount, 2u);
  EXPECT_EQ(U32(full, 56), 0u);
  EXPECT_EQ(U32(full, 60), 1u);
  KsRequestResult def = Request(ves, ENCAPIPARAM_BITRATE_MODE, kDefault, {}, 60);
  EXPECT_EQ(Header(def).Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  EXPECT_EQ(U32(def, 56), 1u);  // chip default 2
}

TEST_F(EncoderParamTest, AChipOfModesTwoAndFourListsModesOneAndTwo) {
  // Flag set 6 holds chip flags 2 and 4, which list as modes 1 and 2, and the chip default 4
  // answers as mode 2.
  fake_frontend::Fake().encoderParameters[50] = FlagsInfo(6, 4, 4);
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  KsRequestResult full = Request(ps, ENCAPIPARAM_BITRATE_MODE, kBasic, {}, 64);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(Header(full).MembersCount, 2u);
  EXPECT_EQ(U32(full, 56), 1u);
  EXPECT_EQ(U32(full, 60), 2u);
  EXPECT_EQ(U32(Request(ps, ENCAPIPARAM_BITRATE_MODE, kDefault, {}, 60), 56), 2u);
  // A chip of no known mode, and one that does not describe the mode as
  // flags, have nothing to list: an empty answer.
  for (const EncoderParameterInfo& info : {FlagsInfo(8, 8, 8), RangeInfo(0, 2, 1, 1, 1)}) {
    fake_frontend::Fake().encoderParameters[50] = info;
    KsRequestResult empty = Request(ps, ENCAPIPARAM_BITRATE_MODE, kBasic, {}, 64);
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(empty.information, 0u);
  }
  // The description left in place by the loop is a range, so the set has no mode to check against
  // and is refused.
  EXPECT_EQ(SetU32(ps, ENCAPIPARAM_BITRATE_MODE, 0).status, kUnsuccessful);
}

TEST_F(EncoderParamTest, PictureSizeFollowsTheDecodersLineSystem) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  auto& values = fake_frontend::Fake().encoderValues;
  // Chip flag 1 is a 352-wide size. The height comes from the decoder's standard: 240 for standard
  // 2 and 288 for standard 1.
  values[53] = 1;
  fake_decoder::Fake().values["Video.GetStandard"] = 2;  // 525 lines
  KsRequestResult get = Get(ps, KSPROPSETID_EncoderPictureSize, 8);
  EXPECT_EQ(get.status, STATUS_SUCCESS);
  EXPECT_EQ(get.information, 8u);
  EXPECT_EQ(U32(get), 352u);
  EXPECT_EQ(U32(get, 4), 240u);
  fake_decoder::Fake().values["Video.GetStandard"] = 1;
  get = Get(ps, KSPROPSETID_EncoderPictureSize, 8);
  EXPECT_EQ(U32(get, 4), 288u);
  // Chip value 16 matches no size mapping, so the get fails.
  values[53] = 16;
  EXPECT_EQ(Get(ps, KSPROPSETID_EncoderPictureSize, 8).status, kUnsuccessful);

  // Either system's height is taken whatever the standard.
  struct Case {
    uint32_t width, height, flag;
  };
  // Each width pairs with both system heights on the same flag: 1 → 352×240/288, 2 → 480×480/576,
  // 4 → 352×480/576, 8 → 720×480/576. A set is not checked against the current standard.
  const Case cases[] = {{352, 240, 1}, {352, 288, 1}, {480, 480, 2}, {480, 576, 2},
                        {352, 480, 4}, {352, 576, 4}, {720, 480, 8}, {720, 576, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(SetWords(ps, KSPROPSETID_EncoderPictureSize, {c.width, c.height}).status, STATUS_SUCCESS);
    EXPECT_EQ(values[53], c.flag) << c.width << "x" << c.height;
  }
  TakeCalls();
  // 704 is no mapped width, and 720×288 pairs a known width with a height that is not its own.
  EXPECT_EQ(SetWords(ps, KSPROPSETID_EncoderPictureSize, {704, 576}).status, kUnsuccessful);
  EXPECT_EQ(SetWords(ps, KSPROPSETID_EncoderPictureSize, {720, 288}).status, kUnsuccessful);
  // A single 4-byte word is too short for the width and height pair, which gives a buffer-size
  // status rather than a plain refusal.
  EXPECT_EQ(SetWords(ps, KSPROPSETID_EncoderPictureSize, {720}).status, STATUS_BUFFER_TOO_SMALL);
  // A chip offering only flag 8 refuses 352×288, whose flag is 1, before any write.
  fake_frontend::Fake().encoderParameters[53] = FlagsInfo(8, 8, 8);
  EXPECT_EQ(SetWords(ps, KSPROPSETID_EncoderPictureSize, {352, 288}).status, kUnsuccessful);
  EXPECT_EQ(SetsOf(53), 0);
}

TEST_F(EncoderParamTest, PictureSizeSupportListsTheOfferedSizes) {
  // Flags 0xD = 1 | 4 | 8 give three sizes. At 525 lines they are 352×240, 352×480 and 720×480:
  // three pairs, so 24 member bytes and 56 + 24 = 80 in all.
  fake_frontend::Fake().encoderParameters[53] = FlagsInfo(0xD, 4, 4);
  fake_decoder::Fake().values["Video.GetStandard"] = 7;  // 525 lines
  KsFilterHandle* ves = Started(EncoderStreamKind::Ves);
  ASSERT_NE(ves, nullptr);
  KsRequestResult full = Request(ves, KSPROPSETID_EncoderPictureSize, kBasic, {}, 80);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(full.information, 80u);
  EXPECT_EQ(Description(full).DescriptionSize, 80u);
  EXPECT_EQ(Description(full).PropTypeSet.Id, VT_UI4);
  KSPROPERTY_MEMBERSHEADER h = Header(full);
  EXPECT_EQ(h.MembersSize, 24u);
  EXPECT_EQ(h.MembersCount, 3u);
  const uint32_t expected[] = {352, 240, 352, 480, 720, 480};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(U32(full, 56 + 4 * i), expected[i]) << i;
  KsRequestResult def = Request(ves, KSPROPSETID_EncoderPictureSize, kDefault, {}, 64);
  EXPECT_EQ(def.status, STATUS_SUCCESS);
  EXPECT_EQ(Header(def).Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  // Default flag 4 answers as 352×480, one pair in a 64-byte answer.
  EXPECT_EQ(U32(def, 56), 352u);
  EXPECT_EQ(U32(def, 60), 480u);
  // No size the mappings know, or no flag set: nothing to list, an empty
  // answer.
  for (const EncoderParameterInfo& info : {FlagsInfo(0x30, 16, 16), RangeInfo(1, 8, 1, 8, 8)}) {
    fake_frontend::Fake().encoderParameters[53] = info;
    KsRequestResult empty = Request(ves, KSPROPSETID_EncoderPictureSize, kBasic, {}, 80);
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(empty.information, 0u);
  }
  // No standard from the decoder, no answer: the standard is read before
  // anything else, so the chip is not asked and not even the access flags
  // are answered.
  fake_decoder::Fake().results["Video.GetStandard"] = 20;
  TakeCalls();
  EXPECT_EQ(Request(ves, KSPROPSETID_EncoderPictureSize, kBasic, {}, 80).status, kUnsuccessful);
  EXPECT_EQ(Request(ves, KSPROPSETID_EncoderPictureSize, kBasic, {}, 4).status, kUnsuccessful);
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(Get(ves, KSPROPSETID_EncoderPictureSize, 8).status, kUnsuccessful);
}

TEST_F(EncoderParamTest, SwitchSetAndSupport) {
  KsFilterHandle* ts = Started(EncoderStreamKind::Ts);
  ASSERT_NE(ts, nullptr);
  // The switch's set writes the value to parameter 151 without mapping it.
  EXPECT_EQ(SetU32(ts, KSPROPSETID_EncoderSwitch, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_frontend::Fake().encoderValues[151], 1u);
  EXPECT_EQ(SetU32(ts, KSPROPSETID_EncoderSwitch, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_frontend::Fake().encoderValues[151], 0u);
  // Any value goes to the chip as given.
  EXPECT_EQ(SetU32(ts, KSPROPSETID_EncoderSwitch, 2).status, STATUS_SUCCESS);
  EXPECT_EQ(fake_frontend::Fake().encoderValues[151], 2u);
  // The chip's refusal is answered, not taken as a change.
  fake_frontend::Fake().encoderSetResults[151] = Status::I2cWriteFailure;
  EXPECT_EQ(SetU32(ts, KSPROPSETID_EncoderSwitch, 1).status, kUnsuccessful);
  fake_frontend::Fake().encoderSetResults.erase(151);

  // The switch lists its members as 1 then 0, with 0 as its default.
  KsRequestResult full = Request(ts, KSPROPSETID_EncoderSwitch, kBasic, {}, 64);
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(Header(full).MembersCount, 2u);
  EXPECT_EQ(U32(full, 56), 1u);
  EXPECT_EQ(U32(full, 60), 0u);
  KsRequestResult def = Request(ts, KSPROPSETID_EncoderSwitch, kDefault, {}, 60);
  EXPECT_EQ(Header(def).Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
  EXPECT_EQ(U32(def, 56), 0u);
  // An empty flag set makes the switch unsupported for basic support, and a set against it is
  // refused.
  fake_frontend::Fake().encoderParameters[151] = FlagsInfo(0, 0, 0);
  EXPECT_EQ(Request(ts, KSPROPSETID_EncoderSwitch, kBasic, {}, 64).status, kNotSupported);
  EXPECT_EQ(SetU32(ts, KSPROPSETID_EncoderSwitch, 0).status, kUnsuccessful);
}

// ---------------------------------------------------------------------------
// Sides, CODECAPI and the capability record
// ---------------------------------------------------------------------------
TEST_F(EncoderParamTest, EachElementaryFilterRefusesTheOtherSide) {
  // All three filters are opened on one card so the same chip answers each of them.
  ASSERT_TRUE(StartCard());
  KsFilterHandle* aes = OpenEncoder(EncoderStreamKind::Aes);
  KsFilterHandle* ves = OpenEncoder(EncoderStreamKind::Ves);
  KsFilterHandle* ps = OpenEncoder(EncoderStreamKind::Ps);
  ASSERT_TRUE(aes && ves && ps);
  TakeCalls();
  // Listed on the audio filter, and still a video parameter.
  EXPECT_EQ(Get(aes, ENCAPIPARAM_BITRATE_MODE).status, kNotSupported);
  EXPECT_EQ(SetU32(aes, ENCAPIPARAM_BITRATE_MODE, 0).status, kNotSupported);
  EXPECT_EQ(Request(aes, ENCAPIPARAM_BITRATE_MODE, kBasic, {}, 64).status, kNotSupported);
  EXPECT_TRUE(TakeCalls().empty());
  // Video sets are not listed on the audio filter.
  EXPECT_EQ(Get(aes, ENCAPIPARAM_BITRATE).status, STATUS_PROPSET_NOT_FOUND);
  EXPECT_EQ(Get(ves, KSPROPSETID_EncoderAudioBitRate).status, STATUS_PROPSET_NOT_FOUND);
  EXPECT_EQ(Get(aes, KSPROPSETID_EncoderCapabilities, 11784).status, STATUS_PROPSET_NOT_FOUND);
  // The audio bit rate on the audio filter and on the program stream's.
  EXPECT_EQ(U32(Get(aes, KSPROPSETID_EncoderAudioBitRate)), 384'000u);
  EXPECT_EQ(U32(Get(ps, KSPROPSETID_EncoderAudioBitRate)), 384'000u);
  EXPECT_EQ(U32(Get(ps, ENCAPIPARAM_BITRATE)), 7'000'000u);

  // Each CODECAPI encoder get answers 1 on a filter that carries that side.
  EXPECT_EQ(U32(Get(aes, CODECAPI_AUDIO_ENCODER)), 1u);
  EXPECT_EQ(U32(Get(ves, CODECAPI_VIDEO_ENCODER)), 1u);
  EXPECT_EQ(U32(Get(ps, CODECAPI_AUDIO_ENCODER)), 1u);
  EXPECT_EQ(U32(Get(ps, CODECAPI_VIDEO_ENCODER)), 1u);
}

TEST_F(EncoderParamTest, CodecApiSettingSetsAreNotSupported) {
  KsFilterHandle* ts = Started(EncoderStreamKind::Ts);
  ASSERT_NE(ts, nullptr);
  // Every handler wants its data buffer, this one too although it reads none.
  EXPECT_EQ(Request(ts, CODECAPI_SETALLDEFAULTS, kSet, {}, 0).status, kUnsuccessful);
  EXPECT_EQ(Request(ts, CODECAPI_SETALLDEFAULTS, kSet, {}, 4).status, kNotSupported);
  EXPECT_EQ(Request(ts, CODECAPI_ALLSETTINGS, kGet, {}, 8).status, kNotSupported);
  EXPECT_EQ(Request(ts, CODECAPI_ALLSETTINGS, kSet, {}, 8).status, kNotSupported);
  EXPECT_EQ(Request(ts, CODECAPI_CURRENTCHANGELIST, kGet, {}, 8).status, kNotSupported);
  EXPECT_EQ(Request(ts, CODECAPI_CURRENTCHANGELIST, kSet, {}, 8).status, kNotSupported);
  // CODECAPI_AUDIO_ENCODER is not settable; the dispatch answers its set with an invalid device
  // request.
  EXPECT_EQ(Request(ts, CODECAPI_AUDIO_ENCODER, kSet, {1, 0, 0, 0}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(EncoderParamTest, CapabilityRecordWholeOrNothing) {
  KsFilterHandle* ps = Started(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  TakeCalls();
  // The record is exactly 11,784 bytes, compared byte for byte with WriteEncoderCapabilityRecord's
  // output, and it is built without asking any chip.
  KsRequestResult whole = Get(ps, KSPROPSETID_EncoderCapabilities, 11784);
  EXPECT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(whole.information, 11784u);
  std::vector<uint8_t> expected(11784);
  WriteEncoderCapabilityRecord(expected.data());
  EXPECT_EQ(whole.bytes, expected);
  EXPECT_EQ(U32(whole, 56 + 20), 16u);
  EXPECT_EQ(U32(whole, 576 + 72), 30u);
  EXPECT_TRUE(TakeCalls().empty());  // no chip is asked

  // Any shorter buffer, even one byte short, is refused with nothing reported: the record is never
  // answered in part.
  for (ULONG length : {11783u, 4u, 0u}) {
    KsRequestResult short_ = Get(ps, KSPROPSETID_EncoderCapabilities, length);
    EXPECT_EQ(short_.status, kUnsuccessful) << length;
    EXPECT_EQ(short_.information, 0u) << length;
  }
  // A larger buffer gets the record alone, with 11,784 bytes reported.
  KsRequestResult larger = Get(ps, KSPROPSETID_EncoderCapabilities, 12000);
  EXPECT_EQ(larger.status, STATUS_SUCCESS);
  EXPECT_EQ(larger.information, 11784u);
}

// ---------------------------------------------------------------------------
// Direct calls: request types the dispatch never sends a support handler
// ---------------------------------------------------------------------------
class DirectIrp {
 public:
  // Builds a one-location IRP whose current stack location points at location_, with the filter's
  // file object and the given output length, so handlers can be called directly.
  DirectIrp(KsFilterHandle* filter, ULONG outputLength, UCHAR major = IRP_MJ_DEVICE_CONTROL) {
    location_.MajorFunction = major;
    location_.FileObject = filter->File();
    location_.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    irp_.Type = 6;
    irp_.StackCount = 1;
    irp_.CurrentLocation = 1;
    irp_.CurrentStackLocation = &location_;
  }
  PIRP Get() { return &irp_; }

 private:
  // irp_ points at location_ inside the same object, so a DirectIrp must be used where it was
  // built and must outlive the handler call.
  IRP irp_{};
  IO_STACK_LOCATION location_{};
};

TEST_F(EncoderParamTest, SupportHandlersAnswerOtherRequestTypesWithSomeNotMapped) {
  ASSERT_TRUE(StartCard());
  KsFilterHandle* ps = OpenEncoder(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  struct Case {
    const GUID* set;
    PFNKSHANDLER handler;
  };
  const Case cases[] = {{&ENCAPIPARAM_BITRATE, EncoderParamSupport},
                        {&ENCAPIPARAM_BITRATE_MODE, EncoderBitRateModeSupport},
                        {&KSPROPSETID_EncoderPictureSize, EncoderPictureSizeSupport},
                        {&KSPROPSETID_EncoderSwitch, EncoderSwitchSupport}};
  for (const Case& c : cases) {
    for (ULONG flags : {kGet, kSet, ULONG(KSPROPERTY_TYPE_SETSUPPORT)}) {
      DirectIrp irp(ps, 64);
      // Information is set to 99 so the test can see that the handler resets it to 0.
      irp.Get()->IoStatus.Information = 99;
      KSPROPERTY request{*c.set, 0, flags};
      uint8_t data[64] = {};
      // Get, set and set-support requests are refused by each support handler with kSomeNotMapped,
      // both as the return value and in the IRP.
      EXPECT_EQ(c.handler(irp.Get(), &request, data), kSomeNotMapped) << flags;
      EXPECT_EQ(irp.Get()->IoStatus.Status, kSomeNotMapped);
      EXPECT_EQ(irp.Get()->IoStatus.Information, 0u);
    }
    // Flags 0: nothing asked. The generic handler refuses it first.
    DirectIrp irp(ps, 64);
    KSPROPERTY request{*c.set, 0, 0};
    uint8_t data[64] = {};
    // With no request flags, the generic handler returns unsuccessful while the other three return
    // kSomeNotMapped.
    EXPECT_EQ(c.handler(irp.Get(), &request, data),
              c.handler == EncoderParamSupport ? kUnsuccessful : kSomeNotMapped);
  }
  // A support request that is not a device control is refused by the own
  // handlers.
  for (PFNKSHANDLER handler : {EncoderBitRateModeSupport, EncoderPictureSizeSupport, EncoderSwitchSupport}) {
    DirectIrp irp(ps, 64, IRP_MJ_SYSTEM_CONTROL);
    // The request is then pointed at the set that belongs to the handler under test, so only the
    // major function differs from a valid request.
    KSPROPERTY request{KSPROPSETID_EncoderSwitch, 0, kBasic};
    request.Set = handler == EncoderBitRateModeSupport   ? ENCAPIPARAM_BITRATE_MODE
                  : handler == EncoderPictureSizeSupport ? KSPROPSETID_EncoderPictureSize
                                                         : KSPROPSETID_EncoderSwitch;
    uint8_t data[64] = {};
    EXPECT_EQ(handler(irp.Get(), &request, data), kUnsuccessful);
  }
  // Missing pieces.
  uint8_t data[64] = {};
  KSPROPERTY request{ENCAPIPARAM_BITRATE, 0, kBasic};
  // A missing IRP, request or data buffer each makes the handler fail, as does a restart request
  // with no target.
  EXPECT_EQ(EncoderParamSupport(nullptr, &request, data), kUnsuccessful);
  DirectIrp irp(ps, 64);
  EXPECT_EQ(EncoderParamSupport(irp.Get(), nullptr, data), kUnsuccessful);
  EXPECT_EQ(EncoderParamGet(irp.Get(), &request, nullptr), kUnsuccessful);
  EXPECT_EQ(RequestEncoderRestart(nullptr), kUnsuccessful);
}

// The switch's support handler refuses a description it cannot use and
// leaves the IRP's status as it found it; the mode handler answers a failed
// read in the IRP, and a description that is no flag set with an empty
// success.
TEST_F(EncoderParamTest, TheSwitchSupportRefusesAnUnusableDescriptionQuietly) {
  ASSERT_TRUE(StartCard());
  KsFilterHandle* ps = OpenEncoder(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  auto& fake = fake_frontend::Fake();
  struct Case {
    const char* what;
    uint32_t id;
    PFNKSHANDLER handler;
    const GUID* set;
    bool quiet;
  };
  const Case cases[] = {{"switch", 151, EncoderSwitchSupport, &KSPROPSETID_EncoderSwitch, true},
                        {"mode", 50, EncoderBitRateModeSupport, &ENCAPIPARAM_BITRATE_MODE, false}};
  for (const Case& c : cases) {
    for (bool failing : {true, false}) {
      const EncoderParameterInfo kept = fake.encoderParameters[c.id];
      if (failing) {
        fake.encoderInfoResults[c.id] = Status::I2cReadFailure;
      } else {
        // A range description that is no flag set: the switch handler refuses it, and the mode
        // handler answers it with an empty success.
        fake.encoderParameters[c.id] = RangeInfo(0, 1, 1, 0, 0);
      }
      DirectIrp irp(ps, 64);
      // A pending status and 99 bytes are planted so the test can tell whether the handler wrote
      // to the IRP.
      irp.Get()->IoStatus.Status = STATUS_PENDING;
      irp.Get()->IoStatus.Information = 99;
      KSPROPERTY request{*c.set, 0, kBasic};
      uint8_t data[64] = {};
      // The switch handler fails in both variants and leaves the IRP untouched. The mode handler
      // writes its result to the IRP: unsuccessful on a read failure, success on a non-flag
      // description, with 0 bytes each time.
      const NTSTATUS expected = c.quiet || failing ? kUnsuccessful : STATUS_SUCCESS;
      EXPECT_EQ(c.handler(irp.Get(), &request, data), expected) << c.what << failing;
      EXPECT_EQ(irp.Get()->IoStatus.Status, c.quiet ? STATUS_PENDING : expected) << c.what << failing;
      EXPECT_EQ(irp.Get()->IoStatus.Information, c.quiet ? 99u : 0u) << c.what << failing;
      fake.encoderInfoResults.erase(c.id);
      fake.encoderParameters[c.id] = kept;
    }
  }
}

// A chip that answers the first of the two list calls with a failure but
// leaves the count is read on: only the count of that call matters.
class ListCountWithAFailure : public RefusingEncoderChip {
 public:
  // The first call (list still null) reports a count of 2 and returns firstAnswer, which is a
  // failure by default. The second call fills the two values only when the count it is given is
  // still 2, and any other id is refused.
  DrvStatus GetParameterInfo(uint32_t, uint32_t id, uint32_t, EncoderParameterInfo* out) override {
    ++infoCalls;
    if (id != kEncoderParamAudioBitRate) return Status::BadArgument;
    out->kind = kParameterList;
    out->defaultValue = 256'000;
    if (out->first.list == nullptr) {
      out->stepOrCount = 2;
      return firstAnswer;
    }
    if (out->stepOrCount != 2) return Status::BadArgument;
    out->first.list[0] = 192'000;
    out->first.list[1] = 256'000;
    return Status::Ok;
  }

  // What the count call returns. The test keeps the default failure to show that the count is used
  // anyway.
  DrvStatus firstAnswer = Status::BufferTooSmall;
  int infoCalls = 0;
};

TEST_F(EncoderParamTest, AListsCountIsTakenWhateverTheFirstCallAnswers) {
  ASSERT_TRUE(StartCard());
  KsFilterHandle* ps = OpenEncoder(EncoderStreamKind::Ps);
  ASSERT_NE(ps, nullptr);
  ListCountWithAFailure chip;
  IEncoderChip* card = FrontEnd(0).encoderChip;
  // The card's chip is put back right after the request and before any assertion, so an early
  // return cannot leave the card pointing at this local chip when TearDown stops the card.
  FrontEnd(0).encoderChip = &chip;
  KsRequestResult full = Request(ps, KSPROPSETID_EncoderAudioBitRate, kBasic, {}, 64);
  FrontEnd(0).encoderChip = card;
  EXPECT_EQ(chip.infoCalls, 2);
  ASSERT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(Header(full).MembersCount, 2u);
  EXPECT_EQ(U32(full, 56), 192'000u);
  EXPECT_EQ(U32(full, 60), 256'000u);
}

TEST_F(EncoderParamTest, AFilterOfAStreamKindTheChipLacksIsNotMade) {
  ResetEncoderStandIns(0x4);
  ASSERT_TRUE(StartCard());
  EXPECT_EQ(OpenEncoder(EncoderStreamKind::Ps), nullptr);
  KsFilterHandle* aes = OpenEncoder(EncoderStreamKind::Aes);
  ASSERT_NE(aes, nullptr);
  EXPECT_EQ(U32(Get(aes, KSPROPSETID_EncoderAudioBitRate)), 384'000u);
}

}  // namespace
