#pragma once
// The throttled progress emitter of one transfer run, shared by the run, its
// file tasks and whoever holds the run's context. The transfer code raises
// the counters, then calls emit_progress; set_run_status sends the last
// message.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/progress_event.hpp"
#include "transport/rate_eta.hpp"

namespace pmf::transport {

using ProgressSink = std::function<void(const ProgressEvent&)>;

class ProgressEmitter {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressEmitter(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files);
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> files_done{0};
  // A storage transfer stalled and goes again: counted and told at once.
  void note_stall();

  // At most one message per 100 ms unless forced. Never fails: a sink that
  // throws loses that message. Sends are one at a time and in the order the
  // pictures were taken; a picture overtaken by a later one is dropped. The
  // sink must not emit on this emitter.
  void emit_progress(bool force);

  // Names a file as moving while the guard lives. The current file is the
  // latest one started that is still moving, so a small file that ends does
  // not leave its name on the run while a large one goes on.
  class MovingFile {
   public:
    MovingFile(ProgressEmitter& e, std::string name);
    ~MovingFile();
    MovingFile(const MovingFile&) = delete;
    MovingFile& operator=(const MovingFile&) = delete;

   private:
    ProgressEmitter& e_;
    std::uint64_t seq_;
  };
  MovingFile moving_file(std::string name) { return MovingFile(*this, std::move(name)); }
  // Stores the terminal status and sends it at once.
  void set_run_status(UploadOutcome outcome, std::uint32_t skipped, std::uint32_t failed,
                      std::optional<std::string> reason, std::vector<OmittedKeyInfo> omitted);
  // Back to in flight: the next job of a resume must not report the
  // previous job's end.
  void clear_run_status();
  void sub_bytes(std::uint64_t n);  // never below 0

  // The message emit_progress would send now (no throttle, no rate sample).
  ProgressEvent snapshot() const;
  UploadOutcome outcome() const { return outcome_.load(); }
  bool finished() const { return finished_.load(); }
  std::uint64_t total_bytes() const { return total_bytes_; }

  // Seam for tests of the rate and the throttle.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  ProgressEvent build_locked() const;

  const ProgressSink sink_;
  const std::uint64_t total_bytes_;
  const std::uint32_t total_files_;
  std::atomic<std::uint32_t> skipped_{0}, failed_{0}, stalls_{0};
  std::atomic<UploadOutcome> outcome_{UploadOutcome::in_flight};
  std::atomic<bool> finished_{false};
  mutable std::mutex reason_mu_;
  std::optional<std::string> reason_;
  mutable std::mutex omitted_mu_;
  std::vector<OmittedKeyInfo> omitted_;
  // Locked first, around the current file and the rate.
  mutable std::mutex state_mu_;
  std::string current_file_;
  // Files now moving, in start order.
  std::vector<std::pair<std::uint64_t, std::string>> moving_;
  std::uint64_t next_moving_ = 0;
  RateEta rate_;
  std::uint64_t built_ = 0;  // pictures taken, under state_mu_
  // Held while the sink runs; never taken with state_mu_ held.
  std::mutex deliver_mu_;
  std::uint64_t delivered_ = 0;
};

std::shared_ptr<ProgressEmitter> new_progress_emitter(ProgressSink sink, std::uint64_t total_bytes,
                                                      std::uint32_t total_files);
inline void emit_progress(ProgressEmitter& e, bool force) { e.emit_progress(force); }

}  // namespace pmf::transport
