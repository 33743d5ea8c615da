/*
 * Checks and makes AWS Signature Version 4 signatures, in the Authorization header form and the
 * presigned query form. verify parses the request into a Parsed, fetches the credentials through
 * the caller's lookup, rebuilds the canonical request and compares signatures; presign_query
 * builds the same text from the signing side. Both go through canonical_uri, canonical_query,
 * string_to_sign and signing_key, so a mistake in one of these would still let them agree with
 * each other while real clients fail. Queries are held decoded and encoded again only for the
 * canonical form. No state is kept between calls.
 */
#include "sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "crypto.hpp"

namespace farm_emu::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs of spaces and tabs become one space and those at the ends vanish, because a space is
// written only when another character follows it.
std::string trim_collapse(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Keeps empty fields: "a;;b" gives three, and an empty string gives one empty field, not none, so
// callers test for emptiness themselves.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? s.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// What the client claims, in either form, before it is verified. date is the day in the credential
// scope and amz_date the full request time; verify requires them to agree. expires is filled only
// for presigned requests.
struct Parsed {
  std::string access_key_id, date, region, service, signature, amz_date;
  std::vector<std::string> signed_headers;
  std::int64_t expires = 0;
  bool presigned = false;
};

bool parse_credential(std::string_view cred, Parsed& p) {
  auto parts = split(cred, '/');
  if (parts.size() != 5 || parts[4] != "aws4_request" || parts[0].empty()) return false;
  p.access_key_id = parts[0];
  p.date = parts[1];
  p.region = parts[2];
  p.service = parts[3];
  return true;
}

// name must be given in lower case, as only the header's own name is folded. A header sent more
// than once is joined with commas in order of arrival; nullopt means absent, as opposed to present
// but empty.
std::optional<std::string> header_value(const Pairs& headers, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : headers) {
    if (lower(k) != name) continue;
    std::string t = trim_collapse(v);
    out = out ? *out + "," + t : t;
  }
  return out;
}

std::optional<std::string> query_value(const Pairs& q, std::string_view name) {
  for (const auto& [k, v] : q)
    if (k == name) return v;
  return std::nullopt;
}

// Fills p from the Authorization header; false when malformed.
bool parse_authorization(std::string_view auth, Parsed& p) {
  if (auth.substr(0, kAlgorithm.size()) != kAlgorithm) return false;
  auth.remove_prefix(kAlgorithm.size());
  bool have_cred = false, have_sh = false, have_sig = false;
  for (auto& item : split(auth, ',')) {
    // Trimming also removes the blank left after the algorithm name. Unknown names are ignored,
    // but an item without "=", even an empty one after a trailing comma, makes the header
    // malformed.
    std::string t = trim_collapse(item);
    auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    std::string name = t.substr(0, eq), value = t.substr(eq + 1);
    if (name == "Credential") {
      have_cred = parse_credential(value, p);
    } else if (name == "SignedHeaders") {
      p.signed_headers = split(value, ';');
      have_sh = !value.empty();
    } else if (name == "Signature") {
      p.signature = value;
      have_sig = !value.empty();
    }
  }
  return have_cred && have_sh && have_sig;
}

// Follows the order of SignedHeaders as the client gave it, without sorting. A listed header that
// the request lacks is written with an empty value.
std::string canonical_headers(const HttpRequest& req, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + ":" + header_value(req.headers, n).value_or("") + "\n";
  return out;
}

std::string join(const std::vector<std::string>& v, char sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(sep);
    out += v[i];
  }
  return out;
}

}  // namespace

// Bytes that need it become a percent sign and two upper-case hex digits, so a space is %20. c
// must be unsigned, or values from 0x80 could index digits below zero. Paths keep their slashes;
// query names and values turn them into %2F.
std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// A percent sign without two hex digits behind it is kept, so "100%" and "%zz" come through
// unchanged. A plus is not touched here; parse_query turns it into a space beforehand.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Pairs parse_query(std::string_view raw) {
  // As S3 reads a query: "+" and "%20" both stand for a space; the
  // signature is then checked over the canonical re-encoding, so a client
  // that signs one spelling and sends another is refused.
  auto decode = [](std::string item) {
    // Done before percent-decoding, so that an escaped plus, %2B, still ends up as a plus.
    std::replace(item.begin(), item.end(), '+', ' ');
    return percent_decode(item);
  };
  Pairs out;
  if (raw.empty()) return out;
  // Split on "&" and "=" while still encoded, so an escaped one stays part of its name or value.
  // "uploads" alone gives the same pair as "uploads=".
  for (auto& item : split(raw, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(decode(item), "");
    } else {
      out.emplace_back(decode(item.substr(0, eq)), decode(item.substr(eq + 1)));
    }
  }
  return out;
}

// Decoding first brings different spellings into one form: "/a b" and "/a%20b" both give "/a%20b",
// where encoding the raw path would turn the second into "/a%2520b".
std::string canonical_uri(std::string_view raw_path) {
  if (raw_path.empty()) return "/";
  // S3 keys are signed encoded once, exactly as the path names them.
  return uri_encode(percent_decode(raw_path), true);
}

std::string canonical_query(const Pairs& decoded, std::string_view skip_name) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : decoded) {
    if (!skip_name.empty() && k == skip_name) continue;
    enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  }
  // Sorts by name, then by value, and must follow the encoding, since escapes change the order:
  // ":" comes after "0", but its escape %3A comes before it.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (i) out.push_back('&');
    out += enc[i].first + "=" + enc[i].second;
  }
  return out;
}

// Each HMAC output, as raw bytes and not hex, is the key of the next, which ties the result to one
// day, region and service.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string k = hmac_sha256_raw("AWS4" + std::string(secret), date);
  k = hmac_sha256_raw(k, region);
  k = hmac_sha256_raw(k, service);
  return hmac_sha256_raw(k, "aws4_request");
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request) {
  return std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" +
         sha256_hex(canonical_request);
}

// Takes only the 16-character form, read as UTC: "19700102T000000Z" gives 86400. The digits are
// checked first, so the stoi calls below cannot throw.
std::optional<std::int64_t> parse_amz_date(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(d[i]))) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) { return std::stoi(std::string(d.substr(pos, len))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string format_amz_date(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The order of checks decides which error a request with several faults gets: form, key, token,
// date, scope, clock, signed headers, signature, body hash, expiry. r is filled as far as the
// checks get, so a signature mismatch comes back with the canonical request and string to sign for
// comparison.
Result verify(const HttpRequest& req, const Lookup& lookup, const VerifyOptions& opts) {
  Result r;
  Parsed p;
  Pairs query = parse_query(req.raw_query);
  auto auth = header_value(req.headers, "authorization");
  if (auth) {
    if (!parse_authorization(*auth, p)) {
      r.outcome = Outcome::Malformed;
      r.message = "The authorization header is malformed";
      return r;
    }
    p.amz_date = header_value(req.headers, "x-amz-date").value_or("");
  } else if (auto alg = query_value(query, "X-Amz-Algorithm")) {
    p.presigned = true;
    auto cred = query_value(query, "X-Amz-Credential");
    auto sh = query_value(query, "X-Amz-SignedHeaders");
    auto sig = query_value(query, "X-Amz-Signature");
    auto exp = query_value(query, "X-Amz-Expires");
    p.amz_date = query_value(query, "X-Amz-Date").value_or("");
    // At most nine digits are taken, so stoll cannot overflow and a sign is refused.
    // parse_credential fills p on the way.
    bool ok = *alg == kAlgorithm && cred && parse_credential(*cred, p) && sh && !sh->empty() && sig && exp &&
              !exp->empty() && std::all_of(exp->begin(), exp->end(), ::isdigit) && exp->size() < 10;
    if (!ok) {
      r.outcome = Outcome::Malformed;
      r.message =
          "Query-string authentication requires X-Amz-Algorithm, X-Amz-Credential, "
          "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders and X-Amz-Expires";
      r.presigned = true;
      return r;
    }
    p.signed_headers = split(*sh, ';');
    p.signature = *sig;
    p.expires = std::stoll(*exp);
  } else {
    r.outcome = Outcome::MissingAuth;
    r.message = "Access Denied";
    return r;
  }
  r.presigned = p.presigned;
  r.access_key_id = p.access_key_id;
  r.signature_provided = p.signature;
  r.request_time = p.amz_date;

  auto creds = lookup(p.access_key_id);
  if (!creds) {
    r.outcome = Outcome::InvalidAccessKeyId;
    r.message = "The AWS Access Key Id you provided does not exist in our records.";
    return r;
  }
  if (creds->session_token) {
    auto tok =
        p.presigned ? query_value(query, "X-Amz-Security-Token") : header_value(req.headers, "x-amz-security-token");
    // Only credentials that have a session token ask for one; for others a token in the request is
    // not looked at here.
    if (!tok || !constant_time_equal(*tok, *creds->session_token)) {
      r.outcome = Outcome::InvalidToken;
      r.message = "The provided token is malformed or otherwise invalid.";
      return r;
    }
  }
  auto when = parse_amz_date(p.amz_date);
  if (!when || p.amz_date.substr(0, 8) != p.date) {
    r.outcome = Outcome::Malformed;
    r.message = "X-Amz-Date is missing, unreadable or does not match the credential scope date";
    return r;
  }
  if ((!opts.region.empty() && p.region != opts.region) || (!opts.service.empty() && p.service != opts.service)) {
    r.outcome = Outcome::Malformed;
    r.message = "The authorization header is malformed; the region '" + p.region + "' is wrong; expecting '" +
                opts.region + "'";
    return r;
  }
  if (!p.presigned) {
    // Tested in both directions: with a limit of 900 seconds, 900 early or late passes and 901
    // does not. Presigned requests are bounded by their expiry instead.
    std::int64_t diff = *when - opts.server_now;
    if (diff > opts.max_skew_secs || -diff > opts.max_skew_secs) {
      r.outcome = Outcome::RequestTimeTooSkewed;
      r.message = "The difference between the request time and the current time is too large.";
      return r;
    }
  }
  if (std::find(p.signed_headers.begin(), p.signed_headers.end(), "host") == p.signed_headers.end()) {
    r.outcome = Outcome::Malformed;
    r.message = "SignedHeaders must include host";
    return r;
  }

  if (p.presigned) {
    // As S3: every x-amz-* header of a presigned request must be signed.
    for (const auto& [name, value] : req.headers) {
      std::string n = lower(name);
      if (n.rfind("x-amz-", 0) != 0 || n == "x-amz-content-sha256") continue;
      if (std::find(p.signed_headers.begin(), p.signed_headers.end(), n) != p.signed_headers.end()) continue;
      if (!r.unsigned_headers.empty()) r.unsigned_headers += ", ";
      r.unsigned_headers += n;
    }
    if (!r.unsigned_headers.empty()) {
      r.outcome = Outcome::HeadersNotSigned;
      r.message = "There were headers present in the request which were not signed";
      return r;
    }
  }

  std::string payload_hash;
  if (p.presigned) {
    payload_hash = "UNSIGNED-PAYLOAD";
  } else {
    // Without the header the hash is taken from the body. A value from the client goes in as sent,
    // since that is what was signed; the body is compared with it once the signature has matched.
    payload_hash = header_value(req.headers, "x-amz-content-sha256").value_or(sha256_hex(req.body));
  }
  // The signature cannot cover itself, so it is left out of the presigned query. An empty skip
  // name drops nothing.
  std::string cq = canonical_query(query, p.presigned ? "X-Amz-Signature" : "");
  r.canonical_request = req.method + "\n" + canonical_uri(req.raw_path) + "\n" + cq + "\n" +
                        canonical_headers(req, p.signed_headers) + "\n" + join(p.signed_headers, ';') + "\n" +
                        payload_hash;
  std::string scope = p.date + "/" + p.region + "/" + p.service + "/aws4_request";
  r.string_to_sign = string_to_sign(p.amz_date, scope, r.canonical_request);
  std::string expected =
      to_hex(hmac_sha256_raw(signing_key(creds->secret, p.date, p.region, p.service), r.string_to_sign));
  if (!constant_time_equal(expected, lower(p.signature))) {
    r.outcome = Outcome::SignatureDoesNotMatch;
    r.message =
        "The request signature we calculated does not match the signature you provided. Check your key "
        "and signing method.";
    return r;
  }
  if (!p.presigned && payload_hash != "UNSIGNED-PAYLOAD" && payload_hash != sha256_hex(req.body)) {
    r.outcome = Outcome::ContentSha256Mismatch;
    r.message = "The provided 'x-amz-content-sha256' header does not match what was computed.";
    return r;
  }
  // Comes after the signature, so Expired is reported only for a request that was properly signed.
  // Signed at 1000 with 60 seconds to run, 1060 still passes and 1061 fails.
  if (p.presigned && opts.server_now > *when + p.expires) {
    r.outcome = Outcome::Expired;
    r.message = "Request has expired";
    return r;
  }
  r.outcome = Outcome::Ok;
  return r;
}

// Returns the finished query without a leading "?". in.query must be decoded, as canonical_query
// encodes it, and must already hold the session token if one is needed, as none is added here.
std::string presign_query(const PresignInput& in) {
  std::string amz_date = format_amz_date(in.now);
  std::string date = amz_date.substr(0, 8);
  std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  // The map sorts the names, as the canonical form requires, and a "host" in signed_headers
  // replaces in.host.
  std::map<std::string, std::string> headers{{"host", in.host}};
  for (const auto& [k, v] : in.signed_headers) headers[lower(k)] = v;
  std::vector<std::string> names;
  std::string canon_headers;
  for (const auto& [k, v] : headers) {
    names.push_back(k);
    canon_headers += k + ":" + trim_collapse(v) + "\n";
  }
  Pairs q = in.query;
  q.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  q.emplace_back("X-Amz-Credential", in.access_key_id + "/" + scope);
  q.emplace_back("X-Amz-Date", amz_date);
  q.emplace_back("X-Amz-Expires", std::to_string(in.expires_secs));
  q.emplace_back("X-Amz-SignedHeaders", join(names, ';'));
  std::string cq = canonical_query(q);
  std::string creq = in.method + "\n" + canonical_uri(in.raw_path) + "\n" + cq + "\n" + canon_headers + "\n" +
                     join(names, ';') + "\nUNSIGNED-PAYLOAD";
  std::string sig = to_hex(
      hmac_sha256_raw(signing_key(in.secret, date, in.region, in.service), string_to_sign(amz_date, scope, creq)));
  // Added behind the query it signs; verify leaves it out again by name.
  return cq + "&X-Amz-Signature=" + sig;
}

}  // namespace farm_emu::sigv4
