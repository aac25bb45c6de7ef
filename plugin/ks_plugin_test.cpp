// The power plug-in as the proxy meets it: loaded from its library through
// CoCreateInstance, aggregated into a stand-in of the proxy's object, told
// the graph's state changes; what it sets through the proxy and the power
// calls it makes, its COM identity and lifetime, and its registration.
#include <gtest/gtest.h>

#include "platform/com/com_host.h"
#include "platform/win32/host.h"
#include "plugin/cstatehost_ids.h"
#include "plugin/testing/fake_ks_proxy.h"

namespace {

// Neither Balanced nor any other scheme a system ships with.
constexpr GUID kScheme = {0x8C5E7FDA, 0xE8BF, 0x4A96, {0x9A, 0x85, 0xA6, 0xE2, 0x3A, 0x8C, 0x63, 0x5C}};

// Each test starts with a reset registry, COM initialised, the server registered from its built
// path, kScheme as the active scheme, an empty power log and a count of live local blocks;
// TearDown compares that count again, so a scheme copy left unfreed fails the test that made it.
class KsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
    Win32SetActivePowerScheme(kScheme);
    Win32ClearPowerCalls();
    // Counted after the setup calls, so only blocks allocated during the test itself are measured
    // against it.
    localBlocks_ = Win32LocalAllocations();
  }
  void TearDown() override {
    EXPECT_EQ(Win32LocalAllocations(), localBlocks_);
    Win32ClearPowerCalls();
    CoUninitialize();
    Win32ResetRegistry();
  }
  // A null name reads the key's default value; an absent key and an unreadable value both give
  // "<missing>", so tests compare plain strings. The size passed is in bytes, as RegQueryValueExW
  // expects.
  static std::u16string ReadString(const std::u16string& key, LPCWSTR name) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<missing>";
    WCHAR text[512] = {};
    DWORD size = sizeof(text);
    const LSTATUS status = RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return status == ERROR_SUCCESS ? std::u16string(text) : u"<missing>";
  }
  // The module's own answer: does any object of it still live?
  HRESULT CanUnloadNow() {
    // Loaded again only to reach the export; FreeLibrary balances this load.
    HMODULE module = LoadLibraryW(path_.c_str());
    auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    // A missing export answers E_FAIL, which matches neither S_OK nor S_FALSE, so every
    // expectation on it fails.
    const HRESULT hr = entry != nullptr ? entry() : E_FAIL;
    FreeLibrary(module);
    return hr;
  }
  // The power log as (function, scheme is kScheme, result) for comparison.
  static std::vector<std::string> PowerLog() {
    std::vector<std::string> out;
    // A successful call becomes its name plus "scheme" or "other" by whether kScheme was involved;
    // a failed one gets "failed" and the decimal code instead, as in "PowerGetActiveScheme failed
    // 5" for ERROR_ACCESS_DENIED.
    for (const Win32PowerCall& c : Win32PowerCalls()) {
      std::string line = c.function;
      if (c.result == ERROR_SUCCESS) line += c.scheme == kScheme ? " scheme" : " other";
      if (c.result != ERROR_SUCCESS) line += " failed " + std::to_string(c.result);
      out.push_back(line);
    }
    return out;
  }

  const std::u16string path_ = Win32Widen(CSTATEHOST_PATH);
  size_t localBlocks_ = 0;
};

// One ReapplyActivePowerScheme as the log shows it: read, set and free, all on kScheme.
const std::vector<std::string> kOneReapplication = {"PowerGetActiveScheme scheme",
                                                    "PowerSetActiveScheme scheme", "LocalFree scheme"};

// Repeats the lines n times in order; the three-line list with n of 2 gives six lines, one
// reapplication per Set.
std::vector<std::string> Times(const std::vector<std::string>& lines, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

// SetUp has already registered the server, so the class keys are read first and unregistration is
// tested afterwards.
TEST_F(KsPluginTest, RegistrationWritesTheClassKeysOnlyAndUnregistrationRemovesThem) {
  const std::u16string classKey = u"CLSID\\{1704290E-658E-4818-BBE3-A18A8E4ECD2B}";
  EXPECT_EQ(ReadString(classKey, nullptr), u"Quorvel C-State Property");
  EXPECT_EQ(ReadString(classKey + u"\\InprocServer32", nullptr), path_);
  EXPECT_EQ(ReadString(classKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
  // No filter-mapper record: the plug-in is no filter.
  HKEY h;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT,
                          u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\"
                          u"{1704290E-658E-4818-BBE3-A18A8E4ECD2B}",
                          0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);

  // The true argument unregisters; the class key is then gone and aggregated creation fails with
  // REGDB_E_CLASSNOTREG.
  ASSERT_EQ(ComRegisterServer(path_.c_str(), true), S_OK);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  FakeKsProxy proxy(true);
  EXPECT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), REGDB_E_CLASSNOTREG);
  // Unregistering twice is no failure.
  EXPECT_EQ(ComRegisterServer(path_.c_str(), true), S_OK);
}

TEST_F(KsPluginTest, RunAndStopSetOverrideThenRestoreEachFollowedByOneReapplicationOfTheScheme) {
  FakeKsProxy proxy(true);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  // Taken after loading; equality after Stop shows that every interface queried for Run, Pause and
  // Stop was released again.
  const LONG refs = proxy.References();
  EXPECT_EQ(proxy.Run(0), S_OK);
  EXPECT_EQ(proxy.Pause(), S_OK);
  EXPECT_EQ(proxy.Stop(), S_OK);
  EXPECT_EQ(proxy.References(), refs);

  const std::vector<BYTE> zeros(kPowerPropertyBytes, 0);
  ASSERT_EQ(proxy.Sets().size(), 2u);
  const DWORD ids[] = {KSPROPERTY_CAPTURE_EXTENSION_POWER_OVERRIDE,
                       KSPROPERTY_CAPTURE_EXTENSION_POWER_RESTORE};
  // powerCallsBefore is the log's length when the Set arrived: 0 for the override and 3 for the
  // restore, since one reapplication writes three lines.
  for (size_t i = 0; i < 2; ++i) {
    const FakeKsProxy::SetCall& set = proxy.Sets()[i];
    EXPECT_TRUE(set.set == KSPROPSETID_CaptureExtension);
    EXPECT_EQ(set.id, ids[i]);
    EXPECT_EQ(set.instance, zeros);
    EXPECT_EQ(set.data, zeros);
    // Each Set comes before its own re-application and after the one before.
    EXPECT_EQ(set.powerCallsBefore, 3 * i);
  }
  // Checks the header's numbers themselves, not only that the plug-in passes the constants
  // through.
  EXPECT_EQ(ids[0], 90u);
  EXPECT_EQ(ids[1], 91u);
  // Exactly two reapplications: Pause added none.
  EXPECT_EQ(PowerLog(), Times(kOneReapplication, 2));
}

TEST_F(KsPluginTest, PauseClockAndGraphChangesSendNothing) {
  FakeKsProxy proxy(true);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  IDistributorNotify* notify = nullptr;
  // The proxy does not implement IDistributorNotify itself, so its QueryInterface passes the
  // request to the plug-in's inner unknown.
  ASSERT_EQ(proxy.QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify)), S_OK);
  EXPECT_EQ(notify->Pause(), S_OK);
  EXPECT_EQ(notify->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(notify->NotifyGraphChange(), S_OK);
  notify->Release();
  EXPECT_TRUE(proxy.Sets().empty());
  EXPECT_TRUE(Win32PowerCalls().empty());
}

TEST_F(KsPluginTest, AProxyWithoutThePropertySetGetsTheQueryFailureAndThePowerSchemeIsLeftAlone) {
  // The property-set query then falls through to the plug-in, which lacks it too; that
  // E_NOINTERFACE is what Run and Stop answer.
  FakeKsProxy proxy(false);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  const LONG refs = proxy.References();
  EXPECT_EQ(proxy.Run(0), E_NOINTERFACE);
  EXPECT_EQ(proxy.Stop(), E_NOINTERFACE);
  EXPECT_EQ(proxy.References(), refs);
  EXPECT_TRUE(Win32PowerCalls().empty());
}

// SetPowerProperty looks at the pointer, not the status, so each row's query result, S_OK
// included, comes back unchanged with no Set and no power call.
TEST_F(KsPluginTest, WithoutAnInterfaceTheQueryResultIsAnsweredUnchangedAndNothingIsSet) {
  struct Row {
    HRESULT query;
    HRESULT answer;
  } rows[] = {
      {E_OUTOFMEMORY, E_OUTOFMEMORY},
      {E_NOINTERFACE, E_NOINTERFACE},
      // A proxy that says success and hands nothing out gets its own answer.
      {S_OK, S_OK},
  };
  for (const Row& row : rows) {
    // Labels any failure with the row's HRESULT.
    SCOPED_TRACE(row.query);
    FakeKsProxy proxy(true);
    ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
    proxy.RefusePropertySet(row.query);
    EXPECT_EQ(proxy.Run(0), row.answer);
    EXPECT_EQ(proxy.Stop(), row.answer);
    EXPECT_TRUE(proxy.Sets().empty());
  }
  EXPECT_TRUE(Win32PowerCalls().empty());
}

TEST_F(KsPluginTest, ARefusedSetIsAnsweredUnchangedAndTheSchemeIsStillReapplied) {
  FakeKsProxy proxy(true);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  // What the proxy makes of the driver's 0xC0000001.
  const HRESULT refused = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
  // Every later Set answers this value, though the fake still records it.
  proxy.SetResult(refused);
  EXPECT_EQ(proxy.Run(0), refused);
  // And an id the set does not know (ERROR_NOT_FOUND).
  const HRESULT unknownId = MakeHresult(0x80070490);
  proxy.SetResult(unknownId);
  EXPECT_EQ(proxy.Stop(), unknownId);
  EXPECT_EQ(proxy.Sets().size(), 2u);
  // Both Sets were refused, yet each was followed by a full reapplication.
  EXPECT_EQ(PowerLog(), Times(kOneReapplication, 2));
}

// When the read fails no scheme comes back, so nothing is set or freed; when the set fails the
// copy is still freed. Run answers S_OK either way, because the Set itself succeeded.
TEST_F(KsPluginTest, PowerSchemeFailuresAreIgnoredAndTheCopyIsAlwaysFreed) {
  struct Row {
    const char* failing;
    std::vector<std::string> log;
  } rows[] = {
      {"PowerGetActiveScheme", {"PowerGetActiveScheme failed 5"}},
      {"PowerSetActiveScheme",
       {"PowerGetActiveScheme scheme", "PowerSetActiveScheme failed 5", "LocalFree scheme"}},
  };
  FakeKsProxy proxy(true);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    // Cleared per row so each log holds one Run only.
    Win32ClearPowerCalls();
    Win32FailPowerCall(row.failing, ERROR_ACCESS_DENIED);
    EXPECT_EQ(proxy.Run(0), S_OK);
    EXPECT_EQ(PowerLog(), row.log);
    // Back at the SetUp count after each row, so the copy from the failing set was freed.
    EXPECT_EQ(Win32LocalAllocations(), localBlocks_);
  }
}

TEST_F(KsPluginTest, TheNotifyFaceSpeaksForTheProxyAndTheInnerUnknownForThePlugin) {
  FakeKsProxy proxy(true);
  ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
  IUnknown* inner = proxy.Inner();
  const LONG refs = proxy.References();

  // The inner unknown answers for the plug-in alone.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(inner->QueryInterface(IID_IKsPropertySet, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // A null out-pointer is refused before any lookup.
  EXPECT_EQ(inner->QueryInterface(IID_IDistributorNotify, nullptr), E_POINTER);
  IUnknown* self = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
  EXPECT_EQ(self, inner);
  self->Release();

  // Its notify face: IUnknown calls go to the proxy, references included.
  IDistributorNotify* notify = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify)), S_OK);
  // The notify pointer's reference lands on the proxy, not on the plug-in.
  EXPECT_EQ(proxy.References(), refs + 1);
  notify->AddRef();
  EXPECT_EQ(proxy.References(), refs + 2);
  notify->Release();
  // Only queries from here on are checked below.
  const size_t queries = proxy.Queries().size();
  IKsPropertySet* properties = nullptr;
  // Queries on the notify face reach the proxy's QueryInterface, which records them and hands out
  // the proxy itself.
  ASSERT_EQ(notify->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties)), S_OK);
  EXPECT_EQ(properties, static_cast<IKsPropertySet*>(&proxy));
  properties->Release();
  IUnknown* identity = nullptr;
  ASSERT_EQ(notify->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&proxy));
  identity->Release();
  ASSERT_EQ(proxy.Queries().size(), queries + 2);
  EXPECT_TRUE(proxy.Queries()[queries] == IID_IKsPropertySet);
  EXPECT_TRUE(proxy.Queries()[queries + 1] == IID_IUnknown);
  notify->Release();
  // Every reference taken through the face has gone back to the proxy.
  EXPECT_EQ(proxy.References(), refs);
}

// CanUnloadNow answers S_FALSE while any plug-in object lives.
TEST_F(KsPluginTest, ThePluginLivesExactlyAsLongAsItsReferences) {
  EXPECT_EQ(CanUnloadNow(), S_OK);
  {
    FakeKsProxy proxy(true);
    // Aggregated, only the inner unknown may be asked for.
    void* object = nullptr;
    // Aggregated creation asking for anything but IID_IUnknown is refused and leaves no object
    // behind.
    EXPECT_EQ(
        CoCreateInstance(CLSID_KsPowerPlugin, &proxy, CLSCTX_INPROC_SERVER, IID_IDistributorNotify, &object),
        CLASS_E_NOAGGREGATION);
    EXPECT_EQ(CanUnloadNow(), S_OK);

    ASSERT_EQ(proxy.LoadPlugin(CLSID_KsPowerPlugin), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    IUnknown* inner = proxy.Inner();
    // Counts on the plug-in itself: the proxy's reference from LoadPlugin plus this one make 2.
    EXPECT_EQ(inner->AddRef(), 2u);
    // Faces count on the proxy, not on the plug-in.
    IDistributorNotify* notify = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IDistributorNotify, reinterpret_cast<void**>(&notify)), S_OK);
    // The notify reference did not raise the plug-in's count, so only the proxy's own remains.
    EXPECT_EQ(inner->Release(), 1u);
    EXPECT_EQ(proxy.Run(0), S_OK);
    notify->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    // Releases the last reference to the plug-in, after which the module may unload.
    proxy.UnloadPlugin();
    EXPECT_EQ(CanUnloadNow(), S_OK);
  }

  // Made on its own the plug-in is its own owner: no property set to reach.
  IDistributorNotify* alone = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KsPowerPlugin, nullptr, CLSCTX_INPROC_SERVER, IID_IDistributorNotify,
                             reinterpret_cast<void**>(&alone)),
            S_OK);
  // Its own NonDelegatingQueryInterface lacks IKsPropertySet, so Run answers that query's
  // E_NOINTERFACE.
  EXPECT_EQ(alone->Run(0), E_NOINTERFACE);
  // Counts are now on the object alone: 1 from creation, 2 after AddRef, and 0 destroys it.
  EXPECT_EQ(alone->AddRef(), 2u);
  EXPECT_EQ(alone->Release(), 1u);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(alone->Release(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

}  // namespace
