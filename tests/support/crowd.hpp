#pragma once
// Hostile local peers of a loopback server, for tests and benchmarks: idle
// connections that never send a byte, slow ones that trickle a request head
// one byte at a time, slow bodies (a whole head, the token in it, then its
// body a byte at a time, or a large part of it at once and then nothing),
// and header floods. A crowd keeps its connections open on a thread of its
// own, opening a new one for each that the server closes, as a process bent
// on holding the server would.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pmf::test {

// A blocking loopback connection to 127.0.0.1 at the port, close-on-exec,
// from the given loopback address (another peer to the server: any of
// 127.0.0.0/8); -1 on failure.
int connect_loopback(int port, const char* from = nullptr);

class Crowd {
 public:
  struct Options {
    int port = 0;
    std::size_t idle = 0;
    std::size_t slow = 0;
    std::size_t bodies = 0;
    // What each slow body's connection sends at once: a whole head that
    // declares a body (with whatever token it carries).
    std::string body_head{};
    // Bytes of each body sent as fast as the server takes them, instead of
    // its trickle: a large body then held there, short of its end.
    std::size_t body_at_once = 0;
    std::chrono::milliseconds trickle{200};  // one byte per slow connection per period
  };
  explicit Crowd(Options o);
  ~Crowd();  // closes every connection
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Connections open now, and how many the crowd has opened in all.
  std::size_t open() const { return open_.load(); }
  std::uint64_t opened() const { return opened_.load(); }

 private:
  void run();
  Options o_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> opened_{0};
  std::thread thread_;
};

struct FloodResult {
  std::uint64_t sent = 0;  // bytes the server took
  int status = 0;          // the answer's status, 0 without one
  bool closed = false;     // the server ended the connection
};

// One connection that sends a request line, then header lines of
// `line_bytes` each until `total_bytes` went out or the server stops
// taking them, reading what the server answers meanwhile.
FloodResult flood_headers(int port, std::uint64_t total_bytes, std::size_t line_bytes = 4096,
                          std::chrono::seconds limit = std::chrono::seconds(60));

// The process's resident set, in bytes (VmRSS).
std::uint64_t resident_bytes();

// The 0..1 quantile of the durations (nearest rank).
std::chrono::microseconds quantile(std::vector<std::chrono::microseconds> d, double q);

// Calls timed while a crowd is on a server are judged by their
// kCrowdQuantile call: within kCrowdFactor times the median of calls timed
// on the same server without the crowd in the same run (a loaded machine
// slows both alike), and never below kCrowdFloor. A crowd that holds the
// server's workers delays every call by one of its limits (seconds); the
// machine's own stalls hit a call here and there.
inline constexpr double kCrowdQuantile = 0.9;
inline constexpr int kCrowdFactor = 25;
inline constexpr std::chrono::milliseconds kCrowdFloor{250};
std::chrono::microseconds crowd_bound(const std::vector<std::chrono::microseconds>& quiet);

}  // namespace pmf::test
