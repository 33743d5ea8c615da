#pragma once
// An application context on a real database file whose farm API client
// talks to the one farm emulator of the test process (its plug-in registry).
#include <stdlib.h>

#include <memory>
#include <string>

#include "auth/keychain.hpp"
#include "context/app_context.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "platform/credential_store.hpp"
#include "support/farm_emulator_process.hpp"

namespace pmf::test {

// Started on first use; the trusted CA is read when a client is built, so
// every client of the process sees this one.
inline FarmEmulatorProcess& dcc_farm() {
  static FarmEmulatorProcess* f = [] {
    auto* p = new FarmEmulatorProcess();
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    return p;
  }();
  return *f;
}

inline std::shared_ptr<context::AppContext> dcc_context(const std::string& db_path) {
  auto store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  auto ctx = context::init_app_context(dcc_farm().api_base(), db_path, store, pmf::platform::system_clock());
  // What the setup gives every context.
  ctx->auto_manage_state = std::make_shared<dcc::install::AutoManageState>();
  ctx->plugin_telemetry = std::make_shared<dcc::install::PluginTelemetry>(ctx->clock);
  return ctx;
}

}  // namespace pmf::test
