/*
 * Lets one post per submission id run the driver while others with the same id wait for its
 * answer. Each call takes a shared cell from the map, then waits on it, reads its answer or
 * computes, and gives the cell back on leaving. The map's lock guards the cells' user counts and
 * the cell's lock guards the answer; neither is held during a run. A joiner gets the stored answer
 * only if its account matches the one that ran.
 */
#include "submission/entry.hpp"

#include "bridge/ids.hpp"
#include "bridge/submitter.hpp"
#include "log/log.hpp"

namespace pmf::submission {

SubmitEntries::Got SubmitEntries::get_or_compute(const std::string& sid, const std::function<EntryAnswer()>& compute) {
  std::shared_ptr<Cell> cell;
  bool inserter = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = cells_[sid];
    if (!slot) {
      slot = std::make_shared<Cell>();
      inserter = true;
    }
    cell = slot;
    // Counted under the same lock that found the cell, so it can't be dropped as unused in
    // between.
    ++cell->users;
  }
  // Declared before lk, so it is destroyed after it: the cell's lock is free again when leave()
  // takes it.
  struct Leave {
    SubmitEntries* self;
    const std::string& sid;
    const std::shared_ptr<Cell>& cell;
    bool inserter;
    ~Leave() { self->leave(sid, cell, inserter); }
  } leave_on_exit{this, sid, cell, inserter};

  std::unique_lock lk(cell->mu);
  cell->cv.wait(lk, [&] { return cell->value || !cell->running; });
  if (cell->value) return {*cell->value, false};
  cell->running = true;
  lk.unlock();
  // Gives the right to compute to the next waiter unless an answer lands.
  struct Release {
    Cell& c;
    bool stored = false;
    // Runs when compute throws. One waiter is enough to wake, as only one may compute next.
    ~Release() {
      if (stored) return;
      std::lock_guard l(c.mu);
      c.running = false;
      c.cv.notify_one();
    }
  } release{*cell};
  EntryAnswer answer = compute();
  {
    std::lock_guard l(cell->mu);
    cell->value = answer;
    cell->running = false;
    release.stored = true;
  }
  cell->cv.notify_all();
  return {std::move(answer), true};
}

void SubmitEntries::leave(const std::string& sid, const std::shared_ptr<Cell>& cell, bool inserter) {
  bool answered;
  {
    std::lock_guard l(cell->mu);
    answered = cell->value.has_value();
  }
  std::lock_guard lock(mu_);
  --cell->users;
  auto it = cells_.find(sid);
  // The creator may have removed the cell while joiners still held it, and a later post may have
  // put a new one under the same sid, which must stay.
  if (it == cells_.end() || it->second != cell) return;
  // The creator removes it once answered; an entry nobody holds any more
  // (its computations all threw) goes too.
  if ((inserter && answered) || cell->users == 0) cells_.erase(it);
}

std::size_t SubmitEntries::size() const {
  std::lock_guard lock(mu_);
  return cells_.size();
}

std::size_t SubmitEntries::holders(const std::string& sid) const {
  std::lock_guard lock(mu_);
  auto it = cells_.find(sid);
  return it == cells_.end() ? 0 : it->second->users;
}

namespace {

// The answer this post computes for its entry: the driver on the Post road,
// under the given key or else the account signed in now.
EntryAnswer drive_post_answer(const bridge::SubmissionId& id, const std::string& scene_name,
                              const std::optional<std::string>& client_id, const GivenKey& given_key,
                              PostDriver& driver) {
  // A key supplied as none stays none; only an unsupplied key falls back to the current account.
  std::optional<std::string> key = given_key ? *given_key : driver.current_account_key();
  SubmitResult r = driver.drive_post(scene_name, id.id, client_id, key, DriveMode::post(id.derived));
  return EntryAnswer{r, r, key};
}

SubmitResult submit_idempotent(const bridge::SubmissionId& id, const std::string& scene_name,
                               const std::optional<std::string>& client_id, const GivenKey& given_key,
                               EntryDeps& deps) {
  auto got = deps.entries.get_or_compute(
      id.id, [&] { return drive_post_answer(id, scene_name, client_id, given_key, deps.driver); });
  if (got.ran) return got.answer.plugin;
  const auto current = deps.driver.current_account_key();
  const auto& entry_key = got.answer.account_key;
  // Both accounts must be known: two signed-out posts do not share an answer. The current account
  // is read after the wait, so a change of account meanwhile counts.
  const bool same = current && entry_key && *current == *entry_key && (!given_key || *given_key == entry_key);
  if (same) return got.answer.plugin;
  log::warn(kLogTarget, "plugin submit: joined another account's entry of this submission — not its answer",
            {log::display("sid", id.id)});
  return SubmitResult::failure(kCouldNotConfirm, bridge::kUnconfirmedCode);
}

}  // namespace

PluginReply plugin_submit(const bridge::SubmissionId& id, const std::string& scene_name,
                          const std::optional<std::string>& client_id, const GivenKey& given_key, EntryDeps& deps) {
  return submit_idempotent(id, scene_name, client_id, given_key, deps);
}

}  // namespace pmf::submission
