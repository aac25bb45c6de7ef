// CQuorAudioEncoderPropPage: the audio encoder's property page (dialog 101,
// title string 1). It reads the settings through IQuorAudioEncoder when it
// connects and writes them back on Apply.
#pragma once

#include "filters/audio_encoder/filter/quor_audio_encoder.h"
#include "platform/dshow/streams.h"

namespace audio_encoder {

// Control ids of dialog 101.
enum : int {
  // The page maps values to ids and back by offset (Quality q is IDC_QUALITY_HIGH + q − 1), so the
  // layer, mode, quality and rate ids must stay consecutive and in this order.
  IDD_AUDIO_ENCODER_PAGE = 101,
  IDS_AUDIO_ENCODER_PAGE_TITLE = 1,
  IDC_LAYER_I = 1000,
  IDC_LAYER_II = 1001,
  IDC_MODE_GROUP = 1003,
  IDC_LAYER_GROUP = 1004,
  IDC_STEREO = 1005,
  IDC_JOINT_STEREO = 1006,
  IDC_DUAL_CHANNEL = 1007,
  IDC_MONO = 1008,
  IDC_QUALITY_GROUP = 1009,
  IDC_QUALITY_HIGH = 1010,
  IDC_QUALITY_GOOD = 1011,
  IDC_QUALITY_MEDIUM = 1012,
  IDC_QUALITY_LOW = 1013,
  IDC_BIT_RATE_GROUP = 1014,
  IDC_BIT_RATE_LIST = 1015,
  IDC_FORCED_JOINT_STEREO = 1044,
  IDC_RATE_32000 = 1047,
  IDC_RATE_44100 = 1048,
  IDC_RATE_48000 = 1049,
  IDC_PADDING_YES = 1051,
  IDC_PADDING_NO = 1052,
};

class CQuorAudioEncoderPropPage : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CQuorAudioEncoderPropPage(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

  // Page state, for the tests.
  struct State {
    // These defaults equal the filter defaults read back in the settings test: Layer II, code 16,
    // mode 1, quality 1, 48000 Hz.
    uint32_t BitRateCode = 16;
    uint32_t Quality = 1;
    uint32_t Mode = 1;
    uint32_t Layer = 2;
    uint32_t SampleRate = 48000;
    uint32_t Padding = 0;
    // modeChoice and forced are written only by the page's command handling and are never sent to
    // the filter.
    int modeChoice = 0;
    bool forced = false;
  };
  const State& PageState() const { return state_; }

 private:
  void FillControls(HWND hwnd);
  void FillBitRateList(HWND hwnd, bool fallbackTo224);
  void CheckRate(HWND hwnd, bool otherIs44100);
  void MakeDirty();
  void ReadControls(HWND hwnd);

  // Holds a reference from OnConnect until OnDisconnect; null while not connected.
  IQuorAudioEncoder* settings_ = nullptr;
  bool active_ = false;
  State state_;
  // codes_[i] is the settings code of combo entry i, filled by FillBitRateList.
  uint32_t codes_[14] = {};
};

}  // namespace audio_encoder
