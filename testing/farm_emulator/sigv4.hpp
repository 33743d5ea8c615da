#pragma once
// The emulator's own AWS Signature Version 4 code: verifies header-signed and
// presigned requests, and presigns the URLs it hands out. Written apart from
// the client's signer on purpose.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace farm_emu::sigv4 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string raw_path;   // as on the wire, percent-encoded
  std::string raw_query;  // after "?", as on the wire
  Pairs headers;          // names in any case, in arrival order
  std::string_view body;
};

struct Credentials {
  std::string secret;
  std::optional<std::string> session_token;  // required on the request when set
};
using Lookup = std::function<std::optional<Credentials>(const std::string& access_key_id)>;

enum class Outcome {
  Ok,
  MissingAuth,
  Malformed,
  InvalidAccessKeyId,
  InvalidToken,
  RequestTimeTooSkewed,
  SignatureDoesNotMatch,
  ContentSha256Mismatch,
  Expired,
  HeadersNotSigned,  // a presigned request carries x-amz-* headers its signature does not list
};

struct Result {
  Outcome outcome = Outcome::MissingAuth;
  std::string message;
  std::string access_key_id;
  std::string request_time;  // the request's x-amz-date
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature_provided;
  bool presigned = false;
  std::string unsigned_headers;  // HeadersNotSigned: the names, comma-separated
};

struct VerifyOptions {
  std::int64_t server_now = 0;       // Unix seconds of the verifier's clock
  std::int64_t max_skew_secs = 900;  // header-signed requests only
  std::string region;                // empty: any
  std::string service;               // empty: any
};

Result verify(const HttpRequest& req, const Lookup& lookup, const VerifyOptions& opts);

// Building blocks, public for tests and for presigning.
std::string uri_encode(std::string_view s, bool keep_slash);
std::string percent_decode(std::string_view s);
Pairs parse_query(std::string_view raw_query);  // decoded names and values
std::string canonical_uri(std::string_view raw_path);
std::string canonical_query(const Pairs& decoded, std::string_view skip_name = {});
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical_request);
std::optional<std::int64_t> parse_amz_date(std::string_view amz_date);
std::string format_amz_date(std::int64_t unix_secs);

struct PresignInput {
  std::string method;
  std::string host;      // the Host header the request will carry
  std::string raw_path;  // already encoded
  Pairs query;           // decoded, without any X-Amz-* member
  Pairs signed_headers;  // lower-case names besides host, with their values
  std::string access_key_id;
  std::string secret;
  std::string region;
  std::string service = "s3";
  std::int64_t now = 0;
  std::int64_t expires_secs = 900;
};
// The full query string of the presigned URL.
std::string presign_query(const PresignInput& in);

}  // namespace farm_emu::sigv4
