#include "bridge/server.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "bridge/body.hpp"
#include "bridge/discovery.hpp"
#include "bridge/exchange.hpp"
#include "bridge/idempotency.hpp"
#include "bridge/registry.hpp"
#include "bridge/system.hpp"
#include "context/app_context.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/server_tasks.hpp"
#include "util/runtime.hpp"

namespace pmf::bridge {

namespace {

constexpr const char* kBindHost = "127.0.0.1";
constexpr int kListenBacklog = 128;
constexpr std::size_t kTokenBytes = 32;

HeaderList headers_of(const httplib::Request& req) {
  HeaderList out;
  out.reserve(req.headers.size());
  // A multimap keeps the arrival order of one name's repeats.
  for (const auto& [k, v] : req.headers) out.emplace_back(k, v);
  return out;
}

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

void write_response(const BridgeResponse& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (!r.content_type.empty()) res.set_content(r.body, r.content_type.c_str());
}

void serve(const std::shared_ptr<const BridgeState>& st, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  BridgeRequest br{req.method, req.target, headers_of(req), {}};
  ReadBody read = [&](std::string& out) {
    // Without Content-Length or chunking there is no body; the library
    // would wait for the peer to close.
    if (!reader || !has_body(req)) return BodyRead::ok;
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

}  // namespace

struct BridgeHandle::Impl {
  std::shared_ptr<const BridgeState> state;
  httplib::Server server;
  std::future<void> serving;
  std::uint16_t port = 0;
  int listener = -1;  // closed by the server once it serves

  ~Impl() {
    if (!serving.valid()) {
      if (listener >= 0) ::close(listener);
      return;
    }
    // stop() acts only on a running server; the serve task sets that first.
    while (!server.is_running() && serving.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      std::this_thread::yield();
    server.stop();
    serving.wait();
  }
};

BridgeHandle::BridgeHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BridgeHandle::~BridgeHandle() = default;
std::string BridgeHandle::address() const { return std::string(kBindHost) + ":" + std::to_string(impl_->port); }
std::uint16_t BridgeHandle::port() const { return impl_->port; }
const std::string& BridgeHandle::token() const { return impl_->state->token; }
const std::shared_ptr<const BridgeState>& BridgeHandle::state() const { return impl_->state; }

std::unique_ptr<BridgeHandle> start_plugin_bridge(std::shared_ptr<context::AppContext> ctx, BridgeOptions options) {
  auto sys = options.system ? options.system : real_bridge_system();
  util::Runtime& runtime = options.runtime ? *options.runtime : util::Runtime::shared();
  auto impl = std::make_unique<BridgeHandle::Impl>();
  httplib::Server& svr = impl->server;

  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
  // second copy of the app would share the port instead of moving on.
  // The library writes head and body apart; without this a keep-alive peer
  // waits out its delayed ACK (about 40 ms) on every answer. Set before the
  // bind: accepted sockets inherit it from the listener.
  svr.set_tcp_nodelay(true);
  auto bound_fd = std::make_shared<int>(-1);
  svr.set_socket_options([bound_fd](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    *bound_fd = sock;
  });
  std::string last_error = "no port tried";
  bool bound = false;
  for (unsigned p = options.first_port; p <= options.last_port && !bound; ++p) {
    errno = 0;
    bound = svr.bind_to_port(kBindHost, static_cast<int>(p));
    if (!bound) last_error = errno != 0 ? std::strerror(errno) : "bind failed";
  }
  if (!bound) {
    throw util::Error("bridge: no free port in " + std::to_string(options.first_port) + "..=" +
                std::to_string(options.last_port) + " on " + kBindHost + ": " + last_error);
  }
  impl->listener = *bound_fd;
  // The compiled library listens with a backlog of 5; a second listen()
  // raises it.
  ::listen(impl->listener, kListenBacklog);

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

  impl->port = util::with_context("bridge local_addr", [&] { return sys->local_port(impl->listener); });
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
  const std::size_t workers = options.worker_threads;
  svr.new_task_queue = [workers, rt = &runtime] { return new util::http::ServerTasks(workers, *rt); };

  impl->serving = runtime.spawn_with_result([&svr] { svr.listen_after_bind(); });
  return std::make_unique<BridgeHandle>(std::move(impl));
}

}  // namespace pmf::bridge
