#pragma once
// The throttle, byte rate and time-to-go of a transfer run's progress
// messages, shared by the upload and the download emitters. Not
// synchronised: the emitter holds its own lock around it.
//
// The rate follows the bytes that move (for an upload the bytes on the
// wire, for a download the bytes written), smoothed 0.3 new to 0.7 old at
// each message. Without new bytes it decays; after kWaitingAfter without any
// movement, or while the run is paused, it reads 0 and the time left is
// unknown: the run is waiting. Movement after a wait or a pause starts the
// window afresh, so the time left is not dragged by the time spent idle.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

namespace pmf::transport {

class RateEta {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinInterval{100};
  static constexpr std::chrono::seconds kWaitingAfter{4};

  explicit RateEta(Clock::time_point start = Clock::now())
      : since_(start), window_start_(start), last_activity_(start) {}

  // An unforced message waits until 100 ms after the last one.
  bool throttled(Clock::time_point now, bool force) const {
    return !force && last_message_ && (now < *last_message_ || now - *last_message_ < kMinInterval);
  }

  // No message went out for `d` (or none yet).
  bool quiet_for(Clock::time_point now, Clock::duration d) const {
    return !last_message_ || (now >= *last_message_ && now - *last_message_ >= d);
  }

  // A message goes out at `now`. `moved` is the run's count of bytes moved
  // (it only grows), `activity` anything that changes when the run makes
  // headway (bytes or files counted), `files` the files done.
  //
  // The rate takes the new sample. A sample spans at least the message
  // interval: forced messages close together (many small files ending at
  // once) would otherwise sample a few milliseconds with no bytes and drag
  // the rate, and with it the time left, far off.
  void on_message(Clock::time_point now, std::uint64_t moved, std::uint64_t activity, std::uint64_t files,
                  bool paused) {
    last_message_ = now;
    if (paused) {
      paused_ = true;
      return;
    }
    const bool moved_on = activity != last_activity_count_;
    if (paused_ || (moved_on && waiting(now))) {
      // Back from a pause or a wait: what happened meanwhile says nothing
      // about the speed from here on.
      restart(now, moved, activity, files);
      return;
    }
    if (moved_on) {
      last_activity_ = now;
      last_activity_count_ = activity;
    }
    double dt = now > since_ ? std::chrono::duration<double>(now - since_).count() : 0.0;
    if (dt > 0 && now - since_ >= kMinInterval) {
      double sample = static_cast<double>(moved > moved_at_since_ ? moved - moved_at_since_ : 0) / dt;
      rate_ = rate_ == 0 ? sample : 0.3 * sample + 0.7 * rate_;
      moved_at_since_ = moved;
      since_ = now;
    }
  }

  // A fresh window from `now`: no rate until the next sample.
  void restart(Clock::time_point now, std::uint64_t moved, std::uint64_t activity, std::uint64_t files) {
    paused_ = false;
    rate_ = 0;
    since_ = now;
    moved_at_since_ = moved;
    window_start_ = now;
    files_at_window_ = files;
    last_activity_ = now;
    last_activity_count_ = activity;
  }

  // Nothing moved for kWaitingAfter (the pause is the run's own state).
  bool waiting(Clock::time_point now) const { return !paused_ && now - last_activity_ >= kWaitingAfter; }
  bool paused() const { return paused_; }

  double bytes_per_sec(Clock::time_point now) const {
    if (paused_ || waiting(now) || !std::isfinite(rate_)) return 0.0;
    return rate_;
  }

  // -1 while the rate is too low to tell. Neither the bytes nor the files
  // left go faster than they have been going: the time left is the longer
  // of the bytes left at the rate and the files left at the pace of this
  // window (the last small files of a folder cost their round trips even
  // though their bytes are few).
  double eta_seconds(Clock::time_point now, std::uint64_t bytes_left, std::uint64_t files_done,
                     std::uint64_t files_left) const {
    double rate = bytes_per_sec(now);
    if (rate <= 1) return -1.0;
    double eta = static_cast<double>(bytes_left) / rate;
    double span = now > window_start_ ? std::chrono::duration<double>(now - window_start_).count() : 0.0;
    if (files_left > 0 && files_done > files_at_window_ && span > 0) {
      double per_file = span / static_cast<double>(files_done - files_at_window_);
      eta = std::max(eta, per_file * static_cast<double>(files_left));
    }
    return eta;
  }

 private:
  Clock::time_point since_;
  std::optional<Clock::time_point> last_message_;
  double rate_ = 0;
  std::uint64_t moved_at_since_ = 0;
  Clock::time_point window_start_;
  std::uint64_t files_at_window_ = 0;
  Clock::time_point last_activity_;
  std::uint64_t last_activity_count_ = 0;
  bool paused_ = false;
};

}  // namespace pmf::transport
