#include "command/cmd_error.hpp"

#include "util/error.hpp"

namespace pmf::command {

std::string CmdError::debug() const {
  std::string out = "CmdError { code: " + Json(code).dump() +
                    ", message: " + Json(message).dump() + ", retry_after_secs: ";
  out += retry_after_secs ? "Some(" + std::to_string(*retry_after_secs) + ")" : "None";
  out += ", params: ";
  out += params ? "Some(" + params->dump() + ")" : "None";
  out += " }";
  return out;
}

Json CmdError::to_json() const {
  Json j = Json::object();  // std::map keys: sorted
  j["code"] = code;
  j["message"] = message;
  if (retry_after_secs) j["retryAfterSecs"] = *retry_after_secs;
  if (params) j["params"] = *params;
  return j;
}

std::optional<CmdError> find_cmd_error(const std::exception& failure) {
  if (auto* c = dynamic_cast<const CmdError*>(&failure)) {
    return CmdError(*c);
  }
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    return find_cmd_error(inner);
  } catch (...) {
  }
  return std::nullopt;
}

CmdError into_command_error(const std::exception& failure) noexcept {
  try {
    if (auto found = find_cmd_error(failure)) return *found;
    return CmdError("internal", error_chain_text(failure));
  } catch (...) {
    return CmdError("internal", "unknown failure");
  }
}

CmdError into_command_error(std::exception_ptr failure) noexcept {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return into_command_error(e);
  } catch (...) {
  }
  return CmdError("internal", "unknown failure");
}

std::ostream& operator<<(std::ostream& os, const CmdError& e) { return os << e.text(); }

}  // namespace pmf::command
