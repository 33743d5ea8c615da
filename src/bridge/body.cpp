/*
 * Tests content types and turns body text into a document or a typed request, or into a ready
 * error answer. Both readers return a variant and convert the parser's exceptions, so a caller
 * tests for BridgeResponse before it takes the value.
 */
#include "bridge/body.hpp"

#include "util/json_read.hpp"

namespace pmf::bridge {

namespace {

// Changes only A to Z, whatever the locale: 'A' (65) plus 32 is 'a' (97).
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out;
  for (char c : s) out.push_back(lower(c));
  return out;
}

BridgeResponse syntax_error(std::string_view what) {
  return text_response(400, "Failed to parse the request body as JSON: " + std::string(what));
}
BridgeResponse shape_error(std::string_view what) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(what));
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Without a semicolon, find gives npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" becomes "application/json".
  std::string essence = trim_ows(content_type->substr(0, content_type->find(';')));
  auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string_view sub = std::string_view(essence).substr(slash + 1);
  if (sub == "json") return true;
  // More than five characters means that something must stand before the suffix: "vnd.api+json"
  // passes, a bare "+json" does not.
  return sub.size() > 5 && sub.substr(sub.size() - 5) == "+json";
}

BridgeResponse unsupported_media_type() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}
BridgeResponse payload_too_large() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

std::variant<util::Json, BridgeResponse> parse_json_body(std::string_view body) {
  try {
    // Passed on as a document: of two equal keys the later one stays.
    return pmf::util::parse_json_later_wins(body);
  } catch (const std::exception& e) {
    return syntax_error(e.what());
  }
}

std::variant<AutopackageReq, BridgeResponse> read_autopackage_req(std::string_view body) {
  util::Json v;
  try {
    v = pmf::util::parse_json_strict(body);
  } catch (const std::exception& e) {
    return syntax_error(e.what());
  }
  // Tested before the record is read, so that ["a","b","c"] answers 400 and not the 422 of a shape
  // failure.
  if (v.is_array() && v.size() > 2) return syntax_error("trailing characters: more than 2 elements in the array");
  try {
    // The indexes given to opt_text follow this list, 0 for scene_name and 1 for client_id;
    // reorder both together.
    pmf::util::RecordView r(v, {{"scene_name"}, {"client_id"}});
    return AutopackageReq{r.opt_text(0), r.opt_text(1)};
  } catch (const std::exception& e) {
    return shape_error(e.what());
  }
}

}  // namespace pmf::bridge
