/*
 * Looks up headers by name and builds the bridge's responses. Lookups go through same_name over a
 * plain list that keeps repeats, so a caller that must refuse a doubled header asks header_count
 * as well as first_header. The JSON responses pass through compact_json, which fixes how bad text
 * is handled in one place.
 */
#include "bridge/http_types.hpp"

namespace pmf::bridge {

namespace {
// Folds only A to Z, by hand, so the result does not depend on the process locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The view points into the list's own string: it holds only while the list lives unchanged.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t header_count(const HeaderList& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, _] : headers) n += same_name(k, name) ? 1 : 0;
  return n;
}

std::optional<std::string_view> BridgeRequest::first_header(std::string_view name) const {
  // The qualifier is needed, as the member's name hides the free function.
  return bridge::first_header(headers, name);
}

// Indent -1 puts everything on one line. nlohmann's default handler would throw on invalid UTF-8;
// replace writes U+FFFD instead.
std::string compact_json(const util::Json& v) { return v.dump(-1, ' ', false, util::Json::error_handler_t::replace); }
std::string compact_json(const util::OrderedJson& v) {
  return v.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
}

BridgeResponse json_response(int status, const util::Json& body) {
  return BridgeResponse{status, std::string(kJsonType), compact_json(body), {}};
}
BridgeResponse json_response(int status, const util::OrderedJson& body) {
  return BridgeResponse{status, std::string(kJsonType), compact_json(body), {}};
}
BridgeResponse text_response(int status, std::string text) {
  return BridgeResponse{status, std::string(kPlainType), std::move(text), {}};
}
BridgeResponse empty_response(int status) { return BridgeResponse{status, {}, {}, {}}; }

}  // namespace pmf::bridge
