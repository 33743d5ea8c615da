// The emulator's storage side over real HTTPS: temporary credentials, the
// SigV4-checked listing with paging and clock skew, signing endpoints and the
// object store, header-signed multipart (by hand and by rclone), folders and
// deletes, render fixtures and public lookups.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "emulator_test_util.hpp"

namespace pmf::test {
namespace {

// ---- the test's own SigV4 signer: canonical request written out by hand ----

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out;
}

// Lower-case hex SHA-256, the form SigV4 wants for both the payload hash and the hash of the
// canonical request.
std::string sha256hex(const std::string& s) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

// Returns the 32 raw bytes rather than hex, because the signing key is built by feeding one result
// in as the key of the next call. The bytes may include zeros, so the string is built with an
// explicit length.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Percent-encodes everything but the unreserved characters, with upper-case digits as SigV4
// requires. A slash is encoded too, which suits query values: "a b+c&d/file" becomes
// "a%20b%2Bc%26d%2Ffile".
std::string enc(const std::string& s) {
  std::string out;
  // Read as unsigned char, since isalnum is undefined for negative values and %02X would print a
  // sign-extended byte with too many digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Formats a Unix time as the UTC stamp SigV4 uses, 16 characters long: 0 gives "19700101T000000Z".
// The signers cut the first eight characters off as the day of the credential scope, so date and
// scope cannot disagree.
std::string amz_date(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char b[20];
  std::strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
  return b;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a signer needs from one STS answer. The order of the fields matters: session() fills them
// by position.
struct Session {
  std::string akid, secret, token, region, bucket, prefix;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// An answer the storage really gave, whatever its status. The signers throw when the connection
// itself fails, so a test that compares the status never mistakes a lost connection for a refusal.
// Headers are not kept.
struct S3Answer {
  int status = 0;
  std::string body;
};

// Signs and sends one listing. The signing time comes from the caller, so a test can sign by a
// wrong clock. A secret_override spoils the signature alone, send_token false drops the token
// header although the signature still covers it, and bucket_root false asks for "/" instead of the
// bucket.
S3Answer list(FarmEmulatorProcess& farm, const Session& s, const Query& query, std::int64_t when,
              const std::string& secret_override = "", bool send_token = true, bool bucket_root = true) {
  std::string host = farm.s3_endpoint();
  // The signature is made over the sorted pairs while the wire keeps the caller's order, so the
  // request passes only if the server sorts the query itself.
  Query sorted = query;
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_query, wire;
  // The first pair gets no separator: list-type 2 and prefix u7/ give "list-type=2&prefix=u7%2F".
  for (const auto& [k, v] : sorted) canonical_query += (canonical_query.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  for (const auto& [k, v] : query) wire += (wire.empty() ? "?" : "&") + enc(k) + "=" + enc(v);
  std::string date = amz_date(when), day = date.substr(0, 8);
  // A GET has no body, so the payload hash is that of zero bytes.
  std::string empty = sha256hex("");
  const std::string path = bucket_root ? "/" + s.bucket + "/" : "/";
  // The signed headers stand in lower case and in alphabetical order, one to a line, followed by a
  // blank line and the list of their names. That list must be the same as SignedHeaders in the
  // Authorization header, and the values the same as those sent, or the server computes another
  // signature.
  std::string canonical = "GET\n" + path + "\n" + canonical_query + "\nhost:" + host +
                          "\nx-amz-content-sha256:" + empty + "\nx-amz-date:" + date +
                          "\nx-amz-security-token:" + s.token +
                          "\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n" + empty;
  // The scope ties the signature to one day, region and service. It appears both in the string to
  // sign and in the Credential field, and the two must agree.
  std::string scope = day + "/" + s.region + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256hex(canonical);
  // The signing key is a chain of HMACs: "AWS4" plus the secret signs the day, that result signs
  // the region, then "s3", then "aws4_request". An override enters at the first link, so the whole
  // signature changes while the key id stays valid.
  std::string key = hmac("AWS4" + (secret_override.empty() ? s.secret : secret_override), day);
  for (const char* part : {s.region.c_str(), "s3", "aws4_request"}) key = hmac(key, part);
  std::string sig = hmac(key, to_sign);
  httplib::Headers headers{
      {"Host", host},
      {"x-amz-date", date},
      {"x-amz-content-sha256", empty},
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + s.akid + "/" + scope +
                            ", SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=" +
                            hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())}};
  // Left out, the token is still named in SignedHeaders, so the server sees a temporary key id
  // without its token.
  if (send_token) headers.emplace("x-amz-security-token", s.token);
  auto r = farm.s3_client()->Get((path + wire).c_str(), headers);
  if (!r) throw std::runtime_error("s3: " + httplib::to_string(r.error()));
  return {r->status, r->body};
}

// One header-signed request with a body, as an SDK sends it (payload hash
// signed, session token included).
S3Answer s3_signed(FarmEmulatorProcess& farm, const Session& s, const std::string& method, const std::string& path,
                   const Query& query, const std::string& body = "", const httplib::Headers& extra = {}) {
  // This host text is both signed and sent as the Host header.
  std::string host = farm.s3_endpoint();
  Query sorted = query;
  std::sort(sorted.begin(), sorted.end());
  std::string canonical_query, wire;
  for (const auto& [k, v] : sorted) canonical_query += (canonical_query.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  for (const auto& [k, v] : query) wire += (wire.empty() ? "?" : "&") + enc(k) + "=" + enc(v);
  std::string date = amz_date(unix_now()), day = date.substr(0, 8);
  // The hash covers the body as sent, so a changed byte would break the signature. For an empty
  // body it equals the hash that list uses.
  std::string payload = sha256hex(body);
  // The path goes into the canonical request as given and onto the wire unchanged, so callers must
  // pass one that needs no escaping.
  std::string canonical = method + "\n" + path + "\n" + canonical_query + "\nhost:" + host +
                          "\nx-amz-content-sha256:" + payload + "\nx-amz-date:" + date +
                          "\nx-amz-security-token:" + s.token +
                          "\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n" + payload;
  std::string scope = day + "/" + s.region + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256hex(canonical);
  std::string key = hmac("AWS4" + s.secret, day);
  for (const char* part : {s.region.c_str(), "s3", "aws4_request"}) key = hmac(key, part);
  std::string sig = hmac(key, to_sign);
  httplib::Headers headers{
      {"Host", host},
      {"x-amz-date", date},
      {"x-amz-content-sha256", payload},
      {"x-amz-security-token", s.token},
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + s.akid + "/" + scope +
                            ", SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=" +
                            hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())}};
  // Extra headers join after the signature is made and are not named in SignedHeaders. A wrong
  // Content-MD5 therefore passes the signature check and is judged by the digest check.
  for (const auto& h : extra) headers.insert(h);
  auto c = farm.s3_client();
  std::string target = path + wire;
  // A method other than PUT, POST or DELETE goes out as a GET, while the signature holds the name
  // that was passed in.
  httplib::Result r = method == "PUT"      ? c->Put(target.c_str(), headers, body, "application/octet-stream")
                      : method == "POST"   ? c->Post(target.c_str(), headers, body, "application/xml")
                      : method == "DELETE" ? c->Delete(target.c_str(), headers)
                                           : c->Get(target.c_str(), headers);
  if (!r) throw std::runtime_error("s3: " + httplib::to_string(r.error()));
  return {r->status, r->body};
}

// The Content-MD5 form: the 16 raw digest bytes in base64, not their hex text. They make 24
// characters, and EVP_EncodeBlock adds a zero, so 32 bytes are enough.
std::string base64_md5(const std::string& s) {
  unsigned char out[16];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  unsigned char b64[32];
  int n = EVP_EncodeBlock(b64, out, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Writes the parts in the order given, without sorting or checking them, so that a test can send a
// list the server must refuse. ETags go in as they are, including the quotes that are part of
// them.
std::string complete_body(const std::vector<std::pair<int, std::string>>& parts) {
  std::string x = "<CompleteMultipartUpload>";
  for (const auto& [n, e] : parts)
    x += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + e + "</ETag></Part>";
  return x + "</CompleteMultipartUpload>";
}

// Collects the text of the elements with this name at whatever depth they stand, in document
// order. The tag must be written without attributes to match. For a listing, "Prefix" thus finds
// both the listing's own prefix and those inside CommonPrefixes, which callers have to allow for.
std::vector<std::string> tags(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (auto p = xml.find(open); p != std::string::npos; p = xml.find(open, p + 1)) {
    auto e = xml.find(close, p);
    std::string v = xml.substr(p + open.size(), e - p - open.size());
    // The search goes on one character after each replacement, so a decoded "&" is not read again
    // as the start of the same entity: "&amp;amp;" becomes "&amp;" and stays so.
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}})
      for (auto q = v.find(from); q != std::string::npos; q = v.find(from, q + 1)) v.replace(q, strlen(from), to);
    out.push_back(v);
  }
  return out;
}

// Gives each test one account with its number and its API token. API calls carry the token; direct
// S3 calls need the temporary credentials that session() fetches with it. Keys are built under
// "u", the account number and a slash, the part of the bucket this account may use.
class EmulatorStorage : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // No id is given, so the farm chooses one and the tests build their prefix from its answer.
    account_ = farm().add_account({{"username", "sto"}, {"password", "pw"}});
    id_ = std::to_string(account_["id"].get<std::int64_t>());
    token_ = sign_in("sto", "pw").first;
  }
  // Reads the nested form of the answer with snake_case names, so it does not fit an account that
  // was patched to the flat or camelCase form.
  Session session() {
    Answer a = api("GET", "/aws/sts/session", nullptr, token_);
    const json& d = a.body["data"];
    const json& c = d["credentials"];
    return {c["access_key_id"], c["secret_access_key"], c["session_token"], d["region"], d["bucket"], d["prefix"]};
  }
  // Stores an object through the control route, with no signature and no check of the owner. That
  // is how a test can place a key under another account's prefix, or a folder marker that ends in
  // a slash.
  void seed(const std::string& key, const std::string& body = "x") {
    farm().control_ok("POST", "/objects", {{"key", key}, {"body", body}});
  }
  json account_;
  std::string id_, token_;
};

// The same session in both of its shapes: credentials nested under their own object with
// snake_case names, then flat in the data with camelCase names. The account's settings choose the
// shape, so the PATCH takes effect on the next request.
TEST_F(EmulatorStorage, StsSessionForms) {
  Answer nested = api("GET", "/aws/sts/session", nullptr, token_);
  ASSERT_EQ(nested.status, 200);
  const json& d = nested.body["data"];
  EXPECT_EQ(d["prefix"], "u" + id_ + "/");
  EXPECT_EQ(d["bucket"], farm().ready_line()["bucket"]);
  EXPECT_EQ(d["region"], farm().ready_line()["region"]);
  EXPECT_EQ(d["accelerate"], false);
  EXPECT_TRUE(d["expiration"].is_string());
  for (const char* m : {"access_key_id", "secret_access_key", "session_token", "expiration"})
    EXPECT_TRUE(d["credentials"][m].is_string()) << m;

  farm().control_ok("PATCH", "/accounts/" + id_, {{"sts_form", "flat"}, {"sts_camel", true}, {"accelerate", true}});
  const json flat = api("GET", "/aws/sts/session", nullptr, token_).body["data"];
  EXPECT_FALSE(flat.contains("credentials"));
  for (const char* m : {"accessKeyId", "secretAccessKey", "sessionToken"}) EXPECT_TRUE(flat[m].is_string()) << m;
  EXPECT_EQ(flat["accelerate"], true);
  // No token is passed here, so the route refuses before it gives out credentials.
  EXPECT_EQ(api("GET", "/aws/sts/session").status, 401);
}

// First the listings that must work, then the same request with one thing wrong at a time, so that
// a refusal can be traced to its cause by the error code.
TEST_F(EmulatorStorage, OnlyCorrectlySignedListingsPass) {
  std::string p = "u" + id_ + "/";
  // At the top level these keys make one object, a.txt, and three folders: "dir/", "z/" and "a
  // b+c&d/". The last has characters that need care in queries and in XML.
  for (const char* k : {"a.txt", "dir/b.txt", "dir/c.txt", "z/", "a b+c&d/file"}) seed(p + k);
  seed("u999/other.txt");
  Session s = session();
  std::int64_t now = unix_now();

  S3Answer level = list(farm(), s, {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1000"}, {"prefix", p}}, now);
  ASSERT_EQ(level.status, 200) << level.body;
  EXPECT_EQ(tags(level.body, "Key"), std::vector<std::string>{p + "a.txt"});
  EXPECT_EQ(tags(level.body, "Prefix").size(), 4u) << "the listing prefix and three common prefixes";
  // In the XML the ampersand is escaped while the space and the plus stay as they are.
  EXPECT_NE(level.body.find("<CommonPrefixes><Prefix>" + p + "a b+c&amp;d/</Prefix>"), std::string::npos);
  EXPECT_TRUE(tags(level.body, "NextContinuationToken").empty());

  // Without a delimiter the keys come back whole and in byte order: "a b+c&d/file" stands before
  // "a.txt" because a space sorts before a dot.
  S3Answer all = list(farm(), s, {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", p}}, now);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(tags(all.body, "Key"),
            (std::vector<std::string>{p + "a b+c&d/file", p + "a.txt", p + "dir/b.txt", p + "dir/c.txt", p + "z/"}));

  // A literal prefix: "+" and "&" are part of the key, not query syntax.
  S3Answer literal = list(farm(), s, {{"list-type", "2"}, {"prefix", p + "a b+c&d/"}}, now);
  EXPECT_EQ(tags(literal.body, "Key"), std::vector<std::string>{p + "a b+c&d/file"});

  // The answer is a field, so the requests are sent while the table is being built and the loop
  // below merely compares.
  struct Refusal {
    const char* what;
    S3Answer answer;
    int status;
    const char* code;
  };
  // The secret stays right and the key id alone is unknown, so the refusal must be
  // InvalidAccessKeyId and not a signature error.
  Session unknown = s;
  unknown.akid = "ASIAUNKNOWN000000000";
  // An object was stored under u999/ above, so AccessDenied there is about the prefix and not
  // about an empty listing. The missing token is a 400, unlike the others, which are 403.
  std::vector<Refusal> refusals = {
      {"wrong secret", list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, now, "wrong-secret"), 403,
       "SignatureDoesNotMatch"},
      {"unknown key id", list(farm(), unknown, {{"list-type", "2"}, {"prefix", p}}, now), 403, "InvalidAccessKeyId"},
      {"no session token", list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, now, "", false), 400, "InvalidToken"},
      {"another account's prefix", list(farm(), s, {{"list-type", "2"}, {"prefix", "u999/"}}, now), 403,
       "AccessDenied"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.answer.status, r.status) << r.what << ": " << r.answer.body;
    EXPECT_EQ(tags(r.answer.body, "Code"), std::vector<std::string>{r.code}) << r.what;
  }
  // A plain GET with no Authorization header. The prefix is still encoded, so the missing
  // signature is what gets it refused.
  auto unsigned_get = farm().s3_client()->Get(("/" + s.bucket + "/?list-type=2&prefix=" + enc(p)).c_str());
  ASSERT_TRUE(unsigned_get);
  EXPECT_EQ(unsigned_get->status, 403);

  // Without a bucket in the path or the host, S3 reads a listing as a list
  // of buckets, and a key path as a bucket name.
  S3Answer buckets = list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, now, "", true, false);
  EXPECT_EQ(buckets.status, 200);
  EXPECT_NE(buckets.body.find("<ListAllMyBucketsResult"), std::string::npos) << buckets.body;
  EXPECT_EQ(buckets.body.find("<ListBucketResult"), std::string::npos);
  S3Answer no_bucket = s3_signed(farm(), s, "GET", "/" + p + "a.txt", {});
  EXPECT_EQ(no_bucket.status, 404);
  EXPECT_EQ(tags(no_bucket.body, "Code"), std::vector<std::string>{"NoSuchBucket"});
}

// Follows the continuation tokens to the end, once through the whole tree and once for one level,
// and checks that the pages together give the expected names with none repeated.
TEST_F(EmulatorStorage, ContinuationPagesCoverEveryKeyOnce) {
  std::string p = "u" + id_ + "/";
  std::set<std::string> expected;
  for (int i = 0; i < 11; ++i) {
    std::string k = p + "f" + std::to_string(100 + i);
    seed(k);
    expected.insert(k);
  }
  for (const char* d : {"d1/x", "d1/y", "d2/x"}) seed(p + d);
  Session s = session();

  for (bool level : {false, true}) {
    std::set<std::string> seen;
    std::string token;
    int pages = 0;
    do {
      // The pairs are added out of alphabetical order and the token comes last, so paging also
      // depends on the server sorting the query before it checks the signature.
      Query q{{"list-type", "2"}};
      if (level) q.emplace_back("delimiter", "/");
      q.emplace_back("max-keys", "4");
      q.emplace_back("prefix", p);
      if (!token.empty()) q.emplace_back("continuation-token", token);
      S3Answer a = list(farm(), s, q, unix_now());
      ASSERT_EQ(a.status, 200) << a.body;
      auto next = tags(a.body, "NextContinuationToken");
      // The flag and the token must agree: a truncated page has a token to go on with, and the
      // last page has none.
      EXPECT_EQ(tags(a.body, "IsTruncated")[0], next.empty() ? "false" : "true");
      auto keys = tags(a.body, "Key");
      auto prefixes = tags(a.body, "Prefix");
      // Keys and common prefixes share the limit of 4. One is taken off because the listing's own
      // Prefix element is counted among the prefixes.
      EXPECT_LE(keys.size() + prefixes.size() - 1, 4u);
      for (const auto& k : keys) EXPECT_TRUE(seen.insert(k).second) << "twice: " << k;
      // Index 0 is the listing's own prefix, which comes back on each page and would otherwise
      // count as a repeat.
      for (std::size_t i = 1; i < prefixes.size(); ++i) EXPECT_TRUE(seen.insert(prefixes[i]).second) << prefixes[i];
      token = next.empty() ? "" : next[0];
      // Stops a token that leads round in circles from keeping the test running for ever.
      ASSERT_LT(++pages, 10);
    } while (!token.empty());
    // For one level, d1/x and d1/y fold into the single entry d1/ and d2/x into d2/.
    std::set<std::string> want = expected;
    if (level) {
      want.insert({p + "d1/", p + "d2/"});
    } else {
      want.insert({p + "d1/x", p + "d1/y", p + "d2/x"});
    }
    EXPECT_EQ(seen, want) << (level ? "one level" : "recursive");
    // Both walks need four pages: 14 keys in the tree make 4+4+4+2, and 11 keys with 2 folders
    // make 4+4+4+1.
    EXPECT_EQ(pages, level ? 4 : 4);
  }
  // The signer encodes the percent signs, so the server receives the text %%% itself, correctly
  // signed, and must refuse it as a token.
  S3Answer bad = list(farm(), s, {{"list-type", "2"}, {"prefix", p}, {"continuation-token", "%%%"}}, unix_now());
  EXPECT_EQ(bad.status, 400);
}

// A client with a wrong clock can recover: the refusal carries the server's time, and a request
// signed again by that time passes.
TEST_F(EmulatorStorage, SkewedRequestsGetTheServerTime) {
  Session s = session();
  std::string p = "u" + id_ + "/";
  // Puts the storage clock an hour ahead, so a request signed by the test's own clock looks an
  // hour old.
  farm().control_ok("POST", "/clock", {{"s3_offset_secs", 3600}});
  S3Answer skewed = list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, unix_now());
  EXPECT_EQ(skewed.status, 403);
  EXPECT_EQ(tags(skewed.body, "Code"), std::vector<std::string>{"RequestTimeTooSkewed"});
  auto server_time = tags(skewed.body, "ServerTime");
  ASSERT_EQ(server_time.size(), 1u);
  std::tm tm{};
  ASSERT_TRUE(strptime(server_time[0].c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << server_time[0];
  // ServerTime is UTC, so it needs timegm; mktime would shift it by the machine's time zone.
  std::int64_t server_now = timegm(&tm);
  // Five seconds of slack for the time that passes between the two clock readings.
  EXPECT_NEAR(server_now, unix_now() + 3600, 5);
  EXPECT_EQ(list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, server_now).status, 200) << "re-signed on its clock";
  // Fourteen minutes behind is still accepted under the default limit, whereas the hour above was
  // not.
  EXPECT_EQ(list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, server_now - 14 * 60).status, 200);
  // With the limit cut to 60 seconds, a request 120 seconds old is refused, though the default
  // would have let it pass.
  farm().control_ok("POST", "/clock", {{"max_skew_secs", 60}});
  EXPECT_EQ(list(farm(), s, {{"list-type", "2"}, {"prefix", p}}, server_now - 120).status, 403);
}

// Takes URLs from the signing endpoints to the storage and checks what their signatures cover: the
// method, the checksum header on uploads and the checksum mode on downloads.
TEST_F(EmulatorStorage, SignedUrlsReachTheObjectStore) {
  std::string key = "u" + id_ + "/proj/scene file.max";
  std::string bytes = "hello";  // CRC-32 0x3610a686
  // The crc32 field is the base64 of the four checksum bytes, high byte first: 36 10 a6 86 gives
  // "NhCmhg==".
  Answer signed_put =
      api("POST", "/uploads/sign-batch", json{{"files", {{{"key", key}, {"crc32", "NhCmhg=="}}}}}, token_);
  ASSERT_EQ(signed_put.status, 200) << signed_put.text;
  ASSERT_EQ(signed_put.body["data"]["urls"][0]["key"], key);
  std::string url = signed_put.body["data"]["urls"][0]["url"];
  std::string prefix = "https://" + farm().s3_endpoint();
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Only the scheme and host are cut off. The path and query must go back exactly as signed.
  std::string target = url.substr(prefix.size());

  auto s3 = farm().s3_client();
  // The header differs from the signed value, so the signature fails with a 403 before the body's
  // checksum matters.
  auto wrong = s3->Put(target.c_str(), {{"x-amz-checksum-crc32", "AAAAAA=="}}, bytes, "application/octet-stream");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403) << "the checksum header is part of the signature";
  auto put = s3->Put(target.c_str(), {{"x-amz-checksum-crc32", "NhCmhg=="}}, bytes, "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;

  // Each key is asked for twice, since a GET and a HEAD need their own signed URLs: they come back
  // in urls and heads.
  Answer dl = api("POST", "/downloads/sign-batch", json{{"keys", {key}}, {"headKeys", {key}}}, token_);
  ASSERT_EQ(dl.status, 200) << dl.text;
  EXPECT_NEAR(dl.body["data"]["expires_at"].get<std::int64_t>(), unix_now() + 3600, 10);
  std::string get_url = dl.body["data"]["urls"][0]["url"];
  // Download URLs sign the checksum mode: checksums come only with it.
  const httplib::Headers mode{{"x-amz-checksum-mode", "ENABLED"}};
  // The same URL without the signed mode header is refused.
  EXPECT_EQ(s3->Get(get_url.substr(prefix.size()).c_str())->status, 403);
  auto got = s3->Get(get_url.substr(prefix.size()).c_str(), mode);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(got->get_header_value("x-amz-checksum-crc32"), "NhCmhg==");
  // The Range header is not part of the signature, so one URL serves any slice. Both ends count:
  // bytes 1 to 3 of "hello" are "ell", out of 5.
  auto ranged =
      s3->Get(get_url.substr(prefix.size()).c_str(), {{"Range", "bytes=1-3"}, {"x-amz-checksum-mode", "ENABLED"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "ell");
  EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 1-3/5");
  EXPECT_FALSE(ranged->has_header("x-amz-checksum-crc32")) << "a part carries no whole-object checksum";
  std::string head_url = dl.body["data"]["heads"][0]["url"];
  auto head = s3->Head(head_url.substr(prefix.size()).c_str(), mode);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto reused = s3->Head(get_url.substr(prefix.size()).c_str(), mode);
  EXPECT_EQ(reused->status, 403) << "a GET signature does not sign a HEAD";

  // A checksum header that the URL does not sign is refused, as S3 does...
  Answer bare = api("POST", "/uploads/sign-batch", json{{"files", {{{"key", key + ".json"}}}}}, token_);
  std::string bare_url = bare.body["data"]["urls"][0]["url"];
  auto not_signed = s3->Put(bare_url.substr(prefix.size()).c_str(), {{"x-amz-checksum-crc32", "NhCmhg=="}}, bytes,
                            "application/octet-stream");
  ASSERT_TRUE(not_signed);
  EXPECT_EQ(not_signed->status, 403);
  EXPECT_EQ(tags(not_signed->body, "Code"), std::vector<std::string>{"AccessDenied"});
  EXPECT_EQ(tags(not_signed->body, "HeadersNotSigned"), std::vector<std::string>{"x-amz-checksum-crc32"});
  // ...and a signed checksum that the body does not match is a BadDigest.
  Answer claimed =
      api("POST", "/uploads/sign-batch", json{{"files", {{{"key", key + ".bad"}, {"crc32", "AAAAAA=="}}}}}, token_);
  std::string claimed_url = claimed.body["data"]["urls"][0]["url"];
  // Here the header equals the signed value, so the signature holds and the body itself is
  // checked. That is why this is a 400, where the altered header above was a 403.
  auto bad_digest = s3->Put(claimed_url.substr(prefix.size()).c_str(), {{"x-amz-checksum-crc32", "AAAAAA=="}}, bytes,
                            "application/octet-stream");
  ASSERT_TRUE(bad_digest);
  EXPECT_EQ(bad_digest->status, 400);
  EXPECT_NE(bad_digest->body.find("BadDigest"), std::string::npos);

  // The prefix is checked when signing, so no URL is given out for a key outside the account's own
  // folder.
  Answer outside = api("POST", "/uploads/sign-batch", json{{"files", {{{"key", "u999/x"}}}}}, token_);
  EXPECT_EQ(outside.status, 403);
  EXPECT_NE(outside.text.find("forbidden-prefix"), std::string::npos);
}

// PUT bodies read at a set rate, as a slow line delivers them: each body no
// faster than the per-connection rate, all of them together no faster than
// the shared one; the bytes arrive whole and the settings tell how many
// bodies were read at once. Cleared, the storage reads at full speed again.
TEST_F(EmulatorStorage, PutBodiesAreReadAtTheSetRates) {
  // One setting of the rates and the window in which both uploads together must finish.
  struct Case {
    const char* name;
    json rates;
    double least_secs, most_secs;  // two bodies of 1 MiB sent at once
  };
  // A double, so that half of it and the 0.9 and 1.8 second bounds are worked out in the same
  // terms as the rates sent.
  const double mib = 1 << 20;
  // The least times hold the rates; the most times only catch a pacing far
  // too slow, since a loaded machine delays the senders too.
  const std::vector<Case> cases = {
      {"per connection", {{"per_connection_bytes_per_sec", mib}}, 0.9, 3.0},
      {"shared", {{"shared_bytes_per_sec", mib}}, 1.8, 4.5},
      {"both", {{"per_connection_bytes_per_sec", mib / 2}, {"shared_bytes_per_sec", 4 * mib}}, 1.8, 4.5},
      {"cleared", json::object(), 0, 1.5},
  };
  const std::string prefix = "https://" + farm().s3_endpoint();
  int n = 0;
  // At 1 MiB/s per connection the two bodies run side by side and take about 1 second. At a shared
  // 1 MiB/s their 2 MiB take about 2. With both set, half a MiB/s per connection takes 2 seconds
  // and the shared 4 MiB/s does not bind. The lower bounds leave a tenth for measuring.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posting the rates also starts the counters again: the peak is 0 here, and bytes_read below
    // counts this case's 2 MiB alone. The last case posts an empty object, which removes both
    // limits.
    json set = farm().control_ok("POST", "/storage/put-rate", c.rates);
    EXPECT_EQ(set["peak_reading"], 0);
    std::vector<std::string> keys, bodies;
    json files = json::array();
    for (int i = 0; i < 2; ++i) {
      keys.push_back("u" + id_ + "/rate/" + std::to_string(n) + "-" + std::to_string(i));
      // Each body has its own letter, from a and b in the first case to g and h in the last, so
      // bodies that were swapped or mixed would show in the hashes.
      bodies.push_back(std::string(1 << 20, static_cast<char>('a' + n * 2 + i)));
      files.push_back({{"key", keys.back()}});
    }
    ++n;
    Answer signed_puts = api("POST", "/uploads/sign-batch", json{{"files", files}}, token_);
    ASSERT_EQ(signed_puts.status, 200) << signed_puts.text;
    // Started after the signing, so the time covers the uploads alone.
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<int>> puts;
    for (int i = 0; i < 2; ++i) {
      std::string target = signed_puts.body["data"]["urls"][i]["url"].get<std::string>().substr(prefix.size());
      // The async policy gives each upload its own thread at once; a deferred one would run inside
      // get(), one after the other. Each also makes its own client, since the first rate is per
      // connection.
      puts.push_back(std::async(std::launch::async, [this, target, body = bodies[i]] {
        auto r = farm().s3_client()->Put(target.c_str(), body, "application/octet-stream");
        // A lost connection becomes -1, which fails the comparison with 200 below.
        return r ? r->status : -1;
      }));
    }
    // Waits for both uploads before the clock is read.
    for (auto& p : puts) EXPECT_EQ(p.get(), 200);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(secs, c.least_secs);
    EXPECT_LE(secs, c.most_secs);
    json after = farm().control_ok("GET", "/storage/put-rate");
    EXPECT_EQ(after["reading"], 0);
    // Two paced bodies are read side by side; at full speed the second may
    // start only once the first is stored.
    if (c.least_secs > 0)
      EXPECT_EQ(after["peak_reading"], 2);
    else
      EXPECT_GE(after["peak_reading"], 1);
    EXPECT_EQ(after["bytes_read"], 2 << 20);
    for (int i = 0; i < 2; ++i) {
      // The storage hashes what it kept, so the bodies need not be downloaded to be compared.
      json stored = farm().control_ok("GET", "/objects/sha256?key=" + keys[i]);
      EXPECT_EQ(stored["sha256"], sha256hex(bodies[i]));
    }
  }
  // A rate that is not a number is refused. This uses control rather than control_ok because the
  // status itself is the result.
  EXPECT_EQ(farm().control("POST", "/storage/put-rate", json{{"shared_bytes_per_sec", "fast"}}).status, 400);
}

// A cut answer of a stored object declares its whole length and sends the
// first half of its own bytes, as a connection lost half-way does.
TEST_F(EmulatorStorage, CutFaultStopsAStoredObjectHalfWay) {
  std::string key = "u" + id_ + "/cut/big.bin";
  std::string bytes;
  // Counting numbers make the content depend on the position, so a slice from the wrong place
  // would not match. The loop ends at the first length of 3,000,000 bytes or more.
  for (int i = 0; bytes.size() < 3'000'000; ++i) bytes += std::to_string(i) + ",";
  farm().control_ok("POST", "/objects", json{{"key", key}, {"body", bytes}});
  Answer dl = api("POST", "/downloads/sign-batch", json{{"keys", {key}}}, token_);
  ASSERT_EQ(dl.status, 200) << dl.text;
  std::string prefix = "https://" + farm().s3_endpoint();
  std::string target = dl.body["data"]["urls"][0]["url"].get<std::string>().substr(prefix.size());
  // Added after the URL was signed. It matches GETs on the storage server under whatever path, and
  // the count of 1 lets it spoil one request.
  farm().add_fault({{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/"}, {"cut", true}, {"count", 1}});
  // Download URLs sign the checksum mode.
  const httplib::Headers mode{{"x-amz-checksum-mode", "ENABLED"}};
  std::string declared, got;
  // A failed result carries no response, so the declared length and the bytes are caught by the
  // two callbacks as they arrive. Returning true tells the client to go on reading.
  auto cut = farm().s3_client()->Get(
      target.c_str(), mode,
      [&](const httplib::Response& r) {
        declared = r.get_header_value("Content-Length");
        return true;
      },
      [&](const char* data, std::size_t n) {
        got.append(data, n);
        return true;
      });
  EXPECT_FALSE(cut) << "the connection closes before the declared end";
  EXPECT_EQ(declared, std::to_string(bytes.size()));
  // Whole-number division, so an odd length would round down here as in the comparison below.
  EXPECT_EQ(got.size(), bytes.size() / 2);
  EXPECT_TRUE(got == bytes.substr(0, bytes.size() / 2)) << "the object's own first half";
  // The same signed URL works again, since the fault was used up by the first GET.
  auto whole = farm().s3_client()->Get(target.c_str(), mode);
  ASSERT_TRUE(whole);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MB.
  EXPECT_TRUE(whole->body == bytes) << "the rule applied once; got " << whole->body.size() << " bytes";
}

// A fault's canned answer to a ranged GET is that answer, whatever the
// range asks for: a 503 during a resume is a 503, not a 416 or a slice.
TEST_F(EmulatorStorage, CannedAnswersIgnoreTheRange) {
  std::string key = "u" + id_ + "/canned/obj.bin";
  farm().control_ok("POST", "/objects", json{{"key", key}, {"body", std::string(100'000, 'x')}});
  Answer dl = api("POST", "/downloads/sign-batch", json{{"keys", {key}}}, token_);
  ASSERT_EQ(dl.status, 200) << dl.text;
  std::string prefix = "https://" + farm().s3_endpoint();
  std::string target = dl.body["data"]["urls"][0]["url"].get<std::string>().substr(prefix.size());
  // Applied to the four bytes of "busy", the first range would start past the end and give a 416,
  // and the second would give the slice "sy". The object's 100,000 bytes would satisfy both.
  for (const char* range : {"bytes=50000-", "bytes=2-5"}) {
    SCOPED_TRACE(range);
    // Added anew in each round, because its count of 1 is spent by one GET.
    farm().add_fault(
        {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/"}, {"status", 503}, {"body", "busy"}, {"count", 1}});
    auto r = farm().s3_client()->Get(target.c_str(), {{"Range", range}, {"x-amz-checksum-mode", "ENABLED"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "busy");
  }
}

// The upload as the API offers it: create with a lease on the project, sign the parts, send them
// to the storage, complete, and give the lease back.
TEST_F(EmulatorStorage, MultipartAndLease) {
  std::string key = "u" + id_ + "/proj/big.bin";
  std::string project = "u" + id_ + "/proj/";
  // Ten bytes in parts of five make two parts, "hello" and "world". The lease is on the project
  // folder, not on the one key.
  Answer created = api("POST", "/uploads/mpu/create",
                       json{{"contentType", "application/octet-stream"},
                            {"fileSize", 10},
                            {"key", key},
                            {"partSize", 5},
                            {"projectPrefix", project}},
                       token_);
  ASSERT_EQ(created.status, 200) << created.text;
  std::string upload_id = created.body["data"]["upload_id"], lease = created.body["data"]["lease_token"];
  // The lease is held by the create above, so a caller with another token is refused even for the
  // same account and key.
  Answer locked = api("POST", "/uploads/mpu/create",
                      json{{"existingToken", "someone-else"}, {"key", key}, {"projectPrefix", project}}, token_);
  EXPECT_EQ(locked.status, 409);
  EXPECT_NE(locked.text.find("project-locked"), std::string::npos);

  Answer signed_parts =
      api("POST", "/uploads/mpu/sign-batch",
          json{{"key", key},
               {"partSize", 5},
               {"parts", {{{"crc32", "NhCmhg=="}, {"partNumber", 1}}, {{"crc32", "OncRQw=="}, {"partNumber", 2}}}},
               {"uploadId", upload_id}},
          token_);
  ASSERT_EQ(signed_parts.status, 200) << signed_parts.text;
  std::string prefix = "https://" + farm().s3_endpoint();
  auto s3 = farm().s3_client();
  json parts = json::array();
  for (int i = 0; i < 2; ++i) {
    std::string url = signed_parts.body["data"]["parts"][i]["url"];
    // Each part must be sent with the checksum its URL was signed for.
    httplib::Headers crc{{"x-amz-checksum-crc32", i == 0 ? "NhCmhg==" : "OncRQw=="}};
    auto r = s3->Put(url.substr(prefix.size()).c_str(), crc, i == 0 ? "hello" : "world", "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Complete needs the ETag the storage returned for each part, with part numbers that start at
    // 1.
    parts.push_back(json{{"ETag", r->get_header_value("ETag")}, {"PartNumber", i + 1}});
  }
  Answer listed = api("GET", "/uploads/mpu/list-parts?uploadId=" + upload_id + "&key=" + enc(key), nullptr, token_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["data"]["parts"].size(), 2u);
  // The checksum is of the whole object, not of a part. The refusal leaves the upload open, since
  // the next call completes it under the same id.
  Answer wrong_crc = api("POST", "/uploads/mpu/complete",
                         json{{"checksumType", "FULL_OBJECT"},
                              {"crc32", "AAAAAA=="},
                              {"key", key},
                              {"objectSize", 10},
                              {"parts", parts},
                              {"uploadId", upload_id}},
                         token_);
  EXPECT_EQ(wrong_crc.status, 400);
  Answer done = api("POST", "/uploads/mpu/complete",
                    json{{"checksumType", "FULL_OBJECT"},
                         {"crc32", "+esgrQ=="},
                         {"key", key},
                         {"objectSize", 10},
                         {"parts", parts},
                         {"uploadId", upload_id}},
                    token_);
  EXPECT_EQ(done.status, 200) << done.text;  // CRC-32 of "helloworld" is 0xf9eb20ad
  json objects = farm().control_ok("GET", "/objects?prefix=" + enc(key))["objects"];
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["size"], 10);
  EXPECT_EQ(api("GET", "/uploads/mpu/list-parts?uploadId=" + upload_id + "&key=" + enc(key), nullptr, token_).status,
            404)
      << "a completed upload is no longer known";
  // Aborting an unknown upload is a success, so a client may repeat an abort without harm.
  EXPECT_EQ(api("POST", "/uploads/mpu/abort", json{{"key", key}, {"uploadId", "mpu_gone"}}, token_).status, 200);

  // Completing the upload did not end the lease, so this release still finds it. The second
  // release finds nothing and says so with false, not with an error.
  Answer released =
      api("POST", "/uploads/lease/release", json{{"leaseToken", lease}, {"projectPrefix", project}}, token_);
  EXPECT_EQ(released.body["data"]["released"], true);
  EXPECT_EQ(api("POST", "/uploads/lease/release", json{{"leaseToken", lease}, {"projectPrefix", project}}, token_)
                .body["data"]["released"],
            false);
}

// Folders exist as objects whose keys end in a slash, so they are created, counted and deleted
// like other objects.
TEST_F(EmulatorStorage, FoldersAndDeletes) {
  std::string p = "u" + id_ + "/";
  Answer top = api("POST", "/aws/folders", json{{"folderName", "renders"}}, token_);
  EXPECT_EQ(top.body["data"]["key"], p + "renders/");
  // The parent renders/2026 was not created before, and it is given without a slash at the end;
  // the route adds the slashes.
  Answer nested = api("POST", "/aws/folders", json{{"folderName", "final"}, {"parentPath", "renders/2026"}}, token_);
  EXPECT_EQ(nested.body["data"]["key"], p + "renders/2026/final/");
  seed(p + "renders/2026/final/a.exr");
  seed(p + "renders.txt");
  Answer one = api("DELETE", "/aws/objects", json{{"key", p + "renders.txt"}}, token_);
  EXPECT_EQ(one.body["data"]["deleted"], 1);
  // A key that ends in a slash takes what lies under it too. Three go: the markers renders/ and
  // renders/2026/final/, and a.exr. The file renders.txt does not begin with "renders/" and needed
  // its own delete.
  Answer folder = api("DELETE", "/aws/objects", json{{"key", p + "renders/"}}, token_);
  EXPECT_EQ(folder.body["data"]["deleted"], 3);
  EXPECT_TRUE(farm().control_ok("GET", "/objects?prefix=" + enc(p))["objects"].empty());
  EXPECT_EQ(api("DELETE", "/aws/objects", json{{"key", "u999/x"}}, token_).status, 403);
}

// The account has made no renders, so the rows come from the farm's built-in fixtures. The render
// routes need a token; the plugin and software lookups do without one.
TEST_F(EmulatorStorage, RenderFixturesAndPublicLookups) {
  Answer history = api("GET", "/render/history?page=1", nullptr, token_);
  ASSERT_EQ(history.status, 200);
  // A reference into the answer, so history has to stay alive while the rows are read.
  const json& rows = history.body["data"]["paginate"]["data"];
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], 900001);
  EXPECT_TRUE(api("GET", "/render/recent?page=1", nullptr, token_).body["data"]["paginate"]["data"].is_array());
  // A page past the end is an empty list and not an error.
  EXPECT_TRUE(api("GET", "/render/history?page=9", nullptr, token_).body["data"]["paginate"]["data"].empty());
  EXPECT_EQ(api("GET", "/render/history?page=1").status, 401);

  EXPECT_EQ(api("GET", "/render/900001", nullptr, token_).body["data"]["scene_name"], "courtyard_day.max");
  // These details are requested for one job, and each must come back with data that is not null.
  for (const char* sub : {"/board", "/qc-report", "/plaintext-log", "/analysis-result", "/failure-reason"}) {
    Answer a = api("GET", std::string("/render/900002") + sub, nullptr, token_);
    EXPECT_EQ(a.status, 200) << sub;
    EXPECT_TRUE(a.body.contains("data") && !a.body["data"].is_null()) << sub;
  }
  EXPECT_EQ(api("GET", "/render/900003/failure-reason", nullptr, token_).body["data"]["reason"],
            "render.scene-crashed");
  Answer missing = api("GET", "/render/123", nullptr, token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error_code"], "render.job-not-found");

  // This answer has its fields at the top level, without the data wrapper of the render routes.
  // The blender one is a bare array, and an unknown plugin is a 404.
  Answer plugin = api("GET", "/plugin/latest-version/3dsmax");
  EXPECT_EQ(plugin.status, 200);
  EXPECT_TRUE(plugin.body["latest_version"].is_string()) << "no envelope";
  EXPECT_TRUE(api("GET", "/plugin/latest-version/blender").body.is_array());
  EXPECT_EQ(api("GET", "/plugin/latest-version/unknown").status, 404);
  Answer software = api("GET", "/common/software/max");
  EXPECT_EQ(software.body["status"], true);
  EXPECT_TRUE(software.body["data"][0]["farm_renderers"].is_array());

  // A fixture that is put in place is served from the next request on, with no restart.
  farm().control_ok("PUT", "/fixtures/plugins", {{"maya", {{"latest_version", "9.9.9"}}}});
  EXPECT_EQ(api("GET", "/plugin/latest-version/maya").body["latest_version"], "9.9.9");
}

}  // namespace
}  // namespace pmf::test

namespace pmf::test {
namespace {

// The checksum as S3 writes it: the CRC-32 as four bytes, high byte first, in base64. Shifting the
// bytes out one by one gives the same text whatever the machine's byte order. Four bytes make
// eight characters.
std::string crc32_text_of(const std::string& bytes) {
  std::uint32_t c = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  unsigned char be[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                         static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  unsigned char b64[16];
  int n = EVP_EncodeBlock(b64, be, 4);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// Gives an empty string when the answer has no UploadId, as an error answer would not.
std::string upload_id_of(const S3Answer& a) {
  auto ids = tags(a.body, "UploadId");
  return ids.empty() ? "" : ids[0];
}

}  // namespace

// The same multipart upload without the API's help: the client signs each request itself with the
// session's credentials and talks to the storage directly.
TEST_F(EmulatorStorage, HeaderSignedMultipartAsS3ClientsSendIt) {
  Session s = session();
  std::string key = "u" + id_ + "/proj/mp.bin";
  // Path style: the bucket is the first segment and the key follows.
  std::string path = "/" + s.bucket + "/" + key;
  // The query name alone marks this POST as a create. Its empty value is still signed, as
  // "uploads=".
  S3Answer created = s3_signed(farm(), s, "POST", path, {{"uploads", ""}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = upload_id_of(created);
  ASSERT_FALSE(id.empty());

  // The first part has 5 MiB, the least S3 takes for a part that is not the last. The tail may be
  // short.
  std::string first(5 << 20, 'a'), tail = "the tail";
  // The MD5 is passed apart from the bytes so that the two can be made to differ.
  auto put_part = [&](int n, const std::string& bytes, const std::string& md5) {
    return s3_signed(farm(), s, "PUT", path, {{"partNumber", std::to_string(n)}, {"uploadId", id}}, bytes,
                     {{"Content-MD5", md5}});
  };
  EXPECT_EQ(put_part(2, tail, base64_md5("other")).status, 400) << "a wrong Content-MD5 is refused";
  // Pointers, so that the table does not copy the 5 MiB body.
  for (auto [n, bytes] : {std::pair{1, &first}, {2, &tail}}) {
    S3Answer a = put_part(n, *bytes, base64_md5(*bytes));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  S3Answer listed = s3_signed(farm(), s, "GET", path, {{"uploadId", id}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(tags(listed.body, "PartNumber"), (std::vector<std::string>{"1", "2"}));
  // The ETags are taken from the listing because S3Answer keeps no headers from the uploads.
  auto listed_etags = tags(listed.body, "ETag");
  ASSERT_EQ(listed_etags.size(), 2u);
  std::vector<std::pair<int, std::string>> etags = {{1, listed_etags[0]}, {2, listed_etags[1]}};

  // One list of parts that complete must turn down, with the error code it must give.
  struct Refusal {
    const char* name;
    std::vector<std::pair<int, std::string>> parts;
    const char* code;
  };
  // Each list spoils one thing: the order, the ETag of part 2, or the number, where part 3 was
  // never sent though its ETag is real.
  std::vector<Refusal> refusals = {
      {"out of order", {etags[1], etags[0]}, "InvalidPartOrder"},
      {"unknown ETag", {etags[0], {2, "\"0000\""}}, "InvalidPart"},
      {"unknown part", {etags[0], {3, etags[1].second}}, "InvalidPart"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    S3Answer a = s3_signed(farm(), s, "POST", path, {{"uploadId", id}}, complete_body(r.parts));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(tags(a.body, "Code"), std::vector<std::string>{r.code});
  }
  // The same id still works, so the refusals above neither closed nor changed the upload.
  S3Answer done = s3_signed(farm(), s, "POST", path, {{"uploadId", id}}, complete_body(etags));
  ASSERT_EQ(done.status, 200) << done.body;
  auto etag = tags(done.body, "ETag");
  ASSERT_EQ(etag.size(), 1u);
  // S3 ends a multipart ETag with a dash and the number of parts. The closing quote belongs to the
  // value, so the last three characters are checked.
  EXPECT_EQ(etag[0].substr(etag[0].size() - 3), "-2\"");
  json objects = farm().control_ok("GET", "/objects?prefix=" + enc(key))["objects"];
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["size"], first.size() + tail.size());
  EXPECT_EQ(objects[0]["crc32"], crc32_text_of(first + tail)) << "the CRC folded from the parts is the object's";
  EXPECT_EQ(s3_signed(farm(), s, "GET", path, {{"uploadId", id}}).status, 404) << "completed: no longer open";

  // A short part that is not the last, and an aborted upload.
  S3Answer second = s3_signed(farm(), s, "POST", path, {{"uploads", ""}});
  std::string id2 = upload_id_of(second);
  std::vector<std::pair<int, std::string>> small;
  // Two parts of four bytes each. The size of a part is not judged as it arrives, since the last
  // one may be small, so both are accepted here.
  for (int n : {1, 2}) {
    ASSERT_EQ(s3_signed(farm(), s, "PUT", path, {{"partNumber", std::to_string(n)}, {"uploadId", id2}}, "tiny").status,
              200);
  }
  auto small_etags = tags(s3_signed(farm(), s, "GET", path, {{"uploadId", id2}}).body, "ETag");
  ASSERT_EQ(small_etags.size(), 2u);
  // Now part 1 is known not to be the last, and its four bytes are under the minimum.
  S3Answer too_small = s3_signed(farm(), s, "POST", path, {{"uploadId", id2}},
                                 complete_body({{1, small_etags[0]}, {2, small_etags[1]}}));
  EXPECT_EQ(too_small.status, 400);
  EXPECT_EQ(tags(too_small.body, "Code"), std::vector<std::string>{"EntityTooSmall"});
  // The refused upload is still open, so it can be aborted. A DELETE with an uploadId drops the
  // upload and not the object.
  EXPECT_EQ(s3_signed(farm(), s, "DELETE", path, {{"uploadId", id2}}).status, 204);
  S3Answer gone = s3_signed(farm(), s, "GET", path, {{"uploadId", id2}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(tags(gone.body, "Code"), std::vector<std::string>{"NoSuchUpload"});
  // Neither the completed upload nor the aborted one is left behind.
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty());
}

// rclone, a real S3 client, through its multipart path: create, parts, complete.
TEST_F(EmulatorStorage, RcloneCopiesALargeFileInParts) {
  // The shell returns a status other than 0 when it finds no such command, and the test is then
  // skipped rather than failed.
  if (std::system("command -v rclone > /dev/null 2>&1") != 0) GTEST_SKIP() << "rclone is not installed";
  Session s = session();
  std::string dir = farm().data_dir() + "/rclone-src";
  std::filesystem::create_directories(dir);
  std::string bytes;
  // Each round adds four bytes, one digit and "xyz", so the 3,145,728 rounds make exactly 12 MiB.
  for (int i = 0; i < (12 << 20) / 4; ++i) bytes += std::to_string(i % 10000).substr(0, 1) + "xyz";
  { std::ofstream(dir + "/big.bin", std::ios::binary) << bytes; }
  // The RCLONE_CONFIG_EMU_ variables define a remote named emu with no config file. SSL_CERT_FILE
  // names the emulator's own CA, without which the HTTPS certificate would not verify. The secret
  // and the token are quoted because they pass through a shell.
  std::string env = "env -u AWS_CA_BUNDLE SSL_CERT_FILE=" + farm().ca_file() +
                    " RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ENDPOINT=https://" +
                    farm().s3_endpoint() + " RCLONE_CONFIG_EMU_ACCESS_KEY_ID=" + s.akid +
                    " RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" + s.secret + "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" +
                    s.token + "' RCLONE_CONFIG_EMU_REGION=" + s.region + " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true";
  std::string dest = "emu:" + s.bucket + "/u" + id_ + "/rc";
  // The 5M cutoff is below the 12 MiB of the file, so rclone must use multipart. The
  // no-check-bucket option stops it from looking for the bucket or trying to create it first.
  int rc = std::system((env + " rclone copy " + dir + " " + dest +
                        " --s3-upload-cutoff 5M --s3-chunk-size 5M --s3-list-version 2 --s3-no-check-bucket -q")
                           .c_str());
  ASSERT_EQ(rc, 0);
  json objects = farm().control_ok("GET", "/objects?prefix=" + enc("u" + id_ + "/rc/"))["objects"];
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["size"], bytes.size());
  // The checksum is worked out here from the source bytes, so parts joined in the wrong order
  // would be noticed even though the size is right.
  EXPECT_EQ(objects[0]["crc32"], crc32_text_of(bytes));
  // 12 MiB in chunks of 5 MiB are three parts of 5, 5 and 2, and each is a PUT.
  EXPECT_GE(farm().requests("", "PUT").size(), 3u) << "sent in parts";
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty());
}

}  // namespace pmf::test
