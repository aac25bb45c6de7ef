/*
 * Makes kernel-streaming filter factories for a card's front ends and writes the registry values
 * of their device interfaces. CreateFilterFactory copies a descriptor into the device's bag,
 * stamps the card's PCI device number and the front-end index into the copied reference GUID and
 * pin medium Ids, and then creates a plain or a BDA factory. Most makers look up a descriptor by
 * FilterKind and go through MakeFactory, which builds the factory and then writes CLSID,
 * FriendlyName and type values under each category's interface key. That key is found by matching
 * the reference GUID at the end of the interface link names. The encoder maker creates one factory
 * per stream format that the encoder chip reports, and writes an Interfaces and Capabilities
 * subtree instead.
 */
#include "driver/filters/filter_factories.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/device/crossbar_model.h"
#include "driver/device/ks_ids.h"
#include "driver/filters/crossbar_filter.h"
#include "driver/filters/filter_descriptors.h"
#include "driver/frontend/encoder_chip.h"

namespace {

// A descriptor copy that cannot be had (STATUS_NO_MEMORY).
constexpr NTSTATUS STATUS_COPY_FAILED = static_cast<NTSTATUS>(0xC0000017);

// A counted 16-bit string in the driver's pool.
class CWideString {
 public:
  // An empty string has a null Buffer and zero lengths; Set leaves it in that state whenever it
  // fails.
  CWideString() = default;
  // The object owns its pool buffer, so copying is deleted below; two copies would free the same
  // buffer twice.
  ~CWideString() { PoolFree(text_.Buffer); }
  CWideString(const CWideString&) = delete;
  CWideString& operator=(const CWideString&) = delete;

  // Any earlier text is released before the new text is made, so a failed Set also discards the
  // old value.
  bool Set(const char* text, size_t length) {
    PoolFree(text_.Buffer);
    text_ = UNICODE_STRING{};
    // The buffer has room for one extra WCHAR, which MaximumLength counts and Length does not.
    auto* buffer = static_cast<PWSTR>(PoolAlloc((length + 1) * sizeof(WCHAR)));
    // USHORT lengths cap the text at 0xFFFC bytes. With 32766 characters, Length is 65532 and
    // MaximumLength is 65534, which still fits; 32767 characters (65534 bytes) is refused.
    if (buffer == nullptr || length * sizeof(WCHAR) > 0xFFFC) {
      PoolFree(buffer);
      return false;
    }
    // Each byte goes through unsigned char before widening, so bytes 0x80 to 0xFF become U+0080 to
    // U+00FF rather than sign-extended values.
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    text_.Buffer = buffer;
    text_.Length = static_cast<USHORT>(length * sizeof(WCHAR));
    text_.MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
    return true;
  }
  // text must be non-null and NUL-terminated, because strlen gives its length.
  bool Set(const char* text) { return Set(text, std::strlen(text)); }
  // The pointer stays valid only while this object lives and until its next Set.
  PCUNICODE_STRING Get() const { return &text_; }

 private:
  UNICODE_STRING text_{};
};

// Writes 38 characters plus a NUL, in uppercase brace form. Data1 to Data3 are printed as numbers,
// and Data4 is printed byte by byte in array order. This is the form that ParseGuid reads back.
void GuidText(const GUID& g, char out[39]) {
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
}

// Accepts hex digits in either case; -1 lets the caller reject the whole text.
int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The rest of a string in brace form {8-4-4-4-12}, exactly.
bool ParseGuid(const WCHAR* text, size_t length, GUID* out) {
  // 8+4+4+4+12 gives 32 hex digits, which is 16 bytes; with four dashes and two braces the form is
  // 38 characters.
  static constexpr int kDigits[] = {8, 4, 4, 4, 12};
  // length is whatever remains of the caller's text, so a brace GUID followed by anything else is
  // refused.
  if (length != 38 || text[0] != u'{' || text[37] != u'}') return false;
  uint8_t bytes[16];
  size_t at = 1;
  int byte = 0;
  for (int group = 0; group < 5; ++group) {
    // A dash is required before every group except the first, and `at` steps past it.
    if (group > 0 && text[at++] != u'-') return false;
    // Two digits make one byte, so the bytes are stored in the order they appear in the text.
    for (int d = 0; d < kDigits[group]; d += 2) {
      int hi = HexValue(text[at++]);
      int lo = HexValue(text[at++]);
      if (hi < 0 || lo < 0) return false;
      bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  // Data1 to Data3 are put together high byte first, so the text "{12345678-..." gives Data1
  // 0x12345678. This mirrors the numeric printing in GuidText.
  out->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  out->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
  out->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
  // The last two groups (four and twelve digits) fill Data4 in text order.
  std::memcpy(out->Data4, bytes + 8, 8);
  return true;
}

// The value name is copied out because ZwSetValueKey takes a non-const UNICODE_STRING. The name's
// buffer lives until this function returns, which is after the call.
NTSTATUS SetValue(HANDLE key, const char* name, ULONG type, const void* data, ULONG size) {
  CWideString valueName;
  if (!valueName.Set(name)) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING copy = *valueName.Get();
  return ZwSetValueKey(key, &copy, 0, type, const_cast<void*>(data), size);
}

NTSTATUS SetString(HANDLE key, const char* name, PCUNICODE_STRING value) {
  // The value with its terminator.
  return SetValue(key, name, REG_SZ, value->Buffer, value->Length + sizeof(WCHAR));
}

// The widened text is freed only after the write, since SetString passes its buffer straight to
// the registry call.
NTSTATUS SetString(HANDLE key, const char* name, const char* value) {
  CWideString text;
  if (!text.Set(value)) return STATUS_UNSUCCESSFUL;
  return SetString(key, name, text.Get());
}

// ZwCreateKey also opens an existing key, so repeated starts reuse it. The key is non-volatile,
// the handle is a kernel handle, and the caller closes it.
NTSTATUS CreateSubkey(HANDLE parent, PCUNICODE_STRING name, PHANDLE key) {
  UNICODE_STRING copy = *name;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &copy, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
  return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

// A name that cannot be widened fails before any key is touched.
NTSTATUS CreateSubkey(HANDLE parent, const char* name, PHANDLE key) {
  CWideString text;
  if (!text.Set(name)) return STATUS_UNSUCCESSFUL;
  return CreateSubkey(parent, text.Get(), key);
}

// Opens the factory's interface key of `category`: 1 opened, 0 no link,
// -1 failed.
int OpenInterfaceKey(CCaptureDevice* card, PKSFILTERFACTORY factory, const GUID* category, PHANDLE key) {
  // Every non-Ok result of FindInterfaceLink maps to 0, including bad arguments. The caller cannot
  // tell these apart from a real missing link.
  UNICODE_STRING link{};
  if (FindInterfaceLink(card, factory, category, &link) != Status::Ok) return 0;
  // The link buffer from FindInterfaceLink is freed whether or not the open succeeds. On 1, the
  // caller owns the key handle.
  NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(&link, GENERIC_WRITE, key);
  PoolFree(link.Buffer);
  return NT_SUCCESS(status) ? 1 : -1;
}

// The friendly name: the prefix (at most 259 characters) and the suffix, cut
// to 259 characters.
bool FriendlyName(const char* prefix, const char* suffix, CWideString* out) {
  // The name is never NUL-terminated; Set receives the explicit length.
  char name[kFriendlyNameLimit];
  // strnlen caps the prefix, so a prefix without a NUL within the limit is still read safely up to
  // that limit.
  size_t prefixLength = strnlen(prefix, kNamePrefixLimit);
  std::memcpy(name, prefix, prefixLength);
  size_t length = prefixLength;
  // The suffix is appended one character at a time and is cut silently at kFriendlyNameLimit - 1.
  // For example, prefix "Card" with " ATSC Tuner" gives a length of 4 + 11 = 15.
  for (const char* s = suffix; *s != 0 && length < kFriendlyNameLimit - 1; ++s) name[length++] = *s;
  return out->Set(name, length);
}

NTSTATUS MakeFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix, uint32_t frontEndIndex,
                     const KSFILTER_DESCRIPTOR* descriptor, const BDA_FILTER_TEMPLATE* bdaTemplate,
                     const GUID& clsid, const char* suffix, uint32_t tunerInstanceId) {
  // Indices of 256 and above are refused because the front-end index is stamped into one byte:
  // Data4[7] of the reference GUID and the low byte of each medium Id.
  if (prefix == nullptr || frontEndIndex >= 256) return STATUS_UNSUCCESSFUL;
  PKSFILTERFACTORY factory = nullptr;
  const KSFILTER_DESCRIPTOR* copy = nullptr;
  NTSTATUS status =
      CreateFilterFactory(card, &factory, &copy, frontEndIndex, device, descriptor, bdaTemplate);
  if (!NT_SUCCESS(status)) return status;
  char clsidText[39];
  // The CLSID is written to the registry as text in brace form.
  GuidText(clsid, clsidText);
  CWideString clsidString;
  CWideString friendly;
  if (!clsidString.Set(clsidText) || !FriendlyName(prefix, suffix, &friendly)) return STATUS_UNSUCCESSFUL;
  // A tunerInstanceId of 0 leaves out the TunerInstanceID value.
  return WriteInterfaceValues(card, factory, clsidString.Get(), friendly.Get(), tunerInstanceId);
}

}  // namespace

// Preconditions: descriptorCopy is always required, and factory may be null only without a BDA
// template. Outputs are written only on success.
NTSTATUS CreateFilterFactory(CCaptureDevice* card, PKSFILTERFACTORY* factory,
                             const KSFILTER_DESCRIPTOR** descriptorCopy, uint32_t frontEndIndex,
                             PKSDEVICE device, const KSFILTER_DESCRIPTOR* descriptor,
                             const BDA_FILTER_TEMPLATE* bdaTemplate) {
  if (descriptorCopy == nullptr || (bdaTemplate != nullptr && factory == nullptr)) return STATUS_UNSUCCESSFUL;
  if (card == nullptr || device == nullptr || descriptor == nullptr || descriptor->ReferenceGuid == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The copy of the descriptor and of its reference GUID, in the device's bag.
  const KSFILTER_DESCRIPTOR* copy = descriptor;
  // KsEdit replaces the pointer with a copy in the device's object bag. The stamps below therefore
  // change only this copy, not the static descriptor shared by every card and front end. A failed
  // copy gives 0xC0000017.
  if (!NT_SUCCESS(KsEdit(device, &copy, kPoolTagAlloc))) return STATUS_COPY_FAILED;
  auto* edited = const_cast<KSFILTER_DESCRIPTOR*>(copy);
  // The descriptor copy still points at the static GUID, so the GUID has to be copied separately
  // before it can be stamped.
  if (!NT_SUCCESS(KsEdit(device, &edited->ReferenceGuid, kPoolTagAlloc))) return STATUS_COPY_FAILED;
  auto* reference = const_cast<GUID*>(edited->ReferenceGuid);
  // For example, PCI device number 3 and front end 1 end Data4 with 03 01. This gives each card
  // and front end its own reference GUID, which FindInterfaceLink later matches to find the
  // interface link.
  reference->Data4[6] = static_cast<UCHAR>(card->pciDeviceNumber);
  reference->Data4[7] = static_cast<UCHAR>(frontEndIndex);

  // The pins, and the first medium of each (its Id names card and front end).
  if (edited->PinDescriptorsCount != 0 && edited->PinDescriptors != nullptr) {
    // Descriptors larger than KSPIN_DESCRIPTOR_EX carry extra data per pin. Stepping by the stated
    // size keeps each pin's start correct; a size of 0 means the plain structure.
    const ULONG stride =
        edited->PinDescriptorSize != 0 ? edited->PinDescriptorSize : ULONG(sizeof(KSPIN_DESCRIPTOR_EX));
    const ULONG bytes = stride * edited->PinDescriptorsCount;
    // The pin array is copied before its medium pointers are replaced, so those edits land in the
    // copy.
    if (!NT_SUCCESS(KsEditSized(device, &edited->PinDescriptors, bytes, bytes, kPoolTagAlloc))) {
      return STATUS_COPY_FAILED;
    }
    for (ULONG i = 0; i < edited->PinDescriptorsCount; ++i) {
      auto* pin = reinterpret_cast<KSPIN_DESCRIPTOR_EX*>(
          reinterpret_cast<UCHAR*>(const_cast<KSPIN_DESCRIPTOR_EX*>(edited->PinDescriptors)) +
          size_t(i) * stride);
      KSPIN_DESCRIPTOR& p = pin->PinDescriptor;
      // Pins with no mediums keep their descriptor unchanged.
      if (p.MediumsCount == 0 || p.Mediums == nullptr) continue;
      const ULONG mediumBytes = p.MediumsCount * ULONG(sizeof(KSPIN_MEDIUM));
      // Each pin gets its own copy of its mediums, so stamping one pin does not reach the static
      // table.
      if (!NT_SUCCESS(KsEditSized(device, &p.Mediums, mediumBytes, mediumBytes, kPoolTagAlloc))) {
        return STATUS_COPY_FAILED;
      }
      // Only the first medium is stamped. Bits 0 to 7 hold the front end, bits 8 to 15 the PCI
      // device number's low byte, and bits 16 and up the instance index. For example, front end 1,
      // device 3 and instance 2 give 0x00020301. The front end is not masked, so callers keep it
      // below 256.
      const_cast<KSPIN_MEDIUM*>(p.Mediums)->Id =
          frontEndIndex | (card->pciDeviceNumber & 0xFF) << 8 | card->instanceIndex << 16;
    }
  }

  PKSFILTERFACTORY made = nullptr;
  // The template is copied so that its pFilterDescriptor can point at the stamped copy and not at
  // the static descriptor.
  if (bdaTemplate != nullptr) {
    const BDA_FILTER_TEMPLATE* templateCopy = bdaTemplate;
    if (!NT_SUCCESS(KsEdit(device, &templateCopy, kPoolTagAlloc))) return STATUS_COPY_FAILED;
    const_cast<BDA_FILTER_TEMPLATE*>(templateCopy)->pFilterDescriptor = copy;
    // A failure in either creating the factory or refreshing its cache data is reported as
    // STATUS_UNSUCCESSFUL, not as that call's own status.
    if (!NT_SUCCESS(BdaCreateFilterFactoryEx(device, copy, templateCopy, &made)) ||
        !NT_SUCCESS(BdaFilterFactoryUpdateCacheData(made, copy))) {
      return STATUS_UNSUCCESSFUL;
    }
  } else {
    // A plain factory is created on the functional device object with no reference string, no
    // callbacks and flags 0.
    if (!NT_SUCCESS(KsCreateFilterFactory(device->FunctionalDeviceObject, copy, nullptr, nullptr, 0, nullptr,
                                          nullptr, &made)) ||
        !NT_SUCCESS(KsFilterFactoryUpdateCacheData(made, copy))) {
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (factory != nullptr) *factory = made;
  *descriptorCopy = copy;
  return STATUS_SUCCESS;
}

// card is not used. Entries come from a double-NUL-terminated list of every interface of the
// category on the physical device, inactive ones included. An entry matches when, from one of its
// '{' characters, exactly a brace GUID equal to the descriptor's reference GUID remains. The
// caller frees the returned copy with PoolFree.
DrvStatus FindInterfaceLink(CCaptureDevice*, PKSFILTERFACTORY factory, const GUID* category,
                            PUNICODE_STRING link) {
  if (factory == nullptr || category == nullptr || link == nullptr) return Status::BadArgument;
  PKSDEVICE device = KsFilterFactoryGetParentDevice(factory);
  const KSFILTER_DESCRIPTOR* descriptor = factory->FilterDescriptor;
  if (device == nullptr || descriptor == nullptr || descriptor->ReferenceGuid == nullptr)
    return Status::NotFound;
  PWSTR list = nullptr;
  if (!NT_SUCCESS(IoGetDeviceInterfaces(category, device->PhysicalDeviceObject,
                                        DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list)) ||
      list == nullptr) {
    return Status::NotFound;
  }
  DrvStatus status = Status::NotFound;
  // The scan stops at the empty entry that ends the list, or as soon as a match is found.
  for (PWSTR entry = list; *entry != 0 && status == Status::NotFound;) {
    size_t length = 0;
    while (entry[length] != 0) ++length;
    for (size_t at = 0; at < length; ++at) {
      GUID parsed;
      // ParseGuid needs exactly 38 characters left, so any brace GUID that does not end the entry
      // fails at once and the scan moves to the next '{'.
      if (entry[at] != u'{' || !ParseGuid(entry + at, length - at, &parsed)) continue;
      if (!(parsed == *descriptor->ReferenceGuid)) continue;
      // The match is copied because the list is freed before returning.
      auto* copy = static_cast<PWSTR>(PoolAlloc((length + 1) * sizeof(WCHAR)));
      // If the copy cannot be made, this entry is abandoned with status still NotFound, and the
      // outer loop goes on to the next entry.
      if (copy == nullptr) break;
      std::memcpy(copy, entry, length * sizeof(WCHAR));
      link->Buffer = copy;
      link->Length = static_cast<USHORT>(length * sizeof(WCHAR));
      link->MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
      status = Status::Ok;
      break;
    }
    entry += length + 1;
  }
  // The list comes from IoGetDeviceInterfaces and is therefore released with ExFreePool rather
  // than PoolFree.
  ExFreePool(list);
  return status;
}

NTSTATUS WriteInterfaceValues(CCaptureDevice* card, PKSFILTERFACTORY factory, PCUNICODE_STRING clsid,
                              PCUNICODE_STRING friendlyName, uint32_t tunerInstanceId) {
  if (factory == nullptr || clsid == nullptr || friendlyName == nullptr) return STATUS_UNSUCCESSFUL;
  const KSFILTER_DESCRIPTOR* descriptor = factory->FilterDescriptor;
  // One key is written per category of the factory's descriptor, in the descriptor's order.
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    HANDLE key = nullptr;
    int opened = OpenInterfaceKey(card, factory, &descriptor->Categories[i], &key);
    // Categories handled earlier keep the values already written to them.
    if (opened == 0) return STATUS_SUCCESS;  // no link: nothing more is written
    if (opened < 0) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = SetString(key, "CLSID", clsid);
    if (NT_SUCCESS(status)) status = SetString(key, "FriendlyName", friendlyName);
    if (NT_SUCCESS(status)) status = SetString(key, "DuziType", kDuziType);
    // A TunerInstanceID is written only for nonzero ids. The tuner makers pass frontEndIndex + 1,
    // so front end 0 is stored as 1.
    if (NT_SUCCESS(status) && tunerInstanceId != 0) {
      ULONG id = tunerInstanceId;
      status = SetValue(key, "TunerInstanceID", REG_DWORD, &id, sizeof id);
    }
    // The key is closed even when a write failed. The first failing write skips the remaining
    // values for that key and ends the loop.
    ZwClose(key);
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Unlike WriteInterfaceValues, a category without a link is a failure here.
NTSTATUS WriteEncoderInterfaceValues(CCaptureDevice* card, PKSFILTERFACTORY factory, PCUNICODE_STRING clsid,
                                     PCUNICODE_STRING interfaceName, PCUNICODE_STRING friendlyName) {
  if (factory == nullptr || clsid == nullptr || interfaceName == nullptr || friendlyName == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  const KSFILTER_DESCRIPTOR* descriptor = factory->FilterDescriptor;
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    HANDLE key = nullptr;
    if (OpenInterfaceKey(card, factory, &descriptor->Categories[i], &key) != 1) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = SetString(key, "CLSID", clsid);
    if (NT_SUCCESS(status)) status = SetString(key, "FriendlyName", friendlyName);
    HANDLE interfaces = nullptr;
    HANDLE named = nullptr;
    HANDLE capabilities = nullptr;
    // Each step runs only if every earlier step succeeded. Handles that were never created stay
    // null.
    if (NT_SUCCESS(status)) status = CreateSubkey(key, "Interfaces", &interfaces);
    if (NT_SUCCESS(status)) status = CreateSubkey(interfaces, interfaceName, &named);
    // Writes a value named "@" holding one space under the interface-name subkey.
    if (NT_SUCCESS(status)) status = SetString(named, "@", " ");
    if (NT_SUCCESS(status)) status = CreateSubkey(key, "Capabilities", &capabilities);
    if (NT_SUCCESS(status)) {
      ULONG one = 1;
      // The capability is marked as a DWORD 1 under Capabilities.
      status = SetValue(capabilities, kEncoderCapabilityName, REG_DWORD, &one, sizeof one);
    }
    // Subkeys are closed before their parents, and null handles are skipped.
    for (HANDLE h : {capabilities, named, interfaces, key}) {
      if (h != nullptr) ZwClose(h);
    }
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Makers
// ---------------------------------------------------------------------------
namespace {

// Looks up the kind's row and passes its descriptor and BDA template, which is null for kinds
// other than the BDA tuners.
NTSTATUS MakeKind(CCaptureDevice* card, PKSDEVICE device, const char* prefix, uint32_t frontEndIndex,
                  FilterKind kind, const GUID& clsid, const char* suffix, uint32_t tunerInstanceId) {
  const FilterTemplate& t = FilterTemplateOf(kind);
  return MakeFactory(card, device, prefix, frontEndIndex, t.descriptor, t.bdaTemplate, clsid, suffix,
                     tunerInstanceId);
}

}  // namespace

NTSTATUS CreateAnalogTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                  uint32_t frontEndIndex) {
  // The tuner instance id is the front-end index plus one, so it is never 0, the value that means
  // no TunerInstanceID.
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::AnalogTuner, CLSID_TVTuner,
                  " Analog TV Tuner", frontEndIndex + 1);
}

NTSTATUS CreateAtscTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex) {
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::AtscTuner, CLSID_Proxy, " ATSC Tuner",
                  frontEndIndex + 1);
}

NTSTATUS CreateDvbtTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex) {
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::DvbtTuner, CLSID_Proxy, " DVBT Tuner",
                  frontEndIndex + 1);
}

NTSTATUS CreateDvbcTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex) {
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::DvbcTuner, CLSID_Proxy, " DVBC Tuner",
                  frontEndIndex + 1);
}

NTSTATUS CreateDvbsTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex) {
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::DvbsTuner, CLSID_Proxy, " DVBS Tuner",
                  frontEndIndex + 1);
}

NTSTATUS CreateAtscDcTunerFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                  uint32_t frontEndIndex) {
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::AtscDcTuner, CLSID_Proxy, " ATSC DC Tuner",
                  frontEndIndex + 1);
}

NTSTATUS CreateTvAudioFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                              uint32_t frontEndIndex) {
  // TV audio passes 0, so its interface keys get no TunerInstanceID.
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::TvAudio, CLSID_TVAudio, " Analog TV Audio",
                  0);
}

NTSTATUS CreateCrossbarFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                               uint32_t frontEndIndex) {
  // Fails before any factory is made when the card is null, the front-end record or crossbar model
  // is missing, or the model's status is not Ok.
  FrontEndRecord* frontEnd = card != nullptr ? card->frontEnds.At(frontEndIndex) : nullptr;
  CCrossbarModel* model = frontEnd != nullptr ? frontEnd->crossbar : nullptr;
  if (model == nullptr || model->Status() != Status::Ok) return STATUS_UNSUCCESSFUL;
  // The model builds the descriptor from the crossbar filter template, since its pins depend on
  // the front end's inputs. No BDA template is used and no tuner id is written.
  return MakeFactory(card, device, prefix, frontEndIndex, model->Descriptor(CrossbarFilterTemplate()),
                     nullptr, CLSID_Crossbar, " Analog Xbar", 0);
}

NTSTATUS CreateDigitalCaptureFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                     uint32_t frontEndIndex, uint32_t kindMask) {
  const char* suffix;
  // kindMask must equal exactly one kind constant. Zero or a combination of kinds falls back to
  // the plain " Digital Capture" name.
  switch (kindMask) {
    case kDigitalKindAtsc:
      suffix = " Digital Capture ATSC";
      break;
    case kDigitalKindDvbt:
      suffix = " Digital Capture DVBT";
      break;
    case kDigitalKindDvbc:
      suffix = " Digital Capture DVBC";
      break;
    case kDigitalKindDvbs:
      suffix = " Digital Capture DVBS";
      break;
    case kDigitalKindCable:
      suffix = " Digital Capture DCABLE";
      break;
    default:
      suffix = " Digital Capture";
      break;
  }
  // Every digital kind uses the same descriptor row; only the friendly name differs.
  return MakeKind(card, device, prefix, frontEndIndex, FilterKind::DigitalCapture, CLSID_Proxy, suffix,
                  frontEndIndex + 1);
}

NTSTATUS CreateAnalogCaptureFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                    uint32_t frontEndIndex, uint32_t hd,
                                    const KSFILTER_DESCRIPTOR* descriptor) {
  // The caller chooses the analog capture descriptor. A nonzero hd selects only the HD name, and
  // no tuner id is written.
  if (prefix == nullptr || frontEndIndex >= 256 || device == nullptr || descriptor == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  return MakeFactory(card, device, prefix, frontEndIndex, descriptor, nullptr, CLSID_Proxy,
                     hd != 0 ? " HD Analog Capture" : " Analog Capture", 0);
}

NTSTATUS CreateMainDeviceFactory(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                 const KSFILTER_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return STATUS_UNSUCCESSFUL;
  // The Main Device is always stamped as front end 0.
  return MakeFactory(card, device, prefix, 0, descriptor, nullptr, CLSID_Proxy, " Main Device", 0);
}

NTSTATUS CreateEncoderFactories(CCaptureDevice* card, PKSDEVICE device, const char* prefix,
                                uint32_t frontEndIndex) {
  FrontEndRecord* frontEnd = card != nullptr ? card->frontEnds.At(frontEndIndex) : nullptr;
  // Needs a front-end record with an encoder chip. The index limit matches the one-byte stamp
  // applied in CreateFilterFactory.
  if (prefix == nullptr || frontEndIndex >= 256 || frontEnd == nullptr || frontEnd->encoderChip == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  EncoderParameterInfo info{};
  // info starts zeroed and the call's own result is ignored. Only an answer whose kind is flags
  // lets any factory be made.
  frontEnd->encoderChip->GetParameterInfo(0, kEncoderParamStreamFormats, sizeof info, &info);
  if (info.kind != kParameterFlags) return STATUS_UNSUCCESSFUL;
  struct Kind {
    uint32_t bit;
    uint32_t slot;  // of FrontEndRecord::encoderFilterGuids
    FilterKind filter;
    const char* suffix;
  };
  // Each row holds a bit of the reported flags and the slot that receives its reference GUID. For
  // example, flags 0x5 (bits 4 and 1) make the AES factory and then the PS factory, in table
  // order.
  static constexpr Kind kKinds[] = {{4, 0, FilterKind::EncoderAes, " MPEG AES Encoder"},
                                    {8, 1, FilterKind::EncoderVes, " MPEG VES Encoder"},
                                    {1, 2, FilterKind::EncoderPs, " MPEG PS Encoder"},
                                    {2, 3, FilterKind::EncoderTs, " MPEG TS Encoder"}};
  char clsidText[39];
  // The CLSID and interface-name strings are built once and shared by every factory made in the
  // loop.
  GuidText(CLSID_Proxy, clsidText);
  CWideString clsid;
  CWideString interfaceName;
  if (!clsid.Set(clsidText) || !interfaceName.Set(kEncoderInterfaceName)) return STATUS_UNSUCCESSFUL;
  for (const Kind& kind : kKinds) {
    // Stream formats the chip does not report get no factory, and their slot is left as it was.
    if (!(info.first.flags & kind.bit)) continue;
    PKSFILTERFACTORY factory = nullptr;
    const KSFILTER_DESCRIPTOR* copy = nullptr;
    // This goes through CreateFilterFactory directly rather than MakeFactory, because encoder keys
    // take the Interfaces and Capabilities subtree instead of the plain values.
    NTSTATUS status = CreateFilterFactory(card, &factory, &copy, frontEndIndex, device,
                                          FilterTemplateOf(kind.filter).descriptor, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // The slot points at the stamped GUID copy, which lives in the device's bag and not in the
    // static descriptor.
    frontEnd->encoderFilterGuids[kind.slot] = copy->ReferenceGuid;
    CWideString friendly;
    if (!FriendlyName(prefix, kind.suffix, &friendly)) return STATUS_UNSUCCESSFUL;
    status = WriteEncoderInterfaceValues(card, factory, clsid.Get(), interfaceName.Get(), friendly.Get());
    // The first failure ends the loop; factories made for earlier rows remain.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
