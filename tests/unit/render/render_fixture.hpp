/*
 * Gives each render test a reset farm emulator, a temporary directory for its database and
 * credentials, and an application context tied to both. SetUp resets the emulator, makes the
 * directory and then opens the context, since the paths come from the directory. Tests script the
 * farm through its control endpoints and read back the requests it recorded, while the row helpers
 * go straight to the queue table. The emulator is shared by all tests of the process, so what a
 * test sets there lasts until a reset. Pinned drivers and clients take the account signed in when
 * they are built, so signing in comes first.
 */
#pragma once
// One farm emulator for the render tests, a fresh database and context per
// test, the demo account (id 1001, space "u1001/") signed in on request,
// and small readers of what the farm and the queue hold.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/testing.hpp"
#include "platform/credential_store.hpp"
#include "render/queue.hpp"
#include "state/pool.hpp"
#include "state/render_registries.hpp"
#include "state/render_store.hpp"
#include "state/sqlite.hpp"
#include "support/command_answer.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/process_home.hpp"
#include "support/render_seed.hpp"

namespace pmf::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::int64_t kDemoId = 1001;
inline constexpr const char* kDemoPrefix = "u1001/";

inline fs::path make_temp_dir(const char* stem) {
  // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs this
  // writable string, which then holds the final path. The caller removes the directory.
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The CA and the per-user folders are read when clients and folders are
// first made: one emulator for the whole binary.
inline FarmEmulatorProcess& render_farm() {
  // The initializer runs once, on the first call, which SetUp makes before it opens a context. The
  // home is set up before the emulator starts, and both variables are in place before a client can
  // read them.
  static FarmEmulatorProcess* f = [] {
    static const pmf::test::ProcessHome home("pmf-render-home");
    auto* p = new FarmEmulatorProcess(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    ::setenv("PMF_S3_ENDPOINT", p->s3_endpoint().c_str(), 1);
    return p;
  }();
  return *f;
}

// Every log event while alive, one line each: "message field=value ...".
class LogLines {
 public:
  // The callback keeps this object's address, which is why copying is deleted below and why the
  // destructor takes the callback off before the members go.
  LogLines() {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      std::string line = e.message;
      for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
      // The line is built outside the lock, which guards just the list, so other threads can log
      // while a test reads through with().
      std::lock_guard lock(mu_);
      lines_.push_back({e.level, std::move(line)});
    });
  }
  ~LogLines() { log::testing::set_capture({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Lines holding `part`, at `level` or any level.
  std::vector<std::string> with(const std::string& part, std::optional<log::Level> level = std::nullopt) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_)
      if ((!level || l == *level) && text.find(part) != std::string::npos) out.push_back(text);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Polls every 10 ms on the steady clock, so a change of wall time does not shorten the wait. The
// predicate runs in the calling thread, and a slow one can overrun the limit.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and makes a limit of zero still check once.
  return pred();
}

// A request of the demo account, as the plug-in pipeline hands it over.
inline render::RenderRequest render_request(state::DccKind dcc) {
  // Other tests spell these values out, in the frozen bodies of the queue tests and the scene name
  // of the listing, so a change here must be made there too.
  render::RenderRequest r;
  r.scene_path = "projects/robot/robot_walk.mb";
  r.rendering_processor = "gpu";
  r.software_version = "2025";
  r.engine_version = "7.3";
  r.render_output_file = "out.exr";
  r.priority = 10;
  r.frame_per_task = 1;
  r.dcc = dcc;
  r.space_prefix = kDemoPrefix;
  return r;
}

// A driver as the plug-in pipeline builds it: the owner, a client pinned to
// the account signed in now.
inline render::RenderQueueDriver pipeline_driver(context::AppContext& c, std::int64_t owner = kDemoId) {
  render::RenderQueueDriver d = render::new_render_driver(*c.api, c.render_store);
  // With nobody signed in the driver keeps its unpinned client but is still marked pinned, with
  // the owner set below.
  if (auto key = api::current_account_key(*c.api)) d.client = api::pin_client_to_account(*c.api, *key);
  d.owner = owner;
  d.pinned = true;
  return d;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    farm().reset();
    dir_ = make_temp_dir("pmf-render");
    ctx = open_context();
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown. The context
    // itself is released later, with the fixture.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static FarmEmulatorProcess& farm() { return render_farm(); }
  std::string db_path() const { return (dir_ / "resume.sqlite3").string(); }

  // Another context over the database (a second run of the application).
  std::shared_ptr<context::AppContext> open_context(const std::string& db = "") const {
    // The credentials file depends on the test's directory and not on db, so a second context
    // reads the same file even over another database.
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir_ / "credentials").string()));
    return context::init_app_context(farm().api_base(), db.empty() ? db_path() : db, store,
                                     pmf::platform::system_clock());
  }
  static void sign_in(context::AppContext& c, const std::string& user = "demo",
                      const std::string& password = "demo-password") {
    account::auth_login(c, user, password, false);
  }
  // The second account, "bob" (id 1002, space "u1002/").
  static void add_bob() { farm().add_account({{"username", "bob"}, {"password", "bob-password"}}); }

  state::RenderRegistries& registries() const { return ctx->render_store.registries(); }
  // Returns a copy taken inside with_keys, so a test can look at it at leisure; later changes to
  // the keys do not show in it.
  state::SubmitKeyState key_state() const {
    return registries().with_keys([](state::SubmitKeyState& k) { return k; });
  }
  state::RenderJobRow row(const std::string& key) const {
    auto r = ctx->render_store.select_render_job(key);
    // A missing row ends the test with its key in the message instead of reading an empty
    // optional.
    if (!r) throw std::runtime_error("no queue row " + key);
    return *r;
  }
  std::vector<state::RenderJobRow> all_rows() const {
    return ctx->render_store.pool().with([](state::Connection& c) {
      std::vector<state::RenderJobRow> out;
      // rowid rises with insertion here, so rows come back in the order they were stored, whatever
      // their keys.
      auto q = c.query("SELECT * FROM render_submission_jobs ORDER BY rowid");
      while (auto r = q.next()) out.push_back(state::decode_render_job_row(*r));
      return out;
    });
  }
  void seed(const state::RenderJobRow& r) const { seed_render_row(ctx->render_store, r); }

  // Requests the farm received under a path prefix.
  static json requests_under(const std::string& prefix) {
    // The prefix goes into the query as it stands, so it must not hold characters that need
    // escaping.
    return farm().control_ok("GET", "/requests?path_prefix=" + prefix)["requests"];
  }
  static std::size_t creates() { return requests_under("/api/v2/render/create/").size(); }
  static std::size_t resolves() { return requests_under("/api/v2/render/submissions/").size(); }
  // Each header is a name and value pair. Names are compared with their exact case, the first
  // match wins, and an absent header reads as an empty string.
  static std::string header_of(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0] == name) return h[1];
    return "";
  }
  static json farm_keys() { return farm().control_ok("GET", "/render/keys")["keys"]; }
  static void answers(const json& how) { farm().control_ok("POST", "/render/answers", how); }
  static void key_state_on_farm(const std::string& key, const std::string& state, json extra = json::object()) {
    // key and state are written last, so they replace members of the same name in extra.
    extra["key"] = key;
    extra["state"] = state;
    farm().control_ok("POST", "/render/keys", extra);
  }

  static render::RenderRequest maya_request() { return render_request(state::DccKind::maya); }
  render::RenderQueueDriver pinned_driver(context::AppContext& c, std::int64_t owner = kDemoId) const {
    return pipeline_driver(c, owner);
  }
  api::ApiClient pinned_client() const {
    auto key = api::current_account_key(*ctx->api);
    // Unlike pipeline_driver, which goes on without an account, this throws, since there is no
    // client to return.
    if (!key) throw std::runtime_error("nobody is signed in");
    return api::pin_client_to_account(*ctx->api, *key);
  }

  static command::CmdError error_of(const std::function<void()>& f) { return page_error_of(f); }

  fs::path dir_;
  std::shared_ptr<context::AppContext> ctx;
};

}  // namespace pmf::test
