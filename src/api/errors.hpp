#pragma once
// Farm answers turned into message keys the page translates, and the farm's
// keys that end a transfer.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/json.hpp"

namespace pmf::api {

// The code of a refused farm request from its status and the answer's
// text: the known pieces of the text, a text that is itself a message key,
// else "api.server-error" (5xx) or "api.error"; the message is
// "HTTP <status>: <text>" (the text alone when it is the key).
command::CmdError map_http_error(int status, std::string_view text);

// What a farm answer outside 2xx says: the farm refused this request (a 4xx
// that names it: sending it again changes nothing), or it cannot serve now (a
// 5xx, a 408 or a 429: the same request may go again later).
bool cannot_serve_status(int status);

// A farm answer outside 2xx, thrown as the code and message of
// map_http_error with the answer's status; a 429 or 503 carries its
// Retry-After as retry_after_secs.
class FarmAnswerError : public command::CmdError {
 public:
  FarmAnswerError(int status, std::string_view text, std::optional<std::uint64_t> retry_after = std::nullopt);
  int status() const noexcept { return status_; }
  bool cannot_serve() const noexcept { return cannot_serve_status(status_); }

 private:
  int status_;
};
// The failure of an answer outside 2xx whose JSON message is `text`.
FarmAnswerError farm_answer_error(const util::http::Response& response, std::string_view text);

// A body that is not the farm's answer (not JSON: a gateway's page in front
// of the farm, a cut answer). Its text is the caller's context; the parse
// failure is nested beneath it.
class NotFarmAnswer : public util::Error {
 public:
  using util::Error::Error;
};
// The top-level "message" string of an object answer, else empty.
std::string json_message_field(const util::Json& body);
// A non-empty top-level "error_code" string, else none.
std::optional<std::string> json_error_code(const util::Json& body);
// The farm's message key as a code; a key the core does not know is none.
std::optional<command::Code> farm_code(std::string_view key);
// The farm's message as the artist may read it: its own prose, trimmed.
// A key is none: a listed one is worded by its code (farm_code), an
// unlisted one as the failure of its kind; the key itself is never shown.
std::optional<std::string> farm_prose(std::string_view message);
// An answer that says the sign-in is gone (401): "auth.expired", else none.
std::optional<command::Code> sign_in_refusal(int status);

// Farm refusals that end a transfer (the auth failures, an unsupported
// storage provider, a key outside what the account may touch); the engines
// decide the rest by their failure table.
bool is_fatal_farm_code(command::Code code);
// The farm's answer while another run holds the project's lease.
inline constexpr command::Code kProjectLockedCode = command::Code::uploads_project_locked;

// Error body of render-detail and session calls.
command::CmdError parse_api_error_body(int status, const util::Json& body);
// The wait a Retry-After asks for, in either of its forms: delta-seconds
// (blanks and one leading "+" allowed), or an HTTP date, counted from `now`
// (Unix seconds; a date already past asks for 0). None for anything else.
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value, std::int64_t now);
// The answer's Retry-After; a date counts from the answer's own Date (the
// farm's clock, whatever the local one says), else from the local clock.
std::optional<std::uint64_t> parse_retry_after(const util::http::Response& response);

// Farm error bodies quoted in texts and logs are capped (they can be long
// HTML pages, and they are outside input).
std::string cap_body_text(std::string_view body, std::size_t max = 2048);

}  // namespace pmf::api
