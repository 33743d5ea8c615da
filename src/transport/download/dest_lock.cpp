/*
 * Grants or refuses a run the right to write into a folder tree. The folder is first reduced to a
 * comparable key, which is then checked against every current lease under the registry's mutex.
 * Releasing a lease removes its entry and then calls back the runs that were refused because of
 * it.
 */
#include "transport/download/dest_lock.hpp"

#include <vector>

#include "log/log.hpp"

namespace pmf::transport::download {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_components(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Works on the text alone, so it also serves folders that do not exist: "/a/./b/../c" becomes
// "/a/c". Leading ".." parts of a relative path stay, as there is nothing to fold them into.
fs::path lexical_clean(const fs::path& p) {
  std::string text = p.string();
  bool rooted = !text.empty() && (text[0] == '/' || text[0] == '\\');
  std::vector<std::string> built;
  for (auto& c : split_components(text)) {
    if (c == ".") continue;
    if (c == ".." && !built.empty() && built.back() != "..") {
      built.pop_back();
      continue;
    }
    built.push_back(c);
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (auto& c : built) out /= c;
  return out;
}

// Whole components: /out/a lies inside /out, /output does not.
bool starts_with_path(const std::string& a, const std::string& b) {
  if (a.size() < b.size() || a.compare(0, b.size(), b) != 0) return false;
  // The key "/" already ends in a slash; for "/out" the character after it is 'o', so only the
  // last test accepts it.
  return a.size() == b.size() || a[b.size()] == '/' || (!b.empty() && b.back() == '/');
}

}  // namespace

DestLease& DestLease::operator=(DestLease&& o) noexcept {
  if (this != &o) {
    // The lease held so far is given up before the new one is taken over; without the self check,
    // a self-move would release it.
    release();
    reg_ = std::move(o.reg_);
    id_ = o.id_;
  }
  return *this;
}

void DestLease::release() {
  // Emptying reg_ first makes a second call do nothing, and the local pointer keeps the registry
  // alive while callbacks run.
  auto reg = std::move(reg_);
  reg_.reset();
  if (reg) reg->release(id_);
}

void DestLockRegistry::release(std::uint64_t id) {
  std::map<std::string, OnRelease> waiters;
  {
    std::lock_guard lk(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return;
    waiters = std::move(it->second.waiters);
    leases_.erase(it);
  }
  // Runs after the entry is gone and the mutex is free, so a callback can call lock_destination
  // again without deadlock.
  for (auto& [holder, cb] : waiters)
    if (cb) cb();
}

std::size_t DestLockRegistry::lease_count() const {
  std::lock_guard lk(mu_);
  return leases_.size();
}

// Resolves links through the deepest ancestor that can be resolved and appends the rest. If only
// /mnt/out exists, /mnt/out/New/Sub collects Sub, then New, and gives "/mnt/out/new/sub".
std::string dest_lock_key(const fs::path& folder) {
  fs::path cleaned = lexical_clean(folder);
  fs::path current = cleaned;
  std::vector<fs::path> trailing;
  fs::path keyed = cleaned;
  for (;;) {
    std::error_code ec;
    fs::path canon = fs::canonical(current, ec);
    if (!ec) {
      // The missing parts were collected from the innermost outwards, so they go back in reverse.
      for (auto it = trailing.rbegin(); it != trailing.rend(); ++it) canon /= *it;
      keyed = canon;
      break;
    }
    if (!current.has_filename() || current.filename() == ".." || !current.has_parent_path() ||
        current.parent_path() == current) {
      keyed = cleaned;
      break;
    }
    trailing.push_back(current.filename());
    current = current.parent_path();
  }
  // Lower case as the Windows volumes compare (ASCII here; other letters
  // keep their case).
  std::string s = keyed.string();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::variant<DestLease, DestRefused> lock_destination(OnRelease on_release, const fs::path& folder,
                                                      const std::string& holder,
                                                      const std::shared_ptr<DestLockRegistry>& reg) {
  std::string key = dest_lock_key(folder);
  // Held from the check to the insert, so two runs cannot both find the same tree free.
  std::unique_lock lk(reg->mu_);
  for (auto& [id, e] : reg->leases_) {
    // Refuses a parent as well as a child of a leased folder, and a second lease for the same
    // holder wherever it points.
    if (e.holder == holder || starts_with_path(e.key, key) || starts_with_path(key, e.key)) {
      // One callback per refused holder and lease: a repeated request keeps the first.
      if (on_release && !e.waiters.count(holder)) e.waiters.emplace(holder, std::move(on_release));
      log::info(kDestLockLogTarget, "download refused: another run is writing into this folder",
                {log::text("engine_id", holder), log::text("holder", e.holder), log::text("dest", folder.string())});
      return DestRefused{e.holder};
    }
  }
  std::uint64_t id = ++reg->next_lease_id_;
  reg->leases_.emplace(id, DestLockRegistry::Entry{key, holder, {}});
  return DestLease(reg, id);
}

}  // namespace pmf::transport::download
