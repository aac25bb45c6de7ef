// The audio encoder's property page.
#include "filters/audio_encoder/filter/audio_encoder_page.h"

namespace audio_encoder {
namespace {

// Pairs each combo entry's text, a bit rate in kbit/s, with the settings code stored for it, index
// for index, in rising rate order; each layer has 14 entries.
struct BitRateList {
  const char16_t* text[14];
  uint32_t codes[14];
};

constexpr BitRateList kLayerIList = {{u"32", u"64", u"96", u"128", u"160", u"192", u"224", u"256", u"288",
                                      u"320", u"352", u"384", u"416", u"448"},
                                     {1, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}};
// Layer II has no codes 13 or 15, which the filter replaces with 16 in Layer II.
constexpr BitRateList kLayerIIList = {{u"32", u"48", u"56", u"64", u"80", u"96", u"112", u"128", u"160",
                                       u"192", u"224", u"256", u"320", u"384"},
                                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16}};

// kRateButtons[i] and kRates[i] pair by index; the rate branch of OnReceiveMessage also indexes
// kRates by id − IDC_RATE_32000, which relies on ids 1047 to 1049 being consecutive.
constexpr int kRateButtons[3] = {IDC_RATE_32000, IDC_RATE_44100, IDC_RATE_48000};
constexpr uint32_t kRates[3] = {32000, 44100, 48000};

bool Checked(HWND hwnd, int id) {
  return IsDlgButtonChecked(hwnd, id) == BST_CHECKED;
}

void Enable(HWND hwnd, int id, bool enable) {
  EnableWindow(GetDlgItem(hwnd, id), enable ? TRUE : FALSE);
}

}  // namespace

CUnknown* CQuorAudioEncoderPropPage::CreateInstance(IUnknown* outer, HRESULT* phr) {
  // phr is written only when allocation fails; on success it keeps whatever the caller put there.
  auto* page = new (std::nothrow) CQuorAudioEncoderPropPage(outer);
  if (page == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return page;
}

CQuorAudioEncoderPropPage::CQuorAudioEncoderPropPage(IUnknown* outer)
    : CBasePropertyPage("Quorvel MCE MPEG Audio Encoder Property Page", outer, IDD_AUDIO_ENCODER_PAGE,
                        IDS_AUDIO_ENCODER_PAGE_TITLE) {}

// Keeps the IQuorAudioEncoder reference until OnDisconnect and copies the filter's five settings
// into state_; Padding, modeChoice and forced keep their earlier values. active_ stays false until
// OnActivate.
HRESULT CQuorAudioEncoderPropPage::OnConnect(IUnknown* object) {
  if (object == nullptr) return E_POINTER;
  if (FAILED(object->QueryInterface(IID_IQuorAudioEncoder, reinterpret_cast<void**>(&settings_)))) {
    // Reset so that OnDisconnect, FillControls and OnApplyChanges all treat the page as
    // unconnected.
    settings_ = nullptr;
    return E_NOINTERFACE;
  }
  int layer = 0, code = 0, mode = 0, quality = 0, rate = 0;
  settings_->GetEncoderSettings(&layer, &code, &mode, &quality, &rate);
  state_.Layer = static_cast<uint32_t>(layer);
  state_.BitRateCode = static_cast<uint32_t>(code);
  state_.Mode = static_cast<uint32_t>(mode);
  state_.Quality = static_cast<uint32_t>(quality);
  state_.SampleRate = static_cast<uint32_t>(rate);
  active_ = false;
  return S_OK;
}

HRESULT CQuorAudioEncoderPropPage::OnDisconnect() {
  // E_UNEXPECTED when OnConnect stored no interface, so the release happens at most once per
  // connection.
  if (settings_ == nullptr) return E_UNEXPECTED;
  settings_->Release();
  settings_ = nullptr;
  return S_OK;
}

HRESULT CQuorAudioEncoderPropPage::OnActivate() {
  // While active_ is false, WM_COMMAND does not mark the page dirty.
  active_ = true;
  return S_OK;
}

HRESULT CQuorAudioEncoderPropPage::OnDeactivate() {
  active_ = false;
  return S_OK;
}

void CQuorAudioEncoderPropPage::MakeDirty() {
  // Sets the flag that the base page consults and reports the dirty status to the page site when
  // there is one.
  m_bDirty = TRUE;
  if (m_pPageSite != nullptr) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// Checks the button for state_.SampleRate; a rate outside the three falls back, so 22050 checks
// 44100 when otherIs44100 is true and 48000 otherwise.
void CQuorAudioEncoderPropPage::CheckRate(HWND hwnd, bool otherIs44100) {
  int button = otherIs44100 ? IDC_RATE_44100 : IDC_RATE_48000;
  for (int i = 0; i < 3; ++i)
    if (state_.SampleRate == kRates[i]) button = kRateButtons[i];
  CheckRadioButton(hwnd, IDC_RATE_32000, IDC_RATE_48000, button);
}

void CQuorAudioEncoderPropPage::FillBitRateList(HWND hwnd, bool fallbackTo224) {
  const BitRateList& list = state_.Layer == 1 ? kLayerIList : kLayerIIList;
  HWND combo = GetDlgItem(hwnd, IDC_BIT_RATE_LIST);
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  int selected = -1, entry224 = -1;
  for (int i = 0; i < 14; ++i) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(list.text[i]));
    codes_[i] = list.codes[i];
    if (list.codes[i] == state_.BitRateCode && selected < 0) selected = i;
    if (lstrcmpW(list.text[i], u"224") == 0) entry224 = i;
  }
  if (selected < 0 && fallbackTo224) selected = entry224;
  if (selected >= 0) SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void CQuorAudioEncoderPropPage::FillControls(HWND hwnd) {
  // Reloads the settings from the filter when connected; otherwise shows state_ as it stands.
  if (settings_ != nullptr) {
    int layer = 0, code = 0, mode = 0, quality = 0, rate = 0;
    settings_->GetEncoderSettings(&layer, &code, &mode, &quality, &rate);
    state_.Layer = static_cast<uint32_t>(layer);
    state_.BitRateCode = static_cast<uint32_t>(code);
    state_.Mode = static_cast<uint32_t>(mode);
    state_.Quality = static_cast<uint32_t>(quality);
    state_.SampleRate = static_cast<uint32_t>(rate);
  }
  CheckRadioButton(hwnd, IDC_PADDING_YES, IDC_PADDING_NO, state_.Padding ? IDC_PADDING_YES : IDC_PADDING_NO);
  // Buttons are found by offset from the group's first id, so Layer 2 checks 1001, Mode 3 checks
  // 1007 and Quality 4 checks 1013.
  CheckDlgButton(hwnd, IDC_LAYER_I + static_cast<int>(state_.Layer) - 1, BST_CHECKED);
  CheckDlgButton(hwnd, IDC_STEREO + static_cast<int>(state_.Mode) - 1, BST_CHECKED);
  CheckDlgButton(hwnd, IDC_QUALITY_HIGH + static_cast<int>(state_.Quality) - 1, BST_CHECKED);
  CheckRate(hwnd, false);
  // Mono and forced joint stereo start disabled and are disabled again on every layer change.
  Enable(hwnd, IDC_MONO, false);
  Enable(hwnd, IDC_FORCED_JOINT_STEREO, false);
  Enable(hwnd, IDC_BIT_RATE_LIST, true);
  for (int id : kRateButtons) Enable(hwnd, id, true);
  FillBitRateList(hwnd, false);
}

INT_PTR CQuorAudioEncoderPropPage::OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    FillControls(hwnd);
  } else if (message == WM_COMMAND) {
    if (active_) MakeDirty();
    // The whole wParam is compared, and its high word is the notification code. A button click
    // carries 0, so wParam equals the id, while the list's selection notifications carry a nonzero
    // code and match no branch.
    const WPARAM id = wParam;
    if (id == IDC_LAYER_I || id == IDC_LAYER_II) {
      state_.Layer = id == IDC_LAYER_I ? 1 : 2;
      CheckRadioButton(hwnd, IDC_LAYER_I, IDC_LAYER_II, static_cast<int>(id));
      Enable(hwnd, IDC_BIT_RATE_LIST, true);
      Enable(hwnd, IDC_MONO, false);
      Enable(hwnd, IDC_FORCED_JOINT_STEREO, false);
      for (int b : kRateButtons) Enable(hwnd, b, true);
      // After a layer switch, an unlisted rate shows as 44100 and a code missing from the new list
      // selects 224.
      CheckRate(hwnd, true);
      FillBitRateList(hwnd, true);
    } else if (id == IDC_STEREO || id == IDC_JOINT_STEREO || id == IDC_DUAL_CHANNEL) {
      // Ids 1005 to 1007 give Mode 1 to 3 and modeChoice 0 to 2; the radio range runs through
      // IDC_MONO so that choosing one clears mono.
      state_.Mode = static_cast<uint32_t>(id - IDC_STEREO + 1);
      state_.modeChoice = static_cast<int>(id - IDC_STEREO);
      CheckRadioButton(hwnd, IDC_STEREO, IDC_MONO, static_cast<int>(id));
      CheckDlgButton(hwnd, IDC_FORCED_JOINT_STEREO, BST_UNCHECKED);
    } else if (id == IDC_MONO) {
      // Only modeChoice records mono; state_.Mode is left as it was, and ReadControls turns a
      // checked mono button into Mode 2.
      state_.modeChoice = 3;
      CheckRadioButton(hwnd, IDC_STEREO, IDC_MONO, IDC_MONO);
      CheckDlgButton(hwnd, IDC_FORCED_JOINT_STEREO, BST_UNCHECKED);
    } else if (id >= IDC_QUALITY_HIGH && id <= IDC_QUALITY_LOW) {
      state_.Quality = static_cast<uint32_t>(id - IDC_QUALITY_HIGH + 1);
      CheckRadioButton(hwnd, IDC_QUALITY_HIGH, IDC_QUALITY_LOW, static_cast<int>(id));
    } else if (id == IDC_FORCED_JOINT_STEREO) {
      // Checks the joint stereo radio without touching state_.Mode, which ReadControls then reads
      // as 2; it marks the page dirty even while it is inactive.
      CheckRadioButton(hwnd, IDC_STEREO, IDC_MONO, IDC_JOINT_STEREO);
      state_.forced = true;
      MakeDirty();
    } else if (id == IDC_RATE_32000 || id == IDC_RATE_44100 || id == IDC_RATE_48000) {
      state_.SampleRate = kRates[id - IDC_RATE_32000];
      if (state_.Layer == 1) CheckRadioButton(hwnd, IDC_LAYER_I, IDC_LAYER_II, IDC_LAYER_I);
      CheckRadioButton(hwnd, IDC_RATE_32000, IDC_RATE_48000, static_cast<int>(id));
    }
    // Anything else (the list's notifications, the padding buttons) only
    // makes the page dirty; Apply reads the controls.
  }
  return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
}

// Rebuilds state_ from the controls at Apply time. Any padding state other than "no" checked
// counts as 1, and the radios are re-checked to match.
void CQuorAudioEncoderPropPage::ReadControls(HWND hwnd) {
  state_.Padding = Checked(hwnd, IDC_PADDING_NO) ? 0 : 1;
  CheckRadioButton(hwnd, IDC_PADDING_YES, IDC_PADDING_NO, state_.Padding ? IDC_PADDING_YES : IDC_PADDING_NO);
  state_.Layer = Checked(hwnd, IDC_LAYER_I) ? 1 : 2;
  // If none of the first three mode buttons is checked (mono, for example), Mode becomes 2.
  state_.Mode = Checked(hwnd, IDC_STEREO)         ? 1
                : Checked(hwnd, IDC_JOINT_STEREO) ? 2
                : Checked(hwnd, IDC_DUAL_CHANNEL) ? 3
                                                  : 2;
  // Quality becomes 2 when no quality button is checked.
  state_.Quality = 2;
  for (int q = 0; q < 4; ++q)
    if (Checked(hwnd, IDC_QUALITY_HIGH + q)) {
      state_.Quality = static_cast<uint32_t>(q + 1);
      break;
    }
  // SampleRate keeps its previous value if none of the three rate buttons is checked.
  for (int i = 0; i < 3; ++i)
    if (Checked(hwnd, kRateButtons[i])) state_.SampleRate = kRates[i];
  // CB_GETCURSEL returns CB_ERR (−1) when nothing is selected; the index maps through codes_ from
  // the last FillBitRateList, and otherwise falls back to 14 (320 kbit/s in Layer I) or 12 (256
  // kbit/s in Layer II).
  const LRESULT selected = SendDlgItemMessageW(hwnd, IDC_BIT_RATE_LIST, CB_GETCURSEL, 0, 0);
  if (selected >= 0 && selected < 14) {
    state_.BitRateCode = codes_[selected];
  } else {
    state_.BitRateCode = state_.Layer == 1 ? 14 : 12;
  }
}

HRESULT CQuorAudioEncoderPropPage::OnApplyChanges() {
  // Reads the controls only while the dialog window exists, then sends Layer, BitRateCode, Mode,
  // Quality and SampleRate to the filter if connected; it returns S_OK either way.
  if (m_Dlg != nullptr) ReadControls(m_Dlg);
  if (settings_ != nullptr)
    settings_->SetEncoderSettings(static_cast<int>(state_.Layer), static_cast<int>(state_.BitRateCode),
                                  static_cast<int>(state_.Mode), static_cast<int>(state_.Quality),
                                  static_cast<int>(state_.SampleRate));
  return S_OK;
}

}  // namespace audio_encoder
