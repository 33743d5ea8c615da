#pragma once
// Errors of the download engine: the transport's classified fetch error,
// the cancelled marker, timed-out I/O, and the reduction of any error chain
// to the reason code of a file (a code of src/command/error_codes.json,
// which the page words).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "transport/failure.hpp"
#include "util/error.hpp"

namespace pmf::transport::download {

enum class FetchClass { permanent, transient };

class FetchError : public util::Error {
 public:
  FetchError(FetchClass cls, std::optional<std::uint16_t> status, std::string msg)
      : util::Error(std::move(msg)), cls_(cls), status_(status) {}
  FetchClass fetch_class() const noexcept { return cls_; }
  std::optional<std::uint16_t> status() const noexcept { return status_; }
  // "<class> fetch error (status <status>): <msg>"
  std::string display() const;

 private:
  FetchClass cls_;
  std::optional<std::uint16_t> status_;
};

class Cancelled : public util::Error {
 public:
  Cancelled() : util::Error("cancelled") {}
};

// An I/O operation that saw no progress within its limit.
class TimedOut : public util::Error {
 public:
  using util::Error::Error;
};

// The first FetchError anywhere in the chain.
std::optional<FetchError> find_fetch_error(const std::exception_ptr& e);
bool is_cancelled_error(const std::exception_ptr& e);
bool is_refused_get(const std::exception_ptr& e);  // permanent 400/403
// The failure this engine raised itself (a TransferError in the chain).
std::optional<Failure> raised_failure(const std::exception_ptr& e);
// One the engine raised that no retry helps: the file fails.
bool fails_the_file(const std::exception_ptr& e);
// The reasons a run records, by cause where the cause is known. Failures
// the engine raises carry their own (transport/failure.hpp), local ones
// included; these name the causes raised outside our code (SQLite, the HTTP
// client), read from the chain in classify_download_error.
inline constexpr std::string_view kReasonDataDiskFull = "transfers.data-disk-full";  // the ledger's disk
inline constexpr std::string_view kReasonTimedOut = "downloads.timed-out";
inline constexpr std::string_view kReasonStorageError = "downloads.storage-error";  // a 5xx answer
inline constexpr std::string_view kReasonRefused = "downloads.refused";             // any other status
inline constexpr std::string_view kReasonIntegrity = "downloads.integrity";
inline constexpr std::string_view kReasonIncomplete = "downloads.incomplete";
inline constexpr std::string_view kReasonUnsafePath = "downloads.unsafe-path";
inline constexpr std::string_view kReasonUnreachable = "net.unreachable";
// The reason of a failure: the engine's own where it raised one, else its
// outside cause: a file-system error of this machine is its local cause
// (transport::local_failure), and only what is left is the line's.
std::string classify_download_error(const std::exception_ptr& e);

}  // namespace pmf::transport::download
