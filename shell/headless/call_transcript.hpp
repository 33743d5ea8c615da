#pragma once
// The transcript of one command call as pmf-harness prints it: the answer as
// {"ok":v} or {"err":v}, channel messages as {"channel":LABEL,"message":m},
// page events as {"event":e,"payload":p}, one compact JSON line each.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace pmf::shell {

class CallTranscript {
 public:
  // The call's id and the labels of its channels by channel number.
  CallTranscript(std::int64_t call_id, std::map<std::uint64_t, std::string> channel_labels);

  // The line for one native→page message text, or none when it is not part
  // of this call (another call's answer, unreadable text).
  std::optional<std::string> line_for(const std::string& message);

  // Answered: true ok, false err; none while unanswered.
  std::optional<bool> answer() const { return answer_; }
  // Channels of the call that have not sent their last message yet.
  const std::set<std::uint64_t>& open_channels() const { return open_; }

  // A channel's last message: an object whose "finished" is true, or whose
  // "kind", "type", "status", "state" or "event" is one of done, finished,
  // complete, completed, error, failed, cancelled, canceled, or whose "done"
  // is true or equals its "total". realtime_subscribe's onEvent has none.
  static bool is_terminal_message(const std::string& message_json);

 private:
  std::int64_t call_id_;
  std::map<std::uint64_t, std::string> labels_;
  std::set<std::uint64_t> open_;
  std::optional<bool> answer_;
};

}  // namespace pmf::shell
