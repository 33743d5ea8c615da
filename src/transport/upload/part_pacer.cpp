#include "transport/upload/part_pacer.hpp"

#include <algorithm>
#include <utility>

namespace pmf::transport::upload {
namespace {

constexpr auto kMarkEvery = std::chrono::milliseconds(250);
// A waiting body looks again this often, as the measure moves on.
constexpr auto kLookAgain = std::chrono::milliseconds(250);

}  // namespace

PartPacer::Slot::Slot(Slot&& o) noexcept
    : pacer_(std::exchange(o.pacer_, nullptr)), length_(o.length_), carried_(o.carried_), on_wire_(o.on_wire_) {
  o.on_wire_ = false;
}

PartPacer::Slot::~Slot() {
  if (!pacer_) return;
  attempt_ended();
  pacer_->release(length_);
}

void PartPacer::Slot::attempt_started() {
  if (!pacer_ || on_wire_) return;
  carried_ = 0;
  on_wire_ = true;
  pacer_->wire_change(+1);
}

void PartPacer::Slot::attempt_ended() {
  if (!pacer_ || !on_wire_) return;
  on_wire_ = false;
  pacer_->wire_change(-1);
}

void PartPacer::Slot::on_wire(std::uint64_t carried_now) {
  if (!pacer_ || !on_wire_) return;
  // A body sent again from its start (a dead pooled connection) uses the
  // line again: its bytes count again.
  if (carried_now < carried_) carried_ = 0;
  pacer_->add_bytes(carried_now - carried_);
  carried_ = carried_now;
}

void PartPacer::advance_locked(Clock::time_point at) {
  // A part went on the wire at an earlier call, which set last_.
  if (on_wire_ > 0 && at > last_) busy_ += at - last_;
  if (on_wire_ == 0 || at > last_) last_ = at;
  if (marks_.empty() || at - marks_.back().at >= kMarkEvery) marks_.push_back({at, bytes_.load(), busy_});
  // The front stays the newest mark at least a window old, the base of the
  // measure.
  while (marks_.size() > 1 && marks_[1].at <= at - window) marks_.pop_front();
}

PartPacer::Clock::duration PartPacer::busy_since_locked(const Mark& from, Clock::time_point at) const {
  Clock::duration busy = busy_ - from.busy;
  if (on_wire_ > 0 && at > last_) busy += at - last_;
  return busy;
}

double PartPacer::rate_since_locked(const Mark& from, Clock::time_point at) const {
  const Clock::duration busy = busy_since_locked(from, at);
  const std::uint64_t bytes = bytes_.load() - from.bytes;
  if (busy <= Clock::duration::zero() || (busy < least_measured && bytes < least_measured_bytes)) return 0;
  const double secs = std::chrono::duration<double>(busy).count();
  return static_cast<double>(bytes) / secs;
}

double PartPacer::rate_locked(Clock::time_point at) const {
  if (marks_.empty()) return 0;
  return rate_since_locked(marks_.front(), at);
}

bool PartPacer::fits_locked(std::uint64_t length, Body body, Clock::time_point at) {
  if (in_flight_parts_ == 0) return true;
  advance_locked(at);
  const double r = rate_locked(at);
  if (r <= 0) return body == Body::file && in_flight_bytes_ + length <= opening_bytes;
  const double allowed = r * std::chrono::duration<double>(horizon).count();
  if (static_cast<double>(in_flight_bytes_ + length) <= allowed) return true;
  return beyond_horizon_locked(length, allowed, r, at);
}

bool PartPacer::beyond_horizon_locked(std::uint64_t length, double allowed, double rate, Clock::time_point at) {
  judge_probe_locked(at);
  if (in_flight_parts_ < proven_) return true;
  // A small body shows nothing of what another connection carries.
  if (probe_ || no_more_ || in_flight_parts_ > proven_ || static_cast<double>(length) <= allowed) return false;
  if (busy_since_locked(changed_, at) < alone_before_more) return false;
  probe_ = Probe{in_flight_parts_, proven_rate_ > 0 ? proven_rate_ : rate, Mark{at, bytes_.load(), busy_}};
  return true;
}

void PartPacer::judge_probe_locked(Clock::time_point at) {
  if (!probe_) return;
  // A body ended before the rise showed: the bodies at once are not those
  // the probe measures.
  if (in_flight_parts_ <= probe_->before) {
    probe_.reset();
    return;
  }
  const double since = rate_since_locked(probe_->from, at);
  if (since <= 0) return;
  // Half of what one more connection adds when each is held to its share.
  const double n = probe_->before;
  if (since >= probe_->rate * (n + 0.5) / n) {
    proven_ = probe_->before + 1;
    proven_rate_ = since;
    probe_.reset();
    return;
  }
  // No rise over a whole window: the line carries no more; the body stays.
  if (at - probe_->from.at >= window) {
    probe_.reset();
    no_more_ = true;
  }
}

std::optional<PartPacer::Slot> PartPacer::admit(std::uint64_t length, std::stop_token stop, Body body) {
  std::unique_lock lk(mu_);
  Waiter me;
  waiting_.push_back(&me);
  for (;;) {
    const bool front = waiting_.front() == &me;
    if (stop.stop_requested()) {
      std::erase(waiting_, &me);
      if (front) call_front_locked();
      return std::nullopt;
    }
    if (front && fits_locked(length, body, now())) {
      waiting_.pop_front();
      const auto at = now();
      advance_locked(at);
      in_flight_bytes_ += length;
      ++in_flight_parts_;
      changed_ = Mark{at, bytes_.load(), busy_};
      call_front_locked();  // the next in line may fit too
      return Slot(*this, length);
    }
    if (me.called) ++idle_wakes_;
    me.called = false;
    // The front looks again as the measure moves on; the others wait until
    // they are at the front.
    if (front)
      me.cv.wait_for(lk, stop, kLookAgain, [&] { return me.called; });
    else
      me.cv.wait(lk, stop, [&] { return me.called; });
  }
}

void PartPacer::call_front_locked() {
  if (waiting_.empty()) return;
  waiting_.front()->called = true;
  waiting_.front()->cv.notify_one();
}

void PartPacer::add_bytes(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

void PartPacer::wire_change(int delta) {
  std::lock_guard lk(mu_);
  advance_locked(now());
  on_wire_ = static_cast<std::uint32_t>(static_cast<int>(on_wire_) + delta);
}

void PartPacer::release(std::uint64_t length) {
  std::lock_guard lk(mu_);
  const auto at = now();
  advance_locked(at);
  in_flight_bytes_ -= length;
  --in_flight_parts_;
  changed_ = Mark{at, bytes_.load(), busy_};
  call_front_locked();
}

double PartPacer::rate() const {
  std::lock_guard lk(mu_);
  return rate_locked(now());
}

std::uint64_t PartPacer::bytes_in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_bytes_;
}

std::uint64_t PartPacer::idle_wakes() const {
  std::lock_guard lk(mu_);
  return idle_wakes_;
}

}  // namespace pmf::transport::upload
