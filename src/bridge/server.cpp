#include "bridge/server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "bridge/body.hpp"
#include "bridge/discovery.hpp"
#include "bridge/exchange.hpp"
#include "bridge/guard.hpp"
#include "bridge/idempotency.hpp"
#include "bridge/registry.hpp"
#include "bridge/sidecar_routes.hpp"
#include "bridge/system.hpp"
#include "context/app_context.hpp"
#include "util/constant_time.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/loopback_server.hpp"
#include "util/runtime.hpp"

namespace pmf::bridge {

namespace {

constexpr const char* kBindHost = "127.0.0.1";
constexpr int kListenBacklog = 128;
constexpr std::size_t kTokenBytes = 32;
// Chunk framing on top of the largest body.
constexpr std::size_t kBodyFraming = 64 * 1024;
// Requests without the token: a JSON body is read before the guard refuses
// it, so they get workers of their own, few of them.
constexpr util::http::LaneLimits kStrangerLane{.workers = 8, .queue = 64};
// Calls with the token and without a body (capabilities, status polls)
// have workers of their own: posts that hold theirs for a whole submission
// never leave them waiting.
constexpr util::http::LaneLimits kPlainCallLane{.workers = 16, .trusted = true};
constexpr std::size_t kTokenLane = 0;
constexpr std::size_t kStrangersLane = 1;
constexpr std::size_t kPlainCallsLane = 2;

// The request as sent: the guard and the router see raw values.
BridgeRequest request_of(const httplib::Request& req) {
  const util::http::RawHead* raw = util::http::LoopbackServer::current_head();
  if (!raw) return BridgeRequest{req.method, req.target, {}, {}};
  return BridgeRequest{raw->method, raw->target, raw->fields, {}};
}

bool has_body(const util::http::RawHead* raw) { return raw && (raw->chunked || raw->content_length.value_or(0) > 0); }

void write_response(const BridgeResponse& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (!r.content_type.empty()) res.set_content(r.body, r.content_type.c_str());
}

void serve(const std::shared_ptr<const BridgeState>& st, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  BridgeRequest br = request_of(req);
  ReadBody read = [&](std::string& out) {
    // Without Content-Length or chunking there is no body; the library
    // would wait for the peer to close.
    if (!reader || !has_body(util::http::LoopbackServer::current_head())) return BodyRead::ok;
    bool too_large = false;
    bool ok = (*reader)([&](const char* data, std::size_t n) {
      if (out.size() + n > kMaxBodyBytes) {
        too_large = true;
        return false;
      }
      out.append(data, n);
      return true;
    });
    // 413 is the library's own refusal of a Content-Length above the cap.
    if (too_large || res.status == 413) return BodyRead::too_large;
    return ok ? BodyRead::ok : BodyRead::failed;
  };
  write_response(serve_exchange(st, br, read), res);
}

std::string session_token(BridgeSystem& sys) {
  unsigned char bytes[kTokenBytes];
  util::with_context("CSPRNG for the bridge session token", [&] { sys.fill_random(bytes, sizeof bytes); });
  return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// When a plug-in told busy may try again.
constexpr int kBusyRetrySecs = 1;

util::http::LoopbackLimits bridge_limits(const BridgeOptions& o) {
  util::http::LoopbackLimits l;
  l.body_bytes = kMaxBodyBytes + kBodyFraming;
  l.backlog = kListenBacklog;
  l.trusted_bodies = o.token_bodies;
  const BridgeResponse busy = busy_response();
  l.busy = {busy.content_type, busy.body, kBusyRetrySecs};
  return l;
}

}  // namespace

struct BridgeHandle::Impl {
  Impl(const BridgeOptions& o, util::Runtime& runtime)
      : server(bridge_limits(o),
               {util::http::LaneLimits{.workers = o.worker_threads, .trusted = true}, kStrangerLane, kPlainCallLane},
               runtime) {}
  ~Impl() { server.stop(); }

  std::shared_ptr<const BridgeState> state;
  util::http::LoopbackServer server;
  std::uint16_t port = 0;
};

BridgeHandle::BridgeHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeHandle::~BridgeHandle() = default;
void BridgeHandle::stop() { impl_->server.stop(); }
std::string BridgeHandle::address() const { return std::string(kBindHost) + ":" + std::to_string(impl_->port); }
std::uint16_t BridgeHandle::port() const { return impl_->port; }
const std::string& BridgeHandle::token() const { return impl_->state->token; }
const std::shared_ptr<const BridgeState>& BridgeHandle::state() const { return impl_->state; }

std::unique_ptr<BridgeHandle> start_plugin_bridge(std::shared_ptr<context::AppContext> ctx, BridgeOptions options) {
  auto sys = options.system ? options.system : real_bridge_system();
  util::Runtime& runtime = options.runtime ? *options.runtime : util::Runtime::shared();
  auto impl = std::make_unique<BridgeHandle::Impl>(options, runtime);
  util::http::LoopbackServer& svr = impl->server;

  std::string last_error = "no port tried";
  bool bound = false;
  for (unsigned p = options.first_port; p <= options.last_port && !bound; ++p) {
    bound = svr.bind_and_listen(kBindHost, static_cast<int>(p));
    if (!bound) last_error = std::strerror(errno);
  }
  if (!bound) {
    throw util::Error("bridge: no free port in " + std::to_string(options.first_port) +
                      "..=" + std::to_string(options.last_port) + " on " + kBindHost + ": " + last_error);
  }

  auto state = std::make_shared<BridgeState>();
  state->token = session_token(*sys);
  state->autopack_dir = options.autopack_dir;
  state->api = ctx->api;
  state->ctx = ctx;
  state->idempotency = std::make_shared<IdempotencyTable>();
  state->emit = std::move(options.emit);
  state->jobs = std::make_shared<BridgeJobRegistry>();
  state->farm_versions = std::make_shared<FarmVersionsCache>(options.farm_versions, &runtime);
  state->submitter = options.submitter ? options.submitter : make_unavailable_submitter();
  state->runtime = &runtime;
  impl->state = state;

  impl->port = util::with_context("bridge local_addr", [&] { return sys->local_port(svr.listener_fd()); });
  spawn_farm_versions_refresh(state->farm_versions, state->api);

  BridgeDiscovery d{impl->port, state->token, static_cast<std::uint32_t>(::getpid()), unix_now(), options.version};
  write_discovery_file(*sys, options.data_dir, d);

  std::shared_ptr<const BridgeState> st = state;
  auto plain = [st](const httplib::Request& req, httplib::Response& res) { serve(st, req, res, nullptr); };
  auto with_body = [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    serve(st, req, res, &reader);
  };
  // One catch-all per method; the router works on the raw target. The
  // library matches its own decoded path, so the pattern must take line
  // breaks too ("." would not).
  const std::string all = "[\\s\\S]*";
  svr.Get(all, plain);  // HEAD too
  svr.Options(all, plain);
  svr.Post(all, with_body);
  svr.Put(all, with_body);
  svr.Patch(all, with_body);
  svr.Delete(all, with_body);
  svr.set_payload_max_length(kMaxBodyBytes);
  // Who shows the token is served by the bridge's own workers; strangers
  // share a few. Nobody waits for a worker while their request is still
  // coming.
  svr.set_classify([token = state->token](const util::http::RawHead& head) {
    auto given = head.first(kTokenHeader);
    if (!given || !util::constant_time_equal(*given, token)) return kStrangersLane;
    return has_body(&head) ? kTokenLane : kPlainCallsLane;
  });
  settle_leftover_claims(options.autopack_dir);
  svr.start();
  return std::make_unique<BridgeHandle>(std::move(impl));
}

}  // namespace pmf::bridge
