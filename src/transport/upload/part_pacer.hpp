#pragma once
// How many of a run's part PUTs go at once: as many as the line carries. The
// pacer measures the rate at which the run's part bodies leave (bytes handed
// to the connection, per second that a part was on the wire) and lets a part
// go when the parts in flight, this one with them, would be sent within the
// horizon at that rate. A slow line thus sends a few parts at a time, each
// at a usable share of the line, instead of many that crawl; a fast one is
// held by the part and byte limits alone. One part may always go.
//
//   auto slot = o.pacer.admit(length, stop);   // empty when stopped
//   request.on_progress = [&](const util::http::Progress& p) { slot->on_wire(p.upload_now); };
//   slot->attempt_started(); send(request); slot->attempt_ended();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/http/client.hpp"

namespace pmf::transport::upload {

class PartPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The parts in flight are meant to be sent within this time.
  std::chrono::milliseconds horizon{20000};
  // Bytes of parts in flight allowed while no rate is measured yet.
  std::uint64_t opening_bytes = 64ULL << 20;
  // The rate is taken over the parts' last seconds on the wire, once they
  // were on it for the shorter time.
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds least_measured{1000};
  // An attempt's first bytes, up to this many, fill the socket at once
  // rather than cross the line: they count when the attempt ends, so a run
  // of parts starting together does not read as a fast line.
  std::uint64_t head_bytes = util::http::kUnsentBound;

  // One admitted part, from its admission to its last attempt's end. Its
  // bytes count in flight while it lives.
  class Slot {
   public:
    Slot(PartPacer& pacer, std::uint64_t length) : pacer_(&pacer), length_(length) {}
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();
    // A PUT of the part starts or ends; bytes are measured only between.
    void attempt_started();
    void attempt_ended();
    // The transport's count of body bytes sent in this attempt.
    void on_wire(std::uint64_t sent_now);

   private:
    PartPacer* pacer_;
    std::uint64_t length_;
    std::uint64_t sent_ = 0;
    bool on_wire_ = false;
  };

  // Waits until a part of `length` bytes may go; none when `stop` is
  // requested first.
  std::optional<Slot> admit(std::uint64_t length, std::stop_token stop);

  // Bytes per second of the recent window; 0 while not measured.
  double rate() const;
  std::uint64_t bytes_in_flight() const;

  // Seam for tests of the measure.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t bytes;
    Clock::duration busy;
  };
  // Brings the busy time up to now; under mu_.
  void advance_locked(Clock::time_point at);
  double rate_locked(Clock::time_point at) const;
  bool fits_locked(std::uint64_t length, Clock::time_point at);
  void add_bytes(std::uint64_t n);
  void wire_change(int delta);
  void release(std::uint64_t length);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint32_t in_flight_parts_ = 0;
  std::uint32_t on_wire_ = 0;
  std::atomic<std::uint64_t> bytes_{0};  // sent by every part so far
  Clock::duration busy_{};               // time with a part on the wire so far
  Clock::time_point last_{};             // when busy_ was brought up to date
  std::deque<Mark> marks_;               // a few hundred ms apart, oldest first
};

}  // namespace pmf::transport::upload
