#pragma once
// The download engine's signing seam over a farm API client that holds a
// given access token (no credential store on disk).
#include <memory>
#include <string>

#include "api/client.hpp"
#include "auth/keychain.hpp"
#include "platform/credential_store.hpp"
#include "transport/download/api_sign_api.hpp"

namespace pmf::test {

inline api::ApiClient client_with_token(const std::string& api_base, util::http::Client http,
                                        const std::string& token) {
  auto store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  api::ApiClient client(api_base, std::move(http), store, platform::system_clock());
  client.start_session(token, std::nullopt);
  return client;
}

inline std::shared_ptr<transport::download::DownloadSignApi> sign_api_with_token(const std::string& api_base,
                                                                                 util::http::Client http,
                                                                                 const std::string& token) {
  return std::make_shared<transport::download::ApiSignApi>(client_with_token(api_base, std::move(http), token));
}

}  // namespace pmf::test
