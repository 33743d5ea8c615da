#pragma once
// The progress message of an upload run and its throttled emitter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/rate_eta.hpp"
#include "transport/upload/outcome.hpp"
#include "util/json.hpp"

namespace pmf::transport::upload {

struct OmittedKeyInfo {
  std::string key;
  std::optional<std::string> reason;
  bool operator==(const OmittedKeyInfo&) const = default;
};

struct ProgressEvent {
  std::uint64_t bytes_completed = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
  double eta_seconds = -1;
  double bytes_per_sec = 0;
  std::string current_file;
  bool finished = false;
  std::string outcome = "in-flight";
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> failed_reason;
  std::vector<OmittedKeyInfo> omitted_keys;
};

// Members in the order the page reads them.
OrderedJson to_json(const ProgressEvent& e);
// 0 in-flight, 1 complete, 2 sync-deferred, 3 partial, 4 failed; above 4 reads as in-flight.
std::string_view upload_outcome_text(std::uint8_t code);
std::optional<OmittedKeyInfo> omitted_key_of_outcome(const std::string& key, const FileOutcome& outcome);

using ProgressSink = std::function<void(const ProgressEvent&)>;

class ProgressEmitter {
 public:
  ProgressEmitter(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files);

  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> files{0};

  // At most one event per 100 ms unless forced; never fails (a throwing sink
  // is dropped).
  void emit(bool force);
  void set_current_file(std::string name);
  void set_run_status(std::uint8_t code, std::uint32_t skipped, std::uint32_t failed,
                      std::optional<std::string> reason, std::vector<OmittedKeyInfo> omitted);
  std::uint8_t outcome_code() const { return outcome_.load(); }
  bool finished() const { return finished_.load(); }
  // The event that emit would send now (no throttle, no rate update).
  ProgressEvent snapshot() const;

 private:
  using Clock = std::chrono::steady_clock;
  ProgressEvent build_locked() const;

  const ProgressSink sink_;
  const std::uint64_t total_bytes_;
  const std::uint32_t total_files_;
  std::atomic<std::uint32_t> skipped_{0}, failed_{0};
  std::atomic<std::uint8_t> outcome_{0};
  std::atomic<bool> finished_{false};
  mutable std::mutex reason_mu_;
  std::optional<std::string> reason_;
  mutable std::mutex omitted_mu_;
  std::vector<OmittedKeyInfo> omitted_;
  mutable std::mutex rate_mu_;
  std::string current_file_;
  RateEta rate_;
};

std::shared_ptr<ProgressEmitter> new_progress_emitter(ProgressSink sink, std::uint64_t total_bytes,
                                                      std::uint32_t total_files);
inline void emit_progress(ProgressEmitter& e, bool force) { e.emit(force); }

}  // namespace pmf::transport::upload
