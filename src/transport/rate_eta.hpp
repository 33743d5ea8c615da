#pragma once
// The throttle, byte rate and time-to-go of a transfer run's progress
// messages, shared by the upload and the download emitters. Not
// synchronised: the emitter holds its own lock around it.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace pmf::transport {

class RateEta {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinInterval{100};

  explicit RateEta(Clock::time_point start = Clock::now()) : since_(start) {}

  // An unforced message waits until 100 ms after the last one.
  bool throttled(Clock::time_point now, bool force) const {
    return !force && last_message_ && (now < *last_message_ || now - *last_message_ < kMinInterval);
  }

  // A message goes out at `now` with `done` bytes: the rate takes the new
  // sample, smoothed 0.3 new to 0.7 old. A sample spans at least the message
  // interval: forced messages close together (many small files ending at
  // once) would otherwise sample a few milliseconds with no bytes and drag
  // the rate, and with it the time left, far off.
  void on_message(Clock::time_point now, std::uint64_t done) {
    double dt = now > since_ ? std::chrono::duration<double>(now - since_).count() : 0.0;
    if (dt > 0 && now - since_ >= kMinInterval) {
      double sample = static_cast<double>(done > bytes_at_since_ ? done - bytes_at_since_ : 0) / dt;
      rate_ = rate_ == 0 ? sample : 0.3 * sample + 0.7 * rate_;
      bytes_at_since_ = done;
      since_ = now;
    }
    last_message_ = now;
  }

  double bytes_per_sec() const { return std::isfinite(rate_) ? rate_ : 0.0; }
  // -1 while the rate is too low to tell.
  double eta_seconds(std::uint64_t done, std::uint64_t total) const {
    return rate_ > 1 ? static_cast<double>(total > done ? total - done : 0) / rate_ : -1.0;
  }

 private:
  Clock::time_point since_;
  std::optional<Clock::time_point> last_message_;
  double rate_ = 0;
  std::uint64_t bytes_at_since_ = 0;
};

}  // namespace pmf::transport
