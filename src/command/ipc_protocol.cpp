/*
 * Turns page text into calls and native values into page messages. A call text goes through
 * parse_bounded_json, which gives a document and a depth flag, then through read_call_message,
 * which yields a call or a refusal that carries the id when one could be read. Outgoing messages
 * are joined from ready JSON text rather than built as documents, and receive_script wraps one as
 * a script statement. A channel made here keeps its number and a delivery function, and passes its
 * sends through channel_message.
 */
#include "command/ipc_protocol.hpp"

#include <atomic>
#include <charconv>
#include <utility>

#include "command/cmd_error.hpp"
#include "util/json_read.hpp"

namespace pmf::command::ipc {

namespace {

std::optional<std::int64_t> integer_id(const util::Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // An unsigned id such as 9223372036854775808 would turn negative in the cast, and the answer
      // would then name another call, so it counts as no id.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // Text already known to be within the bound is parsed without the callback, so only deeper text
  // pays for a check at each parse event.
  if (util::json_nests_within(text, max_depth)) {
    out.doc = util::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    return out;
  }
  const util::Json::parser_callback_t bound = [&](int depth, util::Json::parse_event_t event, util::Json&) {
    // The depth counts the containers already open, 0 for the outermost. With max_depth 2, the
    // text [[[1]]] opens its third array at depth 2, which is dropped, while the outer two are
    // kept.
    if ((event == util::Json::parse_event_t::object_start || event == util::Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      out.too_deep = true;
      return false;  // dropped with everything inside it
    }
    return true;
  };
  out.doc = util::Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  return out;
}

util::Json rejection(const BadCallMessage& bad) { return bad.error ? *bad.error : util::Json(bad.reason); }

util::Json call_too_large_error() {
  // The shift turns bytes into MiB: 67108864 >> 20 gives 64.
  return CmdError(command::Code::shell_call_too_large,
                  "the call is larger than the application takes (" + std::to_string(kMaxCallBytes >> 20) + " MiB)")
      .to_json();
}

std::optional<std::int64_t> message_id(std::string_view text) {
  const util::Json::parser_callback_t only_id = [](int depth, util::Json::parse_event_t event, util::Json& parsed) {
    // Keys of the outermost object arrive at depth 1, and answering false drops the key with its
    // value. Deeper keys need no test, since they matter only inside a value whose top-level key
    // was kept.
    if (depth == 1 && event == util::Json::parse_event_t::key) return parsed == "id";
    return true;
  };
  return call_id(util::Json::parse(text.begin(), text.end(), only_id, /*allow_exceptions=*/false));
}

std::optional<std::int64_t> call_id(const util::Json& message) {
  // A discarded document is not an object either, so text that failed to parse ends here as no id.
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  return it == message.end() ? std::nullopt : integer_id(*it);
}

std::variant<CallMessage, BadCallMessage> parse_call_message(std::string_view text) {
  auto read = parse_bounded_json(text);
  return read_call_message(std::move(read.doc), read.too_deep);
}

std::variant<CallMessage, BadCallMessage> read_call_message(util::Json doc, bool too_deep) {
  if (doc.is_discarded()) return BadCallMessage{std::nullopt, "call message is not JSON"};
  if (!doc.is_object()) return BadCallMessage{std::nullopt, "call message is not a JSON object"};
  std::optional<std::int64_t> id = call_id(doc);
  if (!id) return BadCallMessage{std::nullopt, "call message has no integer id"};
  // Tested after the id, so that the refusal can be answered, and before the command, because a
  // dropped value could otherwise leave the call running with part of its arguments missing.
  if (too_deep) {
    return BadCallMessage{id, "call message nests deeper than " + std::to_string(util::kMaxJsonNesting) + " levels"};
  }
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return BadCallMessage{id, "call message has no command name"};
  CallMessage call;
  call.id = *id;
  call.cmd = cmd->get<std::string>();
  // A null "args" counts as left out, and the call keeps its default empty object.
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return BadCallMessage{id, "call arguments are not a JSON object"};
    call.args = std::move(*args);
  }
  return call;
}

std::optional<std::uint64_t> parse_channel_ref(const util::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // The size test also refuses the bare prefix with no digits after it.
  if (s.size() <= kChannelPrefix.size() || s.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0)
    return std::nullopt;
  const char* first = s.data() + kChannelPrefix.size();
  const char* last = s.data() + s.size();
  for (const char* p = first; p != last; ++p)
    if (*p < '0' || *p > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  // Digits alone may still overflow: 18446744073709551615 is the largest number read, and one more
  // is refused. Leading zeros pass, so 007 reads as 7.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return n;
}

std::string channel_ref(std::uint64_t n) { return std::string(kChannelPrefix) + std::to_string(n); }

std::string to_text(const util::Json& value) {
  return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}
std::string to_text(const util::OrderedJson& value) {
  return value.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

// value_json is pasted in unchanged, so the caller must give one complete JSON value. Id 7, ok and
// the text null give {"kind":"answer","id":7,"ok":true,"value":null}.
std::string answer_message_raw(std::int64_t id, bool ok, std::string_view value_json) {
  std::string out = R"({"kind":"answer","id":)";
  out += std::to_string(id);
  out += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"value":)";
  out += value_json;
  out += '}';
  return out;
}

std::string answer_message(std::int64_t id, bool ok, const util::OrderedJson& value) {
  return answer_message_raw(id, ok, to_text(value));
}

std::string channel_message(std::uint64_t channel, std::string_view message_json) {
  std::string out = R"({"kind":"channel","channel":)";
  out += std::to_string(channel);
  out += R"(,"message":)";
  out += message_json;
  out += '}';
  return out;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"kind":"event","event":)";
  // The name is written as a JSON string, which adds the quotes and escapes; the payload is
  // already JSON text and goes in as it is.
  out += to_text(util::Json(std::string(event)));
  out += R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

std::string receive_script(std::string_view message) {
  // The message is JSON, which is also a script expression. U+2028/U+2029
  // are legal in JSON strings but end a line in older script engines.
  std::string out(kPageReceiveFunction);
  out += '(';
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Near the end of the message compare sees fewer than three bytes and cannot match. On a
    // match, i += 2 and the loop's own step pass over all three bytes.
    if (message.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (message.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += message[i];
    }
  }
  out += ");";
  return out;
}

namespace {

class DeliveringChannel final : public PageChannel {
 public:
  DeliveringChannel(std::uint64_t id, std::function<bool(std::string)> deliver)
      : id_(id), deliver_(std::move(deliver)) {}
  std::uint64_t id() const override { return id_; }
  bool send_text(std::string message_json) override {
    if (gone_.load()) return false;
    // An empty deliver counts as delivered, so such a channel accepts messages and drops them
    // without ever being marked gone.
    if (!deliver_ || deliver_(channel_message(id_, message_json))) return true;
    // Stays set for good and is atomic, because sends may come from several threads.
    gone_.store(true);
    return false;
  }

 private:
  std::uint64_t id_;
  std::function<bool(std::string)> deliver_;
  std::atomic<bool> gone_{false};
};

}  // namespace

std::shared_ptr<PageChannel> make_channel(std::uint64_t id, std::function<bool(std::string)> deliver) {
  return std::make_shared<DeliveringChannel>(id, std::move(deliver));
}

}  // namespace pmf::command::ipc
