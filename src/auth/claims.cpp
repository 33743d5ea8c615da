/*
 * Reads the expiry and subject out of a JWT's payload and turns the subject into a key for
 * stamping and matching local rows. Decoding throws on a malformed token; the key and subject
 * helpers catch that and fall back to a hash or to no subject.
 */
#include "auth/claims.hpp"

#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/json_read.hpp"

namespace pmf::auth {

Claims decode_jwt_claims(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) throw util::Error("JWT missing payload segment");
  std::string_view rest = token.substr(dot + 1);
  // For "a.b.c" this is "b"; without a second dot, find gives npos and the whole rest is taken.
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = util::base64url_decode_strict(payload);
  if (!bytes) {
    // The decoder reports failure by an empty result, so this throw supplies the exception that
    // the rethrow wraps as its cause.
    try {
      throw util::Error("invalid base64url segment");
    } catch (...) {
      util::rethrow_with_context("JWT payload is not valid base64url");
    }
  }
  try {
    util::Json v = util::parse_json_strict(*bytes);
    util::RecordView r(v, {{"exp"}, {"sub"}}, util::RecordView::Form::object_only);
    Claims c;
    c.exp = r.req_i64(0);
    c.sub = r.opt_text(1);
    return c;
  } catch (...) {
    util::rethrow_with_context("JWT payload is not valid claims JSON");
  }
}

std::string token_account_key(std::string_view token) {
  try {
    Claims c = decode_jwt_claims(token);
    // A valid JWT without a subject also falls through to the hash.
    if (c.sub) return "sub:" + *c.sub;
  } catch (const std::exception&) {
    // Not a JWT: the key is the token's own hash.
  }
  return "tok:" + util::sha256_hex(token);
}

bool account_key_matches(std::string_view key, std::optional<std::int64_t> user_id,
                         std::optional<std::string_view> current_key) {
  if (key.size() < 4 || key.substr(0, 4) != "sub:") {
    return current_key && *current_key == key;
  }
  if (!user_id) return false;
  // Compared as text: user 42 matches "sub:42" but not "sub:042".
  return key.substr(4) == std::to_string(*user_id);
}

std::optional<std::string> token_subject(const std::string& token) {
  try {
    return decode_jwt_claims(token).sub;
  } catch (const std::exception&) {
    // Not a JWT: no subject.
    return std::nullopt;
  }
}

}  // namespace pmf::auth
