/*
 * Posts a batch of object keys to the signing API and decodes the JSON answer into maps from key
 * to URL. Only a 2xx body reaches the decoder, whose parse and shape failures become fixed Error
 * texts that quote nothing of the body.
 */
#include "transport/download/http_sign_api.hpp"

#include <nlohmann/json.hpp>

namespace pmf::transport::download {

namespace {

// Takes {"a": "u"} or [{"key": "a", "url": "u"}], both giving out["a"] = "u"; a key repeated in
// the array keeps its last URL.
void read_urls(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, u] : v.items()) out[k] = u.get<std::string>();
  } else if (v.is_array()) {
    for (const auto& e : v) out[e.at("key").get<std::string>()] = e.at("url").get<std::string>();
  } else {
    throw Error("API response shape mismatch");
  }
}

}  // namespace

SignBatchAnswer decode_sign_batch(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    throw Error("non-JSON API response");
  }
  try {
    const auto& d = j.at("data");
    SignBatchAnswer a;
    read_urls(d.at("urls"), a.urls);
    // Tested with contains first, since [] on a const json must not be given an absent key.
    if (d.contains("heads") && !d["heads"].is_null()) read_urls(d["heads"], a.heads);
    a.expires_at = d.at("expires_at").get<std::int64_t>();
    if (a.expires_at < 0) throw Error("negative expires_at");
    return a;
  } catch (const std::exception&) {
    throw Error("API response shape mismatch");
  }
}

SignBatchAnswer HttpSignApi::sign_download_batch(const std::vector<std::string>& keys,
                                                 const std::vector<std::string>* head_keys) {
  nlohmann::json body{{"keys", keys}};
  // A null pointer leaves the field out; an empty list is still sent as [].
  if (head_keys) body["headKeys"] = *head_keys;
  http::Request req;
  req.method = "POST";
  req.url = api_base_ + "/downloads/sign-batch";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back(http::secret_header("Authorization", "Bearer " + bearer_()));
  req.body = body.dump();
  req.timeout = std::chrono::seconds(60);
  http::Response r = http_.send(req);
  if (r.status < 200 || r.status > 299) throw Error("sign-batch answered " + status_text(r.status));
  return decode_sign_batch(r.body);
}

}  // namespace pmf::transport::download
