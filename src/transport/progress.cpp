#include "transport/progress.hpp"

#include <algorithm>
#include <cmath>

#include "transport/progress_ticker.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace pmf::transport {

std::string_view outcome_text(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::complete:
      return "complete";
    case UploadOutcome::sync_deferred:
      return "sync-deferred";
    case UploadOutcome::partial:
      return "partial";
    case UploadOutcome::failed:
      return "failed";
    default:
      return "in-flight";
  }
}

util::OrderedJson omitted_keys_json(const std::vector<OmittedKeyInfo>& keys) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& k : keys) {
    util::OrderedJson entry;
    entry["key"] = k.key;
    entry["reason"] = k.reason ? util::OrderedJson(*k.reason) : util::OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<OmittedKeyInfo> read_omitted_keys(std::string_view text) {
  util::Json v = util::parse_json_strict(text);
  util::RecordView r(v, {{"omitted"}});
  if (!r.present(0)) return {};
  const util::Json& list = r.req(0);
  if (!list.is_array())
    throw util::Error("invalid type: " + util::json_type_text(list) + ", expected a sequence for `omitted`");
  std::vector<OmittedKeyInfo> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    util::RecordView p(e, {{"key"}, {"reason"}});
    out.push_back(OmittedKeyInfo{p.req_text(0), p.opt_text(1)});
  }
  return out;
}

util::OrderedJson to_json(const ProgressEvent& e) {
  util::OrderedJson j;
  j["bytesCompleted"] = e.bytes_completed;
  j["totalBytes"] = e.total_bytes;
  j["filesCompleted"] = e.files_completed;
  j["totalFiles"] = e.total_files;
  // No rate yet reads as -1 s to go at 0 B/s, never as null.
  j["etaSeconds"] = std::isfinite(e.eta_seconds) ? e.eta_seconds : -1.0;
  j["bytesPerSec"] = std::isfinite(e.bytes_per_sec) ? e.bytes_per_sec : 0.0;
  j["currentFile"] = e.current_file;
  j["finished"] = e.finished;
  j["outcome"] = outcome_text(e.outcome);
  j["skipped"] = e.skipped;
  j["failed"] = e.failed;
  j["failedReason"] = e.failed_reason ? util::OrderedJson(*e.failed_reason) : util::OrderedJson(nullptr);
  j["omittedKeys"] = omitted_keys_json(e.omitted_keys);
  j["stalls"] = e.stalls;
  j["waiting"] = e.waiting;
  j["waitingStorage"] = e.waiting_storage;
  return j;
}

ProgressEmitter::ProgressEmitter(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files)
    : sink_(std::move(sink)), total_bytes_(total_bytes), total_files_(total_files) {}

void ProgressEmitter::note_stall() {
  stalls_.fetch_add(1);
  emit_progress(true);
}

ProgressEvent ProgressEmitter::build_locked(Clock::time_point now) const {
  ProgressEvent e;
  e.stalls = stalls_.load();
  const std::uint64_t files = files_done.load();
  const bool finished = finished_.load();
  e.files_completed = static_cast<std::uint32_t>(files);
  e.total_files = total_files_;
  const std::uint64_t total = total_bytes_.load();
  e.total_bytes = total;
  // Bodies on their way count as far as the line carried them, and no
  // further: a cut one takes its bytes back.
  const std::uint64_t shown = shown_locked();
  // Never past the total (a retry that starts a file over takes its count
  // back, but a message may fall between), and short of it while a file is
  // not done: its bytes may all be up while the farm has not taken it yet.
  // A run that ended says what it moved, whatever it left out.
  e.bytes_completed = std::min(shown, total);
  if (!finished && files < total_files_ && total > 0) e.bytes_completed = std::min(e.bytes_completed, total - 1);
  const std::uint64_t files_left = files < total_files_ ? total_files_ - files : 0;
  const std::uint64_t waiting = files_left > moving_.size() ? files_left - moving_.size() : 0;
  e.waiting = !finished && waiting_ && waiting_();
  e.waiting_storage = e.waiting && waiting_storage_ && waiting_storage_();
  // A run that waits for the farm or storage, or ended short, moves nothing:
  // whatever went before is no speed of it.
  const bool still = e.waiting || (finished && outcome_.load() != UploadOutcome::complete);
  e.eta_seconds = still ? -1.0 : rate_.eta_seconds(now, total > shown ? total - shown : 0, waiting);
  e.bytes_per_sec = still ? 0.0 : rate_.bytes_per_sec(now);
  e.current_file = current_file_;
  e.finished = finished;
  e.outcome = outcome_.load();
  e.skipped = skipped_.load();
  e.failed = failed_.load();
  {
    std::lock_guard l(reason_mu_);
    e.failed_reason = reason_;
  }
  {
    std::lock_guard l(omitted_mu_);
    e.omitted_keys = omitted_;
  }
  // A body on the line names its file over every file waiting for the line.
  if (!on_line_.empty()) e.current_file = on_line_.back().second;
  return e;
}

void ProgressEmitter::emit_progress(bool force) { emit(force, true); }

void ProgressEmitter::emit(bool force, bool wait) {
  ProgressEvent e;
  std::uint64_t seq = 0;
  {
    auto t = now();
    std::lock_guard l(state_mu_);
    if (rate_.throttled(t, force)) return;
    const bool paused = paused_ && paused_();
    const std::uint64_t files = files_done.load();
    const std::uint64_t moved_now = moved_locked();
    rate_.on_message(t, moved_now, moved_now + bytes_done.load() + files, files, paused);
    e = build_locked(t);
    seq = ++built_;
    owed_ = false;
  }
  if (!sink_) return;
  deliver(std::move(e), seq, wait);
}

void ProgressEmitter::deliver(ProgressEvent e, std::uint64_t seq, bool wait) {
  // File tasks emit at once from many threads: a picture built earlier must
  // not reach the sink after a later one, or the page keeps the stale count
  // until the next event (none comes while a run is paused). One thread
  // sends at a time; the others leave the newest picture with it and wait
  // for that one only, not for a message of every other file.
  std::unique_lock d(deliver_mu_);
  if (seq > next_seq_) {
    next_ = std::move(e);
    next_seq_ = seq;
  }
  if (!wait && delivering_) return;
  delivered_cv_.wait(d, [&] { return delivered_ >= seq || !delivering_; });
  if (delivered_ >= seq) return;
  delivering_ = true;
  // Until nothing waits to be sent: a picture left by a caller that did not
  // wait has no one else to send it.
  while (delivered_ < next_seq_) {
    ProgressEvent out = std::move(*next_);
    next_.reset();
    const std::uint64_t sending = next_seq_;
    d.unlock();
    try {
      sink_(out);
    } catch (...) {
      // The sink's own failure (a closed page, a stopped ledger) is its concern.
    }
    d.lock();
    delivered_ = sending;
    delivered_cv_.notify_all();
  }
  delivering_ = false;
}

ProgressEvent ProgressEmitter::snapshot() const {
  auto t = now();
  std::lock_guard l(state_mu_);
  return build_locked(t);
}

void ProgressEmitter::set_pause_probe(std::function<bool()> paused) {
  std::lock_guard l(state_mu_);
  paused_ = std::move(paused);
}

void ProgressEmitter::set_waiting_probe(std::function<bool()> waiting, std::function<bool()> of_storage) {
  std::lock_guard l(state_mu_);
  waiting_ = std::move(waiting);
  waiting_storage_ = std::move(of_storage);
}

void ProgressEmitter::files_ended(std::uint64_t n) {
  files_done.fetch_add(n);
  {
    std::lock_guard l(state_mu_);
    owed_ = true;
  }
  emit(false, false);
}

void ProgressEmitter::tick() {
  if (finished_.load()) return;
  {
    auto t = now();
    std::lock_guard l(state_mu_);
    const bool owed_now = owed_ && !rate_.throttled(t, false);
    if (!owed_now && !rate_.quiet_for(t, kTickEvery)) return;
  }
  emit_progress(false);
}

void ProgressEmitter::count_found(std::uint64_t n) {
  {
    // Both in one step: no message sees the bytes done and not yet found.
    std::lock_guard l(state_mu_);
    found_.fetch_add(n);
    bytes_done.fetch_add(n);
  }
  emit_progress(false);
}

void ProgressEmitter::uncount_found(std::uint64_t n) {
  {
    std::lock_guard l(state_mu_);
    std::uint64_t f = found_.load();
    found_.store(f > n ? f - n : 0);
    sub_bytes(n);
  }
  emit_progress(false);
}

ProgressEmitter::Sending::Sending(ProgressEmitter& e, std::string file) : e_(e) {
  if (file.empty()) return;
  std::lock_guard l(e_.state_mu_);
  on_line_ = e_.next_moving_++;
  e_.on_line_.emplace_back(*on_line_, std::move(file));
}

ProgressEmitter::Sending::~Sending() {
  std::lock_guard l(e_.state_mu_);
  e_.wire_pending_ -= sent_;
  // Storage did not take the body: its bytes leave the rate too.
  e_.wire_moved_ -= std::min(sent_, e_.wire_moved_);
  if (on_line_) std::erase_if(e_.on_line_, [this](const auto& m) { return m.first == *on_line_; });
}

void ProgressEmitter::Sending::sent(std::uint64_t total) {
  {
    std::lock_guard l(e_.state_mu_);
    // A resend from its start takes back what the line carried before.
    e_.wire_moved_ = e_.wire_moved_ - std::min(sent_, e_.wire_moved_) + total;
    e_.wire_pending_ = e_.wire_pending_ - sent_ + total;
    sent_ = total;
  }
  e_.emit_progress(false);
}

void ProgressEmitter::Sending::landed(std::uint64_t length) {
  {
    std::lock_guard l(e_.state_mu_);
    e_.wire_pending_ -= sent_;
    e_.wire_moved_ = e_.wire_moved_ - std::min(sent_, e_.wire_moved_) + length;
    sent_ = 0;
    e_.bytes_done.fetch_add(length);
  }
  e_.emit_progress(false);
}

ProgressEmitter::MovingFile::MovingFile(ProgressEmitter& e, std::string name) : e_(e) {
  std::lock_guard l(e_.state_mu_);
  seq_ = e_.next_moving_++;
  e_.current_file_ = name;
  e_.moving_.emplace_back(seq_, std::move(name));
}

ProgressEmitter::MovingFile::~MovingFile() {
  std::lock_guard l(e_.state_mu_);
  std::erase_if(e_.moving_, [this](const auto& m) { return m.first == seq_; });
  // The name stays when nothing else moves: the last file is still the run's last word.
  if (!e_.moving_.empty()) e_.current_file_ = e_.moving_.back().second;
}

void ProgressEmitter::set_run_status(UploadOutcome outcome, std::uint32_t skipped, std::uint32_t failed,
                                     std::optional<std::string> reason, std::vector<OmittedKeyInfo> omitted) {
  outcome_.store(outcome);
  skipped_.store(skipped);
  failed_.store(failed);
  {
    std::lock_guard l(reason_mu_);
    reason_ = std::move(reason);
  }
  {
    std::lock_guard l(omitted_mu_);
    omitted_ = std::move(omitted);
  }
  finished_.store(true);
  emit_progress(true);
}

void ProgressEmitter::clear_run_status() {
  finished_.store(false);
  outcome_.store(UploadOutcome::in_flight);
  failed_.store(0);
  skipped_.store(0);
  std::lock_guard l(reason_mu_);
  reason_.reset();
}

void ProgressEmitter::sub_bytes(std::uint64_t n) {
  std::uint64_t cur = bytes_done.load();
  while (!bytes_done.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

void ProgressEmitter::resize_total(std::uint64_t from, std::uint64_t to) {
  std::uint64_t cur = total_bytes_.load();
  while (!total_bytes_.compare_exchange_weak(cur, cur - std::min(cur, from) + to)) {
  }
  emit_progress(false);
}

std::shared_ptr<ProgressEmitter> new_progress_emitter(ProgressSink sink, std::uint64_t total_bytes,
                                                      std::uint32_t total_files) {
  auto e = std::make_shared<ProgressEmitter>(std::move(sink), total_bytes, total_files);
  tick_while_alive(e);
  return e;
}

}  // namespace pmf::transport
