#pragma once
// A message key with its placeholder values, for the page to translate.
#include <string>

#include "util/json.hpp"

namespace pmf::dcc {

struct LastErrorCode {
  std::string code;
  util::OrderedJson params = util::OrderedJson::object();
  bool operator==(const LastErrorCode&) const = default;
};

// {"code": ..., "params": ...}, code first.
inline util::OrderedJson write_last_error_code(const LastErrorCode& c) {
  util::OrderedJson o;
  o["code"] = c.code;
  o["params"] = c.params;
  return o;
}

}  // namespace pmf::dcc
