// The multiplexer's property page.
#include "filters/ps_mux/filter/mux_page.h"

#include <cstdio>
#include <cstdlib>

namespace ps_mux {

// Uses nothrow new, so an allocation failure is reported through phr as E_OUTOFMEMORY instead of
// throwing; phr is left untouched on success.
CUnknown* CMuxProperty::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* page = new (std::nothrow) CMuxProperty(outer);
  if (page == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return page;
}

CMuxProperty::CMuxProperty(IUnknown* outer)
    : CBasePropertyPage("Quorvel MCE MPEG-2 Mux Property Page", outer, IDD_MUX_PAGE, IDS_MUX_PAGE_TITLE) {}

HRESULT CMuxProperty::OnConnect(IUnknown* object) {
  // On success QueryInterface leaves a reference in mux_ that OnDisconnect releases. On failure or
  // a null object, mux_ is reset so that every later call treats the page as disconnected.
  if (object == nullptr || FAILED(object->QueryInterface(IID_IQuorMux, reinterpret_cast<void**>(&mux_)))) {
    mux_ = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT CMuxProperty::OnDisconnect() {
  if (mux_ != nullptr) {
    mux_->Release();
    mux_ = nullptr;
  }
  return S_OK;
}

// Reads one filter parameter. A disconnected page, or a GetParam that leaves the value untouched,
// yields 0, which is why an unconnected dialog shows pack size 0 and checks the Auto radio.
LONG CMuxProperty::Get(LONG type) {
  LONG value = 0;
  if (mux_ != nullptr) mux_->GetParam(type, &value);
  return value;
}

void CMuxProperty::RefreshRadios(HWND hwnd) {
  // Format values 1 to 4 map to the four format radios in ID order, so a format of 0 checks none
  // of them. Stream values 0 to 3 map to the stream radios, starting at Auto.
  const LONG format = Get(MUXPARAM_FORMAT);
  for (int i = 0; i < 4; ++i)
    CheckDlgButton(hwnd, IDC_FORMAT_MPEG1 + i, format == i + 1 ? BST_CHECKED : BST_UNCHECKED);
  const LONG streams = Get(MUXPARAM_STREAMS);
  for (int i = 0; i < 4; ++i)
    CheckDlgButton(hwnd, IDC_STREAMS_AUTO + i, streams == i ? BST_CHECKED : BST_UNCHECKED);
}

void CMuxProperty::FillControls(HWND hwnd) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", static_cast<int>(Get(MUXPARAM_PACK_SIZE)));
  SetDlgItemTextA(hwnd, IDC_PACK_SIZE, text);
  CheckDlgButton(hwnd, IDC_ADD_PADDING, (Get(MUXPARAM_PADDING) & 1) ? BST_CHECKED : BST_UNCHECKED);
  RefreshRadios(hwnd);
  // The button names the action a click would take: "Pause" while the state is normal, "Normal"
  // for any other value.
  SetDlgItemTextW(hwnd, IDC_STATE_PAUSE, Get(MUXPARAM_STATE) == kMuxStateNormal ? u"Pause" : u"Normal");
}

void CMuxProperty::MakeDirty() {
  m_bDirty = TRUE;
  if (m_pPageSite != nullptr) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// The pause button toggles normal to pause, and pause or stop back to normal; any other value is
// sent back unchanged. The label then follows what the filter reads back, not what was sent, so a
// filter that keeps no state shows "Pause".
void CMuxProperty::ClickState(HWND hwnd, int id) {
  if (id == IDC_STATE_PAUSE) {
    LONG state = Get(MUXPARAM_STATE);
    if (state == kMuxStateNormal) {
      state = kMuxStatePause;
    } else if (state == kMuxStatePause || state == kMuxStateStop) {
      state = kMuxStateNormal;
    }
    mux_->SetParam(MUXPARAM_STATE, &state);
    SetDlgItemTextW(hwnd, IDC_STATE_PAUSE, Get(MUXPARAM_STATE) == kMuxStatePause ? u"Normal" : u"Pause");
  } else {
    // The stop button always sends the stop value and labels the other button "Normal", without
    // reading the filter back.
    SetDlgItemTextW(hwnd, IDC_STATE_PAUSE, u"Normal");
    LONG state = kMuxStateStop;
    mux_->SetParam(MUXPARAM_STATE, &state);
  }
}

INT_PTR CMuxProperty::OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    FillControls(hwnd);
  } else if (message == WM_COMMAND) {
    const int id = LOWORD(wParam);
    const WORD code = HIWORD(wParam);
    if ((id == IDC_STATE_PAUSE || id == IDC_STATE_STOP) && code == BN_CLICKED) {
      // The state buttons talk to the filter only; disconnected they do nothing.
      if (mux_ != nullptr) ClickState(hwnd, id);
    } else {
      // Any other command marks the page dirty, connected or not; the radios'
      // values go to the filter while there is one.
      if (mux_ != nullptr && id >= IDC_STREAMS_AUTO && id <= IDC_STREAMS_BOTH) {
        // For example, IDC_STREAMS_VIDEO (1022) minus IDC_STREAMS_AUTO (1020) sends 2, while
        // formats add 1, so MPEG1 sends 1 and DVD sends 4.
        LONG streams = id - IDC_STREAMS_AUTO;
        mux_->SetParam(MUXPARAM_STREAMS, &streams);
      } else if (mux_ != nullptr && id >= IDC_FORMAT_MPEG1 && id <= IDC_FORMAT_DVD) {
        LONG format = id - IDC_FORMAT_MPEG1 + 1;
        mux_->SetParam(MUXPARAM_FORMAT, &format);
      }
      MakeDirty();
    }
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
}

HRESULT CMuxProperty::OnApplyChanges() {
  // Disconnected, Apply reports success without reading the controls.
  if (mux_ == nullptr) return S_OK;
  char text[8] = {};
  GetDlgItemTextA(m_Dlg, IDC_PACK_SIZE, text, 8);
  // atoi stops at the first non-digit, so "4096k" gives 4096 and text with no leading digits gives
  // 0.
  LONG packSize = std::atoi(text);
  // A value equal to the filter's current one is not sent. When the filter refuses a new one, the
  // edit is rewritten with the value it still holds; padding below works the same way.
  if (packSize != Get(MUXPARAM_PACK_SIZE) && mux_->SetParam(MUXPARAM_PACK_SIZE, &packSize) != S_OK) {
    std::snprintf(text, sizeof(text), "%d", static_cast<int>(Get(MUXPARAM_PACK_SIZE)));
    SetDlgItemTextA(m_Dlg, IDC_PACK_SIZE, text);
  }
  LONG padding = IsDlgButtonChecked(m_Dlg, IDC_ADD_PADDING) == BST_CHECKED ? 1 : 0;
  if (padding != Get(MUXPARAM_PADDING) && mux_->SetParam(MUXPARAM_PADDING, &padding) != S_OK) {
    CheckDlgButton(m_Dlg, IDC_ADD_PADDING, (Get(MUXPARAM_PADDING) & 1) ? BST_CHECKED : BST_UNCHECKED);
  }
  // The radios are re-read from the filter, since it may have ignored or changed their values
  // after they were clicked.
  RefreshRadios(m_Dlg);
  return S_OK;
}

}  // namespace ps_mux
