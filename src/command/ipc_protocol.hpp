#pragma once
// The one message protocol between the page and the native side, shared by
// every transport (the web view's script message pipe, the loopback serve
// transport of pmf-harness). The page side is written against exactly this.
//
// page → native, a call (text of one JSON object):
//   {"id": <integer>, "cmd": "<name>", "args": {...}}
//   "args" may be left out (an empty object). A channel argument is the
//   string "__pmf_channel__:<n>", n a page-unique non-negative integer.
//
// native → page (text of one JSON object, compact), one of:
//   {"kind":"answer","id":<id>,"ok":true,"value":<json>}
//   {"kind":"answer","id":<id>,"ok":false,"value":<CmdError object or rejection string>}
//   {"kind":"channel","channel":<n>,"message":<json>}
//   {"kind":"event","event":"<name>","payload":<json>}
// A call text that cannot be read but carries an integer id is answered
// ok:false with the reason as a string (or, for a refusal the page words,
// a CmdError object); one without an id is dropped.
//
// Every message a page sends is at most kMaxMessageBytes. A call whose text
// is longer goes as pieces, in order k = 0 .. n-1 (n >= 2):
//   {"id": <the call's id>, "piece": <k>, "pieces": <n>, "text": "<k-th slice>"}
// The call's text is the slices joined; it is at most kMaxCallBytes. A call
// over either bound is refused with "shell.call-too-large".
//
// Web view transport: the page posts the call text with
//   window.webkit.messageHandlers.pmf.postMessage(text)
// and the native side delivers each message by evaluating
//   window.__pmfReceive(JSON.parse(<the message text as a string literal>))
//
// Serve transport (pmf-harness serve): POST /__pmf/invoke with the header
// x-pmf-token and the body {"client":"<id>","call":<call object>}, answered
// with the answer object (a piece but the last: 204, no body); GET /__pmf/stream?token=T&client=<id> is a stream
// of server-sent events, each "data: <native→page object>".
//
// Everything a page sends is untrusted input: parse_call_message and
// parse_channel_ref accept any bytes and never throw on bad ones.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"

namespace pmf::command::ipc {

inline constexpr std::string_view kChannelPrefix = "__pmf_channel__:";
inline constexpr std::string_view kWebViewHandlerName = "pmf";
inline constexpr std::string_view kPageReceiveFunction = "window.__pmfReceive";
inline constexpr std::string_view kServeInvokePath = "/__pmf/invoke";
inline constexpr std::string_view kServeStreamPath = "/__pmf/stream";
inline constexpr std::string_view kServeTokenHeader = "x-pmf-token";
// The serve stream's own event: sent when the stream opens and then every
// few seconds, its data the server's start id, so that the page tells a core
// that no longer answers (nothing comes) from one that was started again
// (another id).
inline constexpr std::string_view kServeAliveEvent = "alive";

inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
// About 800 000 picked files of usual path lengths.
inline constexpr std::size_t kMaxCallBytes = 64 * 1024 * 1024;

// One call as the page sent it.
struct CallMessage {
  std::int64_t id = 0;
  std::string cmd;
  util::Json args = util::Json::object();
};

// A call that cannot be read: `id` when the text carried a usable one (the
// transport may then answer it with `reason` as a rejection), and why.
struct BadCallMessage {
  std::optional<std::int64_t> id;
  std::string reason;
  // A refusal the page words (a CmdError object), sent in place of reason.
  std::optional<util::Json> error{};
};
// What a bad call is answered with: its error, else its reason.
util::Json rejection(const BadCallMessage& bad);
// The refusal of a call over a bound of the protocol.
util::Json call_too_large_error();
// The integer "id" of a message object, when it has one that fits.
std::optional<std::int64_t> call_id(const util::Json& message);
// The integer id of a message text too long to be read whole: everything
// but the top-level "id" is skipped as it is parsed, never built.
std::optional<std::int64_t> message_id(std::string_view text);

// Untrusted text of one call. "args" must be an object when present.
std::variant<CallMessage, BadCallMessage> parse_call_message(std::string_view text);

// Untrusted JSON text read once under a nesting bound: a value nested deeper
// than `max_depth` is dropped as it is parsed, so nothing that deep is ever
// built (copying or writing a value recurses once per level), and
// `too_deep` tells that it happened. `doc` is discarded when not JSON.
struct BoundedJson {
  util::Json doc;
  bool too_deep = false;
};
BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth = util::kMaxJsonNesting);
// The call in a value read by parse_bounded_json (whose too_deep is given).
std::variant<CallMessage, BadCallMessage> read_call_message(util::Json doc, bool too_deep);

// The channel number of a channel argument value, or none when the value is
// not a string "__pmf_channel__:<n>" with n decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_channel_ref(const util::Json& value);
std::string channel_ref(std::uint64_t n);

// Builders of native→page messages. The value/payload is given as compact
// JSON text (so a payload keeps its own key order) or as a JSON value.
std::string answer_message_raw(std::int64_t id, bool ok, std::string_view value_json);
std::string answer_message(std::int64_t id, bool ok, const util::OrderedJson& value);
std::string channel_message(std::uint64_t channel, std::string_view message_json);
std::string event_message(std::string_view event, std::string_view payload_json);

// Compact JSON text (UTF-8 errors replaced, so dumping never throws).
std::string to_text(const util::Json& value);
std::string to_text(const util::OrderedJson& value);

// The script that hands one native→page message to the page of a web view.
std::string receive_script(std::string_view message);

// A channel as a command holds it. send delivers one message to the page's
// handler of that channel; messages arrive in the order of the sends, also
// after the command has answered. Safe to call from any thread. A send
// answers false once the channel's page can no longer be reached (reloaded,
// closed, its connection gone): long-lived senders stop then.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual std::uint64_t id() const = 0;
  virtual bool send_text(std::string message_json) = 0;
  bool send(const util::Json& message) { return send_text(to_text(message)); }
  bool send(const util::OrderedJson& message) { return send_text(to_text(message)); }
};

// A channel whose messages are handed, wrapped as channel messages, to
// `deliver` (for example the desktop's delivery to the calling window).
// `deliver` is called on the sending thread; it must keep the order, and
// answers false when the page is gone. After one false every send fails.
std::shared_ptr<PageChannel> make_channel(std::uint64_t id, std::function<bool(std::string)> deliver);

}  // namespace pmf::command::ipc
