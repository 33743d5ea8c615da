// The control API (plain HTTP on loopback): accounts, faults, clocks, tokens,
// recorded requests, seeded objects, fixtures and reset.
#include <fstream>

#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace {

// Echoes the settings an account holds. A canned login answer is reduced to a yes or no in
// has_login_answer. The handlers call this with mu held, because the account lives in the shared
// map.
json account_json(const Account& a) {
  json j{{"id", a.id},
         {"username", a.username},
         {"password", a.password},
         {"email", a.email},
         {"space_prefix", a.space_prefix},
         {"credits", a.credits},
         {"features", a.features},
         {"token_shape", a.token_shape},
         {"refresh_shape", a.refresh_shape},
         {"opaque_tokens", a.opaque_tokens},
         {"rotate_refresh", a.rotate_refresh},
         {"username_member", a.username_member},
         {"prefix_member", a.prefix_member},
         {"profile_envelope", a.profile_envelope},
         {"sts_form", a.sts_form},
         {"sts_camel", a.sts_camel},
         {"accelerate", a.accelerate},
         {"has_login_answer", a.login_answer.has_value()}};
  // Optional members are left out when unset, so a missing access_ttl_secs tells the reader that
  // the farm-wide lifetime applies to this account.
  if (a.profile_id) j["profile_id"] = *a.profile_id;
  if (a.access_ttl_secs) j["access_ttl_secs"] = *a.access_ttl_secs;
  return j;
}

// The status member appears only for a fault with a canned answer. Without one, dispatch() may
// still delay, hold or cut the request, but the route itself answers.
json fault_json(const Fault& f) {
  json j{{"id", f.id},         {"server", f.server},       {"method", f.method}, {"path", f.path},
         {"prefix", f.prefix}, {"delay_ms", f.delay_ms},   {"hang", f.hang},     {"hold", f.hold},
         {"cut", f.cut},       {"remaining", f.remaining}, {"hits", f.hits}};
  if (f.answer) j["status"] = f.answer->status;
  return j;
}

// Only a missing parameter gives the fallback. Text that is present but not a number makes
// std::stoll throw, which dispatch() turns into a 500.
std::int64_t param_int(const httplib::Request& req, const char* name, std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return std::stoll(req.get_param_value(name));
}

}  // namespace

// Fills control_routes_, which start() needs done before it serves them. dispatch() calls handlers
// without holding mu, so each one locks it around the shared state it touches. BadRequest thrown
// here becomes a 400, and a JSON type or lookup error becomes a 422.
void Farm::register_control_routes() {
  auto& r = control_routes_;
  route(r, "GET", "/health", [](Call& c) { send_json(c.res, 200, json{{"ok", true}}); });
  register_read_control_routes();
  route(r, "POST", "/reset", [this](Call& c) {
    // reset() takes mu itself, so it is called here without the lock.
    reset();
    send_json(c.res, 200, json{{"ok", true}});
  });

  route(r, "GET", "/accounts", [this](Call& c) {
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& [_, a] : accounts) out.push_back(account_json(a));
    send_json(c.res, 200, json{{"accounts", out}});
  });
  route(r, "POST", "/accounts", [this](Call& c) {
    // The body is parsed before the lock is taken, so malformed JSON fails without holding up
    // other requests.
    json fields = body_json(c);
    std::lock_guard lk(mu);
    // Only a name given by the caller is compared. Without one, add_account() builds a name from
    // the new id, such as user1001.
    if (fields.contains("username"))
      for (const auto& [_, a] : accounts)
        if (a.username == fields["username"]) throw BadRequest("username already exists");
    send_json(c.res, 200, account_json(add_account(fields)));
  });
  route(r, "PATCH", "/accounts/{}", [this](Call& c) {
    json fields = body_json(c);
    std::lock_guard lk(mu);
    auto it = accounts.find(std::stoll(c.params[0]));
    if (it == accounts.end()) return send_message(c.res, 404, "no such account");
    // A partial update: members missing from the body keep their present values.
    apply_account_options(it->second, fields);
    send_json(c.res, 200, account_json(it->second));
  });
  route(r, "DELETE", "/accounts/{}", [this](Call& c) {
    std::lock_guard lk(mu);
    // The account's tokens stay in their maps, but bearer() also looks the account up and answers
    // 401 once it is gone.
    bool erased = accounts.erase(std::stoll(c.params[0])) > 0;
    send_json(c.res, erased ? 200 : 404, json{{"deleted", erased}});
  });

  route(r, "POST", "/faults", [this](Call& c) {
    json j = body_json(c);
    // The fault is built completely from the body first, so a bad member throws before the shared
    // list changes.
    Fault f;
    f.server = j.value("server", "api");
    // These are the two names under which dispatch() looks for faults. Control requests skip that
    // lookup, so a fault cannot block the calls that remove it.
    if (f.server != "api" && f.server != "s3") throw BadRequest("server must be api or s3");
    f.method = j.value("method", "");
    // path_prefix wins when both are given, and with neither, at() throws and the caller gets a
    // 422. Paths may be written with or without the API base: the prefix /uploads also hits
    // /api/v2/uploads/x, because take_fault() tests both forms.
    if (j.contains("path_prefix")) {
      f.path = j["path_prefix"].get<std::string>();
      f.prefix = true;
    } else {
      f.path = j.at("path").get<std::string>();
    }
    // The status decides whether there is a canned answer at all. A body or headers sent without
    // it are not read.
    if (j.contains("status")) f.answer = canned_from_json(j);
    f.delay_ms = j.value("delay_ms", 0);
    f.hang = j.value("hang", false);
    f.hold = j.value("hold", false);
    f.cut = j.value("cut", false);
    // -1 means no limit, since take_fault() counts down positive values only. With count 2 the
    // fault hits twice, then stays listed with remaining 0 and is skipped.
    f.remaining = j.value("count", -1);
    std::lock_guard lk(mu);
    f.id = next_fault_id++;
    // Order matters: take_fault() uses the first match, so an older fault hides a newer one on the
    // same path until its count is spent.
    faults.push_back(f);
    send_json(c.res, 200, fault_json(f));
  });
  route(r, "GET", "/faults", [this](Call& c) {
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& f : faults) out.push_back(fault_json(f));
    send_json(c.res, 200, json{{"faults", out}});
  });
  route(r, "DELETE", "/faults", [this](Call& c) {
    {
      // The list is emptied before the waiting requests are released. In the other order, a client
      // that retries as soon as its connection drops could run into the same fault again.
      std::lock_guard lk(mu);
      faults.clear();
    }
    release_hangs();
    send_json(c.res, 200, json{{"ok", true}});
  });
  route(r, "DELETE", "/faults/{}", [this](Call& c) {
    std::lock_guard lk(mu);
    int id = std::stoi(c.params[0]);
    // Requests already waiting on this fault keep waiting, because they hold a copy and only
    // release_hangs() wakes them. An unknown id also answers ok.
    std::erase_if(faults, [id](const Fault& f) { return f.id == id; });
    send_json(c.res, 200, json{{"ok", true}});
  });
  route(r, "POST", "/release-hangs", [this](Call& c) {
    // Frees the requests waiting now but leaves the faults in place, so the next matching request
    // waits again.
    release_hangs();
    send_json(c.res, 200, json{{"ok", true}});
  });

  // Reads the offsets without locking, so the caller must hold mu. Both handlers capture it by
  // copy because this local is gone when the function returns.
  auto clock_json = [this] {
    json j{{"api_offset_secs", api_offset_secs},
           {"s3_offset_secs", s3_offset_secs},
           {"max_skew_secs", max_skew_secs},
           {"api_now", api_now()},
           {"s3_now", s3_now()},
           {"system_now", system_now()}};
    j["date_header"] = date_header_override ? json(*date_header_override) : json(nullptr);
    return j;
  };
  route(r, "GET", "/clock", [this, clock_json](Call& c) {
    std::lock_guard lk(mu);
    send_json(c.res, 200, clock_json());
  });
  route(r, "POST", "/clock", [this, clock_json](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    // Offsets are set, not added up. Moving api_offset_secs from 0 to 3600 at once expires a token
    // that was issued earlier with a lifetime of 3600 seconds.
    if (j.contains("api_offset_secs")) api_offset_secs = j["api_offset_secs"].get<std::int64_t>();
    if (j.contains("s3_offset_secs")) s3_offset_secs = j["s3_offset_secs"].get<std::int64_t>();
    if (j.contains("max_skew_secs")) max_skew_secs = j["max_skew_secs"].get<std::int64_t>();
    // There are three cases: a missing member keeps the override, null removes it, and a string
    // replaces it. dispatch() sends the override on api answers only.
    if (j.contains("date_header")) {
      if (j["date_header"].is_null())
        date_header_override.reset();
      else
        date_header_override = j["date_header"].get<std::string>();
    }
    send_json(c.res, 200, clock_json());
  });

  route(r, "POST", "/tokens", [this](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    // Access and refresh lifetimes are read when a token is issued, so tokens already handed out
    // keep their expiry. An account's own access_ttl_secs goes before the farm-wide one.
    if (j.contains("access_ttl_secs")) access_ttl_secs = j["access_ttl_secs"].get<std::int64_t>();
    if (j.contains("refresh_ttl_secs")) refresh_ttl_secs = j["refresh_ttl_secs"].get<std::int64_t>();
    if (j.contains("sts_ttl_secs")) sts_ttl_secs = j["sts_ttl_secs"].get<std::int64_t>();
    if (j.contains("download_ttl_secs")) download_ttl_secs = j["download_ttl_secs"].get<std::int64_t>();
    send_json(c.res, 200,
              json{{"access_ttl_secs", access_ttl_secs},
                   {"refresh_ttl_secs", refresh_ttl_secs},
                   {"sts_ttl_secs", sts_ttl_secs},
                   {"download_ttl_secs", download_ttl_secs}});
  });
  route(r, "GET", "/tokens", [this](Call& c) {
    // An account_id of 0, or none, selects the tokens of every account.
    std::int64_t account = param_int(c.req, "account_id", 0);
    std::lock_guard lk(mu);
    json access = json::array(), refresh = json::array();
    for (const auto& [t, a] : access_tokens)
      if (!account || a.account == account)
        access.push_back(json{{"token", t},
                              {"account_id", a.account},
                              {"family", a.family},
                              {"exp", a.exp},
                              {"revoked", a.revoked || revoked_families.count(a.family) > 0}});
    // Refresh tokens carry no revoked flag of their own, so their state comes from the family
    // alone. Access tokens count as revoked by either.
    for (const auto& [t, rt] : refresh_tokens)
      if (!account || rt.account == account)
        refresh.push_back(json{{"token", t},
                               {"account_id", rt.account},
                               {"family", rt.family},
                               {"exp", rt.exp},
                               {"used", rt.used},
                               {"revoked", revoked_families.count(rt.family) > 0}});
    send_json(c.res, 200, json{{"access", access}, {"refresh", refresh}});
  });
  // Makes matching tokens expire now (kind: access | refresh | all).
  route(r, "POST", "/tokens/expire", [this](Call& c) {
    json j = body_json(c);
    std::int64_t account = j.value("account_id", std::int64_t{0});
    // A kind other than the three known ones matches neither loop and answers with expired 0.
    std::string kind = j.value("kind", "access");
    std::lock_guard lk(mu);
    // One second in the past is enough, because bearer() refuses a token once api_now() reaches
    // its expiry. Moving the api clock back later can make these tokens valid again.
    std::int64_t past = api_now() - 1;
    int n = 0;
    if (kind == "access" || kind == "all")
      for (auto& [_, t] : access_tokens)
        if (!account || t.account == account) t.exp = past, ++n;
    if (kind == "refresh" || kind == "all")
      for (auto& [_, t] : refresh_tokens)
        if (!account || t.account == account) t.exp = past, ++n;
    send_json(c.res, 200, json{{"expired", n}});
  });
  route(r, "POST", "/tokens/revoke", [this](Call& c) {
    json j = body_json(c);
    std::int64_t account = j.value("account_id", std::int64_t{0});
    std::lock_guard lk(mu);
    // Families are gathered in a set first, so a family with two access tokens and one refresh
    // token is revoked and counted once.
    std::set<std::string> fams;
    for (const auto& [_, t] : access_tokens)
      if (!account || t.account == account) fams.insert(t.family);
    for (const auto& [_, t] : refresh_tokens)
      if (!account || t.account == account) fams.insert(t.family);
    for (const auto& f : fams) revoke_family(f);
    send_json(c.res, 200, json{{"revoked_families", fams.size()}});
  });

  route(r, "GET", "/requests", [this](Call& c) {
    std::string server = c.req.get_param_value("server");
    std::string method = c.req.get_param_value("method");
    std::string path = c.req.get_param_value("path");
    std::string prefix = c.req.get_param_value("path_prefix");
    // The bound is exclusive: since=7 returns entries from 8 on, so a poller can pass the last seq
    // it saw.
    std::uint64_t since = static_cast<std::uint64_t>(param_int(c.req, "since", 0));
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& q : requests) {
      // Empty filters match everything, and those given must all match.
      if (q.seq <= since || (!server.empty() && q.server != server) || (!method.empty() && q.method != method))
        continue;
      // The base has 7 characters, so /api/v2/uploads/x also matches as /uploads/x. Storage paths
      // stay whole.
      std::string rel = starts_with(q.path, "/api/v2") ? q.path.substr(7) : q.path;
      if (!path.empty() && q.path != path && rel != path) continue;
      if (!prefix.empty() && !starts_with(q.path, prefix) && !starts_with(rel, prefix)) continue;
      json headers = json::array();
      // Headers go out as pairs in an array, because an object would keep just one of several
      // headers with the same name.
      for (const auto& [k, v] : q.headers) headers.push_back(json::array({k, v}));
      // body can be shorter than body_size, since record() stores only the start of a long body.
      out.push_back(json{{"seq", q.seq},
                         {"server", q.server},
                         {"method", q.method},
                         {"path", q.path},
                         {"query", q.query},
                         {"headers", headers},
                         {"body", q.body},
                         {"body_size", q.body_size},
                         {"time_ms", q.time_ms}});
    }
    send_json(c.res, 200, json{{"requests", out}});
  });
  // {"total": N, "by_route": {"api POST /api/v2/uploads/sign-batch": n, "s3 PUT ": n, ...}}: storage
  // requests are counted by method alone.
  route(r, "GET", "/requests/counts", [this](Call& c) {
    std::lock_guard lk(mu);
    std::uint64_t total = 0;
    json by = json::object();
    // These totals are kept apart from the log, so they still include requests that record() has
    // dropped from it.
    for (const auto& [k, n] : request_counts) {
      by[k] = n;
      total += n;
    }
    send_json(c.res, 200, json{{"total", total}, {"by_route", by}});
  });
  route(r, "DELETE", "/requests", [this](Call& c) {
    std::lock_guard lk(mu);
    // The sequence counter is not restarted, so a since value from before the clearing remains
    // usable.
    requests.clear();
    request_counts.clear();
    send_json(c.res, 200, json{{"ok", true}});
  });

  // Seeds an object: {key, body (text) | size (filler bytes)}.
  route(r, "POST", "/objects", [this](Call& c) {
    json j = body_json(c);
    std::string key = j.at("key").get<std::string>();
    std::string bytes =
        j.contains("body") ? j["body"].get<std::string>() : std::string(j.value("size", std::size_t{0}), 'x');
    std::lock_guard lk(mu);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the entry below makes the object visible.
    std::ofstream(object_file(key), std::ios::binary | std::ios::trunc) << bytes;
    // The ETag is the MD5 in its own double quotes, and the time comes from the storage clock
    // unless the caller sets mtime.
    ObjectMeta m{bytes.size(), "\"" + md5_hex(bytes) + "\"", j.value("mtime", s3_now()),
                 crc32_checksum_text(crc32_of(bytes))};
    objects[key] = m;
    send_json(c.res, 200, json{{"key", key}, {"size", m.size}, {"etag", m.etag}, {"crc32", m.crc32}});
  });
  route(r, "GET", "/objects", [this](Call& c) {
    std::string prefix = c.req.get_param_value("prefix");
    std::lock_guard lk(mu);
    json out = json::array();
    // Keys are sorted, so those sharing a prefix lie together. With a, a/1, a/2 and b, the prefix
    // a/ starts at a/1 and stops at b. An empty prefix lists everything.
    for (auto it = objects.lower_bound(prefix); it != objects.end() && starts_with(it->first, prefix); ++it)
      out.push_back(
          json{{"key", it->first}, {"size", it->second.size}, {"etag", it->second.etag}, {"crc32", it->second.crc32}});
    send_json(c.res, 200, json{{"objects", out}});
  });
  // The stored bytes of one object by their SHA-256, for comparisons.
  route(r, "GET", "/objects/sha256", [this](Call& c) {
    std::string key = c.req.get_param_value("key");
    std::string path;
    {
      // The lock covers only the lookup. Reading and hashing a large object under it would stall
      // the other servers.
      std::lock_guard lk(mu);
      if (!objects.count(key)) return send_message(c.res, 404, "no such object");
      path = object_file(key);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    send_json(c.res, 200, json{{"key", key}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
  });
  route(r, "GET", "/mpus", [this](Call& c) {
    std::lock_guard lk(mu);
    json out = json::array();
    for (const auto& [id, m] : mpus)
      out.push_back(json{{"upload_id", id}, {"key", m.key}, {"account_id", m.account}, {"parts", m.parts.size()}});
    send_json(c.res, 200, json{{"mpus", out}, {"leases", leases}});
  });

  route(r, "PUT", "/fixtures/{}", [this](Call& c) {
    json j = body_json(c);
    std::lock_guard lk(mu);
    // Only names set up by load_fixtures() can be replaced, so a misspelt name gets a 404 instead
    // of a new entry nobody reads. The change lasts until reset() loads the files again.
    if (!fixtures.contains(c.params[0])) return send_message(c.res, 404, "no such fixture");
    fixtures[c.params[0]] = j;
    send_json(c.res, 200, json{{"ok", true}});
  });
}

}  // namespace farm_emu
