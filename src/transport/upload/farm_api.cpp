#include "transport/upload/farm_api.hpp"

#include "util/error.hpp"

namespace pmf::transport::upload {
namespace {

bool ok(int status) { return status >= 200 && status <= 299; }

Json read_json_body(const http::Response& r) {
  try {
    return Json::parse(r.body);
  } catch (const std::exception&) {
    rethrow_with_context("non-JSON API response");
  }
}

std::string message_field(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

const Json& payload(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("data");
    if (it != body.end()) return *it;
  }
  return body;
}

// Judges a farm answer: JSON first, then the status, then the payload.
Json judged(const http::Response& r) {
  Json body = read_json_body(r);
  if (!ok(r.status)) throw map_http_error(r.status, message_field(body));
  return payload(body);
}

template <class F>
auto decode(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception&) {
    rethrow_with_context("API response shape mismatch");
  }
}

const Json* member(const Json& obj, std::initializer_list<const char*> names) {
  const Json* found = nullptr;
  for (const char* n : names) {
    auto it = obj.find(n);
    if (it == obj.end()) continue;
    if (found) throw Error(std::string("duplicate field `") + n + "`");
    found = &*it;
  }
  return found;
}

std::string req_text(const Json& obj, std::initializer_list<const char*> names) {
  const Json* m = member(obj, names);
  if (!m || !m->is_string()) throw Error(std::string("missing field `") + *names.begin() + "`");
  return m->get<std::string>();
}

std::optional<std::string> opt_text(const Json& obj, std::initializer_list<const char*> names) {
  const Json* m = member(obj, names);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_string()) throw Error(std::string("invalid type for `") + *names.begin() + "`");
  return m->get<std::string>();
}

std::uint64_t req_u64(const Json& obj, std::initializer_list<const char*> names) {
  const Json* m = member(obj, names);
  if (!m || !m->is_number_unsigned()) {
    if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0) return m->get<std::uint64_t>();
    throw Error(std::string("missing field `") + *names.begin() + "`");
  }
  return m->get<std::uint64_t>();
}

const Json& req_array(const Json& obj, const char* name) {
  if (!obj.is_object()) throw Error("invalid type: expected an object");
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) throw Error(std::string("missing field `") + name + "`");
  return *it;
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class BearerUploadApi final : public UploadApi {
 public:
  BearerUploadApi(http::Client client, std::string base, std::string bearer)
      : client_(std::move(client)), base_(std::move(base)), bearer_(std::move(bearer)) {}

  http::Response call(std::string_view method, std::string_view path, const QueryPairs& query,
                      const std::optional<Json>& body) override {
    http::Request r;
    r.method = std::string(method);
    r.url = base_ + std::string(path);
    char sep = '?';
    for (const auto& [k, v] : query) {
      r.url += sep;
      r.url += encode(k) + "=" + encode(v);
      sep = '&';
    }
    r.headers.push_back(http::secret_header("Authorization", "Bearer " + bearer_));
    if (body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = body->dump();
    }
    r.timeout = std::chrono::seconds(60);
    return client_.send(r);
  }
  const http::Client& storage() const override { return client_; }

 private:
  static std::string encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    return out;
  }
  http::Client client_;
  std::string base_, bearer_;
};

}  // namespace

std::shared_ptr<UploadApi> bearer_upload_api(http::Client client, std::string api_base, std::string bearer) {
  return std::make_shared<BearerUploadApi>(std::move(client), std::move(api_base), std::move(bearer));
}

std::string ensure_trailing_slash(std::string prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

app::CmdError map_http_error(int status, std::string_view text) {
  auto mapped = [&](const char* code) {
    return app::CmdError(code, "HTTP " + std::to_string(status) + ": " + std::string(text));
  };
  if (status == 401) return mapped("auth.expired");
  if (status == 403 && contains_text(text, "forbidden-prefix")) return mapped("aws.forbidden-prefix");
  if (status == 403 && contains_text(text, "sts-unsupported")) return mapped("aws.sts-unsupported-provider");
  if (status == 409 && contains_text(text, "conditional-conflict")) return mapped("uploads.conditional-conflict");
  if (status == 409 && contains_text(text, "project-locked")) return mapped("uploads.project-locked");
  if (status == 412) return mapped("uploads.precondition-failed");
  if (contains_text(text, "quota")) return mapped("uploads.quota-exceeded");
  if (text.empty()) return app::CmdError("api.error", "HTTP " + std::to_string(status) + ": ");
  return app::CmdError(std::string(text), std::string(text));
}

MpuCreateResp mpu_create(UploadApi& api, const MpuCreateReq& req) {
  Json body = {{"key", req.key}, {"contentType", req.content_type}, {"partSize", req.part_size},
               {"fileSize", req.file_size}};
  if (req.project_prefix) body["projectPrefix"] = *req.project_prefix;
  if (req.existing_token) body["existingToken"] = *req.existing_token;
  Json p = judged(api.call("POST", "/uploads/mpu/create", {}, body));
  return decode([&] {
    if (!p.is_object()) throw Error("invalid type: expected an object");
    return MpuCreateResp{req_text(p, {"upload_id", "uploadId"}), req_text(p, {"key"}),
                         opt_text(p, {"lease_token", "leaseToken"})};
  });
}

void mpu_abort(UploadApi& api, const std::string& key, const std::string& upload_id) {
  http::Response r = api.call("POST", "/uploads/mpu/abort", {}, Json{{"uploadId", upload_id}, {"key", key}});
  if (ok(r.status)) return;
  Json body = Json::parse(r.body, nullptr, false);
  throw map_http_error(r.status, body.is_discarded() ? std::string() : message_field(body));
}

std::vector<ListedPart> mpu_list_parts(UploadApi& api, const std::string& key, const std::string& upload_id) {
  http::Response r = api.call("GET", "/uploads/mpu/list-parts", {{"uploadId", upload_id}, {"key", key}}, std::nullopt);
  if (r.status == 404) throw app::CmdError("aws.no-such-upload", "uploadId not found (aborted)");
  Json p = judged(r);
  return decode([&] {
    std::vector<ListedPart> out;
    for (const Json& e : req_array(p, "parts")) {
      if (!e.is_object()) throw Error("invalid type: expected an object");
      ListedPart lp;
      lp.part_number = static_cast<std::uint32_t>(req_u64(e, {"PartNumber", "partNumber", "part_number"}));
      lp.etag = req_text(e, {"ETag", "etag"});
      if (const Json* s = member(e, {"Size", "size"}); s && !s->is_null()) lp.size = s->get<std::uint64_t>();
      out.push_back(std::move(lp));
    }
    return out;
  });
}

std::vector<std::pair<std::uint32_t, std::string>> mpu_sign_batch(UploadApi& api, const std::string& upload_id,
                                                                  const std::string& key,
                                                                  const std::vector<PartSignEntry>& parts,
                                                                  std::uint64_t part_size) {
  Json list = Json::array();
  for (const auto& p : parts) list.push_back(Json{{"partNumber", p.part_number}, {"crc32", p.crc32}});
  Json body = {{"uploadId", upload_id}, {"key", key}, {"parts", std::move(list)}, {"partSize", part_size}};
  Json p = judged(api.call("POST", "/uploads/mpu/sign-batch", {}, body));
  return decode([&] {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const Json& e : req_array(p, "parts")) {
      if (!e.is_object()) throw Error("invalid type: expected an object");
      out.emplace_back(static_cast<std::uint32_t>(req_u64(e, {"part_number", "partNumber"})), req_text(e, {"url"}));
    }
    return out;
  });
}

void mpu_complete(UploadApi& api, const std::string& upload_id, const std::string& key,
                  const std::vector<CompletePartRef>& parts, const std::string& crc32_text,
                  std::uint64_t object_size) {
  Json list = Json::array();
  for (const auto& p : parts) list.push_back(Json{{"PartNumber", p.part_number}, {"ETag", p.etag}});
  Json body = {{"uploadId", upload_id}, {"key", key},           {"parts", std::move(list)},
               {"crc32", crc32_text},   {"checksumType", "FULL_OBJECT"}, {"objectSize", object_size}};
  http::Response r = api.call("POST", "/uploads/mpu/complete", {}, body);
  if (ok(r.status)) return;
  if (r.status == 400)
    throw app::CmdError("aws.bad-digest", "mpu complete 400 (BadDigest — parts did not fold to the declared checksum)");
  Json b = Json::parse(r.body, nullptr, false);
  throw map_http_error(r.status, b.is_discarded() ? std::string() : message_field(b));
}

std::vector<std::pair<std::string, std::string>> sign_single_puts(
    UploadApi& api, const std::vector<std::pair<std::string, std::string>>& files) {
  Json list = Json::array();
  for (const auto& [k, c] : files) list.push_back(Json{{"key", k}, {"crc32", c}});
  Json p = judged(api.call("POST", "/uploads/sign-batch", {}, Json{{"files", std::move(list)}}));
  return decode([&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& e : req_array(p, "urls")) {
      if (!e.is_object()) throw Error("invalid type: expected an object");
      out.emplace_back(req_text(e, {"key"}), req_text(e, {"url"}));
    }
    return out;
  });
}

PlainCompleteResp complete_upload_plain(UploadApi& api, const std::string& prefix_with_slash,
                                        const std::vector<std::string>& expected_keys,
                                        const std::optional<std::string>& lease_token) {
  Json body = {{"projectPrefix", prefix_with_slash}, {"expectedKeys", expected_keys}};
  if (lease_token) body["leaseToken"] = *lease_token;
  http::Response r = api.call("POST", "/uploads/complete", {}, body);
  Json b = Json::parse(r.body, nullptr, false);
  if (b.is_discarded()) b = nullptr;
  if (ok(r.status)) return {true, {}};
  if (r.status == 409) {
    PlainCompleteResp out;
    const Json* holder = &b;
    if (b.is_object() && b.contains("data")) holder = &b["data"];
    if (holder->is_object()) {
      auto it = holder->find("missing");
      if (it != holder->end() && it->is_array())
        for (const Json& k : *it)
          if (k.is_string()) out.missing.push_back(k.get<std::string>());
    }
    return out;
  }
  throw map_http_error(r.status, message_field(b));
}

CompleteCommitResp complete_upload_paged(const std::optional<std::string>& lease_token, UploadApi& api,
                                         const std::string& project_prefix, const std::string& session_id,
                                         const std::vector<std::string>& keys,
                                         const std::vector<OmittedEntry>& omitted) {
  constexpr std::size_t kPage = 20000;
  std::vector<std::string> tokens;
  std::size_t pages = keys.empty() ? 1 : (keys.size() + kPage - 1) / kPage;
  for (std::size_t i = 0; i < pages; ++i) {
    Json om = Json::array();
    if (i == 0)
      for (const auto& e : omitted)
        om.push_back(Json{{"key", e.key}, {"reason", e.reason}, {"tier", e.tier ? Json(*e.tier) : Json(nullptr)}});
    std::size_t from = i * kPage, to = std::min(keys.size(), from + kPage);
    Json body = {{"omitted", std::move(om)},
                 {"pageIndex", static_cast<std::uint32_t>(i)},
                 {"presentKeys", std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                                          keys.begin() + static_cast<std::ptrdiff_t>(to))},
                 {"projectPrefix", project_prefix},
                 {"sessionId", session_id}};
    Json p = judged(api.call("POST", "/uploads/complete/page", {}, body));
    tokens.push_back(decode([&] {
      if (!p.is_object()) throw Error("invalid type: expected an object");
      return req_text(p, {"pageToken"});
    }));
  }
  Json body = {{"pageTokens", tokens}, {"projectPrefix", project_prefix}, {"sessionId", session_id}};
  if (lease_token) body["leaseToken"] = *lease_token;
  Json p = judged(api.call("POST", "/uploads/complete/commit", {}, body));
  return decode([&] {
    if (!p.is_object()) throw Error("invalid type: expected an object");
    CompleteCommitResp out;
    const Json* s = member(p, {"synced"});
    if (!s || !s->is_boolean()) throw Error("missing field `synced`");
    out.synced = s->get<bool>();
    out.decision = req_text(p, {"decision"});
    if (const Json* m = member(p, {"criticalMissing"}); m && !m->is_null())
      out.critical_missing = m->get<std::vector<std::string>>();
    if (const Json* m = member(p, {"omitted"}); m && !m->is_null())
      for (const Json& e : *m)
        out.omitted.push_back(OmittedEntry{req_text(e, {"key"}), req_text(e, {"reason"}), opt_text(e, {"tier"})});
    return out;
  });
}

void lease_heartbeat(UploadApi& api, const std::string& prefix_with_slash, const std::string& token) {
  http::Response r = api.call("POST", "/uploads/lease/heartbeat", {},
                              Json{{"projectPrefix", prefix_with_slash}, {"leaseToken", token}});
  if (!ok(r.status)) throw map_http_error(r.status, message_field(Json::parse(r.body, nullptr, false)));
}

void release_upload_lease(UploadApi& api, const std::string& prefix_with_slash, const std::string& token) {
  http::Response r = api.call("POST", "/uploads/lease/release", {},
                              Json{{"projectPrefix", prefix_with_slash}, {"leaseToken", token}});
  if (!ok(r.status)) throw map_http_error(r.status, message_field(Json::parse(r.body, nullptr, false)));
}

}  // namespace pmf::transport::upload
