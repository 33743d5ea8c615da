#pragma once
// The one failure type that every page command answers with. It is also
// thrown inside the core; into_command_error finds it beneath context texts.
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "command/codes.hpp"
#include "util/json.hpp"

namespace pmf::command {

class CmdError : public std::exception {
 public:
  CmdError(Code code, std::string message) : code(code), message(std::move(message)), text_(text()) {}

  Code code;
  std::string message;
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<util::Json> params;

  // Replaces the params (placeholder values of the code's translated text).
  CmdError&& with_params(util::Json p) && {
    params = std::move(p);
    return std::move(*this);
  }
  CmdError&& with_retry_after(std::uint64_t secs) && {
    retry_after_secs = secs;
    return std::move(*this);
  }

  // Text form: "code: message". Built with the error, because one error
  // handed to many waiters is read from their threads at once; rebuilt only
  // after its owner changed the code or the message.
  const char* what() const noexcept override {
    if (!text_current()) text_ = text();
    return text_.c_str();
  }
  std::string text() const {
    std::string t(code_text(code));
    return t.append(": ").append(message);
  }
  // Debug form: CmdError { code: "...", message: "...", retry_after_secs: ..., params: ... }
  std::string debug() const;
  // JSON form sent to the page: keys sorted; optional keys only when set.
  util::Json to_json() const;

  bool operator==(const CmdError& o) const {
    return code == o.code && message == o.message && retry_after_secs == o.retry_after_secs && params == o.params;
  }

 private:
  bool text_current() const {
    const std::string_view c = code_text(code);
    return text_.size() == c.size() + 2 + message.size() && text_.starts_with(c) &&
           text_.compare(c.size(), 2, ": ") == 0 && text_.ends_with(message);
  }
  mutable std::string text_;
};

inline CmdError cmd_error_new(Code code, std::string message) { return CmdError(code, std::move(message)); }

// A code as the text a recorded reason or a wire field keeps.
inline std::string code_string(Code c) { return std::string(code_text(c)); }
// A recorded reason read back as its code; none for no reason, or for a text
// that names no code.
inline std::optional<Code> recorded_code(const std::optional<std::string>& text) {
  return text ? code_from_text(*text) : std::nullopt;
}

// A recorded reason under its code's name of today (a row stored by an
// earlier version may carry a former one); any other text unchanged.
std::string current_code_text(std::string_view recorded);

// How a failure of the HTTP transport (util/http) is answered.
enum class TransportAnswer : std::uint8_t {
  // Like any other failure: the fallback code with the failure's text.
  internal,
  // The farm did not answer: "net.unreachable" with its fixed sentence; a
  // request that could not be built is "internal" "could not build the request".
  unreachable,
};

inline constexpr std::string_view kNetUnreachableMessage =
    "Could not reach Plover Mantic Farm. Check the internet connection and try again.";

// The one bridge from a failure to what a command answers. Over the whole
// chain of causes, the first of these that applies:
//   a CmdError anywhere in the chain    -> a copy of it (context texts dropped)
//   a transport failure, Unreachable    -> as TransportAnswer says
//   anything else                       -> `fallback_code` with the failure's
//                                          whole chain text as message
// Never throws.
CmdError into_command_error(std::exception_ptr failure, TransportAnswer transport = TransportAnswer::internal,
                            Code fallback_code = Code::internal) noexcept;
CmdError into_command_error(const std::exception& failure, TransportAnswer transport = TransportAnswer::internal,
                            Code fallback_code = Code::internal) noexcept;

// What the page is answered when a command's body fails: a transport failure
// that no one put into words on its way up is the farm (or its storage) not
// answering. The dispatcher's one conversion.
inline CmdError failure_answer(std::exception_ptr failure) noexcept {
  return into_command_error(std::move(failure), TransportAnswer::unreachable);
}

// The failure being handled (called inside a catch), as a command answers it.
inline CmdError caught_error(TransportAnswer transport = TransportAnswer::internal) noexcept {
  return into_command_error(std::current_exception(), transport);
}

// Whether a recorded reason is a code rather than a failure's own sentence:
// a dotted key of lower-case letters, digits, '-' and '_' ("render.not-packaged"),
// or one of the bare codes "internal" and "invalid-args".
bool is_message_key(std::string_view text);

// The CmdError inside a failure, when there is one.
std::optional<CmdError> find_cmd_error(const std::exception& failure);

std::ostream& operator<<(std::ostream& os, const CmdError& e);

}  // namespace pmf::command
