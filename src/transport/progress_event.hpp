#pragma once
// The progress message of a transfer run, upload or download alike: its
// record, its outcome values, the keys a run left out, and the JSON form the
// page reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pmf::transport {

// A run's outcome as the emitter keeps it (an 8-bit code) and the page reads
// it (text); a run is in flight until its terminal status is set.
enum class UploadOutcome : std::uint8_t { in_flight = 0, complete = 1, sync_deferred = 2, partial = 3, failed = 4 };
// "in-flight", "complete", "sync-deferred", "partial", "failed"; any code
// above 4 reads as "in-flight".
std::string_view outcome_text(UploadOutcome outcome);

struct OmittedKeyInfo {
  std::string key;
  std::optional<std::string> reason;
  bool operator==(const OmittedKeyInfo&) const = default;
};
// [{"key", "reason" (null when none)}...] in list order.
util::OrderedJson omitted_keys_json(const std::vector<OmittedKeyInfo>& keys);
// The stored form {"omitted": [...]} (untrusted text; no member: no keys).
// Throws pmf::util::Error on text that is not that form.
std::vector<OmittedKeyInfo> read_omitted_keys(std::string_view stored_text);

struct ProgressEvent {
  std::uint64_t bytes_completed = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
  double eta_seconds = -1;  // -1 while the rate is too low to tell
  double bytes_per_sec = 0;
  std::string current_file;
  bool finished = false;
  UploadOutcome outcome = UploadOutcome::in_flight;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> failed_reason;
  std::vector<OmittedKeyInfo> omitted_keys;
  // Storage transfers that moved no byte for the stall limit and were tried again.
  std::uint32_t stalls = 0;
  // The farm or its storage is away and the run waits for it to answer.
  bool waiting = false;
  // What it waits for is the storage, not the farm.
  bool waiting_storage = false;
};

// Every member, in the order the page reads them; an eta or rate that is
// not finite is written as -1 and 0.
util::OrderedJson to_json(const ProgressEvent& e);

}  // namespace pmf::transport
