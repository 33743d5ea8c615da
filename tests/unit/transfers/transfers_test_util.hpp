/*
 * Gives the transfer tests a throwaway database, ways to wait for and read back what the recorder
 * writes, and a ready-started recorder. The recorder applies messages in its own time, so a test
 * sends, waits with a polled condition, and then reads the table or the logged events. The rig
 * ties these together: its database lives in the temporary folder, and its log is fed by the
 * recorder's event sink.
 */
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "state/app_settings.hpp"
#include "state/download_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/run_folder.hpp"
#include "transfers/recorder.hpp"

namespace pmf::test {

struct TempDir {
  std::filesystem::path dir;
  TempDir() { dir = pmf::test::temp_folder("pmf-transfers"); }
  // The error code overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string db() const { return (dir / "resume.sqlite3").string(); }
};

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

// Reads the first column of the first row; -1 stands for both no row and NULL.
inline std::int64_t scalar(state::Pool& pool, const std::string& sql) {
  return pool.with([&](state::Connection& c) {
    auto q = c.query(sql);
    auto r = q.next();
    return r && !r->null_at(0) ? r->i64_at(0) : -1;
  });
}

inline std::string text_of(state::Pool& pool, const std::string& sql) {
  return pool.with([&](state::Connection& c) {
    auto q = c.query(sql);
    auto r = q.next();
    return r && !r->null_at(0) ? r->text_at(0) : std::string("<null>");
  });
}

// Events the recorder hands its sink, with when they came.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, transfers::RecorderEvent>> events;
  // The sink keeps a pointer to this log, so the log must outlive the recorder's use of it. The
  // lock is needed because events may come from the recorder's writer while a test reads.
  void install(const transfers::TransfersRecorder& r) {
    r.set_event_sink([this](const transfers::RecorderEvent& e) {
      std::lock_guard lock(mu);
      events.emplace_back(std::chrono::steady_clock::now(), e);
    });
  }
  // Joins the ids of all change events in order of arrival, keeping repeats.
  std::vector<std::int64_t> all_changed_ids() {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> out;
    for (auto& [_, e] : events)
      if (auto* c = std::get_if<transfers::ChangedIds>(&e)) out.insert(out.end(), c->ids.begin(), c->ids.end());
    return out;
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [_, e] : events) n += std::holds_alternative<T>(e);
    return n;
  }
};

// A recorder over a fresh database, history on, owner "7".
struct RecorderRig {
  // Declared first and so destroyed last, after everything that works on the database in it.
  TempDir tmp;
  state::AppSettingsStore settings = state::AppSettingsStore::open(tmp.db());
  state::DownloadStore downloads = state::DownloadStore::open(tmp.db());
  // Before the recorder: its writer, which feeds the log, ends first.
  EventLog log;
  std::optional<transfers::TransfersRecorder> rec;

  // The log is installed before the owner is set, so events from that step are caught too. Passing
  // no owner leaves the session without one.
  explicit RecorderRig(bool on = true, std::optional<std::string> owner = "7") {
    settings.ui_v2_cached().store(on ? state::kUiV2On : state::kUiV2Off);
    auto store = state::TransfersStore::open(tmp.db(), on, 1000);
    rec = transfers::TransfersRecorder::start(
        std::move(store), on ? transfers::RecorderMode::on : transfers::RecorderMode::off, settings, downloads);
    log.install(*rec);
    if (owner) transfers::set_session_owner(*rec, owner, false);
  }
  state::Pool& pool() { return rec->store()->pool(); }
  // Waits until every message sent so far has been applied: a GuideSeen on
  // no row is a no-op whose effect we cannot see, so poll a marker instead.
  void settle() {
    // Shared by all rigs, so each call gets an engine id of its own.
    static std::int64_t marker = 0;
    ++marker;
    std::string eng = "settle-" + std::to_string(marker);
    pool().with([&](state::Connection& c) {
      c.execute(
          "INSERT INTO transfers (kind, engine_id, state, started_at, owner_id, finished_at) VALUES ('upload', ?, 'x', "
          "1, ?, 1)",
          eng, rec->session_owner());
    });
    // Messages are applied in order, so once this target shows in the marker row, those sent
    // earlier are done. The row is then deleted to keep it out of the test's counts.
    rec->send(transfers::msg::Target{eng, "t"});
    wait_for([&] { return text_of(pool(), "SELECT target FROM transfers WHERE engine_id = '" + eng + "'") == "t"; });
    pool().with([&](state::Connection& c) { c.execute("DELETE FROM transfers WHERE engine_id = ?", eng); });
  }
};

}  // namespace pmf::test
