#pragma once
// The one failure type that every page command answers with. It is also
// thrown inside the core; into_command_error finds it beneath context texts.
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>

#include "util/json.hpp"

namespace pmf::command {

class CmdError : public std::exception {
 public:
  CmdError(std::string code, std::string message)
      : code(std::move(code)), message(std::move(message)) {}

  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<Json> params;

  // Replaces the params (placeholder values of the code's translated text).
  CmdError&& with_params(Json p) && {
    params = std::move(p);
    return std::move(*this);
  }
  CmdError&& with_retry_after(std::uint64_t secs) && {
    retry_after_secs = secs;
    return std::move(*this);
  }

  // Text form: "code: message".
  const char* what() const noexcept override {
    text_ = code + ": " + message;
    return text_.c_str();
  }
  std::string text() const { return code + ": " + message; }
  // Debug form: CmdError { code: "...", message: "...", retry_after_secs: ..., params: ... }
  std::string debug() const;
  // JSON form sent to the page: keys sorted; optional keys only when set.
  Json to_json() const;

  bool operator==(const CmdError& o) const {
    return code == o.code && message == o.message &&
           retry_after_secs == o.retry_after_secs && params == o.params;
  }

 private:
  mutable std::string text_;
};

inline CmdError cmd_error_new(std::string code, std::string message) {
  return CmdError(std::move(code), std::move(message));
}

// The CmdError inside a failure (copied, context texts dropped), else
// "internal" with the failure's whole chain text as message. Never throws.
CmdError into_command_error(std::exception_ptr failure) noexcept;
CmdError into_command_error(const std::exception& failure) noexcept;

// The CmdError inside a failure, when there is one.
std::optional<CmdError> find_cmd_error(const std::exception& failure);

std::ostream& operator<<(std::ostream& os, const CmdError& e);

}  // namespace pmf::command
