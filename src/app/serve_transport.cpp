#include "app/serve_transport.hpp"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "command/ipc_protocol.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pmf::app::serve {
namespace {

constexpr std::size_t kClientBacklog = 1024;  // messages kept for a client not listening
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxClientIdLength = 128;
constexpr auto kKeepAlive = std::chrono::seconds(15);

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read random bytes for the serve token");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  auto it = req.headers.find(name);
  return std::string_view(it->second);
}

void refuse(httplib::Response& res, Access a) {
  res.status = 403;
  const char* why = a == Access::bad_host     ? "unknown host"
                    : a == Access::bad_origin ? "foreign origin"
                                              : "missing or wrong token";
  res.set_content(std::string("refused: ") + why + "\n", "text/plain");
}

}  // namespace

Access check_access(const RequestFacts& r, std::string_view token, int port, bool needs_token) {
  const std::string p = ":" + std::to_string(port);
  if (!r.host || (*r.host != "127.0.0.1" + p && *r.host != "localhost" + p)) return Access::bad_host;
  if (r.origin && *r.origin != "http://127.0.0.1" + p && *r.origin != "http://localhost" + p) {
    return Access::bad_origin;
  }
  if (r.fetch_site && *r.fetch_site == "cross-site") return Access::bad_origin;
  if (needs_token && (!r.token || token.empty() || !same_secret(*r.token, token))) return Access::bad_token;
  return Access::allowed;
}

struct ServeTransport::Impl {
  ServeOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  struct Client {
    std::deque<std::string> queue;
    int streams = 0;
    std::uint64_t ended = 0;  // streams that closed
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Client> clients;

  Access access(const httplib::Request& req, bool needs_token, std::optional<std::string_view> token) {
    RequestFacts f{header(req, "Host"), header(req, "Origin"), header(req, "Sec-Fetch-Site"), token};
    return check_access(f, options.token, port, needs_token);
  }

  // Caller holds mu.
  Client* client(const std::string& id) {
    auto it = clients.find(id);
    if (it != clients.end()) return &it->second;
    if (clients.size() >= kMaxClients) {
      // The oldest client without a stream makes room.
      for (auto c = clients.begin(); c != clients.end(); ++c) {
        if (c->second.streams == 0) {
          clients.erase(c);
          break;
        }
      }
      if (clients.size() >= kMaxClients) return nullptr;
    }
    return &clients[id];
  }

  void push(Client& c, std::string message) {
    c.queue.push_back(std::move(message));
    while (c.queue.size() > kClientBacklog) c.queue.pop_front();
  }

  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    if (auto a = access(req, true, header(req, std::string(command::ipc::kServeTokenHeader).c_str())); a != Access::allowed) return refuse(res, a);
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("client") || !body["client"].is_string() ||
        !body.contains("call") || !body["call"].is_object()) {
      res.status = 400;
      res.set_content("{\"error\":\"the body must be {\\\"client\\\":..,\\\"call\\\":{..}}\"}", "application/json");
      return;
    }
    const std::string client_id = body["client"].get<std::string>();
    if (client_id.empty() || client_id.size() > kMaxClientIdLength) {
      res.status = 400;
      res.set_content("{\"error\":\"bad client id\"}", "application/json");
      return;
    }
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::string> answer;
    };
    auto pending = std::make_shared<Pending>();
    const std::string call_text = body["call"].dump(-1, ' ', false, Json::error_handler_t::replace);
    options.on_call(client_id, call_text, [pending](std::string answer) {
      std::lock_guard lk(pending->mu);
      if (pending->answer) return;
      pending->answer = std::move(answer);
      pending->cv.notify_all();
    });
    std::unique_lock lk(pending->mu);
    while (!pending->answer && !stopping) pending->cv.wait_for(lk, std::chrono::milliseconds(200));
    if (!pending->answer || pending->answer->empty()) {
      res.status = pending->answer ? 400 : 503;
      res.set_content("{\"error\":\"the call was not answered\"}", "application/json");
      return;
    }
    res.set_content(*pending->answer, "application/json");
  }

  void handle_stream(const httplib::Request& req, httplib::Response& res) {
    const std::string token_param = req.get_param_value("token");
    std::optional<std::string_view> token;
    if (req.has_param("token")) token = token_param;
    if (auto a = access(req, true, token); a != Access::allowed) return refuse(res, a);
    const std::string id = req.get_param_value("client");
    if (id.empty() || id.size() > kMaxClientIdLength) {
      res.status = 400;
      res.set_content("bad client id\n", "text/plain");
      return;
    }
    {
      std::lock_guard lk(mu);
      Client* c = client(id);
      if (!c) {
        res.status = 503;
        res.set_content("too many clients\n", "text/plain");
        return;
      }
      ++c->streams;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, opened = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!opened) {
            opened = true;
            // An opening comment lets the page know the stream listens.
            const std::string hello = ": open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lk(mu);
          auto& q = clients[id].queue;
          cv.wait_for(lk, kKeepAlive, [&] { return stopping || !q.empty(); });
          if (stopping) return false;
          std::string out;
          if (q.empty()) {
            out = ": keep-alive\n\n";
          } else {
            while (!q.empty()) {
              out += "data: " + q.front() + "\n\n";
              q.pop_front();
            }
          }
          lk.unlock();
          return sink.write(out.data(), out.size());
        },
        [this, id](bool) {
          std::lock_guard lk(mu);
          auto it = clients.find(id);
          if (it != clients.end()) --it->second.streams, ++it->second.ended;
        });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    if (auto a = access(req, false, std::nullopt); a != Access::allowed) return refuse(res, a);
    std::optional<platform::PageResource> r;
    if (options.assets) r = options.assets(req.path);
    if (!r) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    if (r->csp) res.set_header("Content-Security-Policy", *r->csp);
    res.set_header("Cache-Control", "no-store");
    res.set_content(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size(), r->mime_type);
  }
};

ServeTransport::ServeTransport(ServeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

ServeTransport::~ServeTransport() { stop(); }

void ServeTransport::start() {
  Impl& s = *impl_;
  // Streams and waiting calls each hold a thread.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.server.Post(std::string(command::ipc::kServeInvokePath), [&s](const httplib::Request& q, httplib::Response& r) {
    s.handle_invoke(q, r);
  });
  s.server.Get(std::string(command::ipc::kServeStreamPath), [&s](const httplib::Request& q, httplib::Response& r) {
    s.handle_stream(q, r);
  });
  s.server.Get(".*", [&s](const httplib::Request& q, httplib::Response& r) { s.handle_asset(q, r); });
  if (s.options.port == 0) {
    s.port = s.server.bind_to_any_port(s.options.host);
  } else {
    s.port = s.server.bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) throw Error("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
}

void ServeTransport::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server.stop();
  if (s.thread.joinable()) s.thread.join();
}

int ServeTransport::port() const { return impl_->port; }
const std::string& ServeTransport::token() const { return impl_->options.token; }

std::string ServeTransport::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->options.token;
}

std::uint64_t ServeTransport::streams_ended(const std::string& client) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->clients.find(client);
  return it == impl_->clients.end() ? 0 : it->second.ended;
}

bool ServeTransport::send(const std::string& client, std::string message, std::uint64_t ended_before) {
  {
    std::lock_guard lk(impl_->mu);
    auto* c = impl_->client(client);
    if (!c || c->ended != ended_before) return false;
    impl_->push(*c, std::move(message));
  }
  impl_->cv.notify_all();
  return true;
}

void ServeTransport::broadcast(std::string message) {
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, c] : impl_->clients) impl_->push(c, message);
  }
  impl_->cv.notify_all();
}

}  // namespace pmf::app::serve
