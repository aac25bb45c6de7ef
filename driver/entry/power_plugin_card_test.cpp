// The power plug-in end to end: cstatehost loaded from its library and
// aggregated into the kernel-streaming proxy over the analog capture filter
// of a card the PnP manager started. The graph's Run and Stop reach the
// driver's override and restore ids through the proxy, and the system's six
// processor idle-state "SettingValue" entries are saved, overridden and
// restored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/entry/testing/proxy_card_bed.h"
#include "platform/com/com_host.h"
#include "platform/ksproxy/ks_proxy.h"
#include "platform/win32/host.h"
#include "plugin/cstatehost_ids.h"

namespace {

using ksproxy::CKsProxy;
using proxy_card::ProxyCardBed;

constexpr uint32_t kPolicies = 6;
// Neither Balanced nor any other scheme a system ships with.
constexpr GUID kScheme = {0x3F1C0D2E, 0x5B7A, 0x4C19, {0x8E, 0x61, 0x2A, 0x9D, 0x44, 0x70, 0xB3, 0x15}};
const char* kMediaCenterKey =
    "\\REGISTRY\\MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

// The driver's idle-state policy: revision 1, three policies (time check,
// demote and promote percentages).
const std::vector<uint8_t> kOverride = {1,    0,    0, 0, 3, 0,  0, 0, 0x50, 0xC3, 0, 0, 40, 99, 0, 0,
                                        0xE8, 0x03, 0, 0, 1, 99, 0, 0, 0xE8, 0x03, 0, 0, 1,  99, 0, 0};

std::vector<uint8_t> Original(uint32_t index) {
  return std::vector<uint8_t>(32, uint8_t(0x50 + index));
}

class PowerPluginOnCardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  // A card started on a Media Center system (version above 4: the driver
  // overrides the policy) or on another, with the plug-in aggregated into
  // the proxy over its analog capture filter.
  void StartCard(bool mediaCenter) {
    // The machine starts with a fresh registry, which graph and driver share.
    bed_ = std::make_unique<ProxyCardBed>();
    ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
    Win32SetActivePowerScheme(kScheme);
    Win32ClearPowerCalls();
    if (mediaCenter) bed_->SetRegistryString(kMediaCenterKey, "Ident", "6.0");
    for (uint32_t i = 0; i < kPolicies; ++i) {
      bed_->SetRegistryBinary(ProxyCardBed::ProcessorPolicyKey(i), "SettingValue", Original(i));
    }
    ASSERT_TRUE(bed_->StartModuleCard(41));
    HRESULT hr = E_FAIL;
    proxy_ = CKsProxy::Create(bed_->OpenAnalogCapture(), &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(proxy_, nullptr);
    // What the proxy does for the property set the plug-in's class names.
    IUnknown* outer = nullptr;
    ASSERT_EQ(proxy_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
    hr = CoCreateInstance(CLSID_KsPowerPlugin, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&plugin_));
    outer->Release();
    ASSERT_EQ(hr, S_OK);
  }
  void TearDown() override {
    if (plugin_ != nullptr) plugin_->Release();
    if (proxy_ != nullptr) proxy_->Release();
    bed_.reset();
    Win32ClearPowerCalls();
    CoUninitialize();
    Win32ResetRegistry();
  }
  // A graph state change as the proxy hands it to its plug-in.
  template <typename Call>
  HRESULT Notify(Call call) {
    IDistributorNotify* notify = nullptr;
    HRESULT hr = plugin_->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify));
    if (FAILED(hr)) return hr;
    hr = call(notify);
    notify->Release();
    return hr;
  }
  std::vector<uint8_t> Policy(uint32_t index) {
    return bed_->RegistryValue(ProxyCardBed::ProcessorPolicyKey(index), "SettingValue")
        .value_or(std::vector<uint8_t>{});
  }
  size_t Reapplications() {
    size_t n = 0;
    for (const Win32PowerCall& c : Win32PowerCalls()) {
      if (c.function == "PowerSetActiveScheme" && c.result == ERROR_SUCCESS && c.scheme == kScheme) {
        ++n;
      }
    }
    return n;
  }

  const std::u16string path_ = Win32Widen(CSTATEHOST_PATH);
  std::unique_ptr<ProxyCardBed> bed_;
  CKsProxy* proxy_ = nullptr;
  IUnknown* plugin_ = nullptr;
};

TEST_F(PowerPluginOnCardTest, RunOverridesAndStopRestoresTheProcessorPolicyThroughTheProxy) {
  StartCard(true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Notify([](IDistributorNotify* n) { return n->Run(0); }), S_OK);
  for (uint32_t i = 0; i < kPolicies; ++i) EXPECT_EQ(Policy(i), kOverride) << i;
  EXPECT_EQ(Reapplications(), 1u);

  // Pause sends nothing; a second Run finds the override in place.
  ASSERT_EQ(Notify([](IDistributorNotify* n) { return n->Pause(); }), S_OK);
  ASSERT_EQ(Notify([](IDistributorNotify* n) { return n->Run(0); }), S_OK);
  EXPECT_EQ(Reapplications(), 2u);

  ASSERT_EQ(Notify([](IDistributorNotify* n) { return n->Stop(); }), S_OK);
  for (uint32_t i = 0; i < kPolicies; ++i) EXPECT_EQ(Policy(i), Original(i)) << i;
  EXPECT_EQ(Reapplications(), 3u);

  // Nothing left to restore: the driver refuses, the plug-in passes the
  // refusal on and still re-applies the scheme; the values stay as saved.
  EXPECT_TRUE(FAILED(Notify([](IDistributorNotify* n) { return n->Stop(); })));
  EXPECT_EQ(Reapplications(), 4u);
  for (uint32_t i = 0; i < kPolicies; ++i) EXPECT_EQ(Policy(i), Original(i)) << i;
}

// Without the Media Center variant the driver refuses both ids: the plug-in
// answers the refusal, re-applies the scheme each time, and no value changes.
TEST_F(PowerPluginOnCardTest, ADriverRefusalComesBackFromRunAndStopAndNothingIsWritten) {
  StartCard(false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(FAILED(Notify([](IDistributorNotify* n) { return n->Run(0); })));
  EXPECT_TRUE(FAILED(Notify([](IDistributorNotify* n) { return n->Stop(); })));
  EXPECT_EQ(Reapplications(), 2u);
  for (uint32_t i = 0; i < kPolicies; ++i) EXPECT_EQ(Policy(i), Original(i)) << i;
}

}  // namespace
