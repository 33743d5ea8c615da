/*
 * Finds sequence placeholders in a file name and builds an anchored regular expression for the
 * family. One scan from left to right records the byte range and digit width of each; the pattern
 * then joins the escaped text between them with one digit group per placeholder. For example,
 * "img_####.exr" gives "^img_(\d{4})\.exr$".
 */
#include "submission/sequence.hpp"

#include <charconv>
#include <cstdint>

#include "util/regex.hpp"

namespace pmf::submission {

namespace {

constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";

void append_escaped(std::string& out, std::string_view lit) {
  for (char c : lit) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

// Folds only the first argument, so the second must already be lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0, meaning any number of digits, for empty text and for a number too large to hold:
// "$F4" gives 4, a bare "$F" gives 0.
std::size_t width_of(std::string_view digits) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return static_cast<std::size_t>(v);
}

std::size_t digit_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// The placeholder starting at i, if one does.
std::optional<SequencePlaceholder> placeholder_at(std::string_view name, std::size_t i) {
  const char c = name[i];
  if (c == '<') {
    auto close = name.find('>', i + 1);
    // An unclosed or unknown bracket word is literal text. The scan resumes one byte later, so a
    // valid placeholder inside it is still found.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view word = name.substr(i + 1, close - i - 1);
    if (ascii_iequals(word, "udim")) return SequencePlaceholder{i, close + 1, 0, true};
    if (ascii_iequals(word, "f") || ascii_iequals(word, "frame")) return SequencePlaceholder{i, close + 1, 0, false};
    return std::nullopt;
  }
  if (c == '$' && i + 1 < name.size() && name[i + 1] == 'F') {
    std::size_t run = digit_run(name, i + 2);
    return SequencePlaceholder{i, run, width_of(name.substr(i + 2, run - i - 2)), false};
  }
  if (c == '#') {
    std::size_t j = i;
    while (j < name.size() && name[j] == '#') ++j;
    return SequencePlaceholder{i, j, j - i, false};
  }
  if (c == '%') {
    std::size_t j = i + 1;
    // The leading zero is optional and not part of the width: "%04d" and "%4d" both give 4, "%d"
    // gives 0. Without the closing "d", as in "%04x", the text stays literal.
    if (j < name.size() && name[j] == '0') ++j;
    std::size_t run = digit_run(name, j);
    if (run < name.size() && name[run] == 'd')
      return SequencePlaceholder{i, run + 1, width_of(name.substr(j, run - j)), false};
  }
  return std::nullopt;
}

}  // namespace

std::vector<SequencePlaceholder> sequence_placeholders(std::string_view name) {
  std::vector<SequencePlaceholder> out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (auto p = placeholder_at(name, i)) {
      out.push_back(*p);
      // Jumping to the end keeps the ranges ordered and free of overlap, which sequence_pattern
      // relies on when it cuts the text between them.
      i = p->end;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::string> sequence_pattern(std::string_view name) {
  const auto holders = sequence_placeholders(name);
  if (holders.empty()) return std::nullopt;
  std::string out = "^";
  std::size_t at = 0;
  for (const auto& h : holders) {
    append_escaped(out, name.substr(at, h.begin - at));
    // Must be tested before the width, since a UDIM placeholder also has width 0.
    if (h.udim)
      out += "(\\d{4,})";
    else if (h.width == 0)
      out += "(\\d+)";
    else
      out += "(\\d{" + std::to_string(h.width) + "})";
    at = h.end;
  }
  append_escaped(out, name.substr(at));
  out += "$";
  return out;
}

std::unique_ptr<util::Regex> compile_sequence_pattern(const std::string& pattern) {
  return std::make_unique<util::Regex>(pattern, util::RegexOptions{false, false, true});
}

}  // namespace pmf::submission
