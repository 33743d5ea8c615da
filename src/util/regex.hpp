#pragma once
// A PCRE2 pattern compiled once (with JIT where the machine has it) and
// shared read-only by every thread; each match uses its own match data.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::util {

struct RegexOptions {
  bool multiline = false;
  bool unicode_classes = true;  // false: \d, \w, \s are ASCII only
  bool dollar_endonly = false;  // "$" only at the very end, not before a final line feed
};

class Regex {
 public:
  Regex(std::string_view pattern, const RegexOptions& options);
  // Throws pmf::util::Error with PCRE2's message when the pattern does not compile.
  // `multiline`: "^" and "$" also match at line breaks.
  explicit Regex(std::string_view pattern, bool multiline = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match's groups (index 0 the whole match); an unset group is none.
  std::optional<std::vector<std::optional<std::string>>> first_match(std::string_view subject) const;
  // Whether the subject matches; throws pmf::util::Error when the match itself
  // fails (its work limit reached), instead of reading that as no match.
  bool matches(std::string_view subject) const;
  // first_match, but a failed match (its work limit reached) throws.
  std::optional<std::vector<std::optional<std::string>>> checked_match(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmf::util
