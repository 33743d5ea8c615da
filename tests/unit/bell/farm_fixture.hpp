#pragma once
// A real context signed in as the demo account against the farm emulator
// (one emulator per test binary), for the tests that make farm requests.
#include <gtest/gtest.h>

#include "account/account_commands.hpp"
#include "unit/realtime/realtime_fixture.hpp"

namespace pmf::bell::test {

using nlohmann::json;
using pmf::realtime::test::emu;
using pmf::realtime::test::kDemoId;

class FarmHome {
 public:
  FarmHome() {
    emu().reset();
    ctx = home_.open(emu().api_base());
  }
  ~FarmHome() {
    emu().control_ok("DELETE", "/faults");
    emu().control_ok("POST", "/release-hangs");
  }
  void sign_in() const { account::auth_login(*ctx, "demo", "demo-password", false); }
  // Replaces the job fixtures: rows of /render/{id}, and the failure reasons by id.
  static void jobs(const json& rows, const json& reasons = json::object()) {
    emu().control_ok("PUT", "/fixtures/render_jobs", rows);
    json details = json::object();
    for (const auto& [id, reason] : reasons.items()) details[id]["failure-reason"] = reason;
    emu().control_ok("PUT", "/fixtures/render_details", details);
  }
  static std::size_t requests_to(const std::string& path) { return emu().requests(path, "GET").size(); }
  void flag(const std::string& v) const { ctx->settings_store.set_app_setting("ui_v2_last", v); }

  std::shared_ptr<context::AppContext> ctx;

 private:
  pmf::realtime::test::TempHome home_;
};

}  // namespace pmf::bell::test
