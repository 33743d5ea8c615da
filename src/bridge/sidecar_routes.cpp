#include "bridge/sidecar_routes.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "bridge/guard.hpp"
#include "bridge/ids.hpp"
#include "bridge/json_file.hpp"
#include "bridge/state.hpp"
#include "bridge/temp_leftovers.hpp"

namespace pmf::bridge {

namespace fs = std::filesystem;

namespace {

fs::path file_of(const BridgeState& st, const std::string& id, std::string_view suffix) {
  return fs::path(st.autopack_dir) / (id + std::string(suffix));
}

BridgeResponse status_only(int code, const char* status) { return json_response(code, util::Json{{"status", status}}); }

// The guard, then the id rule: none when the route may go on.
std::optional<BridgeResponse> refuse(const BridgeState& st, const BridgeRequest& req, const std::string& id) {
  if (auto refused = check_bridge_request(st.token, req.headers)) return refused;
  if (!is_valid_job_id(id)) return invalid_id_response();
  return std::nullopt;
}

}  // namespace

namespace {

constexpr std::string_view kClaimMark = ".claim-";
constexpr std::string_view kRequestSuffix = "_confirm_request.json";

// A claimed request goes back under its name, never over a newer request.
// Where hard links are refused, a rename puts it back (racing only a
// writer of this very moment).
void put_back_claim(const fs::path& claimed, const fs::path& file) {
  if (::link(claimed.c_str(), file.c_str()) == 0 || errno == EEXIST) {
    ::unlink(claimed.c_str());
  } else {
    ::rename(claimed.c_str(), file.c_str());
  }
}

}  // namespace

std::optional<util::Json> take_confirm_request(const fs::path& file) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path claimed = file;
  claimed += std::string(kClaimMark) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  if (::rename(file.c_str(), claimed.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    // The folder takes no rename (read-only, say): the request is answered
    // where it is, and again by the next call, as long as it stays.
    auto doc = read_json_file(file);
    if (doc) ::unlink(file.c_str());
    return doc;
  }
  auto doc = read_json_file(claimed);
  if (doc) {
    ::unlink(claimed.c_str());
    return doc;
  }
  // Not whole yet (a writer in place, or a torn file).
  put_back_claim(claimed, file);
  return std::nullopt;
}

void settle_leftover_claims(const fs::path& autopack_dir) {
  // A request a crash left half-written under its temporary name never goes out.
  (void)remove_orphan_temp_files(autopack_dir, [](std::string_view name) { return name.ends_with(kRequestSuffix); });
  std::error_code ec;
  fs::directory_iterator it(autopack_dir, ec), end;
  std::vector<fs::path> claims;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto mark = name.rfind(kClaimMark);
    if (mark == std::string::npos || !std::string_view(name).substr(0, mark).ends_with(kRequestSuffix)) continue;
    claims.push_back(it->path());
  }
  for (const fs::path& claimed : claims) {
    const std::string name = claimed.filename().string();
    const fs::path file = claimed.parent_path() / name.substr(0, name.rfind(kClaimMark));
    // A claim that was never answered is delivered again; one that holds no
    // whole document (or that a newer request has overtaken) goes.
    if (read_json_file(claimed))
      put_back_claim(claimed, file);
    else
      ::unlink(claimed.c_str());
  }
}

BridgeResponse job_analyze_handler(const BridgeState& st, const BridgeRequest& req, const std::string& id) {
  if (auto r = refuse(st, req, id)) return *r;
  auto analyze = read_json_file(file_of(st, id, "_analyze.json"));
  auto scene_info = read_json_file(file_of(st, id, "_scene_info.json"));
  if (!analyze && !scene_info) return status_only(404, "not-found");
  util::OrderedJson body;
  body["analyze"] = analyze ? util::OrderedJson(*analyze) : util::OrderedJson(nullptr);
  body["scene_info"] = scene_info ? util::OrderedJson(*scene_info) : util::OrderedJson(nullptr);
  return json_response(200, body);
}

BridgeResponse job_action_request_handler(const BridgeState& st, const BridgeRequest& req, const std::string& id,
                                          const util::Json& body) {
  if (auto r = refuse(st, req, id)) return *r;
  std::error_code ec;
  fs::create_directories(st.autopack_dir, ec);
  if (ec) return status_only(500, "failed");
  try {
    write_file_atomically(file_of(st, id, "_confirm_request.json"), compact_json(body));
  } catch (const std::exception&) {
    return status_only(500, "failed");
  }
  return status_only(202, "queued");
}

BridgeResponse job_pending_actions_handler(const BridgeState& st, const BridgeRequest& req, const std::string& id) {
  if (auto r = refuse(st, req, id)) return *r;
  fs::path file = file_of(st, id, "_confirm_request.json");
  if (req.method == "HEAD") {
    auto doc = read_json_file(file);
    if (!doc) return empty_response(204);
    return json_response(200, *doc);
  }
  auto doc = take_confirm_request(file);
  if (!doc) return empty_response(204);
  return json_response(200, *doc);
}

BridgeResponse job_confirm_status_handler(const BridgeState& st, const BridgeRequest& req, const std::string& id) {
  if (auto r = refuse(st, req, id)) return *r;
  auto doc = read_json_file(file_of(st, id, "_confirm_result.json"));
  if (!doc) return status_only(404, "pending");
  return json_response(200, *doc);
}

}  // namespace pmf::bridge
