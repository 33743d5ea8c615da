#pragma once
// The connections of the loopback HTTP servers (the plug-in bridge, the page
// server): cpp-httplib routes and answers one request at a time, but the
// sockets are ours. One event loop accepts them (close-on-exec, so no child
// process inherits one), reads every request head and then its body without
// a worker, within deadlines and size caps, checks the raw head
// (raw_head.hpp) and only hands a request whose bytes are all in to a
// worker of the lane the owner picks from its head. Idle, slow and flooding
// peers therefore cost a socket and a bounded buffer, never a worker.
//
// Connections that showed no credential yet are strangers: when too many of
// them wait for a whole request, the oldest is dropped to make room, so a
// peer that sends its request at once is always heard. A connection served
// on a trusted lane (one that checks the owner's credential) keeps its
// place from then on: strangers never push it out. Its bodies have a budget
// of their own, in all and per peer: a credential holder that misbehaves
// is told to try again, and never holds the process's memory.
//
// A connection whose request body was not read to its end (refused, or
// chunked) is closed after the answer, after a short wait that lets the peer
// read the answer. Otherwise the connection goes back to the loop to wait
// for its next request, within the idle limit.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "util/http/body_budget.hpp"
#include "util/http/raw_head.hpp"
#include "util/runtime.hpp"

namespace pmf::util::http {

// One lane of workers: at most `workers` requests served at once, at most
// `queue` more waiting for one; past that a request is answered 503 and its
// connection closed. Without keep-alive each answer ends its connection
// (long answers such as event streams: the peer learns of their end).
struct LaneLimits {
  std::size_t workers = 1;
  std::size_t queue = std::numeric_limits<std::size_t>::max();
  bool keep_alive = true;
  // The owner's classifier sends here only requests that show its
  // credential: their connections keep their place (see above) and leave
  // the per-peer count.
  bool trusted = false;
  // The loop reads a request's body whole before a worker sees it. A lane
  // whose handlers never read a body hands its requests over at once, and
  // their bodies are never read.
  bool reads_bodies = true;
};

// The answer to a request refused for want of room: 503 with Retry-After
// and this body, in the owner's form of an error.
struct BusyAnswer {
  std::string content_type = "text/plain; charset=utf-8";
  std::string body = "too many request bodies at once\n";
  int retry_after_secs = 1;
};

struct LoopbackLimits {
  HeadLimits head;
  std::chrono::milliseconds head_time{5000};   // from a head's first byte to its end
  std::chrono::milliseconds idle_time{5000};   // a connection waiting for the first byte of a request
  std::chrono::milliseconds body_time{30000};  // the whole body of a request, from its head's end
  std::chrono::milliseconds io_time{5000};     // one write while a request is served
  // The most the loop takes of one body, as sent (chunk framing included). A
  // longer declared length is not read at all: the request goes to its
  // worker at once, whose handler refuses it.
  std::size_t body_bytes = std::numeric_limits<std::size_t>::max();
  // Strangers still without a whole request; past it the oldest is dropped.
  std::size_t max_waiting = 256;
  // Body bytes the loop holds for strangers' requests still arriving, in
  // all; past it the oldest of those requests is dropped.
  std::size_t stranger_body_bytes = 16 * 1024 * 1024;
  // Bodies of connections served on a trusted lane, from their first byte
  // until their worker is done with them (still arriving, waiting for a
  // worker, or served). A body still arriving that would pass a bound is
  // refused with `busy`; one that came whole makes room instead: the
  // oldest still arriving (of that peer, for the peer's bound) is refused,
  // and it only when none is left. A prompt request therefore finds room
  // while slow ones hold it. A refused connection is read no more and
  // closed when its peer goes, or after some seconds.
  BodyBound trusted_bodies{};
  BusyAnswer busy{};
  // Strangers of one peer address, whatever their state; past it the
  // peer's oldest waiting one is dropped (or the new one, when none waits).
  // Loopback peers all share 127.0.0.1: there the waiting cap is the one
  // that tells strangers from callers.
  std::size_t max_per_peer = 512;
  std::size_t requests_per_connection = 100;
  int backlog = 128;
};

class LoopbackServer final : public httplib::Server {
 public:
  // The lane (an index into the lanes) that serves a request with this
  // head; called on the loop's thread, so it must be quick.
  using Classify = std::function<std::size_t(const RawHead&)>;

  LoopbackServer(LoopbackLimits limits, std::vector<LaneLimits> lanes, Runtime& runtime = Runtime::shared());
  ~LoopbackServer() override;  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void set_classify(Classify classify);  // before start

  // Binds a listening socket on the numeric address (port 0: a free one),
  // close-on-exec, with SO_REUSEADDR only (with SO_REUSEPORT a second copy
  // of the application would share the port instead of moving on). False
  // with errno set when it cannot.
  bool bind_and_listen(const std::string& host, int port);
  int port() const;
  int listener_fd() const;

  // Serves on a thread of its own until stop.
  void start();
  // Closes the listener and every connection that is not being served,
  // then waits for the requests in hand to end. Idempotent.
  void stop();

  // The raw head of the request a handler is serving, on the handler's
  // thread; null outside a handler.
  static const RawHead* current_head();

  struct Stats {
    std::uint64_t accepted = 0;
    std::uint64_t dropped = 0;    // to make room (waiting cap, peer cap, strangers' bodies)
    std::uint64_t timed_out = 0;  // head, body or idle deadline
    std::uint64_t refused = 0;    // heads answered by the loop (4xx, 5xx)
    std::uint64_t busy = 0;       // answered 503: the lane was full, or trusted bodies past their bound
    std::uint64_t served = 0;     // requests handed to a worker
  };
  Stats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmf::util::http
