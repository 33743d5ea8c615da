#pragma once
// A code where it leaves as text (a row, a wire field, a log line) and where
// such a text comes back. In memory a code stays a Code.
#include <optional>
#include <string>
#include <string_view>

#include "command/codes.hpp"

namespace pmf::command {

// The text a row or a wire field keeps of a code, none for none.
inline std::optional<std::string> code_string(const std::optional<Code>& c) {
  return c ? std::optional<std::string>(std::string(code_text(*c))) : std::nullopt;
}
// A code's text for a log line; empty for none.
inline std::string_view log_code(const std::optional<Code>& c) { return c ? code_text(*c) : std::string_view(); }

// A stored or wire code read back, under its name of today or a former one;
// a text the catalogue does not list reads as `unknown`, the one code its
// reader words such a failure by.
inline Code read_code(std::string_view text, Code unknown) { return code_from_text(text).value_or(unknown); }

}  // namespace pmf::command
