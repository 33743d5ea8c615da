// Pure parts of the farm client: token claims and account keys, error
// mapping tables, records, the server clock, SigV4 and the listing XML.
#include <gtest/gtest.h>

#include <functional>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/s3_list.hpp"
#include "api/server_clock.hpp"
#include "api/sigv4.hpp"
#include "auth/claims.hpp"
#include "transport/progress_event.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace pmf::api {
namespace {

// Feeds literal inputs to the client's parsing, mapping and signing functions and compares the
// results; nothing here sends a request, and times are passed in as plain numbers. Larger tests
// keep a table of inputs and wanted results and walk it in a loop that streams the input, so a
// failing row names itself. jwt wraps a payload between a fixed header and a fixed signature text,
// and chain_of turns a thrown exception into its message chain so that error wording can be
// compared. The tests share no state and can run in any order.
std::string jwt(const std::string& payload_json) {
  return "eyJhbGciOiJIUzI1NiJ9." + util::base64url_encode(payload_json) + ".sig";
}

// Gives the text of the whole error chain, or the marker "<no failure>" when f returns normally. A
// test can thus look for a wording, or compare with the marker when it matters only that the call
// fails. Anything thrown that does not derive from std::exception passes through to the test
// framework.
std::string chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return util::error_chain_text(e);
  }
  return "<no failure>";
}

// A readable payload with a text sub and an integer exp gives "sub:" plus the subject; any other
// token in the table falls back to a digest of the whole token. An empty sub still counts as text
// and gives the bare "sub:". The segment after the payload may be missing, as the two-segment row
// shows.
TEST(AccountKey, ClaimsDecideTheKeyForm) {
  struct Case {
    std::string token;
    std::string key;  // "tok" means the digest form
  } cases[] = {
      {jwt(R"({"sub":"42","exp":1700000000})"), "sub:42"},
      {jwt(R"({"sub":"42"})"), "tok"},                   // exp is required
      {jwt(R"({"sub":42,"exp":1})"), "tok"},             // sub must be text
      {jwt(R"({"sub":null,"exp":1})"), "tok"},           // no subject
      {jwt(R"({"sub":"42","exp":1.0})"), "tok"},         // exp must be an integer
      {jwt(R"({"sub":"1","sub":"2","exp":1})"), "tok"},  // repeated member
      {jwt(R"({"sub":"42","exp":1} x)"), "tok"},         // trailing text
      {jwt(R"({"sub":"","exp":1})"), "sub:"},
      {"nodots", "tok"},
      {"h." + util::base64url_encode(R"({"sub":"7","exp":1})"), "sub:7"},    // two segments
      {"h." + util::base64_encode(R"({"sub":"7","exp":1})") + ".s", "tok"},  // "=" fill is refused
      {"h.bm90IGpzb24.s", "tok"},                                            // not JSON
  };
  for (const auto& c : cases) {
    std::string key = auth::token_account_key(c.token);
    if (c.key == "tok") {
      // The digest covers the full token text, not its payload, so two tokens with the same
      // unreadable claims still get different keys.
      EXPECT_EQ(key, "tok:" + util::sha256_hex(c.token)) << c.token;
      // Four characters of "tok:" and 64 hex digits of SHA-256 make 68.
      EXPECT_EQ(key.size(), 4u + 64u);
    } else {
      EXPECT_EQ(key, c.key) << c.token;
    }
  }
  // With no dot there is no second segment, which is reported apart from a payload that cannot be
  // decoded.
  EXPECT_EQ(chain_of([] { auth::decode_jwt_claims("abc"); }), "JWT missing payload segment");
  // rfind with position 0 matches only at the very start, so the outer message is pinned while the
  // cause that may follow it is left free. The "+" belongs to plain base64 and not to the
  // base64url alphabet.
  EXPECT_EQ(chain_of([] { auth::decode_jwt_claims("a.b+c.d"); }).rfind("JWT payload is not valid base64url", 0), 0u);
  // The JSON array [1] decodes and parses, but claims have to be an object, so the failure comes
  // from the last stage.
  EXPECT_EQ(chain_of([] {
              auth::decode_jwt_claims("a." + util::base64url_encode("[1]") + ".d");
            }).rfind("JWT payload is not valid claims JSON", 0),
            0u);
}

// The id is a signed 64-bit number with an optional sign. -9223372036854775808 is the lowest value
// and is accepted; 9223372036854775808 is one above the highest and gives no id instead of
// wrapping. A sign without digits, a space or a trailing letter also gives none, and so does a key
// without the "sub:" start.
TEST(AccountKey, SubUserIdsAndUuidForms) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> keys = {
      {"sub:1001", 1001},
      {"sub:+7", 7},
      {"sub:-9223372036854775808", INT64_MIN},
      {"sub:9223372036854775808", std::nullopt},
      {"sub:", std::nullopt},
      {"sub:+", std::nullopt},
      {"sub:12a", std::nullopt},
      {"sub: 1", std::nullopt},
      {"tok:1001", std::nullopt},
      {"1001", std::nullopt},
  };
  for (const auto& [key, id] : keys) EXPECT_EQ(parse_sub_user_id(key), id) << key;
  EXPECT_TRUE(looks_like_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(looks_like_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // Besides one digit too few and one too many, the rows hold braces, a text of the right 36
  // characters with its dashes shifted, underscores in place of dashes, and a "g", which is no hex
  // digit. Length alone therefore cannot decide.
  for (const char* no : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950ea",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb-469f-a165-70867728950e-",
                         "0f8fad5b_d9cb_469f_a165_70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(looks_like_uuid(no)) << no;
}

TEST(AccountKey, OpaqueKeysMatchOnlyTheirOwnToken) {
  EXPECT_TRUE(auth::account_key_matches("sub:42", 42, std::nullopt));
  // 420 begins with 42, so a comparison by leading characters would wrongly accept it.
  EXPECT_FALSE(auth::account_key_matches("sub:42", 420, std::nullopt));
  // Without a user id a "sub:" key matches nothing, so an unknown user is never taken for the
  // owner.
  EXPECT_FALSE(auth::account_key_matches("sub:42", std::nullopt, std::nullopt));
  EXPECT_TRUE(auth::account_key_matches("sub:-5", -5, std::nullopt));
  std::string tok = "tok:" + std::string(64, 'a');
  // A key naming one token belongs to no user id on its own...
  EXPECT_FALSE(auth::account_key_matches(tok, 42, std::nullopt));
  EXPECT_FALSE(auth::account_key_matches(tok, std::nullopt, std::nullopt));
  // ...only to that same token.
  EXPECT_TRUE(auth::account_key_matches(tok, 42, tok));
  // The user id is the same as in the match above; the differing digest alone makes this fail.
  EXPECT_FALSE(auth::account_key_matches(tok, 42, "tok:" + std::string(64, 'b')));
}

// The order of the checks matters here. Status 401 wins over the word "quota" in its text,
// "forbidden-prefix" wins over "sts-unsupported", and "conditional-conflict" wins over
// "project-locked" although it stands later in the text. The words are case-sensitive:
// "Forbidden-Prefix" stays a plain api.error.
TEST(ErrorMapping, MapHttpErrorTable) {
  struct Case {
    int status;
    std::string text, code, message;
  } cases[] = {
      {401, "quota", "auth.expired", "HTTP 401: quota"},
      {401, "", "auth.expired", "HTTP 401: "},
      {403, "forbidden-prefix and sts-unsupported", "aws.forbidden-prefix",
       "HTTP 403: forbidden-prefix and sts-unsupported"},
      {403, "sts-unsupported", "aws.sts-unsupported-provider", "HTTP 403: sts-unsupported"},
      // The farm's prose is no code: a refusal, or the farm's trouble (5xx).
      {403, "Forbidden-Prefix", "api.error", "HTTP 403: Forbidden-Prefix"},
      {503, "service unavailable", "api.server-error", "HTTP 503: service unavailable"},
      {502, "Bad Gateway", "api.server-error", "HTTP 502: Bad Gateway"},
      {404, "Not Found", "api.error", "HTTP 404: Not Found"},
      {400, "render.job.", "api.error", "HTTP 400: render.job."},
      {403, "over quota", "uploads.quota-exceeded", "HTTP 403: over quota"},
      {409, "project-locked conditional-conflict", "uploads.conditional-conflict",
       "HTTP 409: project-locked conditional-conflict"},
      {409, "project-locked", "uploads.project-locked", "HTTP 409: project-locked"},
      {412, "stale", "uploads.precondition-failed", "HTTP 412: stale"},
      {500, "", "api.server-error", "HTTP 500: "},
      {400, "", "api.error", "HTTP 400: "},
      {404, "common.requested-resource-not-found", "common.requested-resource-not-found",
       "common.requested-resource-not-found"},
  };
  for (const auto& c : cases) {
    auto e = map_http_error(c.status, c.text);
    EXPECT_EQ(pmf::command::code_text(e.code), c.code) << c.status << " " << c.text;
    // The message normally gets the "HTTP <status>: " lead, even before an empty text. A text that
    // is itself a full dotted code, as in the last row, becomes both code and message unchanged;
    // "render.job." ends in a dot and does not qualify.
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ErrorMapping, ApiErrorBodyAndLoginTables) {
  // The body's own code is looked at before the status in most of these rows, but 401 means an
  // expired login whatever the body says. With a null or empty body the status decides: 404
  // becomes job.not-found and 429 auth.throttled. An unknown key such as farm.busy gives api.error
  // even at 500, where a 503 without a key gives api.server-error.
  struct Case {
    int status;
    util::Json body;
    std::string code;
  } cases[] = {
      {401, {{"error_code", "x"}}, "auth.expired"},
      {404, {{"error_code", "render.job-not-found"}}, "job.not-found"},
      // A key the page has no words for is the farm's refusal.
      {500, {{"error_code", "farm.busy"}}, "api.error"},
      {403, util::Json::object(), "auth.forbidden"},
      {404, nullptr, "job.not-found"},
      {422, {{"errors", {{{"code", "scene.bad"}}}}}, "api.error"},
      {422, {{"errors", {{{"code", "uploads.project-locked"}}}}}, "uploads.project-locked"},
      {409, {{"errors", {{{"code", ""}}}}}, "api.error"},
      {429, nullptr, "auth.throttled"},
      {503, nullptr, "api.server-error"},
      {418, nullptr, "api.error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pmf::command::code_text(parse_api_error_body(c.status, c.body).code), c.code) << c.status;
  // A body with a message but no code still supplies the wording after the status lead.
  EXPECT_EQ(parse_api_error_body(503, {{"message", "down"}}).message, "HTTP 503: down");

  // Status and error code take precedence in turn: 423 is a lockout even when the code says
  // auth.failed, yet that same code turns a 500 into invalid credentials. 201 and 204 are not
  // accepted as a login and map to auth.server-error, while 202 means that a second factor is
  // wanted.
  struct Login {
    int status;
    std::optional<std::string> error_code;
    std::string code;
    bool retry;
  } logins[] = {
      {202, std::nullopt, "auth.mfa-required", false},
      {423, "auth.failed", "auth.lockout", true},
      {429, std::nullopt, "auth.throttled", true},
      {500, "auth.failed", "auth.invalid-credentials", false},
      {500, "auth.account_disabled", "auth.account-disabled", false},
      {400, "auth.account_not_verified", "auth.account-not-verified", false},
      {401, std::nullopt, "auth.invalid-credentials", false},
      {422, std::nullopt, "auth.invalid-credentials", false},
      {201, std::nullopt, "auth.server-error", false},
      {204, std::nullopt, "auth.server-error", false},
  };
  for (const auto& l : logins) {
    // A wait of 120 seconds is passed for each row, but it should survive only for 423 and 429.
    // The retry flag checks that other errors do not tell the user to wait.
    auto e = map_login_error(l.status, l.error_code, "m", 120);
    EXPECT_EQ(pmf::command::code_text(e.code), l.code) << l.status;
    EXPECT_EQ(e.message, "login HTTP " + std::to_string(l.status) + ": m");
    EXPECT_EQ(e.retry_after_secs.has_value(), l.retry) << l.status;
  }
  // Both forms of the header: seconds, or a date counted from now.
  const std::int64_t now = *parse_rfc2822("Wed, 21 Oct 2015 07:28:00 GMT");
  // A date in the past gives 0, not a negative or wrapped number, since the result is unsigned.
  // Signs other than "+", fractions, an impossible day and a number beyond 64 bits give no value
  // at all, which callers must tell apart from a wait of 0.
  const struct {
    const char* value;
    std::optional<std::uint64_t> wait;
  } waits[] = {
      {"120", 120},
      {"  +30 ", 30},
      {"Wed, 21 Oct 2015 07:28:20 GMT", 20},
      {" Wed, 21 Oct 2015 08:28:00 +0100 ", 0},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},  // already past
      {"21 Oct 2015 07:29:00 GMT", 60},
      {"Wed, 32 Oct 2015 07:28:20 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& w : waits) EXPECT_EQ(parse_retry_after_value(w.value, now), w.wait) << w.value;
  // An answer's date counts from the answer's own Date, not the local clock.
  util::http::Response r;
  r.status = 503;
  r.headers = {{"Date", "Wed, 21 Oct 2015 07:28:00 GMT", false},
               {"Retry-After", "Wed, 21 Oct 2015 07:28:20 GMT", false}};
  // The two headers are 20 seconds apart. Counting from the local clock would find the date long
  // past and give 0.
  EXPECT_EQ(parse_retry_after(r), 20u);
}

// Covers the strict reader together with the record readers built on it: parse_json_strict keeps
// note of repeated members, a record reader refuses a repeat of a field it reads, and values
// handed on unread must come out with the first-or-last question settled and no notes left in
// them.
TEST(Records, AliasesDuplicatesAndArrayForms) {
  auto profile = [](const char* text) { return read_profile(util::parse_json_strict(text)); };
  // user_name and spacePrefix stand in for username and space_prefix. A null credits and a missing
  // email both end up as absent values.
  auto p = profile(R"({"id":42,"user_name":"ann","spacePrefix":"u42/","credits":null,"features":{"ui_v2":true}})");
  EXPECT_EQ(p.user.id, 42);
  EXPECT_EQ(p.user.username, "ann");
  EXPECT_EQ(p.space_prefix, "u42/");
  EXPECT_FALSE(p.credits);
  EXPECT_FALSE(p.user.email);
  // Values passed on unread keep no trace of the duplicate bookkeeping.
  util::Json f = profile(R"({"space_prefix":"a","features":{"ui_v2":true,"ui_v2":false,"x":{"y":1,"y":2}}})")
                     .features.value_or(util::Json());
  // Two members remain, ui_v2 and x, and x holds the single member y. Leftover bookkeeping entries
  // would raise these counts.
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f["x"].size(), 1u);
  // A repeated member whose own value repeats members (arrays and objects
  // at several depths) leaves the first value and the rest of the document.
  for (const char* text : {R"({"a":0,"a":{"k":{"z":0,"z":{},"q":1}},"b":1})",
                           R"({"a":0,"a":{"k":{"z":0,"z":[1,{"z":2}]},"a":{"k":{"z":0,"z":{}},"q":1}},"b":1})"}) {
    util::Json v;
    ASSERT_NO_THROW(v = util::parse_json_strict(text)) << text;
    // The second "a" is dropped with everything nested in it, so the value stays 0, and "b" after
    // it must still be read.
    EXPECT_EQ(util::without_duplicate_marks(v), util::Json::parse(R"({"a":0,"b":1})")) << text;
  }
  // Nesting past the limit is refused before anything recurses over it.
  auto nested = [](std::size_t depth) { return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // 500 arrays inside one object make 501 levels, just below the limit of 512.
  EXPECT_NO_THROW(util::without_duplicate_marks(util::parse_json_strict(nested(500))));
  // 200,000 levels have to fail with the limit's message; reaching a recursive walk at that depth
  // could exhaust the stack.
  EXPECT_NE(chain_of([&] { util::parse_json_strict(nested(200'000)); }).find("JSON nested deeper than 512 levels"),
            std::string::npos);
  struct Bad {
    const char* text;
    const char* error;
  } bads[] = {
      {R"({"space_prefix":"a","folder_name":"b"})", "duplicate field `space_prefix`"},
      {R"({"space_prefix":"a","space_prefix":"a"})", "duplicate field `space_prefix`"},
      {R"({"id":1})", "missing field `space_prefix`"},
      {R"({"id":42.0,"space_prefix":"a"})", "invalid type"},
      {R"({"id":9223372036854775808,"space_prefix":"a"})", "invalid value"},
      {R"({"credits":"3","space_prefix":"a"})", "invalid type"},
      {R"(["a"])", "invalid type"},
  };
  for (const auto& b : bads) {
    std::string err = chain_of([&] { profile(b.text); });
    EXPECT_NE(err.find(b.error), std::string::npos) << b.text << " -> " << err;
  }
  // Records in the array form, bounded by the table.
  auto put = read_single_put_sign_resp(util::parse_json_strict(R"({"urls":[["k","u"],{"key":"k2","url":"u2"}]})"));
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[0].url, "u");
  EXPECT_NE(
      chain_of([] { read_single_put_sign_resp(util::parse_json_strict(R"({"urls":[["k"]]})")); }).find("missing field"),
      std::string::npos);
  EXPECT_NE(chain_of([] {
              read_single_put_sign_resp(util::parse_json_strict(R"({"urls":[["k","u","x"]]})"));
            }).find("invalid length"),
            std::string::npos);
  auto mpu = read_mpu_create_resp(util::parse_json_strict(R"({"uploadId":"U","key":"k"})"));
  EXPECT_EQ(mpu.upload_id, "U");
  EXPECT_FALSE(mpu.lease_token);
  EXPECT_NE(chain_of([] {
              read_mpu_create_resp(util::parse_json_strict(R"({"upload_id":"a","uploadId":"b","key":"k"})"));
            }).find("duplicate field `upload_id`"),
            std::string::npos);
  // A part number must fit an unsigned 32-bit integer: 4294967296 is 2^32, the first value too
  // large. 2.0 is refused although it is whole, because it is written as a fraction.
  for (const char* n : {"-1", "4294967296", "2.0"}) {
    std::string t = std::string(R"({"parts":[{"part_number":)") + n + R"(,"url":"u"}]})";
    EXPECT_NE(chain_of([&] { read_sign_batch_resp(util::parse_json_strict(t)); }), "<no failure>") << n;
  }
  // The ETag arrives with its quotation marks inside the text, and must still match a stored tag
  // written without them. Number, size and tag are compared together, so a size of 6 instead of 5
  // is enough to reject the part.
  auto parts = read_list_parts_resp(util::parse_json_strict(R"({"parts":[{"PartNumber":1,"ETag":"\"e\"","Size":5}]})"));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(listed_part_matches(parts[0], {1, 5, "e"}));
  EXPECT_FALSE(listed_part_matches(parts[0], {1, 6, "e"}));
  EXPECT_TRUE(read_list_parts_resp(util::parse_json_strict("{}")).empty());
  // The checksum is the base64 text of four raw bytes, not of a printed number: four bytes make
  // six characters and two "=" of fill.
  EXPECT_EQ(crc32_checksum_text(0), "AAAAAA==");
}

// Nested credentials take precedence over flat ones, but a field missing from the nested block is
// treated by its kind: expiration may come from the outer level, whereas a session token may not,
// so keys of two sessions are never combined.
TEST(Records, StorageCredentialsAndDownloadShapes) {
  auto sts = read_sts_session(util::parse_json_strict(
      R"({"credentials":{"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T"},"accessKeyId":"flat",
          "expiration":"flat-exp","region":"r","bucket":"b","prefix":"p","useAccelerateEndpoint":true})"));
  EXPECT_EQ(sts.access_key_id, "A");
  EXPECT_EQ(sts.expiration, "flat-exp");
  EXPECT_TRUE(sts.accelerate);
  // The test secrets are single letters, so this compares positions: the first "S" in the text
  // must be the one that begins the type name.
  EXPECT_EQ(sts.debug_text().find("S"), sts.debug_text().find("StsSession"));  // no secret in the debug form
  EXPECT_EQ(sts.debug_text().find("T,"), std::string::npos);
  struct Bad {
    const char* text;
    const char* error;
  } bads[] = {
      {R"({"accessKeyId":"A","secretAccessKey":"S","region":"r","bucket":"b","prefix":"p"})",
       "StsSession: missing `sessionToken`"},
      {R"({"secretAccessKey":"S","sessionToken":"T","region":"r","bucket":"b","prefix":"p"})",
       "StsSession: missing credentials (neither nested `credentials` nor flat `accessKeyId`)"},
      {R"({"credentials":{"accessKeyId":"A","secretAccessKey":"S"},"sessionToken":"T","region":"r","bucket":"b","prefix":"p"})",
       "missing field `session_token`"},
      {R"({"accessKeyId":"A","secretAccessKey":"S","sessionToken":"T","region":"r","bucket":"b","prefix":"p","accelerate":null})",
       "invalid type"},
  };
  for (const auto& b : bads) {
    std::string err = chain_of([&] { read_sts_session(util::parse_json_strict(b.text)); });
    EXPECT_NE(err.find(b.error), std::string::npos) << b.text << " -> " << err;
  }
  // The three accepted shapes, a list of objects, a list of pairs and a plain map, must lead to
  // the same key-to-address lookup.
  for (const char* shape : {R"([{"key":"k","url":"u"}])", R"([["k","u"]])", R"({"k":"u"})"}) {
    EXPECT_EQ(read_url_shape(util::parse_json_strict(shape)).at("k"), "u") << shape;
  }
  for (const char* shape : {R"("text")", R"([1])"}) {
    EXPECT_EQ(chain_of([&] { read_url_shape(util::parse_json_strict(shape)); }),
              "data did not match any variant of untagged enum Shape");
  }
  // expires_at and expiresAt name one field, so sending both is an error even though each is valid
  // alone. An explicit null is an error too.
  EXPECT_NE(
      chain_of([] { read_download_sign_batch_resp(util::parse_json_strict(R"({"expires_at":1,"expiresAt":2})")); }),
      "<no failure>");
  EXPECT_NE(chain_of([] { read_download_sign_batch_resp(util::parse_json_strict(R"({"expires_at":null})")); }),
            "<no failure>");
  // critical_missing may be left out and reads as empty, but decision is required, so an answer
  // without it cannot pass for a finished commit.
  auto commit = read_complete_commit_resp(util::parse_json_strict(R"({"synced":true,"decision":"ok"})"));
  EXPECT_TRUE(commit.critical_missing.empty());
  EXPECT_NE(chain_of([] { read_complete_commit_resp(util::parse_json_strict(R"({"synced":true})")); }).find("decision"),
            std::string::npos);
  EXPECT_EQ(read_delete_objects_resp(util::parse_json_strict("{}")).deleted, 0u);
  // Unlike the tolerant answers above, this request refuses members it does not know.
  EXPECT_NE(chain_of([] {
              read_board_flag_req(util::parse_json_strict(R"({"ref":"a","kind":"b","x":1})"));
            }).find("unknown field `x`"),
            std::string::npos);
  EXPECT_TRUE(read_board_say_req(util::parse_json_strict(R"({"chip_value":"c"})")).chip_value);
  // text and chip_value exclude each other; chip_value alone is accepted.
  EXPECT_NE(chain_of([] { read_board_say_req(util::parse_json_strict(R"({"text":"a","chip_value":"c"})")); }),
            "<no failure>");
  EXPECT_TRUE(transport::read_omitted_keys("{}").empty());
  // An empty text is no JSON document and must fail, where "{}" is a valid answer with nothing
  // omitted.
  EXPECT_NE(chain_of([] { transport::read_omitted_keys(""); }), "<no failure>");
}

TEST(Paths, SegmentsAreEncodedAndPrefixesCompared) {
  // The slash, question mark and hash are encoded so that one segment cannot add path levels, a
  // query or a fragment. Dots stay as they are inside a longer segment and are encoded when ".."
  // is the whole segment.
  EXPECT_EQ(encode_path_segment("../x?y#z"), "..%2Fx%3Fy%23z");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("maya"), "maya");
  // Form encoding differs from the path rule: a space becomes "+", and "ü" becomes its two UTF-8
  // bytes, C3 and BC.
  EXPECT_EQ(form_urlencode("a b&c=ü"), "a+b%26c%3D%C3%BC");
  // Slashes at the ends of the prefix do not matter, but the match must stop at a path boundary,
  // so users/9 does not contain users/90/a. The folder's own name without a slash is not inside
  // it, and a prefix of slashes alone contains nothing rather than everything.
  EXPECT_TRUE(key_within_prefix("/users/9/", "users/9/scene.max"));
  EXPECT_FALSE(key_within_prefix("users/9", "users/90/a"));
  EXPECT_FALSE(key_within_prefix("a/b/", "a/b"));
  EXPECT_FALSE(key_within_prefix("///", "x/y"));
}

// The clock stores the offset between server and local time in seconds. The first sample is taken
// at once and a nearby one replaces it, but a far one waits as pending until a second sample close
// to it confirms the jump.
TEST(ServerClock, SamplesFollowDriftAndConfirmJumps) {
  ServerClock c;
  EXPECT_EQ(c.now(1000), 1000);
  for (std::int64_t s : {3600, 3630}) c.observe_sample(s);
  EXPECT_EQ(c.offset(), 3630);
  c.observe_sample(7200);
  EXPECT_EQ(c.offset(), 3630);
  EXPECT_EQ(c.pending(), 7200);
  EXPECT_EQ(c.now(0), 3630);  // the pending sample is never used
  // 7230 lies near the pending 7200, so the jump is confirmed. The newer sample becomes the offset
  // and the pending slot is cleared.
  c.observe_sample(7230);
  EXPECT_EQ(c.offset(), 7230);
  EXPECT_FALSE(c.pending());

  ServerClock d;
  // 9000 is far from both the offset 3600 and the pending 7200. It confirms nothing and merely
  // takes the pending place, so single outliers cannot move the clock.
  for (std::int64_t s : {3600, 7200, 9000}) d.observe_sample(s);
  EXPECT_EQ(d.offset(), 3600);
  EXPECT_EQ(d.pending(), 9000);

  ServerClock e;
  std::int64_t t = *parse_rfc2822("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(t, 784111777);
  // 08:49:37 at +0200 is 06:49:37 GMT, hence 7200 seconds earlier.
  EXPECT_EQ(parse_rfc2822("Sun, 06 Nov 1994 08:49:37 +0200"), t - 7200);
  e.observe_date("Sun, 06 Nov 1994 08:49:37 GMT", t - 86400);  // too far: dropped
  EXPECT_FALSE(e.offset());
  e.observe_date("Sun, 06 Nov 1994 08:49:37 GMT\x01", t);  // control character
  e.observe_date("yesterday", t);
  EXPECT_FALSE(e.offset());
  // One second less than the dropped difference of 86400 is accepted, which fixes the limit just
  // below a full day. Spaces around the date are allowed, unlike the control character above.
  e.observe_date(" Sun, 06 Nov 1994 08:49:37 GMT ", t - 86399);
  EXPECT_EQ(e.offset(), 86399);
}

// Published vectors of the AWS Signature Version 4 test suite
// (region us-east-1, service "service", 20150830T123600Z).
TEST(SigV4, PublishedTestSuiteVectors) {
  // Signatures are compared whole, so one wrong byte in the canonical form breaks a row. The query
  // rows need sorting by name and then by value in byte order, where "Value1" comes before
  // "value2". Repeated headers are handed in already joined by commas.
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    const char* signature;
  } cases[] = {
      {"get-vanilla", "GET", {}, {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", {}, {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-key",
       "GET",
       {{"Param1", "value2"}, {"Param1", "Value1"}},
       {},
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"post-header-value-case",
       "POST",
       {},
       {{"my-header1", "VALUE1"}},
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-key-duplicate",
       "GET",
       {},
       {{"my-header1", "value2,value2,value1"}},
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
  };
  for (const auto& c : cases) {
    SigV4Request r;
    r.method = c.method;
    r.query = c.query;
    r.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
    // Extra headers are appended after x-amz-date although my-header1 sorts between host and
    // x-amz-date, so the signer has to order them itself.
    for (const auto& h : c.extra_headers) r.headers.push_back(h);
    r.payload_hash = util::sha256_hex("");
    r.amz_date = "20150830T123600Z";
    r.region = "us-east-1";
    r.service = "service";
    r.access_key_id = "AKIDEXAMPLE";
    r.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    auto s = sigv4_sign(r);
    // The canonical request is printed on a mismatch because the signature alone gives no hint of
    // which part differs.
    EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonical_request;
  }
  SigV4Request r;
  r.method = "GET";
  r.headers = {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}};
  r.payload_hash = util::sha256_hex("");
  r.amz_date = "20150830T123600Z";
  r.region = "us-east-1";
  r.service = "service";
  // Checks the intermediate step by its hash. The keys are left unset since the canonical request
  // contains neither, so a failure here points to the request text and not to the key derivation.
  EXPECT_EQ(util::sha256_hex(sigv4_sign(r).canonical_request),
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

TEST(SigV4, ListingQueryIsCanonicalisedApartFromTheWire) {
  SigV4Request r;
  r.query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "users/9/a b~"}, {"continuation-token", "t/1"}};
  r.headers = {{"host", "b.s3.r.amazonaws.com"}};
  r.amz_date = "20240501T120000Z";
  r.region = "r";
  auto s = sigv4_sign(r);
  // The newlines at both ends show that the sorted query fills one complete line of the canonical
  // request. The parameters were given in another order; "/" becomes %2F, a space %20, and "~" is
  // kept.
  EXPECT_NE(
      s.canonical_request.find("\ncontinuation-token=t%2F1&list-type=2&max-keys=1000&prefix=users%2F9%2Fa%20b~\n"),
      std::string::npos);
  // 1714564800 seconds after the epoch is 12:00:00 UTC on 1 May 2024.
  EXPECT_EQ(amz_date_of(1714564800), "20240501T120000Z");
}

TEST(Listing, BucketAddressAndTheQuerySentAsSigned) {
  StsSession sts;
  sts.bucket = "bkt";
  sts.region = "eu-x-1";
  struct Case {
    const char* override_value;
    S3Address want;
  };
  // Without an override, or with an empty one, the bucket goes into the host name. A plain host
  // and port puts it into the path as /bkt/, while a {bucket} placeholder is filled in within the
  // host and leaves the path as "/".
  for (const Case& c : std::vector<Case>{{nullptr, {"bkt.s3.eu-x-1.amazonaws.com", "/"}},
                                         {"", {"bkt.s3.eu-x-1.amazonaws.com", "/"}},
                                         {"127.0.0.1:9000", {"127.0.0.1:9000", "/bkt/"}},
                                         {"{bucket}.store.local:9000", {"bkt.store.local:9000", "/"}}})
    EXPECT_EQ(s3_address_for(sts, c.override_value), c.want) << (c.override_value ? c.override_value : "none");
  // RFC 3986 unreserved kept, everything else %XX, space %20, sorted: the
  // same text is signed and sent.
  EXPECT_EQ(sigv4_canonical_query({{"prefix", "u/a b+c~*(%41ü"}, {"list-type", "2"}}),
            "list-type=2&prefix=u%2Fa%20b%2Bc~%2A%28%2541%C3%BC");
}

TEST(Listing, XmlPagesAndHostileDocuments) {
  std::string xml = R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
    <Contents><Key>u/a.txt</Key><Size>12</Size><ETag>"e"</ETag><LastModified>2024</LastModified></Contents>
    <Contents><Key>u/dir/</Key><Size>0</Size></Contents>
    <Contents><Key>u/b &amp; c</Key><Size>abc</Size></Contents>
    <CommonPrefixes><Prefix>u/sub/</Prefix></CommonPrefixes>
    <CommonPrefixes><Prefix>u/</Prefix></CommonPrefixes>
    <NextContinuationToken>tok2</NextContinuationToken></ListBucketResult>)";
  // Of the three Contents entries the folder marker "u/dir/" is left out. The entity in the last
  // key is decoded to "&", and its unreadable size "abc" reads as 0 without losing the object.
  auto page = parse_recursive_listing(xml);
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[1].key, "u/b & c");
  EXPECT_EQ(page.objects[1].size, 0u);
  EXPECT_EQ(page.next_continuation_token, "tok2");
  // The same text read as one folder level gives a.txt, "b & c" and then sub. Names lose the
  // leading "u/" and the folder its trailing slash, while the marker u/dir/ and the prefix u/
  // itself produce no entry.
  auto level = parse_level_listing(xml, "u/");
  ASSERT_EQ(level.entries.size(), 3u);
  EXPECT_EQ(level.entries[2].name, "sub");
  EXPECT_TRUE(level.entries[2].is_folder);
  // An empty listing is valid, and its missing token tells the caller that there is no further
  // page.
  EXPECT_FALSE(parse_recursive_listing("<ListBucketResult/>").next_continuation_token);
  EXPECT_NE(chain_of([] { parse_recursive_listing("not xml"); }).rfind("parse recursive ListObjectsV2 XML", 0),
            std::string::npos);
  // Entity expansion through a DTD is refused outright.
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]>
    <ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>)";
  EXPECT_NE(chain_of([&] { parse_level_listing(bomb, ""); }).find("DOCTYPE"), std::string::npos);
  // Nesting as deep as the body allows neither exhausts the stack nor loses
  // the document order of what lies below and after it.
  constexpr std::size_t kDepth = 1'000'000;
  std::string deep = "<ListBucketResult>";
  for (std::size_t i = 0; i < kDepth; ++i) deep += "<a>";
  deep += "<Contents><Key>u/deep</Key></Contents>";
  // The closing tags must balance the opening ones, so that the last key and the token stand
  // directly under the root again.
  for (std::size_t i = 0; i < kDepth; ++i) deep += "</a>";
  deep += "<Contents><Key>u/after</Key></Contents><NextContinuationToken>t</NextContinuationToken></ListBucketResult>";
  auto deep_page = parse_recursive_listing(deep);
  ASSERT_EQ(deep_page.objects.size(), 2u);
  EXPECT_EQ(deep_page.objects[0].key, "u/deep");
  EXPECT_EQ(deep_page.objects[1].key, "u/after");
  EXPECT_EQ(deep_page.next_continuation_token, "t");

  // An answer that is not a bucket listing is no empty folder.
  std::string buckets = R"(<?xml version="1.0"?><ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
    <Buckets><Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>)";
  // Both parsers must check the root element, because a foreign document simply has no Contents
  // and would otherwise look like an empty page.
  for (auto parse : std::vector<std::function<void()>>{
           [&] { parse_recursive_listing(buckets); }, [&] { parse_level_listing(buckets, "u/"); },
           [] { parse_level_listing("<Error><Code>X</Code></Error>", ""); }})
    EXPECT_NE(chain_of(parse).find("where a bucket listing (ListBucketResult) was expected"), std::string::npos);
  // The message also names the root that was found, which helps to tell a wrong address from a
  // refused request.
  EXPECT_NE(chain_of([&] { parse_level_listing(buckets, "u/"); }).find("ListAllMyBucketsResult"), std::string::npos);
}

TEST(Listing, SkewTimeAndRedactedErrorBodies) {
  // The Error element is never closed here, so the time must be readable from an incomplete body.
  // A month of 13, a date without a time and a text without the element give no value.
  EXPECT_EQ(
      parse_skew_server_time("<Error><Code>RequestTimeTooSkewed</Code><ServerTime>2024-05-01T12:00:00Z</ServerTime>"),
      1714564800);
  EXPECT_FALSE(parse_skew_server_time("<ServerTime>2024-13-01T12:00:00Z</ServerTime>"));
  EXPECT_FALSE(parse_skew_server_time("<ServerTime>2024-05-01</ServerTime>"));
  EXPECT_FALSE(parse_skew_server_time("RequestTimeTooSkewed"));
  StsSession sts;
  sts.access_key_id = "ASIAKEYID";
  sts.secret_access_key = "SECRET";
  sts.session_token = "SESSIONTOKEN";
  // Places the credentials in several elements that may repeat them, adds an address carrying a
  // signature, and ends with 5000 characters of filler to exercise the length limit as well.
  std::string body =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>no</Message><AWSAccessKeyId>ASIAKEYID</AWSAccessKeyId>"
      "<StringToSign>AWS4 x-amz-security-token:SESSIONTOKEN</StringToSign>"
      "<CanonicalRequest>GET / SESSIONTOKEN</CanonicalRequest>"
      "<Resource>https://b.s3.example/k?X-Amz-Signature=PRESIGNED</Resource></Error>" +
      std::string(5000, 'x');
  std::string red = redact_s3_error_body(body, sts);
  EXPECT_NE(red.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);
  // Only the code and message survive; the rest of the body is never echoed.
  EXPECT_EQ(red.find("<Resource>"), std::string::npos) << red;
  for (const char* secret : {"SESSIONTOKEN", "ASIAKEYID", "AWS4 x-amz", "GET /", "PRESIGNED"})
    EXPECT_EQ(red.find(secret), std::string::npos) << secret;
  // The input is over 5000 characters long, so this bound fails if the body is passed on in full.
  EXPECT_LT(red.size(), 2200u);
  for (const char* secret : {"SESSIONTOKEN", "SECRET"}) EXPECT_EQ(sts.debug_text().find(secret), std::string::npos);
}

// The row reader works in two grades: without a proper integer id there is no row at all, while an
// unusable optional field is merely left empty so that the rest of the job can still be shown.
TEST(RenderRows, LenientReaderRules) {
  auto row = [](const char* t) { return read_render_row(util::parse_json_strict(t)); };
  EXPECT_FALSE(row(R"({"id":"5"})"));
  EXPECT_FALSE(row(R"({"id":42.0})"));
  EXPECT_EQ(row(R"({"id":-5})")->job_id, -5);
  // A priority only within the signed 64-bit range; beyond it, none (never a wrapped number).
  struct Priority {
    const char* value;
    std::optional<std::int64_t> want;
  } priorities[] = {{"30", 30},
                    {"-3", -3},
                    {"9223372036854775807", INT64_MAX},
                    {"9223372036854775808", std::nullopt},
                    {"18446744073709551615", std::nullopt},
                    {"2.5", std::nullopt},
                    {"\"30\"", std::nullopt}};
  // The value is pasted in as raw JSON, which lets a row test numbers beyond the signed range and,
  // with its own quotation marks, a text.
  for (const auto& p : priorities)
    EXPECT_EQ(row((std::string(R"({"id":1,"job_priority":)") + p.value + "}").c_str())->job_priority, p.want)
        << p.value;
  // An actual cost of 0 counts as not yet known and gives way to render_credits_v2; a positive one
  // wins. An actual cost of the wrong type gives no cost.
  EXPECT_EQ(row(R"({"id":1,"actual_render_credits":0,"render_credits_v2":3})")->cost, 3);
  EXPECT_EQ(row(R"({"id":1,"actual_render_credits":5,"render_credits_v2":3})")->cost, 5);
  EXPECT_FALSE(row(R"({"id":1,"actual_render_credits":"5"})")->cost);
  // A credits_used that is present but null ends the search, so the 4 beside it is not used. When
  // the member is missing, the credits before and after a restart are added, 2 + 3 = 5, and either
  // one may stand alone or, unlike the actual cost above, be written as text.
  EXPECT_FALSE(row(R"({"id":1,"credits_used":null,"render_credits_v2":4})")->credits_used);
  EXPECT_EQ(row(R"({"id":1,"credits_used":"12.5"})")->credits_used, 12.5);
  EXPECT_EQ(row(R"({"id":1,"render_credits_v2":2,"before_restart_credits_v2":3})")->credits_used, 5);
  EXPECT_EQ(row(R"({"id":1,"before_restart_credits_v2":"1.5"})")->credits_used, 1.5);
  EXPECT_FALSE(row(R"({"id":1,"render_credits_v2":"many"})")->credits_used);
  // Task counts are read more loosely than the id: 10.0 passes because it is whole, and "7" passes
  // as text. A fraction, a negative number or 2^32 leaves the count empty.
  EXPECT_EQ(row(R"({"id":1,"tasks_total":10.0,"tasks_done":"7"})")->tasks_total, 10u);
  EXPECT_EQ(row(R"({"id":1,"tasks_done":"7"})")->tasks_done, 7u);
  for (const char* bad : {"10.5", "-1", "4294967296"})
    EXPECT_FALSE(row((std::string(R"({"id":1,"tasks_total":)") + bad + "}").c_str())->tasks_total) << bad;
  EXPECT_FALSE(row(R"({"id":1,"FrameRangeStart":1})")->start_frame);
  // false is a real value for camera_v2 and must not be confused with an absent one, whereas blank
  // text counts as absent.
  EXPECT_EQ(row(R"({"id":1,"camera_v2":false})")->camera_v2, util::Json(false));
  EXPECT_FALSE(row(R"({"id":1,"camera_v2":"  "})")->camera_v2);
  EXPECT_FALSE(row(R"({"id":1,"render_software_display":"  "})")->render_software_display);
  // Blankness is tested on the trimmed text, but the stored text keeps its spaces.
  EXPECT_EQ(row(R"({"id":1,"render_software_display":" Max "})")->render_software_display, " Max ");
  auto written = write_render_job_meta(*row(R"({"id":1})"));
  // Comparing the dumped text pins the member order too, and shows that empty fields are written
  // as null instead of being left out.
  EXPECT_EQ(written.dump(), R"({"job_id":1,"scene_name":null,"job_priority":null,"gcpu_type":null,"cost":null,)"
                            R"("created_at":null,"job_status":null,"job_state":null,"start_frame":null,)"
                            R"("end_frame":null})");
  // The farm's text, and its state beside it for the page to word.
  auto deleted = write_render_job_meta(*row(R"({"id":1,"job_status":"UserDeleted"})"));
  EXPECT_EQ(deleted["job_status"], "UserDeleted");
  EXPECT_EQ(deleted["job_state"], "deleted");
}

TEST(SpaceChecks, PrefixesAndSelections) {
  EXPECT_EQ(ensure_trailing_slash("a/b"), "a/b/");
  EXPECT_EQ(ensure_trailing_slash(""), "/");
  // The space itself may be named without its slash, and the result comes back with one, so later
  // prefix comparisons end at a folder boundary.
  EXPECT_EQ(check_spaces_prefix("u42/", "u42"), "u42/");
  EXPECT_EQ(check_spaces_prefix("u42/", "u42/out/"), "u42/out/");
  // u420/x shares its first characters with u42 but is another folder. Dot segments, an empty
  // segment, a backslash and an empty prefix are refused rather than tidied up.
  for (const char* bad : {"u420/x", "u42/a/../b", "u42/./a", "u42/a//b", "u42\\a", ""}) {
    try {
      check_spaces_prefix("u42/", bad);
      // Without this line a prefix that is wrongly accepted would go unnoticed; the loop then
      // continues with the next one.
      ADD_FAILURE() << bad;
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix);
      EXPECT_EQ(e.message, "not a folder of your PMF Spaces: " + quoted_text(bad));
    }
  }
  // An empty space prefix would contain any path, so it must be refused before the comparison.
  EXPECT_THROW(check_spaces_prefix("", "x"), command::CmdError);
  SafePathFn safe = [](const std::string& dest, const std::string& rel) -> std::optional<std::string> {
    if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
    return dest + "/" + rel;
  };
  // The same key given twice yields one download. The output prefix is cut off, so
  // jobs/7/out/a.png lands at /d/out/a.png.
  auto picked = check_download_keys("jobs/7", {"jobs/7/out/a.png", "jobs/7/out/a.png"}, "/d", safe);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].local_path, "/d/out/a.png");
  // Turns the refusal into its code string so that each case fits on one line; an accepted
  // selection gives "ok".
  auto code_of = [&](std::vector<std::string> keys) {
    try {
      check_download_keys("jobs/7", keys, "/d", safe);
    } catch (const command::CmdError& e) {
      return command::code_string(e.code);
    }
    return std::string("ok");
  };
  EXPECT_EQ(code_of({}), "downloads.empty-selection");
  EXPECT_EQ(code_of(std::vector<std::string>(200, "jobs/7/a")), "ok");
  // The limit of 200 applies to the keys as given: these 201 are identical and would shrink to
  // one, yet they are refused.
  EXPECT_EQ(code_of(std::vector<std::string>(201, "jobs/7/a")), "downloads.too-many-keys");
  EXPECT_EQ(code_of({"jobs/70/a.png"}), "downloads.key-outside-output");
  // The key does begin with jobs/7/, but its remainder climbs out of the folder, and this is
  // reported like a key from elsewhere.
  EXPECT_EQ(code_of({"jobs/7/../../etc"}), "downloads.key-outside-output");
  std::map<std::string, int> m = {{"p/a", 1}, {"p/a/", 2}, {"p/a/x", 3}, {"p/ab", 4}};
  // The map is moved in and must not be read afterwards. Inside are p/a, p/a/ and p/a/x, so here
  // the exact name counts as part of the prefix, while p/ab merely shares its letters and goes to
  // the other half.
  auto [in, out] = partition_by_prefix(std::move(m), "p/a");
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(out.count("p/ab"), 1u);
}

}  // namespace
}  // namespace pmf::api
