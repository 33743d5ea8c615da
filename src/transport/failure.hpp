#pragma once
// The failures the two transfer engines tell apart, each with the code the
// page words (src/command/error_codes.json) and how the engine handles it,
// decided here once instead of after every catch. An engine throws the one
// type, TransferError, a CmdError: whoever reads only the code keeps working.
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "util/error.hpp"

namespace pmf::transport {

enum class Failure : std::uint8_t {
  // Storage, answering a signed request.
  headers_not_signed,  // refused a header the signed URL does not cover
  bad_digest,          // refused the body's checksum (400 BadDigest / malformed)
  signature_refused,   // 403: the signature expired or was revoked; signed anew
  storage_error,       // a 5xx, or any other answer that a new try may get past
  storage_busy,        // asks us to slow down: 503 (SlowDown), 429, 409 (a conflicting operation)
  refused,             // 400, 401, 403 or 404: the same request is refused again
  // The line.
  timed_out,    // no progress within the limit
  unreachable,  // no answer at all
  // The data on either side.
  source_changed,    // the local file changed or went away under its upload
  object_changed,    // the stored object changed under its download
  parts_incomplete,  // storage does not list every part of a multipart upload
  integrity,         // the received bytes do not match the object's checksum
  incomplete,        // fewer bytes arrived than the object holds
  unsafe_path,       // an object's name would land outside the destination
  // This machine.
  disk_full,        // the destination's disk (ENOSPC, EDQUOT)
  data_disk_full,   // the ledger's disk: the run cannot record its progress
  dest_denied,      // EACCES, EPERM
  dest_read_only,   // EROFS
  dest_gone,        // the destination folder went away under the run
  dest_not_folder,  // the destination folder, or a folder in it, is a file now
  dest_link,        // a folder below the destination is a link (ELOOP): never written through
  dest_error,       // any other refusal of this machine's file system
};

// What an engine does with a failure.
enum class Handling : std::uint8_t {
  retried,             // tried again; when the attempts run out the file fails, the run goes on
  retried_then_fatal,  // tried again; when the attempts run out it ends the run
  file_fails,          // not tried again; the file fails, the run goes on
  fatal,               // not tried again: sending it again cannot help; it ends the run
                       // and outranks every other failure in the run's reason
};

struct FailureRow {
  Failure failure;
  command::Code code;
  Handling handling;
};

// Every failure once, in the enum's order, each with a code of its own.
std::span<const FailureRow> failure_table();

const FailureRow& row_of(Failure f);
inline command::Code failure_code(Failure f) { return row_of(f).code; }
inline std::string_view code_of(Failure f) { return command::code_text(failure_code(f)); }
inline Handling handling_of(Failure f) { return row_of(f).handling; }
inline bool is_retried(Failure f) {
  return handling_of(f) == Handling::retried || handling_of(f) == Handling::retried_then_fatal;
}
inline bool is_fatal(Failure f) {
  return handling_of(f) == Handling::fatal || handling_of(f) == Handling::retried_then_fatal;
}
// The failure of this code, else none.
std::optional<Failure> failure_of(command::Code code);

// A cause on this machine (its disk, its folders): trying again at once
// cannot help, and the transfer goes on once the user mends it.
bool is_local(Failure f);
// The local cause of a failed file-system call's errno.
Failure local_failure(int err);
// What storage's answer of this status (no 2xx) says, for either engine.
Failure storage_answer_failure(int status);
// The line's failure beneath a request that got no answer (the HTTP
// client's), else none: a cancel, or a request that could not be built.
std::optional<Failure> line_failure(const std::exception& e);
// Storage's answer or the line's trouble, which says nothing of the file
// itself: the upload's poisoning rule counts these as failures without a kind.
bool is_storage_or_line(Failure f);

// A failure that says no more than that the farm or its storage cannot
// serve now, without a message key (the copy a waiter of a shared request
// gets): farm_away knows it.
class AwayFailure : public util::Error {
 public:
  explicit AwayFailure(std::string text, std::optional<std::uint64_t> retry_after = std::nullopt)
      : util::Error(std::move(text)), retry_after_secs(retry_after) {}
  std::optional<std::uint64_t> retry_after_secs;  // the wait the answer asked for
};

// The farm or its storage cannot serve now (no answer, a stall, a 5xx, a
// 429 or a 503): the user's transfers wait for it (RetryPolicy's
// away_patience) rather than fail their files.
bool is_away(Failure f);
// The same of a failure in flight: the engine's own kind, the farm's answer
// that it cannot serve now, or a request that got no answer at all.
bool farm_away(const std::exception& e);
bool farm_away(const std::exception_ptr& e);
// A failure of farm_away that is storage's own (a storage request the
// engine raised), not the farm's API.
bool storage_away(const std::exception& e);
bool storage_away(const std::exception_ptr& e);
// The wait the farm or storage asked for with its answer (a Retry-After),
// zero when it asked for none.
std::chrono::seconds asked_wait(const std::exception& e);
std::chrono::seconds asked_wait(const std::exception_ptr& e);
// A run's code that says the farm or storage was away.
bool is_away_code(command::Code code);

// Whether a run's code ends it: by the table for an engine's code, else by
// the farm's own fatal codes (api/errors.hpp).
bool is_fatal_code(command::Code code);
// Whether `new_code` takes a run's reason from `recorded`: into an empty
// slot, or a fatal code over a tolerable one.
bool outranks_error(std::optional<command::Code> recorded, command::Code new_code);

// First-fatal slot of one run: keeps the first code, until a fatal one
// replaces a tolerable one; the first fatal code then stays.
class FirstFatalSlot {
 public:
  void keep(std::optional<command::Code> code);
  std::optional<command::Code> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<command::Code> code_;
};

// The one failure type of the engines. Its code is the failure's.
class TransferError : public command::CmdError {
 public:
  TransferError(Failure f, std::string message) : command::CmdError(failure_code(f), std::move(message)), failure_(f) {}
  Failure failure() const noexcept { return failure_; }

 private:
  Failure failure_;
};

// Throws the local cause of a failed file-system call as its kind, with
// the system error beneath it: "<what>: <the system's words>".
[[noreturn]] void throw_local_failure(int err, const std::string& what);
// Rethrows the exception in flight under `context`: as the line's failure
// (line_failure) where it is one, else as plain context. Call inside catch.
[[noreturn]] void rethrow_as_line_failure(std::string context);

// The failure of the first CmdError in the chain of causes, outermost first:
// a TransferError's own, or the row of a code the farm sent; else none.
std::optional<Failure> find_failure(const std::exception& e);
std::optional<Failure> find_failure(const std::exception_ptr& e);
// The failure an engine raised itself: the first TransferError in the chain.
std::optional<Failure> raised_failure(const std::exception& e);
std::optional<Failure> raised_failure(const std::exception_ptr& e);

}  // namespace pmf::transport
