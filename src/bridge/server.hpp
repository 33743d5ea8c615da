#pragma once
// The loopback bridge of the plug-ins: binds 127.0.0.1 at the first free
// port of a range, draws a per-start token, publishes both in the owner-only
// discovery file and serves the eight routes until the handle is released.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/farm_versions.hpp"
#include "bridge/state.hpp"
#include "util/http/body_budget.hpp"

namespace pmf::bridge {

class BridgeSystem;

struct BridgeOptions {
  std::filesystem::path data_dir;  // PloverManticDesktop under the data home
  std::string autopack_dir;        // its "autopack" folder, as text
  std::uint16_t first_port = 2546;
  std::uint16_t last_port = 2556;
  std::string version;  // the application's version text ("0.1.50")
  std::shared_ptr<PluginSubmitter> submitter;
  EmitEvent emit;                        // "plugin-submit-ready"
  std::shared_ptr<BridgeSystem> system;  // null: the real one
  FarmVersionsLimits farm_versions;
  // Workers of the requests with the token and a body. A waiting-mode post
  // holds one for its whole submission; calls without a body (status
  // polls) have workers of their own beside them.
  std::size_t worker_threads = 64;
  // Bodies of requests with the token held at once (arriving, waiting for
  // a worker or served), in all and per peer address: a body that would
  // pass a bound is answered busy_response() (http::LoopbackLimits).
  util::http::BodyBound token_bodies{};
  util::Runtime* runtime = nullptr;  // null: Runtime::shared()
};

// A running bridge; releasing it stops serving (after requests in hand end)
// and closes the listener. bridge.json is left as it is.
class BridgeHandle {
 public:
  struct Impl;
  explicit BridgeHandle(std::unique_ptr<Impl> impl);
  ~BridgeHandle();
  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;

  // Stops serving: the listener closes and the requests in hand end, their
  // answers written. Idempotent; releasing the handle does it too.
  void stop();
  std::string address() const;  // "127.0.0.1:2546"
  std::uint16_t port() const;
  const std::string& token() const;
  const std::shared_ptr<const BridgeState>& state() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The start, in order: bind (each failure of a port moves to the next),
// token, state, local address, warm-up of the version cache, discovery
// file, routes, serving. Throws pmf::util::Error with the failing step's context
// ("bridge: no free port in 2546..=2556 on 127.0.0.1: ...", "CSPRNG for the
// bridge session token: ...", "bridge local_addr: ...", "create state dir
// ...", "serialize discovery", "write ...", "rename ... -> ..."); after a
// failure nothing listens and the previous bridge.json stays.
std::unique_ptr<BridgeHandle> start_plugin_bridge(std::shared_ptr<context::AppContext> ctx, BridgeOptions options);

}  // namespace pmf::bridge
