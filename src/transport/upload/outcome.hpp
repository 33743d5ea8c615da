#pragma once
// The end of one file of a run, the message key of a failure and how a
// failed file is filed with its run (which keys are fatal and the
// first-error slot are the transfer failures', transport/failure.hpp).
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "transport/failure.hpp"
#include "transport/progress_event.hpp"

namespace pmf::transport::upload {

enum class SourceChange : std::uint8_t { vanished, changed };
std::string_view source_change_name(SourceChange c);

struct FileOutcome {
  enum class Kind : std::uint8_t { complete, cancelled, skipped, unsent, failed };
  Kind kind = Kind::unsent;
  SourceChange change = SourceChange::changed;  // meaningful for Skipped only
  // Unsent: the engine's own failure that stopped the file, when it names one.
  std::optional<Failure> cause;

  static FileOutcome complete() { return of(Kind::complete); }
  static FileOutcome cancelled() { return of(Kind::cancelled); }
  static FileOutcome skipped(SourceChange c) { return {Kind::skipped, c, std::nullopt}; }
  static FileOutcome unsent(std::optional<Failure> cause = std::nullopt) {
    return {Kind::unsent, SourceChange::changed, cause};
  }
  static FileOutcome failed() { return of(Kind::failed); }
  static FileOutcome of(Kind k) { return {k, SourceChange::changed, std::nullopt}; }
  bool operator==(const FileOutcome& o) const {
    return kind == o.kind && (kind != Kind::skipped || change == o.change);
  }
};
std::string debug_text(const FileOutcome& o);
// The entry a file leaves in the run's omitted keys: skipped and unsent
// files have one, with the change, the cause's code or "unsent" as the
// reason.
std::optional<OmittedKeyInfo> omitted_key_of_outcome(const std::string& key, const FileOutcome& outcome);

// The code of the first CmdError in the failure's chain of causes.
std::optional<std::string> find_coded_error(const std::exception& failure);
std::optional<std::string> find_coded_error(std::exception_ptr failure);

struct RecordedError {
  bool tolerable = true;
  std::optional<std::string> code;
};
RecordedError record_file_error(FirstFatalSlot& slot, std::atomic<std::uint64_t>& untyped,
                                const std::optional<std::string>& code);

// The failure text for logs and hand-overs: message, then ": " and each
// cause; any URL in it loses its query (signatures never reach a log).
std::string failure_text(std::exception_ptr failure);
std::string failure_text(const std::exception& failure);
// Strips "?..." from every http(s) URL inside a text.
std::string strip_url_queries(std::string_view text);

}  // namespace pmf::transport::upload
