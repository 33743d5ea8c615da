#include "api/errors.hpp"

#include <array>

#include "api/server_clock.hpp"
#include "util/http/client.hpp"
#include "util/unix_time.hpp"

namespace pmf::api {

namespace {

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

// A dotted lower-case key such as "common.requested-resource-not-found".
bool is_message_key(std::string_view text) {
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

// The farm's refusals that no retry of a transfer can change: the sign-in,
// the storage provider, a key the account may not write. The engines' own
// failures say so in their table (transport/failure.hpp).
constexpr std::array<std::string_view, 8> kFatalFarmCodes = {
    "auth.expired",         "auth.reuse-detected",          "auth.no-token",        "auth.refresh-failed",
    "auth.account-changed", "aws.sts-unsupported-provider", "aws.forbidden-prefix", "uploads.key-not-scoped",
};

}  // namespace

command::CmdError map_http_error(int status, std::string_view text) {
  auto mapped = [&](std::string_view code) { return command::CmdError(std::string(code), http_text(status, text)); };
  if (status == 401) return mapped("auth.expired");
  if (status == 403) {
    if (contains(text, "forbidden-prefix")) return mapped("aws.forbidden-prefix");
    if (contains(text, "sts-unsupported")) return mapped("aws.sts-unsupported-provider");
  }
  if (status == 409) {
    if (contains(text, "conditional-conflict")) return mapped("uploads.conditional-conflict");
    if (contains(text, "project-locked")) return mapped(kProjectLockedCode);
  }
  if (status == 412) return mapped("uploads.precondition-failed");
  if (contains(text, "quota")) return mapped("uploads.quota-exceeded");
  // The farm's own message key passes on as the code; its prose is no code:
  // an outage reads as the farm's trouble, any other refusal as a refusal.
  if (is_message_key(text)) return command::CmdError(std::string(text), std::string(text));
  return mapped(status >= 500 ? "api.server-error" : "api.error");
}

bool cannot_serve_status(int status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

FarmAnswerError::FarmAnswerError(int status, std::string_view text, std::optional<std::uint64_t> retry_after)
    : command::CmdError(map_http_error(status, text)), status_(status) {
  if (retry_after) retry_after_secs = retry_after;
}

FarmAnswerError farm_answer_error(const util::http::Response& response, std::string_view text) {
  std::optional<std::uint64_t> wait;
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
    if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

command::CmdError cmd_error_from_parts(std::string_view code, std::string_view message) {
  return command::CmdError(std::string(code), std::string(message));
}

bool is_fatal_farm_code(std::string_view code) {
  for (auto f : kFatalFarmCodes)
    if (f == code) return true;
  return false;
}

command::CmdError parse_api_error_body(int status, const util::Json& body) {
  std::string message = http_text(status, json_message_field(body));
  auto make = [&](std::string code) { return command::CmdError(std::move(code), message); };
  if (status == 401) return make("auth.expired");
  if (auto ec = json_error_code(body)) {
    if (*ec == "render.job-not-found") return make("job.not-found");
    return make(*ec);
  }
  if (status == 403) return make("auth.forbidden");
  if (status == 404) return make("job.not-found");
  if (status == 409 || status == 422) {
    if (body.is_object()) {
      auto it = body.find("errors");
      if (it != body.end() && it->is_array() && !it->empty()) {
        const util::Json& first = (*it)[0];
        if (first.is_object()) {
          auto c = first.find("code");
          if (c != first.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
            return make(c->get<std::string>());
        }
      }
    }
    return make("api.error");
  }
  if (status == 429) return make("auth.throttled");
  if (status >= 500 && status <= 599) return make("api.server-error");
  return make("api.error");
}

std::optional<std::uint64_t> parse_retry_after_value(std::string_view v, std::int64_t now) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  if (v.front() < '0' || v.front() > '9' || v.find(' ') != std::string_view::npos) {
    auto at = parse_rfc2822(v);
    if (!at) return std::nullopt;
    return *at > now ? static_cast<std::uint64_t>(*at - now) : 0;
  }
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_retry_after(const util::http::Response& response) {
  auto h = response.header("Retry-After");
  if (!h) return std::nullopt;
  std::optional<std::int64_t> sent;
  if (auto date = response.header("Date")) sent = parse_rfc2822(*date);
  return parse_retry_after_value(*h, sent ? *sent : util::unix_now_secs());
}

std::string cap_body_text(std::string_view body, std::size_t max) {
  if (body.size() <= max) return std::string(body);
  std::size_t cut = max;
  // Do not split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "… (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace pmf::api
