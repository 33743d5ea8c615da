/*
 * Keeps one in-memory status per submission id and passes each accepted change on to three
 * listeners. A mutator edits the record inside change() under mu_, gets a copy back, and hands
 * that copy to publish() once the lock is released. publish() sends it to the page, then to the
 * followers for the states they care about, then to the history recorder. Pauses come from two
 * sources, paused_ per submission and all_held_ for every one, and a record runs again only when
 * neither holds it. The free functions at the end turn records into plug-in answers and merge in
 * finished history rows of earlier runs.
 */
#include "submission/submission_registry.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "command/code_text.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/stored_text.hpp"
#include "submission/driver.hpp"
#include "submission/prepare.hpp"
#include "submission/route.hpp"
#include "transfers/recorder.hpp"
#include "transport/progress_event.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

// An absent text becomes an explicit null, so the key is still there for the reader.
util::OrderedJson opt_json(const std::optional<std::string>& v) {
  return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr);
}

// A submission's steps as its history row keeps them.
constexpr std::pair<SubmissionState, transfers::TransferState> kRowStates[] = {
    {SubmissionState::received, transfers::TransferState::received},
    {SubmissionState::uploading, transfers::TransferState::uploading},
    {SubmissionState::creating, transfers::TransferState::creating},
    {SubmissionState::packaged, transfers::TransferState::packaged},
    {SubmissionState::submitted, transfers::TransferState::submitted},
    {SubmissionState::failed, transfers::TransferState::failed},
    {SubmissionState::retrying, transfers::TransferState::retrying},
    {SubmissionState::cancelled, transfers::TransferState::cancelled},
};

// The table is read in both directions, here and in submission_state_of. It has no entry for
// paused, so a paused state would come out as unknown; snapshot_of therefore swaps in the step
// before the pause first.
transfers::TransferState row_state_of(SubmissionState s) {
  for (const auto& [step, row] : kRowStates)
    if (step == s) return row;
  return transfers::TransferState::unknown;
}

// A step of the history row's state; none for a state no submission writes.
std::optional<SubmissionState> submission_state_of(transfers::TransferState row_state) {
  for (const auto& [step, row] : kRowStates)
    if (row == row_state) return step;
  return std::nullopt;
}

// Several rules hang on this set: an ended record loses its artist pause, may be forgotten, cannot
// be paused, and closes its history row. A new end state has to be added here to get all of them.
bool is_end_state(SubmissionState s) {
  return s == SubmissionState::failed || s == SubmissionState::cancelled || s == SubmissionState::packaged ||
         s == SubmissionState::submitted;
}

// The history's view of a status. A paused record shows its earlier step, but the time left and
// the waiting flags look at the real state, so while paused they are -1 and false.
transfers::ProgressSnapshot snapshot_of(const SubmissionStatus& s) {
  transfers::ProgressSnapshot p;
  // The history row keeps its pause apart, beside the step it stands at.
  p.state = row_state_of(s.state == SubmissionState::paused ? s.before_pause : s.state);
  p.bytes_done = s.bytes_completed;
  p.bytes_total = s.total_bytes;
  p.bytes_per_sec = s.bytes_per_sec;
  p.eta_seconds = s.state == SubmissionState::uploading ? s.eta_seconds : -1;
  p.files_done = s.files_completed;
  p.files_total = s.total_files;
  // A kept submission waits for the farm when that is what it was kept for.
  const auto why = s.error_code;
  // An upload reports its own waiting flag. A retrying record counts as waiting only for the three
  // codes below; kept for another reason, or without a code, it does not.
  p.waiting =
      s.state == SubmissionState::uploading
          ? s.waiting
          : s.state == SubmissionState::retrying && (why == command::Code::net_unreachable ||
                                                     why == command::Code::net_slow || why == command::Code::api_busy);
  p.waiting_storage = s.state == SubmissionState::uploading && s.waiting && s.waiting_storage;
  return p;
}

}  // namespace

// The enum's value is the index, so the texts must stand in the order of the enum.
std::string_view submission_state_text(SubmissionState s) {
  return state::kSubmissionStateTexts[static_cast<std::size_t>(s)];
}

// error, note and jobId are always present, null when unset, while errorCode and errorParams
// appear only when they have a value.
util::OrderedJson submission_status_json(const SubmissionStatus& s) {
  util::OrderedJson j;
  j["submissionId"] = s.submission_id;
  j["sceneName"] = s.scene_name;
  j["dcc"] = s.dcc;
  j["state"] = submission_state_text(s.state);
  j["percent"] = s.percent;
  j["filesCompleted"] = s.files_completed;
  j["totalFiles"] = s.total_files;
  j["bytesCompleted"] = s.bytes_completed;
  j["totalBytes"] = s.total_bytes;
  j["bytesPerSec"] = s.bytes_per_sec;
  j["jobId"] = s.job_id ? util::OrderedJson(*s.job_id) : util::OrderedJson(nullptr);
  j["error"] = opt_json(s.error);
  if (s.error_code) j["errorCode"] = command::code_text(*s.error_code);
  if (s.error_params) j["errorParams"] = *s.error_params;
  j["note"] = opt_json(s.note);
  j["seq"] = s.seq;
  util::OrderedJson history = util::OrderedJson::array();
  for (const auto h : s.history) history.push_back(submission_state_text(h));
  j["history"] = std::move(history);
  // The key carries came_back, not the field named resumed: a retry within this run sets that
  // field but is not shown as a resume.
  j["resumed"] = s.came_back;
  return j;
}

// The values are given by position, so they must follow the member order of SubmissionProgress. An
// estimate that is infinite or not a number becomes -1, the mark for an unknown time left.
SubmissionProgress submission_progress_of(const transport::ProgressEvent& e) {
  return {e.bytes_completed, e.total_bytes,
          e.files_completed, e.total_files,
          e.bytes_per_sec,   std::isfinite(e.eta_seconds) ? e.eta_seconds : -1,
          e.finished,        e.outcome == transport::UploadOutcome::complete,
          e.waiting,         e.waiting_storage};
}

SubmissionRegistry::SubmissionRegistry(Publisher publisher, UserProvider user)
    : publish_(std::move(publisher)), user_(std::move(user)) {}
SubmissionRegistry::~SubmissionRegistry() = default;

// The registry keeps its own copy of the recorder. The pointer is set and read without a lock, so
// attach it before other threads start making changes.
void SubmissionRegistry::attach_recorder(const transfers::TransfersRecorder& recorder) {
  recorder_ = std::make_unique<transfers::TransfersRecorder>(recorder);
}

// The common frame: the counter advances even for an unknown id; the copy
// is taken under the lock and published after it.
template <class F>
std::optional<SubmissionStatus> SubmissionRegistry::change(const std::string& sid, F&& f) {
  // f runs with mu_ held and the mutex is not recursive, so f may touch records and paused_ but
  // must not call a method that locks mu_, such as is_paused.
  std::lock_guard lock(mu_);
  ++counter_;
  auto it = records_.find(sid);
  // With no record there is no copy, so the callers publish nothing for an unknown id.
  if (it == records_.end()) return std::nullopt;
  f(it->second);
  // An end forgets the artist's pause: a new post of the scene runs.
  if (is_end_state(it->second.state)) paused_.erase(sid);
  // Only an upload has a speed. Clearing it here covers each path out of uploading, a pause
  // included.
  if (it->second.state != SubmissionState::uploading) it->second.bytes_per_sec = 0;
  // Later changes carry higher numbers, but gaps are normal: unknown ids use numbers up, and so do
  // changes that are not published.
  it->second.seq = counter_;
  return it->second;
}

// Registering a known id again starts its record afresh at received, dropping its old error, note,
// job and progress. Only told_kept and came_back can carry over from the old record, and the id
// keeps its first place in order_.
void SubmissionRegistry::register_submission(const std::string& sid, const std::string& scene_name,
                                             const std::string& dcc, bool resumed, const HistoryOwner& history_owner,
                                             bool start_flag, std::optional<std::int64_t> owner_user_id) {
  SubmissionStatus copy;
  {
    std::lock_guard lock(mu_);
    ++counter_;
    if (!records_.count(sid)) {
      order_.push_back(sid);
      // The new id is in order_ but not yet in records_ at this point, so the pruning skips it.
      forget_ended_past_bound();
    }
    SubmissionStatus r;
    // A resumed one this run never listed comes from an earlier run.
    r.came_back = resumed;
    // Still the same kept submission, unless a new post follows its end.
    if (auto was = records_.find(sid); was != records_.end()) {
      // told_kept survives a resume, or a new registration of a record still in flight. A fresh
      // post after an end starts with false, because what was told belonged to the submission that
      // ended.
      r.told_kept = was->second.told_kept && (resumed || !is_end_state(was->second.state));
      // For a known id, came_back stays true only if it was already true and this is a resume. An
      // ordinary retry in this run thus does not turn it on.
      r.came_back = resumed && was->second.came_back;
    }
    r.owner_user_id = owner_user_id;
    r.resumed = resumed;
    r.submission_id = sid;
    r.scene_name = scene_name;
    r.dcc = dcc;
    r.state = SubmissionState::received;
    r.history = {SubmissionState::received};
    // The pause is applied after the history was set, so a held registration reads received,
    // paused and a release leads back to received.
    if (paused_.count(sid) || all_held_) hold(r);
    r.seq = counter_;
    records_[sid] = r;
    copy = r;
  }
  publish(copy, history_owner, start_flag);
}

// The oldest ended records go first; one in flight never does.
void SubmissionRegistry::forget_ended_past_bound() {
  // The bound is checked only when a new id arrives, so the number of ended records may pass it
  // between registrations.
  std::size_t ended = 0;
  for (const auto& [_, r] : records_) ended += is_end_state(r.state);
  if (ended <= kKeptEndedSubmissions) return;
  // order_ is in arrival order, so the earliest ended ones are dropped. With 258 ended and a bound
  // of 256, the first two go from both order_ and records_, which must always hold the same ids
  // once the lock is released.
  std::erase_if(order_, [&](const std::string& sid) {
    auto it = records_.find(sid);
    if (ended <= kKeptEndedSubmissions || it == records_.end() || !is_end_state(it->second.state)) return false;
    records_.erase(it);
    --ended;
    return true;
  });
}

void SubmissionRegistry::update_submission_progress(const std::string& sid, const SubmissionProgress& p) {
  // 50 of 200 bytes gives 25 percent. The clamp keeps a count above the total at 100. With no
  // total there is nothing to divide by, so the percent is 0 until the report says finished.
  double percent = 0;
  if (p.total_bytes > 0)
    percent =
        std::clamp(100.0 * static_cast<double>(p.bytes_completed) / static_cast<double>(p.total_bytes), 0.0, 100.0);
  else if (p.finished)
    percent = 100;
  // The step moves on to creating only when the upload both finished and completed. One that
  // finished with another outcome stays at uploading until something else marks it.
  const SubmissionState state = p.complete && p.finished ? SubmissionState::creating : SubmissionState::uploading;
  const double rate = p.finished ? 0 : std::max(0.0, p.bytes_per_sec);
  auto copy = change(sid, [&](SubmissionStatus& r) {
    r.percent = percent;
    r.files_completed = p.files_completed;
    r.total_files = p.total_files;
    r.bytes_completed = p.bytes_completed;
    r.total_bytes = p.total_bytes;
    r.bytes_per_sec = rate;
    // A finished upload has no time left to tell and waits for nothing, whatever the report still
    // says.
    r.eta_seconds = p.finished ? -1 : p.eta_seconds;
    r.waiting = !p.finished && p.waiting;
    r.waiting_storage = r.waiting && p.waiting_storage;
    // Progress can still arrive for a paused record. The numbers are taken, but the step goes to
    // before_pause, so the row stays paused and a release lands on the latest step. In the other
    // branch, repeated reports of the same step add nothing to the history.
    if (r.state == SubmissionState::paused)
      r.before_pause = state;
    else if (r.state != state) {
      r.state = state;
      r.history.push_back(state);
    }
  });
  if (copy) publish(*copy, std::nullopt, false);
}

void SubmissionRegistry::mark_submission_packaged(const std::string& sid, const std::string& note,
                                                  const PackageCount& packaged) {
  auto copy = change(sid, [&](SubmissionStatus& r) {
    r.state = SubmissionState::packaged;
    r.history.push_back(r.state);
    // A package has no job on the farm, so an id left on the record must not be shown with it.
    r.job_id.reset();
    r.percent = 100;
    r.files_completed = r.total_files = packaged.files;
    r.bytes_completed = r.total_bytes = packaged.bytes;
    r.bytes_per_sec = 0;
    r.error.reset();
    r.error_code.reset();
    r.error_params.reset();
    r.note = note;
  });
  if (copy) publish(*copy, std::nullopt, false);
}

void SubmissionRegistry::mark_submission_submitted(const std::string& sid, std::int64_t job_id) {
  auto copy = change(sid, [&](SubmissionStatus& r) {
    r.state = SubmissionState::submitted;
    r.history.push_back(r.state);
    r.job_id = job_id;
    r.percent = 100;
    r.error.reset();
    r.error_code.reset();
    r.error_params.reset();
  });
  if (copy) publish(*copy, std::nullopt, false);
}

void SubmissionRegistry::mark_submission_failed(const std::string& sid, std::optional<command::Code> code,
                                                const std::string& error, const std::optional<util::Json>& params) {
  // A cancel is the user's word, not a failure: a state of its own.
  const bool cancelled = code == bridge::kCancelledCode;
  auto copy = change(sid, [&](SubmissionStatus& r) {
    r.state = cancelled ? SubmissionState::cancelled : SubmissionState::failed;
    r.history.push_back(r.state);
    r.error = error;
    r.error_code = code;
    r.error_params = params;
  });
  if (copy) publish(*copy, std::nullopt, false);
}

void SubmissionRegistry::mark_submission_retrying(const std::string& sid, const std::string& note,
                                                  std::optional<command::Code> code,
                                                  const std::optional<util::Json>& params) {
  // A kept submission has not failed, so the error text is cleared and the explanation goes into
  // note. The code and its values stay, because snapshot_of and plugin_news_of read the code to
  // tell why it is kept.
  auto copy = change(sid, [&](SubmissionStatus& r) {
    // Kept while paused: it still waits for the artist first.
    if (r.state == SubmissionState::paused)
      r.before_pause = SubmissionState::retrying;
    else {
      r.state = SubmissionState::retrying;
      r.history.push_back(r.state);
    }
    r.told_kept = true;
    r.error.reset();
    r.error_code = code;
    r.error_params = params;
    r.note = note;
  });
  if (copy) publish(*copy, std::nullopt, false);
}

// Holding twice must not overwrite before_pause with paused, or a release would have no step to
// return to. The early return guards that.
void SubmissionRegistry::hold(SubmissionStatus& r) {
  if (r.state == SubmissionState::paused) return;
  r.before_pause = r.state;
  r.state = SubmissionState::paused;
  r.history.push_back(r.state);
}

namespace {

// The steps whose uploads the pause of every transfer holds.
bool sends_files(SubmissionState s) { return s == SubmissionState::received || s == SubmissionState::uploading; }

}  // namespace

// Both pauses must be gone. An artist's pause blocks the release outright, while the pause of
// every transfer blocks only steps that send files. So a retrying record can be released while
// all_held_ is set; register_submission holds it when it starts again.
void SubmissionRegistry::release(SubmissionStatus& r, bool& changed) const {
  if (r.state != SubmissionState::paused || paused_.count(r.submission_id)) return;
  if (all_held_ && sends_files(r.before_pause)) return;
  r.state = r.before_pause;
  r.history.push_back(r.state);
  // Coming out of a pause is the kind of resume the page shows, so came_back is set here and
  // nowhere in the retry path.
  r.came_back = true;
  changed = true;
}

// An unknown or ended id is left alone and nothing is added to paused_, so no pause lingers for a
// later post of that id.
void SubmissionRegistry::set_submission_paused(const std::string& sid, bool paused) {
  bool changed = false;
  auto copy = change(sid, [&](SubmissionStatus& r) {
    if (is_end_state(r.state)) return;
    if (paused) {
      paused_.insert(sid);
      // A record already held by the pause of every transfer is noted in paused_ but not published
      // again. When that general pause is lifted, the entry still keeps it paused.
      changed = r.state != SubmissionState::paused;
      hold(r);
    } else if (paused_.erase(sid) > 0) {
      release(r, changed);
    }
  });
  // Its plug-in hears the resume too.
  if (copy && changed) publish(*copy, std::nullopt, false, true);
}

void SubmissionRegistry::set_all_held(bool held) {
  // The ids are copied first because change() takes mu_ itself and publish() must run outside it.
  // A record forgotten in between simply yields no copy.
  std::vector<std::string> sids;
  {
    std::lock_guard lock(mu_);
    all_held_ = held;
    for (const auto& [sid, r] : records_) sids.push_back(sid);
  }
  for (const auto& sid : sids) {
    bool changed = false;
    auto copy = change(sid, [&](SubmissionStatus& r) {
      // The member is read again under the lock rather than the argument, so if two calls overlap,
      // the later setting wins for the records still to come. A paused record is not in a sending
      // step, so holding twice changes and publishes nothing.
      if (all_held_ && sends_files(r.state)) {
        hold(r);
        changed = true;
      } else if (!all_held_) {
        release(r, changed);
      }
    });
    if (copy && changed) publish(*copy, std::nullopt, false, true);
  }
}

bool SubmissionRegistry::is_paused(const std::string& sid) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(sid);
  return it != records_.end() && it->second.state == SubmissionState::paused;
}

std::vector<SubmissionStatus> SubmissionRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<SubmissionStatus> out;
  out.reserve(order_.size());
  // at() relies on order_ and records_ holding the same ids; they are changed together under mu_.
  for (const auto& sid : order_) out.push_back(records_.at(sid));
  return out;
}

void SubmissionRegistry::put_resume_owner(const std::string& sid, std::optional<std::string> owner) {
  std::lock_guard lock(owners_mu_);
  resume_owners_[sid] = std::move(owner);
}

// The owner is handed out once and then removed, so it cannot slip into a later registration of
// the same id. None means that nobody put one, and publish() then falls back to the recorder's
// session owner.
HistoryOwner SubmissionRegistry::take_resume_owner(const std::string& sid) {
  std::lock_guard lock(owners_mu_);
  auto it = resume_owners_.find(sid);
  if (it == resume_owners_.end()) return std::nullopt;
  HistoryOwner out = it->second;
  resume_owners_.erase(it);
  return out;
}

std::optional<std::string> SubmissionRegistry::session_owner_key() {
  return recorder_ ? recorder_->session_owner() : std::nullopt;
}

void SubmissionRegistry::add_follower(Follower follower) {
  std::lock_guard lock(followers_mu_);
  followers_.push_back(std::move(follower));
}

// Runs after mu_ is released, so listeners may read the registry. The page comes first and cannot
// stop the rest, since emit() swallows what its publisher throws. Without an explicit owner the
// session's owner is used and the start flag is dropped.
void SubmissionRegistry::publish(const SubmissionStatus& copy, const HistoryOwner& owner, bool start_flag, bool news) {
  emit(copy);
  if (news || copy.state == SubmissionState::retrying || copy.state == SubmissionState::paused ||
      is_end_state(copy.state)) {
    // This mutex is not recursive either: a follower must not itself, on this thread, make a
    // change that followers are told of.
    std::lock_guard lock(followers_mu_);
    for (const auto& follow : followers_) follow(copy);
  }
  if (!recorder_) return;
  if (owner)
    mirror(copy, *owner, start_flag);
  else
    mirror(copy, recorder_->session_owner(), false);
}

void SubmissionRegistry::emit(const SubmissionStatus& copy) {
  // A record with an owner is sent only while that very user is signed in; with nobody signed in
  // the comparison fails too. Records without an owner go to whoever is there.
  if (copy.owner_user_id && user_ && user_() != copy.owner_user_id) return;
  if (!publish_) return;
  try {
    publish_(submission_status_json(copy));
  } catch (...) {
    // The page may be gone; the history still gets the change.
  }
}

// Follows one live history row per submission id. A received status sends Start under a new number
// kept in engines_, later ones send Progress with that number, and an end sends Finish and removes
// it.
void SubmissionRegistry::mirror(const SubmissionStatus& copy, const std::optional<std::string>& owner,
                                bool start_flag) {
  if (recorder_->mode() == transfers::RecorderMode::disabled) return;
  // The lock covers the sends as well, so a Start goes out before any Progress that uses its
  // number.
  std::lock_guard lock(engines_mu_);
  // A record released back to received passes here again, with start_flag false, so it reopens or
  // reuses a row and does not ask for a fresh one.
  if (copy.state == SubmissionState::received) {
    const std::uint64_t seq = recorder_->next_seq();
    engines_[copy.submission_id] = seq;
    transfers::msg::Start m;
    m.row.job_id = copy.job_id;
    m.row.mode = copy.resumed ? transfers::StartMode::resume_open
                 : start_flag ? transfers::StartMode::fresh
                              : transfers::StartMode::reuse_open;
    m.row.engine_id = copy.submission_id;
    m.row.label = copy.scene_name;
    m.row.kind = transfers::TransferKind::plugin;
    m.snap = snapshot_of(copy);
    m.owner = owner;
    m.seq = seq;
    recorder_->send(std::move(m));
    return;
  }
  auto it = engines_.find(copy.submission_id);
  // No live row: the Start was never sent, as when a submission is registered while held, or the
  // row is already finished.
  if (it == engines_.end()) return;
  if (is_end_state(copy.state)) {
    transfers::msg::Finish m;
    m.job_id = copy.job_id;
    m.snap = snapshot_of(copy);
    m.state = row_state_of(copy.state);
    // The page words a reason by its code and the code's values; only a
    // failure without a code keeps its text.
    m.reason = copy.error_code ? command::code_string(*copy.error_code) : copy.error;
    if (copy.error_code && copy.error_params) m.reason_params = copy.error_params->dump();
    m.seq = it->second;
    engines_.erase(it);
    recorder_->send(std::move(m));
    return;
  }
  recorder_->send(transfers::msg::Progress{snapshot_of(copy), it->second});
}

std::optional<bridge::PluginSubmitOutcome> plugin_news_of(const SubmissionStatus& s) {
  using bridge::AnswerState;
  bridge::PluginSubmitOutcome o;
  switch (s.state) {
    case SubmissionState::received:
    case SubmissionState::uploading:
    case SubmissionState::creating:
      return std::nullopt;
    case SubmissionState::paused:
      o.state = AnswerState::paused;
      o.code = bridge::kPausedCode;
      break;
    case SubmissionState::retrying:
      o.state = AnswerState::kept;
      o.code = s.error_code;
      break;
    case SubmissionState::submitted:
      o.state = AnswerState::ok;
      o.job_id = s.job_id;
      break;
    case SubmissionState::packaged: {
      o.state = AnswerState::ok;
      o.packaged = true;
      o.params = packaged_params(PackageCount{s.total_files, s.total_bytes}, s.scene_name);
      break;
    }
    default:
      o.state = s.state == SubmissionState::cancelled ? AnswerState::cancelled : AnswerState::failed;
      o.code = s.error_code;
      if (s.error_params) o.params = *s.error_params;
      break;
  }
  // The error text wins over the note. A kept submission has its error cleared, so there the note
  // is what the plug-in reads.
  o.text = s.error.value_or(s.note.value_or(""));
  return o;
}

std::vector<util::OrderedJson> snapshot_submissions(const SubmissionRegistry& r) {
  std::vector<util::OrderedJson> out;
  for (const auto& s : r.snapshot()) out.push_back(submission_status_json(s));
  return out;
}

util::OrderedJson plugin_submissions(const SubmissionRegistry& r, const std::optional<std::string>& account_key) {
  // Without a usable key uid is empty and matches no owned record, so just the ones without an
  // owner are listed.
  const auto uid = account_key ? api::parse_sub_user_id(*account_key) : std::nullopt;
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& s : r.snapshot())
    if (!s.owner_user_id || s.owner_user_id == uid) out.push_back(submission_status_json(s));
  return out;
}

namespace {

// A submission of an earlier run as its finished history row kept it.
std::optional<SubmissionStatus> from_history_row(const state::TransferRow& row) {
  auto state = submission_state_of(row.state);
  // Rows written before cancelled was a state of its own.
  if (state == SubmissionState::failed && command::recorded_code(row.reason_code) == bridge::kCancelledCode)
    state = SubmissionState::cancelled;
  // A row must name its submission and have reached an end. One that was still open is left out.
  if (!row.engine_id || !state || !is_end_state(*state)) return std::nullopt;
  SubmissionStatus s;
  s.job_id = row.backend_job_id;
  s.submission_id = *row.engine_id;
  s.scene_name = row.label.value_or("");
  // Its program as the plug-in named it (its kind), not the file's extension.
  const auto kind = scene_kind_of(scene_extension(s.scene_name));
  s.dcc = kind ? std::string(dcc::kind_token(kind->kind)) : dcc_label(s.scene_name, std::nullopt);
  s.state = *state;
  s.history = {*state};
  if ((*state == SubmissionState::failed || *state == SubmissionState::cancelled) && row.reason_code) {
    // Worded as the page worded it before the restart: by the code and its values.
    if (command::is_message_key(*row.reason_code)) {
      s.error_code = command::read_code(*row.reason_code, command::Code::internal);
      // Parsing is told not to throw: a broken text yields a discarded value, which the next line
      // drops, as it does anything that is not an object. The code still stands without its
      // values.
      if (row.reason_params) s.error_params = util::Json::parse(*row.reason_params, nullptr, false);
      if (s.error_params && (s.error_params->is_discarded() || !s.error_params->is_object())) s.error_params.reset();
    } else {
      s.error = row.reason_code;
    }
  }
  // A failure or a cancel keeps the part it had sent, as the page showed it.
  s.percent =
      *state != SubmissionState::failed && *state != SubmissionState::cancelled ? 100
      : row.bytes_total > 0
          ? std::clamp(100.0 * static_cast<double>(row.bytes_done) / static_cast<double>(row.bytes_total), 0.0, 100.0)
          : 0;
  // By the percent above, a failed row with 30 of 120 bytes reads 25, a failed one without a total
  // reads 0, and a submitted one reads 100 whatever its bytes say.
  s.bytes_completed = row.bytes_done;
  s.total_bytes = row.bytes_total;
  s.files_completed = row.files_done;
  s.total_files = row.files_total;
  return s;
}

}  // namespace

// What earlier runs of the signed-in account submitted, oldest first, for
// the ids this run has not seen: the registry lives in memory only, the
// history keeps the finished ones.
std::vector<SubmissionStatus> earlier_submissions(const transfers::TransfersRecorder& history,
                                                  const SubmissionRegistry& r) {
  std::vector<SubmissionStatus> out;
  const auto& store = history.store();
  const auto owner = history.session_owner();
  if (!store || !owner) return out;
  std::set<std::string> seen;
  // The snapshot is unfiltered, so an id the registry holds for another user also counts as seen.
  for (const auto& s : r.snapshot()) seen.insert(s.submission_id);
  state::TransferListFilter filter;
  filter.kinds = {"plugin"};
  filter.limit = 200;  // what the history keeps at most
  std::vector<state::TransferRow> rows;
  try {
    // An unreadable history costs only the earlier entries; the caller still lists the current
    // ones.
    rows = store->list_transfers(*owner, filter);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submissions: the earlier ones could not be read",
              {log::display("error", util::error_chain_text(e))});
    return out;
  }
  std::reverse(rows.begin(), rows.end());  // newest change first: oldest first now
  for (const auto& row : rows) {
    auto s = from_history_row(row);
    // The row is checked before its id is inserted, so an unusable row does not use up the id for
    // another row that carries it.
    if (s && seen.insert(s->submission_id).second) out.push_back(std::move(*s));
  }
  return out;
}

util::OrderedJson plugin_submissions_for_page(const context::AppContext& ctx, const SubmissionRegistry& r) {
  // Without an API client there is no account key, and only records without an owner remain. The
  // earlier ones are put in front, which keeps the whole list oldest first.
  util::OrderedJson listed = plugin_submissions(r, ctx.api ? api::current_account_key(*ctx.api) : std::nullopt);
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& s : earlier_submissions(ctx.transfers_recorder, r)) out.push_back(submission_status_json(s));
  for (auto& s : listed) out.push_back(std::move(s));
  return out;
}

}  // namespace pmf::submission
