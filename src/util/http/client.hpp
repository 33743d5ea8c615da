#pragma once
// The HTTP client of all of the application's own requests (farm API,
// realtime stream, object storage, plug-in payloads).
//
// A Client is a cheap handle: copies share one connection pool; two built
// clients share nothing. send() may be called from any thread, by any number
// of requests at once. It blocks until the response is complete, the transfer
// fails or the request's stop token is triggered.
//
// Fixed behaviour of every built client: connect (TCP + TLS) limited to
// 30 s; a transfer that moves no byte for 60 s ends (kDefaultStallLimit,
// unless the request sets its own), so a stalled peer cannot hold a caller
// for ever (a body byte the peer acknowledges is a byte moved, so a body
// the socket took in at once and a slow line carries is never cut); no overall limit unless the request sets one; TCP
// keep-alive probes after 60 s idle; at most 1 MiB of a body waits unsent in a connection's socket, so bytes counted
// sent are on their way; at most 64 idle connections per host, each kept for 90 s; proxies from the environment;
// redirects followed up to 10 times and never from https to plain http (a token must not leave TLS); certificate
// verification always on. PMF_EXTRA_CA_FILE (local farm only) adds the
// certificates of one PEM file to the trusted roots; the system roots stay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/redact.hpp"
#include "util/error.hpp"

namespace pmf::util::http {

// The no-progress limit of a request that sets none.
inline constexpr std::chrono::seconds kDefaultStallLimit{60};
// The most of a request body that waits unsent in a connection's socket
// (TCP_NOTSENT_LOWAT): a body's first bytes up to this much leave the
// caller at once, whatever the line's rate.
inline constexpr std::uint32_t kUnsentBound = 1 << 20;

struct Header {
  std::string name;
  std::string value;
  // Never written to a log (tokens, signatures). Authorization, Cookie and
  // the like are treated as sensitive whatever this says.
  bool sensitive = false;
};

inline Header secret_header(std::string name, std::string value) {
  return Header{std::move(name), std::move(value), true};
}

// A request body read in pieces. read() fills at most `max` bytes into
// `dest` and answers how many; 0 only at the end. rewind(), when given,
// starts again from the first byte and answers whether it could: the client
// needs it to resend after a pooled connection turned out dead or on a
// 307/308 redirect. A failure thrown by either ends the request and reaches
// the caller of send() as is.
struct StreamBody {
  std::uint64_t length = 0;
  std::function<std::size_t(char* dest, std::size_t max)> read;
  std::function<bool()> rewind;
};

struct Progress {
  std::uint64_t upload_now = 0;
  // Of upload_now, the bytes the peer has taken: what the connection's
  // socket still holds unacknowledged is not counted. It follows the line,
  // where upload_now runs ahead by what the socket buffers. It only grows
  // within one sending of the body; a resend starts it again from 0.
  std::uint64_t upload_carried = 0;
  std::uint64_t upload_total = 0;  // 0 when unknown
  std::uint64_t download_now = 0;
  std::uint64_t download_total = 0;  // 0 when unknown
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;             // empty when the request streams it
  std::string effective_url;    // after redirects

  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::variant<std::monostate, std::string, StreamBody> body;
  // The whole request, connect to last body byte; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Wakes a blocked transfer at once; send() then throws kind cancelled.
  std::stop_token stop;
  // Off for requests whose URL carries its own authorisation: a redirect
  // must surface as its 3xx answer, not carry the signed query elsewhere.
  bool follow_redirects = true;
  // Ends the transfer (kind timeout) when no byte moved either way for this
  // long, counted from the start (so it also bounds the wait for the answer's
  // head); none: the client's default (kDefaultStallLimit). A stream that may
  // rightly sit idle longer sets its own, longer limit.
  std::optional<std::chrono::milliseconds> stall_limit;
  // Streaming. on_head gets the final status and headers before the first
  // body byte (or at the end when there is no body); on_body gets the body
  // in pieces as they arrive, and the Response keeps none of it. Both run on
  // the calling thread; a failure they throw ends the request and reaches the
  // caller of send() as is.
  std::function<void(const Response& head)> on_head;
  std::function<void(std::string_view chunk)> on_body;
  // Called on the calling thread whenever a count changes; the carried
  // count is read a few times a second while a body is out.
  std::function<void(const Progress&)> on_progress;
};

// A request that got no complete HTTP response. Any status code, 4xx and 5xx
// included, is a Response, not this. Its text never carries a URL's query or
// user info (libcurl quotes proxy URLs, callers may quote signed URLs): it
// reaches logs and the page.
class TransportError : public Error {
 public:
  enum class Kind {
    connect,            // refused, unreachable, reset while connecting
    timeout,            // connect limit or the request's own limit
    tls,                // handshake or certificate verification
    dns,                // host name not resolved
    proxy,              // proxy not resolved or refused the tunnel
    cancelled,          // the stop token was triggered
    redirect_refused,   // to plain http from https, or beyond the 10th
    request_not_built,  // a URL or option curl refused before sending: our fault, not the line's
    other,              // cut connection, bad response, anything else
  };
  TransportError(Kind kind, std::string_view text) : Error(log::redact_urls_in(text)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

std::string_view kind_name(TransportError::Kind kind) noexcept;

// What a client does with a request. The built clients use libcurl; tests of
// other areas may wrap one to make a call fail.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Response send(const Request& request) = 0;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Throws TransportError, or what a callback of the request threw.
  Response send(const Request& request) const { return transport_->send(request); }

 private:
  std::shared_ptr<Transport> transport_;
};

// User agent "pmf-desktop/" + version. Stops the process when the client
// cannot be set up at all (an installation fault, never an input).
Client build_shared_http_client();
// The same with the user agent "pmf-desktop-upload/" + version.
Client build_upload_http_client();
// A client like those two with another user agent and default no-progress
// limit (tests shorten it).
Client build_http_client(std::string user_agent, std::chrono::seconds default_stall_limit = kDefaultStallLimit);

}  // namespace pmf::util::http
