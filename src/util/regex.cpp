/*
 * Compiles a pattern into a PCRE2 code block owned by Impl, then matches subjects against it. The
 * matching methods only read that block and allocate their match data per call, so concurrent
 * calls share no mutable state. checked_match builds the group list, first_match wraps it and
 * turns its errors into none, and matches runs its own match, which copies no groups.
 */
#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "util/error.hpp"

namespace pmf::util {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // The code is still null when compilation failed and the constructor threw.
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, bool multiline) : Regex(pattern, RegexOptions{multiline, true, false}) {}

Regex::Regex(std::string_view pattern, const RegexOptions& options) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Unicode classes: \s and \S see every white-space character.
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.unicode_classes) flags |= PCRE2_UCP;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Error("regex compile at " + std::to_string(offset) + ": " + reinterpret_cast<const char*>(buf));
  }
  // JIT is an optimisation; the interpreter serves when it is unavailable.
  (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// Defined here because deleting Impl needs its full definition.
Regex::~Regex() = default;

// None can mean no match or a failed match; a caller that must tell them apart needs
// checked_match.
std::optional<std::vector<std::optional<std::string>>> Regex::first_match(std::string_view subject) const {
  try {
    return checked_match(subject);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::optional<std::string>>> Regex::checked_match(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!md) throw Error("regex: out of memory");
  int rc =
      pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    throw Error(std::string("regex match: ") + reinterpret_cast<const char*>(buf));
  }
  // One offset pair for the whole match and one per group in the pattern, even for groups the
  // match never reached: (a)|(b) on "a" gives n = 3 and the groups "a", "a", none.
  const std::uint32_t n = pcre2_get_ovector_count(md.get());
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::vector<std::optional<std::string>> groups;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      groups.emplace_back(std::nullopt);
    } else {
      // Offsets count bytes, and the text is copied, so the groups outlive the subject.
      groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
    }
  }
  return groups;
}

bool Regex::matches(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!md) throw Error("regex: out of memory");
  int rc =
      pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  throw Error(std::string("regex match: ") + reinterpret_cast<const char*>(buf));
}

}  // namespace pmf::util
