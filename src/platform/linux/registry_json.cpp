// The registry stand-in: a JSON file that describes hives, keys and values.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/reg_tool.hpp"
#include "platform/registry.hpp"
#include "util/json.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::platform {

namespace {

// One key of the hive file. values and value_names run in parallel: add_key appends to both
// together, and search_key reads the declared name by the index of the folded one. fail_open hides
// the key and everything below it from JsonFileRegistry::open, while fail_enum only spoils its
// slot when the parent is enumerated, so the key can still be opened by path.
struct Node {
  std::u16string name;
  std::string folded;  // lower-cased UTF-8 name, for lookups
  bool fail_open = false;
  bool fail_enum = false;
  std::vector<std::pair<std::string, RegValue>> values;  // folded name, value
  std::vector<std::string> value_names;                  // as declared, same order
  std::vector<std::shared_ptr<Node>> keys;
};

// The two hive roots are nameless nodes. load fills the tree and hands it out as const, so readers
// can share it without a lock.
struct Tree {
  Node hklm, hkcu;
};

// Takes code units as hex words split by white space: "d800 0041" gives a lone surrogate and then
// "A", a name UTF-8 could not carry. A word that is not hex makes std::stoul throw.
std::u16string hex_units(const std::string& hex) {
  std::u16string out;
  std::istringstream in(hex);
  std::string word;
  while (in >> word) out.push_back(static_cast<char16_t>(std::stoul(word, nullptr, 16)));
  return out;
}

// White space is dropped before pairing, so "41 00" and "4100" both give the bytes 41 00. An odd
// digit at the end has no partner and is left out.
std::string hex_bytes(const std::string& hex) {
  std::string out, digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// An unsigned number is taken as it stands, which lets the file declare a type that has no name
// here. A JSON value that is neither that nor a string counts as REG_SZ.
std::uint32_t type_number(const util::Json& t) {
  if (t.is_number_unsigned()) return t.get<std::uint32_t>();
  const std::string s = t.is_string() ? t.get<std::string>() : "REG_SZ";
  if (s == "REG_SZ") return reg_type::sz;
  if (s == "REG_EXPAND_SZ") return reg_type::expand_sz;
  if (s == "REG_MULTI_SZ") return reg_type::multi_sz;
  if (s == "REG_DWORD") return reg_type::dword;
  if (s == "REG_QWORD") return reg_type::qword;
  if (s == "REG_BINARY") return reg_type::binary;
  return 0xFFFF;  // some other type
}

// The three data members are tried in a fixed order, data_utf16, data_hex, data, and the first one
// present wins. With none of them the value keeps its type and has no bytes.
RegValue read_value(const util::Json& v) {
  RegValue out;
  out.type = type_number(v.value("type", util::Json("REG_SZ")));
  if (v.contains("data_utf16")) {
    out.data = util::utf16le_bytes(hex_units(v["data_utf16"].get<std::string>()));
  } else if (v.contains("data_hex")) {
    out.data = hex_bytes(v["data_hex"].get<std::string>());
  } else if (auto d = v.find("data"); d != v.end()) {
    if (d->is_string()) {
      out.data = util::utf16le_bytes(util::utf8_to_utf16(d->get<std::string>()) + u'\0');
    } else if (d->is_array()) {
      std::u16string all;
      for (const auto& s : *d) all += util::utf8_to_utf16(s.get<std::string>()) + u'\0';
      // Each string already ends in its own NUL, and one more closes the list: ["a","b"] becomes
      // a, NUL, b, NUL, NUL. An empty array leaves just the closing NUL.
      out.data = util::utf16le_bytes(all + u'\0');
    } else if (d->is_number_integer()) {
      auto n = d->get<std::uint64_t>();
      // Numbers are stored low byte first, in 8 bytes for REG_QWORD and 4 for any other type: 258
      // as a REG_DWORD becomes 02 01 00 00.
      std::size_t width = out.type == reg_type::qword ? 8 : 4;
      for (std::size_t i = 0; i < width; ++i) out.data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
  }
  return out;
}

// The caller must pass a name already folded with unicode_lower, as the stored one is. The first
// match in declared order is returned.
Node* child(Node& parent, const std::string& folded) {
  for (auto& k : parent.keys)
    if (k->folded == folded) return k.get();
  return nullptr;
}

// Adds one KEY object below parent, then recurses into its "keys". The object's flags and values
// go to the last link of a backslash chain, not to the links made on the way.
void add_key(Node& parent, const util::Json& k) {
  Node* at = &parent;
  if (k.contains("name_utf16")) {
    // A name_utf16 key is not split at backslashes and gets a node of its own even when a sibling
    // has the same name.
    auto node = std::make_shared<Node>();
    node->name = hex_units(k["name_utf16"].get<std::string>());
    node->folded = util::unicode_lower(util::utf16_to_utf8_lossy(node->name));
    parent.keys.push_back(node);
    at = node.get();
  } else {
    // "A\\B\\C" names a chain; existing links are shared.
    std::string name = k.value("name", std::string());
    std::size_t start = 0;
    // For "A\B" the first pass takes "A" and moves start to 2, and the second finds no further
    // backslash, takes "B" and stops. A later "A\C" finds the existing "A" and adds only "C".
    for (;;) {
      auto end = name.find('\\', start);
      std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string folded = util::unicode_lower(part);
      Node* next = child(*at, folded);
      if (!next) {
        auto node = std::make_shared<Node>();
        node->name = util::utf8_to_utf16(part);
        node->folded = folded;
        // The parent's shared_ptr keeps the node at a fixed address, so the raw pointer in at
        // stays good when the keys vector grows.
        at->keys.push_back(node);
        next = node.get();
      }
      at = next;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The same key may be declared several times. Flags are or-ed, so a later entry cannot clear
  // one, and its values are added after the earlier ones.
  at->fail_open = at->fail_open || k.value("fail_open", false);
  at->fail_enum = at->fail_enum || k.value("fail_enum", false);
  for (const auto& v : k.value("values", util::Json::array())) {
    at->values.emplace_back(util::unicode_lower(v.value("name", std::string())), read_value(v));
    at->value_names.push_back(v.value("name", std::string()));
  }
  for (const auto& sub : k.value("keys", util::Json::array())) add_key(*at, sub);
}

// A file that cannot be opened, is not valid JSON or has no object at the top gives an empty tree.
// The false passed to parse makes a syntax error come back as a discarded value, which fails
// is_object, instead of an exception.
std::shared_ptr<const Tree> load(const std::filesystem::path& file) {
  auto tree = std::make_shared<Tree>();
  std::ifstream in(file, std::ios::binary);
  if (!in) return tree;
  std::stringstream s;
  s << in.rdbuf();
  util::Json j = util::Json::parse(s.str(), nullptr, false);
  if (!j.is_object()) return tree;
  for (const auto& k : j.value("HKLM", util::Json::array())) add_key(tree->hklm, k);
  for (const auto& k : j.value("HKCU", util::Json::array())) add_key(tree->hkcu, k);
  return tree;
}

// An open key is a view of the tree as it was at open; a later reload builds a new tree and leaves
// this one as it is.
class JsonKey final : public RegistryKey {
 public:
  JsonKey(std::shared_ptr<const Tree> tree, const Node* node) : tree_(std::move(tree)), node_(node) {}
  RegSubkey subkey_at(std::uint32_t index) override {
    if (index >= node_->keys.size()) return RegSubkey{RegSubkey::Kind::end, {}};
    const Node& k = *node_->keys[index];
    // Only this index fails. The caller can go on to index + 1, since the end is judged by the
    // number of subkeys alone.
    if (k.fail_enum) return RegSubkey{RegSubkey::Kind::error, {}};
    return RegSubkey{RegSubkey::Kind::name, k.name};
  }
  std::optional<RegValue> value(std::string_view name) override {
    const std::string folded = util::unicode_lower(name);
    // With duplicate names the value declared first is returned.
    for (const auto& [n, v] : node_->values)
      if (n == folded) return v;
    return std::nullopt;
  }

 private:
  std::shared_ptr<const Tree> tree_;  // keeps the node alive across reloads
  const Node* node_;
};

// Caches the parsed file and checks at each open whether it has changed.
class JsonFileRegistry final : public Registry {
 public:
  explicit JsonFileRegistry(std::filesystem::path file) : file_(std::move(file)) {}

  // Walks the path one component at a time from the hive's root, comparing folded names. An empty
  // path is still one component, the empty name, so it does not open the root itself.
  std::unique_ptr<RegistryKey> open(RegHive hive, std::string_view path) override {
    auto tree = current();
    const Node* at = hive == RegHive::local_machine ? &tree->hklm : &tree->hkcu;
    std::size_t start = 0;
    const std::string p(path);
    for (;;) {
      auto end = p.find('\\', start);
      std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const Node* next = nullptr;
      const std::string folded = util::unicode_lower(part);
      for (const auto& k : at->keys)
        if (k->folded == folded) {
          next = k.get();
          break;
        }
      // Checked at each step, so a fail_open key also blocks the paths that lead through it.
      if (!next || next->fail_open) return nullptr;
      at = next;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return std::make_unique<JsonKey>(tree, at);
  }

 private:
  std::shared_ptr<const Tree> current() {
    // The stamp joins size and modification time, so 120 bytes changed at 50 s and 7 ns give
    // "120:50.7". It stays empty when there is no file to read.
    struct stat st {};
    std::string stamp;
    if (!file_.empty() && ::stat(file_.c_str(), &st) == 0)
      stamp = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec);
    // Held during the load too, so threads that see a change at the same time do not each parse
    // the file.
    std::lock_guard l(mu_);
    // The test for a null tree_ matters on the first call without a file: both stamps are then
    // empty and equal, and open would otherwise follow a null pointer.
    if (!tree_ || stamp != stamp_) {
      tree_ = stamp.empty() ? std::make_shared<Tree>() : load(file_);
      // Set after the load, so if load throws, the old tree and stamp stay and the next open tries
      // again.
      stamp_ = stamp;
    }
    return tree_;
  }

  const std::filesystem::path file_;
  std::mutex mu_;
  std::shared_ptr<const Tree> tree_;
  std::string stamp_;
};

// --- the "reg query" stand-in ---

// The data of a text value as reg prints it; none for other types.
std::optional<std::string> printed_data(const RegValue& v) {
  if (v.type != reg_type::sz && v.type != reg_type::expand_sz && v.type != reg_type::multi_sz) return std::nullopt;
  auto text = registry_value_text(v.type, v.data);
  if (!text) return std::nullopt;
  if (v.type != reg_type::multi_sz) return text;
  std::string out;
  // registry_value_text joins the strings with line feeds; here each becomes a backslash and a
  // zero, so "a" and "b" print as a\0b on one line.
  for (char c : *text) out += c == '\n' ? std::string("\\0") : std::string(1, c);
  return out;
}

// search_key asks only for types that printed_data accepts, the three text types.
std::string_view type_name(std::uint32_t t) {
  switch (t) {
    case reg_type::sz:
      return "REG_SZ";
    case reg_type::expand_sz:
      return "REG_EXPAND_SZ";
    case reg_type::multi_sz:
      return "REG_MULTI_SZ";
    default:
      return "REG_NONE";
  }
}

// Carried through the whole recursion of search_key, so the output and the count cover all keys
// visited.
struct Search {
  std::string needle;  // lower-cased
  std::string out;
  std::uint64_t matches = 0;
};

// The key, then its subkeys depth first, in declared order, as reg /s walks.
void search_key(const Node& key, const std::string& shown, Search& s) {
  // Collected apart from s.out so that the key's heading is written only when at least one value
  // matched.
  std::string lines;
  for (std::size_t i = 0; i < key.values.size(); ++i) {
    const RegValue& v = key.values[i].second;
    auto data = printed_data(v);
    // The search runs over the printed form, with \0 between the strings of a REG_MULTI_SZ. An
    // empty needle is found in every text value.
    if (!data || util::unicode_lower(*data).find(s.needle) == std::string::npos) continue;
    const std::string& name = key.value_names[i];
    lines += "    " + name + "    " + std::string(type_name(v.type)) + "    " + *data + "\r\n";
    ++s.matches;
  }
  if (!lines.empty()) s.out += shown + "\r\n" + lines + "\r\n";
  for (const auto& k : key.keys) search_key(*k, shown + "\\" + util::utf16_to_utf8_lossy(k->name), s);
}

// Parses the file anew at each run and shares no cache with JsonFileRegistry.
class JsonFileRegTool final : public RegTool {
 public:
  explicit JsonFileRegTool(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> run(const std::vector<std::string>& args) override {
    // The options must stand in exactly this order: args[1] is the key and args[4] the text to
    // find.
    if (args.size() != 6 || args[0] != "query" || args[2] != "/s" || args[3] != "/f" || args[5] != "/d")
      return std::nullopt;
    const std::string& key = args[1];
    const auto slash = key.find('\\');
    const std::string hive = key.substr(0, slash);
    auto tree = file_.empty() ? std::make_shared<Tree>() : load(file_);
    const Node* at = nullptr;
    std::string shown;
    if (hive == "HKCU" || hive == "HKEY_CURRENT_USER")
      at = &tree->hkcu, shown = "HKEY_CURRENT_USER";
    else if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE")
      at = &tree->hklm, shown = "HKEY_LOCAL_MACHINE";
    else
      return std::nullopt;
    Search s;
    s.needle = util::unicode_lower(args[4]);
    s.out = "\r\n";
    // For a bare hive start equals the key's length, so the loop is skipped and the whole hive is
    // searched.
    std::size_t start = slash == std::string::npos ? key.size() : slash + 1;
    while (at && start < key.size()) {
      auto end = key.find('\\', start);
      const std::string part = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const Node* next = nullptr;
      for (const auto& k : at->keys)
        if (k->folded == util::unicode_lower(part)) next = k.get();
      // A component that is not found leaves at null, which ends the walk. The run then still
      // answers, with just the end line and 0 matches.
      at = next;
      if (at) shown += "\\" + util::utf16_to_utf8_lossy(at->name);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (at) search_key(*at, shown, s);
    s.out += "End of search: " + std::to_string(s.matches) + " match(es) found.\r\n";
    return s.out;
  }

 private:
  const std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<Registry> make_json_file_registry(std::filesystem::path file) {
  return std::make_shared<JsonFileRegistry>(std::move(file));
}

std::shared_ptr<Registry> machine_registry() {
  // The variable is read once, at the first call, and changing it later has no effect. Changes to
  // the file itself are still seen, through the stamp. When it is unset, the empty path gives an
  // empty registry.
  static const std::shared_ptr<Registry> reg = [] {
    const char* f = std::getenv("PMF_REGISTRY_FILE");
    return make_json_file_registry(f ? std::filesystem::path(f) : std::filesystem::path());
  }();
  return reg;
}

std::shared_ptr<RegTool> make_json_file_reg_tool(std::filesystem::path file) {
  return std::make_shared<JsonFileRegTool>(std::move(file));
}

std::shared_ptr<RegTool> machine_reg_tool() {
  // Like machine_registry, this fixes the path at the first call; the file's content is read at
  // each run.
  static const std::shared_ptr<RegTool> tool = [] {
    const char* f = std::getenv("PMF_REGISTRY_FILE");
    return make_json_file_reg_tool(f ? std::filesystem::path(f) : std::filesystem::path());
  }();
  return tool;
}

}  // namespace pmf::platform
