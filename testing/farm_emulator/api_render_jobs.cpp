// Render creates under idempotency keys, the key resolve route, QC
// summaries, board posts and the assistant's chat dialogues; and their
// controls (answer modes, key states, the route-missing switch).
#include <algorithm>
#include <cstdlib>

#include "farm.hpp"

namespace farm_emu {
namespace {

constexpr std::size_t kChatPerPage = 5;

// Shows a key's state to the control API. "creates" counts the requests that used the key, repeats
// included, and "held" those now waiting for release; job_id is null until a job exists.
json key_json(std::int64_t account, const std::string& key, const RenderKey& k) {
  return json{{"key", key},           {"account", account}, {"state", k.state},
              {"creates", k.creates}, {"held", k.held},     {"job_id", k.job_id ? json(*k.job_id) : json(nullptr)}};
}

// Cuts at the last slash of either kind, since scene paths may come from Windows or Unix:
// "C:\work\a.max" gives "a.max".
std::string basename_of(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// An id text as the farm's lenient reader takes it ("07" and "+7" are 7).
std::optional<std::int64_t> lenient_id(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad. The end check refuses trailing text such as "7x".
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The test is <= so that the text after a final comma counts as well: "1,,2," gives "1", "", "2"
  // and "". Empty parts are harmless to the caller, because lenient_id refuses them.
  while (at <= s.size()) {
    auto comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

void Farm::register_render_job_routes() {
  // Makes at most one job per account and key, however often the request is repeated. The
  // configured answer mode then decides when and whether the client hears of it.
  auto create = [this](Call& c, const std::string& dcc) {
    auto account = bearer(c);
    if (!account) return;
    std::string key = c.req.get_header_value("Idempotency-Key");
    if (key.empty()) return send_message(c.res, 400, "the Idempotency-Key header is required");
    json body = body_json(c);
    std::unique_lock lk(mu);
    // The entry is created on first use, before anything can fail, so a later resolve finds the
    // key known and does not turn it void.
    RenderKey& k = render_keys[{*account, key}];
    ++k.creates;
    if (k.state == "void") {
      send_json(c.res, 409, json{{"error_code", "render.idempotency-key-void"}, {"message", "this key is void"}});
      return;
    }
    // Copied before the countdown: with a count of 2, the second request resets the shared
    // settings to their defaults but still answers in the configured way. Void keys, repeats of a
    // finished key and accounts without credit do not use up the count.
    CreateAnswers how = create_answers;
    if (!k.job_id) {
      auto acc = accounts.find(*account);
      if (acc != accounts.end() && acc->second.credits <= 0) {
        send_json(c.res, 402, json{{"message", "not enough credit to start this render"}});
        return;
      }
      if (create_answers.remaining > 0 && --create_answers.remaining == 0) create_answers = CreateAnswers{};
      if (how.mode == "hold") {
        // The key reads pending until the hold is released.
        ++k.held;
        std::uint64_t ticket = hang_ticket();
        // Waiting with mu held would block the resolve and control routes, which need it while a
        // create is on hold.
        lk.unlock();
        wait_released(ticket);
        lk.lock();
        --render_keys[{*account, key}].held;
      }
      // Looked up and tested again because the lock was free during a hold. Another request with
      // this key may have made the job by now, or the control API may have made the key void; in
      // both cases no second job is made.
      RenderKey& now = render_keys[{*account, key}];
      if (!now.job_id && now.state != "void") {
        std::int64_t id = next_render_job_id++;
        std::string scene = body.is_object() && body.contains("scene_path") && body["scene_path"].is_string()
                                ? basename_of(body["scene_path"].get<std::string>())
                                : "render";
        // Inserted at the front so that the history lists the newest job first.
        made_jobs.insert(made_jobs.begin(), json{{"id", id},
                                                 {"scene_name", scene},
                                                 {"job_status", "queued"},
                                                 {"created_at", iso8601(api_now())},
                                                 {"render_progress", 0},
                                                 {"tasks_total", 0},
                                                 {"tasks_done", 0},
                                                 {"tasks_failed", 0},
                                                 {"render_software_display", dcc},
                                                 {"credits_used", 0},
                                                 {"user_id", *account}});
        now.job_id = id;
        now.state = "created";
      }
    } else {
      // A repeat of a finished key is answered at once, without hold, delay or hang, so a client's
      // retry can succeed. The configured shape and id_value still apply.
      how.mode = "normal";
    }
    RenderKey& done = render_keys[{*account, key}];
    if (done.state == "void") {
      send_json(c.res, 409, json{{"error_code", "render.idempotency-key-void"}, {"message", "this key is void"}});
      return;
    }
    // The job id is present here: the steps above either found or made a job, or left the key
    // void, which has just been answered. A set id_value changes the answer alone, not the stored
    // job.
    json id = how.id_value ? *how.id_value : json(*done.job_id);
    std::uint64_t ticket = hang_ticket();
    json answer = how.shape == "id"     ? json{{"id", id}, {"status", "queued"}}
                  : how.shape == "none" ? json{{"data", {{"status", "queued"}}}}
                                        : json{{"data", {{"id", id}, {"status", "queued"}}}};
    lk.unlock();
    // The job is already recorded when the answer is delayed or lost, so a client that gives up
    // can still learn the id through the resolve route.
    if (how.mode == "delay") pause_for(how.delay_ms);
    if (how.mode == "hang") {
      wait_released(ticket);
      // Announces one byte and then fails to supply it, so after the release the client sees a
      // broken response instead of an answer.
      c.res.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    send_json(c.res, 200, answer);
  };
  for (const char* dcc : {"3dsmax", "maya", "c4d"}) {
    std::string d = dcc;
    route(api_routes_, "POST", "/render/create/simple/" + d, [create, d](Call& c) { create(c, d); });
  }
  for (const char* dcc : {"blend", "houdini"}) {
    std::string d = dcc;
    route(api_routes_, "POST", "/render/create/plugin/" + d, [create, d](Call& c) { create(c, d); });
  }

  route(api_routes_, "POST", "/render/submissions/{}/resolve", [this](Call& c) {
    auto account = bearer(c);
    if (!account) return;
    std::lock_guard lk(mu);
    // Tested before the key is looked up, so a call to the missing route does not make an unknown
    // key void.
    if (resolve_route_missing) return send_message(c.res, 404, "common.requested-resource-not-found");
    auto it = render_keys.find({*account, c.params.at(0)});
    if (it == render_keys.end()) {
      // The farm keeps its word: a key it called void never makes a job.
      it = render_keys.emplace(std::make_pair(*account, c.params.at(0)), RenderKey{}).first;
      it->second.state = "void";
    }
    const RenderKey& k = it->second;
    // An existing job decides first, then a waiting create, then the stored state. A key on hold
    // therefore reads pending; a key not seen before has just become void, and a later create with
    // it gets 409.
    json data = k.job_id                               ? json{{"state", "created"}, {"job_id", *k.job_id}}
                : (k.held > 0 || k.state == "pending") ? json{{"state", "pending"}}
                                                       : json{{"state", k.state}};
    send_json(c.res, 200, json{{"data", data}});
  });

  route(api_routes_, "GET", "/render/qc-reports", [this](Call& c) {
    auto account = bearer(c);
    if (!account) return;
    std::set<std::int64_t> ids;
    for (const auto& part : split_commas(c.req.get_param_value("ids")))
      if (auto id = lenient_id(part)) ids.insert(*id);
    std::lock_guard lk(mu);
    json data = json::object();
    const json& all = fixtures["qc_reports"];
    if (all.is_object())
      for (auto it = all.begin(); it != all.end(); ++it)
        if (auto id = lenient_id(it.key()); id && ids.count(*id)) data[it.key()] = it.value();
    send_json(c.res, 200, json{{"data", data}});
  });

  for (const char* kind : {"say", "answer", "flag"}) {
    std::string type = kind;
    route(api_routes_, "POST", "/render/{}/board/" + type, [this, type](Call& c) {
      auto account = bearer(c);
      if (!account) return;
      json body = body_json(c);
      std::lock_guard lk(mu);
      const std::string& job = c.params.at(0);
      if (!find_job(job))
        return send_json(
            c.res, 404,
            json{{"message", "common.requested-resource-not-found"}, {"error_code", "render.job-not-found"}});
      json& posts = board_posts[job];
      // Reading a board leaves a null entry for a job without posts, so the list may have to be
      // made here.
      if (!posts.is_array()) posts = json::array();
      json item = body.is_object() ? body : json{{"body", body}};
      // Set after the body is copied, so a client can't choose its own type, id, author or time.
      // The number in the id runs across the three kinds of post: a flag after one message is
      // "post-2".
      item["type"] = type;
      item["id"] = "post-" + std::to_string(posts.size() + 1);
      item["author"] = "you";
      item["at"] = iso8601(api_now());
      posts.push_back(item);
      send_json(c.res, 200, json{{"data", {{"ok", true}, {"item", item}}}});
    });
  }

  route(api_routes_, "GET", "/chat/dialogues", [this](Call& c) {
    auto account = bearer(c);
    if (!account) return;
    std::string state = c.req.get_param_value("state");
    std::size_t page = 1;
    if (c.req.has_param("page")) {
      auto p = lenient_id(c.req.get_param_value("page"));
      if (!p) throw BadRequest("page must be a number");
      page = static_cast<std::size_t>(std::max<std::int64_t>(1, *p));
    }
    std::lock_guard lk(mu);
    json rows = json::array();
    // Filtered before paging, so the total and the last page count just the dialogues in the
    // wanted state. With 12 of them there are (12 + 4) / 5 = 3 pages, and page 3 holds the last
    // two.
    for (const auto& d : fixtures["chat_dialogues"])
      if (state.empty() || (d.is_object() && d.value("state", "") == state)) rows.push_back(d);
    std::size_t total = rows.size(), from = (page - 1) * kChatPerPage;
    json slice = json::array();
    for (std::size_t i = from; i < total && i < from + kChatPerPage; ++i) slice.push_back(rows[i]);
    std::size_t last = std::max<std::size_t>(1, (total + kChatPerPage - 1) / kChatPerPage);
    send_json(c.res, 200,
              json{{"data",
                    {{"current_page", page},
                     {"last_page", last},
                     {"per_page", kChatPerPage},
                     {"total", total},
                     {"data", slice}}}});
  });
}

void Farm::register_render_control_routes() {
  auto& r = control_routes_;
  // The answer of GET /jobs/{id}/outputs: {"name": text|null} for a
  // folder name, or {"status": n, "body": json} for a canned answer
  // ({"not_found": true} answers the farm's 404); {} forgets it.
  route(r, "PUT", "/jobs/{}/outputs", [this](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    const std::string& job_id = c.params.at(0);
    // The tests run from the most special case down: an empty body forgets the answer, then
    // not_found wins over a name or body sent with it. A status alone is refused.
    if (!j.is_object() || j.empty()) {
      job_outputs.erase(job_id);
    } else if (j.value("not_found", false)) {
      job_outputs[job_id] =
          json{{"status", 404},
               {"body", {{"message", "common.requested-resource-not-found"}, {"error_code", "render.job-not-found"}}}};
    } else if (j.contains("name") || j.contains("body")) {
      job_outputs[job_id] = j;
    } else {
      throw BadRequest("name, body or not_found expected");
    }
    send_json(c.res, 200, json{{"ok", true}});
  });
  route(r, "GET", "/render/keys", [this](Call& c) {
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& [id, k] : render_keys) out.push_back(key_json(id.first, id.second, k));
    send_json(c.res, 200, json{{"keys", out}});
  });
  // Sets one key's state: {key, account?, state, job_id?}.
  route(r, "POST", "/render/keys", [this](Call& c) {
    json j = body_json(c);
    std::string key = string_member(j, "key");
    std::string state = string_member(j, "state");
    if (state != "pending" && state != "void" && state != "created")
      throw BadRequest("state must be pending, void or created");
    std::lock_guard lk(mu);
    std::int64_t account = j.value("account", std::int64_t{1001});
    RenderKey& k = render_keys[{account, key}];
    k.state = state;
    if (state == "created") {
      // Without a job_id this takes the next number but adds no row to made_jobs, so the key
      // resolves to a job that the render routes do not find.
      k.job_id = j.contains("job_id") ? j["job_id"].get<std::int64_t>() : next_render_job_id++;
    } else {
      // Create and resolve look at job_id before the state, so a leftover id would make the key
      // still act as created.
      k.job_id.reset();
    }
    send_json(c.res, 200, key_json(account, key, k));
  });
  // {shape?, id_value?, mode?, delay_ms?, count?, next_job_id?}; an empty body restores the defaults.
  route(r, "POST", "/render/answers", [this](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    // Starts from fresh defaults instead of the present settings, so members left out are reset
    // rather than kept.
    CreateAnswers a;
    a.shape = j.value("shape", a.shape);
    if (j.contains("id_value")) a.id_value = j["id_value"];
    a.mode = j.value("mode", a.mode);
    a.delay_ms = j.value("delay_ms", 0);
    a.remaining = j.value("count", -1);
    if (a.shape != "data.id" && a.shape != "id" && a.shape != "none") throw BadRequest("unknown shape");
    if (a.mode != "normal" && a.mode != "hold" && a.mode != "delay" && a.mode != "hang")
      throw BadRequest("unknown mode");
    // Stored after the checks, so a refused request leaves the earlier settings in force. The job
    // counter is separate and is not reset by an empty body.
    create_answers = a;
    if (j.contains("next_job_id")) next_render_job_id = j["next_job_id"].get<std::int64_t>();
    send_json(c.res, 200, json{{"ok", true}});
  });
  route(r, "POST", "/render/resolve-route", [this](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    // An empty object switches the route off; {"missing": false} brings it back.
    resolve_route_missing = j.value("missing", true);
    send_json(c.res, 200, json{{"missing", resolve_route_missing}});
  });
}

}  // namespace farm_emu
