#include "transport/download/errors.hpp"

#include <cerrno>
#include <functional>
#include <system_error>

#include "state/db_health.hpp"
#include "util/http/client.hpp"

namespace pmf::transport::download {

namespace {

// Calls f on every exception of the chain, outermost first, until it says stop.
void walk(const std::exception_ptr& p, const std::function<bool(const std::exception&)>& f) {
  std::exception_ptr cur = p;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::exception& e) {
      if (f(e)) return;
      try {
        std::rethrow_if_nested(e);
        return;
      } catch (...) {
        cur = std::current_exception();
      }
    } catch (...) {
      return;  // a cause that is no std::exception ends the chain
    }
  }
}

bool any_in_chain(const std::exception_ptr& p, const std::function<bool(const std::exception&)>& pred) {
  bool found = false;
  walk(p, [&](const std::exception& e) { return found = pred(e); });
  return found;
}

int errno_of(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
      return se->code().value();
  }
  return 0;
}

}  // namespace

std::string FetchError::display() const {
  std::string status = status_ ? "Some(" + std::to_string(*status_) + ")" : "None";
  std::string out = cls_ == FetchClass::permanent ? "Permanent" : "Transient";
  out += " fetch error (status ";
  out += status;
  out += "): ";
  out += what();
  return out;
}

std::optional<FetchError> find_fetch_error(const std::exception_ptr& p) {
  std::optional<FetchError> out;
  walk(p, [&](const std::exception& e) {
    if (const auto* f = dynamic_cast<const FetchError*>(&e)) {
      out = *f;
      return true;
    }
    return false;
  });
  return out;
}

bool is_cancelled_error(const std::exception_ptr& p) {
  return any_in_chain(p, [](const std::exception& e) {
    if (dynamic_cast<const Cancelled*>(&e)) return true;
    const auto* t = dynamic_cast<const util::http::TransportError*>(&e);
    return t && t->kind() == util::http::TransportError::Kind::cancelled;
  });
}

bool is_refused_get(const std::exception_ptr& p) {
  auto f = find_fetch_error(p);
  return f && f->fetch_class() == FetchClass::permanent && (f->status() == 400 || f->status() == 403);
}

std::optional<Failure> raised_failure(const std::exception_ptr& p) {
  std::optional<Failure> out;
  walk(p, [&](const std::exception& e) {
    if (const auto* t = dynamic_cast<const TransferError*>(&e)) out = t->failure();
    return out.has_value();
  });
  return out;
}

bool fails_the_file(const std::exception_ptr& p) {
  auto f = raised_failure(p);
  return f && !is_retried(*f);
}

std::string classify_download_error(const std::exception_ptr& p) {
  if (auto f = raised_failure(p)) return std::string(code_of(*f));
  // The ledger's own disk first: its writes fail with SQLite's words, not errno.
  if (any_in_chain(p, [](const std::exception& e) { return state::is_database_full(e); }))
    return std::string(kReasonDataDiskFull);
  if (any_in_chain(p, [](const std::exception& e) {
        if (dynamic_cast<const TimedOut*>(&e)) return true;
        const auto* t = dynamic_cast<const util::http::TransportError*>(&e);
        return (t && t->kind() == util::http::TransportError::Kind::timeout) || errno_of(e) == ETIMEDOUT;
      }))
    return std::string(kReasonTimedOut);
  // This machine's file system, wherever the call was made: the most telling
  // of its causes (a full disk before a refused folder).
  std::optional<Failure> local;
  walk(p, [&](const std::exception& e) {
    if (const int c = errno_of(e)) {
      const Failure f = local_failure(c);
      if (!local || f < *local) local = f;
    }
    return false;
  });
  if (local) return std::string(code_of(*local));
  // Only the error itself, not its causes, for the fetch rules.
  try {
    std::rethrow_exception(p);
  } catch (const FetchError& f) {
    if (f.status()) return std::string(*f.status() >= 500 ? kReasonStorageError : kReasonRefused);
  } catch (...) {
    // Not a fetch failure: the general reason below.
  }
  return std::string(kReasonUnreachable);
}

}  // namespace pmf::transport::download
