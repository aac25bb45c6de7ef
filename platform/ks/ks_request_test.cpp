// Property, method and event requests: the size rules case by case, nodes,
// set support, events from enable to close (two client threads at once too),
// and the caller's identity.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/testing/test_helpers.h"
#include "platform/ks/client.h"
#include "platform/ks/ks_size_rules.h"
#include "platform/ks/ksmedia.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"

namespace {

using namespace ks_test_driver;

// Copies n raw bytes from p into a vector, to build request tails and data to send.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// The byte image of any object. It is used for ULONG pairs and structs sent after a request
// header.
template <class T>
std::vector<uint8_t> Bytes(const T& value) {
  return Bytes(&value, sizeof value);
}

// Reads the ULONG at byte `at` of the answer. It returns 0 when the answer is shorter than at + 4
// bytes, so a short reply reads as zero and never past its end.
ULONG U32(const KsRequestResult& r, size_t at = 0) {
  ULONG v = 0;
  if (r.bytes.size() >= at + 4) std::memcpy(&v, r.bytes.data() + at, 4);
  return v;
}

// Each test gets a freshly loaded and started test driver, a client whose requests handlers see as
// unprivileged, and the single video filter opened through that client.
class KsRequestTest : public KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    // Tests compare TheLog() counters with absolute numbers, so the log is reset before the driver
    // loads.
    ResetLog();
    bed_ = std::make_unique<KsTestbed>();
    ASSERT_EQ(bed_->Load(&DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(bed_->Start(), STATUS_SUCCESS);
    client_ = std::make_unique<KsClient>("tool", false);
    auto links = client_->Interfaces(KSCATEGORY_VIDEO);
    ASSERT_EQ(links.size(), 1u);
    filter_ = client_->OpenFilter(links[0]);
    ASSERT_NE(filter_, nullptr);
  }
  // Tears down in the reverse order of setup (filter handle, client, testbed) before the base
  // fixture's own teardown.
  void TearDown() override {
    filter_.reset();
    client_.reset();
    bed_.reset();
    KsTest::TearDown();
  }

  std::unique_ptr<KsTestbed> bed_;
  std::unique_ptr<KsClient> client_;
  std::unique_ptr<KsFilterHandle> filter_;
};

// One row of the size table: the item, the request flags, the bytes sent, the output length, and
// the expected status and Information.
struct SizeCase {
  const char* what;
  ULONG id;
  ULONG flags;
  ULONG requestLength;  // bytes of the request sent (header and what follows)
  // Output length in bytes. For a set, this buffer is also the data being sent.
  ULONG dataLength;
  NTSTATUS status;
  ULONG_PTR information;
};

// Each row sends a raw property request and checks it against the size rules. For example, "get,
// size query" asks the 8-byte echo item with 0 output bytes. It gets STATUS_BUFFER_OVERFLOW with
// Information 8, the item's MinData, and no handler call.
TEST_F(KsRequestTest, SizeRulesCaseByCase) {
  const ULONG get = KSPROPERTY_TYPE_GET, set = KSPROPERTY_TYPE_SET, basic = KSPROPERTY_TYPE_BASICSUPPORT;
  const SizeCase cases[] = {
      {"get", kEcho, get, 24, 8, STATUS_SUCCESS, 8},
      {"get, larger data: Information stays MinData", kEcho, get, 24, 12, STATUS_SUCCESS, 8},
      {"get, size query", kEcho, get, 24, 0, STATUS_BUFFER_OVERFLOW, 8},
      {"get, short data", kEcho, get, 24, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"set", kEcho, set, 24, 8, STATUS_SUCCESS, 8},
      {"set, short data", kEcho, set, 24, 7, STATUS_BUFFER_TOO_SMALL, 0},
      {"set, no data", kEcho, set, 24, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"short request", kEcho, get, 20, 8, STATUS_BUFFER_TOO_SMALL, 0},
      {"request below MinProperty", kLongRequest, get, 24, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"request at MinProperty", kLongRequest, get, 32, 4, STATUS_SUCCESS, 4},
      {"get of a set-only item", kSetOnly, get, 24, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"set of a get-only item", kWithSupport, set, 24, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"unknown id", 77, get, 24, 8, STATUS_NOT_FOUND, 0},
      {"support handler, no data: no MinData check", kWithSupport, basic, 24, 0, STATUS_BUFFER_TOO_SMALL, 4},
      {"support handler", kWithSupport, basic, 24, 4, STATUS_SUCCESS, 4},
      {"default values reach the support handler", kWithSupport, KSPROPERTY_TYPE_DEFAULTVALUES, 24, 4,
       STATUS_SUCCESS, 4},
      {"basic support without handler: description", kEcho, basic, 24, 40, STATUS_SUCCESS, 40},
      {"basic support without handler: access flags", kEcho, basic, 24, 4, STATUS_SUCCESS, 4},
      {"basic support without handler: size query", kEcho, basic, 24, 0, STATUS_BUFFER_OVERFLOW, 40},
      {"default values without handler", kEcho, KSPROPERTY_TYPE_DEFAULTVALUES, 24, 8, STATUS_NOT_FOUND, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> request(c.requestLength, 0);
    KSPROPERTY head{KSPROPSETID_Test, c.id, c.flags};
    // Copies at most the 24-byte KSPROPERTY head, so the 20-byte row sends a truncated header.
    std::memcpy(request.data(), &head, std::min<size_t>(sizeof head, request.size()));
    // Requests of 28 bytes or more carry the ULONG 41 right after the header. The kLongRequest row
    // at 32 bytes expects 42 back.
    if (c.requestLength >= 28) {
      ULONG value = 41;
      std::memcpy(request.data() + 24, &value, 4);
    }
    // Data is filled with 0x11. The last successful echo set leaves this pattern behind, which is
    // checked after the loop.
    std::vector<uint8_t> data(c.dataLength, 0x11);
    KsRequestResult r = filter_->PropertyRaw(request, c.dataLength, data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    if (c.id == kLongRequest && r.status == STATUS_SUCCESS) {
      EXPECT_EQ(U32(r), 42u);
    }
    // Rows that reach the support handler through basic support or default values and succeed must
    // answer kSupportAnswer.
    if (c.id == kWithSupport && c.flags != get && r.status == STATUS_SUCCESS) {
      EXPECT_EQ(U32(r), kSupportAnswer);
    }
  }
  // Three rows reach the support handler. The zero-length basic support row has no MinData check,
  // so the handler runs and answers BUFFER_TOO_SMALL itself. The others are the 4-byte basic
  // support row and the default values row.
  EXPECT_EQ(TheLog().supportCalls, 3);

  // What the echo item kept, and the access flags kernel streaming answered.
  KsRequestResult echoed = filter_->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_GET, {}, 8);
  // The short sets failed before any handler ran, so the 8-byte set of 0x11 is what echo still
  // holds.
  EXPECT_EQ(echoed.bytes, std::vector<uint8_t>(8, 0x11));
  KsRequestResult flags = filter_->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_BASICSUPPORT, {}, 4);
  // Echo has no support handler. With 4 output bytes, kernel streaming answers just the access
  // flags.
  EXPECT_EQ(U32(flags), KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  // KSPROPSETID_TestNode exists only on nodes, so at filter level it is an unknown set.
  KsRequestResult unknownSet = filter_->Property(KSPROPSETID_TestNode, 0, KSPROPERTY_TYPE_GET, {}, 4);
  EXPECT_EQ(unknownSet.status, STATUS_PROPSET_NOT_FOUND);
}

// Set support with GUID_NULL is checked three ways: a size query, an output too short for the
// list, and the full list of five GUIDs in order.
TEST_F(KsRequestTest, SetSupportListsEverySetEmptyOnesToo) {
  KsRequestResult size = filter_->Property(GUID_NULL, 0, KSPROPERTY_TYPE_SETSUPPORT, {}, 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  // Three of the driver's, then kernel streaming's pin and topology sets.
  ASSERT_EQ(size.information, 5 * sizeof(GUID));
  // 16 bytes hold one GUID, below the 80 the list needs.
  EXPECT_EQ(filter_->Property(GUID_NULL, 0, KSPROPERTY_TYPE_SETSUPPORT, {}, 16).status,
            STATUS_BUFFER_TOO_SMALL);
  KsRequestResult list = filter_->Property(GUID_NULL, 0, KSPROPERTY_TYPE_SETSUPPORT, {}, 80);
  ASSERT_EQ(list.status, STATUS_SUCCESS);
  std::vector<GUID> sets(5);
  // 80 bytes is 5 * sizeof(GUID), the Information from the size query.
  std::memcpy(sets.data(), list.bytes.data(), 80);
  EXPECT_TRUE(sets[0] == KSPROPSETID_Test);
  EXPECT_TRUE(sets[1] == KSPROPSETID_TestEmpty);
  EXPECT_TRUE(sets[2] == KSPROPSETID_TestControl);
  EXPECT_TRUE(sets[3] == KSPROPSETID_Pin);
  EXPECT_TRUE(sets[4] == KSPROPSETID_Topology);
  // A named set with no items still answers success, because it is one of the listed sets. The
  // node-only set does not.
  EXPECT_EQ(filter_->Property(KSPROPSETID_TestEmpty, 0, KSPROPERTY_TYPE_SETSUPPORT).status, STATUS_SUCCESS);
  EXPECT_EQ(filter_->Property(KSPROPSETID_TestNode, 0, KSPROPERTY_TYPE_SETSUPPORT).status,
            STATUS_PROPSET_NOT_FOUND);
}

// Node requests append NodeId and a reserved ULONG. Those 8 bytes after the 24-byte KSPROPERTY
// reach the 32 bytes a node request needs.
TEST_F(KsRequestTest, NodeRequestsReachTheirNodes) {
  for (ULONG node : {0u, 1u}) {
    ULONG extra[2] = {node, 0};
    KsRequestResult r = filter_->Property(KSPROPSETID_TestNode, 0,
                                          KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, Bytes(extra), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(U32(r), kNodeValue[node]);
  }
  // Node id 2 is past the topology's two nodes, whose count is checked at the end.
  ULONG missing[2] = {2, 0};
  EXPECT_EQ(filter_
                ->Property(KSPROPSETID_TestNode, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                           Bytes(missing), 4)
                .status,
            STATUS_NOT_FOUND);
  // A node request without its node id is short.
  EXPECT_EQ(filter_->Property(KSPROPSETID_TestNode, 0, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, {}, 4)
                .status,
            STATUS_BUFFER_TOO_SMALL);
  // The nodes' sets are not the filter's.
  ULONG node0[2] = {0, 0};
  // Node 0 exists, but the echo item's set belongs to the filter, not to the node.
  EXPECT_EQ(
      filter_
          ->Property(KSPROPSETID_Test, kEcho, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, Bytes(node0), 8)
          .status,
      STATUS_PROPSET_NOT_FOUND);
  // The answer is a KSMULTIPLE_ITEM followed by the node GUIDs. Its Count field at byte 4 gives
  // the number of nodes.
  KsRequestResult nodes = filter_->Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES,
                                            KSPROPERTY_TYPE_GET, {}, 8 + 2 * sizeof(GUID));
  ASSERT_EQ(nodes.status, STATUS_SUCCESS);
  EXPECT_EQ(U32(nodes, 4), 2u);
}

// The read method sizes like a property get (size query, Information = MinData). The write method
// checks its data like a set.
TEST_F(KsRequestTest, MethodsFollowTheSameRules) {
  KsRequestResult read = filter_->Method(KSMETHODSETID_Test, kReadMethod, KSMETHOD_TYPE_SEND, {}, 4);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 4u);
  EXPECT_EQ(U32(read), kReadMethodAnswer);
  KsRequestResult query = filter_->Method(KSMETHODSETID_Test, kReadMethod, KSMETHOD_TYPE_SEND, {}, 0);
  EXPECT_EQ(query.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.information, 4u);
  ULONG value = 9;
  EXPECT_EQ(filter_->Method(KSMETHODSETID_Test, kWriteMethod, KSMETHOD_TYPE_SEND, {}, 4, Bytes(value)).status,
            STATUS_SUCCESS);
  // 2 bytes of data are too short for the write method, which succeeded with 4.
  EXPECT_EQ(filter_->Method(KSMETHODSETID_Test, kWriteMethod, KSMETHOD_TYPE_SEND, {}, 2).status,
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(filter_->Method(KSMETHODSETID_Test, 9, KSMETHOD_TYPE_SEND, {}, 4).status, STATUS_NOT_FOUND);
  // A property set GUID sent as a method set is not among the method sets.
  EXPECT_EQ(filter_->Method(KSPROPSETID_Test, 0, KSMETHOD_TYPE_SEND, {}, 4).status, STATUS_PROPSET_NOT_FOUND);
}

TEST_F(KsRequestTest, EventsCountFromEnableToClose) {
  // Makes the driver raise event `id` by setting kGenerateEvent to it.
  auto raise = [&](ULONG id) {
    ASSERT_EQ(
        filter_->Property(KSPROPSETID_TestControl, kGenerateEvent, KSPROPERTY_TYPE_SET, {}, 4, Bytes(id))
            .status,
        STATUS_SUCCESS);
  };
  NTSTATUS status;
  auto plain = filter_->EnableEvent(KSEVENTSETID_Test, kEventPlain, &status);
  ASSERT_NE(plain, nullptr) << std::hex << status;
  raise(kEventPlain);
  raise(kEventPlain);
  // Nothing is enabled for this event yet, so this raise counts nowhere. `own` below counts only
  // the raise after its enable.
  raise(kEventOwnHandlers);  // nobody enabled it yet
  EXPECT_EQ(plain->Count(), 2u);

  // The item asks for 8 bytes after the KSEVENTDATA.
  EXPECT_EQ(filter_->EnableEvent(KSEVENTSETID_Test, kEventOwnHandlers, &status), nullptr);
  EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
  uint8_t extra[8] = {};
  auto own = filter_->EnableEvent(KSEVENTSETID_Test, kEventOwnHandlers, &status, extra);
  ASSERT_NE(own, nullptr) << std::hex << status;
  // Event id 5 is not in the test event set.
  EXPECT_EQ(filter_->EnableEvent(KSEVENTSETID_Test, 5, &status), nullptr);
  EXPECT_EQ(status, STATUS_NOT_FOUND);

  raise(kEventOwnHandlers);
  raise(kEventPlain);
  EXPECT_EQ(plain->Count(), 3u);
  EXPECT_EQ(own->Count(), 1u);
  EXPECT_EQ(plain->Disable(), STATUS_SUCCESS);
  // Raises after Disable no longer count.
  raise(kEventPlain);
  EXPECT_EQ(plain->Count(), 3u);
  // Closing the filter disables what is still enabled, through the item's
  // remove handler.
  EXPECT_EQ(TheLog().removeHandlerCalls, 0);
  // Close still disables `own` through its remove handler. Its count stays at 1.
  filter_->Close();
  EXPECT_EQ(TheLog().removeHandlerCalls, 1);
  EXPECT_EQ(own->Count(), 1u);
}

// As on the platform: the add handler runs at PASSIVE_LEVEL with no lock
// held (it links the entry under the list's lock itself), the remove handler
// with the event list's spin lock held, so at DISPATCH_LEVEL; one that waits
// there is a verifier error.
TEST_F(KsRequestTest, RemoveHandlersRunUnderTheEventListsSpinLock) {
  NTSTATUS status;
  uint8_t extra[8] = {};
  auto own = filter_->EnableEvent(KSEVENTSETID_Test, kEventOwnHandlers, &status, extra);
  ASSERT_NE(own, nullptr) << std::hex << status;
  EXPECT_EQ(TheLog().addHandlerIrql, PASSIVE_LEVEL);
  EXPECT_EQ(own->Disable(), STATUS_SUCCESS);
  EXPECT_EQ(TheLog().removeHandlerIrql, DISPATCH_LEVEL);
  EXPECT_EQ(TheLog().removeHandlerCalls, 1);
  // Closing with the event enabled: the purge calls it the same way.
  own = filter_->EnableEvent(KSEVENTSETID_Test, kEventOwnHandlers, &status, extra);
  ASSERT_NE(own, nullptr);
  // Clears the recorded IRQL, so the check after Close shows that the purge path itself ran the
  // handler at DISPATCH_LEVEL.
  TheLog().removeHandlerIrql = PASSIVE_LEVEL;
  filter_->Close();
  EXPECT_EQ(TheLog().removeHandlerIrql, DISPATCH_LEVEL);
  EXPECT_EQ(TheLog().removeHandlerCalls, 2);
}

// Two client threads enable and disable events on one filter at once, their
// requests overlapping as on two processors: every event counts its raises
// while enabled, and nothing is left enabled or listed afterwards.
TEST_F(KsRequestTest, TwoThreadsEnablingAndDisablingAtOnceKeepTheListsWhole) {
  // Per-thread record: the event this thread toggles and what its loop observed.
  struct Client {
    KsFilterHandle* filter;
    ULONG id;
    int raisedWhileEnabled = 0;
    int counted = 0;
  } clients[2] = {{filter_.get(), kEventPlain}, {filter_.get(), kEventOwnHandlers}};
  // Ten rounds per thread. Each round enables a fresh event, raises it once, adds its count and
  // disables it, so each round should count exactly 1.
  auto loop = [](PVOID context) {
    auto* c = static_cast<Client*>(context);
    for (int i = 0; i < 10; ++i) {
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      uint8_t extra[8] = {};
      auto event = c->filter->EnableEvent(KSEVENTSETID_Test, c->id, &status, extra);
      // A failed enable skips the round, which then shows as raisedWhileEnabled below 10.
      if (event == nullptr) continue;
      c->filter->Property(KSPROPSETID_TestControl, kGenerateEvent, KSPROPERTY_TYPE_SET, {}, 4, Bytes(c->id));
      ++c->raisedWhileEnabled;
      c->counted += int(event->Count());
      event->Disable();
    }
  };
  // Both threads start before either is joined, so their enable and disable requests overlap.
  PKTHREAD threads[2] = {kernel_test::StartThread(loop, &clients[0]),
                         kernel_test::StartThread(loop, &clients[1])};
  for (PKTHREAD t : threads) kernel_test::Join(t);
  for (const Client& c : clients) {
    EXPECT_EQ(c.raisedWhileEnabled, 10);
    EXPECT_EQ(c.counted, 10);
  }
  // Only the kEventOwnHandlers thread's ten disables call a remove handler; kEventPlain's disables
  // leave this counter untouched, as the previous test showed.
  EXPECT_EQ(TheLog().removeHandlerCalls, 10);
  EXPECT_EQ(KsLiveObjectCount().events, 0u);
}

TEST_F(KsRequestTest, HandlersSeeTheCallersProcessAndPrivilege) {
  struct Caller {
    uint64_t process;
    ULONG mode;
    ULONG privileged;
  };
  // kCaller answers 16 bytes: the caller's process id, its processor mode and a privilege flag.
  auto ask = [](KsFilterHandle& f) {
    KsRequestResult r = f.Property(KSPROPSETID_TestControl, kCaller, KSPROPERTY_TYPE_GET, {}, 16);
    Caller c{};
    std::memcpy(&c, r.bytes.data(), sizeof c);
    return c;
  };
  Caller user = ask(*filter_);
  EXPECT_EQ(user.process, reinterpret_cast<uint64_t>(PsGetProcessId(client_->Process().Process())));
  EXPECT_EQ(user.mode, ULONG(UserMode));
  EXPECT_EQ(user.privileged, 0u);

  // A client created with true shows up in the handler as privileged and as a different process.
  KsClient admin("admin tool", true);
  auto adminFilter = admin.OpenFilter(admin.Interfaces(KSCATEGORY_VIDEO)[0]);
  ASSERT_NE(adminFilter, nullptr);
  Caller privileged = ask(*adminFilter);
  EXPECT_EQ(privileged.privileged, 1u);
  EXPECT_NE(privileged.process, user.process);
}

TEST_F(KsRequestTest, PinFactoriesAnswerFromTheDescriptor) {
  auto loop = client_->OpenFilter(client_->Interfaces(ks_test_driver::KSCATEGORY_TestLoopback)[0]);
  ASSERT_NE(loop, nullptr);
  KsRequestResult types = loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, {}, 4);
  EXPECT_EQ(U32(types), 2u);
  // Pin id and a reserved ULONG after the KSPROPERTY form the pin-addressed request.
  ULONG pin[2] = {kSourcePin, 0};
  KsRequestResult flow =
      loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, Bytes(pin), 4);
  EXPECT_EQ(U32(flow), ULONG(KSPIN_DATAFLOW_OUT));
  // Pin id 7 is past the filter's two pin factories.
  ULONG bad[2] = {7, 0};
  EXPECT_EQ(
      loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET, Bytes(bad), 4).status,
      STATUS_INVALID_PARAMETER);

  // Intersection without a handler of its own: the pin's range, the
  // caller's GUID where the range has a wildcard.
  struct {
    ULONG pinId[2];
    KSMULTIPLE_ITEM list;
    KSDATARANGE range;
  } request{{kSinkPin, 0},
            {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE), 1},
            {.FormatSize = sizeof(KSDATARANGE), .MajorFormat = KSDATAFORMAT_TYPE_STREAM}};
  // A size query for the intersection answers with Information = sizeof(KSDATAFORMAT).
  KsRequestResult size = loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                                        Bytes(request), 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size.information, sizeof(KSDATAFORMAT));
  KsRequestResult match = loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION,
                                         KSPROPERTY_TYPE_GET, Bytes(request), sizeof(KSDATAFORMAT));
  ASSERT_EQ(match.status, STATUS_SUCCESS);
  KSDATAFORMAT format;
  std::memcpy(&format, match.bytes.data(), sizeof format);
  EXPECT_TRUE(format.SubFormat == KSDATAFORMAT_SUBTYPE_NONE);
  // With a video major format, the request no longer matches the stream pin's range.
  request.range.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  EXPECT_EQ(loop->Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                           Bytes(request), 64)
                .status,
            STATUS_NO_MATCH);
}

// The pure size-rule functions at their edges. 23 bytes is below a 24-byte request, and a 24-byte
// node request is below the 32 it needs. Support passes with no output. A read with MinData 0 and
// no output succeeds, since there is nothing to size-query. An empty list fits an empty output.
TEST(KsSizeRulesTest, RulesAsFunctions) {
  using ks_size_rules::Direction;
  EXPECT_EQ(ks_size_rules::CheckRequest(23, 0, KSPROPERTY_TYPE_TOPOLOGY), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ks_size_rules::CheckRequest(24, KSPROPERTY_TYPE_TOPOLOGY, KSPROPERTY_TYPE_TOPOLOGY),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(ks_size_rules::CheckItem(Direction::Support, 24, 0, 24, 40).status, STATUS_SUCCESS);
  EXPECT_EQ(ks_size_rules::CheckItem(Direction::Read, 24, 0, 24, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(ks_size_rules::CheckList(0, 0).status, STATUS_SUCCESS);
}

}  // namespace
