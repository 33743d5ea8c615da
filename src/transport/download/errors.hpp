#pragma once
// Errors of the download engine: the transport's fetch error, the cancelled
// marker, timed-out I/O, and the failure (transport/failure.hpp) of any
// error chain, whose code the page words as a file's reason.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "transport/failure.hpp"
#include "util/error.hpp"

namespace pmf::transport::download {

// A GET or HEAD that storage refused or the line failed, as its failure,
// with the answer's status where there was one.
class FetchError : public TransferError {
 public:
  FetchError(Failure f, std::optional<std::uint16_t> status, std::string msg)
      : TransferError(f, std::move(msg)), status_(status) {}
  std::optional<std::uint16_t> status() const noexcept { return status_; }
  // "<Permanent|Transient> fetch error (status <status>): <msg>", the class
  // being whether the failure is tried again.
  std::string display() const;

 private:
  std::optional<std::uint16_t> status_;
};

class Cancelled : public util::Error {
 public:
  Cancelled() : util::Error("cancelled") {}
};

// An I/O operation that saw no progress within its limit.
class TimedOut : public TransferError {
 public:
  explicit TimedOut(std::string msg) : TransferError(Failure::timed_out, std::move(msg)) {}
};

// The first FetchError anywhere in the chain.
std::optional<FetchError> find_fetch_error(const std::exception_ptr& e);
bool is_cancelled_error(const std::exception_ptr& e);
bool is_refused_get(const std::exception_ptr& e);  // permanent 400/403
// One the engine raised that no retry helps: the file fails.
bool fails_the_file(const std::exception_ptr& e);
// The failure of a file error: the one the engine raised; else its outside
// cause: the ledger's full disk (SQLite's words), the line's timeout, a
// file-system error of this machine (transport::local_failure); else the
// line's.
Failure classify_download_error(const std::exception_ptr& e);

}  // namespace pmf::transport::download
