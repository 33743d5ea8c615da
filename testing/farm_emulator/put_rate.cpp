// Storage PUT bodies read at a set rate, as a slow uplink delivers them: no
// faster than the per-connection rate for each body, and no faster than the
// shared rate for all bodies together. Reads wait; nothing is cut.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "farm.hpp"

namespace farm_emu {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that was idle may take this much of its rate at once (as a
// line's buffers do), no more.
constexpr auto kSlack = std::chrono::milliseconds(20);

Clock::duration time_for(std::size_t bytes, double per_sec) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / per_sec));
}

double rate_member(const json& b, const char* name) {
  if (!b.contains(name) || b[name].is_null()) return 0;
  if (!b[name].is_number() || b[name].get<double>() < 0)
    throw Farm::BadRequest(std::string(name) + " must be a number of bytes per second, 0 for no limit");
  return b[name].get<double>();
}

}  // namespace

bool Farm::read_paced_body(const httplib::ContentReader& reader, std::string& body) {
  Clock::time_point own_next{};
  // How late this reader woke from its last wait: the machine's delay, not
  // an idle line's, so the line does not forfeit it.
  Clock::duration overslept{};
  {
    std::lock_guard lk(pace_mu_);
    ++pace_.reading;
    pace_.peak_reading = std::max(pace_.peak_reading, pace_.reading);
  }
  bool whole = reader([&](const char* data, std::size_t n) {
    body.append(data, n);
    std::unique_lock lk(pace_mu_);
    pace_.bytes += n;
    const auto now = Clock::now();
    const auto idle_from = now - kSlack - overslept;
    auto due = now;
    if (pace_.per_connection > 0) {
      own_next = std::max(own_next, idle_from) + time_for(n, pace_.per_connection);
      due = std::max(due, own_next);
    }
    if (pace_.shared > 0) {
      pace_.shared_next = std::max(pace_.shared_next, idle_from) + time_for(n, pace_.shared);
      due = std::max(due, pace_.shared_next);
    }
    // The next read waits until these bytes are due; the peer's writes
    // back up meanwhile.
    pace_cv_.wait_until(lk, due, [&] { return stopping_.load(); });
    overslept = std::max(Clock::duration::zero(), Clock::now() - due);
    return !stopping_.load();
  });
  std::lock_guard lk(pace_mu_);
  --pace_.reading;
  return whole;
}

// On loopback a connection's segments are 64 KiB and its buffers grow to
// megabytes at once: a client would hand a whole small body to its socket
// in a moment and then see nothing move while it is read. A line's segments
// (1460 bytes) and a small receive buffer keep what waits in the sockets
// to what a line holds: a line acknowledges the bytes it carried, while
// each connection's receive buffer here acknowledges bytes that the pacing
// has yet to read (tens of connections of 64 KiB buffers held megabytes).
// Taken by connections accepted after the change.
void Farm::line_buffers(bool line) {
  if (s3_listen_fd_ < 0) return;
  int mss = line ? 1460 : 0;  // 0: no clamp
  ::setsockopt(s3_listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  int rcvbuf = line ? 4 * 1024 : 128 * 1024;
  ::setsockopt(s3_listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

void Farm::put_rate_reset() {
  std::lock_guard lk(pace_mu_);
  if (pace_.per_connection > 0 || pace_.shared > 0) line_buffers(false);
  pace_ = PutPace{};
}

void Farm::register_put_rate_routes() {
  auto settings = [this] {
    return json{{"per_connection_bytes_per_sec", pace_.per_connection},
                {"shared_bytes_per_sec", pace_.shared},
                {"reading", pace_.reading},
                {"storing", pace_.storing},
                {"peak_reading", pace_.peak_reading},
                {"bytes_read", pace_.bytes}};
  };
  route(control_routes_, "POST", "/storage/put-rate", [this, settings](Call& c) {
    json b = body_json(c);
    double per_connection = rate_member(b, "per_connection_bytes_per_sec");
    double shared = rate_member(b, "shared_bytes_per_sec");
    std::lock_guard lk(pace_mu_);
    const bool was = pace_.per_connection > 0 || pace_.shared > 0, is = per_connection > 0 || shared > 0;
    if (was != is) line_buffers(is);
    pace_.per_connection = per_connection;
    pace_.shared = shared;
    // The peak and the count start again with the new rates; bodies being
    // read now still count.
    pace_.peak_reading = pace_.reading;
    pace_.bytes = 0;
    send_json(c.res, 200, settings());
  });
  route(control_routes_, "GET", "/storage/put-rate", [this, settings](Call& c) {
    std::lock_guard lk(pace_mu_);
    send_json(c.res, 200, settings());
  });
}

}  // namespace farm_emu
