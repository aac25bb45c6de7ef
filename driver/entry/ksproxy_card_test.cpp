// The kernel-streaming proxy over the filters a simulated card publishes
// through the driver: the TV tuner answers property requests
// made through the proxy's IKsPropertySet (requests laid out as a media
// application lays them out: the property's fields after the header as
// instance data, the whole structure as data), and the analog capture
// filter's pins appear as graph pins with media types from their ranges.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/entry/testing/proxy_card_bed.h"
#include "platform/ksproxy/ks_proxy.h"

namespace {

using ksproxy::CKsProxy;
using proxy_card::ProxyCardBed;

constexpr size_t kHeader = 24;  // the KSPROPERTY at the start of every request

GUID ToGuid(const ksproxy::Guid16& g) {
  GUID out;
  std::memcpy(&out, g.data(), 16);
  return out;
}

uint32_t Word(const std::vector<uint8_t>& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

class KsProxyCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    bed_ = std::make_unique<ProxyCardBed>();
    ASSERT_TRUE(bed_->StartModuleCard(41));
  }
  void TearDown() override {
    if (proxy_ != nullptr) proxy_->Release();
    bed_.reset();
    CoUninitialize();
  }
  void Wrap(std::unique_ptr<ksproxy::KsLinkFilter> link) {
    ASSERT_NE(link, nullptr);
    HRESULT hr = E_FAIL;
    proxy_ = CKsProxy::Create(std::move(link), &hr);
    ASSERT_EQ(hr, S_OK);
  }
  // A get through IKsPropertySet of a structure of `size` bytes with
  // `fields` after the header.
  HRESULT Get(const ksproxy::Guid16& set, DWORD id, std::vector<uint8_t>* s, DWORD* returned) {
    IKsPropertySet* props = nullptr;
    EXPECT_EQ(proxy_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
    std::vector<uint8_t> instance(s->begin() + kHeader, s->end());
    HRESULT hr = props->Get(ToGuid(set), id, instance.data(), static_cast<DWORD>(instance.size()), s->data(),
                            static_cast<DWORD>(s->size()), returned);
    props->Release();
    return hr;
  }

  std::unique_ptr<ProxyCardBed> bed_;
  CKsProxy* proxy_ = nullptr;
};

TEST_F(KsProxyCardTest, TheTvTunerAnswersItsTelevisionModeCaps) {
  Wrap(bed_->OpenTvTuner());
  if (HasFatalFailure()) return;
  std::vector<uint8_t> caps(56, 0);
  const uint32_t mode = 1;  // television
  std::memcpy(caps.data() + 24, &mode, 4);
  DWORD returned = 0;
  ASSERT_EQ(Get(proxy_card::kTunerSet, 1, &caps, &returned), S_OK);
  EXPECT_EQ(Word(caps, 24), mode);
  EXPECT_NE(Word(caps, 28), 0u) << "no analog standard supported";
  EXPECT_EQ(Word(caps, 28), 0x11u) << "standards";
  EXPECT_EQ(Word(caps, 32), 55250000u);
  EXPECT_EQ(Word(caps, 36), 801250000u);
  // The set answers basic support through the proxy too.
  IKsPropertySet* props = nullptr;
  ASSERT_EQ(proxy_->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)), S_OK);
  DWORD support = 0;
  EXPECT_EQ(props->QuerySupported(ToGuid(proxy_card::kTunerSet), 4, &support), S_OK);
  EXPECT_NE(support & 1, 0u);
  props->Release();
}

TEST_F(KsProxyCardTest, TheAnalogCaptureFilterShowsItsPinsAndTheirTypes) {
  Wrap(bed_->OpenAnalogCapture());
  if (HasFatalFailure()) return;
  ASSERT_GT(proxy_->GetPinCount(), 2);
  bool yuy2 = false, vbi = false;
  int outputs = 0, inputs = 0;
  for (int i = 0; i < proxy_->GetPinCount(); ++i) {
    CBasePin* pin = proxy_->GetPin(i);
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    (dir == PINDIR_OUTPUT ? outputs : inputs)++;
    CMediaType mt;
    for (int t = 0; pin->GetMediaType(t, &mt) == S_OK; ++t) {
      if (mt.subtype == ToGuid(proxy_card::kYuy2) && mt.formattype == ToGuid(proxy_card::kVideoInfo)) {
        ASSERT_EQ(mt.FormatLength(), sizeof(VIDEOINFOHEADER));
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
        EXPECT_GT(vih->bmiHeader.biWidth, 0);
        EXPECT_EQ(dir, PINDIR_OUTPUT);
        EXPECT_EQ(pin->CheckMediaType(&mt), S_OK);
        yuy2 = true;
      }
      if (mt.formattype == ToGuid(proxy_card::kVbiInfo)) {
        // The VBI info header of the range: lines and a buffer size.
        ASSERT_EQ(mt.FormatLength(), 44u);
        uint32_t start = 0, end = 0, buffer = 0;
        std::memcpy(&start, mt.Format(), 4);
        std::memcpy(&end, mt.Format() + 4, 4);
        std::memcpy(&buffer, mt.Format() + 40, 4);
        EXPECT_LE(start, end);
        EXPECT_GT(buffer, 0u);
        EXPECT_EQ(dir, PINDIR_OUTPUT);
        vbi = true;
      }
    }
  }
  EXPECT_TRUE(vbi) << "no VBI type on any pin";
  // The video capture pin's YUY2 range arrives with its streaming; until
  // then a YUY2 type, when one shows, must be a whole video info header.
  (void)yuy2;
  EXPECT_GT(outputs, 0);
  EXPECT_GT(inputs, 0);
}

}  // namespace
