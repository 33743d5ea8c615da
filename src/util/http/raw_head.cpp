/*
 * Works on raw request bytes: finds where a head ends, refuses a head or turns it into a RawHead,
 * and follows a chunked body to its end. A refusal is a returned status and text, and an empty
 * optional from a check means it passed. parse_raw_head takes the head line by line, fills the
 * RawHead through read_request_line and read_field, and runs check_framing last, because that
 * needs the full list of fields. It refuses bytes after the empty line, so its input must stop at
 * the offset find_head_end gives. Only ChunkedBodyEnd keeps state between calls.
 */
#include "util/http/raw_head.hpp"

#include <algorithm>

namespace pmf::util::http {

namespace {

// Folds ASCII letters only, whatever the locale: 'H' (72) becomes 'h' (104), and other bytes stay
// as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 9110 tchar.
bool is_tchar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper case onto lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Returns a view into the caller's bytes, so those must outlive the result. White space here is
// space and tab only.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HeadRefusal bad(std::string reason) { return HeadRefusal{400, std::move(reason)}; }

// One Content-Length field: a list of equal decimal numbers ("5, 5").
std::optional<std::uint64_t> length_of(std::string_view v) {
  std::optional<std::uint64_t> out;
  while (true) {
    auto comma = v.find(',');
    std::string_view part = trim_ows(v.substr(0, comma));
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
    // The empty test refuses an empty value and a stray comma, as in "5,".
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A repeated number must agree with the one before it: "5, 5" gives 5, "5, 6" gives none.
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

// Fills in the framing and connection members of `h` from its fields. It needs the version and
// every field in place, so it cannot run while lines are still being read.
std::optional<HeadRefusal> check_framing(RawHead& h) {
  const std::size_t hosts = h.count("host");
  if (hosts > 1) return bad("more than one Host field");
  if (hosts == 0 && h.version == "HTTP/1.1") return bad("no Host field");
  if (hosts == 1) {
    // White space around the host is trimmed before the check, so only a space or tab inside the
    // value is refused.
    for (char ch : trim_ows(*h.first("host"))) {
      auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7F) return bad("Host holds a byte that cannot be in a host name");
    }
  }
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : h.fields) {
    if (!same_name(name, "content-length")) continue;
    auto n = length_of(value);
    // The rule for one field's list holds across fields too: two fields of 5 pass, 5 and then 6
    // are refused.
    if (!n || (length && *length != *n)) return bad("Content-Length is not one decimal number");
    length = n;
  }
  const std::size_t codings = h.count("transfer-encoding");
  if (codings > 0) {
    // The whole value has to be the one word, so "gzip, chunked" gets 501 just as two separate
    // fields do.
    if (codings > 1 || !same_name(trim_ows(*h.first("transfer-encoding")), "chunked"))
      return HeadRefusal{501, "only the chunked transfer coding is served"};
    // Each of the two would put the body's end in its own place, so neither is preferred and the
    // request is refused.
    if (length) return bad("both Content-Length and Transfer-Encoding");
    if (h.version != "HTTP/1.1") return bad("Transfer-Encoding before HTTP/1.1");
    h.chunked = true;
  }
  h.content_length = length;
  // Connection is a list of options; "close" among them ends the connection.
  bool close = false, keep_alive = false;
  for (const auto& [name, value] : h.fields) {
    if (!same_name(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view opt = trim_ows(rest.substr(0, comma));
      close = close || same_name(opt, "close");
      keep_alive = keep_alive || same_name(opt, "keep-alive");
      // Steps past the comma; after the last option the rest becomes empty, which ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // "close" wins over "keep-alive" when both are sent. With neither, HTTP/1.1 stays open and
  // HTTP/1.0 closes.
  h.wants_close = close || (h.version == "HTTP/1.0" && !keep_alive);
  auto expect = h.first("expect");
  h.expects_continue = h.version == "HTTP/1.1" && expect && same_name(trim_ows(*expect), "100-continue");
  return std::nullopt;
}

std::optional<HeadRefusal> read_request_line(std::string_view line, RawHead& h) {
  // Exactly two spaces are accepted. In "GET /a HTTP/1.1" they sit at 3 and 6, so the target is
  // the two bytes from 4 and the version starts at 7. A space inside the target makes a third and
  // is refused.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("the request line is not method, target and version");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return bad("the method is not a token");
  if (target.empty()) return bad("empty request target");
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F) return bad("the request target holds a control byte");
  }
  // The shape is tested before the number, so garbage gets 400 while a well-formed "HTTP/2.0" gets
  // 505 below.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return bad("no HTTP version");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadRefusal{505, "only HTTP/1.0 and HTTP/1.1"};
  // Stored only after all checks passed, so a refused line leaves `h` untouched.
  h.method = std::string(method);
  h.target = std::string(target);
  h.version = std::string(version);
  return std::nullopt;
}

std::optional<HeadRefusal> read_field(std::string_view line, RawHead& h) {
  // The line must not be empty, as front() needs a byte; parse_raw_head leaves its loop on the
  // empty line before calling here.
  if (line.front() == ' ' || line.front() == '\t') return bad("a folded field line");
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return bad("a field line without a colon");
  std::string_view name = line.substr(0, colon);
  // The name is not trimmed, so "Host : a" is refused: a space is no token character.
  if (!is_token(name)) return bad("a field name that is not a token");
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.find('\0') != std::string_view::npos) return bad("a NUL byte in a field value");
  h.fields.emplace_back(std::string(name), std::string(value));
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> RawHead::first(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (same_name(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t RawHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return same_name(f.first, name); }));
}

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t scanned) {
  std::size_t start = 0;
  // Empty lines before the request line belong to no request.
  while (bytes.substr(start, 2) == "\r\n") start += 2;
  const std::size_t from = std::max(start, scanned >= 3 ? scanned - 3 : 0);
  for (std::size_t nl = bytes.find('\n', from); nl != std::string_view::npos; nl = bytes.find('\n', nl + 1)) {
    // A line feed right after the skipped empty lines must not pair with the one that ended them.
    // In "\r\n\nGET" start is 2, and without this test the line feed at 2 would end the head at 3.
    if (nl < start + 1) continue;
    // An empty line ends the head: "\r\n\r\n", or a bare LF one that the
    // parser then refuses.
    if (nl >= 1 && bytes[nl - 1] == '\n') return nl + 1;
    if (nl >= 3 && bytes.substr(nl - 3, 4) == "\r\n\r\n") return nl + 1;
  }
  return std::nullopt;
}

std::optional<HeadRefusal> incomplete_head_refusal(std::string_view bytes, const HeadLimits& limits) {
  if (bytes.size() > limits.head_bytes) return HeadRefusal{431, "the request head is too large"};
  std::size_t start = 0;
  while (bytes.substr(start, 2) == "\r\n") start += 2;
  auto first_end = bytes.find('\n', start);
  // With no line end yet, all bytes after the leading empty lines belong to the request line, so
  // its limit can be applied before it is complete.
  if (first_end == std::string_view::npos)
    return bytes.size() - start > limits.target_bytes
               ? std::optional(HeadRefusal{414, "the request target is too long"})
               : std::nullopt;
  auto last_nl = bytes.rfind('\n');
  if (last_nl > first_end && last_nl - first_end - 1 > limits.line_bytes)
    return HeadRefusal{431, "a header field is too large"};
  if (bytes.size() - last_nl - 1 > limits.line_bytes) return HeadRefusal{431, "a header field is too large"};
  return std::nullopt;
}

std::variant<RawHead, HeadRefusal> parse_raw_head(std::string_view head, const HeadLimits& limits) {
  if (head.size() > limits.head_bytes) return HeadRefusal{431, "the request head is too large"};
  while (head.substr(0, 2) == "\r\n") head.remove_prefix(2);
  RawHead h;
  bool first = true;
  while (true) {
    auto nl = head.find('\n');
    if (nl == std::string_view::npos || nl == 0 || head[nl - 1] != '\r') return bad("a line not ended by CR LF");
    // The view leaves out CR LF, so the limits below count a line's own bytes.
    std::string_view line = head.substr(0, nl - 1);
    head.remove_prefix(nl + 1);
    if (line.find('\r') != std::string_view::npos) return bad("a bare CR in the head");
    if (line.empty()) {
      if (first) return bad("no request line");
      break;
    }
    if (first) {
      if (line.size() > limits.target_bytes) return HeadRefusal{414, "the request target is too long"};
      if (auto r = read_request_line(line, h)) return *r;
      first = false;
      continue;
    }
    if (line.size() > limits.line_bytes) return HeadRefusal{431, "a header field is too large"};
    if (auto r = read_field(line, h)) return *r;
  }
  // Anything left belongs to a body or a next request, so the caller must cut the head exactly at
  // its end.
  if (!head.empty()) return bad("bytes after the head");
  if (auto r = check_framing(h)) return *r;
  return h;
}

// Resumes at at_ on each call, so the body view must begin at the same byte and never shrink. For
// "5\r\nhello\r\n0\r\n\r\n" at_ moves to 3 after the size line, 8 after the data, 10 after its
// line end, 13 after the last chunk's size and 15 after the empty line, which is the result.
std::optional<std::size_t> ChunkedBodyEnd::feed(std::string_view body) {
  constexpr std::size_t kMaxLine = 4096;
  while (!end_) {
    if (state_ == State::data) {
      // Takes what has arrived of the chunk, at most what is left of it; the rest is carried in
      // left_ to the next call.
      const std::uint64_t take = std::min<std::uint64_t>(left_, body.size() - at_);
      at_ += static_cast<std::size_t>(take);
      scan_ = at_;
      left_ -= take;
      if (left_ > 0) return std::nullopt;
      state_ = State::data_end;
      continue;
    }
    // A line over the bound ends the body where it passes the bound, however
    // its bytes come.
    const std::size_t nl = body.find('\n', scan_);
    if (nl == std::string_view::npos || nl - at_ > kMaxLine) {
      // These bytes need no second search for a line end; the next call looks only at what came
      // after them.
      scan_ = body.size();
      if (body.size() - at_ > kMaxLine) end_ = at_ + kMaxLine + 1;
      break;
    }
    const std::string_view line = body.substr(at_, nl + 1 - at_);
    at_ = scan_ = nl + 1;
    if (state_ == State::size_line) {
      std::size_t digits = 0;
      std::uint64_t size = 0;
      for (char c : line) {
        const int v = c >= '0' && c <= '9'                     ? c - '0'
                      : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                               : -1;
        // Stops at the first byte that is no hex digit, which passes over the line end and a chunk
        // extension: "1A;x=1" gives 26.
        if (v < 0) break;
        // Past 2^60 the size only has to stay larger than any body taken.
        size = size >> 60 ? size : size * 16 + static_cast<std::uint64_t>(v);
        ++digits;
      }
      // No digit at all ends the body just past this line; the state set below is then never used,
      // since end_ stops the loop.
      if (digits == 0) end_ = at_;
      left_ = size;
      state_ = size == 0 ? State::trailer : State::data;
    } else if (state_ == State::data_end) {
      if (line != "\r\n") end_ = at_;
      state_ = State::size_line;
    } else if (line == "\r\n") {
      end_ = at_;
    }
  }
  return end_;
}

}  // namespace pmf::util::http
