#pragma once
// Install tests against the farm emulator: a sandboxed machine, an
// application context on the sandbox's database whose farm client talks to
// the emulator, and the emulator's bundle publishing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "context/app_context.hpp"
#include "install_fixture.hpp"
#include "support/dcc_context.hpp"
#include "support/manual_clock.hpp"

namespace pmf::test {

class FarmInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    farm().reset();
    farm().control_ok("PUT", "/fixtures/plugins", nlohmann::json::object());
  }
  static FarmEmulatorProcess& farm() { return dcc_farm(); }
  // POST /plugins/bundles: {url, sha256, size}.
  nlohmann::json publish(nlohmann::json body) const { return farm().control_ok("POST", "/plugins/bundles", body); }
  // A plain bundle of these files for a registry token.
  nlohmann::json publish_files(const std::string& registry, const std::string& version,
                               const std::map<std::string, std::string>& files,
                               const std::optional<std::string>& root = std::nullopt) const {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [n, t] : files) entries.push_back({{"name", n}, {"text", t}});
    nlohmann::json body = {{"registry", registry}, {"version", version}, {"entries", entries}};
    if (root) body["root"] = *root;
    return publish(body);
  }
  std::size_t requests_to(const std::string& path, const std::string& method = "") const {
    return farm().requests(path, method).size();
  }
  // Signs in a new account of the emulator and installs its session.
  void sign_in(const std::string& user = "plugins-user") {
    farm().add_account({{"username", user}, {"password", "pw-" + user}});
    auto pair = api::login(*ctx->api, user, "pw-" + user);
    ctx->api->start_session(pair.access, pair.refresh);
  }
  // The registry cache's clock, moved by hand.
  void fake_registry_clock() {
    registry_clock_ = std::make_shared<ManualClock>();
    ctx->api->shared->clock = registry_clock_;
  }
  void advance_registry_clock(std::chrono::seconds s) { registry_clock_->advance(s); }

  std::shared_ptr<context::AppContext> ctx = dcc_context(box.path("resume.sqlite3").string());
  std::shared_ptr<ManualClock> registry_clock_;
};

}  // namespace pmf::test
