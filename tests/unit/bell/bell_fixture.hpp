#pragma once
// Shared pieces of the bell and notification tests: the stores on a real
// database file in a private folder, raw SQL on it, a log capture that can
// be waited on, and waits on counters (never on time).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/testing.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "state/notify_log_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "util/sync/counter.hpp"

namespace pmf::bell::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::milliseconds(30'000);

// The three stores over one file, as the context opens them.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "pmf-bell-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    db_ = (dir_ / "pmf.sqlite3").string();
    settings.emplace(state::AppSettingsStore::open(db_));
    bell.emplace(state::BellStore::open(db_));
    log.emplace(state::NotifyLogStore::open(db_));
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& db() const { return db_; }
  std::unique_ptr<state::Connection> raw() const {
    state::ConnectOptions o;
    o.path = db_;
    return state::Connection::open(o);
  }
  void exec(const std::string& sql) const { raw()->exec_batch(sql); }
  std::int64_t scalar(const std::string& sql) const {
    auto c = raw();
    auto q = c->query(sql);
    auto r = q.next();
    return r ? r->i64_at(0) : -1;
  }
  // ui_v2_last: "1", "0", or none for no row.
  void flag(std::optional<std::string> v) const {
    if (v)
      settings->set_app_setting("ui_v2_last", *v);
    else
      exec("DELETE FROM app_settings WHERE key = 'ui_v2_last'");
  }
  // Every row as "id|job_id|scene|params_json|at|read|dedup_key|owner" (NULL as "-").
  std::vector<std::string> rows() const {
    auto c = raw();
    std::vector<std::string> out;
    auto q = c->query("SELECT id, job_id, scene, params_json, at, read, dedup_key, owner FROM bell_items ORDER BY id");
    while (auto r = q.next()) {
      std::string line;
      for (int i = 0; i < 8; ++i) line += (i ? "|" : "") + (r->null_at(i) ? std::string("-") : r->text_at(i));
      out.push_back(line);
    }
    return out;
  }

  std::optional<state::AppSettingsStore> settings;
  std::optional<state::BellStore> bell;
  std::optional<state::NotifyLogStore> log;

 private:
  fs::path dir_;
  std::string db_;
};

// Every log event while alive; waits wake on each new event.
class Logs {
 public:
  Logs() {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      {
        std::lock_guard l(mu_);
        events_.push_back(e);
      }
      cv_.notify_all();
    });
  }
  ~Logs() { log::testing::set_capture({}); }
  std::vector<log::testing::CapturedEvent> events(std::string_view target_prefix = "") const {
    std::lock_guard l(mu_);
    std::vector<log::testing::CapturedEvent> out;
    for (const auto& e : events_)
      if (e.target.starts_with(target_prefix)) out.push_back(e);
    return out;
  }
  std::vector<log::testing::CapturedEvent> with(std::string_view message) const {
    std::vector<log::testing::CapturedEvent> out;
    for (auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Messages (in order) of the events under a target prefix.
  std::vector<std::string> messages(std::string_view target_prefix) const {
    std::vector<std::string> out;
    for (auto& e : events(target_prefix)) out.push_back(e.message);
    return out;
  }
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& e : events_)
        if (e.message == message) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<log::testing::CapturedEvent> events_;
};

inline void wait_count(const util::sync::Counter& c, std::uint64_t n) {
  ASSERT_TRUE(c.wait_at_least(n, kWait)) << "counter at " << c.value() << ", waited for " << n;
}

}  // namespace pmf::bell::test
