// Temporary storage credentials and the upload/download signing endpoints
// (cloud-space folders and deletes: api_spaces.cpp).
#include <filesystem>
#include <fstream>

#include "crypto.hpp"
#include "farm.hpp"
#include "object_assembly.hpp"

namespace farm_emu {
namespace fs = std::filesystem;

// Each handler authenticates and parses the body before taking mu, so a request that fails there
// leaves the shared maps untouched. A multipart upload runs through mpus: create adds the entry,
// sign-batch hands out one URL per part, list-parts reports the parts recorded so far, and
// complete or abort ends it. Create may also take a project lease, which the handlers of
// register_upload_routes check later.
void Farm::register_storage_routes() {
  route(api_routes_, "GET", "/aws/sts/session", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    std::string akid = "ASIA" + random_text(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    StsCreds creds{
        random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/+"),
        "IQoJb3JpZ2luX2VtdQ" + random_text(120, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/+"),
        a.id, a.space_prefix, system_now() + sts_ttl_secs};
    sts[akid] = creds;
    // The announced expiry counts from api_now(), the one stored in creds from system_now(). When
    // the two clocks differ, the client is told a time other than the one kept with the
    // credentials.
    std::string expiration = iso8601(api_now() + sts_ttl_secs);
    // Picks the spelling of the three credential members per account, so clients can be tested
    // against both answer styles.
    auto name = [&](const char* snake, const char* camel) { return std::string(a.sts_camel ? camel : snake); };
    json c3{{name("access_key_id", "accessKeyId"), akid},
            {name("secret_access_key", "secretAccessKey"), creds.secret},
            {name("session_token", "sessionToken"), creds.token}};
    json d{{"region", region},
           {"bucket", bucket},
           {"prefix", a.space_prefix},
           {"accelerate", a.accelerate},
           {"expiration", expiration}};
    // "flat" puts the credentials beside region and bucket. Any other form nests them under
    // "credentials", where the expiration is repeated although d already has it.
    if (a.sts_form == "flat") {
      for (auto& [k, v] : c3.items()) d[k] = v;
    } else {
      c3["expiration"] = expiration;
      d["credentials"] = c3;
    }
    send_json(c.res, 200, json{{"data", d}});
  });

  register_spaces_routes();

  auto sign_puts = [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    if (!b.contains("files") || !b["files"].is_array()) throw BadRequest("missing array member files");
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    json urls = json::array();
    // The batch is all or nothing: one key outside the account's space answers 403, and the URLs
    // already made for earlier files are not sent.
    for (const auto& f : b["files"]) {
      std::string key = string_member(f, "key");
      if (!key_in_space(a, key)) {
        send_message(c.res, 403, "aws.forbidden-prefix");
        return;
      }
      Pairs headers;
      // A header that goes into the signature must come with the PUT, with the same value, so the
      // client is bound to the checksum it announced. Without a crc32 string the URL is signed
      // with no extra header.
      if (f.contains("crc32") && f["crc32"].is_string()) headers.emplace_back("x-amz-checksum-crc32", f["crc32"]);
      urls.push_back(json{{"key", key}, {"url", presigned_url("PUT", key, {}, headers, 900)}});
    }
    send_json(c.res, 200, json{{"data", {{"urls", urls}}}});
  };
  route(api_routes_, "POST", "/uploads/sign-batch", sign_puts);

  route(api_routes_, "POST", "/uploads/mpu/create", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string key = string_member(b, "key");
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    if (!key_in_space(a, key)) {
      send_message(c.res, 403, "aws.forbidden-prefix");
      return;
    }
    json d{{"key", key}};
    // The lease is optional: without projectPrefix the upload starts with no lease and the answer
    // has no lease_token.
    if (b.contains("projectPrefix")) {
      std::string project = string_member(b, "projectPrefix");
      std::string given = b.contains("existingToken") ? string_member(b, "existingToken") : "";
      // Must run before the lookup below, because lease_blocks erases another client's expired
      // lease. Once it returns false, the project has either no lease or one whose token equals
      // the given one.
      if (lease_blocks(project, given)) {
        send_message(c.res, 409, "uploads.project-locked");
        return;
      }
      auto held = leases.find(project);
      // A free project takes over the caller's own token if it sent one, so a client whose lease
      // lapsed can go on under the old token. Otherwise a new token is made.
      if (held == leases.end()) leases[project] = given.empty() ? "lease_" + random_hex(12) : given;
      // Starting an upload counts as a heartbeat, also when the lease was already held under this
      // token.
      lease_beats[project] = s3_now();
      d["lease_token"] = leases[project];
    }
    std::string upload_id = "mpu_" + random_hex(16);
    mpus[upload_id] = Mpu{key, a.id, {}};
    d["upload_id"] = upload_id;
    send_json(c.res, 200, json{{"data", d}});
  });

  route(api_routes_, "POST", "/uploads/mpu/sign-batch", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string upload_id = string_member(b, "uploadId");
    std::string key = string_member(b, "key");
    std::lock_guard lk(mu);
    auto m = mpus.find(upload_id);
    // An unknown id, another key and another account's upload all get the same 404, so the answer
    // doesn't tell which of them it was.
    if (m == mpus.end() || m->second.key != key || m->second.account != *id) {
      send_message(c.res, 404, "uploads.mpu-not-found");
      return;
    }
    json parts = json::array();
    for (const auto& p : b.value("parts", json::array())) {
      int n = p.at("partNumber").get<int>();
      Pairs headers;
      // With part_urls_sign_checksum off, an announced crc32 is ignored here and the part's URL is
      // signed without the header.
      if (p.contains("crc32") && p["crc32"].is_string() && part_urls_sign_checksum)
        headers.emplace_back("x-amz-checksum-crc32", p["crc32"]);
      // Both values are part of the signed query, so each URL fits one part of one upload.
      Pairs q{{"partNumber", std::to_string(n)}, {"uploadId", upload_id}};
      parts.push_back(json{{"part_number", n}, {"url", presigned_url("PUT", key, q, headers, 900)}});
    }
    send_json(c.res, 200, json{{"data", {{"parts", parts}}}});
  });

  route(api_routes_, "GET", "/uploads/mpu/list-parts", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    std::string upload_id = c.req.get_param_value("uploadId");
    std::lock_guard lk(mu);
    auto m = mpus.find(upload_id);
    if (m == mpus.end() || m->second.key != c.req.get_param_value("key") || m->second.account != *id) {
      send_message(c.res, 404, "uploads.mpu-not-found");
      return;
    }
    json parts = json::array();
    for (const auto& [n, p] : m->second.parts)
      parts.push_back(json{{"part_number", n}, {"etag", p.etag}, {"size", p.size}, {"crc32", p.crc32}});
    send_json(c.res, 200, json{{"data", {{"parts", parts}}}});
  });

  route(api_routes_, "POST", "/uploads/mpu/abort", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string upload_id = string_member(b, "uploadId");
    std::lock_guard lk(mu);
    auto m = mpus.find(upload_id);
    // An unknown id, or one of another account, removes nothing and still answers aborted, so
    // repeating an abort does no harm.
    if (m != mpus.end() && m->second.account == *id) {
      std::error_code ec;
      // The part files go before the entry is erased, since their names come from its part list.
      // The error_code form keeps a file that is already gone from throwing.
      for (const auto& [n, _] : m->second.parts) fs::remove(part_file(upload_id, n), ec);
      mpus.erase(m);
    }
    send_json(c.res, 200, json{{"data", {{"aborted", true}}}});
  });

  route(api_routes_, "POST", "/uploads/mpu/complete", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string upload_id = string_member(b, "uploadId");
    std::string key = string_member(b, "key");
    // A unique_lock, because commit_joined_object takes it as an argument and the join runs
    // without the lock. Don't use m after that call: another request may have changed mpus
    // meanwhile.
    std::unique_lock lk(mu);
    auto m = mpus.find(upload_id);
    if (m == mpus.end() || m->second.key != key || m->second.account != *id) {
      send_message(c.res, 404, "uploads.mpu-not-found");
      return;
    }
    std::vector<PartOnDisk> chosen;
    for (const auto& p : b.value("parts", json::array())) {
      int n = p.at("PartNumber").get<int>();
      auto have = m->second.parts.find(n);
      // The ETag is compared as exact text with the recorded one, so a part uploaded again under
      // the same number is refused if the client still lists its old ETag.
      if (have == m->second.parts.end() || have->second.etag != p.at("ETag").get<std::string>()) {
        send_message(c.res, 400, "uploads.parts-incomplete");
        return;
      }
      // The parts are kept in the order the client lists them, and fold_parts and the join both
      // work from this list.
      chosen.push_back({part_file(upload_id, n), have->second});
    }
    // The object's CRC folds from the CRCs the parts had when they arrived;
    // the join copies file to file, not under the farm's lock.
    AssembledObject made = fold_parts(chosen);
    // Both checks are optional and come before the join, so a BadDigest answer leaves the upload
    // and its parts in place for another try.
    if ((b.contains("crc32") && b["crc32"] != made.crc32_text) ||
        (b.contains("objectSize") && b["objectSize"].get<std::uint64_t>() != made.size)) {
      send_message(c.res, 400, "BadDigest");
      return;
    }
    if (!commit_joined_object(lk, upload_id, key, chosen, made)) {
      send_message(c.res, 404, "uploads.mpu-not-found");
      return;
    }
    send_json(c.res, 200, json{{"data", {{"key", key}, {"etag", made.etag}}}});
  });

  route(api_routes_, "POST", "/uploads/lease/release", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::string project = string_member(b, "projectPrefix");
    std::string token = string_member(b, "leaseToken");
    std::lock_guard lk(mu);
    auto held = leases.find(project);
    // A wrong token or a project without a lease is no error: the answer is 200 with released
    // false, and the lease stays as it was.
    bool released = held != leases.end() && held->second == token;
    if (released) {
      leases.erase(held);
      lease_beats.erase(project);
    }
    send_json(c.res, 200, json{{"data", {{"released", released}}}});
  });

  route(api_routes_, "POST", "/downloads/sign-batch", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    json b = body_json(c);
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    // As the farm does: the URLs sign the checksum-mode header, so the
    // storage reports whole-object checksums on GET and HEAD.
    auto sign = [&](const char* member, const char* method) {
      json out = json::array();
      for (const auto& k : b.value(member, json::array())) {
        std::string key = k.get<std::string>();
        if (!key_in_space(a, key)) throw BadRequest("forbidden");
        out.push_back(
            json{{"key", key},
                 {"url", presigned_url(method, key, {}, {{"x-amz-checksum-mode", "ENABLED"}}, download_ttl_secs)}});
      }
      return out;
    };
    json d;
    // BadRequest serves here as the way out of sign from the middle of a list. Caught at this
    // point it becomes a 403 for the whole request, even if the "keys" list was already signed
    // into d.
    try {
      d["urls"] = sign("keys", "GET");
      // A signature covers the HTTP method, so a GET URL can't be used for HEAD and these keys
      // need URLs of their own.
      if (b.contains("headKeys")) d["heads"] = sign("headKeys", "HEAD");
    } catch (const BadRequest&) {
      send_message(c.res, 403, "aws.forbidden-prefix");
      return;
    }
    // The farm's clock, so a skewed farm gives a skewed expiry.
    d["expires_at"] = api_now() + download_ttl_secs;
    send_json(c.res, 200, json{{"data", d}});
  });
}

}  // namespace farm_emu
