#include "util/http/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/http/server_tasks.hpp"
#include "util/http/status.hpp"

namespace pmf::util::http {

namespace {

using Clock = std::chrono::steady_clock;

// What a closing connection still reads, so that its answer is not lost to
// a reset when the peer's unread bytes arrive after the close.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kBusyHold = std::chrono::seconds(10);
// How long accepting pauses when the process is out of descriptors and no
// waiting connection can make room.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection that goes back to wait for its next request keeps no larger
// buffer than this: a large body's room goes back with it.
constexpr std::size_t kKeptBuffer = 64 * 1024;

thread_local const RawHead* t_current_head = nullptr;

int millis_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    if ((p.revents & events) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
    return r;
  }
}

std::string peer_of(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

void address_of(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ip.clear();
  port = 0;
  if ((local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
             : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
    return;
  ip = peer_of(a);
  if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

std::string loop_answer(int status, std::string_view type, std::string_view body, const std::string& fields = "") {
  return "HTTP/1.1 " + status_text(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "Connection: close\r\n\r\n" +
         std::string(body);
}

std::string plain_answer(int status, const std::string& text) {
  return loop_answer(status, "text/plain; charset=utf-8", text + "\n");
}

}  // namespace

struct LoopbackServer::Impl {
  // A request whose head is in and whose body the loop is still reading.
  struct Pending {
    RawHead head;
    std::size_t head_bytes = 0;
    std::size_t lane = 0;
    std::size_t body_end = 0;  // with a length: where its body ends in the buffer
    std::optional<ChunkedBodyEnd> chunks;
    std::size_t charged = 0;  // of its body budget: the strangers' or the trusted bodies'
    bool trusted = false;     // its connection was served on a trusted lane: the trusted budget
    bool continued = false;   // the loop sent "100 Continue"
  };

  // One accepted connection. Owned by the loop while it waits for a request
  // or drains, by a lane while its request is served.
  struct Conn {
    Impl* owner = nullptr;
    int fd = -1;
    std::string peer;
    std::string buf;          // received and not yet used: the next request's bytes
    std::size_t scanned = 0;  // bytes of buf known to hold no head end
    Clock::time_point deadline;
    bool started = false;  // a byte of the next head has arrived
    bool trusted = false;  // served on a trusted lane once: keeps its place
    bool counted = false;  // in its peer's count
    bool quiet = false;    // told to try again: read no more (hold_refused)
    std::uint32_t served = 0;
    std::size_t drained = 0;
    std::unique_ptr<Pending> pending;

    ~Conn() {
      if (fd < 0) return;
      ::close(fd);
      if (counted) owner->forget_peer(peer);
    }
  };
  using ConnPtr = std::unique_ptr<Conn>;

  // A request handed to a lane: its connection and its head, the whole
  // request in the connection's buffer.
  struct Work {
    ConnPtr conn;
    std::unique_ptr<Pending> request;
    std::string peer;
    std::size_t charged = 0;  // of the trusted bodies' budget, given back once served
  };

  struct Lane {
    LaneLimits limits;
    std::unique_ptr<ServerTasks> tasks;
    std::atomic<std::size_t> inside{0};  // served or waiting to be
  };

  // A socket stream for httplib over what the loop read: the request's head
  // and body are in the buffer, so a worker never waits for the peer's
  // bytes; only its answer goes to the socket.
  class Stream final : public httplib::Stream {
   public:
    Stream(Conn& c, const Pending& p, const LoopbackLimits& l)
        : c_(c), head_left_(p.head_bytes), limits_(l), swallow_continue_(p.continued) {}

    bool is_readable() const override { return !c_.buf.empty(); }
    bool is_writable() const override { return poll_one(c_.fd, POLLOUT, io_ms()) > 0; }

    ssize_t read(char* ptr, size_t size) override {
      if (head_left_ == 0) {
        if (body_taken_ >= limits_.body_bytes) return -1;
        size = std::min(size, limits_.body_bytes - body_taken_);
      }
      if (c_.buf.empty()) return -1;  // what the loop did not read is not for this request
      std::size_t n = std::min(size, c_.buf.size());
      if (head_left_ > 0) n = std::min(n, head_left_);
      std::copy_n(c_.buf.data(), n, ptr);
      c_.buf.erase(0, n);
      if (head_left_ > 0)
        head_left_ -= n;
      else
        body_taken_ += n;
      return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
      // The loop already told the peer to go on; the library's own
      // "100 Continue" would be a second one.
      if (swallow_continue_) {
        swallow_continue_ = false;
        if (std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) return static_cast<ssize_t>(size);
      }
      for (;;) {
        ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (poll_one(c_.fd, POLLOUT, io_ms()) <= 0) return -1;
      }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
    socket_t socket() const override { return c_.fd; }

    std::size_t body_taken() const { return body_taken_; }

   private:
    int io_ms() const { return static_cast<int>(limits_.io_time.count()); }

    Conn& c_;
    std::size_t head_left_;
    const LoopbackLimits& limits_;
    std::size_t body_taken_ = 0;
    bool swallow_continue_;
  };

  Impl(LoopbackServer& s, LoopbackLimits l, std::vector<LaneLimits> lane_limits, Runtime& rt)
      : server(s), limits(std::move(l)), trusted_held(limits.trusted_bodies) {
    for (const auto& ll : lane_limits) {
      auto lane = std::make_unique<Lane>();
      lane->limits = ll;
      lane->tasks = std::make_unique<ServerTasks>(std::max<std::size_t>(1, ll.workers), rt);
      lanes.push_back(std::move(lane));
    }
    if (lanes.empty()) {
      auto lane = std::make_unique<Lane>();
      lane->tasks = std::make_unique<ServerTasks>(1, rt);
      lanes.push_back(std::move(lane));
    }
  }

  // --- peers -------------------------------------------------------------

  std::size_t note_peer(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    return ++peers[peer];
  }
  void forget_peer(const std::string& peer) {
    std::lock_guard lk(peers_mu);
    auto it = peers.find(peer);
    if (it != peers.end() && --it->second == 0) peers.erase(it);
  }

  // --- the loop ----------------------------------------------------------

  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  void unwatch(int fd) { ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); }

  // Every connection of the loop (waiting or draining) has one deadline.
  void set_deadline(Conn& c, Clock::time_point t) {
    deadlines.erase({c.deadline, c.fd});
    c.deadline = t;
    deadlines.emplace(t, c.fd);
  }

  std::list<int>& queue_of(const Conn& c) { return c.trusted ? trusted_order : order; }

  // A connection that waits for its next head: the idle limit runs until
  // its first byte.
  void add_waiting(ConnPtr c) {
    if (c->buf.capacity() > kKeptBuffer) c->buf.shrink_to_fit();
    c->started = !c->buf.empty();
    c->scanned = 0;
    c->pending.reset();
    const int fd = c->fd;
    set_deadline(*c, Clock::now() + (c->started ? limits.head_time : limits.idle_time));
    watch(fd);
    auto& q = queue_of(*c);
    q.push_back(fd);
    waiting.emplace(fd, Waiting{std::move(c), std::prev(q.end())});
    // Bytes of a pipelined request may already hold a whole head.
    if (!waiting.at(fd).conn->buf.empty()) take_bytes(fd, false);
  }

  ConnPtr release_waiting(int fd) {
    auto it = waiting.find(fd);
    ConnPtr c = std::move(it->second.conn);
    queue_of(*c).erase(it->second.pos);
    waiting.erase(it);
    deadlines.erase({c->deadline, fd});
    if (c->pending) give_back(*c, *c->pending);
    unwatch(fd);
    return c;
  }

  void give_back(const Conn& c, Pending& p) {
    if (p.trusted)
      trusted_held.give_back(c.peer, p.charged);
    else
      stranger_body_held -= p.charged;
    p.charged = 0;
  }

  void drop_waiting(int fd) {
    release_waiting(fd);
    ++stats.dropped;
  }

  // The oldest stranger that waits (of that peer, or whose body is still
  // arriving, when asked).
  bool drop_oldest(const std::string* peer, bool with_body = false) {
    for (int fd : order) {
      const Conn& c = *waiting.at(fd).conn;
      if ((peer && c.peer != *peer) || (with_body && !c.pending)) continue;
      drop_waiting(fd);
      return true;
    }
    return false;
  }

  // Out of descriptors: a stranger makes room first, else a connection
  // held after it was told to try again, else a trusted connection that
  // idles between requests.
  bool drop_for_descriptor() {
    if (drop_oldest(nullptr)) return true;
    // A connection told to try again is only held to slow its peer down.
    for (auto it = deadlines.begin(); it != deadlines.end(); ++it) {
      auto d = draining.find(it->second);
      if (d == draining.end() || !d->second->quiet) continue;
      close_draining(it->second);
      return true;
    }
    for (int fd : trusted_order) {
      const Conn& c = *waiting.at(fd).conn;
      if (c.started || c.pending) continue;
      drop_waiting(fd);
      return true;
    }
    return false;
  }

  // Answers from the loop (best effort: a short text in one send), then
  // lets the peer read it before the close.
  void refuse(ConnPtr c, int status, const std::string& text) {
    const std::string answer = plain_answer(status, text);
    send_now(*c, answer);
    drain(std::move(c));
  }

  static void send_now(const Conn& c, std::string_view bytes) {
    ssize_t r;
    do {
      r = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
  }

  void drain(ConnPtr c) {
    // What it held goes now, not when the peer is done reading.
    std::string().swap(c->buf);
    c->pending.reset();
    ::shutdown(c->fd, SHUT_WR);
    c->drained = 0;
    const int fd = c->fd;
    c->deadline = Clock::now() + kDrainTime;
    deadlines.emplace(c->deadline, fd);
    watch(fd);
    draining.emplace(fd, std::move(c));
  }

  // A connection told to try again is read no more and closed once its
  // peer goes, or after kBusyHold: a holder that ignores the answer waits
  // that long instead of coming back at once, and what it still sends
  // stays in the kernel.
  void hold_refused(ConnPtr c) {
    std::string().swap(c->buf);
    c->pending.reset();
    c->quiet = true;
    const int fd = c->fd;
    c->deadline = Clock::now() + kBusyHold;
    deadlines.emplace(c->deadline, fd);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    draining.emplace(fd, std::move(c));
  }

  void close_draining(int fd) {
    auto it = draining.find(fd);
    deadlines.erase({it->second->deadline, fd});
    unwatch(fd);
    draining.erase(it);
  }

  void on_drain_readable(int fd) {
    auto& c = draining.at(fd);
    if (c->quiet) return close_draining(fd);  // its peer went
    char sink[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        c->drained += static_cast<std::size_t>(n);
        if (c->drained < kDrainBytes) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      break;
    }
    close_draining(fd);
  }

  void accept_all() {
    for (;;) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (drop_for_descriptor()) continue;
          pause_accepting();
        }
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->owner = this;
      c->fd = fd;
      c->peer = peer_of(a);
      ++stats.accepted;
      if (order.size() >= limits.max_waiting) drop_oldest(nullptr);
      c->counted = true;
      if (note_peer(c->peer) > limits.max_per_peer && !drop_oldest(&c->peer)) {
        ++stats.dropped;
        continue;  // nothing of that peer waits: the new one goes
      }
      add_waiting(std::move(c));
    }
  }

  void pause_accepting() {
    unwatch(listener);
    accept_paused_until = Clock::now() + kAcceptPause;
  }

  // Reads what the socket holds into the connection's buffer: a whole head
  // is placed, a whole request goes to its lane.
  void take_bytes(int fd, bool read_socket) {
    if (waiting.at(fd).conn->pending) return take_body(fd, read_socket);
    Conn& c = *waiting.at(fd).conn;
    char tmp[kReadChunk];
    for (;;) {
      if (auto end = find_head_end(c.buf, c.scanned)) return place(fd, *end, read_socket);
      c.scanned = c.buf.size();
      if (auto r = incomplete_head_refusal(c.buf, limits.head)) {
        ++stats.refused;
        return refuse(release_waiting(fd), r->status, r->reason);
      }
      if (!read_socket) return;
      const std::size_t room = limits.head.head_bytes + 1 - std::min(c.buf.size(), limits.head.head_bytes);
      ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, room), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return (void)release_waiting(fd);  // closed by the peer, or failed
      if (!c.started) {
        c.started = true;
        set_deadline(c, Clock::now() + limits.head_time);
      }
      c.buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // A whole head: refused, or given its lane; then its body is read.
  void place(int fd, std::size_t head_end, bool read_socket) {
    Conn& c = *waiting.at(fd).conn;
    auto parsed = parse_raw_head(std::string_view(c.buf).substr(0, head_end), limits.head);
    if (auto* r = std::get_if<HeadRefusal>(&parsed)) {
      ++stats.refused;
      return refuse(release_waiting(fd), r->status, r->reason);
    }
    auto p = std::make_unique<Pending>();
    p->head = std::move(std::get<RawHead>(parsed));
    p->head_bytes = head_end;
    try {
      if (classify) p->lane = std::min(classify(p->head), lanes.size() - 1);
    } catch (...) {
      ++stats.refused;
      return refuse(release_waiting(fd), 500, "the request could not be placed");
    }
    const LaneLimits& lane = lanes[p->lane]->limits;
    if (lane.trusted && !c.trusted) trust(fd);
    p->trusted = c.trusted;
    const bool body = p->head.chunked || p->head.content_length.value_or(0) > 0;
    // A body over the cap is left unread: its handler refuses it.
    const bool read_body =
        body && lane.reads_bodies && (p->head.chunked || *p->head.content_length <= limits.body_bytes);
    if (read_body) {
      if (p->head.chunked)
        p->chunks.emplace();
      else
        p->body_end = head_end + static_cast<std::size_t>(*p->head.content_length);
      if (p->head.expects_continue && c.buf.size() == head_end) {
        send_now(c, "HTTP/1.1 100 Continue\r\n\r\n");
        p->continued = true;
      }
      set_deadline(c, Clock::now() + limits.body_time);
    }
    c.pending = std::move(p);
    if (!read_body) return hand_over(fd);
    take_body(fd, read_socket);
  }

  void trust(int fd) {
    Waiting& w = waiting.at(fd);
    Conn& c = *w.conn;
    order.erase(w.pos);
    c.trusted = true;
    trusted_order.push_back(fd);
    w.pos = std::prev(trusted_order.end());
    if (c.counted) {
      forget_peer(c.peer);
      c.counted = false;
    }
  }

  // Whether the buffer holds the pending request's whole body (or as much
  // of a chunked one as the loop takes).
  bool body_in(Conn& c) const {
    const Pending& p = *c.pending;
    if (!p.chunks) return c.buf.size() >= p.body_end;
    const std::string_view body = std::string_view(c.buf).substr(p.head_bytes);
    return c.pending->chunks->feed(body) || body.size() >= limits.body_bytes;
  }

  // What a stranger's body holds of the buffers counts against the
  // strangers' budget; past it the oldest of their bodies goes. False when
  // that was this one.
  bool charge(int fd) {
    Conn& c = *waiting.at(fd).conn;
    Pending& p = *c.pending;
    const std::size_t held = c.buf.size() - p.head_bytes;
    if (p.trusted) return charge_trusted(fd, held);
    stranger_body_held += held - p.charged;
    p.charged = held;
    while (stranger_body_held > limits.stranger_body_bytes && drop_oldest(nullptr, true)) {
    }
    return waiting.count(fd) > 0;
  }

  // What a trusted request's body holds counts against the trusted bodies'
  // bounds. A body still arriving that passes one is refused: a holder that
  // sends slowly pays for it, not the process nor the bodies before it. A
  // body that came whole makes room instead: the oldest body still arriving
  // (of this peer, when it is the peer's bound) is refused, and this one
  // only when none is left. False when this one was refused.
  bool charge_trusted(int fd, std::size_t held, bool whole = false) {
    Pending& p = *waiting.at(fd).conn->pending;
    const std::string peer = waiting.at(fd).conn->peer;
    trusted_held.charge(peer, held - p.charged);
    p.charged = held;
    for (auto over = trusted_held.over(peer); over != BodyBudget::Over::none && waiting.count(fd);
         over = trusted_held.over(peer)) {
      const int oldest = whole ? oldest_trusted_body(over == BodyBudget::Over::peer ? &peer : nullptr, fd) : -1;
      refuse_busy(release_waiting(oldest < 0 ? fd : oldest));
    }
    return waiting.count(fd) > 0;
  }

  int oldest_trusted_body(const std::string* peer, int except) const {
    for (int fd : trusted_order) {
      if (fd == except) continue;
      const Conn& c = *waiting.at(fd).conn;
      if (c.pending && c.pending->trusted && c.pending->charged > 0 && (!peer || c.peer == *peer)) return fd;
    }
    return -1;
  }

  void refuse_busy(ConnPtr c) {
    ++stats.busy;
    const BusyAnswer& b = limits.busy;
    send_now(*c,
             loop_answer(503, b.content_type, b.body, "Retry-After: " + std::to_string(b.retry_after_secs) + "\r\n"));
    hold_refused(std::move(c));
  }

  void take_body(int fd, bool read_socket) {
    char tmp[kReadChunk];
    for (;;) {
      Conn& c = *waiting.at(fd).conn;
      Pending& p = *c.pending;
      if (body_in(c)) return hand_over(fd);
      if (!charge(fd) || !read_socket) return;
      const std::size_t want = p.chunks ? limits.body_bytes - (c.buf.size() - p.head_bytes) : p.body_end - c.buf.size();
      ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, want), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return (void)release_waiting(fd);  // closed by the peer, or failed
      c.buf.append(tmp, static_cast<std::size_t>(n));
    }
  }

  void hand_over(int fd) {
    Pending& p = *waiting.at(fd).conn->pending;
    // A trusted body stays charged until its worker is done with it.
    if (p.trusted && !charge_trusted(fd, waiting.at(fd).conn->buf.size() - p.head_bytes, true)) return;
    const std::size_t charged = p.trusted ? std::exchange(p.charged, 0) : 0;
    ConnPtr c = release_waiting(fd);
    Lane& lane = *lanes[c->pending->lane];
    if (lane.inside.load() >= lane.limits.workers + std::min(lane.limits.queue, SIZE_MAX - lane.limits.workers)) {
      trusted_held.give_back(c->peer, charged);
      ++stats.busy;
      return refuse(std::move(c), 503, "too many requests at once");
    }
    ++lane.inside;
    ++stats.served;
    auto work = std::make_shared<Work>();
    work->request = std::move(c->pending);
    work->peer = c->peer;
    work->charged = charged;
    work->conn = std::move(c);
    lane.tasks->enqueue([this, work, &lane] {
      if (!stopping) serve(*work, lane.limits.keep_alive);
      work->conn.reset();
      trusted_held.give_back(work->peer, work->charged);
      --lane.inside;
    });
  }

  void expire(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const int fd = deadlines.begin()->second;
      if (!waiting.count(fd)) {
        close_draining(fd);
        continue;
      }
      ++stats.timed_out;
      ConnPtr gone = release_waiting(fd);
      // A request begun and not ended in time is told so; an idle
      // connection is closed without a word, as keep-alive ends.
      if (gone->pending)
        refuse(std::move(gone), 408, "the request body took too long");
      else if (gone->started)
        refuse(std::move(gone), 408, "the request head took too long");
    }
  }

  Clock::time_point next_deadline(Clock::time_point now) const {
    Clock::time_point next = now + std::chrono::seconds(1);
    if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
    if (accept_paused_until) next = std::min(next, *accept_paused_until);
    return next;
  }

  void take_returned() {
    std::uint64_t n;
    while (::read(wake, &n, sizeof n) < 0 && errno == EINTR) {
    }
    std::vector<std::pair<ConnPtr, bool>> back;
    {
      std::lock_guard lk(returned_mu);
      back.swap(returned);
    }
    for (auto& [c, keep] : back) {
      if (keep)
        add_waiting(std::move(c));
      else
        drain(std::move(c));
    }
  }

  void run_loop() {
    epoll_event events[64];
    while (!stopping) {
      const auto now = Clock::now();
      const int n = ::epoll_wait(epoll, events, 64, millis_until(next_deadline(now), now));
      for (int i = 0; i < n && !stopping; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener)
          accept_all();
        else if (fd == wake)
          take_returned();
        else if (waiting.count(fd))
          take_bytes(fd, true);
        else if (draining.count(fd))
          on_drain_readable(fd);
      }
      const auto after = Clock::now();
      if (accept_paused_until && after >= *accept_paused_until) {
        accept_paused_until.reset();
        watch(listener);
      }
      expire(after);
    }
    waiting.clear();
    order.clear();
    trusted_order.clear();
    draining.clear();
    deadlines.clear();
    std::lock_guard lk(returned_mu);
    returned.clear();
  }

  // --- a worker ----------------------------------------------------------

  void serve(Work& w, bool keep_alive) {
    Conn& c = *w.conn;
    const RawHead& h = w.request->head;
    const bool last = !keep_alive || c.served + 1 >= limits.requests_per_connection || h.wants_close || h.chunked;
    Stream strm(c, *w.request, limits);
    bool closed = false;
    t_current_head = &h;
    bool ok = false;
    try {
      ok = server.process_request(strm, last, closed, nullptr);
    } catch (...) {
      ok = false;  // httplib turns handler failures into 500; anything else ends the connection
    }
    t_current_head = nullptr;
    ++c.served;
    const bool body_read = h.chunked ? false : strm.body_taken() == h.content_length.value_or(0);
    if (ok && !closed && !last && body_read) return hand_back(std::move(w.conn), true);
    // Unread body bytes may still be on their way: let the peer read the
    // answer before the close.
    if (!body_read || !c.buf.empty()) return hand_back(std::move(w.conn), false);
    w.conn.reset();
  }

  void hand_back(ConnPtr c, bool keep) {
    {
      std::lock_guard lk(returned_mu);
      if (stopping) return;  // c closes here
      returned.emplace_back(std::move(c), keep);
    }
    std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  struct Waiting {
    ConnPtr conn;
    std::list<int>::iterator pos;
  };

  LoopbackServer& server;
  LoopbackLimits limits;
  Classify classify;
  std::vector<std::unique_ptr<Lane>> lanes;
  int listener = -1;
  int bound_port = 0;
  int epoll = -1;
  int wake = -1;
  std::thread loop;
  std::atomic<bool> stopping{false};
  bool started = false;

  // Owned by the loop's thread.
  std::unordered_map<int, Waiting> waiting;
  std::list<int> order;          // waiting strangers, oldest first
  std::list<int> trusted_order;  // waiting trusted connections, oldest first
  std::unordered_map<int, ConnPtr> draining;
  std::set<std::pair<Clock::time_point, int>> deadlines;  // of every waiting and draining connection
  std::size_t stranger_body_held = 0;
  BodyBudget trusted_held;  // the loop charges, workers give back too
  std::optional<Clock::time_point> accept_paused_until;

  std::mutex returned_mu;
  std::vector<std::pair<ConnPtr, bool>> returned;  // from workers: keep alive, or drain and close

  std::mutex peers_mu;
  std::unordered_map<std::string, std::size_t> peers;

  struct Counters {
    std::atomic<std::uint64_t> accepted{0}, dropped{0}, timed_out{0}, refused{0}, busy{0}, served{0};
  } stats;
};

LoopbackServer::LoopbackServer(LoopbackLimits limits, std::vector<LaneLimits> lanes, Runtime& runtime)
    : impl_(std::make_unique<Impl>(*this, limits, std::move(lanes), runtime)) {}

LoopbackServer::~LoopbackServer() {
  stop();
  if (impl_->listener >= 0) ::close(impl_->listener);
}

void LoopbackServer::set_classify(Classify classify) { impl_->classify = std::move(classify); }

bool LoopbackServer::bind_and_listen(const std::string& host, int port) {
  sockaddr_storage a{};
  socklen_t len = 0;
  int family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    family = AF_INET6;
    len = sizeof v6;
  } else {
    errno = EINVAL;
    return false;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, impl_->limits.backlog) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  std::string ip;
  address_of(fd, true, ip, impl_->bound_port);
  if (impl_->listener >= 0) ::close(impl_->listener);
  impl_->listener = fd;
  return true;
}

int LoopbackServer::port() const { return impl_->bound_port; }
int LoopbackServer::listener_fd() const { return impl_->listener; }

void LoopbackServer::start() {
  Impl& s = *impl_;
  if (s.started || s.listener < 0) return;
  s.started = true;
  s.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.watch(s.listener);
  s.watch(s.wake);
  // The library ends streamed answers once this reads invalid.
  svr_sock_ = s.listener;
  s.loop = std::thread([&s] { s.run_loop(); });
}

void LoopbackServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.returned_mu);
    if (s.stopping.exchange(true)) return;
  }
  svr_sock_ = INVALID_SOCKET;
  if (s.started) {
    std::uint64_t one = 1;
    while (::write(s.wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    s.loop.join();
  }
  if (s.listener >= 0) {
    ::close(s.listener);
    s.listener = -1;
  }
  for (auto& lane : s.lanes) lane->tasks->shutdown();
  if (s.epoll >= 0) ::close(s.epoll);
  if (s.wake >= 0) ::close(s.wake);
  s.epoll = s.wake = -1;
}

const RawHead* LoopbackServer::current_head() { return t_current_head; }

LoopbackServer::Stats LoopbackServer::stats() const {
  const auto& c = impl_->stats;
  return Stats{c.accepted.load(), c.dropped.load(), c.timed_out.load(),
               c.refused.load(),  c.busy.load(),    c.served.load()};
}

}  // namespace pmf::util::http
