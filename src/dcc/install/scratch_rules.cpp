/*
 * Resolves the root and the scene's parent to canonical paths, compares the two, then tests names
 * and file types; the first check that fails answers none.
 */
#include "dcc/install/scratch_rules.hpp"

#include "util/utf8.hpp"

namespace pmf::dcc::install {

namespace fs = std::filesystem;

bool has_submit_hash_suffix(std::string_view name) {
  const auto at = name.rfind("__");
  // The last pair counts: "a__b__0123abcd" passes, while "__0123abcd" has nothing before it and
  // fails.
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view hex = name.substr(at + 2);
  if (hex.size() != 8) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<fs::path> per_submit_scratch_folder(const fs::path& root, const fs::path& scene) {
  if (root.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path croot = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (!scene.has_parent_path()) return std::nullopt;
  const fs::path parent = scene.parent_path();
  const auto pst = fs::symlink_status(parent, ec);
  if (ec || !fs::is_directory(pst)) return std::nullopt;  // a link is not a folder here
  const fs::path cfolder = fs::canonical(parent, ec);
  // "/" is its own parent_path, so the parent test alone would let such a root through as its own
  // subfolder.
  if (ec || cfolder == croot || cfolder.parent_path() != croot) return std::nullopt;
  const std::string name = cfolder.filename().native(), stem = scene.stem().native();
  if (!util::is_valid_utf8(name) || !util::is_valid_utf8(stem) || name != stem) return std::nullopt;
  if (!has_submit_hash_suffix(name)) return std::nullopt;
  // symlink_status does not follow a link, so a scene that is a link or is missing yields none.
  const auto sst = fs::symlink_status(scene, ec);
  if (ec || !fs::is_regular_file(sst)) return std::nullopt;
  return cfolder;
}

}  // namespace pmf::dcc::install
