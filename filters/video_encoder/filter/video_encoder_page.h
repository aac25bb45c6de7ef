// CVideoEncoderProperties: the video encoder's property page (dialog 102,
// title string 1). It reads the settings through IQuorVideoEncoderProp3
// when it connects, checks what the user typed with message boxes, writes
// the settings back on Apply (they apply from the encoder's next start) and
// records them under HKEY_CURRENT_USER "software\Quorvel\VideoEnc".
#pragma once

#include "filters/video_encoder/filter/quor_video_encoder.h"
#include "platform/dshow/streams.h"
#include "platform/win32/host.h"

enum : int {
  IDD_VIDEO_ENCODER_PAGE = 102,
  IDS_VIDEO_ENCODER_PAGE_TITLE = 1,
  IDC_MPEG1 = 1000,
  IDC_MPEG2 = 1001,
  IDC_BIT_RATE = 1002,
  IDC_FRAME_RATE = 1003,
  IDC_ASPECT = 1004,
  IDC_VIDEO_FORMAT = 1005,
  IDC_WIDTH = 1006,
  IDC_HEIGHT = 1007,
  IDC_HEADER_EACH_SEQUENCE = 1010,
  IDC_HEADER_EACH_GOP = 1011,
  IDC_CBR = 1017,
  IDC_VBR = 1018,
  IDC_PROGRESSIVE = 1020,
  IDC_INTERLACED = 1021,
  IDC_GOP_N = 1070,
  IDC_GOP_M = 1071,
  IDC_MOTION = 1072,
  IDC_MAX_BIT_RATE = 1077,
  IDC_TOP_FIELD = 1080,
};

extern const StringResource kVideoEncoderPageStrings[1];
extern const DialogTemplateResource kVideoEncoderPageDialogs[1];

class CVideoEncoderProperties : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CVideoEncoderProperties(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override;
  HRESULT OnDeactivate() override;
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;
  using CBasePropertyPage::Show;

  struct Values {
    LONG videoFormat = 0, aspect = 0, frameRate = 0, m = 3, n = 15, bitRate = 0, maxBitRate = 0;
    LONG sequenceHeader = 1, height = 0, width = 0, mpeg1 = 0, constantBitRate = 1, topField = 1,
         progressive = 0;
  };
  const Values& PageValues() const { return values_; }

 private:
  void Show(HWND hwnd);
  // Reads the dialog (none: the values stay as last read) into the values
  // and checks them: S_OK or E_INVALIDARG (each failed rule shows its
  // message box).
  HRESULT ReadAndValidate(HWND hwnd);
  void Read(HWND hwnd);
  HRESULT Validate(HWND hwnd);
  void MakeDirty();

  IQuorVideoEncoderProp3* settings_ = nullptr;
  bool active_ = false;
  Values values_;
};
