// Probing of caller buffers, device stacks and device interfaces.
//
// An interface is kept where the platform keeps it:
//   ...\Control\DeviceClasses\{category}\##?#<instance>#{category}
//       "DeviceInstance" = <instance>
//       #<reference>  "SymbolicLink" = the link
//           Control          "Linked" = 1 while active
//           Device Parameters   (IoOpenDeviceInterfaceRegistryKey)
// with <instance> "PCI\SIM_FUNCTION\<n>" for the n-th simulated function.
#include <cstdio>
#include <map>
#include <string>

#include "platform/kernel/iomgr.h"
#include "platform/kernel/world_internal.h"

using namespace ki;

namespace {

// Packs four characters, the first into the lowest byte, to tag the pool that
// IoGetDeviceInterfaces returns, apart from kStringTag, which is used for a single link.
constexpr ULONG kInterfaceListTag = 'I' | ('f' << 8) | ('L' << 16) | (ULONG('s') << 24);
// Ends in a backslash, so a braced category is appended directly to form the class key path.
const std::u16string kClassesRoot =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";

// Instance path -> physical device object, for the devices that registered
// an interface. Entries are rewritten on every registration, so a machine
// made later never resolves to an older machine's device.
std::map<std::u16string, PDEVICE_OBJECT>& InstanceDevices() {
  // Built on first use. Keys are instance paths in lower case (Lower is applied at each insert and
  // lookup), and values are physical device objects.
  static std::map<std::u16string, PDEVICE_OBJECT> devices;
  return devices;
}

// Lower-case hex in the braced 38-character form: the test's kCategory gives
// "{11112222-3333-4444-5555-666666666666}". The 38 characters plus the terminator fit the 40-byte
// buffer.
std::u16string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return Widen(text);
}

// Takes the last four characters of the device's driver key path as <n>, so that path must be at
// least four characters long.
std::u16string InstanceOf(PDEVICE_OBJECT pdo) {
  std::u16string driverKey = DriverKeyPathFor(pdo);
  return u"PCI\\SIM_FUNCTION\\" + driverKey.substr(driverKey.size() - 4);
}

// Replaces every backslash with '#', so "PCI\SIM_FUNCTION\<n>" becomes "PCI#SIM_FUNCTION#<n>" and
// the instance stays a single component in both the key name and the link.
std::u16string Mangled(std::u16string instance) {
  for (auto& c : instance) {
    if (c == u'\\') c = u'#';
  }
  return instance;
}

struct ParsedLink {
  std::u16string instanceKey;  // ##?#<instance>#{category}
  std::u16string category;     // {category}, lower case
  std::u16string reference;    // "#" + reference (or "#")
};

// "\??\<mangled instance>#{category}[\<reference>]"
bool ParseLink(PCUNICODE_STRING link, ParsedLink* out) {
  if (link == nullptr || link->Buffer == nullptr) return false;
  std::u16string s = FromUnicodeString(link);
  const std::u16string prefix = u"\\??\\";
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  s = s.substr(prefix.size());
  // The first backslash after the prefix ends the head; everything after it, further backslashes
  // included, is the reference.
  size_t slash = s.find(u'\\');
  std::u16string head = slash == std::u16string::npos ? s : s.substr(0, slash);
  std::u16string reference = slash == std::u16string::npos ? u"" : s.substr(slash + 1);
  // The last '#' must be followed by exactly a 38-character braced GUID, 39 characters counting
  // the '#'; any other tail means the string is not an interface link.
  size_t hash = head.rfind(u'#');
  if (hash == std::u16string::npos || head.size() - hash != 39) return false;
  out->category = Lower(head.substr(hash + 1));
  out->instanceKey = u"##?#" + head;
  out->reference = u"#" + reference;
  return true;
}

// Looks up without creating, so a well-formed link that was never registered yields null.
RegKey* LinkKey(PCUNICODE_STRING link) {
  ParsedLink parsed;
  if (!ParseLink(link, &parsed)) return nullptr;
  return FindKey(kClassesRoot + parsed.category + u"\\" + parsed.instanceKey + u"\\" + parsed.reference,
                 false);
}

// Values are keyed by the lower-cased name while v.name keeps the caller's spelling; an existing
// value of any type is replaced.
void SetDword(RegKey* key, const std::u16string& name, ULONG value) {
  RegValue v;
  v.name = name;
  v.type = REG_DWORD;
  v.data.resize(4);
  std::memcpy(v.data.data(), &value, 4);
  key->values[Lower(name)] = v;
}

void SetString(RegKey* key, const std::u16string& name, const std::u16string& text) {
  RegValue v;
  v.name = name;
  v.type = REG_SZ;
  // The terminating zero is stored as part of the data: "Card" takes (4 + 1) * 2 = 10 bytes.
  v.data.resize((text.size() + 1) * 2);
  std::memcpy(v.data.data(), text.c_str(), v.data.size());
  key->values[Lower(name)] = v;
}

// Returns empty for a missing or non-REG_SZ value. An odd trailing byte is dropped by the
// division, and trailing zeros are stripped.
std::u16string StringValue(RegKey* key, const std::u16string& name) {
  auto it = key->values.find(Lower(name));
  if (it == key->values.end() || it->second.type != REG_SZ) return u"";
  std::u16string text(it->second.data.size() / 2, u'\0');
  std::memcpy(text.data(), it->second.data.data(), text.size() * 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

bool Linked(RegKey* referenceKey) {
  // Looks up subkey and value by lower-case name. A missing Control key, a missing Linked value,
  // or one shorter than 4 bytes all count as inactive.
  auto c = referenceKey->subkeys.find(u"control");
  if (c == referenceKey->subkeys.end()) return false;
  auto it = c->second->values.find(u"linked");
  if (it == c->second->values.end() || it->second.data.size() < 4) return false;
  ULONG value;
  std::memcpy(&value, it->second.data.data(), 4);
  return value != 0;
}

// Reports an Error when the IRQL is above PASSIVE_LEVEL; each caller then returns
// STATUS_UNSUCCESSFUL before touching any state.
bool PagedCall(const char* what) {
  if (Self()->irql != PASSIVE_LEVEL) {
    Error(std::string(what) + " above PASSIVE_LEVEL (IRQL " + std::to_string(Self()->irql) + ")");
    return false;
  }
  return true;
}

void Probe(const volatile void* address, SIZE_T length, ULONG alignment) {
  Enter();
  // A zero length returns before the alignment check, so even a misaligned address passes.
  if (length == 0) return;
  auto a = reinterpret_cast<uint64_t>(address);
  // Alignments 0 and 1 are not checked. This test comes before the memory test, so a misaligned
  // user address raises STATUS_DATATYPE_MISALIGNMENT.
  if (alignment > 1 && a % alignment != 0) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
  // An injected probe fault raises as if the range were invalid.
  if (TakeFault(KernelFault::Probe)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  // The range must be found in a block marked user; kernel stack memory, as in the test, is not.
  PhysBlock* block = FindPhysBlock(a, length, nullptr);
  if (block == nullptr || !block->user) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

}  // namespace

// Read and write probes make the same check.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
  Probe(address, length, alignment);
}

void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
  Probe(address, length, alignment);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  Enter();
  while (device != nullptr && device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDevice, const GUID* category,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  Enter();
  // The IRQL check comes first, then the arguments; an injected registry fault returns before any
  // key is written.
  if (!PagedCall("IoRegisterDeviceInterface")) return STATUS_UNSUCCESSFUL;
  if (!IsPhysicalDevice(physicalDevice) || category == nullptr || symbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string reference;
  if (referenceString != nullptr && referenceString->Buffer != nullptr) {
    reference = FromUnicodeString(referenceString);
    // A backslash would make "#" + reference a nested key path instead of a single reference key.
    if (reference.find(u'\\') != std::u16string::npos) return STATUS_INVALID_PARAMETER;
  }
  const std::u16string instance = InstanceOf(physicalDevice);
  const std::u16string cat = GuidText(*category);
  std::u16string link = u"\\??\\" + Mangled(instance) + u"#" + cat;
  if (!reference.empty()) link += u"\\" + reference;

  // Keys are created when absent and reused when present, so registering the same device, category
  // and reference again rewrites the same values and hands back the same link text.
  RegKey* interfaceKey = FindKey(kClassesRoot + cat + u"\\##?#" + Mangled(instance) + u"#" + cat, true);
  SetString(interfaceKey, u"DeviceInstance", instance);
  RegKey* referenceKey = FindKey(KeyPath(interfaceKey) + u"\\#" + reference, true);
  SetString(referenceKey, u"SymbolicLink", link);
  // Rewritten on every registration, so the entry names the latest physical device registered with
  // this instance path.
  InstanceDevices()[Lower(instance)] = physicalDevice;

  // Length excludes the terminator, but the buffer also holds it, so Buffer can be read as a
  // zero-terminated string; MaximumLength counts the terminator.
  size_t bytes = link.size() * 2;
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, kStringTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes + 2);
  symbolicLinkName->Buffer = buffer;
  symbolicLinkName->Length = static_cast<USHORT>(bytes);
  symbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  Enter();
  if (!PagedCall("IoSetDeviceInterfaceState")) return STATUS_UNSUCCESSFUL;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  RegKey* key = LinkKey(symbolicLinkName);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Read before the write so that a repeated enable can be reported. The value is rewritten either
  // way, and disabling always succeeds.
  bool was = Linked(key);
  RegKey* control = FindKey(KeyPath(key) + u"\\Control", true);
  SetDword(control, u"Linked", enable ? 1 : 0);
  if (enable && was) return STATUS_OBJECT_NAME_EXISTS;
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* category, PDEVICE_OBJECT physicalDevice, ULONG flags,
                               PWSTR* symbolicLinkList) {
  Enter();
  if (!PagedCall("IoGetDeviceInterfaces")) return STATUS_UNSUCCESSFUL;
  if (category == nullptr || symbolicLinkList == nullptr) return STATUS_INVALID_PARAMETER;
  *symbolicLinkList = nullptr;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string wantedInstance;
  if (physicalDevice != nullptr) {
    if (!IsPhysicalDevice(physicalDevice)) return STATUS_INVALID_PARAMETER;
    // Compared in lower case because the DeviceInstance value keeps the case it was registered
    // with.
    wantedInstance = Lower(InstanceOf(physicalDevice));
  }
  std::u16string list;
  if (RegKey* classKey = FindKey(kClassesRoot + GuidText(*category), false)) {
    for (auto& [name, interfaceKey] : classKey->subkeys) {
      if (!wantedInstance.empty() &&
          Lower(StringValue(interfaceKey.get(), u"DeviceInstance")) != wantedInstance) {
        continue;
      }
      for (auto& [refName, referenceKey] : interfaceKey->subkeys) {
        // Only subkeys whose names start with '#' are reference keys; any other subkey of the
        // interface key is skipped.
        if (refName.empty() || refName[0] != u'#') continue;
        if (!(flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) && !Linked(referenceKey.get())) continue;
        std::u16string link = StringValue(referenceKey.get(), u"SymbolicLink");
        // Each link is followed by its own zero; a reference key with an empty SymbolicLink value
        // is left out.
        if (!link.empty()) list += link + u'\0';
      }
    }
  }
  // The final zero ends the list: two links give "a\0b\0\0", and no links give a single zero,
  // which the caller sees as an empty list.
  list += u'\0';
  auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, list.size() * 2, kInterfaceListTag));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, list.data(), list.size() * 2);
  *symbolicLinkList = buffer;
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK desiredAccess,
                                          PHANDLE deviceInterfaceKey) {
  Enter();
  if (!PagedCall("IoOpenDeviceInterfaceRegistryKey")) return STATUS_UNSUCCESSFUL;
  if (deviceInterfaceKey == nullptr) return STATUS_INVALID_PARAMETER;
  if (TakeFault(KernelFault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  RegKey* key = LinkKey(symbolicLinkName);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Device Parameters is created on first open, so opening a registered link does not fail for
  // lack of that key.
  RegKey* parameters = FindKey(KeyPath(key) + u"\\Device Parameters", true);
  HandleEntry entry{};
  entry.kind = HandleKind::Key;
  entry.key = parameters;
  entry.access = desiredAccess;
  // Generic rights are widened into key rights on top of desiredAccess, so GENERIC_WRITE allows
  // setting values.
  if (desiredAccess & GENERIC_READ) entry.access |= KEY_READ;
  if (desiredAccess & GENERIC_WRITE) entry.access |= KEY_WRITE;
  if (desiredAccess & GENERIC_ALL) entry.access |= KEY_ALL_ACCESS;
  entry.name = Narrow(KeyPath(parameters));
  *deviceInterfaceKey = NewHandle(entry);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT KernelDeviceOfInterface(PCUNICODE_STRING symbolicLinkName) {
  Enter();
  RegKey* key = LinkKey(symbolicLinkName);
  // The parent of the reference key is the interface key that holds DeviceInstance. With no
  // parent, or no recorded device, the result is null.
  if (key == nullptr || key->parent == nullptr) return nullptr;
  auto it = InstanceDevices().find(Lower(StringValue(key->parent, u"DeviceInstance")));
  return it == InstanceDevices().end() ? nullptr : it->second;
}
