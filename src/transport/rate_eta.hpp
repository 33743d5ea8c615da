#pragma once
// The throttle, byte rate and time-to-go of a transfer run's progress
// messages, shared by the upload and the download emitters. Not
// synchronised: the emitter holds its own lock around it.
//
// The rate is that of the bytes that moved (for an upload the bytes the
// line carried, for a download the bytes written) over the last kWindow,
// once at least kMinSample has passed: a line's bytes are acknowledged in
// bursts (a socket's buffer taken in at once, a file's end), which a short
// sample would read as its speed, and a burst leaves the rate whole once
// the window has passed it. Without new bytes it falls; after kWaitingAfter
// without any movement, or while the run is paused, it reads 0 and the
// time left is unknown: the run is waiting. Movement after a wait or a
// pause starts the window afresh, so the time left is not dragged by the
// time spent idle.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>

namespace pmf::transport {

class RateEta {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinInterval{100};
  static constexpr std::chrono::seconds kMinSample{1};
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::chrono::seconds kWaitingAfter{4};

  explicit RateEta(Clock::time_point start = Clock::now()) : last_activity_(start) { marks_.push_back({start, 0}); }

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
    note_files(now, files);
    if (now - marks_.back().at >= kMarkEvery) marks_.push_back({now, moved});
    // The front stays the newest mark at least a window old, the base of the rate.
    while (marks_.size() > 1 && marks_[1].at <= now - kWindow) marks_.pop_front();
    const Mark& base = marks_.front();
    if (now - base.at >= kMinSample) {
      rate_ = static_cast<double>(moved > base.moved ? moved - base.moved : 0) /
              std::chrono::duration<double>(now - base.at).count();
    }
  }

  // A fresh window from `now`: no rate until the next sample.
  void restart(Clock::time_point now, std::uint64_t moved, std::uint64_t activity, std::uint64_t files) {
    paused_ = false;
    rate_ = 0;
    marks_.assign(1, Mark{now, moved});
    files_seen_ = files;
    ends_ = 0;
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
  // of the bytes left at the rate and the files not started yet at the pace
  // at which files ended lately (the last small files of a folder cost
  // their round trips even though their bytes are few). Files in flight are
  // in the bytes left.
  double eta_seconds(Clock::time_point now, std::uint64_t bytes_left, std::uint64_t files_waiting) const {
    double rate = bytes_per_sec(now);
    if (rate <= 1) return -1.0;
    double eta = static_cast<double>(bytes_left) / rate;
    if (files_waiting == 0) return eta;
    // The ends of the rate's window, n of them n - 1 paces apart. The time
    // since the last end, and ends further back, are left out: files that
    // share a slow line end together, and the wait for the next of them is
    // in the bytes left.
    std::size_t n = 0;
    const std::size_t kept = std::min(ends_, kEndsKept);
    while (n < kept && now - ends_at_[(ends_ - 1 - n) % kEndsKept] <= kWindow) ++n;
    if (n < kLeastEnds) return eta;
    const Clock::time_point oldest = ends_at_[(ends_ - n) % kEndsKept];
    const Clock::time_point newest = ends_at_[(ends_ - 1) % kEndsKept];
    const double span = std::chrono::duration<double>(newest - oldest).count();
    if (span > 0) eta = std::max(eta, span / static_cast<double>(n - 1) * static_cast<double>(files_waiting));
    return eta;
  }

 private:
  static constexpr std::size_t kEndsKept = 64;  // the recent file ends kept
  static constexpr std::size_t kLeastEnds = 3;
  static constexpr std::chrono::milliseconds kMarkEvery{250};
  struct Mark {
    Clock::time_point at;
    std::uint64_t moved;
  };

  // Files that ended since the last message, stamped now.
  void note_files(Clock::time_point now, std::uint64_t files) {
    for (; files_seen_ < files; ++files_seen_) ends_at_[ends_++ % kEndsKept] = now;
    files_seen_ = files;
  }

  std::optional<Clock::time_point> last_message_;
  double rate_ = 0;
  std::deque<Mark> marks_;  // a quarter second apart at least, oldest first
  std::uint64_t files_seen_ = 0;
  std::array<Clock::time_point, kEndsKept> ends_at_{};
  std::size_t ends_ = 0;  // ends noted since the window opened
  Clock::time_point last_activity_;
  std::uint64_t last_activity_count_ = 0;
  bool paused_ = false;
};

}  // namespace pmf::transport
