#pragma once
// The two token entries in the credential store: the access token under
// "session.com.plovermantic.desktop.auth", the refresh token under
// "session.com.plovermantic.desktop.refresh", each as UTF-16LE.
#include <memory>

#include "auth/token_store.hpp"

namespace pmf::platform {
class CredentialStore;
}

namespace pmf::auth {

inline constexpr std::size_t kTokenBlobCap = 2560;

class KeychainStore final : public TokenStore {
 public:
  explicit KeychainStore(std::shared_ptr<platform::CredentialStore> backend, KeychainNames names = {});

  void write_access_token(std::string_view token) override;
  std::optional<std::string> read_access_token() override;
  void delete_access_token() override;
  void write_refresh_token(std::string_view token) override;
  std::optional<std::string> read_refresh_token() override;
  void delete_refresh_token() override;

  // The primitives, by service.
  std::optional<std::string> read_token(const std::string& service);
  void write_token(const std::string& service, std::string_view token);
  void delete_token(const std::string& service);

  const KeychainNames& names() const { return names_; }
  platform::CredentialStore& backend() const { return *backend_; }

 private:
  std::shared_ptr<platform::CredentialStore> backend_;
  KeychainNames names_;
};

// UTF-8 to UTF-16LE and back; from_utf16le throws on odd length or bad
// surrogates.
std::string to_utf16le(std::string_view utf8);
std::string from_utf16le(std::string_view blob);

// Pair operations of sign-in and refresh (run on a blocking task).
void store_token_pair_blocking(TokenStore& store, std::string_view access, const std::optional<std::string>& refresh);
// Deletes both; failures are dropped. Answers the first failure text, if any.
std::optional<std::string> delete_token_pair_blocking(TokenStore& store);

}  // namespace pmf::auth
