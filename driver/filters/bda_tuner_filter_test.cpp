// The five BDA tuner filters on the kernel-streaming stand-in over the
// recording module: node sets turned into one tune request at the check,
// byte for byte; the ATSC frequency set tuning at once; the decoder register
// update; signal statistics; DVB-S values; DiSEqC; the demodulator gets of
// DVB-T; topology and the output pin's intersection.
#include "driver/filters/bda_tuner_filter.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "driver/device/ks_ids.h"
#include "driver/filters/filter_factories.h"
#include "driver/filters/testing/tuner_filter_bed.h"
#include "platform/ks/bdamedia.h"
#include "platform/ks/ksmedia.h"

namespace {

using namespace tuner_bed;

// The five tuner filters the card exposes for each front end; ReferenceOf maps each one to its
// reference GUID, and the test cases are keyed by it.
enum class Kind { Atsc, AtscDc, Dvbt, Dvbc, Dvbs };
// All ones: the word the expected tune requests hold in a field that no set has given a value, and
// what a polarity of 6 or an unread demodulator value turns into.
constexpr uint32_t kNotSet = 0xFFFFFFFF;

// Dvbs is reached through default, so any Kind outside the first four maps to the DVB-S reference.
const GUID& ReferenceOf(Kind kind) {
  switch (kind) {
    case Kind::Atsc:
      return kRefAtscTuner;
    case Kind::AtscDc:
      return kRefAtscDcTuner;
    case Kind::Dvbt:
      return kRefDvbtTuner;
    case Kind::Dvbc:
      return kRefDvbcTuner;
    default:
      return kRefDvbsTuner;
  }
}

// Gives the braced, upper-case registry form, which is always 38 characters (2 braces, 32 hex
// digits, 4 dashes), so text[40] holds it with its terminator. OpenTuner matches interface links
// by exactly these 38 trailing characters.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// For each front end on the card, calls all five factories in a fixed order with the name "7160"
// and that front end's index, so two front ends yield ten filters. The first failure is returned
// at once and no later factory runs.
NTSTATUS MakeAllTuners(CCaptureDevice* card, PKSDEVICE device) {
  for (uint32_t i = 0; i < card->frontEnds.Count(); ++i) {
    for (auto maker : {&CreateAtscTunerFactory, &CreateAtscDcTunerFactory, &CreateDvbtTunerFactory,
                       &CreateDvbcTunerFactory, &CreateDvbsTunerFactory}) {
      NTSTATUS s = maker(card, device, "7160", i);
      if (!NT_SUCCESS(s)) return s;
    }
  }
  return STATUS_SUCCESS;
}

// Packs each word into 4 bytes in the host's byte order with memcpy, so Words({1, 2}) is 8 bytes.
// Expected tune requests are built this way, and the comparisons check the module's byte layout
// word by word.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) {
    std::memcpy(bytes.data() + at, &w, 4);
    at += 4;
  }
  return bytes;
}

// One node request: set, id, node, and for a set its value.
struct NodeSet {
  const GUID* set;
  ULONG id;
  ULONG node;
  uint32_t value;
};

// Fixture over the tuner bed. Its helpers build kernel-streaming property and method requests
// against the opened filter handles.
class BdaTunerTest : public TunerFilterBed {
 protected:
  // Every front end gets the same caps value. MakeAllTuners then creates all five tuner filters on
  // each of them.
  bool StartTuners(uint32_t frontEnds = 1) {
    std::vector<FrontEndSetup> setups(frontEnds);
    for (auto& s : setups) s.caps = 0x4F;
    return Start(setups, &MakeAllTuners);
  }

  // Rebuilds the reference GUID the factory gives this filter: Data4[6] becomes 0x23 and Data4[7]
  // becomes the front-end index, truncated to a byte (front end 1 gives 0x01). It then opens the
  // tuner interface whose link ends in that GUID's text, using the link's position in the list.
  // The result is nullptr when nothing matches, which the tests assert against.
  KsFilterHandle* OpenTuner(Kind kind, uint32_t frontEnd = 0) {
    GUID reference = ReferenceOf(kind);
    reference.Data4[6] = 0x23;
    reference.Data4[7] = uint8_t(frontEnd);
    std::vector<std::string> links = client->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER);
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string& link = links[i];
      // The size check keeps compare from starting before the beginning of a short link.
      if (link.size() >= 38 && link.compare(link.size() - 38, 38, GuidText(reference)) == 0) {
        return Open(KSCATEGORY_BDA_NETWORK_TUNER, i);
      }
    }
    return nullptr;
  }

  // Addresses a topology node. The extra data after the KSPROPERTY is the node id and a reserved
  // zero, as in KSP_NODE, and the TOPOLOGY flag is added to the caller's flags. The default output
  // length of 4 is one ULONG value.
  static KsRequestResult NodeProperty(KsFilterHandle* f, const GUID& set, ULONG id, ULONG flags, ULONG node,
                                      ULONG dataLength = 4, std::span<const uint8_t> dataIn = {}) {
    const ULONG extra[2] = {node, 0};
    return f->Property(set, id, flags | KSPROPERTY_TYPE_TOPOLOGY,
                       {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, dataLength, dataIn);
  }
  // Sends the NodeSet's single value as 4 bytes of input data with the SET flag.
  static KsRequestResult Set(KsFilterHandle* f, const NodeSet& s) {
    std::vector<uint8_t> value = Words({s.value});
    return NodeProperty(f, *s.set, s.id, KSPROPERTY_TYPE_SET, s.node, 4, value);
  }
  // Asks for one 4-byte value from the node; the result's status and bytes are left for the caller
  // to check.
  static KsRequestResult GetValue(KsFilterHandle* f, const GUID& set, ULONG id, ULONG node) {
    return NodeProperty(f, set, id, KSPROPERTY_TYPE_GET, node);
  }
  // Only the status of a change-sync method is needed; these methods carry no data.
  static NTSTATUS Method(KsFilterHandle* f, ULONG id) {
    return f->Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_NONE).status;
  }
};

// For each case: START_CHANGES, each node set, then CHECK_CHANGES. The tunes the recording module
// logged must match byte for byte. The frequency-filter values in kHz arrive multiplied by 1000
// (474000 becomes 474000000) for every kind but DVB-S, and DVB-S symbol rates arrive in
// kilosymbols (27500000 becomes 27500). In the DVB-T row, the words after the frequency and 1000
// are frequency-filter id 4, then demodulator ids 0 to 4 and 6 to 8, in id order.
TEST_F(BdaTunerTest, NodeSetsBecomeOneTuneRequestAtTheCheck) {
  struct Case {
    const char* name;
    Kind kind;
    std::vector<NodeSet> sets;
    std::vector<std::vector<uint8_t>> tunes;  // every tune's bytes, in order
    // The byte count the module receives per tune: 8, 44, 32 and 80 are 2, 11, 8 and 20 words.
    uint32_t size;
    uint32_t moduleKind;
  };
  // Short aliases that keep the case tables readable.
  const GUID* FF = &KSPROPSETID_BdaFrequencyFilter;
  const GUID* DD = &KSPROPSETID_BdaDigitalDemodulator;
  const GUID* LNB = &KSPROPSETID_BdaLNBInfo;
  const GUID* DQ = &KSPROPSETID_BdaDiseqCommand;
  const std::vector<Case> cases = {
      {"ATSC: the frequency set tunes at once and the check again",
       Kind::Atsc,
       {{DD, 0, 1, 11}, {FF, 5, 0, 1000}, {FF, 0, 0, 567000}},
       {Words({567000000, 11}), Words({567000000, 11})},
       8,
       1},
      {"ATSC digital cable: modulation on node 2",
       Kind::AtscDc,
       {{DD, 0, 2, 3}},
       {Words({471250000, 3})},
       8,
       1},
      {"DVB-T",
       Kind::Dvbt,
       {{FF, 0, 0, 474000},
        {FF, 4, 0, 8},
        {DD, 0, 1, 3},
        {DD, 1, 1, 1},
        {DD, 2, 1, 3},
        {DD, 3, 1, 2},
        {DD, 4, 1, 5},
        {DD, 6, 1, 0},
        {DD, 7, 1, 4},
        {DD, 8, 1, 2}},
       {Words({474000000, 1000, 8, 3, 1, 3, 2, 5, 0, 4, 2})},
       44,
       2},
      {"DVB-C",
       Kind::Dvbc,
       {{FF, 0, 0, 362000}, {DD, 0, 1, 3}, {DD, 5, 1, 6900}, {DD, 6, 1, 1}, {DD, 2, 1, 7}},
       {Words({362000000, 3, 0, 7, 0, 0, 6900, 1})},
       32,
       4},
      {"DVB-S",
       Kind::Dvbs,
       {{FF, 0, 0, 11720000},
        {FF, 5, 0, 1000},
        {FF, 1, 0, 2},
        {FF, 2, 0, 0x10000001},
        {FF, 3, 0, 5},
        {FF, 4, 0, 36},
        {DD, 0, 1, 20},
        {DD, 5, 1, 27500000},
        {DD, 2, 1, 3},
        {LNB, 0, 0, 9750000},
        {LNB, 1, 0, 10600000},
        {LNB, 2, 0, 11700000},
        {DQ, 0, 0, 1},
        {DQ, 1, 0, 2},
        {DQ, 2, 0, 1},
        {DQ, 3, 0, 2}},
       {Words({11720000, 1000,  2, 36,       0x10000001, 5,        20, 0, 3, 0,
               0,        27500, 0, 10600000, 9750000,    11700000, 1,  2, 1, 2})},
       80,
       8},
  };
  // The bed starts once for all cases. Each case clears module 0's tune log and opens its own
  // handle.
  ASSERT_TRUE(StartTuners());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Module(0).tunes.clear();
    KsFilterHandle* f = OpenTuner(c.kind);
    ASSERT_NE(f, nullptr);
    // Sets follow START_CHANGES so that the check sends them as one request.
    ASSERT_EQ(Method(f, KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
    for (const NodeSet& s : c.sets) {
      ASSERT_EQ(Set(f, s).status, STATUS_SUCCESS) << s.id << " on node " << s.node;
    }
    ASSERT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
    // The count is asserted first so that the indexed comparisons below stay in range.
    ASSERT_EQ(Module(0).tunes.size(), c.tunes.size());
    for (size_t i = 0; i < c.tunes.size(); ++i) {
      EXPECT_EQ(Module(0).tunes[i].bytes, c.tunes[i]) << "tune " << i;
      EXPECT_EQ(Module(0).tunes[i].size, c.size);
      EXPECT_EQ(Module(0).tunes[i].kind, c.moduleKind);
    }
    // Nothing pending any more: the next check leaves the module alone.
    Module(0).tunes.clear();
    // With nothing pending, a second check sends nothing; COMMIT then still succeeds.
    EXPECT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
    EXPECT_TRUE(Module(0).tunes.empty());
    EXPECT_EQ(Method(f, KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
  }
}

// No START_CHANGES here: a single set of the multiplier still marks a change pending, so the check
// sends the values a fresh filter holds. DVB-T sends all kNotSet except the 1000 just set, DVB-C
// sends its 471250000 default frequency and zeros, and DVB-S sends 11540000 and the multiplier as
// set (0).
TEST_F(BdaTunerTest, DefaultsTuneAsTheyAre) {
  ASSERT_TRUE(StartTuners());
  struct Case {
    Kind kind;
    NodeSet set;  // a set that changes nothing the request carries
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {Kind::Dvbt,
       {&KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000},
       Words(
           {kNotSet, 1000, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet, kNotSet})},
      {Kind::Dvbc, {&KSPROPSETID_BdaFrequencyFilter, 5, 0, 1000}, Words({471250000, 0, 0, 0, 0, 0, 0, 0})},
      {Kind::Dvbs, {&KSPROPSETID_BdaFrequencyFilter, 5, 0, 0}, Words({11540000, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                      0,        0, 0, 0, 0, 0, 0, 1, 0, 3})},
  };
  // Each case clears the log first, so tunes[0] is the request this case produced.
  for (const Case& c : cases) {
    Module(0).tunes.clear();
    KsFilterHandle* f = OpenTuner(c.kind);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(Set(f, c.set).status, STATUS_SUCCESS);
    ASSERT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
    ASSERT_EQ(Module(0).tunes.size(), 1u);
    EXPECT_EQ(Module(0).tunes[0].bytes, c.bytes);
  }
}

// The first front end's register bytes start at 0x40 = 0xFF. The ATSC frequency set tunes at once,
// so the read and the write (F4) appear without any check.
TEST_F(BdaTunerTest, TheDecoderRegisterFollowsAtscAndDvbtTunes) {
  ASSERT_TRUE(StartTuners());
  FakeRegisters& r = *registers[0];
  r.bytes[0x40] = 0xFF;
  KsFilterHandle* atsc = OpenTuner(Kind::Atsc);
  ASSERT_EQ(Set(atsc, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 567000000}).status, STATUS_SUCCESS);
  EXPECT_EQ(r.log, (std::vector<std::string>{"R 0040", "W 0040=F4"}));
  // A failed read counts as 0.
  r.log.clear();
  // A nonzero readResult makes the fake's register read fail; the value written becomes 34.
  r.readResult = 24;
  KsFilterHandle* dvbt = OpenTuner(Kind::Dvbt);
  ASSERT_EQ(Set(dvbt, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 474000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Method(dvbt, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(r.log, (std::vector<std::string>{"R 0040", "W 0040=34"}));
  // Not after DVB-C or DVB-S, nor after a refused tune.
  r.log.clear();
  // Neither a DVB-C tune nor a DVB-T tune the module refuses (tuneResult 24) touches the register,
  // and the refused check reports kUnsuccessful.
  r.readResult = 0;
  KsFilterHandle* dvbc = OpenTuner(Kind::Dvbc);
  ASSERT_EQ(Set(dvbc, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 362000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Method(dvbc, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  fake_frontend::Fake().tuneResult = 24;
  ASSERT_EQ(Set(dvbt, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 474000}).status, STATUS_SUCCESS);
  EXPECT_EQ(Method(dvbt, KSMETHOD_BDA_CHECK_CHANGES), kUnsuccessful);
  EXPECT_TRUE(r.log.empty());
  // The refused check left nothing pending; a refused ATSC set stays pending.
  fake_frontend::Fake().tuneResult = 0;
  Module(0).tunes.clear();
  // After the refused check, the next check sends nothing: the failure cleared the pending flag.
  EXPECT_EQ(Method(dvbt, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_TRUE(Module(0).tunes.empty());
  fake_frontend::Fake().tuneResult = 24;
  // The refused ATSC set returns kUnsuccessful, yet the value stays pending. The module logs the
  // refused attempt as tunes[0], and the check then sends {600000000, 23}, tunes[1], with the
  // filter's modulation value 23.
  EXPECT_EQ(Set(atsc, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 600000000}).status, kUnsuccessful);
  fake_frontend::Fake().tuneResult = 0;
  ASSERT_EQ(Method(atsc, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  ASSERT_EQ(Module(0).tunes.size(), 2u);
  EXPECT_EQ(Module(0).tunes[1].bytes, Words({600000000, 23}));
}

// Front end 0 has the module and front end 1 has none. For each kind, ids 0 to 3 each call
// GetStatus once, in id order, with their own code and the filter's module kind; nothing is cached
// between reads. Id 4 answers 100 without a call, which is why only four calls are logged.
TEST_F(BdaTunerTest, SignalStatisticsAskTheModuleEveryTime) {
  FrontEndSetup noModule;
  noModule.caps = 0x4F;
  noModule.module = false;
  FrontEndSetup withModule;
  withModule.caps = 0x4F;
  ASSERT_TRUE(Start({withModule, noModule}, &MakeAllTuners));
  auto& fake = fake_frontend::Fake();
  fake.statusValues = {{kSignalStrength, 77}, {kSignalQuality, 93}, {kSignalPresent, 1}, {kSignalLocked, 1}};
  struct Row {
    Kind kind;
    uint32_t moduleKind;
  };
  for (Row row : {Row{Kind::Atsc, 1}, Row{Kind::AtscDc, 1}, Row{Kind::Dvbt, 2}, Row{Kind::Dvbc, 4},
                  Row{Kind::Dvbs, 8}}) {
    KsFilterHandle* f = OpenTuner(row.kind);
    ASSERT_NE(f, nullptr);
    Module(0).calls.clear();
    // Indexed by statistic id: strength, quality, present, locked from the fake, then the fixed
    // 100.
    const uint32_t expect[] = {77, 93, 1, 1, 100};
    for (ULONG id = 0; id < 5; ++id) {
      KsRequestResult r = GetValue(f, KSPROPSETID_BdaSignalStats, id, 0);
      ASSERT_EQ(r.status, STATUS_SUCCESS) << id;
      EXPECT_EQ(As<uint32_t>(r), expect[id]) << id;
    }
    const std::string k = " " + std::to_string(row.moduleKind);
    EXPECT_EQ(Module(0).calls, (std::vector<std::string>{"GetStatus 2" + k, "GetStatus 8" + k,
                                                         "GetStatus 1" + k, "GetStatus 4" + k}));
  }
  // A failing locked status fails only id 3's get.
  fake.statusResults[kSignalLocked] = 24;
  KsFilterHandle* f = OpenTuner(Kind::Dvbt);
  EXPECT_EQ(GetValue(f, KSPROPSETID_BdaSignalStats, 3, 0).status, kUnsuccessful);
  // The sample time needs no module.
  KsFilterHandle* lonely = OpenTuner(Kind::Dvbt, 1);
  ASSERT_NE(lonely, nullptr);
  KsRequestResult r = GetValue(lonely, KSPROPSETID_BdaSignalStats, 4, 0);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(r), 100u);
  EXPECT_EQ(GetValue(lonely, KSPROPSETID_BdaSignalStats, 0, 0).status, kUnsuccessful);
}

// Each block uses fresh sets on the first front end's filters, and each expectation holds the
// filter state the block before left.
TEST_F(BdaTunerTest, ValuesTheSetsRefuseOrReshape) {
  ASSERT_TRUE(StartTuners());
  const GUID& FF = KSPROPSETID_BdaFrequencyFilter;
  const GUID& DD = KSPROPSETID_BdaDigitalDemodulator;
  // ATSC modulation: only 64-QAM, 256-QAM and 8VSB.
  KsFilterHandle* atsc = OpenTuner(Kind::Atsc);
  // The refused modulation 1 leaves the stored value at 23.
  EXPECT_EQ(Set(atsc, {&DD, 0, 1, 1}).status, kUnsuccessful);
  EXPECT_EQ(As<uint32_t>(GetValue(atsc, DD, 0, 1)), 23u);
  for (uint32_t m : {3u, 11u, 23u}) {
    EXPECT_EQ(Set(atsc, {&DD, 0, 1, m}).status, STATUS_SUCCESS);
    EXPECT_EQ(As<uint32_t>(GetValue(atsc, DD, 0, 1)), m);
  }
  // DVB-S symbol rates in symbols per second become kilosymbols.
  KsFilterHandle* dvbs = OpenTuner(Kind::Dvbs);
  // The boundary is pinned: 1000000 is divided by 1000, while 999999 is kept as it was sent.
  ASSERT_EQ(Set(dvbs, {&DD, 5, 1, 1000000}).status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(GetValue(dvbs, DD, 5, 1)), 1000u);
  ASSERT_EQ(Set(dvbs, {&DD, 5, 1, 999999}).status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(GetValue(dvbs, DD, 5, 1)), 999999u);
  // Polarity 6 is "not set"; a range word of another kind is dropped.
  ASSERT_EQ(Set(dvbs, {&FF, 1, 0, 6}).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(dvbs, {&FF, 2, 0, 0xE0000000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Set(dvbs, {&FF, 2, 0, 0x30000000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Method(dvbs, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  ASSERT_EQ(Module(0).tunes.size(), 1u);
  // Overlays the request bytes on the DVB-S request struct so that fields are read by name, not by
  // word offset.
  DvbsTuneRequest sent{};
  std::memcpy(&sent, Module(0).tunes[0].bytes.data(), sizeof sent);
  EXPECT_EQ(sent.polarisation, kNotSet);
  EXPECT_EQ(sent.rangeWord, 0xE0000000u);
  EXPECT_EQ(sent.symbolRateKsps, 999999u);
  // A dropped range word alone changes nothing.
  Module(0).tunes.clear();
  // A dropped word marks nothing pending, so the check sends no tune.
  ASSERT_EQ(Set(dvbs, {&FF, 2, 0, 0x30000000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Method(dvbs, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_TRUE(Module(0).tunes.empty());
  // A multiplier of 0 becomes 1 when it divides, and stays 1.
  KsFilterHandle* dvbc = OpenTuner(Kind::Dvbc);
  // Reading the frequency divides by the multiplier: it answers the 471250000 default, and
  // afterwards the stored multiplier reads 1.
  ASSERT_EQ(Set(dvbc, {&FF, 5, 0, 0}).status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(GetValue(dvbc, FF, 0, 0)), 471250000u);
  EXPECT_EQ(As<uint32_t>(GetValue(dvbc, FF, 5, 0)), 1u);
  // Sets need the power record.
  CFrontEndPower* power = FrontEnd(0).power;
  FrontEnd(0).power = nullptr;
  EXPECT_EQ(Set(dvbc, {&FF, 0, 0, 1}).status, kUnsuccessful);
  EXPECT_EQ(Set(atsc, {&FF, 0, 0, 1}).status, kUnsuccessful);
  FrontEnd(0).power = power;
}

// The DVB-T frequency set on front end 1 is visible from the ATSC filter on front end 0, in Hz,
// while DVB-T reads back its own kHz value.
TEST_F(BdaTunerTest, TheLastDigitalFrequencyIsTheCards) {
  ASSERT_TRUE(StartTuners(2));
  KsFilterHandle* dvbt = OpenTuner(Kind::Dvbt, 1);
  KsFilterHandle* atsc = OpenTuner(Kind::Atsc, 0);
  ASSERT_NE(dvbt, nullptr);
  ASSERT_NE(atsc, nullptr);
  ASSERT_EQ(Set(dvbt, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 474000}).status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(GetValue(atsc, KSPROPSETID_BdaFrequencyFilter, 0, 0)), 474000000u);
  EXPECT_EQ(As<uint32_t>(GetValue(dvbt, KSPROPSETID_BdaFrequencyFilter, 0, 0)), 474000u);
}

// The fake's demodInfo entries answer the DVB-T demodulator gets, and demodulator id 1 has no
// entry, so it reads kNotSet. Each value a get reads lands in the request word that the matching
// set would fill. Demodulator ids 1 and 3 and frequency-filter id 4 stay kNotSet in the next tune.
TEST_F(BdaTunerTest, DvbtDemodulatorGetsReadTheModuleAndTheNextTuneSendsThat) {
  ASSERT_TRUE(StartTuners());
  auto& fake = fake_frontend::Fake();
  fake.demodInfo = {{5, {3}}, {6, {1}}, {7, {4}}, {8, {2}}, {9, {3}}, {10, {2}}};
  KsFilterHandle* f = OpenTuner(Kind::Dvbt);
  const std::pair<ULONG, uint32_t> reads[] = {{0, 3}, {2, 4}, {4, 2}, {6, 1}, {7, 3}, {8, 2}, {1, kNotSet}};
  for (auto [id, value] : reads) {
    KsRequestResult r = GetValue(f, KSPROPSETID_BdaDigitalDemodulator, id, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << id;
    EXPECT_EQ(As<uint32_t>(r), value) << id;
  }
  ASSERT_EQ(Set(f, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 474000}).status, STATUS_SUCCESS);
  ASSERT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  ASSERT_EQ(Module(0).tunes.size(), 1u);
  EXPECT_EQ(Module(0).tunes[0].bytes, Words({474000000, 1000, kNotSet, 3, kNotSet, 4, kNotSet, 2, 1, 3, 2}));
  // Failing the fake's entry 7 fails demodulator id 2's get, the one that read 4.
  fake.demodInfoResults[7] = 24;
  EXPECT_EQ(GetValue(f, KSPROPSETID_BdaDigitalDemodulator, 2, 1).status, kUnsuccessful);
  // Automatic demodulation: start and stop answer without data.
  const ULONG extra[2] = {1, 0};
  for (ULONG id : {0u, 1u}) {
    EXPECT_EQ(f->Property(KSPROPSETID_BdaAutodemodulate, id, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                          {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 0)
                  .status,
              STATUS_SUCCESS);
  }
}

// Stores 2 under DiSEqC id 3 and reads it back. A send then carries it in the module record's
// first word. The message bytes follow, each truncated to 8 bits (0x1F3 gives F3) with room for 8,
// and the length sits at offset 12. Length 9 is refused, and length 0 copies no bytes even though
// 0xAA was given.
TEST_F(BdaTunerTest, DiseqcCommandsReachTheModuleInTheirLayout) {
  ASSERT_TRUE(StartTuners());
  KsFilterHandle* f = OpenTuner(Kind::Dvbs);
  ASSERT_EQ(Set(f, {&KSPROPSETID_BdaDiseqCommand, 3, 0, 2}).status, STATUS_SUCCESS);
  EXPECT_EQ(As<uint32_t>(GetValue(f, KSPROPSETID_BdaDiseqCommand, 3, 0)), 2u);
  // Builds the 36-byte set record: a length word and eight byte-sized words, zero where not given.
  auto send = [&](uint32_t length, std::vector<uint32_t> bytes) {
    std::vector<uint32_t> words(9, 0);
    words[0] = length;
    for (size_t i = 0; i < bytes.size(); ++i) words[1 + i] = bytes[i];
    const ULONG extra[2] = {0, 0};
    return f->Property(KSPROPSETID_BdaDiseqCommand, 4, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                       {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 36,
                       {reinterpret_cast<const uint8_t*>(words.data()), 36});
  };
  ASSERT_EQ(send(4, {0xE0, 0x10, 0x38, 0x1F3}).status, STATUS_SUCCESS);
  EXPECT_EQ(send(9, {}).status, kUnsuccessful);
  ASSERT_EQ(send(0, {0xAA}).status, STATUS_SUCCESS);
  ASSERT_EQ(Module(0).properties.size(), 2u);
  // Id 15 is the module property the DiSEqC send arrives as.
  EXPECT_EQ(Module(0).properties[0].id, 15u);
  EXPECT_EQ(Module(0).properties[0].bytes,
            (std::vector<uint8_t>{2, 0, 0, 0, 0xE0, 0x10, 0x38, 0xF3, 0, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(Module(0).properties[1].bytes,
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Neither send nor the stored values mark changes pending.
  EXPECT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_TRUE(Module(0).tunes.empty());
  // The reply is a fixed record; the module is not asked.
  const ULONG extra[2] = {0, 0};
  // The property count from before the reply get; equal counts after it show the reply did not
  // reach the module.
  const size_t properties = Module(0).properties.size();
  KsRequestResult reply =
      f->Property(KSPROPSETID_BdaDiseqCommand, 5, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                  {reinterpret_cast<const uint8_t*>(extra), sizeof extra}, 40);
  ASSERT_EQ(reply.status, STATUS_SUCCESS);
  ASSERT_EQ(reply.information, 40u);
  // The fixed reply record as the filter returns it, 40 bytes.
  const uint32_t expected[10] = {8, 0, 0, 17, 34, 51, 68, 85, 102, 119};
  EXPECT_EQ(std::memcmp(reply.bytes.data(), expected, sizeof expected), 0);
  EXPECT_EQ(Module(0).properties.size(), properties);
}

// The ATSC digital-cable filter reports 3 nodes, and the third (index 2) is the QAM demodulator
// the modulation set addresses. It reports 5 connections. Node 3 is out of range, so a get on it
// fails.
TEST_F(BdaTunerTest, TopologyReadsBack) {
  ASSERT_TRUE(StartTuners());
  KsFilterHandle* f = OpenTuner(Kind::AtscDc);
  ASSERT_NE(f, nullptr);
  KsRequestResult r =
      f->Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET, {}, 256);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  KSMULTIPLE_ITEM head{};
  std::memcpy(&head, r.bytes.data(), sizeof head);
  ASSERT_EQ(head.Count, 3u);
  GUID node2{};
  std::memcpy(&node2, r.bytes.data() + sizeof head + 2 * sizeof(GUID), sizeof node2);
  EXPECT_EQ(node2, KSNODE_BDA_QAM_DEMODULATOR);
  r = f->Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET, {}, 256);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  std::memcpy(&head, r.bytes.data(), sizeof head);
  EXPECT_EQ(head.Count, 5u);
  // A node the filter does not have.
  EXPECT_NE(GetValue(f, KSPROPSETID_BdaDigitalDemodulator, 0, 3).status, STATUS_SUCCESS);
}

// The request's extra data is the pin id {1, 0} (the output pin), a KSMULTIPLE_ITEM header and one
// KSDATARANGE. A zero-length get asks for the size and gets BUFFER_OVERFLOW with 64. Any other
// length, larger ones included, is too small, and 64 copies the caller's range back unchanged,
// SampleSize 4242 included.
TEST_F(BdaTunerTest, TheOutputPinIntersectionCopiesTheCallersRange) {
  ASSERT_TRUE(StartTuners());
  KsFilterHandle* f = OpenTuner(Kind::Dvbt);
  KSDATARANGE range{};
  range.FormatSize = sizeof range;
  range.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT;
  range.Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT;
  range.SampleSize = 4242;
  std::vector<uint8_t> extra(8 + sizeof(KSMULTIPLE_ITEM) + sizeof range);
  const ULONG pin[2] = {1, 0};
  const KSMULTIPLE_ITEM head{ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof range), 1};
  std::memcpy(extra.data(), pin, 8);
  std::memcpy(extra.data() + 8, &head, sizeof head);
  std::memcpy(extra.data() + 8 + sizeof head, &range, sizeof range);
  auto intersect = [&](ULONG length) {
    return f->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, extra, length);
  };
  KsRequestResult r = intersect(0);
  EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.information, 64u);
  // Room for exactly one range, not less and not more.
  for (ULONG length : {32u, 63u, 65u, 100u})
    EXPECT_EQ(intersect(length).status, STATUS_BUFFER_TOO_SMALL) << length;
  r = intersect(64);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 64u);
  EXPECT_EQ(std::memcmp(r.bytes.data(), &range, sizeof range), 0);
}

// With the power record gone, the check and both DiSEqC gets fail. The set at the start made a
// change pending.
TEST_F(BdaTunerTest, FiltersWithoutTheirStateOrPowerRefuse) {
  ASSERT_TRUE(StartTuners());
  KsFilterHandle* f = OpenTuner(Kind::Dvbs);
  ASSERT_EQ(Set(f, {&KSPROPSETID_BdaFrequencyFilter, 0, 0, 12000000}).status, STATUS_SUCCESS);
  CFrontEndPower* power = FrontEnd(0).power;
  FrontEnd(0).power = nullptr;
  EXPECT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), kUnsuccessful);
  EXPECT_EQ(GetValue(f, KSPROPSETID_BdaDiseqCommand, 0, 0).status, kUnsuccessful);
  const ULONG node0[2] = {0, 0};
  EXPECT_EQ(f->Property(KSPROPSETID_BdaDiseqCommand, 5, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                        {reinterpret_cast<const uint8_t*>(node0), sizeof node0}, 40)
                .status,
            kUnsuccessful);
  FrontEnd(0).power = power;
  // The failed check cleared the pending flag.
  EXPECT_EQ(Method(f, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_TRUE(Module(0).tunes.empty());
  // The change-state read needs an output, and never writes past a short one.
  EXPECT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, 0).status, kUnsuccessful);
  EXPECT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, 2).status,
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(f->Method(KSMETHODSETID_BdaChangeSync, 3, KSMETHOD_TYPE_READ, {}, 4).status, STATUS_SUCCESS);
}

}  // namespace
