// Render history and job details from fixtures, plug-in registry, software list.
#include <algorithm>

#include "farm.hpp"

namespace farm_emu {
namespace {

constexpr int kPerPage = 20;

json job_not_found() {
  return json{{"message", "common.requested-resource-not-found"}, {"error_code", "render.job-not-found"}};
}

// The limit of 18 digits keeps the number within a signed 64-bit integer, whose largest value has
// 19 digits.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), ::isdigit);
}

// The board as the farm shows it after the posts: messages join `items`,
// an answer marks its thread answered, a flag marks its entry flagged.
json board_with_posts(json board, const json& posts) {
  // The board came in by value, so the fixture it was copied from stays as it was. A board that is
  // not an object is returned without the posts.
  if (!board.is_object()) return board;
  if (!board.contains("items") || !board["items"].is_array()) board["items"] = json::array();
  // Posts are applied in the order they were made, so a flag can also hit a message that an
  // earlier post has just added to items.
  for (const auto& p : posts) {
    std::string type = p.value("type", "");
    if (type == "say") board["items"].push_back(p);
    if (type == "answer" && board.contains("threads") && board["threads"].is_array())
      for (auto& t : board["threads"])
        if (t.is_object() && t.value("id", json()) == p.value("thread_id", json())) t["answered"] = p["answer_key"];
    if (type == "flag")
      for (auto* list : {&board["items"], board.contains("threads") ? &board["threads"] : nullptr})
        if (list && list->is_array())
          for (auto& e : *list)
            if (e.is_object() && e.value("id", json()) == p.value("ref", json())) e["flagged"] = p["kind"];
  }
  return board;
}

}  // namespace

// Looks in the jobs made at run time first, so they hide a fixture row with the same id. The ids
// are compared as text: "7" finds job 7 and "007" does not. The pointer leads into the farm's own
// data, so the caller must hold mu and stop using it before the jobs change.
const json* Farm::find_job(const std::string& job_id) const {
  if (!all_digits(job_id)) return nullptr;
  auto same = [&](const json& r) {
    return r.contains("id") && r["id"].is_number_integer() && std::to_string(r["id"].get<std::int64_t>()) == job_id;
  };
  for (const auto& r : made_jobs)
    if (same(r)) return &r;
  for (const auto& r : fixtures.at("render_jobs"))
    if (same(r)) return &r;
  return nullptr;
}

void Farm::register_render_routes() {
  // Shared by history and recent, which differ in the limit on the number of rows. Made jobs come
  // before the fixture rows.
  auto page_of = [this](Call& c, std::size_t limit) {
    auto id = bearer(c);
    if (!id) return;
    int page = 1;
    if (c.req.has_param("page")) {
      try {
        // Zero and negative pages are read as page 1. A page past the last one is no error and
        // gives an empty list.
        page = std::max(1, std::stoi(c.req.get_param_value("page")));
      } catch (const std::exception&) {
        throw BadRequest("page must be a number");
      }
    }
    std::lock_guard lk(mu);
    json all = json::array();
    for (const auto& m : made_jobs) all.push_back(m);
    for (const auto& r : fixtures["render_jobs"]) all.push_back(r);
    // The limit is applied before paging, so "/render/recent" reports a total of at most 10 and a
    // single page.
    std::size_t total = std::min(all.size(), limit);
    std::size_t from = std::size_t(page - 1) * kPerPage;
    json rows = json::array();
    for (std::size_t i = from; i < total && i < from + kPerPage; ++i) rows.push_back(all[i]);
    // Rounds up: 45 rows give (45 + 19) / 20 = 3 pages, the third holding rows 40 to 44. An empty
    // history still has one page.
    int last = std::max<int>(1, int((total + kPerPage - 1) / kPerPage));
    send_json(c.res, 200,
              json{{"data",
                    {{"paginate",
                      {{"current_page", page},
                       {"last_page", last},
                       {"per_page", kPerPage},
                       {"total", total},
                       {"data", rows}}}}}});
  };
  route(api_routes_, "GET", "/render/history", [page_of](Call& c) { page_of(c, SIZE_MAX); });
  route(api_routes_, "GET", "/render/recent", [page_of](Call& c) { page_of(c, 10); });

  // Answers the job itself for an empty sub and one of its detail documents otherwise. The job
  // must exist in either case; a detail without a fixture gets an empty default instead of a 404.
  auto job = [this](Call& c, const std::string& sub) {
    auto id = bearer(c);
    if (!id) return;
    const std::string& job_id = c.params.at(0);
    std::lock_guard lk(mu);
    const json* row = find_job(job_id);
    if (!row) {
      send_json(c.res, 404, job_not_found());
      return;
    }
    if (sub.empty()) {
      send_json(c.res, 200, json{{"data", *row}});
      return;
    }
    const json& details = fixtures["render_details"];
    json answer = json::object();
    // Details is const, and operator[] on a const object needs the key to be there, so both levels
    // are checked first. "qc-report" and "analysis-result" have no default of their own and fall
    // back to {}.
    if (details.contains(job_id) && details[job_id].contains(sub))
      answer = details[job_id][sub];
    else if (sub == "board")
      answer = json{{"threads", json::array()}, {"items", json::array()}};
    else if (sub == "plaintext-log")
      answer = json{{"log", ""}};
    else if (sub == "failure-reason")
      answer = json{{"reason", nullptr}};
    // Laid over the fixture board at each read, so posts also show on jobs that have no board
    // fixture. A job without posts has a null entry here, which loops zero times.
    if (sub == "board") answer = board_with_posts(answer, board_posts[job_id]);
    send_json(c.res, 200, json{{"data", answer}});
  };
  route(api_routes_, "GET", "/render/{}", [job](Call& c) { job(c, ""); });
  for (const char* sub : {"board", "qc-report", "plaintext-log", "analysis-result", "failure-reason"}) {
    std::string s = sub;
    route(api_routes_, "GET", std::string("/render/{}/") + sub, [job, s](Call& c) { job(c, s); });
  }

  // The job's output folder as the farm names it: the fixture row's
  // renderoutput_folder_name, or what the control API set for the job.
  route(api_routes_, "GET", "/jobs/{}/outputs", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    const std::string& job_id = c.params.at(0);
    std::lock_guard lk(mu);
    // The answer set by the control API is looked up before the job, so it works for ids that no
    // job has, too.
    if (auto it = job_outputs.find(job_id); it != job_outputs.end()) {
      const json& a = it->second;
      // A "name" takes precedence over a canned status and body, and may be null, which is passed
      // on as a null folder name.
      if (a.contains("name")) {
        send_json(c.res, 200, json{{"data", {{"renderoutput_folder_name", a["name"]}}}});
      } else {
        send_json(c.res, a.value("status", 200), a.value("body", json(nullptr)));
      }
      return;
    }
    const json* row = find_job(job_id);
    if (!row) {
      send_json(c.res, 404, job_not_found());
      return;
    }
    send_json(c.res, 200,
              json{{"data", {{"renderoutput_folder_name", row->value("renderoutput_folder_name", json())}}}});
  });

  // Public lookups: no token, and the whole body is the answer.
  route(api_routes_, "GET", "/plugin/latest-version/{}", [this](Call& c) {
    std::lock_guard lk(mu);
    const json& plugins = fixtures["plugins"];
    const std::string& name = c.params.at(0);
    if (!plugins.contains(name)) {
      send_message(c.res, 404, "common.requested-resource-not-found");
      return;
    }
    // A copy, so that the address rewritten below stays out of the fixture and a later request
    // starts again from the original text.
    json answer = plugins[name];
    // A release of this emulator's own names it by the host it listens on.
    if (answer.is_object() && answer.value("url", json()).is_string()) {
      std::string url = answer["url"].get<std::string>();
      // Swaps the kOwnHost prefix for the present host and keeps the rest of the path. Other
      // addresses are passed on untouched.
      if (url.starts_with(kOwnHost)) answer["url"] = "https://" + api_host + url.substr(kOwnHost.size());
    }
    send_json(c.res, 200, answer);
  });
  route(api_routes_, "GET", "/common/software/{}", [this](Call& c) {
    std::lock_guard lk(mu);
    const json& software = fixtures["software"];
    const std::string& dcc = c.params.at(0);
    if (!software.contains(dcc)) {
      // This lookup has its own error form, with "status": false in the body, unlike the plug-in
      // lookup above.
      send_json(c.res, 404, json{{"status", false}, {"message", "common.requested-resource-not-found"}});
      return;
    }
    send_json(c.res, 200, software[dcc]);
  });
}

// The realtime and render control routes are not set up here; they have their own methods and go
// into control_routes_.
void Farm::register_api_routes() {
  register_auth_routes();
  register_storage_routes();
  // Before "/render/{id}": "/render/qc-reports" is one segment too.
  register_render_job_routes();
  register_render_routes();
  register_update_routes();
  register_plugin_routes();
  register_upload_routes();
  register_realtime_routes();
}

}  // namespace farm_emu
