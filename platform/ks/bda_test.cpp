// BDA: node requests on a template filter, and the change set of BDA and
// plain filters.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

class BdaTest : public KsTest {
 protected:
  // Each test loads and starts the test minidriver afresh, clearing the log first so that only
  // this test's calls are in it.
  void SetUp() override {
    KsTest::SetUp();
    ResetLog();
    bed_ = std::make_unique<KsTestbed>();
    ASSERT_EQ(bed_->Load(&DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(bed_->Start(), STATUS_SUCCESS);
    client_ = std::make_unique<KsClient>();
  }
  void TearDown() override {
    // Teardown runs in reverse order of creation: the client and its scratch buffers go before the
    // testbed.
    client_.reset();
    bed_.reset();
    KsTest::TearDown();
  }

  // Reads the BDA change state through the change-sync method set, giving the method a four-byte
  // output that holds the state as a ULONG.
  static ULONG ChangeState(KsFilterHandle& f) {
    KsRequestResult r =
        f.Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_GET_CHANGE_STATE, KSMETHOD_TYPE_SEND, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ULONG v = 0xFF;
    std::memcpy(&v, r.bytes.data(), 4);
    return v;
  }
  // Sends a change-sync method with no output buffer and returns only its status.
  static NTSTATUS Call(KsFilterHandle& f, ULONG id) {
    return f.Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND).status;
  }

  std::unique_ptr<KsTestbed> bed_;
  std::unique_ptr<KsClient> client_;
};

TEST_F(BdaTest, NodeRequestsReachTheirNodes) {
  auto tuner = client_->OpenFilter(client_->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)[0]);
  ASSERT_NE(tuner, nullptr);
  // The eight bytes after the property identifier name the node: node ID 0 and a reserved zero.
  ULONG node0[2] = {0, 0};
  KsRequestResult frequency =
      tuner->Property(KSPROPSETID_BdaFrequencyFilter, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                      {reinterpret_cast<uint8_t*>(node0), 8}, 4);
  EXPECT_EQ(frequency.status, STATUS_SUCCESS);
  ULONG node1[2] = {1, 0};
  KsRequestResult strength =
      tuner->Property(KSPROPSETID_BdaSignalStats, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                      {reinterpret_cast<uint8_t*>(node1), 8}, 4);
  ASSERT_EQ(strength.status, STATUS_SUCCESS);
  ULONG value;
  std::memcpy(&value, strength.bytes.data(), 4);
  // The signal-stats node answers with the value the test minidriver reports for it.
  EXPECT_EQ(value, 42u);
  // The demodulator's set is not the tuner node's.
  EXPECT_EQ(tuner
                ->Property(KSPROPSETID_BdaSignalStats, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                           {reinterpret_cast<uint8_t*>(node0), 8}, 4)
                .status,
            STATUS_PROPSET_NOT_FOUND);
}

TEST_F(BdaTest, ChangeStateIsKeptUntilCommitted) {
  auto tuner = client_->OpenFilter(client_->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)[0]);
  ASSERT_NE(tuner, nullptr);
  EXPECT_EQ(ChangeState(*tuner), ULONG(BDA_CHANGES_COMPLETE));
  EXPECT_EQ(Call(*tuner, KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
  // The test method set has the driver create a topology, which makes the change set pending.
  ASSERT_EQ(tuner->Method(KSMETHODSETID_Test, kCreateTopology, KSMETHOD_TYPE_SEND).status, STATUS_SUCCESS);
  EXPECT_EQ(ChangeState(*tuner), ULONG(BDA_CHANGES_PENDING));
  EXPECT_EQ(Call(*tuner, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(ChangeState(*tuner), ULONG(BDA_CHANGES_PENDING));  // checking keeps them
  EXPECT_EQ(Call(*tuner, KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(ChangeState(*tuner), ULONG(BDA_CHANGES_COMPLETE));
  // A new start discards what was not committed.
  ASSERT_EQ(tuner->Method(KSMETHODSETID_Test, kCreateTopology, KSMETHOD_TYPE_SEND).status, STATUS_SUCCESS);
  EXPECT_EQ(Call(*tuner, KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(ChangeState(*tuner), ULONG(BDA_CHANGES_COMPLETE));
  // Get change state with no room for the answer.
  EXPECT_EQ(
      tuner->Method(KSMETHODSETID_BdaChangeSync, KSMETHOD_BDA_GET_CHANGE_STATE, KSMETHOD_TYPE_SEND).status,
      STATUS_UNSUCCESSFUL);
}

TEST_F(BdaTest, AFilterWithoutBdaInitFilterKeepsAChangeStateToo) {
  // This filter comes from a factory without a BDA template (BdaInitFilter on it fails in the last
  // test), yet change-sync requests still succeed on it.
  auto plain = client_->OpenFilter(client_->Interfaces(KSCATEGORY_TVTUNER)[0]);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Call(*plain, KSMETHOD_BDA_START_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(Call(*plain, KSMETHOD_BDA_CHECK_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(Call(*plain, KSMETHOD_BDA_COMMIT_CHANGES), STATUS_SUCCESS);
  EXPECT_EQ(ChangeState(*plain), ULONG(BDA_CHANGES_COMPLETE));
}

TEST_F(BdaTest, TopologiesOutsideTheTemplateAreRefused) {
  auto tuner = client_->OpenFilter(client_->Interfaces(KSCATEGORY_BDA_NETWORK_TUNER)[0]);
  ASSERT_NE(tuner, nullptr);
  // The kernel filter object lets the test call the BDA library directly, without an IRP.
  auto* filter = static_cast<PKSFILTER>(tuner->KernelObject());
  // Input 1 to output 0 is not among the tuner template's pairings, while 0 to 1 is.
  EXPECT_EQ(BdaCreateTopology(filter, 1, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BdaCreateTopology(filter, 0, 1), STATUS_SUCCESS);
  auto plain = client_->OpenFilter(client_->Interfaces(KSCATEGORY_TVTUNER)[0]);
  // A filter never bound to a template refuses any topology, and BdaInitFilter without a template
  // has nothing to fall back on.
  EXPECT_EQ(BdaCreateTopology(static_cast<PKSFILTER>(plain->KernelObject()), 0, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BdaInitFilter(static_cast<PKSFILTER>(plain->KernelObject()), nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
