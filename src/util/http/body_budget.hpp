#pragma once
// Bytes of request bodies a server holds at once, counted in all and per
// peer address against a bound. The server's loop charges them as they
// arrive; the loop or the worker done with a request gives them back, so
// every call is thread-safe.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pmf::util::http {

// The most bytes of request bodies held at once, in all and of one peer
// address (loopback peers mostly share 127.0.0.1: there the lower of the
// two holds).
struct BodyBound {
  std::size_t all = 32 * 1024 * 1024;
  std::size_t per_peer = 16 * 1024 * 1024;
};

class BodyBudget {
 public:
  explicit BodyBudget(BodyBound bound) : bound_(bound) {}

  void charge(const std::string& peer, std::size_t bytes);
  void give_back(const std::string& peer, std::size_t bytes);

  // Which bound the bytes held now pass, the peer's before the whole.
  enum class Over { none, peer, all };
  Over over(const std::string& peer) const;

 private:
  const BodyBound bound_;
  mutable std::mutex mu_;
  std::size_t all_ = 0;
  std::unordered_map<std::string, std::size_t> peers_;
};

}  // namespace pmf::util::http
