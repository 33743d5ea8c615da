/*
 * Decides by text comparison whether a folder or a selection of object keys lies under a given
 * prefix, and throws a CmdError when it does not. An accepted folder comes back ending in a slash,
 * and accepted keys come back paired with the local path that the caller's rule gives them. No
 * state is kept between calls.
 */
#include "api/cmd.hpp"

#include <cstdio>
#include <set>

#include "command/cmd_error.hpp"

namespace pmf::api {

std::string ensure_trailing_slash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string check_spaces_prefix(std::string_view space_prefix, std::string_view requested) {
  auto refuse = [&] {
    return command::CmdError(command::Code::aws_forbidden_prefix,
                             "not a folder of your PMF Spaces: " + quoted_text(requested));
  };
  std::string_view root = space_prefix;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // An empty root would leave nothing to confine the folder to.
  if (root.empty()) throw refuse();
  if (requested.find('\0') != std::string_view::npos || requested.find('\\') != std::string_view::npos) throw refuse();
  std::string_view folder = requested;
  if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder != root) {
    // The slash after the root is required: with root "u/7", "u/7/a" goes on and "u/70" is
    // refused.
    if (folder.size() <= root.size() || folder.substr(0, root.size()) != root || folder[root.size()] != '/')
      throw refuse();
    std::string_view rest = folder.substr(root.size() + 1);
    if (!rest.empty()) {
      std::size_t start = 0;
      while (true) {
        std::size_t slash = rest.find('/', start);
        std::string_view part =
            rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A doubled slash shows up here as an empty part: "a//b" splits into "a", "" and "b".
        if (part.empty() || part == "." || part == "..") throw refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
  }
  return std::string(folder) + "/";
}

std::vector<KeyDownload> check_download_keys(std::string_view prefix, const std::vector<std::string>& keys,
                                             const std::string& dest, const SafePathFn& safe_path) {
  if (keys.empty()) throw command::CmdError(command::Code::downloads_empty_selection, "no key to download");
  // Counted before duplicates are dropped, so 201 copies of one key are refused.
  if (keys.size() > kMaxDownloadKeys)
    throw command::CmdError(
        command::Code::downloads_too_many_keys,
        std::to_string(keys.size()) + " keys asked, at most " + std::to_string(kMaxDownloadKeys) + " per request");
  // The added slash keeps "out/1" from matching "out/10/x".
  std::string p = ensure_trailing_slash(prefix);
  std::set<std::string> seen;
  std::vector<KeyDownload> out;
  for (const auto& k : keys) {
    // A repeated key keeps its first position only.
    if (!seen.insert(k).second) continue;
    auto outside = [&] {
      return command::CmdError(command::Code::downloads_key_outside_output,
                               "not a file of this job's output: " + quoted_text(k));
    };
    // One bad key rejects the whole selection.
    if (k.rfind(p, 0) != 0) throw outside();
    auto local = safe_path(dest, k.substr(p.size()));
    if (!local) throw outside();
    out.push_back({k, *local});
  }
  return out;
}

}  // namespace pmf::api
