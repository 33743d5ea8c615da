/*
 * Turns text that may hold URLs into text fit for a log line. The free-text path runs two passes:
 * the first finds each "://", works outwards to both ends of the URL and swaps that span for its
 * reduced form, and the second blanks signing parameters left in the result. The passes share no
 * state and work on plain characters, with no real URL parser.
 */
#include "log/redact.hpp"

namespace pmf::log {

std::string redact_url(std::string_view url) {
  std::string_view head;  // "scheme://"
  std::string_view rest = url;
  if (auto p = url.find("://"); p != std::string_view::npos && url.find_first_of("/?#") >= p) {
    head = url.substr(0, p + 3);
    rest = url.substr(p + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // The last at sign ends the user info, so "u:p@q@host" leaves "host" and no tail of the
    // password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(head.size() + rest.size());
  out += head;
  out += rest;
  return out;
}

}  // namespace pmf::log

namespace pmf::log {

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL inside prose ends: at a blank, a control character or a
// quoting character.
bool url_stop(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Prose punctuation right after a URL is not part of it.
bool trailing_punct(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == ')' || c == ']' || c == '}';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Needs at <= s.size(), or the unsigned subtraction wraps, and a lower-case word, since only s is
// folded.
bool starts_with_icase(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

std::string redact_urls_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in out
  std::size_t from = 0;
  for (;;) {
    std::size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > copied && scheme_char(text[start - 1])) --start;
    while (start < sep && !alpha(text[start])) ++start;  // a scheme begins with a letter
    // With no scheme before the separator, the search moves on but copied stays, so the skipped
    // text goes out with the next append.
    if (start == sep) {
      from = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !url_stop(text[end])) ++end;
    while (end > sep + 3 && trailing_punct(text[end - 1])) --end;
    out.append(text.substr(copied, start - copied));
    out += redact_url(text.substr(start, end - start));
    copied = end;
    from = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_urls_in(std::string_view text) {
  std::string s = redact_urls_only(text);
  static constexpr std::string_view kSigning[] = {"x-amz-signature=", "x-amz-credential=", "x-amz-security-token="};
  constexpr std::string_view kMark = "<redacted>";
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::string_view name : kSigning) {
      if (!starts_with_icase(s, i, name)) continue;
      std::size_t v = i + name.size();
      std::size_t end = v;
      while (end < s.size() && s[end] != '&' && !url_stop(s[end])) ++end;
      s.replace(v, end - v, kMark);
      // Lands on the mark's last character, so the loop's own increment resumes right after it and
      // the mark is never scanned.
      i = v + kMark.size() - 1;
      break;
    }
  }
  return s;
}

}  // namespace pmf::log
