#pragma once
#include "util/quoted.hpp"
// Checks of object-key prefixes and selections before the cloud-space and
// download commands act on them (page input: untrusted).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pmf::api {

inline constexpr std::size_t kMaxDownloadKeys = 200;

std::string ensure_trailing_slash(std::string_view prefix);
// Throws CmdError "aws.forbidden-prefix".
std::string check_spaces_prefix(std::string_view space_prefix, std::string_view folder);

struct KeyDownload {
  std::string key;
  std::string local_path;
};
// The download engine's safe path rule: the local path of `relative` under
// `dest`, or none when it is refused.
using SafePathFn = std::function<std::optional<std::string>(const std::string& dest, const std::string& relative)>;
// Throws CmdError "downloads.empty-selection", "downloads.too-many-keys" or
// "downloads.key-outside-output".
std::vector<KeyDownload> check_download_keys(std::string_view prefix, const std::vector<std::string>& keys,
                                             const std::string& dest, const SafePathFn& safe_path);

template <class V>
std::pair<std::map<std::string, V>, std::map<std::string, V>> partition_by_prefix(std::map<std::string, V> entries,
                                                                                  const std::string& prefix) {
  std::map<std::string, V> in, out;
  for (auto& [k, v] : entries) {
    std::string_view t = k;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    bool under =
        t == prefix || (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix && t[prefix.size()] == '/');
    (under ? in : out).emplace(k, std::move(v));
  }
  return {std::move(in), std::move(out)};
}

using pmf::util::quoted_text;

}  // namespace pmf::api
