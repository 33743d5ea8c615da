#pragma once
// The serve transport of the page protocol (see app/ipc_protocol.hpp): the
// page and its command IPC over loopback HTTP, for a real browser driving the
// real core (pmf-harness serve). Guarded by a per-start token that only the
// printed address carries, and by Host and Origin checks that keep every
// other web origin (and DNS rebinding) out. Every check runs on the request
// head, before a byte of the body is read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command/ipc_protocol.hpp"
#include "platform/desktop.hpp"
#include "util/http/body_budget.hpp"

namespace pmf::app::serve {

// What a request says about where it comes from (untrusted input).
struct RequestFacts {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> token;       // header or query, per route
};

enum class Access { allowed, bad_host, bad_origin, bad_token };

// Host must name this server on loopback ("127.0.0.1:<port>" or
// "localhost:<port>"); an Origin, when sent, must be the same origin; a
// cross-site fetch is refused; routes that need the token must carry it.
Access check_access(const RequestFacts& request, std::string_view token, int port, bool needs_token);

// One message of the page (a call, or a piece of a larger one) in its
// envelope: a larger body is answered 413 unread, with "shell.call-too-large".
inline constexpr std::size_t kMaxCallBodyBytes = command::ipc::kMaxMessageBytes + 1024;
// Event streams open at once, one per client; a newer one ends the
// client's older one, and past the bound the oldest of all. They run on
// workers of their own, so calls keep every one of theirs.
inline constexpr std::size_t kMaxEventStreams = 8;
inline constexpr std::size_t kCallWorkers = 48;

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: a free port
  bool any_port_if_taken = false;  // `port` taken: a free one instead
  std::string token;               // empty: a fresh random token
  platform::PageAssetSource assets;
  // One call of a client, read once with the nesting bound. `answer` must
  // be called once, from any thread, with the answer object's text, or with
  // an empty text when the call cannot be answered (the request then fails).
  std::function<void(const std::string& client,
                     std::variant<command::ipc::CallMessage, command::ipc::BadCallMessage> call,
                     std::function<void(std::string answer)> answer)>
      on_call;
  // Call bodies held at once (arriving, waiting for a worker or served), in
  // all and per peer address: a body that would pass a bound is answered
  // 503 with the CmdError "shell.busy" (http::LoopbackLimits).
  util::http::BodyBound call_bodies{};
};

class ServeTransport {
 public:
  explicit ServeTransport(ServeOptions options);
  ~ServeTransport();  // stops
  ServeTransport(const ServeTransport&) = delete;
  ServeTransport& operator=(const ServeTransport&) = delete;

  // Binds and serves (http::LoopbackServer: heads read without a worker,
  // calls, streams and the rest on lanes of their own); throws pmf::util::Error.
  void start();
  void stop();
  int port() const;
  const std::string& token() const;
  // The address to open: http://127.0.0.1:PORT/?token=T
  std::string url() const;

  // How many event streams of the client have ended so far.
  std::uint64_t streams_ended(const std::string& client) const;
  // Queues one native→page message for one client's event stream (kept
  // until the client connects, within a bound). False, and nothing queued,
  // once a stream of the client ended after `ended_before` streams had: the
  // page has dropped its channels then.
  bool send(const std::string& client, std::string message, std::uint64_t ended_before);
  // The same for every client.
  void broadcast(std::string message);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmf::app::serve
