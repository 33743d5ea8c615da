/*
 * Turns the hub token answer into a MercureToken, fetches it through the API client, builds the
 * stream address and tests that a URL is TLS.
 */
#include "realtime/hub_token.hpp"

#include "api/client.hpp"
#include "util/json_read.hpp"

namespace pmf::realtime {

MercureToken decode_mercure_token(const util::Json& payload) {
  // The indexes below follow this list's order, so moving an entry means renumbering the reads.
  pmf::util::RecordView v(payload, {{"token"}, {"hub_url", {"hubUrl"}}, {"topic"}, {"exp"}});
  MercureToken t;
  t.token = v.req_text(0);
  t.hub_url = v.req_text(1);
  t.topic = v.req_text(2);
  if (v.present(3)) t.exp = v.req_i64(3);
  return t;
}

MercureToken request_hub_token(const api::ApiClient& client, Millis limit, std::stop_token stop) {
  api::ApiRequest req;
  req.method = api::Method::post;
  req.path = "/realtime/mercure-token";
  req.body = util::Json::object();
  req.authorised = true;
  req.deadline = std::chrono::steady_clock::now() + limit;
  req.stop = std::move(stop);
  return api::api_json_call(client, req, decode_mercure_token);
}

std::string hub_stream_url(const MercureToken& token) {
  std::string url = token.hub_url;
  if (url.find('?') == std::string::npos)
    url += '?';
  else if (url.back() != '?' && url.back() != '&')
    url += '&';
  url += "topic=" + api::form_urlencode(token.topic);
  return url;
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace pmf::realtime
