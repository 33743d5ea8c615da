#include "app/serve_transport.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "command/call_pieces.hpp"
#include "command/cmd_error.hpp"
#include "util/constant_time.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/http/loopback_server.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"
#include "util/random_bytes.hpp"

namespace pmf::app::serve {
namespace {

constexpr std::size_t kClientBacklog = 1024;  // messages kept for a client not listening
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxClientIdLength = 128;
// The page counts the core gone when nothing came for four of these, and
// says so within 5 s.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// Streams being told to end still hold their threads for a moment: up to
// this many stream threads in all, past it a new stream is refused.
constexpr std::size_t kStreamThreads = 2 * kMaxEventStreams;
// Room for every call worker's connection at once, and then some.
constexpr int kListenBacklog = 128;
// Chunk framing on top of the largest body.
constexpr std::size_t kBodyFraming = 64 * 1024;
// One page holds one stream; the page's reconnect ends the stream it left.
constexpr int kMaxStreamsPerClient = 1;

// Lanes of workers: calls that carry the token, streams that carry it, and
// everything else (the page's assets, refusals), so that no kind of request
// waits behind another's workers. Only calls have bodies to read: every
// other request with one is refused from its head.
constexpr std::size_t kCallLane = 0;
constexpr std::size_t kStreamLane = 1;
constexpr std::size_t kOtherLane = 2;
constexpr util::http::LaneLimits kCallLimits{.workers = kCallWorkers, .trusted = true};
constexpr util::http::LaneLimits kStreamLimits{
    .workers = kStreamThreads, .queue = kStreamThreads, .keep_alive = false, .trusted = true, .reads_bodies = false};
constexpr util::http::LaneLimits kOtherLimits{.workers = 8, .queue = 64, .reads_bodies = false};

std::string random_token() {
  std::array<std::uint8_t, 24> bytes;
  if (!util::os_random_fill(bytes)) throw util::Error("cannot read random bytes for the serve token");
  return util::hex_lower(bytes.data(), bytes.size());
}

// A field of the request as sent (the library's copy is trimmed and
// percent-decoded).
std::optional<std::string_view> header(std::string_view name) {
  const util::http::RawHead* raw = util::http::LoopbackServer::current_head();
  return raw ? raw->first(name) : std::nullopt;
}

// The first "token" parameter of a target's query, decoded.
std::optional<std::string> query_token(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("token=")) return util::percent_decode(pair.substr(6));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

void refuse(httplib::Response& res, Access a) {
  res.status = 403;
  const char* why = a == Access::bad_host     ? "unknown host"
                    : a == Access::bad_origin ? "foreign origin"
                                              : "missing or wrong token";
  res.set_content(std::string("refused: ") + why + "\n", "text/plain");
}

// In a call's words, so that the page says why.
void too_large(httplib::Response& res) {
  res.status = 413;
  res.set_content(command::ipc::call_too_large_error().dump(), "application/json");
}

// The declared length when it is larger than a call may be.
bool declares_too_large() {
  const util::http::RawHead* raw = util::http::LoopbackServer::current_head();
  return raw && raw->content_length && *raw->content_length > kMaxCallBodyBytes;
}

bool carries_body() {
  const util::http::RawHead* raw = util::http::LoopbackServer::current_head();
  return raw && (raw->chunked || raw->content_length.value_or(0) > 0);
}

// When a page told the server is busy may try again.
constexpr int kBusyRetrySecs = 1;

util::http::LoopbackLimits serve_limits(const ServeOptions& o) {
  util::http::LoopbackLimits l;
  l.body_bytes = kMaxCallBodyBytes + kBodyFraming;
  l.backlog = kListenBacklog;
  l.trusted_bodies = o.call_bodies;
  // An error the page words, as a call's own would be.
  l.busy.content_type = "application/json";
  l.busy.body =
      command::CmdError(command::Code::shell_busy, "the application is busy with other requests, try again in a moment")
          .with_retry_after(kBusyRetrySecs)
          .to_json()
          .dump();
  l.busy.retry_after_secs = kBusyRetrySecs;
  return l;
}

}  // namespace

Access check_access(const RequestFacts& r, std::string_view token, int port, bool needs_token) {
  const std::string p = ":" + std::to_string(port);
  if (!r.host || (*r.host != "127.0.0.1" + p && *r.host != "localhost" + p)) return Access::bad_host;
  if (r.origin && *r.origin != "http://127.0.0.1" + p && *r.origin != "http://localhost" + p) {
    return Access::bad_origin;
  }
  if (r.fetch_site && *r.fetch_site == "cross-site") return Access::bad_origin;
  if (needs_token && (!r.token || token.empty() || !util::constant_time_equal(*r.token, token)))
    return Access::bad_token;
  return Access::allowed;
}

struct ServeTransport::Impl {
  // Each request holds a runtime worker of its lane: calls get kCallWorkers,
  // streams (at most kStreamThreads of them) their own.
  explicit Impl(ServeOptions o)
      : options(std::move(o)), server(serve_limits(options), {kCallLimits, kStreamLimits, kOtherLimits}) {}

  ServeOptions options;
  // Tells this start of the server from an earlier one on the same address.
  const std::string start_id = random_token().substr(0, 16);
  util::http::LoopbackServer server;
  command::ipc::CallPieces pieces;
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
  struct OpenStream {
    std::string client;
    bool ending = false;  // told to end
  };
  // Open streams, oldest first.
  std::map<std::uint64_t, OpenStream> streams;
  std::uint64_t next_stream = 0;

  // The checks of the request head, before any body is read: a refusal
  // fills the response and answers true.
  bool refused_head(const httplib::Request& req, httplib::Response& res) {
    const bool invoke = req.path == command::ipc::kServeInvokePath;
    const bool stream = req.path == command::ipc::kServeStreamPath;
    std::optional<std::string_view> token;
    if (invoke) {
      token = header(command::ipc::kServeTokenHeader);
    } else if (stream && req.has_param("token")) {
      token = req.params.find("token")->second;
    }
    RequestFacts f{header("Host"), header("Origin"), header("Sec-Fetch-Site"), token};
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
      if (carries_body()) {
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
    if (declares_too_large()) {
      too_large(res);
      return true;
    }
    if (header("Content-Type").value_or("").starts_with("multipart/")) {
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
    auto taken = pieces.take(client_id, std::move(doc["call"]), body.too_deep);
    if (std::holds_alternative<std::monostate>(taken)) {
      res.status = 204;  // a piece, kept: the call's answer comes with its last
      return;
    }
    std::variant<command::ipc::CallMessage, command::ipc::BadCallMessage> call;
    if (auto* c = std::get_if<command::ipc::CallMessage>(&taken))
      call = std::move(*c);
    else
      call = std::get<command::ipc::BadCallMessage>(std::move(taken));
    auto pending = std::make_shared<Pending>();
    options.on_call(client_id, std::move(call), [pending](std::string answer) {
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

  // Where a request is served, from its head: only calls and streams that
  // pass every check of the head get their lanes (and a call its body
  // read); the rest is refused on the other lane, from its head.
  std::size_t lane_of(const util::http::RawHead& head) const {
    const std::string_view path = path_of(head.target);
    const bool invoke = path == command::ipc::kServeInvokePath;
    if (!invoke && path != command::ipc::kServeStreamPath) return kOtherLane;
    std::optional<std::string> query;
    std::optional<std::string_view> token;
    if (invoke) {
      token = head.first(command::ipc::kServeTokenHeader);
    } else if ((query = query_token(head.target))) {
      token = *query;
    }
    RequestFacts f{head.first("Host"), head.first("Origin"), head.first("Sec-Fetch-Site"), token};
    if (check_access(f, options.token, port, true) != Access::allowed) return kOtherLane;
    return invoke ? kCallLane : kStreamLane;
  }

  // Caller holds mu. Makes room for one more stream of `client`: its own
  // oldest beyond its bound, then the oldest of all beyond the overall
  // bound, is told to end. False when too many are still ending.
  bool admit_stream(const std::string& client) {
    if (streams.size() >= kStreamThreads) return false;
    auto live_of = [&](const std::string* who) {
      int n = 0;
      for (auto& [_, s] : streams) n += !s.ending && (!who || s.client == *who);
      return n;
    };
    auto end_oldest = [&](const std::string* who) {
      for (auto& [_, s] : streams) {
        if (!s.ending && (!who || s.client == *who)) {
          s.ending = true;
          return;
        }
      }
    };
    if (live_of(&client) >= kMaxStreamsPerClient) end_oldest(&client);
    if (live_of(nullptr) >= static_cast<int>(kMaxEventStreams)) end_oldest(nullptr);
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
      if (!c || !admit_stream(id)) {
        res.status = 503;
        res.set_content(c ? "too many event streams\n" : "too many clients\n", "text/plain");
        return;
      }
      ++c->streams;
      serial = next_stream++;
      streams[serial] = OpenStream{id};
    }
    cv.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, serial, opened = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!opened) {
            opened = true;
            // An opening comment lets the page know the stream listens.
            const std::string hello = ": open\n\n" + alive_event();
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lk(mu);
          auto& q = clients[id].queue;
          const bool& ending = streams[serial].ending;
          cv.wait_for(lk, kKeepAlive, [&] { return stopping || ending || !q.empty(); });
          if (stopping) return false;
          if (ending) {
            lk.unlock();
            sink.done();
            return true;
          }
          std::string out;
          if (q.empty()) {
            out = alive_event();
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

  // Told when the stream opens and whenever nothing else went for a while.
  std::string alive_event() const {
    return "event: " + std::string(command::ipc::kServeAliveEvent) + "\ndata: " + start_id + "\n\n";
  }

  void push(Client& c, std::string message) {
    c.queue.push_back(std::move(message));
    while (c.queue.size() > kClientBacklog) c.queue.pop_front();
  }
};

ServeTransport::ServeTransport(ServeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.token.empty()) impl_->options.token = random_token();
}

ServeTransport::~ServeTransport() { stop(); }

void ServeTransport::start() {
  Impl& s = *impl_;
  s.server.set_payload_max_length(kMaxCallBodyBytes);
  s.server.set_classify([&s](const util::http::RawHead& head) { return s.lane_of(head); });
  s.server.set_pre_routing_handler([&s](const httplib::Request& q, httplib::Response& r) {
    return s.refused_head(q, r) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" gets a refusal from the head before it sends the body
  // (a body the loop reads first was already told to come).
  s.server.set_expect_100_continue_handler(
      [&s](const httplib::Request& q, httplib::Response& r) { return s.refused_head(q, r) ? r.status : 100; });
  s.server.Post(std::string(command::ipc::kServeInvokePath),
                [&s](const httplib::Request&, httplib::Response& r, const httplib::ContentReader& read) {
                  s.handle_invoke(r, read);
                });
  s.server.Get(std::string(command::ipc::kServeStreamPath),
               [&s](const httplib::Request& q, httplib::Response& r) { s.handle_stream(q, r); });
  s.server.Get(".*", [&s](const httplib::Request& q, httplib::Response& r) { s.handle_asset(q, r); });
  if (!s.server.bind_and_listen(s.options.host, s.options.port) &&
      !(s.options.any_port_if_taken && s.options.port != 0 && s.server.bind_and_listen(s.options.host, 0)))
    throw util::Error("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  s.port = s.server.port();
  s.server.start();
}

void ServeTransport::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server.stop();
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
