// The COM stand-in: in-process servers registered and created through the
// registry, aggregation, class objects of the process, GUID text, BSTR and
// VARIANT, error information and the task allocator.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/com.h"
#include "platform/com/com_host.h"
#include "platform/com/testing/test_server.h"
#include "platform/win32/host.h"
#include "platform/win32/windows.h"

namespace {

// Resets the registry before and after each test, so a registration cannot leak into another test;
// SetUp expects S_OK, so the thread's init count must be 0 on entry, which TearDown's
// CoUninitialize restores.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    Win32ResetRegistry();
  }
  // Path of the test server library, widened to the registry's character type.
  const std::u16string path_ = Win32Widen(TEST_SERVER_PATH);
};

// Covers the whole life of a registry server: not registered, registered by its library, created,
// used, unregistered, not registered again.
TEST_F(ComTest, ServerIsRegisteredThenCreatedFromItsLibrary) {
  ITestCounter* counter = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
  // The registration names the library's own path.
  HKEY key;
  // The key is opened by its text to check what DllRegisterServer wrote, independently of
  // CoGetClassObject.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1C0F34-2A57-4C61-9E2B-0C3F5A7B8D91}\\InprocServer32",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  WCHAR value[MAX_PATH];
  // The size is given in bytes, not characters.
  DWORD size = sizeof(value);
  ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(value), path_);
  RegCloseKey(key);
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            S_OK);
  LONG v = 0;
  counter->Increment(&v);
  counter->Increment(&v);
  EXPECT_EQ(v, 2);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // Preset to a non-null pointer to show that a failed QueryInterface writes null.
  void* none = &v;
  EXPECT_EQ(counter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  unknown->Release();
  // 0 shows this was the last reference, the one from CoCreateInstance.
  EXPECT_EQ(counter->Release(), 0u);
  ASSERT_EQ(ComRegisterServer(path_.c_str(), true), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            REGDB_E_CLASSNOTREG);
}

// An outer object that aggregates the counter: the inner's interfaces answer
// through the outer's unknown.
class Outer final : public IUnknown {
 public:
  // Anything but IUnknown is forwarded to the inner object; Release never deletes, since the test
  // keeps the object on the stack.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown) {
      *object = this;
      AddRef();
      return S_OK;
    }
    return inner_->QueryInterface(riid, object);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  IUnknown* inner_ = nullptr;
  ULONG refs_ = 1;
};

TEST_F(ComTest, AggregationDelegatesToTheOuterUnknown) {
  ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
  Outer outer;
  ITestCounter* counter = nullptr;
  // Asking for ITestCounter with an outer is refused by CoCreateInstance itself; only IID_IUnknown
  // may be requested when aggregating.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                             reinterpret_cast<void**>(&counter)),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner_)),
            S_OK);
  ASSERT_EQ(outer.QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
  EXPECT_EQ(outer.refs_, 2u);  // the inner's interface counts on the outer
  IUnknown* viaInner = nullptr;
  counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInner));
  // The inner object's interface hands back the outer's unknown, not its own.
  EXPECT_EQ(viaInner, &outer);
  viaInner->Release();
  counter->Release();
  // The inner's own unknown held the last reference to it.
  EXPECT_EQ(outer.inner_->Release(), 0u);
}

TEST_F(ComTest, NeedsInitialisationAndRespectsRegisteredClassObjects) {
  // Undoes SetUp's initialisation, bringing this thread's count to 0.
  CoUninitialize();
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  // From 0 the count rises to 1 with S_OK and to 2 with S_FALSE; CoUninitialize leaves 1 for
  // TearDown to balance.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // A class object of the process wins over the registry.
  struct Factory final : IClassFactory {
    HRESULT QueryInterface(REFIID, void** object) override {
      *object = this;
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
      ++made;
      *object = this;
      AddRef();
      return S_OK;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    ULONG refs = 1;
    int made = 0;
  } factory;
  DWORD cookie = 0;
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_TestCounter, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  // The server library is not registered in this test, so made reaching 1 shows the class object
  // served the request.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  EXPECT_EQ(factory.made, 1);
  object->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // Trace of refs: 1, 2 on registration, 3 and 4 in CoGetClassObject's AddRef and QueryInterface,
  // 3 after its Release, 4 in CreateInstance, 3 after CoCreateInstance releases the factory, 2
  // after object->Release, 1 after revoking.
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

TEST(ComTextTest, GuidTextRoundTripsAndRefusesMalformedText) {
  const GUID g = {0x4B73CC70, 0xF884, 0x45BA, {0x9F, 0x47, 0x1A, 0x67, 0xF3, 0xEC, 0x23, 0x30}};
  WCHAR text[39];
  // A buffer of 38 is one short, so nothing is written and 0 comes back.
  EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
  EXPECT_EQ(StringFromGUID2(g, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{4B73CC70-F884-45BA-9F47-1A67F3EC2330}");
  GUID back{};
  // Lower-case digits parse to the same GUID.
  EXPECT_EQ(CLSIDFromString(u"{4b73cc70-f884-45ba-9f47-1a67f3ec2330}", &back), NOERROR);
  EXPECT_TRUE(back == g);
  // Missing opening brace, a short last group, a trailing character and a non-hex digit are each
  // rejected.
  for (const char16_t* bad :
       {u"4B73CC70-F884-45BA-9F47-1A67F3EC2330", u"{4B73CC70-F884-45BA-9F47-1A67F3EC233}",
        u"{4B73CC70-F884-45BA-9F47-1A67F3EC2330}x", u"{4B73CC7G-F884-45BA-9F47-1A67F3EC2330}"})
    EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
  LPOLESTR owned = nullptr;
  // Measured relative to the current count, since other tests may leave blocks outstanding.
  const size_t blocks = ComTaskMemOutstanding();
  EXPECT_EQ(StringFromCLSID(g, &owned), S_OK);
  EXPECT_EQ(ComTaskMemOutstanding(), blocks + 1);
  CoTaskMemFree(owned);
  EXPECT_EQ(ComTaskMemOutstanding(), blocks);
}

TEST(ComAutomationTest, BstrAndVariant) {
  BSTR s = SysAllocString(u"{CC9598C4-E7FE-451D-B1CA-761BC840B7F3}");
  // 38 characters take 76 bytes, since each OLECHAR is two bytes.
  EXPECT_EQ(SysStringLen(s), 38u);
  EXPECT_EQ(SysStringByteLen(s), 76u);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  VARIANT v, copy;
  VariantInit(&v);
  VariantInit(&copy);
  v.vt = VT_BSTR;
  v.bstrVal = s;
  EXPECT_EQ(VariantCopy(&copy, &v), S_OK);
  // A BSTR copy is a new allocation with equal text, so each variant frees its own.
  EXPECT_NE(copy.bstrVal, v.bstrVal);
  EXPECT_EQ(std::u16string(copy.bstrVal), std::u16string(v.bstrVal));
  VariantClear(&v);
  VariantClear(&copy);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // A VT_UI4 owns nothing, so clearing it only resets it.
  v.vt = VT_UI4;
  v.ulVal = 6000000;
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(ComErrorInfoTest, ThreadErrorObjectCarriesTheText) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(
      const_cast<LPOLESTR>(u"Simple Profile does not allow B pictures (required for padding)\r"));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(SetErrorInfo(0, info), S_OK);
  // After both releases, the thread's slot holds the only reference.
  info->Release();
  create->Release();
  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  BSTR text = nullptr;
  taken->GetDescription(&text);
  EXPECT_EQ(std::u16string(text), u"Simple Profile does not allow B pictures (required for padding)\r");
  SysFreeString(text);
  taken->Release();
  // The first GetErrorInfo emptied the slot.
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
}

TEST(ComErrorInfoTest, AThreadsErrorObjectGoesWithTheThread) {
  // A thread sets an error object and ends without reading it back: the
  // thread's reference is given up, ours is the last.
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  // The thread-local holder releases the thread's reference when the thread exits, so the Release
  // below returns 0.
  std::thread([info] { EXPECT_EQ(SetErrorInfo(0, info), S_OK); }).join();
  EXPECT_EQ(info->Release(), 0u);
}

}  // namespace
