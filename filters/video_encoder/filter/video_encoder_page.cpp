// The video encoder's property page.
#include "filters/video_encoder/filter/video_encoder_page.h"

#include <cstdint>
#include <new>
#include <string>

namespace {

// WS_GROUP starts a new tab/arrow group, so each radio pair is one group: its first button carries
// the flag and its second has 0, and arrow keys move only between the two.
constexpr DWORD kGroup = WS_GROUP;
// Ids of -1 are labels and group boxes that the code never addresses. The order of entries sets
// the tab order and where each WS_GROUP group ends, so moving an entry can join or split radio
// groups.
const DialogControlTemplate kControls[] = {
    {-1, DialogControlKind::kGroupBox, u"Image Size", 0},
    {IDC_WIDTH, DialogControlKind::kEdit, u"", ES_READONLY},
    {-1, DialogControlKind::kStatic, u"Width", 0},
    {IDC_HEIGHT, DialogControlKind::kEdit, u"", ES_READONLY},
    {-1, DialogControlKind::kStatic, u"Height", 0},
    {-1, DialogControlKind::kGroupBox, u"Frame Rate", kGroup},
    {IDC_FRAME_RATE, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kGroupBox, u"Aspect Ratio", kGroup},
    {IDC_ASPECT, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kGroupBox, u"Video Format", kGroup},
    {IDC_VIDEO_FORMAT, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kGroupBox, u"MPEG Option", kGroup},
    {IDC_MPEG1, DialogControlKind::kRadioButton, u"mpeg1", kGroup},
    {IDC_MPEG2, DialogControlKind::kRadioButton, u"mpeg2", 0},
    {-1, DialogControlKind::kGroupBox, u"Sequence Header", kGroup},
    {IDC_HEADER_EACH_SEQUENCE, DialogControlKind::kRadioButton, u"each sequence", kGroup},
    {IDC_HEADER_EACH_GOP, DialogControlKind::kRadioButton, u"each GOP", 0},
    {-1, DialogControlKind::kGroupBox, u"GOP Struct", kGroup},
    {IDC_GOP_N, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {IDC_GOP_M, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kGroupBox, u"Motion Estimation", kGroup},
    {IDC_MOTION, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
    {-1, DialogControlKind::kGroupBox, u"Bit Rate", kGroup},
    {IDC_CBR, DialogControlKind::kRadioButton, u"CBR", kGroup},
    {IDC_VBR, DialogControlKind::kRadioButton, u"VBR", 0},
    {IDC_BIT_RATE, DialogControlKind::kEdit, u"", kGroup},
    {-1, DialogControlKind::kStatic, u"Kb/s", 0},
    {IDC_MAX_BIT_RATE, DialogControlKind::kEdit, u"", kGroup},
    {-1, DialogControlKind::kStatic, u"Max BR", 0},
    {-1, DialogControlKind::kStatic, u"Kb/s", 0},
    {-1, DialogControlKind::kGroupBox, u"Interlacing Sequence", kGroup},
    {IDC_PROGRESSIVE, DialogControlKind::kRadioButton, u"progressive", kGroup},
    {IDC_INTERLACED, DialogControlKind::kRadioButton, u"interlaced", 0},
    {-1, DialogControlKind::kGroupBox, u"Top Field Option", kGroup},
    {IDC_TOP_FIELD, DialogControlKind::kComboBox, nullptr, CBS_DROPDOWNLIST | kGroup},
};

// A combo's selected index is the value stored in Values, so the order in these arrays fixes the
// meaning. For example, frameRate 2 is "25" and videoFormat 1 is "PAL", which Validate depends on.
const char16_t* const kFrameRates[] = {u"23.976", u"24", u"25", u"29.97", u"30", u"50", u"59.94", u"60"};
const char16_t* const kAspects[] = {u"square", u"4 : 3", u"16: 9", u"2.21:1"};
const char16_t* const kFormats[] = {u"Auto Detect", u"PAL", u"NTSC", u"SECAM", u"MAC", u"unspec."};

// The combos are created without CBS_SORT, so CB_ADDSTRING appends and item i is texts[i]. Filling
// the same combo twice would double its items.
void Fill(HWND hwnd, int id, const char16_t* const* texts, size_t count) {
  for (size_t i = 0; i < count; ++i)
    SendDlgItemMessageW(hwnd, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(texts[i]));
}

void Select(HWND hwnd, int id, LONG index) {
  SendDlgItemMessageW(hwnd, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// CB_GETCURSEL gives CB_ERR (-1) when nothing is selected, and that -1 is passed on as the stored
// index.
LONG Selection(HWND hwnd, int id) {
  return static_cast<LONG>(SendDlgItemMessageW(hwnd, id, CB_GETCURSEL, 0, 0));
}

void Enable(HWND hwnd, int id, bool on) {
  EnableWindow(GetDlgItem(hwnd, id), on ? TRUE : FALSE);
}

bool Checked(HWND hwnd, int id) {
  return IsDlgButtonChecked(hwnd, id) == BST_CHECKED;
}

// std::to_string yields only ASCII digits and '-', so widening each char to char16_t gives the
// same text.
void SetNumber(HWND hwnd, int id, LONG value) {
  const std::string text = std::to_string(value);
  SetDlgItemTextW(hwnd, id, std::u16string(text.begin(), text.end()).c_str());
}

// At most 7 characters, each taken as a digit: value x 10 + digit, in 32
// bits. A character that is no digit counts by its code (letters make a
// number); seven non-Latin digits go past 32 bits and wrap.
LONG ReadNumber(HWND hwnd, int id) {
  // Eight characters hold at most seven typed characters plus the terminator, and GetDlgItemTextW
  // truncates longer text to fit.
  WCHAR text[8] = {};
  GetDlgItemTextW(hwnd, id, text, 8);
  uint32_t value = 0;
  for (int i = 0; i < 7 && text[i] != 0; ++i)
    value = value * 10u + (static_cast<uint32_t>(text[i]) - static_cast<uint32_t>(u'0'));
  return static_cast<LONG>(value);
}

// The box is modal and owned by hwnd, which is null when Validate runs after the dialog is gone.
void Complain(HWND hwnd, const char16_t* text) {
  MessageBoxW(hwnd, text, u"Please...", MB_OK);
}

}  // namespace

// The resource ids tie this title to the base page's title id (IDS_VIDEO_ENCODER_PAGE_TITLE),
// passed in the constructor.
const StringResource kVideoEncoderPageStrings[1] = {
    {IDS_VIDEO_ENCODER_PAGE_TITLE, u"Quorvel MCE MPEG-2 Video Encoder Properties"}};
// The size is 248 x 133 in dialog units, and the control count is taken from kControls itself, so
// adding an entry needs no other edit.
const DialogTemplateResource kVideoEncoderPageDialogs[1] = {{IDD_VIDEO_ENCODER_PAGE, nullptr, 248, 133,
                                                             u"MS Sans Serif", 8, WS_CHILD, kControls,
                                                             sizeof(kControls) / sizeof(kControls[0])}};

// On success *phr is left as the caller set it; only the allocation failure writes E_OUTOFMEMORY.
CUnknown* CVideoEncoderProperties::CreateInstance(IUnknown* outer, HRESULT* phr) {
  auto* page = new (std::nothrow) CVideoEncoderProperties(outer);
  if (page == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
  return page;
}

CVideoEncoderProperties::CVideoEncoderProperties(IUnknown* outer)
    : CBasePropertyPage("QuorVideoEncoderProperty", outer, IDD_VIDEO_ENCODER_PAGE,
                        IDS_VIDEO_ENCODER_PAGE_TITLE) {}

// All values are loaded from the filter once, here, so Show displays them and later changes live
// only in values_ until Apply. The interface reference taken by QueryInterface is released by
// OnDisconnect. Setting active_ to false keeps commands sent while the dialog is being set up from
// marking the page dirty.
HRESULT CVideoEncoderProperties::OnConnect(IUnknown* object) {
  if (object == nullptr) return E_POINTER;
  if (FAILED(object->QueryInterface(IID_IQuorVideoEncoderProp3, reinterpret_cast<void**>(&settings_)))) {
    // With settings_ null, OnDisconnect returns E_UNEXPECTED and OnApplyChanges skips the filter
    // and writes only the registry.
    settings_ = nullptr;
    return E_NOINTERFACE;
  }
  Values& v = values_;
  settings_->GetPictureSize(&v.width, &v.height);
  settings_->GetEncodeParams(&v.mpeg1, &v.sequenceHeader, &v.bitRate, &v.n, &v.m, &v.frameRate, &v.aspect,
                             &v.videoFormat);
  settings_->GetTopFieldFirst(&v.topField);
  settings_->GetProgressive(&v.progressive);
  settings_->GetConstantBitRate(&v.constantBitRate);
  settings_->GetMaxBitRate(&v.maxBitRate);
  active_ = false;
  return S_OK;
}

HRESULT CVideoEncoderProperties::OnDisconnect() {
  if (settings_ == nullptr) return E_UNEXPECTED;
  settings_->Release();
  settings_ = nullptr;
  return S_OK;
}

// Show runs only when a dialog exists; otherwise the values wait in values_ for the next
// activation.
HRESULT CVideoEncoderProperties::OnActivate() {
  active_ = true;
  if (m_Dlg != nullptr) Show(m_Dlg);
  return S_OK;
}

// The controls are read into values_ here, before the dialog goes, so a later Apply validates and
// sends them without controls. A failed rule shows its boxes, but the page still returns S_OK.
HRESULT CVideoEncoderProperties::OnDeactivate() {
  active_ = false;
  if (m_Dlg != nullptr) ReadAndValidate(m_Dlg);
  return S_OK;
}

// Whatever constantBitRate holds, VBR is checked and CBR disabled. A sequenceHeader of 1 checks
// "each GOP". N shows index 0 only for 15 and index 1 (12) for anything else; M, motion and top
// field always show their single item.
void CVideoEncoderProperties::Show(HWND hwnd) {
  const Values& v = values_;
  SetNumber(hwnd, IDC_WIDTH, v.width);
  SetNumber(hwnd, IDC_HEIGHT, v.height);
  Enable(hwnd, IDC_WIDTH, false);
  Enable(hwnd, IDC_HEIGHT, false);
  CheckRadioButton(hwnd, IDC_MPEG1, IDC_MPEG2, v.mpeg1 ? IDC_MPEG1 : IDC_MPEG2);
  CheckRadioButton(hwnd, IDC_PROGRESSIVE, IDC_INTERLACED, v.progressive ? IDC_PROGRESSIVE : IDC_INTERLACED);
  CheckRadioButton(hwnd, IDC_CBR, IDC_VBR, IDC_VBR);
  Enable(hwnd, IDC_CBR, false);
  SetNumber(hwnd, IDC_MAX_BIT_RATE, v.maxBitRate);
  CheckRadioButton(hwnd, IDC_HEADER_EACH_SEQUENCE, IDC_HEADER_EACH_GOP,
                   v.sequenceHeader == 1 ? IDC_HEADER_EACH_GOP : IDC_HEADER_EACH_SEQUENCE);
  Enable(hwnd, IDC_HEADER_EACH_SEQUENCE, false);
  Select(hwnd, IDC_GOP_N, v.n == 15 ? 0 : 1);
  Select(hwnd, IDC_GOP_M, 0);
  Select(hwnd, IDC_MOTION, 0);
  SetNumber(hwnd, IDC_BIT_RATE, v.bitRate);
  Enable(hwnd, IDC_BIT_RATE, true);
  Select(hwnd, IDC_VIDEO_FORMAT, v.videoFormat);
  Select(hwnd, IDC_ASPECT, v.aspect);
  Select(hwnd, IDC_FRAME_RATE, v.frameRate);
  Select(hwnd, IDC_TOP_FIELD, 0);
}

void CVideoEncoderProperties::MakeDirty() {
  m_bDirty = TRUE;
  if (m_pPageSite != nullptr) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// WM_INITDIALOG fills the combos before OnActivate's Show selects indices in them. Every other
// WM_COMMAND, including edit and combo notifications and ids with no case, marks the page dirty
// while it is active.
INT_PTR CVideoEncoderProperties::OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    Fill(hwnd, IDC_FRAME_RATE, kFrameRates, 8);
    Fill(hwnd, IDC_ASPECT, kAspects, 4);
    Fill(hwnd, IDC_VIDEO_FORMAT, kFormats, 6);
    const char16_t* const n[] = {u"15", u"12"};
    const char16_t* const m[] = {u"3"};
    const char16_t* const motion[] = {u"Fast"};
    const char16_t* const top[] = {u"Auto Detect"};
    Fill(hwnd, IDC_GOP_N, n, 2);
    Fill(hwnd, IDC_GOP_M, m, 1);
    Fill(hwnd, IDC_MOTION, motion, 1);
    Fill(hwnd, IDC_TOP_FIELD, top, 1);
    return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
  }
  if (message != WM_COMMAND) return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
  if (active_) MakeDirty();
  switch (static_cast<int>(LOWORD(wParam))) {
    // MPEG-1 forces progressive and locks both interlacing radios. values_.progressive is not
    // changed here; Read takes it from the now-checked radio.
    case IDC_MPEG1:
      values_.mpeg1 = 1;
      CheckRadioButton(hwnd, IDC_MPEG1, IDC_MPEG2, IDC_MPEG1);
      CheckRadioButton(hwnd, IDC_PROGRESSIVE, IDC_INTERLACED, IDC_PROGRESSIVE);
      Enable(hwnd, IDC_PROGRESSIVE, false);
      Enable(hwnd, IDC_INTERLACED, false);
      break;
    case IDC_MPEG2:
      values_.mpeg1 = 0;
      CheckRadioButton(hwnd, IDC_MPEG1, IDC_MPEG2, IDC_MPEG2);
      Enable(hwnd, IDC_PROGRESSIVE, true);
      Enable(hwnd, IDC_INTERLACED, true);
      break;
    case IDC_CBR:
      values_.constantBitRate = 1;
      CheckRadioButton(hwnd, IDC_CBR, IDC_VBR, IDC_CBR);
      Enable(hwnd, IDC_BIT_RATE, true);
      break;
    case IDC_VBR:
      values_.constantBitRate = 0;
      CheckRadioButton(hwnd, IDC_CBR, IDC_VBR, IDC_VBR);
      Enable(hwnd, IDC_BIT_RATE, true);
      break;
    case IDC_PROGRESSIVE:
      values_.progressive = 1;
      CheckRadioButton(hwnd, IDC_PROGRESSIVE, IDC_INTERLACED, IDC_PROGRESSIVE);
      break;
    case IDC_INTERLACED:
      values_.progressive = 0;
      CheckRadioButton(hwnd, IDC_PROGRESSIVE, IDC_INTERLACED, IDC_INTERLACED);
      break;
    default:
      break;
  }
  return TRUE;
}

HRESULT CVideoEncoderProperties::ReadAndValidate(HWND hwnd) {
  if (hwnd != nullptr) Read(hwnd);
  return Validate(hwnd);
}

// Read replaces every field except width and height. M is always 3 and topField always 1. GOP N
// becomes 12 only for index 1, so index 0 and -1 both give 15.
void CVideoEncoderProperties::Read(HWND hwnd) {
  Values& v = values_;
  v.mpeg1 = Checked(hwnd, IDC_MPEG1) ? 1 : 0;
  v.progressive = Checked(hwnd, IDC_PROGRESSIVE) ? 1 : 0;
  // constantBitRate is 1 only when CBR is checked and VBR is not, which Show's VBR check prevents
  // until CBR is clicked.
  v.constantBitRate = Checked(hwnd, IDC_CBR) && !Checked(hwnd, IDC_VBR) ? 1 : 0;
  v.sequenceHeader = Checked(hwnd, IDC_HEADER_EACH_GOP) ? 1 : 0;
  v.n = Selection(hwnd, IDC_GOP_N) == 1 ? 12 : 15;
  v.m = 3;
  v.bitRate = ReadNumber(hwnd, IDC_BIT_RATE);
  v.maxBitRate = ReadNumber(hwnd, IDC_MAX_BIT_RATE);
  v.videoFormat = Selection(hwnd, IDC_VIDEO_FORMAT);
  v.aspect = Selection(hwnd, IDC_ASPECT);
  v.frameRate = Selection(hwnd, IDC_FRAME_RATE);
  v.topField = 1;
}

// Every rule is checked, so one Apply can show several boxes, in rule order. For example, bit and
// max rates of 0 fail both "positive" rules, while the max-below-rate rule passes because 0 < 0 is
// false.
HRESULT CVideoEncoderProperties::Validate(HWND hwnd) {
  const Values& v = values_;
  HRESULT hr = S_OK;
  auto rule = [&](bool failed, const char16_t* text) {
    if (!failed) return;
    Complain(hwnd, text);
    hr = E_INVALIDARG;
  };
  // v.m == 0 is tested first so that the || short-circuits before the modulo. With the fixed n 15
  // or 12 and m 3, the remainder is 0.
  rule(v.m == 0 || v.n % v.m != 0, u"N must be an integer multiple of M");
  rule(v.m > 5, u"M should not be set as bigger than 5, \n\t\twhich will easily lead to memory problem.");
  rule(v.bitRate <= 0, u"bit_rate must be positive");
  rule(v.maxBitRate <= 0, u"max_bit_rate must be positive");
  rule(v.bitRate > 449839104, u"bit_rate must be less than 429 Gbit/s");
  rule(v.maxBitRate > 15728640, u"max_bit_rate must be less than 15 Gbit/s");
  rule(v.maxBitRate < v.bitRate, u"bit_rate must be less than max_bit_rate");
  rule(v.mpeg1 && v.bitRate > 106496, u"bit_rate must be less than 104 Mbit/s (MPEG-1)");
  rule(v.frameRate < 2 || v.frameRate > 4, u"framerate must be 25/29.97/30");
  // Format 0 (Auto Detect) skips the check. Index 2 (25) needs PAL (1), and indices 3 and 4
  // (29.97, 30) need NTSC (2); so 29.97 with PAL fails.
  if (v.videoFormat != 0) {
    const bool mismatch = (v.frameRate == 2 && v.videoFormat != 1) ||
                          (v.frameRate == 4 && v.videoFormat != 2) ||
                          (v.frameRate == 3 && v.videoFormat != 2);
    rule(mismatch, u"framerate must be compatible with the VideoFormat");
  }
  return hr;
}

// Filter settings are sent only when validation passes and an interface exists, but the registry
// is written in every case, and the result is always S_OK.
HRESULT CVideoEncoderProperties::OnApplyChanges() {
  // Applied after the page was left (its dialog gone): the values read
  // when it was left are the user's.
  Values& v = values_;
  if (SUCCEEDED(ReadAndValidate(m_Dlg)) && settings_ != nullptr) {
    settings_->SetEncodeParams(&v.mpeg1, &v.sequenceHeader, &v.bitRate, &v.n, &v.m, &v.frameRate, &v.aspect,
                               &v.videoFormat);
    settings_->SetProgressive(v.progressive);
    settings_->SetConstantBitRate(v.constantBitRate);
    // The max rate is sent only under VBR.
    if (!v.constantBitRate) settings_->SetMaxBitRate(v.maxBitRate);
  }
  HKEY key = nullptr;
  // If the key cannot be created or opened, the page still reports success and records nothing.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\Quorvel\\VideoEnc", 0, nullptr, 0,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return S_OK;
  // The frame rate is recorded one above its combo index: index 2 (25) is stored as 3.
  const std::pair<const char16_t*, DWORD> values[] = {
      {u"Frame Rate", static_cast<DWORD>(v.frameRate + 1)},
      {u"Format", static_cast<DWORD>(v.videoFormat)},
      {u"BitRate", static_cast<DWORD>(v.bitRate)},
      {u"MaxBitRate", static_cast<DWORD>(v.maxBitRate)},
      {u"GOP_N", static_cast<DWORD>(v.n)},
      {u"GOP_M", static_cast<DWORD>(v.m)},
  };
  for (const auto& [name, value] : values)
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return S_OK;
}
