// Upload completion (plain and paged), the lease heartbeat and expiry, and
// presigned-URL revocation.
#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {

// The caller must hold mu, since this may erase entries. The holder's own token is let through
// first, even past the time limit, so a late client keeps its lease until someone else asks for
// the project.
bool Farm::lease_blocks(const std::string& project, const std::string& token) {
  auto held = leases.find(project);
  if (held == leases.end() || held->second == token) return false;
  auto beat = lease_beats.find(project);
  // With lease_ttl_secs at 60 and the last beat at 1000, another token is blocked at 1059 and
  // frees the lease at 1060. A lease without a recorded beat doesn't expire here.
  if (beat != lease_beats.end() && s3_now() - beat->second >= lease_ttl_secs) {
    // Freed by itself after the last heartbeat.
    leases.erase(held);
    lease_beats.erase(beat);
    return false;
  }
  return true;
}

void Farm::register_upload_routes() {
  route(api_routes_, "POST", "/uploads/lease/heartbeat", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string project = string_member(b, "projectPrefix");
    std::string token = string_member(b, "leaseToken");
    std::lock_guard lk(mu);
    if (lease_blocks(project, token)) return send_message(c.res, 409, "uploads.project-locked");
    auto held = leases.find(project);
    // A heartbeat renews a lease but doesn't create one. The 404 tells a client that its lease was
    // released or lapsed and was cleared.
    if (held == leases.end()) return send_message(c.res, 404, "uploads.lease-not-found");
    lease_beats[project] = s3_now();
    send_json(c.res, 200, json{{"data", {{"ok", true}}}});
  });

  route(api_routes_, "POST", "/uploads/complete", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string project = string_member(b, "projectPrefix");
    std::string token = b.contains("leaseToken") ? string_member(b, "leaseToken") : "";
    std::lock_guard lk(mu);
    if (lease_blocks(project, token)) return send_message(c.res, 409, "uploads.project-locked");
    json missing = json::array();
    // Entries that aren't strings are reported as missing too, so a malformed list can't pass as
    // complete.
    for (const auto& k : b.value("expectedKeys", json::array()))
      if (!k.is_string() || !objects.count(k.get<std::string>())) missing.push_back(k);
    // The 409 lists what is absent and changes no lease, so the client can upload those keys and
    // ask again.
    if (!missing.empty()) return send_json(c.res, 409, json{{"data", {{"missing", missing}}}});
    send_json(c.res, 200, json{{"data", {{"synced", true}}}});
  });

  route(api_routes_, "POST", "/uploads/complete/page", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string session = string_member(b, "sessionId");
    std::vector<std::string> keys;
    for (const auto& k : b.value("presentKeys", json::array()))
      if (k.is_string()) keys.push_back(k.get<std::string>());
    std::lock_guard lk(mu);
    std::string token = "page_" + random_hex(12);
    // The page is just stored under its session; its keys are not compared with the stored objects
    // until the commit. The first page creates the session.
    complete_pages[session][token] = std::move(keys);
    send_json(c.res, 200, json{{"data", {{"pageToken", token}}}});
  });

  route(api_routes_, "POST", "/uploads/complete/commit", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string project = string_member(b, "projectPrefix");
    std::string session = string_member(b, "sessionId");
    std::string token = b.contains("leaseToken") ? string_member(b, "leaseToken") : "";
    std::lock_guard lk(mu);
    if (lease_blocks(project, token)) return send_message(c.res, 409, "uploads.project-locked");
    auto pages = complete_pages.find(session);
    json critical = json::array();
    for (const auto& t : b.value("pageTokens", json::array())) {
      // An unknown token ends the commit before the session is erased below, so its pages survive
      // and the client can commit again with the right tokens.
      if (pages == complete_pages.end() || !t.is_string() || !pages->second.count(t.get<std::string>()))
        return send_message(c.res, 400, "uploads.unknown-page-token");
      // Objects are looked up at commit time, so a key uploaded after its page was sent still
      // counts as present.
      for (const auto& k : pages->second[t.get<std::string>()])
        if (!objects.count(k)) critical.push_back(k);
    }
    // The pages are used up whether or not keys are missing. After "missing-keys" the client has
    // to send its pages again, as the old tokens now get 400.
    if (pages != complete_pages.end()) complete_pages.erase(pages);
    bool synced = critical.empty();
    send_json(c.res, 200,
              json{{"data",
                    {{"synced", synced},
                     {"decision", synced ? "committed" : "missing-keys"},
                     {"criticalMissing", critical},
                     {"omitted", json::array()}}}});
  });
}

void Farm::register_upload_control_routes() {
  // Every presigned URL issued so far answers 403 from now on.
  route(control_routes_, "POST", "/presign/revoke", [this](Call& c) {
    std::lock_guard lk(mu);
    for (auto& s : issued_signatures) revoked_signatures.insert(std::move(s));
    // Emptying the list confines the revocation to URLs issued so far; those signed later work
    // until the next call.
    issued_signatures.clear();
    // The count is the size of the whole revoked set, with earlier calls included, not the number
    // revoked by this one.
    send_json(c.res, 200, json{{"revoked", revoked_signatures.size()}});
  });
  // How part URLs are signed: with `part_checksum_signed` false they leave
  // x-amz-checksum-crc32 out of the signed headers, so a part PUT carrying
  // it is refused (HeadersNotSigned).
  route(control_routes_, "POST", "/presign/options", [this](Call& c) {
    json b = body_json(c);
    std::lock_guard lk(mu);
    // An absent member leaves the setting alone, so a body of {} just reads it back.
    if (b.contains("part_checksum_signed")) part_urls_sign_checksum = b["part_checksum_signed"].get<bool>();
    send_json(c.res, 200, json{{"part_checksum_signed", part_urls_sign_checksum}});
  });
  route(control_routes_, "POST", "/leases", [this](Call& c) {
    json b = body_json(c);
    std::lock_guard lk(mu);
    // Expiry is worked out when a lease is checked, so a new limit also applies to leases already
    // held.
    if (b.contains("ttl_secs")) lease_ttl_secs = b["ttl_secs"].get<std::int64_t>();
    // Another client's upload holding a project's lease (beating now).
    if (b.contains("hold")) {
      const std::string project = b["hold"].at("projectPrefix").get<std::string>();
      // Replaces any lease on the project without asking lease_blocks, so a test can take it from
      // a client in mid-upload.
      leases[project] = b["hold"].at("leaseToken").get<std::string>();
      lease_beats[project] = s3_now();
    }
    json beats = json::object();
    for (const auto& [p, t] : lease_beats) beats[p] = t;
    send_json(c.res, 200, json{{"leases", leases}, {"beats", beats}, {"ttl_secs", lease_ttl_secs}});
  });
}

}  // namespace farm_emu
