#pragma once
// How many of a run's storage PUTs go at once, parts and single-PUT files
// alike: as many as the line carries. The pacer measures the rate at which
// the line carries the run's bodies (bytes the peer acknowledged, per second
// that a body was on the wire) and lets a body go when the bodies in flight,
// this one with them, would be carried within the horizon at that rate. A
// slow line thus carries a few bodies at a time, each at a usable share of
// it, instead of many that crawl; a fast or far one is held by the part,
// file and byte limits alone. One body may always go; until the line is
// measured, only the opening bytes go. Bodies are let go in the order they
// asked, so a large part is not passed over for ever by small files that
// fit; only the body at the front of the line is woken to look.
//
// A body larger than what the line carries within the horizon would go
// alone for ever, and a rate measured with one body may be that
// connection's, not the line's (a long path, a loaded storage front). Such
// bodies go as many at once as the line was shown to carry more with, and
// one more once those went a while on their own: the rate since it went
// says whether it carried more. Where it did not, no other tries, so a line
// that one connection fills goes back to one body (a kill loses about it).
//
//   auto slot = o.pacer.admit(length, stop);   // empty when stopped
//   request.on_progress = [&](const util::http::Progress& p) { slot->on_wire(p.upload_carried); };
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

namespace pmf::transport::upload {

class PartPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The bodies in flight are meant to be carried within this time: long
  // enough that the line never waits for a body's request or answer, short
  // enough that a slow line carries a few at once (a kill loses them).
  std::chrono::milliseconds horizon{6000};
  // Bytes of whole files in flight allowed while no rate is measured yet,
  // beyond the one body that may always go: small files do not wait for the
  // measure, and any line carries this much within the horizon. A file's
  // parts do wait: a part refused for good stops the rest of its file.
  std::uint64_t opening_bytes = 256ULL << 10;
  // The rate is taken over the bodies' last seconds on the wire, once they
  // were on it for the shorter time, or carried the given bytes (a fast
  // line shows itself in a moment).
  std::chrono::milliseconds window{5000};
  std::chrono::milliseconds least_measured{1000};
  std::uint64_t least_measured_bytes = 8ULL << 20;
  // Bodies beyond the horizon go on their own this long (time on the wire)
  // before one more tries whether the line carries more.
  std::chrono::milliseconds alone_before_more{2000};

  // One admitted body, from its admission to its last attempt's end. Its
  // bytes count in flight while it lives.
  class Slot {
   public:
    Slot(PartPacer& pacer, std::uint64_t length) : pacer_(&pacer), length_(length) {}
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();
    // A PUT of the body starts or ends; bytes are measured only between.
    void attempt_started();
    void attempt_ended();
    // The transport's count of this attempt's body bytes the line carried.
    void on_wire(std::uint64_t carried_now);

   private:
    PartPacer* pacer_;
    std::uint64_t length_;
    std::uint64_t carried_ = 0;
    bool on_wire_ = false;
  };

  // Waits until a body of `length` bytes may go, a whole file's or a part's;
  // none when `stop` is requested first.
  enum class Body { part, file };
  std::optional<Slot> admit(std::uint64_t length, std::stop_token stop, Body body = Body::part);

  // Bytes per second of the recent window; 0 while not measured.
  double rate() const;
  std::uint64_t bytes_in_flight() const;
  // Times a waiting body was woken and could not go yet.
  std::uint64_t idle_wakes() const;

  // Seam for tests of the measure.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t bytes;
    Clock::duration busy;
  };
  struct Waiter {
    std::condition_variable_any cv;
    bool called = false;
  };
  // One more body beyond the horizon than were shown to carry more.
  struct Probe {
    std::uint32_t before;  // bodies in flight when it went
    double rate;           // the rate they were measured at
    Mark from;
  };
  // Brings the busy time up to now; under mu_.
  void advance_locked(Clock::time_point at);
  double rate_locked(Clock::time_point at) const;
  bool fits_locked(std::uint64_t length, Body body, Clock::time_point at);
  bool beyond_horizon_locked(std::uint64_t length, double allowed, double rate, Clock::time_point at);
  void judge_probe_locked(Clock::time_point at);
  Clock::duration busy_since_locked(const Mark& from, Clock::time_point at) const;
  // Bytes per second since the mark; 0 while too little is measured.
  double rate_since_locked(const Mark& from, Clock::time_point at) const;
  // Tells the body at the front of the line to look again.
  void call_front_locked();
  void add_bytes(std::uint64_t n);
  void wire_change(int delta);
  void release(std::uint64_t length);

  mutable std::mutex mu_;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint32_t in_flight_parts_ = 0;
  std::uint32_t on_wire_ = 0;
  std::atomic<std::uint64_t> bytes_{0};  // carried for every body so far
  Clock::duration busy_{};               // time with a body on the wire so far
  Clock::time_point last_{};             // when busy_ was brought up to date
  std::deque<Mark> marks_;               // a few hundred ms apart, oldest first
  std::deque<Waiter*> waiting_;          // the askers not let go yet, in order
  std::uint64_t idle_wakes_ = 0;
  std::uint32_t proven_ = 1;  // bodies beyond the horizon the line carries more with
  double proven_rate_ = 0;    // the rate measured with them; 0: the window's
  std::optional<Probe> probe_;
  bool no_more_ = false;  // one more body carried no more
  Mark changed_{};        // when the bodies in flight last changed
};

}  // namespace pmf::transport::upload
