#pragma once
// The upload commands against the real farm emulator: one emulator per
// suite, a fresh database and a signed-in demo account per test, the page's
// channels as collecting channels.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/submit_partial.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transfer_commands/upload/upload_start.hpp"

namespace pmf::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// What the page would receive on one channel.
class CollectingChannel final : public command::ipc::PageChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send_text(std::string message_json) override {
    std::lock_guard l(mu_);
    messages_.push_back(json::parse(message_json));
    return true;
  }
  std::vector<json> messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  bool finished() const {
    auto m = messages();
    return !m.empty() && m.back().value("finished", false);
  }
  json last() const {
    auto m = messages();
    return m.empty() ? json() : m.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<json> messages_;
};

inline command::CmdError cmd_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const command::CmdError& e) {
    return e;
  } catch (const std::exception& e) {
    return command::into_command_error(e);
  }
  ADD_FAILURE() << "no error";
  return command::CmdError(pmf::command::Code::internal, "");
}

class UploadCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    farm_ = new FarmEmulatorProcess(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", farm_->ca_file().c_str(), 1);
    ::setenv("PMF_S3_ENDPOINT", farm_->s3_endpoint().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete farm_;
    farm_ = nullptr;
  }
  void SetUp() override {
    farm_->reset();
    dir_ = pmf::test::temp_folder("pmf-upcmd");
    ctx = open_context();
  }
  void TearDown() override {
    // Runs still going end with the emulator's reset; give their tasks a
    // moment so they do not outlive the folder they read.
    if (ctx) {
      farm_->control("DELETE", "/faults");
      {
        auto runs = ctx->running_uploads.lock();  // named: held for the loop
        for (auto& [id, run] : *runs)
          if (run) run->cancel.request_stop();
      }
      eventually([&] { return ctx->running_uploads.lock()->empty(); }, 10s);
    }
    ctx.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string db() const { return (dir_ / "resume.sqlite3").string(); }
  std::shared_ptr<context::AppContext> open_context(bool sign_in = true) const {
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir_ / "credentials").string()));
    auto c = context::init_app_context(farm_->api_base(), db(), store, pmf::platform::system_clock());
    if (sign_in) account::auth_login(*c, "demo", "demo-password", false);
    c->settings_store.ui_v2_cached().store(state::kUiV2On);
    return c;
  }

  std::string write_file(const std::string& name, std::size_t size, unsigned seed = 1) const {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  json entry(const std::string& path, const std::string& rel) const { return json{{"path", path}, {"rel", rel}}; }

  // Starts through the command body; answers the job id.
  std::string start(const json& entries, std::shared_ptr<CollectingChannel> progress = nullptr,
                    std::shared_ptr<CollectingChannel> prepare = nullptr) {
    if (!progress) progress = std::make_shared<CollectingChannel>();
    auto answer = transfer_commands::upload::start_upload_run(ctx, entries, std::nullopt, progress, prepare);
    EXPECT_EQ(answer.size(), 1u);
    return answer["job_id"].get<std::string>();
  }

  bool object_exists(const std::string& key) const {
    auto list = farm_->control_ok("GET", "/objects?prefix=" + key);
    for (const auto& o : list["objects"])
      if (o["key"] == key) return true;
    return false;
  }

  std::int64_t count(const std::string& sql) const {
    return ctx->resume_store.pool().with([&](state::Connection& c) {
      auto q = c.query(sql);
      auto r = q.next();
      return r ? r->i64_at(0) : -1;
    });
  }
  state::Pool& history() const { return ctx->transfers_recorder.store()->pool(); }
  std::int64_t history_count(const std::string& where) const {
    return history().with([&](state::Connection& c) {
      auto q = c.query("SELECT COUNT(*) FROM transfers WHERE " + where);
      auto r = q.next();
      return r ? r->i64_at(0) : -1;
    });
  }

  // An upload of one file paused once a part of it is stored, and its launch
  // ended; the next launch's context is open. Answers the job id and what
  // storage held of the file.
  std::pair<std::string, std::int64_t> paused_over_a_launch(const std::string& rel, std::size_t size, int line_rate) {
    std::string f = write_file(rel, size, 4);
    farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", line_rate}});
    const std::string job = start(json::array({entry(f, rel)}));
    if (!eventually([&] { return count("SELECT COUNT(*) FROM upload_parts") >= 1; }, 60s))
      throw std::runtime_error("no part of the upload was stored");
    transfer_commands::upload::upload_pause(context::transfer_control(*ctx), job);
    if (!eventually([&] { return history_count("engine_id = '" + job + "' AND paused = 1") == 1; }))
      throw std::runtime_error("the pause never reached the row");
    ctx->tasks.request_stop();
    ctx->tasks.wait();
    farm().control_ok("POST", "/storage/put-rate", json::object());
    const std::int64_t stored = count("SELECT SUM(size) FROM upload_parts");
    ctx.reset();
    ctx = open_context();
    return {job, stored};
  }

  // Slows every object PUT of the demo space, so a run is still going when
  // the test acts on it.
  int slow_storage(int delay_ms) const {
    return farm_->add_fault(
        {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/"}, {"delay_ms", delay_ms}});
  }

  // Holds the object PUTs under `path` of the bucket until release_storage,
  // then answers them as usual: a run that holds such a file cannot end
  // before the test has acted on it, however many files it has in flight.
  int hold_storage_answers(const std::string& path) const {
    return farm_->add_fault(
        {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + path}, {"hold", true}});
  }
  void release_storage(int id) const {
    farm_->control_ok("DELETE", "/faults/" + std::to_string(id));
    farm_->control_ok("POST", "/release-hangs");
  }

  // Holds every object PUT under `path` of the bucket until the faults go.
  int hold_storage(const std::string& path) const {
    return farm_->add_fault(
        {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + path}, {"hang", true}});
  }
  int fault_hits(int id) const {
    const json faults = farm_->control_ok("GET", "/faults");
    for (const auto& f : faults["faults"])
      if (f["id"] == id) return f["hits"].get<int>();
    return -1;
  }

  static FarmEmulatorProcess& farm() { return *farm_; }
  static inline FarmEmulatorProcess* farm_ = nullptr;
  std::filesystem::path dir_;
  std::shared_ptr<context::AppContext> ctx;
};

}  // namespace pmf::test
