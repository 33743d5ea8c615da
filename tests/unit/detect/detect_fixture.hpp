#pragma once
// The detection commands on a real database file, with the farm
// emulator's plug-in registry and a sandboxed machine.
#include <gtest/gtest.h>

#include <functional>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/dcc_context.hpp"
#include "support/dcc_sandbox.hpp"

namespace pmf::test {

inline command::CmdError cmd_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return command::into_command_error(e);
  }
  ADD_FAILURE() << "no error";
  return command::CmdError(pmf::command::Code::internal, "");
}

class DetectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dcc_farm().reset();
    ctx = dcc_context(box.path("resume.sqlite3").string());
  }

  // Runs SQL on the context's database.
  void sql(const std::string& statement) const {
    ctx->dcc_store.pool().with([&](state::Connection& c) { c.exec_batch(statement); });
  }
  std::int64_t scalar(const std::string& query) const {
    return ctx->dcc_store.pool().with([&](state::Connection& c) {
      auto q = c.query(query);
      auto r = q.next();
      return r ? r->i64_at(0) : -1;
    });
  }
  // Plug-in registry lookups the emulator saw, by name, in order.
  std::vector<std::string> registry_lookups() const {
    std::vector<std::string> out;
    for (const auto& r : dcc_farm().requests()) {
      const std::string p = r.value("path", "");
      auto at = p.find("/plugin/latest-version/");
      if (at != std::string::npos) out.push_back(p.substr(at + 23));
    }
    return out;
  }
  void set_plugins(const nlohmann::json& plugins) const { dcc_farm().control_ok("PUT", "/fixtures/plugins", plugins); }

  DccSandbox box;
  std::shared_ptr<context::AppContext> ctx;
};

}  // namespace pmf::test
