#pragma once
// Farm answers turned into message keys the page translates, and the split
// of keys into fatal and tolerable ones.
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "util/http/client.hpp"
#include "util/json.hpp"

namespace pmf::api {

// The code of a refused farm request from its status and the answer's
// text: the known pieces of the text, a text that is itself a message key,
// else "api.server-error" (5xx) or "api.error"; the message is
// "HTTP <status>: <text>" (the text alone when it is the key).
command::CmdError map_http_error(int status, std::string_view text);
// The top-level "message" string of an object answer, else empty.
std::string json_message_field(const util::Json& body);
// A non-empty top-level "error_code" string, else none.
std::optional<std::string> json_error_code(const util::Json& body);
command::CmdError cmd_error_from_parts(std::string_view code, std::string_view message);

bool is_fatal_error_code(std::string_view code);
struct ErrorClass {
  bool tolerable;
  std::optional<std::string> code;
};
ErrorClass classify_error_code(const std::optional<std::string>& code);
bool outranks_error(const std::optional<std::string>& recorded, std::string_view new_code);

// First-fatal slot of one run: keeps the first code, until a fatal one
// replaces a tolerable one; the first fatal code then stays.
class FirstFatalSlot {
 public:
  void keep(const std::optional<std::string>& code);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> code_;
};
inline void keep_first_fatal_error(FirstFatalSlot& slot, const std::optional<std::string>& code) { slot.keep(code); }

// Error body of render-detail and session calls.
command::CmdError parse_api_error_body(int status, const util::Json& body);
// Retry-After in delta-seconds only (blanks and one leading "+" allowed).
std::optional<std::uint64_t> parse_retry_after(const util::http::Response& response);
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value);

// Farm error bodies quoted in texts and logs are capped (they can be long
// HTML pages, and they are outside input).
std::string cap_body_text(std::string_view body, std::size_t max = 2048);

}  // namespace pmf::api
