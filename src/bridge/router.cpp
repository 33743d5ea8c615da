/*
 * Turns a raw method and target into a route with its decoded id, or into a finished error
 * response. The target is split first, each segment is decoded, and the segments are compared with
 * a fixed table. The path is settled before the method, so a known path with a wrong method gives
 * 405, not 404.
 */
#include "bridge/router.hpp"

#include <optional>

#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace pmf::bridge {

namespace {

enum class Methods { any, get, post };

struct Pattern {
  Route route;
  std::vector<std::string_view> segments;  // "{id}" marks the parameter
  Methods methods;
};

// No two patterns fit the same path, so their order does not matter. If two did, the first would
// answer 405 for a method that only the second takes.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> kPatterns = {
      {Route::user_configs, {"user_configs"}, Methods::any},
      {Route::autopackage, {"autopackage"}, Methods::post},
      {Route::capabilities, {"capabilities"}, Methods::get},
      {Route::job_status, {"jobs", "{id}"}, Methods::get},
      {Route::job_analyze, {"jobs", "{id}", "analyze"}, Methods::get},
      {Route::job_actions, {"jobs", "{id}", "actions"}, Methods::post},
      {Route::job_pending_actions, {"jobs", "{id}", "pending-actions"}, Methods::get},
      {Route::job_action_result, {"jobs", "{id}", "action-result"}, Methods::get},
  };
  return kPatterns;
}

// The raw {id} segment when the decoded path fits the pattern.
std::optional<std::string_view> match(const Pattern& p, const std::vector<std::string_view>& raw,
                                      const std::vector<std::string>& decoded) {
  if (p.segments.size() != raw.size()) return std::nullopt;
  std::optional<std::string_view> id;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (p.segments[i] == "{id}") {
      // An empty id is no match: "/jobs/" splits into "jobs" and "" and ends as 404.
      if (raw[i].empty()) return std::nullopt;
      id = raw[i];
    } else if (decoded[i] != p.segments[i]) {
      return std::nullopt;
    }
  }
  // An empty view means a match without a parameter, while nullopt means no match. The view points
  // into the request target and must not outlive it.
  return id.value_or(std::string_view());
}

bool allowed(Methods m, std::string_view method) {
  switch (m) {
    case Methods::any:
      return true;
    case Methods::get:
      return method == "GET" || method == "HEAD";
    case Methods::post:
      return method == "POST";
  }
  return false;
}

// `any` never gets here, since allowed() accepts every method for it.
std::string_view allow_text(Methods m) { return m == Methods::get ? "GET,HEAD" : "POST"; }

}  // namespace

std::vector<std::string_view> split_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // The last segment is already stored; going on would add 1 to npos, wrap to 0 and loop
    // forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::variant<RouteMatch, BridgeResponse> route_request(std::string_view method, std::string_view target) {
  auto raw = split_path(target);
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  for (auto s : raw) decoded.push_back(util::percent_decode(s));
  for (const auto& p : patterns()) {
    auto id = match(p, raw, decoded);
    if (!id) continue;
    if (!allowed(p.methods, method)) {
      BridgeResponse r = empty_response(405);
      r.headers.emplace_back("Allow", std::string(allow_text(p.methods)));
      return r;
    }
    // Decodes the raw segment, not the decoded one, so "%2541" becomes "%41" and not "A".
    std::string value = util::percent_decode(*id);
    if (!util::is_valid_utf8(value))
      return text_response(400, "Invalid URL: Cannot parse `id` with value `" + std::string(*id) + "` to a `String`");
    return RouteMatch{p.route, std::move(value)};
  }
  return empty_response(404);
}

bool takes_json_body(Route r) { return r == Route::autopackage || r == Route::job_actions; }

}  // namespace pmf::bridge
