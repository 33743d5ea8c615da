/*
 * Looks first for a flat layout: a scene whose parent folder resolves to the autopack folder
 * itself, with sidecars named after its stem. If at least one such file is found, those files are
 * removed one by one and the work ends there. Otherwise the scratch rules are asked for a
 * per-submit folder, which is removed whole. When neither applies, nothing is deleted and only a
 * debug line is logged.
 */
#include "submission/cleanup.hpp"

#include <filesystem>
#include <vector>

#include "dcc/install/scratch_rules.hpp"
#include "log/log.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffixes[] = {"_scene_info.json", "_files.json", "_analyze.json", "_manifest.json"};

// Empty means the flat layout does not apply, be it through a path that cannot be resolved or no
// candidate on disk.
std::vector<fs::path> flat_list(const std::string& autopack_dir, const fs::path& scene) {
  if (autopack_dir.empty() || !scene.has_parent_path() || !scene.has_filename()) return {};
  std::error_code ec;
  const fs::path root = fs::canonical(autopack_dir, ec);
  if (ec) return {};
  // Both sides are canonical, so differing spellings of one folder, or a link to it, still compare
  // equal; a scene in a subfolder does not.
  const fs::path folder = fs::canonical(scene.parent_path(), ec);
  if (ec || folder != root) return {};
  std::string stem = scene.stem().string();
  if (!util::is_valid_utf8(stem)) stem = util::utf8_lossy(stem);
  if (stem.empty()) return {};
  std::vector<fs::path> candidates{root / scene.filename()};
  // Only the last extension is dropped: shot.v2.ma gives shot.v2_files.json.
  for (const char* s : kSuffixes) candidates.push_back(root / (stem + s));
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    // The status is the link's own, not its target's; otherwise a link to a file would pass as a
    // regular one.
    auto st = fs::symlink_status(c, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st) || fs::is_symlink(st)) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void clean_autopack_scratch(const std::string& autopack_dir, const std::string& scene_path) {
  const fs::path scene(scene_path);
  const auto flat = flat_list(autopack_dir, scene);
  if (!flat.empty()) {
    std::size_t removed = 0;
    for (const auto& f : flat) {
      std::error_code ec;
      // Without an error, false means the file was already gone since the listing.
      if (fs::remove(f, ec) && !ec) {
        ++removed;
      } else {
        log::warn(kCleanupLogTarget, "autopack cleanup failed (ignored)",
                  {log::display("file", f.string()), log::display("err", ec ? ec.message() : "not removed")});
      }
    }
    log::info(kCleanupLogTarget, "autopack scratch removed",
              {log::num("removed", static_cast<std::uint64_t>(removed)),
               log::num("of", static_cast<std::uint64_t>(flat.size()))});
    return;
  }
  if (auto dir = dcc::install::per_submit_scratch_folder(autopack_dir, scene)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);  // takes links inside away as links
    if (ec)
      log::warn(kCleanupLogTarget, "autopack cleanup failed (ignored)",
                {log::display("dir", dir->string()), log::display("err", ec.message())});
    else
      log::info(kCleanupLogTarget, "autopack per-submit dir removed", {log::display("dir", dir->string())});
    return;
  }
  log::debug(kCleanupLogTarget, "autopack cleanup skipped: neither the flat nor the per-submit layout applies",
             {log::display("scene", scene_path), log::display("root", autopack_dir)});
}

}  // namespace pmf::submission
