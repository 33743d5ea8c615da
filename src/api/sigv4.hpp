#pragma once
// AWS Signature Version 4 of one request (headers form).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pmf::api {

struct SigV4Request {
  std::string method = "GET";
  std::string path = "/";                                    // raw path; each segment is URI-encoded for signing
  std::vector<std::pair<std::string, std::string>> query;    // raw (decoded) pairs
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string payload_hash;
  std::string amz_date;  // YYYYMMDDTHHMMSSZ
  std::string region;
  std::string service = "s3";
  std::string access_key_id;
  std::string secret_access_key;
};

struct SigV4Result {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;
};

SigV4Result sigv4_sign(const SigV4Request& r);
std::string sigv4_uri_encode(std::string_view s);
// The canonical query of raw pairs: each name and value encoded by
// sigv4_uri_encode (space as %20), sorted. A signed request sends exactly
// this text, so what storage verifies is what was signed.
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// "YYYYMMDDTHHMMSSZ" of Unix seconds (UTC).
std::string amz_date_of(std::int64_t unix_secs);

}  // namespace pmf::api
