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

double PartPacer::rate_locked(Clock::time_point at) const {
  if (marks_.empty()) return 0;
  const Mark& base = marks_.front();
  Clock::duration busy = busy_ - base.busy;
  if (on_wire_ > 0 && at > last_) busy += at - last_;
  const std::uint64_t bytes = bytes_.load() - base.bytes;
  if (busy <= Clock::duration::zero() || (busy < least_measured && bytes < least_measured_bytes)) return 0;
  const double secs = std::chrono::duration<double>(busy).count();
  return static_cast<double>(bytes) / secs;
}

bool PartPacer::fits_locked(std::uint64_t length, Clock::time_point at) {
  if (in_flight_parts_ == 0) return true;
  advance_locked(at);
  const double r = rate_locked(at);
  const double allowed =
      r > 0 ? r * std::chrono::duration<double>(horizon).count() : static_cast<double>(opening_bytes);
  return static_cast<double>(in_flight_bytes_ + length) <= allowed;
}

std::optional<PartPacer::Slot> PartPacer::admit(std::uint64_t length, std::stop_token stop) {
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  auto my_turn = [&] { return waiting_.front() == ticket && fits_locked(length, now()); };
  for (;;) {
    if (stop.stop_requested()) {
      std::erase(waiting_, ticket);
      lk.unlock();
      cv_.notify_all();  // the next in line may be at the front now
      return std::nullopt;
    }
    if (my_turn()) {
      waiting_.pop_front();
      in_flight_bytes_ += length;
      ++in_flight_parts_;
      lk.unlock();
      cv_.notify_all();  // the next in line may fit too
      return Slot(*this, length);
    }
    cv_.wait_for(lk, stop, kLookAgain, my_turn);
  }
}

void PartPacer::add_bytes(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

void PartPacer::wire_change(int delta) {
  std::lock_guard lk(mu_);
  advance_locked(now());
  on_wire_ = static_cast<std::uint32_t>(static_cast<int>(on_wire_) + delta);
}

void PartPacer::release(std::uint64_t length) {
  {
    std::lock_guard lk(mu_);
    in_flight_bytes_ -= length;
    --in_flight_parts_;
  }
  cv_.notify_all();
}

double PartPacer::rate() const {
  std::lock_guard lk(mu_);
  return rate_locked(now());
}

std::uint64_t PartPacer::bytes_in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_bytes_;
}

}  // namespace pmf::transport::upload
