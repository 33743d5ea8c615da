/*
 * Keeps the transfer history through one writer task, which takes messages from a channel and
 * turns them into table rows, a live progress map and events for the sink. Each run is known by
 * its seq and tied to a row, and several runs may share one row, whose counts are then summed.
 * Progress is held in memory and written at intervals, while starts, finishes and pauses reach the
 * table as they are handled. A Start is recorded only when the history is on and its owner is the
 * one last announced through set_session_owner. When the last recorder copy goes, the channel
 * closes and its destructor waits for the writer to drain it.
 */
#include "transfers/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "transport/failure.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/sync/channel.hpp"
#include "util/unix_time.hpp"

namespace pmf::transfers {

namespace {

// The code of a download's reason when its destination folder cannot take
// its files (the engine's failures of the folder, or the start's refusal of
// it), else none.
std::optional<command::Code> dest_unavailable_code(std::string_view reason) {
  const auto code = command::code_from_text(reason);
  if (code && in_group(*code, command::Group::dest_unavailable)) return code;
  return std::nullopt;
}

constexpr std::string_view kLogTarget = "pmf_desktop_lib::transfers::recorder";

using Clock = std::chrono::steady_clock;
// Least time between two progress writes of the same row.
constexpr auto kWriteEvery = std::chrono::seconds(2);
// Least time between two change events; ids that change in between are collected into the next
// one.
constexpr auto kEmitEvery = std::chrono::milliseconds(250);

}  // namespace

// The writer's messages, and whether its task has ended.
struct TransfersRecorder::Queue {
  util::sync::Channel<RecorderMsg> messages;
  std::mutex mu;
  std::condition_variable ended_cv;
  std::optional<std::thread::id> writer;  // while the writer's task runs
  // Set once and not cleared, so a sender that starts waiting after the writer has ended returns
  // at once.
  bool ended = false;

  void writer_started() {
    std::lock_guard lock(mu);
    writer = std::this_thread::get_id();
  }
  void writer_ended() {
    {
      std::lock_guard lock(mu);
      writer.reset();
      ended = true;
    }
    ended_cv.notify_all();
  }
};

namespace {

// Held by the senders: the last one gone closes the channel.
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<TransfersRecorder::Queue> queue) : q(std::move(queue)) {}
  // A copy's destructor would close the channel while other senders still use it.
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  std::shared_ptr<TransfersRecorder::Queue> q;
  // The last sender waits for the writer to drain, so no row is lost and
  // nothing the writer calls (the stores, the event sink) goes first. When
  // the last copy goes on the writer itself (a sink held one), the writer
  // drains and ends on its own right after.
  ~SenderGuard() {
    q->messages.close();
    std::unique_lock lock(q->mu);
    if (q->writer == std::this_thread::get_id()) return;
    q->ended_cv.wait(lock, [&] { return q->ended; });
  }
};

// Under the lock: once set_event_sink has put in a new sink, the old one is
// neither running nor called again, so its owner may go.
void emit_to_sink(TransfersRecorder::Shared& sh, const RecorderEvent& e) {
  std::lock_guard lock(sh.sink_mu);
  if (sh.sink && *sh.sink) (*sh.sink)(e);
}

// Orders outcomes by how bad they are, so that a row shared by several runs ends with the worst of
// them.
int outcome_rank(TransferState s) {
  if (s == TransferState::failed) return 3;
  if (s == TransferState::partial) return 2;
  if (s == TransferState::sync_deferred) return 1;
  return 0;
}

// The outcome a row will get when its last run finishes, with the reason belonging to that same
// outcome.
struct Pending {
  TransferState state = TransferState::running;
  state::TransferReason reason;
  int rank = 0;
};

// A history row that still has runs going. `runs` holds the latest snapshot of each run by seq,
// and the base counts hold what is already done and no longer belongs to a run: the stored counts
// of a continued row and those of runs that finished earlier.
struct OpenRow {
  std::optional<std::int64_t> job_id;
  std::string engine_id;
  std::string current_file;
  std::optional<std::string> dest;
  std::optional<TransferState> state_override;
  std::optional<Pending> pending;
  Clock::time_point last_write;
  std::map<std::uint64_t, ProgressSnapshot> runs;
  std::uint64_t base_bytes = 0;
  std::uint32_t base_files = 0;
  std::uint32_t files_failed_sum = 0;
  // Counts changed since the last write to the table; flush clears it.
  bool dirty = false;
  TransferKind kind = TransferKind::upload;
};

struct Totals {
  std::uint64_t bytes_done = 0, bytes_total = 0;
  std::uint32_t files_done = 0, files_total = 0;
  double bps = 0;
  double eta = -1;  // the longest of its runs' times left
};

// The base counts as both done and total. A base of 100 bytes and one run at 20 of 50 give 120 of
// 150. Speeds add up, but the time left is the longest one known, and stays -1 when no run can
// tell.
Totals totals_of(const OpenRow& r) {
  Totals t{r.base_bytes, r.base_bytes, r.base_files, r.base_files, 0};
  for (const auto& [_, s] : r.runs) {
    t.bytes_done += s.bytes_done;
    t.bytes_total += s.bytes_total;
    t.files_done += s.files_done;
    t.files_total += s.files_total;
    t.bps += s.bytes_per_sec;
    if (s.eta_seconds >= 0 && s.eta_seconds > t.eta) t.eta = s.eta_seconds;
  }
  return t;
}

state::TransferTotals stored_totals(const Totals& t) {
  return {static_cast<std::int64_t>(t.bytes_done), static_cast<std::int64_t>(t.bytes_total), t.files_done,
          t.files_total};
}

// Lives on the writer's task alone, so its own fields need no lock. Only the live map and the sink
// are shared with other threads, each under its own lock.
class Writer {
 public:
  Writer(std::shared_ptr<TransfersRecorder::Shared> s, std::shared_ptr<TransfersRecorder::Queue> q,
         bool closed_at_start)
      : sh_(std::move(s)), q_(std::move(q)), interrupted_closed_(closed_at_start) {}

  void run() {
    for (;;) {
      // Without a deadline nothing is waiting to be written or told, so the writer sleeps until a
      // message comes or the channel closes.
      auto deadline = next_deadline();
      std::optional<RecorderMsg> m = deadline ? q_->messages.recv_until(*deadline) : q_->messages.recv();
      // Nothing came: a deadline passed, or the channel is closed; what was
      // sent before the close is still taken.
      bool closed = !m && q_->messages.closed() && !(m = q_->messages.try_recv());
      if (m) apply(std::move(*m));
      if (closed) {
        auto now = Clock::now();
        // Dates the rows back so that the last flush writes every dirty one without waiting out
        // the interval.
        for (auto& [_, r] : open_) r.last_write = now - kWriteEvery;
        flush();
        return;
      }
      flush();
    }
  }

 private:
  const state::TransfersStore& store() { return *sh_->store; }

  // The earliest moment at which flush has something to do. A dirty row written at 10.0 s is due
  // at 12.0 s; with changed ids waiting and the last event at 11.6 s, the writer wakes at 11.85 s
  // instead.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> d;
    auto take = [&](Clock::time_point t) {
      if (!d || t < *d) d = t;
    };
    if (!changed_.empty()) take(last_emit_ ? *last_emit_ + kEmitEvery : Clock::now());
    for (const auto& [_, r] : open_)
      if (r.dirty) take(r.last_write + kWriteEvery);
    return d;
  }

  void warn(std::string_view message, std::initializer_list<log::Field> fields) {
    log::warn(kLogTarget, message, fields);
  }

  void apply(RecorderMsg m) {
    // Read anew for each message, so turning the history on or off takes effect with the next one.
    on_ = sh_->history_switch && sh_->history_switch->load() == state::kUiV2On;
    // When the history was off at the start, the first message that finds it on closes the rows
    // left open, before that message can open one of its own. The flag is set ahead of the
    // attempt, so a failed close is not repeated once this launch has open rows.
    if (!interrupted_closed_ && on_) {
      interrupted_closed_ = true;
      try {
        store().close_interrupted_transfers(util::unix_now_secs());
      } catch (const std::exception& e) {
        warn("transfers: rows left open by the previous launch not closed",
             {log::display("error", util::error_chain_text(e))});
      }
    }
    std::visit([&](auto& v) { handle(v); }, m);
  }

  void update_live(std::int64_t id, const OpenRow& r) {
    Totals t = totals_of(r);
    std::lock_guard lock(sh_->live_mu);
    auto it = sh_->live.find(id);
    LiveProgress lp;
    lp.current_file = r.current_file;
    lp.bytes_done = t.bytes_done;
    lp.bytes_total = t.bytes_total;
    lp.files_done = t.files_done;
    lp.files_total = t.files_total;
    lp.bytes_per_sec = t.bps;
    lp.eta_seconds = t.eta;
    lp.waiting = std::any_of(r.runs.begin(), r.runs.end(), [](const auto& run) { return run.second.waiting; });
    // Storage, unless one of its runs waits for the farm.
    lp.waiting_storage = lp.waiting && std::none_of(r.runs.begin(), r.runs.end(), [](const auto& run) {
                           return run.second.waiting && !run.second.waiting_storage;
                         });
    // The time moves only when the byte count differs from the last one, so a stalled run keeps
    // its old time however many reports it sends. A row new to the map starts at now.
    lp.last_progress_at = (it != sh_->live.end() && it->second.bytes_done == t.bytes_done) ? it->second.last_progress_at
                                                                                           : util::unix_now_secs();
    sh_->live[id] = std::move(lp);
  }
  void drop_live(std::int64_t id) {
    std::lock_guard lock(sh_->live_mu);
    sh_->live.erase(id);
  }

  // --- Start ---
  void handle(msg::Start& s) {
    const auto q = s.seq;
    if (!on_) {
      // An empty slot marks a run that is known but not recorded; its later messages find no row
      // and do nothing.
      runs_[q] = std::nullopt;
      return;
    }
    // Both owners have to be present and equal: a run begun under one account must not land in
    // another's history, and nothing new is recorded while nobody is signed in.
    if (!s.owner || !owner_ || *s.owner != *owner_) {
      log::debug(kLogTarget, "transfers: run initiated under another session — not recorded",
                 {log::num("tid", static_cast<double>(q))});
      runs_[q] = std::nullopt;
      return;
    }
    const auto& r = s.row;
    // Looks among the rows open in memory for the same kind and engine id. For resume_row the
    // row's id must match too, since one engine id may have several rows.
    auto find_open = [&](bool by_row_id) -> std::optional<std::int64_t> {
      for (auto& [id, o] : open_)
        if (o.kind == r.kind && o.engine_id == r.engine_id && (!by_row_id || id == r.resume_row)) return id;
      return std::nullopt;
    };
    // The new run takes the open row over. The runs it had are detached, so their late reports are
    // ignored and their counts do not add to the new ones.
    if (r.mode == StartMode::reuse_open || (r.mode == StartMode::resume_open && r.kind == TransferKind::plugin)) {
      if (auto id = find_open(false)) {
        auto& o = open_[*id];
        for (auto& [seq, _] : o.runs) runs_.erase(seq);
        o.runs.clear();
        if (s.snap.state) o.state_override = s.snap.state;
        o.current_file = s.snap.current_file;
        o.runs[q] = s.snap;
        o.dirty = true;
        update_live(*id, o);
        runs_[q] = *id;
        changed_.insert(*id);
        return;
      }
    }
    // A fresh plugin run first ends the open rows of the same engine id as interrupted, then goes
    // on to insert its own row.
    if (r.mode == StartMode::fresh && r.kind == TransferKind::plugin) {
      while (auto id = find_open(false)) {
        // A copy, because handling each Finish changes the row's runs and the last one removes the
        // row itself.
        auto snaps = open_[*id].runs;
        for (auto& [seq, snap] : snaps) {
          msg::Finish f;
          f.seq = seq;
          f.snap = snap;
          f.state = TransferState::interrupted;
          handle(f);
        }
        // Normally gone already through the last Finish; erased here too so that the loop ends
        // even for a row whose runs did not close it.
        open_.erase(*id);
        drop_live(*id);
      }
    }
    // Another run joins a row that is already open. Its snapshot is kept beside those of the other
    // runs and summed with them, and the table is left alone until the next progress.
    if (r.mode == StartMode::continue_ || r.mode == StartMode::resume_open || r.mode == StartMode::resume_row ||
        r.mode == StartMode::repoint) {
      if (auto id = find_open(r.mode == StartMode::resume_row)) {
        auto& o = open_[*id];
        o.runs[q] = s.snap;
        update_live(*id, o);
        runs_[q] = *id;
        changed_.insert(*id);
        return;
      }
    }
    try {
      record_in_table(s);
    } catch (const std::exception& e) {
      warn("transfers: could not record a transfer",
           {log::text("row", r.engine_id), log::display("error", util::error_chain_text(e))});
      // The transfer itself goes on; only its history is given up, and its later messages are
      // ignored.
      runs_[s.seq] = std::nullopt;
    }
  }

  // Writes the Start to the table and registers the row in memory. A fresh start inserts;
  // continue_, reuse_open and repoint insert when they find no row; resume_open and resume_row
  // throw instead, as they go on with a row that must exist.
  void record_in_table(const msg::Start& s) {
    const auto& r = s.row;
    const std::int64_t now = util::unix_now_secs();
    const TransferState state = s.snap.state.value_or(TransferState::running);
    auto insert = [&] {
      std::int64_t id =
          store().insert_transfer(state::NewTransferRow{r.kind, r.engine_id, r.job_id, r.label, r.prefix, r.dest,
                                                        static_cast<std::int64_t>(s.snap.bytes_total),
                                                        s.snap.files_total, state, owner_, s.entries_json},
                                  now);
      // The row exists now: register it even when the prune fails, or it
      // would show "running" with no progress until the next launch.
      register_row(id, s, 0, 0);
      try {
        store().prune_transfers(now);
      } catch (const std::exception& e) {
        warn("transfers: could not record a transfer",
             {log::text("row", r.engine_id), log::display("error", util::error_chain_text(e))});
      }
    };
    // A kept submission resumed from its open row goes on as it was left:
    // paused, until its pause is lifted (its attempt starts held).
    const auto pause =
        r.mode == StartMode::resume_open ? state::TransfersStore::Pause::keep : state::TransfersStore::Pause::clear;
    // Puts an existing row back to work with the given base under the run's own counts. A base of
    // 100 bytes and a run at 0 of 50 store 100 of 150.
    auto reopen = [&](std::int64_t id, std::uint64_t base_bytes, std::uint32_t base_files) {
      store().reopen_transfer(id, state,
                              state::TransferTotals{static_cast<std::int64_t>(base_bytes + s.snap.bytes_done),
                                                    static_cast<std::int64_t>(base_bytes + s.snap.bytes_total),
                                                    base_files + s.snap.files_done, base_files + s.snap.files_total},
                              now, pause);
      register_row(id, s, base_bytes, base_files);
    };
    switch (r.mode) {
      case StartMode::fresh:
        insert();
        break;
      case StartMode::continue_:
        // The one mode that keeps the stored counts as a base, so the new run adds to them. The
        // other reopening modes pass zero, and the run's counts replace the stored ones.
        if (auto row = store().find_transfer(r.kind, r.engine_id, owner_, false))
          reopen(row->id, row->bytes_done, row->files_done);
        else
          insert();
        break;
      case StartMode::resume_open:
        if (auto row = store().find_transfer(r.kind, r.engine_id, owner_, true))
          reopen(row->id, 0, 0);
        else
          throw util::Error("no open row of this account for the resumed " + r.engine_id + " — not recorded");
        break;
      case StartMode::reuse_open:
        if (auto row = store().find_transfer(r.kind, r.engine_id, owner_, true))
          reopen(row->id, 0, 0);
        else
          insert();
        break;
      case StartMode::resume_row: {
        auto gone = [&] {
          return util::Error("the resumed transfer row " + std::to_string(r.resume_row) +
                             " is gone or not this account's");
        };
        auto row = store().get_transfer(r.resume_row);
        if (!row) throw gone();
        auto stored = store().select_transfer_owner(r.resume_row);
        // A row of another account or of another kind is refused in the same way as a missing one.
        if (!stored || *stored != owner_ || row->kind != transfer_kind_str(r.kind)) throw gone();
        reopen(row->id, 0, 0);
        break;
      }
      case StartMode::repoint:
        if (auto row = store().find_transfer(r.kind, r.engine_id, owner_, false)) {
          // The new label, prefix and destination are stored before the row is reopened under
          // them.
          store().repoint_transfer(row->id, r.label, r.prefix, r.dest);
          reopen(row->id, 0, 0);
        } else {
          insert();
        }
        break;
    }
  }

  void register_row(std::int64_t id, const msg::Start& s, std::uint64_t base_bytes, std::uint32_t base_files) {
    OpenRow o;
    o.job_id = s.row.job_id;
    o.engine_id = s.row.engine_id;
    o.kind = s.row.kind;
    o.dest = s.row.dest;
    o.current_file = s.snap.current_file;
    o.state_override = s.snap.state;
    o.runs[s.seq] = s.snap;
    o.base_bytes = base_bytes;
    o.base_files = base_files;
    // The insert or reopen has just stored these counts, so the first progress write waits a full
    // interval.
    o.last_write = Clock::now();
    // Must come before the move below, which empties `o`.
    update_live(id, o);
    open_[id] = std::move(o);
    runs_[s.seq] = id;
    changed_.insert(id);
  }

  // The row of a run, or none when the run is unknown, not recorded, or its row is no longer open.
  // Callers index open_ with the result, which would create an empty row for an id that is not
  // there.
  std::optional<std::int64_t> recorded_open(std::uint64_t seq) {
    auto it = runs_.find(seq);
    if (it == runs_.end() || !it->second || !open_.count(*it->second)) return std::nullopt;
    return it->second;
  }

  // --- Progress ---
  void handle(msg::Progress& p) {
    auto id = recorded_open(p.seq);
    if (!id) return;
    auto& o = open_[*id];
    // A snapshot without a state leaves the earlier one in force.
    if (p.snap.state) o.state_override = p.snap.state;
    o.current_file = p.snap.current_file;
    // Replaces the run's last snapshot instead of adding to it: the counts are the run's totals so
    // far.
    o.runs[p.seq] = p.snap;
    o.dirty = true;
    update_live(*id, o);
    changed_.insert(*id);
  }

  // --- Finish ---
  void handle(msg::Finish& f) {
    auto it = runs_.find(f.seq);
    if (it == runs_.end()) return;
    auto slot = it->second;
    // Forgotten before anything else, so a second Finish of the same run does nothing.
    runs_.erase(it);
    if (!slot) return;
    const std::int64_t id = *slot;
    auto oit = open_.find(id);
    if (oit == open_.end()) return;
    OpenRow& o = oit->second;
    std::optional<std::string> reason = f.reason;
    // A download whose folder cannot take its files says so at once.
    if (o.kind != TransferKind::upload && o.kind != TransferKind::plugin && reason)
      if (auto code = dest_unavailable_code(*reason))
        emit(DestUnavailable{*code, o.dest, std::string(transfer_kind_str(o.kind))});
    if (f.job_id) o.job_id = f.job_id;
    o.files_failed_sum += f.files_failed;
    int rank = outcome_rank(f.state);
    // A worse outcome replaces a milder one, and among equals the later one and its reason win.
    // Partial followed by complete stays partial.
    if (!o.pending || rank >= o.pending->rank) o.pending = Pending{f.state, {reason, f.reason_params}, rank};
    changed_.insert(id);
    // Other runs still use the row, so it stays open and this run moves into the base with what it
    // got done. A run that ends at 70 of 80 bytes adds 70 to both done and total, so the row's
    // total drops by 10.
    if (o.runs.size() >= 2) {
      o.runs.erase(f.seq);
      o.base_bytes += f.snap.bytes_done;
      o.base_files += f.snap.files_done;
      o.dirty = true;
      update_live(id, o);
      return;
    }
    // The last run: the row leaves memory and its end is written now, not at the next interval.
    o.runs[f.seq] = f.snap;
    OpenRow row = std::move(o);
    open_.erase(oit);
    Totals t = totals_of(row);
    std::uint32_t failed = row.files_failed_sum;
    // For this kind the ledger's files replace the run's counts, by expected size. Three files of
    // 10 bytes, two done and one failed for good, give 20 of 30 bytes, 2 of 3 files and 1 failed.
    if (row.kind == TransferKind::autodl && sh_->downloads) {
      try {
        auto files = sh_->downloads->select_download_files(row.engine_id);
        Totals d;
        failed = 0;
        for (const auto& file : files) {
          d.bytes_total += static_cast<std::uint64_t>(file.expected_size);
          ++d.files_total;
          if (file.state == state::DownloadFileState::done) {
            d.bytes_done += static_cast<std::uint64_t>(file.expected_size);
            ++d.files_done;
          }
          if (file.state == state::DownloadFileState::failed_permanent) ++failed;
        }
        // Assigned only after all files are read, so an error on the way leaves the run's own
        // totals untouched.
        t = d;
      } catch (const std::exception&) {
        // Unreadable ledger: the run's own counts stand.
        failed = row.files_failed_sum;
      }
    }
    TransferState state = row.pending ? row.pending->state : TransferState::running;
    state::TransferReason final_reason = row.pending ? row.pending->reason : state::TransferReason{};
    const std::int64_t now = util::unix_now_secs();
    try {
      store().finish_transfer(id, state, stored_totals(t), failed, final_reason, row.job_id, now);
    } catch (const std::exception& e) {
      warn("transfers: terminal write failed",
           {log::num("row", static_cast<double>(id)), log::display("error", util::error_chain_text(e))});
    }
    // Dropped after the write, so a row does not vanish from the live map before its end has been
    // sent to the table.
    drop_live(id);
  }

  // --- the other messages ---
  void handle(msg::Paused& p) {
    std::vector<std::int64_t> ids;
    for (auto& [id, o] : open_)
      if (o.engine_id == p.engine_id) ids.push_back(id);
    for (auto id : ids) {
      try {
        store().set_transfer_paused(id, p.paused, util::unix_now_secs());
        changed_.insert(id);
      } catch (const std::exception& e) {
        warn("transfers: paused write failed",
             {log::num("row", static_cast<double>(id)), log::display("error", util::error_chain_text(e))});
      }
    }
  }

  void handle(msg::Target& t) {
    try {
      // Looked up in the table and not among the open rows, so the target can be set without a run
      // in progress.
      auto id = store().find_upload_row(t.engine_id, owner_);
      if (!id) {
        log::debug(kLogTarget, "transfers: no upload row for the target", {log::text("engine_id", t.engine_id)});
        return;
      }
      store().set_transfer_target(*id, t.target);
      changed_.insert(*id);
    } catch (const std::exception& e) {
      warn("transfers: target write failed", {log::display("error", util::error_chain_text(e))});
    }
  }

  void handle(msg::GuideSeen& g) {
    try {
      auto n = store().set_transfer_guide_seen(g.id, owner_);
      // Told to the page only when a row was really changed; an id that does not match this owner
      // changes none.
      if (n > 0) changed_.insert(g.id);
    } catch (const std::exception& e) {
      warn("transfers: guide_seen write failed",
           {log::num("id", static_cast<double>(g.id)), log::display("error", util::error_chain_text(e))});
    }
  }

  void handle(msg::OmittedKeys& k) {
    auto id = recorded_open(k.seq);
    // Kept for uploads only, and only while the run's row is open.
    if (!id || open_[*id].kind != TransferKind::upload) return;
    util::OrderedJson doc;
    doc["omitted"] = transport::omitted_keys_json(k.keys);
    try {
      store().set_transfer_omitted(*id, doc.dump());
      changed_.insert(*id);
    } catch (const std::exception& e) {
      warn("transfers: omitted write failed",
           {log::num("row", static_cast<double>(*id)), log::display("error", util::error_chain_text(e))});
    }
  }

  void handle(msg::TakeUpUnclaimed& t) {
    if (!on_) return;
    const std::string_view code = command::code_text(command::Code::transfers_take_up_unclaimed);
    try {
      // Either puts the reason on interrupted rows or takes the same code off again; the ids that
      // come back are the rows the page has to reread.
      auto ids = t.unclaimed ? store().set_interrupted_reason(state::TransferReason{std::string(code), t.params_json})
                             : store().clear_interrupted_reason(code);
      changed_.insert(ids.begin(), ids.end());
    } catch (const std::exception& e) {
      warn("transfers: the take-up's claim not told on the interrupted rows",
           {log::flag("unclaimed", t.unclaimed), log::display("error", util::error_chain_text(e))});
    }
  }

  void handle(msg::OwnerChanged& oc) {
    if (oc.owner) {
      // Compared with the last account that signed in, which a sign-out does not clear. A, none, A
      // keeps the open rows; A, none, B lets them go.
      bool same = previous_owner_ && *previous_owner_ == *oc.owner;
      if (!same) {
        // The engines may still be running, so their runs stay known with an empty slot and their
        // reports no longer reach the previous account's rows.
        for (auto& [_, slot] : runs_) slot = std::nullopt;
        for (auto& [id, _] : open_) changed_.insert(id);
        open_.clear();
        std::lock_guard lock(sh_->live_mu);
        sh_->live.clear();
      }
      previous_owner_ = oc.owner;
      owner_ = oc.owner;
    } else {
      // Signing out stops new runs from being recorded, but the rows already open still take their
      // progress and finish.
      owner_.reset();
    }
    // Without an owner "owner_id IS NOT NULL" would delete every stamped row.
    if (oc.purge && on_ && oc.owner) {
      try {
        auto n = store().delete_other_owners_transfers(oc.owner);
        if (n > 0)
          log::info(kLogTarget, "transfers: another account signed in — the previous account's rows were removed",
                    {log::num("rows", static_cast<double>(n))});
      } catch (const std::exception& e) {
        warn("transfers: could not remove the previous account's rows",
             {log::display("error", util::error_chain_text(e))});
      }
    }
  }

  // --- flush ---
  void flush() {
    auto now = Clock::now();
    struct Rec {
      std::int64_t id;
      Totals t;
      TransferState state;
    };
    std::vector<Rec> due;
    for (auto& [id, o] : open_) {
      // A row not yet due stays dirty, and next_deadline wakes the writer for it.
      if (!o.dirty || now < o.last_write + kWriteEvery) continue;
      // Marked as written before the attempt: a failed write is logged and not repeated until
      // something makes the row dirty again.
      o.last_write = now;
      o.dirty = false;
      due.push_back({id, totals_of(o), o.state_override.value_or(TransferState::running)});
    }
    for (const auto& r : due) {
      try {
        store().update_transfer_progress(r.id, r.state, stored_totals(r.t), util::unix_now_secs());
      } catch (const std::exception& e) {
        warn("transfers: progress write failed",
             {log::num("row", static_cast<double>(r.id)), log::display("error", util::error_chain_text(e))});
      }
    }
    // Changes at 100 and 200 ms after an event go out together at about 250 ms. Until then the ids
    // stay in the set, which also removes duplicates.
    if (!changed_.empty() && (!last_emit_ || now >= *last_emit_ + kEmitEvery)) {
      last_emit_ = now;
      ChangedIds ev{std::vector<std::int64_t>(changed_.begin(), changed_.end())};
      changed_.clear();
      emit(ev);
    }
  }

  void emit(const RecorderEvent& e) { emit_to_sink(*sh_, e); }

  std::shared_ptr<TransfersRecorder::Shared> sh_;
  std::shared_ptr<TransfersRecorder::Queue> q_;
  bool interrupted_closed_;
  bool on_ = false;
  std::optional<std::string> owner_, previous_owner_;
  std::optional<Clock::time_point> last_emit_;
  // Run seq to row id; an empty value is a run that is not recorded.
  std::map<std::uint64_t, std::optional<std::int64_t>> runs_;
  std::map<std::int64_t, OpenRow> open_;
  std::set<std::int64_t> changed_;
};

}  // namespace

TransfersRecorder TransfersRecorder::start(state::TransfersStore store, RecorderMode mode,
                                           state::AppSettingsStore settings, state::DownloadStore downloads) {
  auto s = std::make_shared<Shared>();
  s->mode = mode;
  // Read before the store is moved away below.
  bool closed_at_start = store.history_on();
  s->store = std::move(store);
  s->settings = std::move(settings);
  s->downloads = std::move(downloads);
  // Taken from the settings now held by `s`, which every recorder copy and the writer keep alive.
  s->history_switch = &s->settings->ui_v2_cached();
  auto q = std::make_shared<Queue>();
  // The senders' guard closes the queue when the last recorder copy goes.
  auto guard = std::make_shared<SenderGuard>(q);
  // The writer gets the plain queue and not the guard: holding the guard, it would count as a
  // sender and the channel would not close.
  util::Runtime::shared().spawn([w = std::make_shared<Writer>(s, q, closed_at_start), q]() mutable {
    q->writer_started();
    try {
      w->run();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "transfers: the history writer stopped",
                 {log::display("error", util::error_chain_text(e))});
    }
    // Its stores go before the last sender is let on: whoever closes the
    // recorder finds the database's connections closed, not closing later.
    w.reset();
    q->writer_ended();
  });
  // Points at the queue but owns the guard, so the guard's destructor runs when the last recorder
  // copy goes.
  return TransfersRecorder(std::move(s), std::shared_ptr<Queue>(guard, guard->q.get()));
}

// A recorder without store, queue or writer: sends are dropped and is_recording stays false. It
// owns its switch, so the pointer to it is still valid.
TransfersRecorder TransfersRecorder::disabled() {
  auto s = std::make_shared<Shared>();
  s->own_switch = std::make_shared<std::atomic<std::uint8_t>>(state::kUiV2Unknown);
  s->history_switch = s->own_switch.get();
  return TransfersRecorder(std::move(s), nullptr);
}

bool TransfersRecorder::is_recording() const {
  return shared_->store && shared_->history_switch && shared_->history_switch->load() == state::kUiV2On;
}

void TransfersRecorder::send(RecorderMsg m) const {
  if (queue_) queue_->messages.send(std::move(m));
}

// Returns a copy, so the caller can read it without holding up the writer.
std::map<std::int64_t, LiveProgress> TransfersRecorder::live() const {
  std::lock_guard lock(shared_->live_mu);
  return shared_->live;
}

void TransfersRecorder::set_event_sink(std::function<void(const RecorderEvent&)> sink) const {
  auto p = std::make_shared<std::function<void(const RecorderEvent&)>>(std::move(sink));
  std::shared_ptr<std::function<void(const RecorderEvent&)>> old;
  {
    std::lock_guard lock(shared_->sink_mu);
    old = std::exchange(shared_->sink, std::move(p));
  }
  // `old` goes outside the lock: what it holds may wait for the writer.
}

void TransfersRecorder::emit(const RecorderEvent& e) const { emit_to_sink(*shared_, e); }

std::optional<std::string> TransfersRecorder::session_owner() const {
  std::lock_guard lock(shared_->mu);
  return shared_->owner;
}

std::uint64_t TransfersRecorder::owner_announcements() const {
  std::lock_guard lock(shared_->mu);
  return shared_->announcements;
}

void set_session_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool purge) {
  auto& s = *recorder.shared_;
  // Sent under the lock (a send never waits), so the writer hears racing
  // changes in the order they were made.
  std::lock_guard lock(s.mu);
  bool changed = s.owner != owner;
  s.owner = owner;
  // An unchanged owner is not announced again, except when a purge is asked for.
  if (!changed && !purge) return;
  // Raised together with each message under the same lock, so the count tells whether the owner
  // was announced anew since an earlier reading.
  ++s.announcements;
  recorder.send(msg::OwnerChanged{std::move(owner), purge});
}

void EngineOwners::remember(std::string engine_id, std::string owner) {
  std::lock_guard lock(mu_);
  map_[std::move(engine_id)] = std::move(owner);
}

std::optional<std::string> EngineOwners::owner(const std::string& engine_id) const {
  std::lock_guard lock(mu_);
  // Any id that begins with "resume:" shares one entry: "resume:42" is looked up as "resume:all".
  // The owner of such runs therefore has to be remembered under that key.
  auto it = map_.find(engine_id.rfind("resume:", 0) == 0 ? std::string("resume:all") : engine_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pmf::transfers
