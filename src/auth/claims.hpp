#pragma once
// The account key of an access token, read from its claims without any
// signature check: an owner stamp for local scoping, never a security
// decision (the farm verifies its tokens).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::auth {

struct Claims {
  std::int64_t exp = 0;
  std::optional<std::string> sub;
};

// Throws pmf::util::Error "JWT missing payload segment", "JWT payload is not valid
// base64url" or "JWT payload is not valid claims JSON" (with a cause).
Claims decode_jwt_claims(std::string_view token);

// "sub:" + subject, or "tok:" + lower-case hex SHA-256 of the token.
std::string token_account_key(std::string_view token);

// Whether a stored account key belongs to a user. A "sub:" key matches only
// that user id. A "tok:" key names one token, not an account: it matches
// only when it is the current token's key (`current_key`), never a user id
// alone, so rows stamped under an opaque token stay with that token. No
// default for `current_key`: a caller that forgets it refuses every opaque
// token.
bool account_key_matches(std::string_view key, std::optional<std::int64_t> user_id,
                         std::optional<std::string_view> current_key);

// Subject claim of a token, when its claims decode and carry one.
std::optional<std::string> token_subject(const std::string& token);

}  // namespace pmf::auth
