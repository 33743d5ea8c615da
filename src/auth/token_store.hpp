#pragma once
// The credential-store interface for the access and refresh tokens. Each
// call blocks on the operating system; callers run it on a blocking task.
// The credential-store implementation arrives with the sign-in work.
#include <optional>
#include <string>
#include <string_view>

namespace pmf::auth {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void write_access_token(std::string_view token) = 0;
  // None when no entry exists; throws on a failed read.
  virtual std::optional<std::string> read_access_token() = 0;
  virtual void delete_access_token() = 0;
  virtual void write_refresh_token(std::string_view token) = 0;
  virtual std::optional<std::string> read_refresh_token() = 0;
  virtual void delete_refresh_token() = 0;
};

// Names of the two entries.
struct KeychainNames {
  std::string access_service = "com.plovermantic.desktop.auth";
  std::string refresh_service = "com.plovermantic.desktop.refresh";
  std::string account = "session";
};

}  // namespace pmf::auth
