// The emulator's SigV4 verifier against AWS's published examples.
#include <gtest/gtest.h>

#include "sigv4.hpp"

namespace sigv4 = farm_emu::sigv4;

namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  const char* akid;
  const char* secret;
  const char* region;
  const char* service;
  sigv4::HttpRequest req;
  const char* time;  // the verifier's clock
};

sigv4::Result run(const Vector& v) {
  sigv4::Lookup lookup = [&](const std::string& id) -> std::optional<sigv4::Credentials> {
    if (id != v.akid) return std::nullopt;
    return sigv4::Credentials{v.secret, std::nullopt};
  };
  sigv4::VerifyOptions opts;
  opts.server_now = *sigv4::parse_amz_date(v.time);
  opts.region = v.region;
  opts.service = v.service;
  return sigv4::verify(v.req, lookup, opts);
}

std::vector<Vector> published() {
  const char* suite_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const char* s3_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  std::string suite_auth =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=";
  std::string s3_cred = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,";
  return {
      // Signature Version 4 test suite, "get-vanilla".
      {"get-vanilla",
       "AKIDEXAMPLE",
       suite_secret,
       "us-east-1",
       "service",
       {"GET",
        "/",
        "",
        {{"Host", "example.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"},
         {"Authorization", suite_auth + "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"}},
        ""},
       "20150830T123600Z"},
      // Test suite, "get-vanilla-query-order-key-case": names sorted.
      {"get-vanilla-query-order-key-case",
       "AKIDEXAMPLE",
       suite_secret,
       "us-east-1",
       "service",
       {"GET",
        "/",
        "Param2=value2&Param1=value1",
        {{"Host", "example.amazonaws.com"},
         {"X-Amz-Date", "20150830T123600Z"},
         {"Authorization", suite_auth + "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"}},
        ""},
       "20150830T123600Z"},
      // S3 documentation, "GET Object" with a Range header.
      {"s3-get-object",
       "AKIAIOSFODNN7EXAMPLE",
       s3_secret,
       "us-east-1",
       "s3",
       {"GET",
        "/test.txt",
        "",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptySha},
         {"x-amz-date", "20130524T000000Z"},
         {"Authorization", s3_cred + "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                                     "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}},
        ""},
       "20130524T000000Z"},
      // S3 documentation, "GET Bucket (List Objects)".
      {"s3-list-objects",
       "AKIAIOSFODNN7EXAMPLE",
       s3_secret,
       "us-east-1",
       "s3",
       {"GET",
        "/",
        "max-keys=2&prefix=J",
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"x-amz-content-sha256", kEmptySha},
         {"x-amz-date", "20130524T000000Z"},
         {"Authorization", s3_cred + "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                                     "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}},
        ""},
       "20130524T000000Z"},
  };
}

TEST(EmulatorSigV4, AcceptsPublishedVectors) {
  for (const auto& v : published()) {
    auto r = run(v);
    EXPECT_EQ(r.outcome, sigv4::Outcome::Ok) << v.name << ": " << r.message << "\n" << r.canonical_request;
  }
}

TEST(EmulatorSigV4, GetVanillaStringToSign) {
  auto r = run(published()[0]);
  EXPECT_EQ(r.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// One changed byte anywhere that is signed must fail the check.
TEST(EmulatorSigV4, RefusesTamperedVectors) {
  struct Case {
    const char* what;
    std::function<void(Vector&)> change;
    sigv4::Outcome expected;
  };
  std::vector<Case> cases = {
      {"path", [](Vector& v) { v.req.raw_path = "/other"; }, sigv4::Outcome::SignatureDoesNotMatch},
      {"query", [](Vector& v) { v.req.raw_query = "max-keys=3&prefix=J"; }, sigv4::Outcome::SignatureDoesNotMatch},
      {"host", [](Vector& v) { v.req.headers[0].second = "evil.s3.amazonaws.com"; },
       sigv4::Outcome::SignatureDoesNotMatch},
      {"secret", [](Vector& v) { v.secret = "wrong"; }, sigv4::Outcome::SignatureDoesNotMatch},
      {"key id", [](Vector& v) { v.akid = "AKIAOTHER"; }, sigv4::Outcome::InvalidAccessKeyId},
      {"clock 16 minutes later", [](Vector& v) { v.time = "20130524T001600Z"; }, sigv4::Outcome::RequestTimeTooSkewed},
      {"body under a hashed payload", [](Vector& v) { v.req.body = "x"; }, sigv4::Outcome::ContentSha256Mismatch},
      {"no authorization", [](Vector& v) { v.req.headers.pop_back(); }, sigv4::Outcome::MissingAuth},
  };
  for (const auto& c : cases) {
    Vector v = published()[3];
    c.change(v);
    EXPECT_EQ(run(v).outcome, c.expected) << c.what;
  }
  Vector within = published()[3];
  within.time = "20130524T001400Z";
  EXPECT_EQ(run(within).outcome, sigv4::Outcome::Ok) << "14 minutes is within the allowed skew";
}

TEST(EmulatorSigV4, PresignedRoundTripAndExpiry) {
  sigv4::PresignInput in;
  in.method = "PUT";
  in.host = "127.0.0.1:9000";
  in.raw_path = "/bucket/u1/a%20b.txt";
  in.signed_headers = {{"x-amz-checksum-crc32", "NhCmhg=="}};
  in.access_key_id = "AKIAFARM";
  in.secret = "s3cret";
  in.region = "eu-emu-1";
  in.now = *sigv4::parse_amz_date("20261216T000000Z");
  in.expires_secs = 900;
  std::string query = sigv4::presign_query(in);
  sigv4::Lookup lookup = [](const std::string& id) -> std::optional<sigv4::Credentials> {
    if (id != "AKIAFARM") return std::nullopt;
    return sigv4::Credentials{"s3cret", std::nullopt};
  };
  sigv4::HttpRequest req{"PUT", in.raw_path, query, {{"Host", in.host}, {"x-amz-checksum-crc32", "NhCmhg=="}}, "hello"};
  sigv4::VerifyOptions opts;
  opts.region = "eu-emu-1";
  opts.server_now = in.now + 899;
  EXPECT_EQ(sigv4::verify(req, lookup, opts).outcome, sigv4::Outcome::Ok);
  opts.server_now = in.now + 901;
  EXPECT_EQ(sigv4::verify(req, lookup, opts).outcome, sigv4::Outcome::Expired);
  opts.server_now = in.now;
  req.headers[1].second = "AAAAAA==";
  EXPECT_EQ(sigv4::verify(req, lookup, opts).outcome, sigv4::Outcome::SignatureDoesNotMatch)
      << "the checksum header is signed";
}

TEST(EmulatorSigV4, EncodingRules) {
  EXPECT_EQ(sigv4::uri_encode("a b/c~d+é", true), "a%20b/c~d%2B%C3%A9");
  EXPECT_EQ(sigv4::uri_encode("data/ab/", false), "data%2Fab%2F");
  EXPECT_EQ(sigv4::canonical_query(sigv4::parse_query("prefix=a%20b%2F&list-type=2&delimiter=%2F")),
            "delimiter=%2F&list-type=2&prefix=a%20b%2F");
  // Read as S3 reads a query: "+" is a space like "%20"; "%2B" is the plus;
  // "~" comes back unencoded however it was sent.
  EXPECT_EQ(sigv4::parse_query("prefix=a+b%20c%2Bd%7E~"), (sigv4::Pairs{{"prefix", "a b c+d~~"}}));
  EXPECT_EQ(sigv4::canonical_query(sigv4::parse_query("prefix=a+b%2B%7E*")), "prefix=a%20b%2B~%2A");
  EXPECT_EQ(sigv4::format_amz_date(1369353600), "20130524T000000Z");
}

}  // namespace
