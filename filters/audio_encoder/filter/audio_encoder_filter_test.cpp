// The audio encoder filter as a host sees it: registration in the registry,
// creation through CoCreateInstance from its library, its interfaces, the
// settings round trip and media-type negotiation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "filters/audio_encoder/filter/audio_encoder_filter.h"
#include "filters/audio_encoder/filter/testing/audio_graph.h"
#include "platform/com/com_host.h"
#include "platform/dshow/filter_graph.h"
#include "platform/win32/host.h"

namespace {

using audio_filter_test::PcmType;

// Each test starts from an empty registry with COM initialized, the system classes registered and
// the encoder library registered from AUDCODER_PATH, so CoCreateInstance finds the encoder only
// through what that registration wrote.
class AudioFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting here as well as in TearDown means a test always starts without the keys of an
    // earlier one, including after the first test has unregistered the library.
    Win32ResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    DShowRegisterSystemClasses();
    // Asserted, so a failed self-registration stops the test before any lookup can fail in a
    // confusing way.
    ASSERT_EQ(ComRegisterServer(path_.c_str()), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    Win32ResetRegistry();
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void; callers that need the filter check the pointer themselves, and each test
  // releases the reference it returns.
  IBaseFilter* Create() {
    IBaseFilter* filter = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_QuorAudioEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filter)),
              S_OK);
    return filter;
  }
  // Reads one string value, or the key's default value when name is null; a missing key and a
  // missing value both come back as "<missing>", which the unregistration checks compare against.
  // size is in bytes, so the 512-WCHAR buffer offers 1024.
  static std::u16string ReadString(HKEY root, const std::u16string& key, LPCWSTR name) {
    HKEY h;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<missing>";
    WCHAR text[512] = {};
    DWORD size = sizeof(text);
    const LSTATUS status = RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return status == ERROR_SUCCESS ? std::u16string(text) : u"<missing>";
  }
  // Kept in UTF-16 so it can be passed to ComRegisterServer and compared directly with the
  // InprocServer32 default values.
  const std::u16string path_ = Win32Widen(AUDCODER_PATH);
};

// Reads back everything self-registration wrote, then unregisters the same library and checks that
// each key is gone and that the class can no longer be created.
TEST_F(AudioFilterTest, RegistrationRecordsAreInTheRegistryAndUnregistrationRemovesThem) {
  // The filter's and the property page's class keys; both point InprocServer32 at the same
  // library, and only the filter's also records a threading model.
  const std::u16string filterKey = u"CLSID\\{4B73CC70-F884-45BA-9F47-1A67F3EC2330}";
  const std::u16string pageKey = u"CLSID\\{DBA8504A-1DC9-4ECF-87BE-D4145B998B10}";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, filterKey, nullptr), u"Quorvel MCE MPEG Audio Encoder");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, filterKey + u"\\InprocServer32", nullptr), path_);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, filterKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pageKey, nullptr), u"Quorvel MCE MPEG Audio Encoder Property Page");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pageKey + u"\\InprocServer32", nullptr), path_);
  // The base registration in the DirectShow category, with the setup merit.
  const std::u16string legacy =
      u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{4B73CC70-F884-45BA-9F47-1A67F3EC2330}";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, legacy, u"FriendlyName"), u"Quorvel MCE MPEG Audio Encoder");
  // The encoder category: friendly and instance name, merit 0x600000, two pins.
  const std::u16string encoder =
      u"CLSID\\{7D22E920-5CA9-4787-8C2B-A6779BD11781}\\Instance\\Quorvel MCE MPEG Audio Encoder";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, encoder, u"FriendlyName"), u"Quorvel MCE MPEG Audio Encoder");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, encoder, u"CLSID"), u"{4B73CC70-F884-45BA-9F47-1A67F3EC2330}");
  HKEY h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, encoder.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  DWORD size = 0;
  // The usual two-call read: the first call, with no buffer, only reports the size of the
  // FilterData blob, and the second fills a buffer of exactly that size.
  RegQueryValueExW(h, u"FilterData", nullptr, nullptr, nullptr, &size);
  std::vector<BYTE> data(size);
  RegQueryValueExW(h, u"FilterData", nullptr, nullptr, data.data(), &size);
  RegCloseKey(h);
  DShowFilterRecord record;
  // DShowParseFilterData decodes the binary blob into merit and pins; the output pin must list the
  // MPEG1 payload subtype before PCM.
  ASSERT_TRUE(DShowParseFilterData(data, &record));
  EXPECT_EQ(record.merit, 0x600000u);
  ASSERT_EQ(record.pins.size(), 2u);
  EXPECT_EQ(record.pins[0].name, u"input");
  EXPECT_EQ(record.pins[0].flags, 0u);
  ASSERT_EQ(record.pins[0].types.size(), 1u);
  EXPECT_TRUE(record.pins[0].types[0].second == MEDIASUBTYPE_PCM);
  EXPECT_EQ(record.pins[1].name, u"output");
  EXPECT_EQ(record.pins[1].flags, REG_PINFLAG_B_OUTPUT);
  ASSERT_EQ(record.pins[1].types.size(), 2u);
  EXPECT_TRUE(record.pins[1].types[0].second == MEDIASUBTYPE_MPEG1Payload);
  EXPECT_TRUE(record.pins[1].types[1].second == MEDIASUBTYPE_PCM);

  // The second argument asks for unregistration, which must remove the class keys, the page key
  // and both category entries.
  ASSERT_EQ(ComRegisterServer(path_.c_str(), true), S_OK);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, filterKey, nullptr), u"<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, pageKey, nullptr), u"<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, encoder, u"CLSID"), u"<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, legacy, u"CLSID"), u"<missing>");
  IBaseFilter* filter = nullptr;
  // The CLSID key is gone, so creation now fails with REGDB_E_CLASSNOTREG rather than loading the
  // library.
  EXPECT_EQ(CoCreateInstance(CLSID_QuorAudioEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            REGDB_E_CLASSNOTREG);
}

// Checks which interfaces QueryInterface hands out, that several of them share one pointer, how
// the stubs behind them answer, and that every reference taken is returned by the end.
TEST_F(AudioFilterTest, InterfacesOfTheFilter) {
  IBaseFilter* filter = Create();
  ASSERT_NE(filter, nullptr);
  FILTER_INFO info{};
  CLSID clsid{};
  filter->GetClassID(&clsid);
  EXPECT_TRUE(clsid == CLSID_QuorAudioEncoder);
  // p starts non-null, so finding nullptr afterwards shows that a refused QueryInterface clears
  // the out pointer. The object does derive from ICodecAPI (the direct tests convert to it), yet
  // QueryInterface refuses that IID.
  void* p = &info;
  EXPECT_EQ(filter->QueryInterface(IID_ICodecAPI, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // A null out pointer gives E_POINTER even for an IID the filter does support; the settings test
  // obtains IID_IQuorAudioEncoder successfully.
  EXPECT_EQ(filter->QueryInterface(IID_IQuorAudioEncoder, nullptr), E_POINTER);
  IMSVidDevice* device = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IMSVidDevice, reinterpret_cast<void**>(&device)), S_OK);
  // IMSVidEncoder, IMSVidFeature and IDispatch all return the same pointer as IMSVidDevice, so
  // they share one vtable; each successful QueryInterface adds a reference that is released at
  // once.
  for (const IID* iid : {&IID_IMSVidEncoder, &IID_IMSVidFeature, &IID_IDispatch}) {
    IUnknown* same = nullptr;
    ASSERT_EQ(filter->QueryInterface(*iid, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(static_cast<void*>(same), static_cast<void*>(device));
    same->Release();
  }
  IUnknown* api = nullptr;
  // get_AudioEncoderInterface returns the same object that QueryInterface gives for IEncoderAPI,
  // and each holds its own reference, released below.
  ASSERT_EQ(static_cast<IMSVidEncoder*>(device)->get_AudioEncoderInterface(&api), S_OK);
  IEncoderAPI* encoderApi = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IEncoderAPI, reinterpret_cast<void**>(&encoderApi)), S_OK);
  EXPECT_EQ(static_cast<void*>(api), static_cast<void*>(encoderApi));
  // Through the faces handed out: a set or a question with no out parameter
  // answers S_OK and changes nothing; a question with one refuses unwritten.
  VARIANT v;
  // Preset to VT_I4 77, so finding it unchanged after the two E_NOTIMPL getters shows they wrote
  // nothing into the VARIANT.
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 77;
  EXPECT_EQ(encoderApi->IsSupported(&GUID_NULL), S_OK);
  EXPECT_EQ(encoderApi->IsAvailable(&GUID_NULL), S_OK);
  EXPECT_EQ(encoderApi->SetValue(&GUID_NULL, &v), S_OK);
  EXPECT_EQ(encoderApi->GetValue(&GUID_NULL, &v), E_NOTIMPL);
  EXPECT_EQ(encoderApi->GetDefaultValue(&GUID_NULL, &v), E_NOTIMPL);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 77);
  auto* msvid = static_cast<IMSVidEncoder*>(device);
  BSTR name = nullptr;
  EXPECT_EQ(msvid->get_Name(&name), E_NOTIMPL);
  EXPECT_EQ(name, nullptr);
  // -1 is VARIANT_TRUE; powering on is accepted with S_OK like the other setters.
  EXPECT_EQ(msvid->put_Power(static_cast<VARIANT_BOOL>(-1)), S_OK);
  // Preset to 5, so reading 0 afterwards shows the count was actually written.
  UINT typeInfos = 5;
  EXPECT_EQ(msvid->GetTypeInfoCount(&typeInfos), S_OK);
  EXPECT_EQ(typeInfos, 0u);
  encoderApi->Release();
  api->Release();
  device->Release();
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
  // ComTaskMemOutstanding counts live task-memory blocks; taken before GetPages, so the equal
  // count after one CoTaskMemFree shows the only block GetPages left behind is the CLSID array the
  // caller owns.
  const size_t blocks = ComTaskMemOutstanding();
  CAUUID list{};
  ASSERT_EQ(pages->GetPages(&list), S_OK);
  ASSERT_EQ(list.cElems, 1u);
  EXPECT_TRUE(list.pElems[0] == CLSID_QuorAudioEncoderPropPage);
  CoTaskMemFree(list.pElems);
  EXPECT_EQ(ComTaskMemOutstanding(), blocks);
  pages->Release();
  // A final count of 0 shows that every QueryInterface reference above was released and that
  // Create's reference was the last one.
  EXPECT_EQ(filter->Release(), 0u);
}

// Drives IQuorAudioEncoder through every bit rate code in both layers and through out-of-range
// values, checking what is read back: the filter corrects bad values instead of refusing them.
TEST_F(AudioFilterTest, SettingsRoundTripOverEveryCodeAndBothLayers) {
  IBaseFilter* filter = Create();
  IQuorAudioEncoder* settings = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IQuorAudioEncoder, reinterpret_cast<void**>(&settings)), S_OK);
  int layer = 0, code = 0, mode = 0, quality = 0, rate = 0;
  ASSERT_EQ(settings->GetEncoderSettings(&layer, &code, &mode, &quality, &rate), S_OK);
  // The defaults are Layer II, code 16, mode 1, quality 1 and 48000 Hz, the same values the
  // property page's State starts with.
  EXPECT_EQ(std::vector<int>({layer, code, mode, quality, rate}), std::vector<int>({2, 16, 1, 1, 48000}));
  // The code read back after setting each code in each layer (0 and 19 are
  // outside the list).
  const int layerI[20] = {15, 1, 15, 15, 4, 15, 6, 15, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 15};
  const int layerII[20] = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 14, 16, 16, 16, 16, 16};
  for (int l = 1; l <= 2; ++l) {
    for (int c = 0; c <= 19; ++c) {
      // S_OK even for a code that will be replaced, so a host only learns the corrected value by
      // reading it back.
      ASSERT_EQ(settings->SetEncoderSettings(l, c, 1, 1, 48000), S_OK);
      ASSERT_EQ(settings->GetEncoderSettings(&layer, &code, &mode, &quality, &rate), S_OK);
      EXPECT_EQ(layer, l);
      EXPECT_EQ(code, l == 1 ? layerI[c] : layerII[c]) << "layer " << l << " code " << c;
    }
  }
  // Further corrections: quality 7 reads back 2 while 4 is kept; mode 9 and mode 0 read back 1;
  // layer 7 reads back 2, and the code 4 given with it is kept because Layer II has a code 4;
  // 44100 and 32000 are kept.
  struct Row {
    int set[5];
    int got[5];  // layer, code, mode, quality, rate
  } rows[] = {
      {{2, 16, 2, 7, 48000}, {2, 16, 2, 2, 48000}}, {{1, 2, 9, 1, 44100}, {1, 15, 1, 1, 44100}},
      {{2, 13, 1, 1, 48000}, {2, 16, 1, 1, 48000}}, {{7, 4, 3, 4, 32000}, {2, 4, 3, 4, 32000}},
      {{2, 11, 0, 3, 48000}, {2, 11, 1, 3, 48000}},
  };
  for (const Row& r : rows) {
    // The HRESULT is not checked here; each row is judged only by what GetEncoderSettings returns
    // afterwards.
    settings->SetEncoderSettings(r.set[0], r.set[1], r.set[2], r.set[3], r.set[4]);
    ASSERT_EQ(settings->GetEncoderSettings(&layer, &code, &mode, &quality, &rate), S_OK);
    EXPECT_EQ(std::vector<int>({layer, code, mode, quality, rate}), std::vector<int>(r.got, r.got + 5));
  }
  // Run after the last row has left mode and quality changed, so it shows that every field goes
  // back to its default.
  ASSERT_EQ(settings->SetDefaultSettings(), S_OK);
  ASSERT_EQ(settings->GetEncoderSettings(&layer, &code, &mode, &quality, &rate), S_OK);
  EXPECT_EQ(std::vector<int>({layer, code, mode, quality, rate}), std::vector<int>({2, 16, 1, 1, 48000}));
  settings->Release();
  filter->Release();
}

// Feeds the input pin variants of PCM and checks QueryAccept: S_OK for types it takes and S_FALSE,
// not an error code, for the rest.
TEST_F(AudioFilterTest, InputTypesAcceptedAndRefused) {
  IBaseFilter* filter = Create();
  IPin* input = nullptr;
  IEnumPins* pins = nullptr;
  filter->EnumPins(&pins);
  // The first pin is the input; Next adds a reference, released at the end of the test.
  pins->Next(1, &input, nullptr);
  pins->Release();
  struct Row {
    const char* what;
    CMediaType type;
    HRESULT expected;
  };
  // Each mutated copy differs from a valid 48000 Hz stereo PCM type in exactly one respect, so
  // each row isolates one check.
  CMediaType wrongTag = PcmType(48000);
  reinterpret_cast<WAVEFORMATEX*>(wrongTag.Format())->wFormatTag = WAVE_FORMAT_MPEG;
  CMediaType wrongSubtype = PcmType(48000);
  wrongSubtype.SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  CMediaType wrongFormat = PcmType(48000);
  wrongFormat.SetFormatType(&FORMAT_VideoInfo);
  CMediaType shortFormat = PcmType(48000);
  // Ten bytes is shorter than the 18-byte WAVEFORMATEX, and the row expects the filter to refuse
  // the type.
  shortFormat.ReallocFormatBuffer(10);
  // Mono and 8-bit input are accepted, while a rate other than the configured 48000 and a
  // three-channel input are refused.
  const Row rows[] = {
      {"stereo 16 bit 48000", PcmType(48000), S_OK},
      {"mono", PcmType(48000, 1), S_OK},
      {"8 bit", PcmType(48000, 2, 8), S_OK},
      {"44100 while set for 48000", PcmType(44100), S_FALSE},
      {"three channels", PcmType(48000, 3), S_FALSE},
      {"not PCM", wrongTag, S_FALSE},
      {"not the PCM subtype", wrongSubtype, S_FALSE},
      {"not a wave format", wrongFormat, S_FALSE},
      {"format block too short", shortFormat, S_FALSE},
  };
  for (const Row& r : rows) EXPECT_EQ(input->QueryAccept(&r.type), r.expected) << r.what;
  input->Release();
  filter->Release();
}

// Connects the filter in a test graph and checks the MPEG output type the sink received and the
// allocator the filter settled on.
TEST_F(AudioFilterTest, OutputTypeDescribesTheCodedStreamAndBuffersAreDecided) {
  audio_filter_test::ScriptedSync sync;
  IBaseFilter* filter = Create();
  audio_filter_test::AudioGraph::Options o;
  o.sync = &sync;
  o.paced = true;
  audio_filter_test::AudioGraph g(filter, o);
  // The output offers nothing before the input is connected.
  IEnumMediaTypes* types = nullptr;
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(g.encoderOut->EnumMediaTypes(&types), S_OK);
  // With the input unconnected, the first Next already reports S_FALSE with no type, so the output
  // has nothing to offer until it knows the input format.
  EXPECT_EQ(types->Next(1, &mt, nullptr), S_FALSE);
  types->Release();
  ASSERT_EQ(g.Connect(), S_OK);
  const CMediaType out = g.sink->ConnectionType();
  EXPECT_TRUE(out.majortype == MEDIATYPE_Audio);
  EXPECT_TRUE(out.subtype == MEDIASUBTYPE_MPEG1Payload);
  EXPECT_TRUE(out.formattype == FORMAT_WaveFormatEx);
  EXPECT_FALSE(out.bTemporalCompression);
  EXPECT_EQ(out.lSampleSize, 4608u);
  // 40 bytes is the 18-byte WAVEFORMATEX plus the 22 bytes of MPEG fields counted in cbSize below.
  ASSERT_EQ(out.cbFormat, 40u);
  MPEG1WAVEFORMAT f;
  std::memcpy(&f, out.pbFormat, sizeof(f));
  EXPECT_EQ(f.wfx.wFormatTag, WAVE_FORMAT_MPEG);
  EXPECT_EQ(f.wfx.nChannels, 2);
  EXPECT_EQ(f.wfx.nSamplesPerSec, 48000u);
  // Default code 16 in Layer II is the "384" entry of kLayerIIList, so 384000 bits a second is
  // 48000 bytes a second.
  EXPECT_EQ(f.wfx.nAvgBytesPerSec, 384000u / 8);
  // A Layer II frame takes 144 × bit rate / sample rate bytes: 144 × 384000 / 48000 = 1152.
  EXPECT_EQ(f.wfx.nBlockAlign, 1152);  // Layer II, 384 kbit/s, 48000 Hz
  EXPECT_EQ(f.wfx.wBitsPerSample, 0);
  EXPECT_EQ(f.wfx.cbSize, 22);
  EXPECT_EQ(f.fwHeadLayer, ACM_MPEG_LAYER2);
  EXPECT_EQ(f.dwHeadBitrate, 384000u);
  EXPECT_EQ(f.fwHeadMode, ACM_MPEG_STEREO);
  EXPECT_EQ(f.fwHeadFlags, ACM_MPEG_ID_MPEG1 | ACM_MPEG_PROTECTIONBIT);
  // 128 output buffers of 0x50000 bytes.
  IMemInputPin* memInput = nullptr;
  g.sink->InputPin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memInput));
  IMemAllocator* allocator = nullptr;
  // The allocator the sink's input pin was given at connection; GetAllocator adds a reference,
  // released below. 0x50000 is 327680 bytes per buffer.
  memInput->GetAllocator(&allocator);
  ALLOCATOR_PROPERTIES props{};
  allocator->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 128);
  EXPECT_EQ(props.cbBuffer, 0x50000);
  allocator->Release();
  memInput->Release();
  filter->Release();
}

// The filter object made directly, outside any graph, held for one test.
class AudioFilterDirectTest : public ::testing::Test {
 protected:
  // Creates the filter object without COM or an outer unknown so that methods not reachable
  // through QueryInterface can be called. The NonDelegatingAddRef here is balanced by the release
  // in TearDown.
  void SetUp() override {
    HRESULT hr = S_OK;
    filter = static_cast<audio_encoder::CQuorAudioEncoder*>(
        audio_encoder::CQuorAudioEncoder::CreateInstance(nullptr, &hr));
    ASSERT_NE(filter, nullptr);
    filter->NonDelegatingAddRef();
  }
  void TearDown() override {
    // filter stays null if the ASSERT in SetUp failed, and the check skips the release in that
    // case.
    if (filter != nullptr) filter->NonDelegatingRelease();
  }
  audio_encoder::CQuorAudioEncoder* filter = nullptr;
};

// Position 1 is already past the end and a negative position is invalid. CheckTransform refuses a
// null output type with E_POINTER and accepts an empty type paired with itself.
TEST_F(AudioFilterDirectTest, GetMediaTypePositionsAndCheckTransform) {
  CMediaType mt;
  EXPECT_EQ(filter->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(filter->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(filter->CheckTransform(&mt, nullptr), E_POINTER);
  EXPECT_EQ(filter->CheckTransform(&mt, &mt), S_OK);
}

TEST_F(AudioFilterDirectTest, MissingOutPointersAreRefusedWithNothingWritten) {
  // Each of the five settings outputs missing in turn.
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(missing);
    // Every value starts at -7, and one pointer at a time is nulled; E_POINTER with all other four
    // still -7 shows the pointers are checked before anything is written.
    int values[5] = {-7, -7, -7, -7, -7};
    int* out[5] = {&values[0], &values[1], &values[2], &values[3], &values[4]};
    out[missing] = nullptr;
    EXPECT_EQ(filter->GetEncoderSettings(out[0], out[1], out[2], out[3], out[4]), E_POINTER);
    for (int v : values) EXPECT_EQ(v, -7);
  }
  EXPECT_EQ(filter->GetPages(nullptr), E_POINTER);
  EXPECT_EQ(filter->get_VideoEncoderInterface(nullptr), E_POINTER);
  EXPECT_EQ(filter->get_AudioEncoderInterface(nullptr), E_POINTER);
  EXPECT_EQ(filter->CheckInputType(nullptr), E_POINTER);
  EXPECT_EQ(filter->GetTypeInfoCount(nullptr), E_POINTER);
  // The sets that report which parameters changed, each out missing in turn.
  int sentinel = 0;
  // The sentinel's address serves as a non-null pointer, so an unchanged changed and a count still
  // at 9 show nothing was written when another out pointer was missing.
  GUID* changed = reinterpret_cast<GUID*>(&sentinel);
  ULONG count = 9;
  EXPECT_EQ(filter->SetValueWithNotify(&GUID_NULL, nullptr, nullptr, &count), E_POINTER);
  EXPECT_EQ(filter->SetAllDefaultsWithNotify(&changed, nullptr), E_POINTER);
  EXPECT_EQ(filter->SetAllSettingsWithNotify(nullptr, nullptr, &count), E_POINTER);
  EXPECT_EQ(changed, reinterpret_cast<GUID*>(&sentinel));
  EXPECT_EQ(count, 9u);
}

// Calls each stub on ICodecAPI, IEncoderAPI and IMSVidEncoder through a table. It checks the
// answer, checks that no out parameter moved, and checks that the settings bytes are identical
// before and after.
TEST_F(AudioFilterDirectTest, StubsDoNothingAndAnswerOnlyWhatTheyWrite) {
  ICodecAPI* codec = filter;
  IEncoderAPI* api = filter;
  IMSVidEncoder* device = filter;
  const audio_encoder::AudioEncoderSettings before = filter->Settings();
  // What a caller leaves in the out parameters; none of it may change unless
  // the call answers for it.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = 4000;
  VARIANT low = value, high = value, step = value;
  VARIANT* values = &value;
  ULONG count = 9;
  BSTR text = nullptr;
  LONG status = -3;
  VARIANT_BOOL flag = 5;
  GUID guid = IID_IUnknown;
  ITypeInfo* typeInfo = nullptr;
  DISPID dispid = -9;
  LPOLESTR names[1] = {nullptr};
  DISPPARAMS params{};
  VARIANT result = value;
  UINT argError = 11;
  // Run after every row, so a stub that writes any out parameter, even one that returns S_OK,
  // fails on the row that made the call.
  auto untouched = [&] {
    for (const VARIANT* v : {&value, &low, &high, &step, &result}) {
      EXPECT_EQ(v->vt, VT_UI4);
      EXPECT_EQ(v->ulVal, 4000u);
    }
    EXPECT_EQ(values, &value);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(status, -3);
    EXPECT_EQ(flag, 5);
    EXPECT_TRUE(guid == IID_IUnknown);
    EXPECT_EQ(typeInfo, nullptr);
    EXPECT_EQ(dispid, -9);
    EXPECT_EQ(argError, 11u);
  };
  struct Row {
    const char* call;
    std::function<HRESULT()> run;
    HRESULT answer;
  };
  const Row rows[] = {
      // Asked to do something, or whether it may: done, nothing changes.
      {"ICodecAPI::IsSupported", [&] { return codec->IsSupported(&GUID_NULL); }, S_OK},
      {"ICodecAPI::IsModifiable", [&] { return codec->IsModifiable(&GUID_NULL); }, S_OK},
      {"ICodecAPI::SetValue", [&] { return codec->SetValue(&GUID_NULL, &value); }, S_OK},
      {"ICodecAPI::RegisterForEvent", [&] { return codec->RegisterForEvent(&GUID_NULL, 1); }, S_OK},
      {"ICodecAPI::UnregisterForEvent", [&] { return codec->UnregisterForEvent(&GUID_NULL); }, S_OK},
      {"ICodecAPI::SetAllDefaults", [&] { return codec->SetAllDefaults(); }, S_OK},
      {"ICodecAPI::SetAllSettings", [&] { return codec->SetAllSettings(nullptr); }, S_OK},
      {"IEncoderAPI::IsSupported", [&] { return api->IsSupported(&GUID_NULL); }, S_OK},
      {"IEncoderAPI::IsAvailable", [&] { return api->IsAvailable(&GUID_NULL); }, S_OK},
      {"IEncoderAPI::SetValue", [&] { return api->SetValue(&GUID_NULL, &value); }, S_OK},
      {"IMSVidDevice::put_Power", [&] { return device->put_Power(0); }, S_OK},
      // Asked for an answer there is none of: refused, nothing written.
      {"GetParameterRange", [&] { return codec->GetParameterRange(&GUID_NULL, &low, &high, &step); },
       E_NOTIMPL},
      {"GetParameterValues", [&] { return api->GetParameterValues(&GUID_NULL, &values, &count); }, E_NOTIMPL},
      {"GetDefaultValue", [&] { return api->GetDefaultValue(&GUID_NULL, &value); }, E_NOTIMPL},
      {"GetValue", [&] { return codec->GetValue(&GUID_NULL, &value); }, E_NOTIMPL},
      {"ICodecAPI::GetAllSettings", [&] { return codec->GetAllSettings(nullptr); }, E_NOTIMPL},
      {"GetTypeInfo", [&] { return device->GetTypeInfo(0, 0, &typeInfo); }, E_NOTIMPL},
      {"GetIDsOfNames", [&] { return device->GetIDsOfNames(GUID_NULL, names, 1, 0, &dispid); }, E_NOTIMPL},
      {"Invoke", [&] { return device->Invoke(1, GUID_NULL, 0, 0, &params, &result, nullptr, &argError); },
       E_NOTIMPL},
      {"get_Name", [&] { return device->get_Name(&text); }, E_NOTIMPL},
      {"get_Status", [&] { return device->get_Status(&status); }, E_NOTIMPL},
      {"get_Power", [&] { return device->get_Power(&flag); }, E_NOTIMPL},
      {"get_Category", [&] { return device->get_Category(&text); }, E_NOTIMPL},
      {"get_ClassID", [&] { return device->get_ClassID(&text); }, E_NOTIMPL},
      {"get__Category", [&] { return device->get__Category(&guid); }, E_NOTIMPL},
      {"get__ClassID", [&] { return device->get__ClassID(&guid); }, E_NOTIMPL},
      {"IsEqualDevice", [&] { return device->IsEqualDevice(device, &flag); }, E_NOTIMPL},
  };
  for (const Row& row : rows) {
    // Labels any failure inside untouched with the call that was just made.
    SCOPED_TRACE(row.call);
    EXPECT_EQ(row.run(), row.answer);
    untouched();
  }
  const audio_encoder::AudioEncoderSettings after = filter->Settings();
  // A raw byte comparison, so any change to the settings from the S_OK setters above would show up
  // here.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);

  // The answers there are: no type information, no parameter changed.
  UINT typeInfos = 5;
  EXPECT_EQ(device->GetTypeInfoCount(&typeInfos), S_OK);
  EXPECT_EQ(typeInfos, 0u);
  // The notifying sets are the stubs that do write: each returns S_OK with no changed-parameter
  // list and a count of zero.
  const std::function<HRESULT(GUID**, ULONG*)> notifying[] = {
      [&](GUID** c, ULONG* n) { return codec->SetValueWithNotify(&GUID_NULL, &value, c, n); },
      [&](GUID** c, ULONG* n) { return codec->SetAllDefaultsWithNotify(c, n); },
      [&](GUID** c, ULONG* n) { return codec->SetAllSettingsWithNotify(nullptr, c, n); },
  };
  for (const auto& call : notifying) {
    // Preset to &guid and 9, so nullptr and 0 afterwards show that both outputs were written.
    GUID* changed = &guid;
    ULONG changes = 9;
    EXPECT_EQ(call(&changed, &changes), S_OK);
    EXPECT_EQ(changed, nullptr);
    EXPECT_EQ(changes, 0u);
  }
}

}  // namespace
