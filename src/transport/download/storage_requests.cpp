/*
 * Gets signed URLs for objects and runs the GET and HEAD requests that use them. Signing fills two
 * maps in the shared signer, one for each request kind, each behind its own mutex, while a
 * separate gate lets one signing call run at a time. A download takes its URL from signed_get_url,
 * which signs when the stored one is absent or close to expiry, and passes it to ranged_get, which
 * streams the answer through callbacks. A GET refused with 400 or 403 drops the stored URL, so the
 * next lookup signs again. Transport failures and bad statuses leave as the download engine's own
 * exceptions.
 */
#include "transport/download/storage_requests.hpp"

#include <chrono>

#include "transport/signed_url.hpp"
#include "util/http/status.hpp"

namespace pmf::transport::download {

namespace {

// Seconds in their shortest form: 30000 ms is "30", 250 ms "0.25".
std::string seconds_text(std::chrono::milliseconds d) {
  std::string t = std::to_string(d.count() / 1000);
  if (auto ms = d.count() % 1000) {
    std::string frac = std::to_string(ms);
    // Restores the leading zeros that to_string drops: 50 ms gives "50", then "050", then "05"
    // once the end is stripped, so the text is "0.05" and not "0.5".
    frac.insert(0, 3 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    t += "." + frac;
  }
  return t;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

// A value with other bytes than printable ASCII or tab is treated as if the header were absent, so
// callers have one case to handle.
std::optional<std::string> visible_header(const util::http::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

std::uint64_t content_length_of(const util::http::Response& r) {
  auto v = r.header("Content-Length");
  if (!v) return 0;
  try {
    // stoull throws both on text without a leading number and on a value too large for its type;
    // either way the caller gets 0.
    return std::stoull(std::string(*v));
  } catch (const std::exception&) {
    // No usable length: unknown, as without the header.
    return 0;
  }
}

FetchError status_error(std::string_view verb, const std::string& key, int status) {
  return FetchError(storage_answer_failure(status), static_cast<std::uint16_t>(status),
                    std::string(verb) + " " + key + " \u2192 " + util::http::status_text(status));
}

std::int64_t clock_now(const DownloadSigner& s) { return s.clock->unix_now(); }

}  // namespace

std::optional<std::string> ByteRange::header_value() const {
  switch (kind) {
    case Kind::none:
      return std::nullopt;
    case Kind::from:
      return "bytes=" + std::to_string(first) + "-";
    case Kind::between:
      // Both ends are inclusive, as HTTP defines them: first 0 and last 99 ask for 100 bytes.
      return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
  }
  return std::nullopt;
}

DownloadSigner::DownloadSigner(std::shared_ptr<DownloadSignApi> a, util::http::Client h,
                               std::shared_ptr<const platform::Clock> clock)
    : api(std::move(a)), http(std::move(h)), clock(std::move(clock)) {}

std::shared_ptr<DownloadSigner> new_download_signer(std::shared_ptr<DownloadSignApi> api, util::http::Client http,
                                                    std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<DownloadSigner>(std::move(api), std::move(http), std::move(clock));
}

void sign_download_batch(DownloadSigner& s, const std::vector<std::string>& keys, bool want_heads) {
  // Held across the API call. A caller that waited here reads the clock and the map afterwards,
  // finds the URLs the previous call stored, and does not sign them again.
  std::lock_guard gate(s.sign_gate);
  std::int64_t now = clock_now(s);
  std::vector<std::string> picked;
  {
    // get_mu covers just the lookup, not the API call below, so threads whose URL is still good
    // are not held up by signing.
    std::lock_guard lk(s.get_mu);
    for (const auto& k : keys) {
      auto it = s.get_urls.find(k);
      // A URL counts as used up 600 before its expiry: with expires_at 10000 it is kept at 9399
      // and signed anew at 9400. signed_get_url applies the same limit; if the two differed, it
      // could ask for a URL that this test declines to renew.
      if (it == s.get_urls.end() || !(it->second.expires_at - 600 > now)) picked.push_back(k);
    }
  }
  if (picked.empty() && !want_heads) return;
  // When only HEAD URLs are needed, the full key list still goes out, and the GET URLs that come
  // back replace the stored ones.
  const std::vector<std::string>& send_keys = picked.empty() ? keys : picked;
  ++s.sign_calls;
  SignBatchAnswer a = s.api->sign_download_batch(send_keys, want_heads ? &keys : nullptr);
  {
    std::lock_guard lk(s.get_mu);
    for (const auto& [k, u] : a.urls) s.get_urls[k] = SignedGetUrl{k, u, a.expires_at};
  }
  if (want_heads) {
    std::lock_guard lk(s.head_mu);
    for (const auto& [k, u] : a.heads) s.head_urls[k] = u;
  }
}

SignedGetUrl signed_get_url(DownloadSigner& s, const std::string& key) {
  std::int64_t now = clock_now(s);
  {
    std::lock_guard lk(s.get_mu);
    auto it = s.get_urls.find(key);
    // Returned as a copy, because another thread may replace or erase the entry once the lock is
    // gone. The inner scope also frees get_mu before sign_download_batch locks it.
    if (it != s.get_urls.end() && now < it->second.expires_at - 600) return it->second;
  }
  sign_download_batch(s, {key}, false);
  std::lock_guard lk(s.get_mu);
  auto it = s.get_urls.find(key);
  if (it == s.get_urls.end()) throw util::Error("sign-batch returned no URL for " + key);
  return it->second;
}

void ranged_get(const ByteRange& range, DownloadSigner& s, const SignedGetUrl& url,
                const std::optional<std::string>& if_range, std::stop_token stop, const HeadFn& on_head,
                const BlockFn& on_block) {
  util::http::Request req;
  req.method = "GET";
  req.url = url.url;
  // A signature covers the host and path it was made for, so a redirect is not followed; its 3xx
  // status ends as an error below.
  req.follow_redirects = false;
  req.stall_limit = s.timeout;
  req.stop = stop;
  // The header is sent only if the URL's signature includes it, since storage checks the signed
  // headers against those it receives.
  if (url_signs_header(url.url, "x-amz-checksum-mode")) req.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  if (auto r = range.header_value()) req.headers.push_back({"Range", *r});
  if (if_range) {
    // A line break in the value would end this header and begin another, so the request fails
    // before anything is sent.
    for (char c : *if_range)
      if (c == '\r' || c == '\n' || c == '\0')
        throw FetchError(Failure::unreachable, std::nullopt,
                         "GET " + url.key + " \u2192 invalid If-Range header value");
    // If the object still matches, storage answers 206 with the range; if not, 200 with the whole
    // object, which PieceWriter::on_head takes as a start from zero.
    req.headers.push_back({"If-Range", *if_range});
  }
  bool got_head = false;
  int status = 0;
  req.on_head = [&](const util::http::Response& h) {
    got_head = true;
    status = h.status;
    if (!util::http::is_2xx(status)) return;
    RangedResponse rr;
    rr.etag = visible_header(h, "ETag");
    rr.checksum = read_checksum_header(h);
    rr.content_length = content_length_of(h);
    rr.status = static_cast<std::uint16_t>(status);
    rr.content_range = visible_header(h, "Content-Range");
    on_head(rr);
  };
  req.on_body = [&](std::string_view block) {
    // The body of an error answer is dropped here, so its text does not end up in the ".part"
    // file.
    if (util::http::is_2xx(status)) on_block(block);
  };
  util::http::Response resp;
  try {
    resp = s.http.send(req);
  } catch (const util::http::TransportError& e) {
    using K = util::http::TransportError::Kind;
    if (e.kind() == K::cancelled) throw Cancelled();
    if (e.kind() == K::timeout) {
      if (s.on_stall) s.on_stall();
      if (!got_head) throw TimedOut("GET " + url.key + " \u2192 no response headers (timed out)");
      throw TimedOut("no body bytes for " + seconds_text(s.timeout) + "s");
    }
    throw FetchError(Failure::unreachable, std::nullopt, "GET " + url.key + " \u2192 " + e.what());
  }
  status = resp.status;
  if (util::http::is_2xx(status)) return;
  // The stored URL may be what was refused. Without this erase, the one retry in
  // after_failed_fetch would get the same URL back.
  if (status == 400 || status == 403) {
    std::lock_guard lk(s.get_mu);
    s.get_urls.erase(url.key);
  }
  throw status_error("GET", url.key, status);
}

ObjectHead head_object(DownloadSigner& s, const std::string& key, std::stop_token stop) {
  // Asking for heads bypasses the early return, so each call goes to the signing API even when the
  // GET URL is fresh.
  sign_download_batch(s, {key}, true);
  std::string url;
  {
    std::lock_guard lk(s.head_mu);
    auto it = s.head_urls.find(key);
    if (it == s.head_urls.end()) throw util::Error("sign-batch returned no HEAD URL for " + key);
    // Copied out so that head_mu is not held during the request.
    url = it->second;
  }
  util::http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.follow_redirects = false;
  req.stall_limit = s.timeout;
  req.stop = stop;
  if (url_signs_header(url, "x-amz-checksum-mode")) req.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  util::http::Response resp;
  try {
    resp = s.http.send(req);
  } catch (const util::http::TransportError& e) {
    using K = util::http::TransportError::Kind;
    if (e.kind() == K::cancelled) throw Cancelled();
    if (e.kind() == K::timeout) {
      if (s.on_stall) s.on_stall();
      throw TimedOut("HEAD " + key + " \u2192 no response headers (timed out)");
    }
    // The HTTP client's failure texts carry no query or signature already.
    rethrow_as_line_failure("HEAD " + key);
  }
  if (!util::http::is_2xx(resp.status)) throw status_error("HEAD", key, resp.status);
  ObjectHead h;
  // An absent ETag becomes an empty string, which verify_part accepts as no contradiction.
  h.etag = visible_header(resp, "ETag").value_or("");
  h.last_modified = visible_header(resp, "Last-Modified");
  h.checksum = read_checksum_header(resp);
  // Kept apart from the size because content_length_of gives 0 both for a missing header and for
  // an empty object.
  h.has_size = resp.header("Content-Length").has_value();
  h.size = content_length_of(resp);
  return h;
}

std::optional<ChecksumHeader> read_checksum_header(const util::http::Response& r) {
  // When an answer carries both checksums, CRC32 wins. The value stays as header text; nothing is
  // decoded here.
  if (auto v = visible_header(r, "x-amz-checksum-crc32")) return ChecksumHeader{ChecksumKind::crc32, *v};
  if (auto v = visible_header(r, "x-amz-checksum-crc64nvme")) return ChecksumHeader{ChecksumKind::crc64nvme, *v};
  return std::nullopt;
}

}  // namespace pmf::transport::download
