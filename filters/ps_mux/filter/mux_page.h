// CMuxProperty: the multiplexer's property page (dialog 101, title string 1).
// It reads and writes the filter's settings only through IQuorMux: pack size
// and padding on Apply, the format and stream radios and the state buttons at
// once.
#pragma once

#include "filters/ps_mux/filter/quor_mux.h"
#include "platform/dshow/streams.h"

namespace ps_mux {

enum : int {
  IDD_MUX_PAGE = 101,
  IDS_MUX_PAGE_TITLE = 1,
  IDC_PACK_SIZE = 1013,
  IDC_ADD_PADDING = 1014,
  IDC_FORMAT_MPEG1 = 1015,
  IDC_FORMAT_MPEG2 = 1016,
  IDC_FORMAT_VCD = 1017,
  IDC_FORMAT_DVD = 1018,
  IDC_STATE_PAUSE = 1019,
  IDC_STREAMS_AUTO = 1020,
  IDC_STREAMS_AUDIO = 1021,
  IDC_STREAMS_VIDEO = 1022,
  IDC_STREAMS_BOTH = 1023,
  IDC_STATE_STOP = 1024,
};

// MUXPARAM_STATE values.
enum : LONG { kMuxStateNormal = 1, kMuxStatePause = 2, kMuxStateStop = 4 };

class CMuxProperty : public CBasePropertyPage {
 public:
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CMuxProperty(IUnknown* outer);

  HRESULT OnConnect(IUnknown* object) override;
  HRESULT OnDisconnect() override;
  HRESULT OnActivate() override { return S_OK; }
  HRESULT OnDeactivate() override { return S_OK; }
  HRESULT OnApplyChanges() override;
  INT_PTR OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  LONG Get(LONG type);
  void FillControls(HWND hwnd);
  void RefreshRadios(HWND hwnd);
  void MakeDirty();
  // One of the two state buttons clicked while connected.
  void ClickState(HWND hwnd, int id);

  IQuorMux* mux_ = nullptr;
};

}  // namespace ps_mux
