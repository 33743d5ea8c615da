#pragma once
// A PCRE2 pattern compiled once (with JIT where the machine has it) and
// shared read-only by every thread; each match uses its own match data.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf {

class Regex {
 public:
  // Throws pmf::Error with PCRE2's message when the pattern does not compile.
  // `multiline`: "^" and "$" also match at line breaks.
  explicit Regex(std::string_view pattern, bool multiline = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match's groups (index 0 the whole match); an unset group is none.
  std::optional<std::vector<std::optional<std::string>>> first_match(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmf
