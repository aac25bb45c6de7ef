// The settings interface and the filter's media-type answers on a filter
// made directly: bit-rate bands and the Windows-class split, the defaults a
// fresh filter answers, top field and constant bit rate, refusals that
// change nothing (null pointers among them), interfaces handed out or not,
// input type checks (recording only the connected type), the RGB picture
// pool an RGB input would get, the records the library's registration
// writes, the library's compensation switch, and its choice of kernels (when
// loaded and for every filter it makes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filters/video_encoder/filter/tessel_filter.h"
#include "filters/video_encoder/filter/testing/video_graph.h"
#include "filters/video_encoder/kernels/cpu_info.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // COM is initialised on the test's thread before any filter is made; TearDown undoes it only
  // after the filter is gone.
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  // The filter is released before CoUninitialize, and the version goes back to a default
  // Win32Version, so the major that Make set does not carry into the next test.
  void TearDown() override {
    if (filter_ != nullptr) filter_->NonDelegatingRelease();
    Win32SetVersion(Win32Version{});
    CoUninitialize();
  }
  // The Windows major is set before the filter is created, so the filter sees that major from its
  // construction on; the bit-rate bands below depend on it.
  CTesselFilter* Make(DWORD major) {
    Win32Version v;
    v.major = major;
    Win32SetVersion(v);
    HRESULT hr = S_OK;
    // The fixture keeps the one reference it takes here in filter_; a test that releases the
    // filter itself must null filter_ so TearDown does not release it twice.
    filter_ = static_cast<CTesselFilter*>(CTesselFilter::CreateInstance(nullptr, &hr));
    filter_->NonDelegatingAddRef();
    return filter_;
  }
  CTesselFilter* filter_ = nullptr;
};

TEST_F(SettingsTest, BitRateBandsAndTheWindowsClassSplit) {
  struct Case {
    LONG k;
    DWORD major;
    uint64_t bitRate, maxBitRate;
  };
  // Rows give k (units of 1024 bit/s), the major, and the expected bit_rate and max_bit_rate. 2998
  // gives 2560000 (2500 k) and 2999 gives 3072000 (3000 k). 6000 gives 6144000 on majors 5 and 10
  // but 6656000 (6500 k) on 6. On major 5, 6656000 first appears at 7500. The max rates are 3000,
  // 4000, 6000 and 8000 k.
  const Case cases[] = {
      {2998, 6, 2560000, 3072000}, {2999, 6, 3072000, 4096000},  {4499, 5, 3072000, 4096000},
      {4500, 5, 4608000, 6144000}, {5998, 5, 4608000, 6144000},  {6000, 5, 6144000, 8192000},
      {6000, 6, 6656000, 8192000}, {6000, 10, 6144000, 8192000}, {7498, 6, 6656000, 8192000},
      {7499, 5, 6144000, 8192000}, {7500, 5, 6656000, 8192000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " on " + std::to_string(c.major));
    CTesselFilter* f = Make(c.major);
    // frameRate 3 means frame_rate_code 4, and aspect 1 means aspect_ratio_information 2,
    // following the index rule on SetEncodeParams.
    LONG mpeg1 = 0, header = 1, rate = c.k, n = 15, m = 3, frameRate = 3, aspect = 1, format = 2;
    ASSERT_EQ(f->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &frameRate, &aspect, &format), S_OK);
    // LiveParameters reads back the settings that the next start of streaming would use.
    const MEncoderParameters p = f->LiveParameters();
    EXPECT_EQ(p.bit_rate, c.bitRate);
    EXPECT_EQ(p.max_bit_rate, c.maxBitRate);
    // Whatever band is chosen, the raw request is kept as k shifted left 10, so 2998 gives
    // 3069952.
    EXPECT_EQ(p.requested_bit_rate, static_cast<uint32_t>(c.k) << 10);
    // The filter is released and filter_ nulled here, so Make's next filter replaces it and
    // TearDown does not release it twice.
    filter_->NonDelegatingRelease();
    filter_ = nullptr;
  }
}

TEST_F(SettingsTest, AFreshFilterAnswersItsDefaults) {
  CTesselFilter* f = Make(6);
  LONG v[8] = {};
  ASSERT_EQ(f->GetEncodeParams(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]), S_OK);
  EXPECT_EQ(v[1], 1);     // sequence header per group
  EXPECT_EQ(v[2], 6000);  // 6,144,000 >> 10
  EXPECT_EQ(v[3], 15);
  EXPECT_EQ(v[4], 3);
  EXPECT_EQ(v[5], 3);  // frame_rate_code 4 - 1
  LONG value = 0;
  ASSERT_EQ(f->GetMaxBitRate(&value), S_OK);
  // 8000 is the default maximum of 8192000 bit/s shifted right 10.
  EXPECT_EQ(value, 8000);
  ASSERT_EQ(f->GetTopFieldFirst(&value), S_OK);
  EXPECT_EQ(value, 1);
  // Writing 2 reads back as 0, not as a true flag.
  LONG two = 2;
  f->SetTopFieldFirst(&two);
  ASSERT_EQ(f->GetTopFieldFirst(&value), S_OK);
  EXPECT_EQ(value, 0);
  // Constant bit rate reads back as 0 or 1: 0 stays 0 and 5 reads as 1.
  f->SetConstantBitRate(0);
  f->GetConstantBitRate(&value);
  EXPECT_EQ(value, 0);
  f->SetConstantBitRate(5);
  f->GetConstantBitRate(&value);
  EXPECT_EQ(value, 1);
  f->SetMaxBitRate(5000);
  f->GetMaxBitRate(&value);
  EXPECT_EQ(value, 5000);
  f->SetProgressive(0);
  f->GetProgressive(&value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(f->GetForcedIntraCount(&value), S_OK);
  EXPECT_EQ(value, 0);
}

TEST_F(SettingsTest, AFrameRateIndexOutsideTheTableChangesNothing) {
  CTesselFilter* f = Make(6);
  const MEncoderParameters before = f->LiveParameters();
  // Each index lies outside 0..7. The other arguments are valid, so the unchanged N and bit rate
  // show the setter refuses the whole call before writing any field.
  for (LONG index : {-1L, 8L, 1000L}) {
    LONG mpeg1 = 1, header = 1, rate = 3000, n = 12, m = 1, aspect = 1, format = 1;
    EXPECT_EQ(f->SetEncodeParams(&mpeg1, &header, &rate, &n, &m, &index, &aspect, &format), E_INVALIDARG);
  }
  const MEncoderParameters after = f->LiveParameters();
  EXPECT_EQ(after.N, before.N);
  EXPECT_EQ(after.bit_rate, before.bit_rate);
  EXPECT_EQ(after.frame_rate_code, before.frame_rate_code);
}

TEST_F(SettingsTest, InterfacesHandedOutAndRefused) {
  CTesselFilter* f = Make(6);
  // object is preset to a non-null value, so the check below sees the refusal clear it.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->NonDelegatingQueryInterface(IID_IVideoEncoder, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // All three settings ids hand out the same pointer, the Prop3 view of the filter. Each carries a
  // reference that is released at once.
  for (const IID* iid :
       {&IID_IQuorVideoEncoderProp, &IID_IQuorVideoEncoderProp2, &IID_IQuorVideoEncoderProp3}) {
    ASSERT_EQ(f->NonDelegatingQueryInterface(*iid, &object), S_OK);
    EXPECT_EQ(object, static_cast<IQuorVideoEncoderProp3*>(f));
    static_cast<IUnknown*>(object)->Release();
  }
  // IID_TesselFilter returns the filter object itself with a reference, dropped through
  // NonDelegatingRelease.
  ASSERT_EQ(f->NonDelegatingQueryInterface(IID_TesselFilter, &object), S_OK);
  EXPECT_EQ(object, f);
  f->NonDelegatingRelease();
  // No interface switches the compensation thread (the module's export
  // does): the id it once had goes to the base filter, which knows none.
  constexpr IID kOldCompensationId = {
      0xE8C5C870, 0xD652, 0x4F9A, {0x9E, 0x09, 0xF3, 0x6C, 0x0C, 0x29, 0x94, 0xA4}};
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->NonDelegatingQueryInterface(kOldCompensationId, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // The stubs: without an out parameter S_OK, with one E_NOTIMPL (never
  // S_OK with nothing written); none writes an out or changes a setting.
  const MEncoderParameters settings = f->LiveParameters();
  // Every VARIANT is marked VT_I4 1234, so any stub writing through it would show.
  VARIANT value{}, low{}, high{}, step{};
  for (VARIANT* v : {&value, &low, &high, &step}) {
    v->vt = VT_I4;
    v->lVal = 1234;
  }
  // The pointers, counts and flags hold sentinel values (1 or 7), so any write by a stub changes
  // them; the stubs never dereference the pointer sentinels for the checks to pass.
  VARIANT* values = reinterpret_cast<VARIANT*>(1);
  ULONG valueCount = 7;
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  DISPID dispid = 7;
  LPOLESTR name = nullptr;
  BSTR text = reinterpret_cast<BSTR>(1);
  LONG status = 7;
  VARIANT_BOOL flag = 7;
  GUID guid = CLSID_QuorVideoEncoder;
  struct Stub {
    const char* method;
    HRESULT answer;
    HRESULT want;
  };
  // The answers are gathered in the array initialiser, so every stub is called once, in this
  // order, before any check runs.
  const Stub stubs[] = {
      {"IsSupported", f->IsSupported(&GUID_NULL), S_OK},
      {"IsAvailable", f->IsAvailable(&GUID_NULL), S_OK},
      {"SetValue", f->SetValue(&GUID_NULL, &value), S_OK},
      {"put_Power", f->put_Power(-1), S_OK},
      {"GetParameterRange", f->GetParameterRange(&GUID_NULL, &low, &high, &step), E_NOTIMPL},
      {"GetParameterValues", f->GetParameterValues(&GUID_NULL, &values, &valueCount), E_NOTIMPL},
      {"GetDefaultValue", f->GetDefaultValue(&GUID_NULL, &value), E_NOTIMPL},
      {"GetValue", f->GetValue(&GUID_NULL, &value), E_NOTIMPL},
      {"GetTypeInfo", f->GetTypeInfo(0, 0, &info), E_NOTIMPL},
      {"GetIDsOfNames", f->GetIDsOfNames(GUID_NULL, &name, 1, 0, &dispid), E_NOTIMPL},
      {"Invoke", f->Invoke(0, GUID_NULL, 0, 0, nullptr, &value, nullptr, nullptr), E_NOTIMPL},
      {"get_Name", f->get_Name(&text), E_NOTIMPL},
      {"get_Status", f->get_Status(&status), E_NOTIMPL},
      {"get_Power", f->get_Power(&flag), E_NOTIMPL},
      {"get_Category", f->get_Category(&text), E_NOTIMPL},
      {"get_ClassID", f->get_ClassID(&text), E_NOTIMPL},
      {"get__Category", f->get__Category(&guid), E_NOTIMPL},
      {"get__ClassID", f->get__ClassID(&guid), E_NOTIMPL},
      {"IsEqualDevice", f->IsEqualDevice(nullptr, &flag), E_NOTIMPL},
  };
  for (const auto& stub : stubs) EXPECT_EQ(stub.answer, stub.want) << stub.method;
  for (const VARIANT* v : {&value, &low, &high, &step}) EXPECT_EQ(v->vt == VT_I4 && v->lVal == 1234, true);
  EXPECT_EQ(values, reinterpret_cast<VARIANT*>(1));
  EXPECT_EQ(valueCount, 7u);
  EXPECT_EQ(info, reinterpret_cast<ITypeInfo*>(1));
  EXPECT_EQ(dispid, 7);
  EXPECT_EQ(text, reinterpret_cast<BSTR>(1));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(guid, CLSID_QuorVideoEncoder);
  const MEncoderParameters after = f->LiveParameters();
  // Comparing the whole parameter block byte for byte catches a change to any field, not only the
  // ones named.
  EXPECT_EQ(std::memcmp(&after, &settings, sizeof(settings)), 0);
  // The type-information count is 0.
  UINT count = 7;
  EXPECT_EQ(f->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // audio starts non-null; S_FALSE comes with a null written, because there is no audio encoder.
  IUnknown* audio = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(f->get_AudioEncoderInterface(&audio), S_FALSE);
  EXPECT_EQ(audio, nullptr);
  IUnknown* video = nullptr;
  ASSERT_EQ(f->get_VideoEncoderInterface(&video), S_OK);
  // The video encoder interface is the filter seen through IEncoderAPI, with a reference the test
  // releases.
  EXPECT_EQ(video, static_cast<IEncoderAPI*>(f));
  video->Release();
  CAUUID pages{};
  // The one page named is the property page's class; the caller owns pElems and frees it with
  // CoTaskMemFree.
  ASSERT_EQ(f->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_QuorVideoEncoderProperty);
  CoTaskMemFree(pages.pElems);
}

TEST_F(SettingsTest, NullOutPointersAreRefusedWithNothingWritten) {
  // Each call with one of its pointers null answers E_POINTER (it would
  // write through it) and changes no setting.
  CTesselFilter* f = Make(6);
  const MEncoderParameters before = f->LiveParameters();
  // These values form a valid parameter set, so only the null pointer can cause each refusal.
  LONG v[8] = {0, 1, 6000, 15, 3, 3, 1, 2};
  // Each of the eight pointers is nulled in turn, the rest pointing into v.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    LONG* p[8];
    for (int j = 0; j < 8; ++j) p[j] = &v[j];
    p[i] = nullptr;
    EXPECT_EQ(f->GetEncodeParams(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), E_POINTER);
    // The sequence-header flag is never read by the setter.
    if (i != 1) {
      EXPECT_EQ(f->SetEncodeParams(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), E_POINTER);
    }
  }
  LONG w = 0;
  EXPECT_EQ(f->GetPictureSize(nullptr, &w), E_POINTER);
  EXPECT_EQ(f->GetPictureSize(&w, nullptr), E_POINTER);
  EXPECT_EQ(f->GetReservedValue(nullptr), E_POINTER);
  EXPECT_EQ(f->GetForcedIntraCount(nullptr), E_POINTER);
  EXPECT_EQ(f->GetTopFieldFirst(nullptr), E_POINTER);
  EXPECT_EQ(f->SetTopFieldFirst(nullptr), E_POINTER);
  EXPECT_EQ(f->GetProgressive(nullptr), E_POINTER);
  EXPECT_EQ(f->GetMaxBitRate(nullptr), E_POINTER);
  EXPECT_EQ(f->GetConstantBitRate(nullptr), E_POINTER);
  EXPECT_EQ(f->GetPages(nullptr), E_POINTER);
  EXPECT_EQ(f->GetTypeInfoCount(nullptr), E_POINTER);
  EXPECT_EQ(f->get_VideoEncoderInterface(nullptr), E_POINTER);
  EXPECT_EQ(f->get_AudioEncoderInterface(nullptr), E_POINTER);
  // The parameters are compared after every refusal, to show that none of them wrote a setting.
  const MEncoderParameters after = f->LiveParameters();
  EXPECT_EQ(after.N, before.N);
  EXPECT_EQ(after.bit_rate, before.bit_rate);
  EXPECT_EQ(after.top_field_option, before.top_field_option);
}

TEST_F(SettingsTest, InputTypesAcceptedAndRefused) {
  CTesselFilter* f = Make(6);
  // The lambda starts from a YUY2 type of w by h (frame time in 100 ns units), then overrides the
  // subtype and the bit count, so one field at a time decides the answer.
  auto check = [f](const GUID& subtype, LONG w, LONG h, WORD bits) {
    CMediaType mt = video_filter_test::Yuy2Type(w, h, 333667);
    mt.SetSubtype(&subtype);
    reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biBitCount = bits;
    return f->CheckInputType(&mt);
  };
  EXPECT_EQ(check(MEDIASUBTYPE_YUY2, 720, 480, 16), S_OK);
  EXPECT_EQ(check(MEDIASUBTYPE_YUY2, 100, 70, 16), S_OK);
  // A YUY2 type declaring 12 bits per pixel is refused, though its size is accepted at 16.
  EXPECT_EQ(check(MEDIASUBTYPE_YUY2, 720, 480, 12), VFW_E_TYPE_NOT_ACCEPTED);
  LONG interlaced = 0;
  // Once interlaced is chosen, 488 lines are refused where 480 are taken; 70 lines were taken
  // before this call.
  f->SetProgressive(interlaced);
  EXPECT_EQ(check(MEDIASUBTYPE_UYVY, 720, 480, 16), S_OK);
  EXPECT_EQ(check(MEDIASUBTYPE_UYVY, 720, 488, 16), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(check(MEDIASUBTYPE_YV12, 720, 480, 12), S_OK);
  EXPECT_EQ(check(MEDIASUBTYPE_I420, 720, 480, 12), S_OK);
  // RGB24 is never accepted for a connection; the RGB pool test below records it by hand.
  EXPECT_EQ(check(MEDIASUBTYPE_RGB24, 720, 480, 24), VFW_E_TYPE_NOT_ACCEPTED);
  // Probing records nothing: the picture size stays the default.
  EXPECT_EQ(f->LiveParameters().horizontal_size, 720);
  // An accepted probe of 352 by 288 still leaves horizontal_size at 720, since only a connection
  // records its type.
  EXPECT_EQ(check(MEDIASUBTYPE_YUY2, 352, 288, 16), S_OK);
  EXPECT_EQ(f->LiveParameters().horizontal_size, 720);
}

namespace {

// Builds a VideoInfo type with rows of no padding: 64 by 48 at 24 bits gives biSizeImage 9216.
CMediaType RgbType(LONG width, LONG height, const GUID& subtype, WORD bits) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.AvgTimePerFrame = 333667;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bits;
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * bits / 8);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
  return mt;
}

}  // namespace

TEST_F(SettingsTest, AnRgbInputWouldGetTheRgbPicturePool) {
  // No RGB type is ever accepted for a connection; a type recorded all the
  // same (as a connection records its type) still finds its picture class.
  CTesselFilter* f = Make(6);
  // Compensation is switched off, so StartStreaming starts no compensation thread here.
  f->EnableCompensation(false);
  // Pin 0 is the input pin.
  auto* input = static_cast<CTransformInputPin*>(f->GetPin(0));
  struct Case {
    const GUID* subtype;
    WORD bits;
    MTesselFrameAllocator::Layout layout;
  } cases[] = {{&MEDIASUBTYPE_RGB24, 24, MTesselFrameAllocator::Layout::kRGB24},
               {&MEDIASUBTYPE_RGB32, 32, MTesselFrameAllocator::Layout::kRGB32},
               {&MEDIASUBTYPE_ARGB32, 32, MTesselFrameAllocator::Layout::kARGB32}};
  for (const Case& c : cases) {
    CMediaType mt = RgbType(64, 48, *c.subtype, c.bits);
    EXPECT_EQ(f->CheckInputType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
    // SetMediaType on the pin records the type as a connection would, bypassing the CheckInputType
    // refusal just seen.
    ASSERT_EQ(input->SetMediaType(&mt), S_OK);
    // Not connected: nothing to complete.
    EXPECT_EQ(f->CompleteConnect(PINDIR_INPUT, nullptr), E_UNEXPECTED);
    // Starting builds the picture pool for the recorded type; stopping drops it, so each case
    // starts with no layout.
    ASSERT_EQ(f->StartStreaming(), S_OK);
    ASSERT_TRUE(f->InputLayout().has_value());
    EXPECT_EQ(*f->InputLayout(), c.layout);
    EXPECT_TRUE(f->InputPoolCommitted());
    EXPECT_EQ(f->StopStreaming(), S_OK);
    EXPECT_FALSE(f->InputLayout().has_value());
  }
}

TEST_F(SettingsTest, AnInputNoPicturePoolTakesFailsTheStartWithoutAText) {
  // Planar 4:2:2 recorded while the chroma format is 4:2:0: no picture class
  // takes the pairing. The start fails with E_UNEXPECTED and leaves the
  // thread's error information as it was (texts come only from the settings
  // check and the engine).
  CTesselFilter* f = Make(6);
  f->EnableCompensation(false);
  auto* input = static_cast<CTransformInputPin*>(f->GetPin(0));
  // RgbType is used only as a builder here; the subtype and 16 bits make a planar 4:2:2 input.
  CMediaType mt = RgbType(64, 48, MEDIASUBTYPE_Planar422, 16);
  ASSERT_EQ(input->SetMediaType(&mt), S_OK);
  // The thread's error information is cleared first, so any text set by the failed start would
  // show.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(f->StartStreaming(), E_UNEXPECTED);
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands out a reference when it finds information, released here if the check
  // failed.
  GetErrorInfo(0, &info);
  EXPECT_EQ(info, nullptr);
  if (info != nullptr) info->Release();
  EXPECT_FALSE(f->InputLayout().has_value());
}

// Each test starts from an empty registry: system classes first, then the module's own
// registration, and the registry is reset again afterwards.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    Win32ResetRegistry();
  }
  // Reads a string value under HKEY_CLASSES_ROOT; a null name reads the key's default value. A
  // missing key or value gives u"<missing>"; size is in bytes, for up to 512 WCHARs.
  static std::u16string ReadString(const std::u16string& key, LPCWSTR name) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<missing>";
    WCHAR text[512] = {};
    DWORD size = sizeof(text);
    const LSTATUS status = RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return status == ERROR_SUCCESS ? std::u16string(text) : u"<missing>";
  }
  // The first query only learns the size of FilterData, the second fills it, and the bytes are
  // parsed into pins and types.
  static bool ReadRecord(const std::u16string& key, DShowFilterRecord* record) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    RegQueryValueExW(h, u"FilterData", nullptr, nullptr, nullptr, &size);
    std::vector<BYTE> data(size);
    RegQueryValueExW(h, u"FilterData", nullptr, nullptr, data.data(), &size);
    RegCloseKey(h);
    return DShowParseFilterData(data, record);
  }
  const std::u16string path_ = Win32Widen(VIDCODER_PATH);
};

TEST_F(RegistrationTest, RecordsOfTheFilterAndItsPageAndUnregistrationRemovesThem) {
  // The two keys are CLSID_QuorVideoEncoder and CLSID_QuorVideoEncoderProperty in registry text
  // form; their default values are the header's two names.
  const std::u16string filterKey = u"CLSID\\{7CD169DD-D37A-4893-A170-CFC945E73450}";
  const std::u16string pageKey = u"CLSID\\{D91DD588-752E-46ED-B565-B1E9DC62FF24}";
  EXPECT_EQ(ReadString(filterKey, nullptr), u"Quorvel MCE MPEG-2 Video Encoder");
  EXPECT_EQ(ReadString(filterKey + u"\\InprocServer32", nullptr), path_);
  EXPECT_EQ(ReadString(filterKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
  EXPECT_EQ(ReadString(pageKey, nullptr), u"QuorVideoEncoderProperty");
  EXPECT_EQ(ReadString(pageKey + u"\\InprocServer32", nullptr), path_);
  // The base registration (the DirectShow filters category) and the encoder
  // category carry the same setup: merit 0x5FFFFF, "Input" taking YUY2 and
  // "Output" giving MPEG-2 and MPEG-1 video.
  const std::u16string legacy =
      u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{7CD169DD-D37A-4893-A170-CFC945E73450}";
  // The encoder category instance is keyed by the friendly name, the base registration by the
  // CLSID string.
  const std::u16string encoder =
      u"CLSID\\{7D22E920-5CA9-4787-8C2B-A6779BD11781}\\Instance\\Quorvel MCE MPEG-2 Video Encoder";
  for (const std::u16string& key : {legacy, encoder}) {
    // The key is narrowed one unit at a time for the trace; this suffices because these keys are
    // plain ASCII.
    SCOPED_TRACE(std::string(key.begin(), key.end()));
    EXPECT_EQ(ReadString(key, u"FriendlyName"), u"Quorvel MCE MPEG-2 Video Encoder");
    EXPECT_EQ(ReadString(key, u"CLSID"), u"{7CD169DD-D37A-4893-A170-CFC945E73450}");
    DShowFilterRecord record;
    ASSERT_TRUE(ReadRecord(key, &record));
    EXPECT_EQ(record.merit, 0x5FFFFFu);
    ASSERT_EQ(record.pins.size(), 2u);
    EXPECT_EQ(record.pins[0].name, u"Input");
    EXPECT_EQ(record.pins[0].flags, 0u);
    ASSERT_EQ(record.pins[0].types.size(), 1u);
    EXPECT_TRUE(record.pins[0].types[0].first == MEDIATYPE_Video);
    EXPECT_TRUE(record.pins[0].types[0].second == MEDIASUBTYPE_YUY2);
    EXPECT_EQ(record.pins[1].name, u"Output");
    EXPECT_EQ(record.pins[1].flags, static_cast<DWORD>(REG_PINFLAG_B_OUTPUT));
    ASSERT_EQ(record.pins[1].types.size(), 2u);
    EXPECT_TRUE(record.pins[1].types[0].second == MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_TRUE(record.pins[1].types[1].second == MEDIASUBTYPE_MPEG1Payload);
  }

  // The second argument unregisters; afterwards neither the class keys nor the category instances
  // keep their values, and creation fails as unregistered.
  ASSERT_EQ(ComRegisterServer(path_.c_str(), true), S_OK);
  for (const std::u16string& key : {filterKey, pageKey}) EXPECT_EQ(ReadString(key, nullptr), u"<missing>");
  for (const std::u16string& key : {legacy, encoder}) EXPECT_EQ(ReadString(key, u"CLSID"), u"<missing>");
  IBaseFilter* filter = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            REGDB_E_CLASSNOTREG);
}

// The extensions whose kernels a choice takes, as the debugger hears them.
std::string ExtensionNames() {
  // Each extension adds its name with a leading space, 3DNow before SSE2, matching the text each
  // kernel choice sends the debugger.
  const uint32_t flags = DetectCpuFeatures(HostProcessorProvider());
  return std::string((flags & CpuFlag3DNow) ? " 3DNow" : "") + ((flags & CpuFlagSse2) ? " SSE2" : "");
}

// Every filter the library makes chooses the kernels again, and the debugger
// hears which extensions each choice took.
TEST_F(RegistrationTest, EveryFilterChoosesTheKernelsAgain) {
  // The module is loaded before the sink is set, so its load-time choice is not heard. It stays
  // loaded across both creations, so what follows comes from creation alone.
  HMODULE module = LoadLibraryW(path_.c_str());  // its own choice at load goes unheard
  ASSERT_NE(module, nullptr);
  std::string heard;
  Win32SetDebugSink([&heard](const std::string& text) { heard += text; });
  const std::string names = ExtensionNames();
  std::string expected;
  // heard grows by the same names for each filter: after the second it holds them twice.
  for (int n = 0; n < 2; ++n) {
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filter)),
              S_OK);
    filter->Release();
    expected += names;
    EXPECT_EQ(heard, expected) << "filter " << n;
  }
  // The sink is removed before the module is freed, so no later output reaches this test's string.
  Win32SetDebugSink(nullptr);
  FreeLibrary(module);
}

// Loading the library describes the processor before any filter exists: the
// debugger hears the extensions the kernels take and the topology report is
// written to the standard output. A fresh process, where the library is not
// loaded yet, shows it.
TEST(VideoEncoderLibraryTest, LoadingItDescribesTheProcessor) {
  // The threadsafe style runs the child in a fresh process, where the library is not yet loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string pattern = "debugger<" + ExtensionNames() + ">";
  // The topology report is matched only when detection is not restricted by affinity.
  uint32_t logical = 0, cores = 1, packages = 1;
  if (DetectProcessorTopology(HostProcessorProvider(), logical, cores, packages) !=
      TopologyAffinityRestricted)
    pattern += ".*Multi-processor: (No|yes)";
  // In the child, stdout is joined to stderr because EXPECT_EXIT matches stderr; the exit code is
  // 0 only if the load succeeded.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        Win32SetDebugSink(
            [](const std::string& text) { std::fprintf(stderr, "debugger<%s>", text.c_str()); });
        std::exit(LoadLibraryW(Win32Widen(VIDCODER_PATH).c_str()) != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), pattern);
}

TEST_F(RegistrationTest, TheModulesExportSwitchesTheCompensationOfItsFilters) {
  HMODULE module = LoadLibraryW(path_.c_str());
  ASSERT_NE(module, nullptr);
  // The export is looked up by name and cast through void* to the switch's function type.
  const auto set = reinterpret_cast<TvbSetVideoCompensationFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, kVideoCompensationExport)));
  ASSERT_NE(set, nullptr);
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            S_OK);
  // IID_TesselFilter gives the CTesselFilter object with a reference, released after the switch is
  // checked.
  void* self = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_TesselFilter, &self), S_OK);
  auto* tessel = static_cast<CTesselFilter*>(self);
  // A new filter has compensation on, and each call to the switch sets the state given.
  EXPECT_TRUE(tessel->CompensationEnabled());
  EXPECT_EQ(set(filter, FALSE), S_OK);
  EXPECT_FALSE(tessel->CompensationEnabled());
  EXPECT_EQ(set(filter, TRUE), S_OK);
  EXPECT_TRUE(tessel->CompensationEnabled());
  tessel->Release();
  // The property page is no filter of the module; no object at all.
  IUnknown* page = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QuorVideoEncoderProperty, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&page)),
            S_OK);
  // The property page is a COM object of the module but no encoder filter, so the switch answers
  // E_NOINTERFACE.
  EXPECT_EQ(set(page, FALSE), E_NOINTERFACE);
  page->Release();
  EXPECT_EQ(set(nullptr, FALSE), E_POINTER);
  filter->Release();
  // The module is freed only after every object it made has been released.
  FreeLibrary(module);
}

}  // namespace
