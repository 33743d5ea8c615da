#pragma once
// A bridge on loopback for one test: its own data folder, an application
// context whose API client talks to the farm emulator, the scripted
// submitter, a record of the page events, and the plug-in's client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "auth/keychain.hpp"
#include "bridge/server.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "support/bridge_client.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "support/scripted_submitter.hpp"
#include "util/runtime.hpp"

namespace pmf::test {

namespace fs = std::filesystem;

// The one farm emulator of this binary: the trusted CA is read when a
// client is built, so every client must see the same one.
inline FarmEmulatorProcess& bridge_farm() {
  static FarmEmulatorProcess* f = [] {
    auto* p = new FarmEmulatorProcess(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    return p;
  }();
  return *f;
}

struct TempDir {
  fs::path path;
  TempDir() { path = pmf::test::temp_folder("pmf-bridge"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Holds a loopback listener on a port (a foreign program's, for the bridge).
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port, bool reuse_port = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// True when a plain listener could bind the port now.
inline bool port_free(std::uint16_t port) { return PortHolder(port).ok(); }

// The first of `n` consecutive loopback ports that are free now, outside
// the ephemeral range, chosen at random so parallel tests rarely meet.
inline std::uint16_t free_port_range(int n) {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(20000 + rng() % 12000);
    bool all = true;
    for (int i = 0; i < n && all; ++i) all = port_free(static_cast<std::uint16_t>(base + i));
    if (all) return base;
  }
  throw std::runtime_error("no free port range");
}

// The page events the bridge emits.
class EventLog {
 public:
  bridge::EmitEvent emitter() {
    return [this](std::string_view name, const util::Json& payload) {
      {
        std::lock_guard l(mu_);
        events_.emplace_back(std::string(name), payload);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, util::Json>> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  bool wait_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, util::Json>> events_;
};

inline std::shared_ptr<context::AppContext> open_context(const fs::path& dir) {
  auto store =
      std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir / "credentials").string()));
  return context::init_app_context(bridge_farm().api_base(), (dir / "resume.sqlite3").string(), store,
                                   pmf::platform::system_clock());
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_farm().reset();
    ctx = open_context(home.path);
    // The answers' words are the page's en-US ones, whatever the machine speaks.
    ctx->settings_store.set_app_setting("ui_locale", "en-US");
  }
  void TearDown() override {
    submitter->hold(false);
    bridge.reset();
  }

  fs::path data_dir() const { return home.path / "PloverManticDesktop"; }
  fs::path autopack_dir() const { return data_dir() / "autopack"; }

  bridge::BridgeOptions options() {
    bridge::BridgeOptions o;
    o.data_dir = data_dir();
    o.autopack_dir = autopack_dir().string();
    o.first_port = free_port_range(3);
    o.last_port = static_cast<std::uint16_t>(o.first_port + 2);
    o.version = "0.1.50";
    o.submitter = submitter;
    o.emit = events.emitter();
    o.runtime = &runtime;
    return o;
  }
  BridgeClient& start(bridge::BridgeOptions o) {
    bridge = bridge::start_plugin_bridge(ctx, std::move(o));
    client.emplace(BridgeClient::from_data_dir(data_dir().string()));
    return *client;
  }
  BridgeClient& start() { return start(options()); }

  // The account key of the session, "sub:<id>".
  std::string sign_in(const std::string& user = "demo", const std::string& password = "demo-password") {
    auto pair = api::login(*ctx->api, user, password);
    ctx->api->start_session(pair.access, pair.refresh);
    return *api::current_account_key(*ctx->api);
  }
  void sign_out() { api::clear_access_cache(*ctx->api); }
  // A second farm account to switch to.
  std::string other_account() {
    bridge_farm().add_account({{"username", "other"}, {"password", "other-password"}});
    return "other";
  }

  TempDir home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<ScriptedSubmitter> submitter = std::make_shared<ScriptedSubmitter>();
  EventLog events;
  // The bridge's background work (accepted posts, version refreshes) runs
  // here and has ended before the test does.
  util::Runtime runtime;
  std::unique_ptr<bridge::BridgeHandle> bridge;
  std::optional<BridgeClient> client;
};

}  // namespace pmf::test
