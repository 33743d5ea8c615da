/*
 * Gives realtime tests a context on a temporary folder and recorders that write down what the
 * realtime code hands them. A test opens a context through TempHome, attaches the recorders to a
 * hub, and feeds it events made by job() or published through the shared emulator. It then
 * compares the recorded calls, and the page events that drain() takes off a receiver, with what it
 * expects. The recorders guard their lists with a mutex, so events and sign-out tasks may come
 * from threads other than the test's.
 */
#pragma once
// Shared pieces of the realtime tests: one farm emulator per binary, a real
// context (database file, file credentials) per test, recording listeners
// and hooks, and waits on conditions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "realtime/hub.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"

namespace pmf::realtime::test {

namespace fs = std::filesystem;
using nlohmann::json;

// Created on the first call and kept for the rest of the run; the pointer is never deleted. The
// certificate file goes into the environment here, so call this before opening a context that is
// to talk to the emulator.
inline pmf::test::FarmEmulatorProcess& emu() {
  static pmf::test::FarmEmulatorProcess* f = [] {
    auto* p =
        new pmf::test::FarmEmulatorProcess(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    return p;
  }();
  return *f;
}

inline constexpr std::int64_t kDemoId = 1001;

// Waits on a condition (never on a fixed time).
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return pred();
}

class TempHome {
 public:
  TempHome() { dir_ = pmf::test::temp_folder("pmf-rt"); }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // Opening the same home again works on the same database and credential files, which lets a
  // later context or another process pick up what an earlier one stored.
  std::shared_ptr<context::AppContext> open(const std::string& api_base) const {
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir_ / "credentials").string()));
    return context::init_app_context(api_base, (dir_ / "resume.sqlite3").string(), store,
                                     pmf::platform::system_clock());
  }

 private:
  fs::path dir_;
};

struct Heard {
  LiveJobEvent event;
  bool replayed;
};

// Records what the apply step hands on; its sign-out task records its name
// and checks that no other listener's task runs at the same time.
class RecordingListener final : public JobEventListener {
 public:
  RecordingListener(std::string name, std::vector<std::string>* log, std::mutex* log_mu, std::atomic<int>* running)
      : name_(std::move(name)), log_(log), log_mu_(log_mu), running_(running) {}
  void on_event(const LiveJobEvent& e, bool replayed) override {
    std::lock_guard lk(mu_);
    heard_.push_back({e, replayed});
    // This runs while mu_ is held, so a callback must not call heard() on the same listener: that
    // would lock the mutex twice.
    if (on_heard) on_heard(e);
  }
  std::function<void()> on_force_logout() override {
    return [this, caller = std::this_thread::get_id()] {
      // fetch_add returns the count before this task joined: 0 means alone, 1 that another task is
      // still inside. The entry then reads "bell overlapped", or "bell inline" if the task runs on
      // the thread that asked for it.
      bool alone = running_->fetch_add(1) == 0;
      std::this_thread::yield();
      {
        std::lock_guard lk(*log_mu_);
        log_->push_back(name_ + (alone ? "" : " overlapped") + (std::this_thread::get_id() == caller ? " inline" : ""));
      }
      running_->fetch_sub(1);
    };
  }
  std::vector<Heard> heard() const {
    std::lock_guard lk(mu_);
    return heard_;
  }
  std::function<void(const LiveJobEvent&)> on_heard;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  std::mutex* log_mu_;
  std::atomic<int>* running_;
  mutable std::mutex mu_;
  std::vector<Heard> heard_;
};

struct HookCall {
  std::string op;  // "pass" or "status"
  std::int64_t user_id = 0;
  std::int64_t job_id = 0;
  bool flag = false;  // force / terminal
  bool operator==(const HookCall&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const HookCall& c) {
  return os << c.op << "(" << c.user_id << "," << c.job_id << "," << c.flag << ")";
}

class RecordingHook final : public AutoDownloadHook {
 public:
  void spawn_autodl_pass(std::int64_t job_id, bool force) const override {
    std::lock_guard lk(mu_);
    calls_.push_back({"pass", 0, job_id, force});
  }
  void autodl_on_job_status(std::int64_t user_id, std::int64_t job_id, bool terminal) const override {
    std::lock_guard lk(mu_);
    calls_.push_back({"status", user_id, job_id, terminal});
  }
  std::vector<HookCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<HookCall> calls_;
};

// Every event waiting on a receiver, as the page would get them.
inline std::vector<RealtimeEvent> drain(util::sync::Broadcast<RealtimeEvent>::Receiver& rx) {
  std::vector<RealtimeEvent> out;
  // An item that is not an event is left out of the result, yet still taken off the receiver.
  while (auto item = rx.try_recv())
    if (auto* e = std::get_if<RealtimeEvent>(&*item)) out.push_back(*e);
  return out;
}

// The seq also sets the time stamp, so job(1, 50) has ts 1050 and a higher seq is also later. Two
// calls with the same arguments give equal events.
inline LiveJobEvent job(std::int64_t job_id, std::int64_t seq, std::int64_t user_id = 7,
                        std::string status = "InRendering") {
  LiveJobEvent e;
  e.job_id = job_id;
  e.seq = seq;
  e.user_id = user_id;
  e.status = std::move(status);
  e.percent = 40;
  e.frame = 4;
  e.total_frames = 10;
  e.ts = 1000 + seq;
  return e;
}

// A farm event for the demo account through the control API; its seq.
inline std::int64_t publish(const json& fields) {
  json body = fields;
  if (!body.contains("account_id")) body["account_id"] = kDemoId;
  return emu().control_ok("POST", "/jobs/events", body)["seq"].get<std::int64_t>();
}

}  // namespace pmf::realtime::test
