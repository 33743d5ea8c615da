/*
 * Puts chosen failures in front of another file system. The overrides first go through before(),
 * which logs the call, picks at most one rule, runs the hook and throws if a rule matched; the
 * target is reached when it returns normally. One mutex guards rules, log and hook, and it is free
 * while the hook or target runs.
 */
#include <stdexcept>

#include "platform/file_system.hpp"
#include "util/utf8.hpp"

namespace pmf::platform {

std::string path_text(const path& p) { return util::utf8_lossy(p.native()); }

// Paths are compared as text, so a rule for "/a/b" does not match "/a/./b".
void FaultyFileSystem::fail(Op op, const path& p, int err, int times) {
  std::lock_guard l(mu_);
  rules_.push_back(Rule{op, p.string(), err, false, times});
}

void FaultyFileSystem::panic(Op op, const path& p, int times) {
  std::lock_guard l(mu_);
  rules_.push_back(Rule{op, p.string(), 0, true, times});
}

// Drops the rules; the log and the hook stay.
void FaultyFileSystem::clear() {
  std::lock_guard l(mu_);
  rules_.clear();
}

void FaultyFileSystem::set_hook(std::function<void(Op, const path&)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

std::vector<FaultyFileSystem::Call> FaultyFileSystem::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// The rule is chosen before the hook runs, so a rule added by the hook affects later calls, not
// this one.
void FaultyFileSystem::before(Op op, const path& p) {
  std::function<void(Op, const path&)> hook;
  std::optional<Rule> hit;
  {
    std::lock_guard l(mu_);
    calls_.push_back(Call{op, p.string()});
    hook = hook_;
    // The first live match in insertion order wins. With rule 1 (err 5, times 1) and rule 2 (err
    // 13, times -1) for the same call, the first call fails with 5 and later ones with 13.
    for (auto& r : rules_) {
      if (r.op != op || (!r.path.empty() && r.path != p.string()) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      hit = r;
      break;
    }
  }
  if (hook) hook(op, p);
  if (!hit) return;
  if (hit->panic) throw std::logic_error("injected fault");
  throw std::system_error(hit->err, std::generic_category());
}

// Catches system_error alone, so the logic_error of a panic rule still reaches the caller.
std::optional<FileMeta> FaultyFileSystem::metadata(const path& p) {
  try {
    before(Op::metadata, p);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return target_->metadata(p);
}

std::optional<FileMeta> FaultyFileSystem::link_metadata(const path& p) {
  try {
    before(Op::link_metadata, p);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return target_->link_metadata(p);
}

std::vector<DirEntry> FaultyFileSystem::list(const path& folder) {
  before(Op::list, folder);
  return target_->list(folder);
}

void FaultyFileSystem::rename(const path& from, const path& to) {
  before(Op::rename, from);
  target_->rename(from, to);
}

void FaultyFileSystem::remove_all(const path& p) {
  before(Op::remove_all, p);
  target_->remove_all(p);
}

void FaultyFileSystem::remove_file(const path& p) {
  before(Op::remove_file, p);
  target_->remove_file(p);
}

void FaultyFileSystem::create_dirs(const path& p) {
  before(Op::create_dirs, p);
  target_->create_dirs(p);
}

std::string FaultyFileSystem::read_file(const path& p) {
  before(Op::read_file, p);
  return target_->read_file(p);
}

void FaultyFileSystem::write_file(const path& p, std::string_view bytes) {
  before(Op::write_file, p);
  target_->write_file(p, bytes);
}

void FaultyFileSystem::write_file_atomic(const path& p, std::string_view bytes) {
  before(Op::write_atomic, p);
  target_->write_file_atomic(p, bytes);
}

}  // namespace pmf::platform
