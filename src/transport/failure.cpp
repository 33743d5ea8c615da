#include "transport/failure.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include "api/errors.hpp"
#include "util/error.hpp"

namespace pmf::transport {

namespace {

using enum Failure;
using enum Handling;

constexpr std::array kRows = {
    FailureRow{headers_not_signed, "aws.headers-not-signed", fatal},
    FailureRow{bad_digest, "aws.bad-digest", retried_then_fatal},
    // The retry signs anew; a signature refused every time is the account's.
    FailureRow{signature_refused, "aws.forbidden-revoked", retried_then_fatal},
    FailureRow{storage_error, "downloads.storage-error", retried},
    FailureRow{storage_busy, "downloads.storage-error", retried},
    FailureRow{refused, "downloads.refused", file_fails},
    // Answers to a signing request: its retries ask again, as for any refusal
    // of the farm; the run then ends on them.
    FailureRow{forbidden_prefix, "aws.forbidden-prefix", retried_then_fatal},
    FailureRow{key_not_scoped, "uploads.key-not-scoped", retried_then_fatal},
    FailureRow{timed_out, "downloads.timed-out", retried},
    FailureRow{unreachable, "net.unreachable", retried},
    FailureRow{source_changed, "uploads.source-changed", file_fails},
    // Bytes of two versions are never joined: the file is left to start over.
    FailureRow{object_changed, "net.unreachable", file_fails},
    FailureRow{parts_incomplete, "uploads.parts-incomplete", fatal},
    FailureRow{integrity, "downloads.integrity", file_fails},
    FailureRow{incomplete, "downloads.incomplete", file_fails},
    FailureRow{unsafe_path, "downloads.unsafe-path", file_fails},
    FailureRow{disk_full, "downloads.disk-full", file_fails},
    FailureRow{data_disk_full, "transfers.data-disk-full", file_fails},
    FailureRow{dest_denied, "downloads.dest-denied", file_fails},
    FailureRow{dest_read_only, "downloads.dest-read-only", file_fails},
    FailureRow{dest_gone, "downloads.dest-gone", file_fails},
    FailureRow{dest_not_folder, "downloads.dest-not-folder", file_fails},
    FailureRow{dest_error, "downloads.dest-error", file_fails},
};

constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (static_cast<std::size_t>(kRows[i].failure) != i) return false;
  return true;
}
static_assert(rows_follow_the_enum(), "one row per failure, in the enum's order");
static_assert(kRows.back().failure == dest_error, "a failure added to the enum needs its row");

}  // namespace

std::span<const FailureRow> failure_table() { return kRows; }

const FailureRow& row_of(Failure f) { return kRows[static_cast<std::size_t>(f)]; }

std::optional<Failure> failure_of_code(std::string_view code) {
  for (const auto& row : kRows)
    if (row.code == code) return row.failure;
  return std::nullopt;
}

bool is_local(Failure f) {
  switch (f) {
    case disk_full:
    case data_disk_full:
    case dest_denied:
    case dest_read_only:
    case dest_gone:
    case dest_not_folder:
    case dest_error:
      return true;
    default:
      return false;
  }
}

Failure local_failure(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return disk_full;
    case EROFS:
      return dest_read_only;
    case EACCES:
    case EPERM:
      return dest_denied;
    case ENOENT:
      return dest_gone;
    case ENOTDIR:
      return dest_not_folder;
    default:
      return dest_error;
  }
}

void throw_local_failure(int err, const std::string& what) {
  try {
    throw std::system_error(err, std::generic_category(), what);
  } catch (const std::system_error& e) {
    std::throw_with_nested(TransferError(local_failure(err), e.what()));
  }
}

bool is_fatal_code(std::string_view code) {
  if (auto f = failure_of_code(code)) return is_fatal(*f);
  return api::is_fatal_farm_code(code);
}

std::optional<Failure> find_failure(const std::exception& e) {
  const auto* coded = util::find_in_chain<command::CmdError>(e);
  if (!coded) return std::nullopt;
  if (const auto* t = dynamic_cast<const TransferError*>(coded)) return t->failure();
  return failure_of_code(coded->code);
}

std::optional<Failure> find_failure(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return find_failure(failure);
  } catch (...) {
    return std::nullopt;  // no std::exception carries no failure
  }
}

bool outranks_error(const std::optional<std::string>& recorded, std::string_view new_code) {
  if (!recorded) return true;
  if (!is_fatal_code(new_code)) return false;
  return !is_fatal_code(*recorded);
}

void FirstFatalSlot::keep(const std::optional<std::string>& code) {
  if (!code) return;
  std::lock_guard l(mu_);
  if (outranks_error(code_, *code)) code_ = *code;
}

std::optional<std::string> FirstFatalSlot::get() const {
  std::lock_guard l(mu_);
  return code_;
}

}  // namespace pmf::transport
