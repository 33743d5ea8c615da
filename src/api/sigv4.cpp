/*
 * Builds the Authorization value of AWS Signature Version 4 from a request's method, path, query,
 * headers and payload hash. sigv4_sign first writes the canonical request, hashes it into the
 * string to sign, then signs that with a key derived from the secret, day, region and service. The
 * result keeps each of these texts, so a refused signature can be compared stage by stage.
 * amz_date_of gives Unix seconds the form that the request's amz_date needs.
 */
#include "api/sigv4.hpp"

#include <algorithm>
#include <cstdio>

#include "util/digest.hpp"

namespace pmf::api {

std::string sigv4_uri_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, so c >> 4 stays within kHex. Multi-byte
  // text is encoded byte by byte: C3 A9 becomes %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) q.emplace_back(sigv4_uri_encode(k), sigv4_uri_encode(v));
  // Sorted after encoding, since the order must be that of the encoded bytes; equal names are
  // ordered by value.
  std::stable_sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

namespace {
std::string trim(std::string_view v) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  // Sequential blanks inside collapse to one, as SigV4 asks.
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  }
  return out;
}
}  // namespace

SigV4Result sigv4_sign(const SigV4Request& r) {
  SigV4Result out;
  std::string uri;
  {
    std::string_view p = r.path;
    std::size_t start = 0;
    // Splitting first keeps each slash literal, where encoding the whole path would give %2F: "/a
    // b/c" becomes "/a%20b/c". The <= lets a trailing slash end in one last, empty segment.
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      uri += sigv4_uri_encode(seg);
      if (slash == std::string_view::npos) break;
      uri += '/';
      start = slash + 1;
    }
  }
  std::string query = sigv4_canonical_query(r.query);
  auto h = r.headers;
  for (auto& [k, v] : h) v = trim(v);
  std::stable_sort(h.begin(), h.end());
  std::string canon_headers;
  for (const auto& [k, v] : h) {
    canon_headers += k + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += k;
  }
  // Each header line already ends in a newline, so the extra one here leaves the blank line the
  // format requires before the signed names.
  out.canonical_request =
      r.method + "\n" + uri + "\n" + query + "\n" + canon_headers + "\n" + out.signed_headers + "\n" + r.payload_hash;
  std::string date = r.amz_date.substr(0, 8);
  std::string scope = date + "/" + r.region + "/" + r.service + "/aws4_request";
  out.string_to_sign =
      "AWS4-HMAC-SHA256\n" + r.amz_date + "\n" + scope + "\n" + util::sha256_hex(out.canonical_request);
  auto as_sv = [](const util::Sha256& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  // Each step is keyed by the raw 32 bytes of the digest before it, not by its hex text.
  util::Sha256 k1 = util::hmac_sha256("AWS4" + r.secret_access_key, date);
  util::Sha256 k2 = util::hmac_sha256(as_sv(k1), r.region);
  util::Sha256 k3 = util::hmac_sha256(as_sv(k2), r.service);
  util::Sha256 k4 = util::hmac_sha256(as_sv(k3), "aws4_request");
  out.signature = util::hex_lower(util::hmac_sha256(as_sv(k4), out.string_to_sign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + r.access_key_id + "/" + scope +
                      ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
  return out;
}

std::string amz_date_of(std::int64_t t) {
  // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, which is
  // 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  // civil_from_days
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so that a leap day ends the year: doy 306 gives mp 10, hence January
  // 1, and y then moves on by one.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02d%02d%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace pmf::api
