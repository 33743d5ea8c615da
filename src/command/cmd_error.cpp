/*
 * Finds the answer for a failed command and writes it as text or JSON. into_command_error searches
 * the chain of nested causes for a CmdError, then, if asked, for a transport failure, and
 * otherwise wraps the chain's text in the fallback code. The overload for std::exception_ptr
 * rethrows to get at the exception and passes it to the other one. The remaining functions tell
 * codes from plain sentences in recorded reasons.
 */
#include "command/cmd_error.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/http/transport_failure.hpp"

namespace pmf::command {

// Dumping through Json quotes and escapes the texts, so a quote inside the message cannot end it
// early. A retry of 5 prints as Some(5), an unset one as None.
std::string CmdError::debug() const {
  std::string out = "CmdError { code: " + util::Json(code_text(code)).dump() +
                    ", message: " + util::Json(message).dump() + ", retry_after_secs: ";
  out += retry_after_secs ? "Some(" + std::to_string(*retry_after_secs) + ")" : "None";
  out += ", params: ";
  out += params ? "Some(" + params->dump() + ")" : "None";
  out += " }";
  return out;
}

util::Json CmdError::to_json() const {
  util::Json j = util::Json::object();  // std::map keys: sorted
  j["code"] = code_text(code);
  j["message"] = message;
  if (retry_after_secs) j["retryAfterSecs"] = *retry_after_secs;
  if (params) j["params"] = *params;
  return j;
}

std::optional<CmdError> find_cmd_error(const std::exception& failure) {
  // The failure itself is tried before its cause, so with several CmdErrors in a chain the
  // outermost wins.
  if (auto* c = dynamic_cast<const CmdError*>(&failure)) {
    return CmdError(*c);
  }
  try {
    // Does nothing when there is no nested cause, which ends the recursion with none.
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return find_cmd_error(inner);
  } catch (...) {
    // A cause that is no std::exception carries no CmdError.
  }
  return std::nullopt;
}

namespace {

// The transport told its kind where it failed; every kind but a request we
// could not build is the farm (or its storage) not answering.
CmdError unreachable_error(const util::http::TransportError& e) {
  if (e.kind() == util::http::TransportError::Kind::request_not_built)
    return CmdError(Code::internal, "could not build the request");
  return CmdError(Code::net_unreachable, std::string(kNetUnreachableMessage));
}

}  // namespace

CmdError into_command_error(const std::exception& failure, TransportAnswer transport, Code fallback_code) noexcept {
  try {
    // Comes before the transport check, so words chosen by code higher up win over the general
    // unreachable answer.
    if (auto found = find_cmd_error(failure)) return *found;
    if (transport == TransportAnswer::unreachable)
      if (auto* t = util::http::find_transport_error(failure)) return unreachable_error(*t);
    return CmdError(fallback_code, util::error_chain_text(failure));
  } catch (...) {
    return CmdError(Code::internal, "unknown failure");
  }
}

CmdError into_command_error(std::exception_ptr failure, TransportAnswer transport, Code fallback_code) noexcept {
  try {
    // A null pointer skips the rethrow and ends at the fallback code with "unknown failure".
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return into_command_error(e, transport, fallback_code);
  } catch (...) {
    // Not a std::exception: nothing in it can be read.
  }
  try {
    return CmdError(fallback_code, "unknown failure");
  } catch (...) {
    return CmdError(Code::internal, "unknown failure");
  }
}

// "render.not-packaged" passes; "Disk full." fails for its closing dot, and "a.b c" for the space.
// A bare word passes only if it reads as one of the two codes tested first.
bool is_message_key(std::string_view text) {
  if (auto bare = code_from_text(text); bare == Code::internal || bare == Code::invalid_args) return true;
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

std::string current_code_text(std::string_view recorded) {
  if (auto c = code_from_text(recorded)) return std::string(code_text(*c));
  return std::string(recorded);
}

std::ostream& operator<<(std::ostream& os, const CmdError& e) { return os << e.text(); }

}  // namespace pmf::command
