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
  // Unsent: the failure that stopped the file, when the failure table names it.
  std::optional<Failure> cause;
  // Unsent: an earlier send of it got up, so the cloud holds a version of
  // the file older than the one it holds now.
  bool older_stored = false;

  static FileOutcome complete() { return of(Kind::complete); }
  static FileOutcome cancelled() { return of(Kind::cancelled); }
  static FileOutcome skipped(SourceChange c) { return {Kind::skipped, c, std::nullopt, false}; }
  static FileOutcome unsent(std::optional<Failure> cause = std::nullopt, bool older_stored = false) {
    return {Kind::unsent, SourceChange::changed, cause, older_stored};
  }
  static FileOutcome failed() { return of(Kind::failed); }
  static FileOutcome of(Kind k) { return {k, SourceChange::changed, std::nullopt, false}; }
  bool operator==(const FileOutcome& o) const {
    return kind == o.kind && (kind != Kind::skipped || change == o.change);
  }
};
std::string debug_text(const FileOutcome& o);
// The entry a file leaves in the run's omitted keys: skipped and unsent
// files have one, with the change, the cause's code or "unsent" as the
// reason ("older-version-stored" for an unsent file the cloud holds an
// older version of).
std::optional<OmittedKeyInfo> omitted_key_of_outcome(const std::string& key, const FileOutcome& outcome);

// The code of the first CmdError in the failure's chain of causes.
std::optional<command::Code> find_coded_error(const std::exception& failure);
std::optional<command::Code> find_coded_error(std::exception_ptr failure);

// A failed file as its run files it: its code, and whether the poisoning
// rule counts it as a failure without a kind (it has no code, or the engine
// raised storage's answer or the line's trouble, which says nothing of the
// file: a farm's own code does not count).
struct FileError {
  std::optional<command::Code> code;
  bool counts_untyped = true;
  // The failure the code names in the table, if any.
  std::optional<Failure> failure() const { return code ? failure_of(*code) : std::nullopt; }
};
FileError file_error_of(const std::exception& failure);

struct RecordedError {
  bool tolerable = true;
  std::optional<command::Code> code;
};
RecordedError record_file_error(FirstFatalSlot& slot, std::atomic<std::uint64_t>& untyped, const FileError& error);
// A code the engine decided itself, or none: counted only when none.
RecordedError record_file_error(FirstFatalSlot& slot, std::atomic<std::uint64_t>& untyped,
                                std::optional<command::Code> code);

// The failure text for logs and hand-overs: message, then ": " and each
// cause; any URL in it loses its query (signatures never reach a log).
std::string failure_text(std::exception_ptr failure);
std::string failure_text(const std::exception& failure);
// Strips "?..." from every http(s) URL inside a text.
std::string strip_url_queries(std::string_view text);

}  // namespace pmf::transport::upload
