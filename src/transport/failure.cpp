/*
 * Sorts errors from storage, network, local disk and the farm into one list of failures, each with
 * a code and a way of handling it. Raw causes such as an errno, an HTTP status or a transport
 * error are mapped to a failure, and the table gives its code and handling. The query functions
 * walk an exception's chain of nested causes to tell whether the farm or storage is away, how long
 * to wait, or which failure was raised. Overloads for exception_ptr rethrow the held exception to
 * reach the same logic. FirstFatalSlot keeps the one code worth reporting among many.
 */
#include "transport/failure.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "api/errors.hpp"
#include "api/s3_list.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"

namespace pmf::transport {

namespace {

using enum Failure;
using enum Handling;
using command::Code;
using command::Group;

// Indexed directly by the enum's value, so the order of rows matters. Each row has a code of its
// own, which lets failure_of go back from code to failure.
constexpr std::array kRows = {
    FailureRow{headers_not_signed, Code::aws_headers_not_signed, fatal},
    FailureRow{bad_digest, Code::aws_bad_digest, retried_then_fatal},
    // The retry signs anew; a signature refused every time is the account's.
    FailureRow{signature_refused, Code::aws_forbidden_revoked, retried_then_fatal},
    FailureRow{storage_error, Code::transfers_storage_error, retried},
    FailureRow{storage_busy, Code::transfers_storage_busy, retried},
    FailureRow{refused, Code::transfers_refused, file_fails},
    FailureRow{timed_out, Code::transfers_timed_out, retried},
    FailureRow{unreachable, Code::net_unreachable, retried},
    FailureRow{source_changed, Code::uploads_source_changed, file_fails},
    // Bytes of two versions are never joined: the file is left to start over.
    FailureRow{object_changed, Code::downloads_object_changed, file_fails},
    FailureRow{parts_incomplete, Code::uploads_parts_incomplete, fatal},
    FailureRow{integrity, Code::downloads_integrity, file_fails},
    // A cut answer: the next try goes on from the bytes that arrived.
    FailureRow{incomplete, Code::downloads_incomplete, retried},
    FailureRow{unsafe_path, Code::downloads_unsafe_path, file_fails},
    FailureRow{disk_full, Code::downloads_disk_full, file_fails},
    FailureRow{data_disk_full, Code::transfers_data_disk_full, file_fails},
    FailureRow{dest_denied, Code::downloads_dest_denied, file_fails},
    FailureRow{dest_read_only, Code::downloads_dest_read_only, file_fails},
    FailureRow{dest_gone, Code::downloads_dest_gone, file_fails},
    FailureRow{dest_not_folder, Code::downloads_dest_not_folder, file_fails},
    FailureRow{dest_link, Code::downloads_dest_link, file_fails},
    FailureRow{dest_error, Code::downloads_dest_error, file_fails},
};

constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (static_cast<std::size_t>(kRows[i].failure) != i) return false;
  return true;
}
static_assert(rows_follow_the_enum(), "one row per failure, in the enum's order");
// The order check looks only at rows that exist, so a table cut short at the end would pass it;
// this fixes the last row.
static_assert(kRows.back().failure == dest_error, "a failure added to the enum needs its row");

}  // namespace

std::span<const FailureRow> failure_table() { return kRows; }

// No range check: the index is right because the assertions above tie position to enum value.
const FailureRow& row_of(Failure f) { return kRows[static_cast<std::size_t>(f)]; }

std::optional<Failure> failure_of(Code code) {
  for (const auto& row : kRows)
    if (row.code == code) return row.failure;
  return std::nullopt;
}

bool is_local(Failure f) { return in_group(failure_code(f), Group::local); }

// Takes an errno value. A used-up quota counts as a full disk, and an errno not listed becomes
// dest_error.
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
    case ELOOP:
      return dest_link;
    default:
      return dest_error;
  }
}

// Meant for answers that are not a success, as even a 200 would fall to the default. A 403 becomes
// refused, which fails the file, while a 500 becomes storage_error, which is retried.
Failure storage_answer_failure(int status) {
  switch (status) {
    case 409:
    case 429:
    case 503:
      return storage_busy;
    case 400:
    case 401:
    case 403:
    case 404:
      return refused;
    default:
      return storage_error;
  }
}

std::optional<Failure> line_failure(const std::exception& e) {
  using Kind = util::http::TransportError::Kind;
  const auto* t = util::find_in_chain<util::http::TransportError>(e);
  // A cancelled request, or one that could not be built, says nothing about the network, so it is
  // not reported as a line failure.
  if (!t || t->kind() == Kind::cancelled || t->kind() == Kind::request_not_built) return std::nullopt;
  return t->kind() == Kind::timeout ? timed_out : unreachable;
}

bool is_storage_or_line(Failure f) { return in_group(failure_code(f), Group::storage); }

bool is_away(Failure f) { return in_group(failure_code(f), Group::farm_away); }

// The tests run from the most specific evidence to the weakest, and the order matters. A bare
// transport error counts as away only when nothing above it has settled the matter.
bool farm_away(const std::exception& e) {
  if (util::find_in_chain<AwayFailure>(e)) return true;
  // The kind decided where the failure was raised comes first.
  if (auto f = find_failure(e)) return is_away(*f);
  if (const auto* farm = util::find_in_chain<api::FarmAnswerError>(e); farm && farm->cannot_serve()) return true;
  if (const auto* listing = util::find_in_chain<api::StorageListingRefused>(e))
    return is_away(storage_answer_failure(listing->status()));
  // Reached only if the coded error has no row in the table, or find_failure would have answered.
  if (const auto* coded = util::find_in_chain<command::CmdError>(e); coded && in_group(coded->code, Group::farm_away))
    return true;
  return line_failure(e).has_value();
}

bool farm_away(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return farm_away(failure);
  } catch (...) {
    return false;  // no std::exception: nothing says the farm is away
  }
}

// Narrower than farm_away: any sign that the farm itself answered or is away rules storage out, a
// refused listing counts whatever its status, and otherwise a raised TransferError is needed. A
// bare transport error is not blamed on storage.
bool storage_away(const std::exception& e) {
  if (util::find_in_chain<AwayFailure>(e) || util::find_in_chain<api::FarmAnswerError>(e)) return false;
  if (util::find_in_chain<api::StorageListingRefused>(e)) return true;
  const auto raised = raised_failure(e);
  return raised && is_away(*raised);
}

bool storage_away(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return storage_away(failure);
  } catch (...) {
    return false;  // no std::exception: nothing says storage
  }
}

// The first source that names a number wins: AwayFailure, then the coded error, then the listing.
// Zero means no wait was asked for.
std::chrono::seconds asked_wait(const std::exception& e) {
  std::optional<std::uint64_t> secs;
  if (const auto* away = util::find_in_chain<AwayFailure>(e)) secs = away->retry_after_secs;
  if (const auto* coded = util::find_in_chain<command::CmdError>(e); !secs && coded) secs = coded->retry_after_secs;
  if (const auto* listing = util::find_in_chain<api::StorageListingRefused>(e); !secs && listing)
    secs = listing->retry_after_secs();
  return std::chrono::seconds(secs.value_or(0));
}

std::chrono::seconds asked_wait(const std::exception_ptr& e) {
  if (!e) return std::chrono::seconds(0);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return asked_wait(failure);
  } catch (...) {
    return std::chrono::seconds(0);  // no std::exception: it asked for nothing
  }
}

bool is_away_code(Code code) { return in_group(code, Group::farm_away); }

void throw_local_failure(int err, const std::string& what) {
  try {
    // Thrown and caught at once because throw_with_nested attaches the exception being handled.
    // The system error with its errno thus stays in the chain beneath the TransferError.
    throw std::system_error(err, std::generic_category(), what);
  } catch (const std::system_error& e) {
    std::throw_with_nested(TransferError(local_failure(err), e.what()));
  }
}

// Call only from within a catch block: the bare throw below needs a current exception, and without
// one the program terminates.
void rethrow_as_line_failure(std::string context) {
  std::optional<Failure> line;
  try {
    throw;
  } catch (const std::exception& e) {
    line = line_failure(e);
  } catch (...) {
    // No std::exception: no line's failure beneath it.
  }
  // The inner handler has ended, so the caller's exception is current again and becomes the nested
  // cause.
  if (line) std::throw_with_nested(TransferError(*line, std::move(context)));
  util::rethrow_with_context(std::move(context));
}

// The table has the first word; codes without a row are judged by the API's own rule.
bool is_fatal_code(Code code) {
  if (auto f = failure_of(code)) return is_fatal(*f);
  return api::is_fatal_farm_code(code);
}

// Looks at one coded error in the chain. A TransferError states its failure directly; another
// CmdError is matched by its code, so one with the disk-full code also yields disk_full.
std::optional<Failure> find_failure(const std::exception& e) {
  const auto* coded = util::find_in_chain<command::CmdError>(e);
  if (!coded) return std::nullopt;
  if (const auto* t = dynamic_cast<const TransferError*>(coded)) return t->failure();
  return failure_of(coded->code);
}

namespace {

// What `read` finds in the exception `e` holds.
std::optional<Failure> read_held(const std::exception_ptr& e, std::optional<Failure> (*read)(const std::exception&)) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return read(failure);
  } catch (...) {
    return std::nullopt;  // no std::exception carries no failure
  }
}

}  // namespace

std::optional<Failure> find_failure(const std::exception_ptr& e) {
  return read_held(e, [](const std::exception& failure) { return find_failure(failure); });
}

// Unlike find_failure, this accepts only a TransferError; a plain CmdError with a matching code
// gives nothing.
std::optional<Failure> raised_failure(const std::exception& e) {
  if (const auto* t = util::find_in_chain<TransferError>(e)) return t->failure();
  return std::nullopt;
}

std::optional<Failure> raised_failure(const std::exception_ptr& e) {
  return read_held(e, [](const std::exception& failure) { return raised_failure(failure); });
}

// The first code stays unless a fatal one follows a non-fatal one. After integrity,
// headers_not_signed takes over; a later parts_incomplete does not, as the first fatal code holds.
bool outranks_error(std::optional<Code> recorded, Code new_code) {
  if (!recorded) return true;
  if (!is_fatal_code(new_code)) return false;
  return !is_fatal_code(*recorded);
}

void FirstFatalSlot::keep(std::optional<Code> code) {
  if (!code) return;
  // Comparison and write share one lock, so a code kept by another thread in between cannot be
  // overwritten by a lesser one.
  std::lock_guard l(mu_);
  if (outranks_error(code_, *code)) code_ = *code;
}

std::optional<Code> FirstFatalSlot::get() const {
  std::lock_guard l(mu_);
  return code_;
}

}  // namespace pmf::transport
