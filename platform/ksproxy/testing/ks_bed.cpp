/*
 * Builds a real-time kernel world, then, inside a kernel attach scope, resets the test
 * minidriver's options and log, loads and starts its driver entry, and creates a client named
 * "proxy" through which filters are opened as links. Started reports whether both load and start
 * succeeded; the client is created either way. Teardown runs in reverse: client, then testbed,
 * then the checks for live kernel-streaming objects, world errors and leftovers, each reported as
 * a non-fatal test failure, and the world is destroyed last, outside the attach scope.
 */
#include "platform/ksproxy/testing/ks_bed.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/world.h"
#include "platform/ks/client.h"
#include "platform/ks/testing/ks_test.h"
#include "platform/ks/testing/test_minidriver.h"
#include "platform/ksproxy/ks_link_client.h"

namespace ksproxy_test {

using namespace ks_test_driver;

namespace {
// Copies the GUID's 16 bytes as they lie in memory, so the result matches the driver's set byte
// for byte.
ksproxy::Guid16 Bytes16(const GUID& g) {
  ksproxy::Guid16 out;
  std::memcpy(out.data(), &g, 16);
  return out;
}
}  // namespace

const ksproxy::Guid16 kTestSet = Bytes16(KSPROPSETID_Test);

struct KsBed::Machine {
  std::unique_ptr<KernelWorld> world;
  std::unique_ptr<KsTestbed> bed;
  std::unique_ptr<KsClient> client;
  bool started = false;
};

KsBed::KsBed() : machine_(std::make_unique<Machine>()) {
  KernelWorldOptions options;
  // With the creator not attached, every kernel-side step below and in the destructor runs inside
  // an explicit KernelAttachScope.
  options.realTime = true;
  options.attachCreator = false;
  machine_->world = std::make_unique<KernelWorld>(options);
  KernelAttachScope attach;
  KsResetOptions();
  ResetLog();
  machine_->bed = std::make_unique<KsTestbed>();
  // Start is tried only if Load returned STATUS_SUCCESS, because && stops at the first failure.
  machine_->started =
      machine_->bed->Load(&DriverEntry) == STATUS_SUCCESS && machine_->bed->Start() == STATUS_SUCCESS;
  machine_->client = std::make_unique<KsClient>("proxy");
}

KsBed::~KsBed() {
  {
    KernelAttachScope attach;
    // Client and testbed are released before the counts are taken, so the checks see only what
    // their teardown left behind.
    machine_->client.reset();
    machine_->bed.reset();
    KsLiveObjects live = KsLiveObjectCount();
    if (!live.Empty()) ADD_FAILURE() << "kernel-streaming objects left: " << live.Describe();
    // ADD_FAILURE does not stop the destructor, so every later check and the final reset still
    // run.
    for (const auto& e : machine_->world->TakeErrors()) ADD_FAILURE() << e;
    KernelLeftovers left = machine_->world->Leftovers();
    if (!left.Empty()) ADD_FAILURE() << left.detail;
    KsResetOptions();
  }
  machine_->world.reset();
}

bool KsBed::Started() const {
  return machine_->started;
}

std::unique_ptr<ksproxy::KsLinkFilter> KsBed::OpenLoopback(int32_t* status) {
  std::vector<std::string> links = machine_->client->Interfaces(KSCATEGORY_TestLoopback);
  // With no interface in the category this returns null and leaves `status` untouched.
  if (links.empty()) return nullptr;
  return ksproxy::OpenKsLinkFilter(*machine_->client, links[0], status);
}

std::unique_ptr<ksproxy::KsLinkFilter> KsBed::OpenControl(int32_t* status) {
  std::vector<std::string> links = machine_->client->Interfaces(KSCATEGORY_VIDEO);
  if (links.empty()) return nullptr;
  return ksproxy::OpenKsLinkFilter(*machine_->client, links[0], status);
}

size_t KsBed::SinkProcessCalls() const {
  return static_cast<size_t>(TheLog().sinkProcessCalls);
}

std::vector<std::string> KsBed::Walk() const {
  std::vector<std::string> out;
  for (auto [to, from] : TheLog().walk) out.push_back(std::to_string(to) + "<-" + std::to_string(from));
  return out;
}

void KsBed::ClearWalk() {
  TheLog().walk.clear();
}

std::vector<std::string> KsBed::TakeErrors() {
  return machine_->world->TakeErrors();
}

}  // namespace ksproxy_test
