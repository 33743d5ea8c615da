#pragma once
// Read-only access to the Windows registry in its 64-bit view: open a key,
// enumerate its subkeys by index, read a value with its type. On this
// platform a registry emulated in a JSON file stands in (see
// make_json_file_registry); a forwarding wrapper makes chosen calls fail.
//
// Key and value names compare case-insensitively, as Windows compares them.
// Names arrive as UTF-16 because a subkey name need not be valid UTF-16.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::platform {

enum class RegHive { local_machine, current_user };

// Value types by their Windows numbers.
namespace reg_type {
inline constexpr std::uint32_t none = 0, sz = 1, expand_sz = 2, binary = 3, dword = 4, multi_sz = 7, qword = 11;
}

struct RegValue {
  std::uint32_t type = reg_type::none;
  std::string data;  // the value's bytes; UTF-16LE for the text types
};

struct RegSubkey {
  enum class Kind { name, end, error } kind = Kind::end;
  std::u16string name;  // with Kind::name
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;  // closes the key
  // The subkey at index (0, 1, ...): its name, `end` past the last one, or
  // `error` for an index that cannot be read (enumeration may go on).
  virtual RegSubkey subkey_at(std::uint32_t index) = 0;
  // None when the value is missing or cannot be read.
  virtual std::optional<RegValue> value(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // `path` is backslash-separated below the hive. None on any failure.
  virtual std::unique_ptr<RegistryKey> open(RegHive hive, std::string_view path) = 0;
};

// The text of a value as the detection reads it: REG_SZ and REG_EXPAND_SZ
// (left unexpanded) as they are, REG_MULTI_SZ with its strings joined by
// line feeds; trailing NULs dropped, ill-formed UTF-16 replaced by U+FFFD.
// Any other type is none. Pure.
std::optional<std::string> registry_value_text(std::uint32_t type, std::string_view data);

// The registry of a JSON file, re-read when the file changes; no file (or
// an empty path) is an empty registry. The format:
//   {"HKLM": [KEY...], "HKCU": [KEY...]}
//   KEY   = {"name": "A\\B" (backslashes make nested keys) | "name_utf16": "d800 0041",
//            "fail_open": bool, "fail_enum": bool (its index fails when enumerated),
//            "values": [VALUE...], "keys": [KEY...]}   (subkeys in declared order)
//   VALUE = {"name": "...", "type": "REG_SZ" | "REG_EXPAND_SZ" | "REG_MULTI_SZ" |
//            "REG_DWORD" | "REG_BINARY" | any other name | a number,
//            "data": "text" | ["text", ...] | number,
//            "data_utf16": "hex code units" (raw, no NUL added), "data_hex": "raw bytes"}
// A text value is stored with its terminating NUL, as Windows stores it.
std::shared_ptr<Registry> make_json_file_registry(std::filesystem::path file);
// The machine's registry: here, the JSON file named by PMF_REGISTRY_FILE.
std::shared_ptr<Registry> machine_registry();

// Forwards to another registry. Keys opened through it are wrapped too, so
// their enumeration and reads can fail. Every open is logged.
class FaultyRegistry : public Registry {
 public:
  explicit FaultyRegistry(std::shared_ptr<Registry> target) : target_(std::move(target)) {}

  void fail_open(std::string_view path);                             // opening it answers none
  void fail_subkey(std::string_view key_path, std::uint32_t index);  // that index is an error
  void fail_value(std::string_view key_path, std::string_view value_name);
  void throw_on_open(bool on);              // a fault inside the task
  std::vector<std::string> opened() const;  // every path asked for, in order

  std::unique_ptr<RegistryKey> open(RegHive hive, std::string_view path) override;

 private:
  friend class FaultyKey;
  bool subkey_fails(const std::string& key, std::uint32_t index) const;
  bool value_fails(const std::string& key, std::string_view name) const;

  std::shared_ptr<Registry> target_;
  mutable std::mutex mu_;
  std::vector<std::string> fail_open_;
  std::vector<std::pair<std::string, std::uint32_t>> fail_subkey_;
  std::vector<std::pair<std::string, std::string>> fail_value_;
  bool throw_ = false;
  std::vector<std::string> opened_;
};

}  // namespace pmf::platform
