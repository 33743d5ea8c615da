#include "app/serve_transport.hpp"


#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "app/serve_connection.hpp"
#include "util/constant_time.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/server_tasks.hpp"
#include "util/json.hpp"
#include "util/random_bytes.hpp"
#include "util/task_group.hpp"

namespace pmf::app::serve {
namespace {

constexpr std::size_t kClientBacklog = 1024;  // messages kept for a client not listening
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxClientIdLength = 128;
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Streams being told to end still hold their threads for a moment: up to
// this many stream threads in all, past it a new stream is refused.
constexpr std::size_t kStreamThreads = 2 * kMaxEventStreams;
// Room for every call worker's connection at once, and then some.
constexpr int kListenBacklog = 128;
// Chunk framing on top of the largest body.
constexpr std::size_t kBodyFraming = 64 * 1024;

std::string random_token() {
  std::array<std::uint8_t, 24> bytes;
  if (!util::os_random_fill(bytes)) throw util::Error("cannot read random bytes for the serve token");
  return util::hex_lower(bytes.data(), bytes.size());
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

void too_large(httplib::Response& res) {
  res.status = 413;
  res.set_content("{\"error\":\"the body is larger than a call message may be\"}", "application/json");
}

// The declared length when it is larger than a call may be (an unreadable
// length counts as larger).
bool declares_too_large(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return false;
  const std::string& v = req.headers.find("Content-Length")->second;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec != std::errc() || end != v.data() + v.size() || n > kMaxCallBodyBytes;
}

bool carries_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  return req.headers.find("Content-Length")->second != "0";
}

}  // namespace

Access check_access(const RequestFacts& r, std::string_view token, int port, bool needs_token) {
  const std::string p = ":" + std::to_string(port);
  if (!r.host || (*r.host != "127.0.0.1" + p && *r.host != "localhost" + p)) return Access::bad_host;
  if (r.origin && *r.origin != "http://127.0.0.1" + p && *r.origin != "http://localhost" + p) {
    return Access::bad_origin;
  }
  if (r.fetch_site && *r.fetch_site == "cross-site") return Access::bad_origin;
  if (needs_token && (!r.token || token.empty() || !util::constant_time_equal(*r.token, token))) return Access::bad_token;
  return Access::allowed;
}

struct ServeTransport::Impl {
  ServeOptions options;
  BoundedServer server{ConnectionLimits{.body_bytes = kMaxCallBodyBytes + kBodyFraming}};
  // The accept loop's task; declared after the server, so it ends first.
  util::TaskGroup tasks;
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
  // Open streams, oldest first: whether each was told to end.
  std::map<std::uint64_t, bool> streams;
  std::uint64_t next_stream = 0;

  // The checks of the request head, before any body is read: a refusal
  // fills the response and answers true.
  bool refused_head(const httplib::Request& req, httplib::Response& res) {
    const bool invoke = req.path == command::ipc::kServeInvokePath;
    const bool stream = req.path == command::ipc::kServeStreamPath;
    std::optional<std::string_view> token;
    if (invoke) {
      token = header(req, std::string(command::ipc::kServeTokenHeader).c_str());
    } else if (stream && req.has_param("token")) {
      token = req.params.find("token")->second;
    }
    RequestFacts f{header(req, "Host"), header(req, "Origin"), header(req, "Sec-Fetch-Site"), token};
    if (auto a = check_access(f, options.token, port, invoke || stream); a != Access::allowed) {
      refuse(res, a);
      return true;
    }
    if (!invoke) {
      if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        res.set_content("method not allowed\n", "text/plain");
        return true;
      }
      if (carries_body(req)) {
        res.status = 400;
        res.set_content("a body is not expected here\n", "text/plain");
        return true;
      }
      return false;
    }
    if (req.method != "POST") {
      res.status = 405;
      res.set_content("method not allowed\n", "text/plain");
      return true;
    }
    if (declares_too_large(req)) {
      too_large(res);
      return true;
    }
    if (req.get_header_value("Content-Type").starts_with("multipart/")) {
      res.status = 415;
      res.set_content("{\"error\":\"the body must be JSON\"}", "application/json");
      return true;
    }
    return false;
  }

  void handle_invoke(httplib::Response& res, const httplib::ContentReader& read) {
    std::string text;
    bool over = false;
    const bool whole = read([&](const char* data, std::size_t n) {
      if (n > kMaxCallBodyBytes - text.size()) {
        over = true;
        return false;
      }
      text.append(data, n);
      return true;
    });
    if (!whole) {
      if (over) return too_large(res);
      res.status = 400;
      res.set_content("{\"error\":\"the body could not be read\"}", "application/json");
      return;
    }
    // The call sits one level down in the envelope.
    auto body = command::ipc::parse_bounded_json(text, util::kMaxJsonNesting + 1);
    auto& doc = body.doc;
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("client") || !doc["client"].is_string() ||
        !doc.contains("call") || !doc["call"].is_object()) {
      res.status = 400;
      res.set_content("{\"error\":\"the body must be {\\\"client\\\":..,\\\"call\\\":{..}}\"}", "application/json");
      return;
    }
    const std::string client_id = doc["client"].get<std::string>();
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
    options.on_call(client_id, command::ipc::read_call_message(std::move(doc["call"]), body.too_deep),
                    [pending](std::string answer) {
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

  // Caller holds mu. Makes room for one more stream: the oldest open one is
  // told to end. False when too many are still ending.
  bool admit_stream() {
    if (streams.size() >= kStreamThreads) return false;
    std::size_t live = 0;
    for (auto& [_, ending] : streams) live += !ending;
    if (live >= kMaxEventStreams) {
      for (auto& [_, ending] : streams) {
        if (!ending) {
          ending = true;
          break;
        }
      }
    }
    return true;
  }

  void handle_stream(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("client");
    if (id.empty() || id.size() > kMaxClientIdLength) {
      res.status = 400;
      res.set_content("bad client id\n", "text/plain");
      return;
    }
    std::uint64_t serial = 0;
    {
      std::lock_guard lk(mu);
      Client* c = client(id);
      if (!c || !admit_stream()) {
        res.status = 503;
        res.set_content(c ? "too many event streams\n" : "too many clients\n", "text/plain");
        return;
      }
      ++c->streams;
      serial = next_stream++;
      streams[serial] = false;
    }
    cv.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, serial, opened = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!opened) {
            opened = true;
            // An opening comment lets the page know the stream listens.
            const std::string hello = ": open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lk(mu);
          auto& q = clients[id].queue;
          const bool& ending = streams[serial];
          cv.wait_for(lk, kKeepAlive, [&] { return stopping || ending || !q.empty(); });
          if (stopping) return false;
          if (ending) {
            lk.unlock();
            sink.done();
            return true;
          }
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
        [this, id, serial](bool) {
          std::lock_guard lk(mu);
          streams.erase(serial);
          auto it = clients.find(id);
          if (it != clients.end()) --it->second.streams, ++it->second.ended;
        });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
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
};

ServeTransport::ServeTransport(ServeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

ServeTransport::~ServeTransport() { stop(); }

void ServeTransport::start() {
  Impl& s = *impl_;
  // Each connection holds a runtime worker: waiting calls get kCallWorkers,
  // and streams (at most kStreamThreads of them) the rest.
  s.server.new_task_queue = [] { return new util::http::ServerTasks(kCallWorkers + kStreamThreads); };
  s.server.set_payload_max_length(kMaxCallBodyBytes);
  s.server.set_pre_routing_handler([&s](const httplib::Request& q, httplib::Response& r) {
    return s.refused_head(q, r) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" gets the same answer before it sends the body.
  s.server.set_expect_100_continue_handler([&s](const httplib::Request& q, httplib::Response& r) {
    return s.refused_head(q, r) ? r.status : 100;
  });
  s.server.Post(std::string(command::ipc::kServeInvokePath),
                [&s](const httplib::Request&, httplib::Response& r, const httplib::ContentReader& read) {
                  s.handle_invoke(r, read);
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
  if (s.port <= 0) throw util::Error("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  s.server.raise_listen_backlog(kListenBacklog);
  s.tasks.spawn([&s](std::stop_token) { s.server.listen_after_bind(); });
}

void ServeTransport::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server.stop_listening();
  s.tasks.wait();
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
