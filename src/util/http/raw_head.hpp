#pragma once
// A request head as it came off the wire, before any HTTP library rewrote it
// (untrusted input): the request line and the header fields in arrival
// order. A value keeps what the peer sent after the white space that follows
// the colon: trailing white space, percent signs and empty values stay, so
// that the loopback servers' checks see what was sent. Read strictly
// (RFC 9112): CR LF line ends, no line folding, no NUL, one Host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pmf::util::http {

struct RawHead {
  std::string method;
  std::string target;   // as sent, percent-encoding kept
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> first(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The body's framing, as the checks of parse_raw_head left it: a length,
  // chunked, or none at all.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // The peer asked to close after this request (or speaks HTTP/1.0 without
  // keep-alive).
  bool wants_close = false;
  // "Expect: 100-continue" on HTTP/1.1: the peer may wait for a 100
  // (Continue) before it sends the body.
  bool expects_continue = false;
};

// Why a head is not served: the status to answer (400, 414, 431, 501, 505)
// and a short text for the body.
struct HeadRefusal {
  int status = 400;
  std::string reason;
};

struct HeadLimits {
  std::size_t head_bytes = 64 * 1024;   // request line and fields, line ends included
  std::size_t line_bytes = 8 * 1024;    // one field line
  std::size_t target_bytes = 8 * 1024;  // the request line
};

// Where the head ends in `bytes`: the offset just past its empty line, or
// none while it has not ended. Leading empty lines (allowed before a
// request line) are part of the head. `scanned`: a length of `bytes` already
// known to hold no end, so that a head arriving byte by byte is not scanned
// again from its start each time.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t scanned = 0);

// While a head is still arriving: the refusal it already earns (a line or
// the whole head over its limit), or none.
std::optional<HeadRefusal> incomplete_head_refusal(std::string_view bytes, const HeadLimits& limits);

// The whole head (up to and including its empty line). Besides the syntax
// it checks the framing a server must refuse: a missing, repeated or
// malformed Host on HTTP/1.1 (400), Content-Length values that are not one
// decimal number (400), Transfer-Encoding other than a single "chunked"
// (501) or together with Content-Length (400), another version (505).
std::variant<RawHead, HeadRefusal> parse_raw_head(std::string_view head, const HeadLimits& limits = {});

// Where a chunked body ends (RFC 9112 7.1), followed as its bytes arrive
// (untrusted input): the chunks, the last chunk and the trailer lines up to
// the empty one. Only the framing is followed, not checked: bytes it cannot
// read as chunks (no size, no line end after a chunk's data, a line over
// 4 KiB) end the body there, and the body's own reader then refuses it.
class ChunkedBodyEnd {
 public:
  // `body`: every byte after the head so far, a longer view at each call.
  // The body's length once its end is known (then always the same); none
  // while it goes on.
  std::optional<std::size_t> feed(std::string_view body);

 private:
  enum class State { size_line, data, data_end, trailer };
  State state_ = State::size_line;
  std::size_t at_ = 0;    // bytes followed: the start of the current line or data
  std::size_t scan_ = 0;  // bytes of the current line known to hold no line end
  std::uint64_t left_ = 0;
  std::optional<std::size_t> end_;
};

}  // namespace pmf::util::http
