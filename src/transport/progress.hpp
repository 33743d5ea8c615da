#pragma once
// The throttled progress emitter of one transfer run, shared by the run, its
// file tasks and whoever holds the run's context. The transfer code raises
// the counters, then calls emit_progress; set_run_status sends the last
// message. An emitter made by new_progress_emitter also speaks while nothing
// moves (about once a second), so a stalled or paused run is told as such.
//
// What the messages claim: bytes done never exceed the total and reach it
// only once every file is done (a file whose bytes are all sent is not done
// before the farm took it); they count a body on its way as far as the line
// carried it, and take that back when the body is cut or refused; the rate
// is that of the bytes storage takes, none while the run waits or once it
// ended short, and the time left what remains at that rate.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  static constexpr std::chrono::seconds kTickEvery{1};
  ProgressEmitter(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files);
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // Bytes acknowledged (an upload) or written (a download), and files done.
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> files_done{0};
  // A storage transfer stalled and goes again: counted and told at once.
  void note_stall();
  // Bytes a resumed run finds in place (a download's file or chunks checked
  // on disk): done, yet nothing the line moved, so the rate leaves them out.
  void count_found(std::uint64_t n);
  // Found bytes that failed their check after all.
  void uncount_found(std::uint64_t n);

  // At most one message per 100 ms unless forced. Never fails: a sink that
  // throws loses that message. Sends are one at a time and in the order the
  // pictures were taken; a picture overtaken by a later one is dropped, so
  // the pictures taken while one is sent go as one. Returns once this
  // picture or a later one reached the sink. The sink must not emit on this
  // emitter.
  void emit_progress(bool force);
  // `n` files ended: counted at once and told within the throttle. The
  // caller does not wait for its picture: while another thread sends, it
  // leaves the picture to that one, which sends it or a later one before it
  // stops. A message the throttle holds back is owed: the next one carries
  // it, or the ticker sends it once 100 ms have passed, so a run of many
  // small files sends ten messages a second, not one a file.
  void files_ended(std::uint64_t n = 1);

  // Names a file as moving while the guard lives. The current file is the
  // latest one whose body is on the line (Sending), else the latest one
  // started that is still moving: a file waiting for the line, or a small
  // one that ended, never names the run while a large one's parts go.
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

  // One request's body on its way out, until the request ends. Its bytes
  // count in the bytes shown, the rate and the time left as the line
  // carries them; they count as done when landed() says storage took the
  // body, and are taken back when the guard ends without it. The emitter
  // must have been told rate_from_wire().
  class Sending {
   public:
    // `file` names the body's file while it is on the line.
    explicit Sending(ProgressEmitter& e, std::string file = {});
    ~Sending();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    // The request's body bytes the line carried so far (a resend starts
    // again from 0).
    void sent(std::uint64_t total);
    // Storage took the body: `length` bytes are done, in one step with the
    // bytes in flight going, so no message counts them twice or not at all.
    void landed(std::uint64_t length);

   private:
    ProgressEmitter& e_;
    std::uint64_t sent_ = 0;
    std::optional<std::uint64_t> on_line_;  // its entry among the bodies on the line
  };
  // The rate follows the bytes that Sending guards report, not bytes_done
  // (an upload: a part counts as done only when the storage answered it).
  void rate_from_wire() { wire_.store(true); }
  // Read at each message: while it answers true the run shows no rate, and
  // the rate starts afresh when it turns false.
  void set_pause_probe(std::function<bool()> paused);
  // Read at each message: whether the run waits for the farm or its storage
  // to answer again (the message's `waiting`), and whether for its storage.
  void set_waiting_probe(std::function<bool()> waiting, std::function<bool()> of_storage = {});
  // A message when none went out for a second, or one owed for an ended
  // file once the throttle lets it go (the ticker's call).
  void tick();
  // Stores the terminal status and sends it at once.
  void set_run_status(UploadOutcome outcome, std::uint32_t skipped, std::uint32_t failed,
                      std::optional<std::string> reason, std::vector<OmittedKeyInfo> omitted);
  // Back to in flight: the next job of a resume must not report the
  // previous job's end.
  void clear_run_status();
  void sub_bytes(std::uint64_t n);  // never below 0
  // A file starts over at another size than the run counted for it: the
  // run's total follows, so the bar neither ends short nor runs past it.
  void resize_total(std::uint64_t from, std::uint64_t to);

  // The message emit_progress would send now (no throttle, no rate sample).
  ProgressEvent snapshot() const;
  UploadOutcome outcome() const { return outcome_.load(); }
  bool finished() const { return finished_.load(); }
  std::uint64_t total_bytes() const { return total_bytes_.load(); }

  // Seam for tests of the rate and the throttle.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  ProgressEvent build_locked(Clock::time_point now) const;
  // Hands the picture numbered `seq` to the sink, or a later one.
  void deliver(ProgressEvent e, std::uint64_t seq, bool wait);
  void emit(bool force, bool wait);
  // Under state_mu_.
  std::uint64_t moved_locked() const {
    if (wire_.load()) return wire_moved_;
    const std::uint64_t done = bytes_done.load(), found = found_.load();
    return done > found ? done - found : 0;
  }
  std::uint64_t shown_locked() const { return bytes_done.load() + (wire_.load() ? wire_pending_ : 0); }

  const ProgressSink sink_;
  std::atomic<std::uint64_t> total_bytes_;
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
  // Files now moving, in start order; files whose bodies are on the line.
  std::vector<std::pair<std::uint64_t, std::string>> moving_;
  std::vector<std::pair<std::uint64_t, std::string>> on_line_;
  std::uint64_t next_moving_ = 0;
  RateEta rate_;
  std::uint64_t built_ = 0;                // pictures taken, under state_mu_
  bool owed_ = false;                      // an ended file not in any picture yet, under state_mu_
  std::function<bool()> paused_;           // under state_mu_
  std::function<bool()> waiting_;          // under state_mu_
  std::function<bool()> waiting_storage_;  // under state_mu_
  std::atomic<bool> wire_{false};
  std::atomic<std::uint64_t> found_{0};
  std::uint64_t wire_moved_ = 0;    // carried by the line, less bodies storage did not take; under state_mu_
  std::uint64_t wire_pending_ = 0;  // carried, not taken yet; under state_mu_
  // Around the picture waiting to be sent; never taken with state_mu_ held,
  // never held while the sink runs.
  std::mutex deliver_mu_;
  std::condition_variable delivered_cv_;
  std::optional<ProgressEvent> next_;
  std::uint64_t next_seq_ = 0;   // the newest picture handed in
  std::uint64_t delivered_ = 0;  // the newest picture the sink received
  bool delivering_ = false;      // a thread is sending
};

std::shared_ptr<ProgressEmitter> new_progress_emitter(ProgressSink sink, std::uint64_t total_bytes,
                                                      std::uint32_t total_files);
inline void emit_progress(ProgressEmitter& e, bool force) { e.emit_progress(force); }

}  // namespace pmf::transport
