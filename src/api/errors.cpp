/*
 * Turns refused farm exchanges into command::CmdError values with a code the page can word. Two
 * mappers share sign_in_refusal and http_text: map_http_error judges by status and plain text,
 * parse_api_error_body by status and JSON body. farm_answer_error puts the first into an exception
 * and adds the wait that parse_retry_after reads from the headers. Both mappers test their cases
 * from the most specific to the most general, so the order of the checks decides the code. Nothing
 * here keeps state between calls; a wait can depend on the local clock.
 */
#include "api/errors.hpp"

#include <array>

#include "api/server_clock.hpp"
#include "util/http/client.hpp"
#include "util/unicode_trim.hpp"
#include "util/unix_time.hpp"

namespace pmf::api {

namespace {

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// A dotted lower-case key such as "common.requested-resource-not-found".
bool is_message_key(std::string_view text) {
  // after_dot is true only while the last character seen is a key character behind a dot. So
  // "a.b.c" passes, "a..b" fails at its second dot, "a." fails at the final return, and "quota"
  // fails for having no dot.
  bool dot = false, after_dot = false;
  if (text.empty() || !(text.front() >= 'a' && text.front() <= 'z')) return false;
  for (char c : text) {
    if (c == '.') {
      if (dot && !after_dot) return false;
      dot = true;
      after_dot = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      after_dot = dot;
    } else {
      return false;
    }
  }
  return dot && after_dot;
}

std::string http_text(int status, std::string_view text) {
  std::string m = "HTTP " + std::to_string(status) + ": ";
  m.append(text);
  return m;
}

}  // namespace

std::optional<command::Code> farm_code(std::string_view key) { return command::code_from_text(key); }

std::optional<std::string> farm_prose(std::string_view message) {
  // Trimming comes before the key test, so a key with blanks round it is still recognised as a key
  // and held back.
  std::string text = util::trim_unicode_ws(message);
  if (text.empty() || command::is_message_key(text)) return std::nullopt;
  return text;
}

std::optional<command::Code> sign_in_refusal(int status) {
  if (status == 401) return command::Code::auth_expired;
  return std::nullopt;
}

command::CmdError map_http_error(int status, std::string_view text) {
  using command::Code;
  auto mapped = [&](Code code) { return command::CmdError(code, http_text(status, text)); };
  // The 401 test stands first, so no wording in the answer's text can turn a lost sign-in into
  // another code.
  if (auto gone = sign_in_refusal(status)) return mapped(*gone);
  // A 403 or 409 without one of these pieces does not stop here: it goes on to the quota and key
  // tests and ends as api_error if those find nothing.
  if (status == 403) {
    if (contains(text, "forbidden-prefix")) return mapped(Code::aws_forbidden_prefix);
    if (contains(text, "sts-unsupported")) return mapped(Code::aws_sts_unsupported_provider);
  }
  if (status == 409) {
    if (contains(text, "conditional-conflict")) return mapped(Code::uploads_conditional_conflict);
    if (contains(text, "project-locked")) return mapped(kProjectLockedCode);
  }
  if (status == 412) return mapped(Code::uploads_precondition_failed);
  // This test looks at no status, so a 500 whose text mentions "quota" becomes
  // uploads_quota_exceeded rather than api_server_error.
  if (contains(text, "quota")) return mapped(Code::uploads_quota_exceeded);
  // The farm's own message key passes on as the code when the page words
  // it; its prose, or a key of its own the page has no words for, is no code:
  // an outage reads as the farm's trouble, any other refusal as a refusal.
  if (is_message_key(text))
    if (auto known = farm_code(text)) return command::CmdError(*known, std::string(text));
  // A key that farm_code does not know arrives here too. For example, 502 with "Bad gateway" gives
  // api_server_error and the message "HTTP 502: Bad gateway".
  return mapped(status >= 500 ? Code::api_server_error : Code::api_error);
}

bool cannot_serve_status(int status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

FarmAnswerError::FarmAnswerError(int status, std::string_view text, std::optional<std::uint64_t> retry_after)
    : command::CmdError(map_http_error(status, text)), status_(status) {
  // Assigned only when a wait was given; otherwise the member stays as the base class set it up.
  if (retry_after) retry_after_secs = retry_after;
}

FarmAnswerError farm_answer_error(const util::http::Response& response, std::string_view text) {
  std::optional<std::uint64_t> wait;
  // Only these two statuses have their header read. A Retry-After on a 500 is ignored and the
  // error carries no wait.
  if (response.status == 429 || response.status == 503) wait = parse_retry_after(response);
  return FarmAnswerError(response.status, text, wait);
}

std::string json_message_field(const util::Json& body) {
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::optional<std::string> json_error_code(const util::Json& body) {
  if (body.is_object()) {
    auto it = body.find("error_code");
    // An empty code counts as none, which lets parse_api_error_body go on to judge by the status.
    if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

bool is_fatal_farm_code(command::Code code) { return command::in_group(code, command::Group::ends_transfer); }

// After a 401, the body's error_code outranks the status: once there is one, the status rules
// below are never reached. A 404 with an unknown error_code is therefore api_error, while a 404
// without one is job_not_found.
command::CmdError parse_api_error_body(int status, const util::Json& body) {
  std::string message = http_text(status, json_message_field(body));
  using command::Code;
  auto make = [&](Code code) { return command::CmdError(code, message); };
  if (auto gone = sign_in_refusal(status)) return make(*gone);
  if (auto ec = json_error_code(body)) {
    // The farm's key for a job it does not have is the page's job.not-found;
    // a key the page has no words for reads as the farm's refusal.
    if (auto known = farm_code(*ec)) return make(*known == Code::render_job_not_found ? Code::job_not_found : *known);
    return make(Code::api_error);
  }
  if (status == 403) return make(Code::auth_forbidden);
  if (status == 404) return make(Code::job_not_found);
  if (status == 409 || status == 422) {
    if (body.is_object()) {
      auto it = body.find("errors");
      if (it != body.end() && it->is_array() && !it->empty()) {
        // Only the first entry of `errors` is looked at. If its code is missing, not a string or
        // unknown, the answer ends as api_error and later entries are not tried.
        const util::Json& first = (*it)[0];
        if (first.is_object()) {
          auto c = first.find("code");
          if (c != first.end() && c->is_string())
            if (auto known = farm_code(c->get_ref<const std::string&>())) return make(*known);
        }
      }
    }
    return make(Code::api_error);
  }
  if (status == 429) return make(Code::auth_throttled);
  if (status >= 500 && status <= 599) return make(Code::api_server_error);
  return make(Code::api_error);
}

std::optional<std::uint64_t> parse_retry_after_value(std::string_view v, std::int64_t now) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Anything but tab and printable ASCII rejects the whole value before either form is tried.
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  // A first character that is no digit, or a space inside, marks the date form. The space test is
  // needed for dates without a weekday, which begin with a digit, as in "21 Oct 2015 07:28:00
  // GMT". "++5" also comes here, since only one plus is removed.
  if (v.front() < '0' || v.front() > '9' || v.find(' ') != std::string_view::npos) {
    auto at = parse_rfc2822(v);
    if (!at) return std::nullopt;
    // The comparison comes before the subtraction because a past date would give a negative
    // difference, which the cast would turn into an enormous wait.
    return *at > now ? static_cast<std::uint64_t>(*at - now) : 0;
  }
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and is accepted; a 6 lowers the limit to 1844674407370955160 and
    // the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_retry_after(const util::http::Response& response) {
  auto h = response.header("Retry-After");
  if (!h) return std::nullopt;
  std::optional<std::int64_t> sent;
  // A Date that does not parse leaves `sent` empty, just as a missing one does. With a Date of
  // 12:00:00 and a Retry-After of 12:00:30 the wait is 30 seconds, however far off the local clock
  // is.
  if (auto date = response.header("Date")) sent = parse_rfc2822(*date);
  return parse_retry_after_value(*h, sent ? *sent : util::unix_now_secs());
}

std::string cap_body_text(std::string_view body, std::size_t max) {
  if (body.size() <= max) return std::string(body);
  // body[cut] is in range because the body is longer than max here. With max 4 and "abcé" (5
  // bytes), body[4] is the second byte of "é", so the cut moves back to 3 and the result is "abc…
  // (5 bytes)". The suffix comes on top of max.
  std::size_t cut = max;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "… (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace pmf::api
