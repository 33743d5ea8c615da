/*
 * Works out which files a scene needs in its package and the object key of each. From the scene it
 * follows references through nested scenes, looks each name up in a few candidate folders, and
 * gathers the entries and the missing references in one PackagePlan. Folder listings are read once
 * and shared by the lookups of a plan. Finding is kept apart from refusing: check_package_paths
 * notes in plan.missing what it could not place, and refuse_missing_assets turns that list into an
 * error, so it has to run before the entries are used.
 */
#include "submission/plan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "command/cmd_error.hpp"
#include "submission/sequence.hpp"
#include "util/count_text.hpp"
#include "util/error.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace fs = std::filesystem;

namespace {

// Folds A to Z only. The bytes of other UTF-8 letters stay as they are, so names that differ in
// the case of an accented letter remain different names.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// One folder's entries (valid text only), listed once per plan.
struct Listing {
  // Gives a name that is no link its canonical path without a realpath call of its own.
  std::string canonical;            // the folder resolved once
  std::vector<std::string> names;   // listing order
  std::vector<std::string> sorted;  // for prefix ranges of sequences
  std::unordered_map<std::string, std::size_t> exact;
  std::unordered_map<std::string, std::size_t> folded;  // first in listing order
};

class Folders {
 public:
  // None when the folder cannot be listed.
  const Listing* get(const std::string& folder) {
    // A folder that could not be opened leaves a null in the cache, so asking again answers null
    // without another opendir. The pointers handed out stay good as long as this object lives,
    // since a listing is not replaced once stored.
    auto it = cache_.find(folder);
    if (it != cache_.end()) return it->second.get();
    auto& slot = cache_[folder];
    DIR* d = ::opendir(folder.c_str());
    if (!d) return nullptr;
    auto l = std::make_unique<Listing>();
    l->canonical = real_path(folder).value_or(folder);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !util::is_valid_utf8(name)) continue;
      // The index is taken before push_back, so it is the place the name is about to get. emplace
      // keeps the first holder: with Wood.png listed before wood.PNG, both fold to wood.png and
      // folded points at Wood.png.
      l->exact.emplace(name, l->names.size());
      l->folded.emplace(ascii_lower(name), l->names.size());
      l->names.push_back(std::move(name));
    }
    ::closedir(d);
    l->sorted = l->names;
    std::sort(l->sorted.begin(), l->sorted.end());
    slot = std::move(l);
    return slot.get();
  }

 private:
  std::map<std::string, std::unique_ptr<Listing>> cache_;
};

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The found name's canonical path: the folder's, unless the name is a link.
std::string canonical_of(const Listing& l, const std::string& folder, const std::string& name) {
  // lstat looks at the name itself, not at what it points to. A link that leads nowhere keeps its
  // unresolved path.
  const std::string found = join(folder, name);
  struct stat st {};
  if (::lstat(found.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return real_path(found).value_or(found);
  return join(l.canonical, name);
}

// The first candidate folder with a matching name supplies the whole sequence; frames are not
// gathered across folders. An empty result means that no folder had a match, or that the name
// gives no pattern to look for.
std::vector<std::string> find_sequence(Folders& folders, const std::vector<std::string>& candidates,
                                       const std::string& name) {
  auto pattern = sequence_pattern(name);
  auto holders = sequence_placeholders(name);
  if (!pattern || holders.empty()) return {};
  const std::string literal = name.substr(0, holders.front().begin);
  for (const auto& folder : candidates) {
    const Listing* l = folders.get(folder);
    if (!l) continue;
    std::unique_ptr<util::Regex> re;
    try {
      re = compile_sequence_pattern(*pattern);
    } catch (const std::exception&) {
      continue;
    }
    std::vector<std::string> found;
    // Names that share a prefix stand together in sorted order, so the scan starts at the first
    // possible one and stops at the first without it. With the first placeholder at offset 6, only
    // names with the same six leading bytes reach the regex; at offset 0 the whole folder is
    // tried.
    for (auto it = std::lower_bound(l->sorted.begin(), l->sorted.end(), literal);
         it != l->sorted.end() && it->starts_with(literal); ++it) {
      bool hit = false;
      try {
        hit = re->matches(*it);
      } catch (const std::exception&) {
        // A name the pattern cannot be matched against is no frame of it.
      }
      if (hit) found.push_back(canonical_of(*l, folder, *it));
    }
    if (!found.empty()) {
      // The matches come in order of their names, but a link's canonical path can sort elsewhere,
      // so the paths are ordered again.
      std::sort(found.begin(), found.end());
      return found;
    }
  }
  return {};
}

// Folder order outweighs case: a name that matches only after folding in an early folder wins over
// an exact one in a later folder. Within one folder the exact name is tried first.
std::optional<std::string> find_plain(Folders& folders, const std::vector<std::string>& candidates,
                                      const std::string& name) {
  for (const auto& folder : candidates) {
    const Listing* l = folders.get(folder);
    if (!l) continue;
    if (l->exact.count(name)) return canonical_of(*l, folder, name);
    if (auto it = l->folded.find(ascii_lower(name)); it != l->folded.end())
      return canonical_of(*l, folder, l->names[it->second]);
  }
  return std::nullopt;
}

}  // namespace

SceneRef classify_scene_ref(std::string path, RefKind kind) {
  SceneRef r{std::move(path), kind, false};
  // Only the last part of the path decides; a placeholder in a folder's name does not make a
  // sequence. The name is read from r.path because path has been moved from.
  const std::string name = fs::path(r.path).filename().string();
  r.sequence = !name.empty() && util::is_valid_utf8(name) && sequence_pattern(name).has_value();
  return r;
}

// Walks depth first from the scene, with a stack in place of recursion. A scene that gets no key
// throws at once; a reference that cannot be placed goes into missing and the walk goes on, so
// that one run reports them together.
PackagePlan check_package_paths(std::string_view prefix, const std::string& scene_path, SceneEnumerator& enumerator) {
  PackagePlan plan;
  const std::string scene_text = util::is_valid_utf8(scene_path) ? scene_path : util::utf8_lossy(scene_path);
  auto scene_key = object_key_for_local_path(prefix, scene_text);
  if (!scene_key.key) throw command::CmdError(command::Code::render_not_packaged, "scene key: " + scene_key.error);
  plan.scene_key = *scene_key.key;
  const std::string scene_canonical = real_path(scene_path).value_or(scene_path);
  plan.entries.push_back({scene_canonical, plan.scene_key, std::nullopt});

  // locals keeps one entry per file, key_owner one file per key, and walked one walk per scene
  // file. The scene is entered up front, so a reference back to it adds no second entry.
  std::set<std::string> locals{scene_canonical};
  std::map<std::string, std::string> key_owner{{plan.scene_key, scene_canonical}};
  std::set<std::string> walked;
  std::vector<std::string> stack{scene_canonical};
  Folders folders;

  auto add_found = [&](const std::string& canonical, const SceneRef& ref) {
    auto key = object_key_for_local_path(prefix, canonical);
    if (!key.key) {
      plan.missing.push_back("unsafe path: " + canonical);
      return;
    }
    auto [it, fresh] = key_owner.emplace(*key.key, canonical);
    if (!fresh && it->second != canonical) {
      // Two files on one key: one would overwrite the other.
      plan.missing.push_back("unsafe path: " + canonical);
      return;
    }
    if (locals.insert(canonical).second) plan.entries.push_back({canonical, *key.key, std::nullopt});
    if (ref.kind == RefKind::nested_scene) stack.push_back(canonical);
  };

  while (!stack.empty()) {
    const std::string file = stack.back();
    stack.pop_back();
    // Ends cycles: if A names B and B names A, A comes off the stack a second time and is dropped
    // here.
    if (!walked.insert(file).second) continue;
    std::vector<std::string> extra;
    try {
      extra = enumerator.extra_folders(file);
    } catch (const std::exception&) {
      // Without them a reference is looked for in its own and the scene's
      // folder; one not found there is reported missing.
    }
    std::vector<SceneRef> refs;
    try {
      refs = enumerator.list_references(file);
    } catch (const std::exception& e) {
      // A scene that could not be walked would leave its files out.
      plan.missing.push_back("scene enumeration failed: " + file + ": " + util::error_chain_text(e));
      continue;
    }
    std::string own_folder = fs::path(file).parent_path().string();
    // A bare file name has no parent path; the dot lets opendir list the working folder.
    if (own_folder.empty()) own_folder = ".";
    for (const auto& ref : refs) {
      const fs::path rp(ref.path);
      const std::string name = rp.filename().string();
      if (name.empty() || !util::is_valid_utf8(name)) {
        plan.missing.push_back(ref.path);
        continue;
      }
      // In order of preference: the folder the reference names, the folder of the file that holds
      // it, then the enumerator's extra ones.
      std::vector<std::string> candidates;
      if (std::string folder = rp.parent_path().string(); !folder.empty()) candidates.push_back(folder);
      candidates.push_back(own_folder);
      candidates.insert(candidates.end(), extra.begin(), extra.end());
      if (ref.sequence) {
        auto found = find_sequence(folders, candidates, name);
        if (found.empty()) plan.missing.push_back(ref.path);
        for (const auto& f : found) add_found(f, ref);
      } else if (auto f = find_plain(folders, candidates, name)) {
        add_found(*f, ref);
      } else {
        plan.missing.push_back(ref.path);
      }
    }
  }
  return plan;
}

void refuse_missing_assets(const PackagePlan& plan) {
  if (!plan.missing.empty()) throw missing_files_error(missing_assets_text(plan.missing), plan.missing);
}

// Nothing is copied or uploaded by this function itself: the result is a text and the totals of
// the plan.
PackagedScene package_scene_files(const std::string& scene_path, std::string_view prefix, SceneEnumerator& enumerator,
                                  std::string_view dcc_token) {
  PackagePlan plan = check_package_paths(prefix, scene_path, enumerator);
  refuse_missing_assets(plan);
  PackagedScene out;
  out.text = "packaged " + util::count_text(plan.entries.size(), "file", "files") + " for " + std::string(dcc_token) +
             " — no submit from this path (the submit comes from the DCC plugin's sidecar fast path; no bypass-ready "
             "sidecar manifest was found next to the scene)";
  out.count.files = static_cast<std::uint32_t>(plan.entries.size());
  for (const auto& e : plan.entries) {
    // The error_code form keeps a failed size read from throwing. With entries of 100 and 200
    // bytes and a third one gone, the count is 3 files and 300 bytes.
    std::error_code ec;
    auto size = std::filesystem::file_size(e.local_path, ec);
    if (!ec) out.count.bytes += size;  // a file gone since the plan counts nothing
  }
  return out;
}

}  // namespace pmf::submission
