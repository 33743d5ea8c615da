/*
 * Turns a file's upload outcome, and the exceptions behind failures, into what gets reported:
 * short labels, omitted-key entries, command codes and message text. An exception is first reduced
 * to a FileError, its code plus whether it counts as untyped. record_file_error then feeds that
 * into the caller's slot and atomic counter and returns whether the failure is tolerable. Message
 * text takes a separate path, where URL queries and fragments are cut off.
 */
#include "transport/upload/outcome.hpp"

#include "command/cmd_error.hpp"
#include "util/error.hpp"

namespace pmf::transport::upload {

std::string_view source_change_name(SourceChange c) { return c == SourceChange::vanished ? "Vanished" : "Changed"; }

std::string debug_text(const FileOutcome& o) {
  switch (o.kind) {
    case FileOutcome::Kind::complete:
      return "Complete";
    case FileOutcome::Kind::cancelled:
      return "Cancelled";
    case FileOutcome::Kind::skipped:
      return "Skipped(" + std::string(source_change_name(o.change)) + ")";
    case FileOutcome::Kind::unsent:
      return "Unsent";
    case FileOutcome::Kind::failed:
      return "Failed";
  }
  return "?";
}

std::optional<OmittedKeyInfo> omitted_key_of_outcome(const std::string& key, const FileOutcome& o) {
  if (o.kind == FileOutcome::Kind::skipped) return OmittedKeyInfo{key, std::string(source_change_name(o.change))};
  if (o.kind == FileOutcome::Kind::unsent && o.older_stored) return OmittedKeyInfo{key, "older-version-stored"};
  // The older_stored test has to come first, or such a key would be reported under its cause
  // instead.
  if (o.kind == FileOutcome::Kind::unsent)
    return OmittedKeyInfo{key, std::string(o.cause ? code_of(*o.cause) : "unsent")};
  return std::nullopt;
}

std::optional<command::Code> find_coded_error(const std::exception& failure) {
  if (auto c = command::find_cmd_error(failure)) return c->code;
  return std::nullopt;
}

std::optional<command::Code> find_coded_error(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to leave here.
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return find_coded_error(e);
  } catch (...) {
    return std::nullopt;  // no std::exception, no code
  }
}

FileError file_error_of(const std::exception& failure) {
  auto code = find_coded_error(failure);
  auto raised = raised_failure(failure);
  // A coded failure still counts as untyped when its code equals the one derived from the raised
  // storage or line failure.
  return {code, !code || (raised && code == failure_code(*raised) && is_storage_or_line(*raised))};
}

RecordedError record_file_error(FirstFatalSlot& slot, std::atomic<std::uint64_t>& untyped, const FileError& error) {
  slot.keep(error.code);
  // Independent of the counter: a fatal code can also count as untyped.
  bool tolerable = !error.code || !is_fatal_code(*error.code);
  if (error.counts_untyped) untyped.fetch_add(1);
  return {tolerable, error.code};
}

RecordedError record_file_error(FirstFatalSlot& slot, std::atomic<std::uint64_t>& untyped,
                                std::optional<command::Code> code) {
  return record_file_error(slot, untyped, FileError{code, !code});
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // npos is the largest value, so min picks the nearer scheme and gives npos only when both are
    // absent.
    std::size_t at = std::min(text.find("http://", i), text.find("https://", i));
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' && text[end] != '<' &&
           text[end] != '>' && text[end] != '\n')
      ++end;
    std::string_view url = text.substr(at, end - at);
    std::size_t q = url.find_first_of("?#");
    out.append(text.substr(i, at - i));
    // With '?' at index 11 of a 15-character URL, 11 characters stay; with no match, q is npos and
    // the whole URL stays.
    out.append(url.substr(0, q));
    i = end;
  }
  return out;
}

std::string failure_text(const std::exception& failure) { return strip_url_queries(util::error_chain_text(failure)); }

std::string failure_text(std::exception_ptr failure) { return strip_url_queries(util::error_chain_text(failure)); }

}  // namespace pmf::transport::upload
