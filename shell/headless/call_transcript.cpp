/*
 * Turns native-to-page message texts into the transcript lines of one call. The constructor opens
 * each labelled channel; line_for() then parses a message, drops what does not belong, keeps the
 * first matching answer and closes a channel at its terminal message. Answer and channels are
 * tracked apart, so channel lines may still follow the answer.
 */
#include "call_transcript.hpp"

#include "command/ipc_protocol.hpp"
#include "util/json.hpp"

namespace pmf::shell {

CallTranscript::CallTranscript(std::int64_t call_id, std::map<std::uint64_t, std::string> channel_labels)
    : call_id_(call_id), labels_(std::move(channel_labels)) {
  for (const auto& [n, label] : labels_) open_.insert(n);
}

namespace {
bool terminal(const util::OrderedJson& m) {
  if (!m.is_object()) return false;
  if (auto f = m.find("finished"); f != m.end() && f->is_boolean() && f->get<bool>()) return true;
  static const std::set<std::string> words = {"done",  "finished", "complete",  "completed",
                                              "error", "failed",   "cancelled", "canceled"};
  for (const char* key : {"kind", "type", "status", "state", "event"}) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string() && words.count(it->get<std::string>())) return true;
  }
  // The last step of a count: a folder scan's {"found":n,"done":true}, an
  // upload preparation's {"done":n,"total":n}.
  if (auto d = m.find("done"); d != m.end()) {
    // {"done":3,"total":3} ends the channel and {"done":3,"total":5} does not; an empty job, 0 of
    // 0, ends it at once.
    if (d->is_boolean() && d->get<bool>()) return true;
    auto t = m.find("total");
    if (d->is_number_unsigned() && t != m.end() && t->is_number_unsigned() && *d == *t) return true;
  }
  return false;
}
}  // namespace

bool CallTranscript::is_terminal_message(const std::string& message_json) {
  // The false turns off parse exceptions: unreadable text becomes a value that is no object, hence
  // not terminal.
  return terminal(util::OrderedJson::parse(message_json, nullptr, false));
}

std::optional<std::string> CallTranscript::line_for(const std::string& message) {
  using command::ipc::to_text;
  auto msg = util::OrderedJson::parse(message, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return std::nullopt;
  if (*kind == "answer") {
    auto id = msg.find("id");
    auto ok = msg.find("ok");
    // answer_ is tested first, so a second answer with the same id gives no line and cannot change
    // the result.
    if (answer_ || id == msg.end() || !id->is_number_integer() || id->get<std::int64_t>() != call_id_ ||
        ok == msg.end() || !ok->is_boolean())
      return std::nullopt;
    answer_ = ok->get<bool>();
    return std::string(*answer_ ? "{\"ok\":" : "{\"err\":") + to_text(msg["value"]) + "}";
  }
  if (*kind == "channel") {
    auto n = msg.find("channel");
    if (n == msg.end() || !n->is_number_unsigned()) return std::nullopt;
    auto it = labels_.find(n->get<std::uint64_t>());
    if (it == labels_.end()) return std::nullopt;
    // Closing a channel does not mute it: a later message still finds its label and gives a line,
    // and erasing again does nothing.
    if (terminal(msg["message"])) open_.erase(it->first);
    util::OrderedJson line = {{"channel", it->second}, {"message", msg["message"]}};
    return to_text(line);
  }
  if (*kind == "event") {
    util::OrderedJson line = {{"event", msg["event"]}, {"payload", msg["payload"]}};
    return to_text(line);
  }
  return std::nullopt;
}

}  // namespace pmf::shell
