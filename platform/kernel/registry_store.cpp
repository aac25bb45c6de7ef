// The process's one registry tree (see registry_store.h).
#include "platform/kernel/registry_store.h"

#include <fstream>
#include <sstream>

namespace registry_store {
namespace {

// Holds the lock and the root key. The root has no name and no parent, which is where PathOf stops
// climbing.
struct Store {
  std::recursive_mutex mutex;
  std::unique_ptr<Key> root = std::make_unique<Key>();
};

Store& TheStore() {
  static Store* store = new Store;  // never destroyed: modules may outlive static destruction order
  return *store;
}

// Each UTF-16 unit up to 0xFF becomes the byte of the same value and any higher unit becomes '?',
// so such names are written to the file as '?'. Widen below maps each byte back to the unit of the
// same value.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

// Writes a "key" line for every key, even one with no values, so Load recreates empty keys too.
// Each value line follows. Children are written after their parent.
void SaveKey(std::ostream& out, const Key* key) {
  out << "key " << Narrow(PathOf(key)) << "\n";
  static const char* digits = "0123456789abcdef";
  for (auto& [lower, value] : key->values) {
    out << "value " << value.type << " ";
    // The "-" keeps the hex field from being empty, so Load's >> still reads a token when the data
    // has zero length.
    if (value.data.empty()) out << "-";
    for (std::uint8_t b : value.data) out << digits[b >> 4] << digits[b & 15];
    out << " " << Narrow(value.name) << "\n";
  }
  for (auto& [lower, child] : key->subkeys) SaveKey(out, child.get());
}

}  // namespace

std::recursive_mutex& Mutex() {
  return TheStore().mutex;
}

Key* Root() {
  return TheStore().root.get();
}

// Replacing the root frees the whole old tree, so any Key pointer taken earlier is left dangling.
void Reset() {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  TheStore().root = std::make_unique<Key>();
}

// Folds ASCII A–Z and the Latin-1 capitals 0xC0–0xDE, skipping 0xD7, which has no lower-case pair.
// Every other unit is kept, so u"ÀB" becomes u"àb".
std::u16string Lower(std::u16string s) {
  for (auto& c : s) {
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = static_cast<char16_t>(c + 32);
  }
  return s;
}

// Empty parts are skipped, so "\A\\B\" and "A\B" reach the same key and an empty path gives
// Root(). New keys keep their name as given but are filed under the lower-cased name. With create
// set, every missing level is made.
Key* Find(const std::u16string& path, bool create) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  Key* key = Root();
  std::u16string part;
  auto step = [&]() -> bool {
    if (part.empty()) return true;
    auto it = key->subkeys.find(Lower(part));
    if (it != key->subkeys.end()) {
      key = it->second.get();
    } else {
      if (!create) return false;
      auto child = std::make_unique<Key>();
      child->name = part;
      child->parent = key;
      Key* raw = child.get();
      key->subkeys.emplace(Lower(part), std::move(child));
      key = raw;
    }
    part.clear();
    return true;
  };
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!step()) return nullptr;
    } else {
      part.push_back(c);
    }
  }
  return step() ? key : nullptr;
}

std::u16string PathOf(const Key* key) {
  std::u16string path;
  // Builds the path by prefixing "\" and the name at each level up to the root. A key directly
  // under the root gives "\Registry", and the root itself or null gives an empty path.
  for (; key != nullptr && key->parent != nullptr; key = key->parent) path = u"\\" + key->name + path;
  return path;
}

bool Save(const std::string& hostPath) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  std::ofstream out(hostPath, std::ios::trunc);
  if (!out) return false;
  // Only the subkeys are written; values stored on the root itself are not.
  for (auto& [lower, child] : Root()->subkeys) SaveKey(out, child.get());
  // The stream state after writing reports any failed write.
  return static_cast<bool>(out);
}

// Merges the file into the tree: keys are created as needed, a value replaces one with the same
// lower-cased name, and other keys are kept. Value lines before any key line and blank lines are
// ignored, and any other line fails. After a failure partway through, the lines already read stay
// loaded.
bool Load(const std::string& hostPath) {
  std::lock_guard<std::recursive_mutex> lock(Mutex());
  std::ifstream in(hostPath);
  if (!in) return false;
  std::string line;
  Key* key = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("key ", 0) == 0) {
      key = Find(Widen(line.substr(4)), true);
    } else if (line.rfind("value ", 0) == 0 && key != nullptr) {
      std::istringstream fields(line.substr(6));
      std::uint32_t type;
      std::string hex;
      if (!(fields >> type >> hex)) return false;
      std::string name;
      std::getline(fields, name);
      // Drops only the one separating space, so any further leading spaces stay part of the name.
      if (!name.empty() && name[0] == ' ') name.erase(0, 1);
      Value value;
      value.name = Widen(name);
      value.type = type;
      if (hex != "-") {
        if (hex.size() % 2 != 0) return false;
        for (size_t i = 0; i < hex.size(); i += 2) {
          value.data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
      }
      key->values[Lower(value.name)] = std::move(value);
    } else if (!line.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace registry_store
