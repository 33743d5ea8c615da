#include "transport/download/api_sign_api.hpp"

#include "api/endpoints.hpp"

namespace pmf::transport::download {

SignBatchAnswer ApiSignApi::sign_download_batch(const std::vector<std::string>& keys,
                                                const std::vector<std::string>* head_keys) {
  // The run's signer already chose which keys need signing (and drops an
  // address the storage refused): a signer without a cache of its own signs
  // exactly those, so a re-sign after a 403 really asks the farm again.
  api::DownloadSigner signer(client_);
  const std::vector<std::string>& asked = head_keys ? *head_keys : keys;
  signer.sign_download_batch(asked, head_keys != nullptr);
  SignBatchAnswer a;
  for (const auto& k : asked) {
    if (auto u = signer.get_url(k)) {
      a.urls[k] = u->url;
      a.expires_at = u->expires_at;
    }
    if (head_keys)
      if (auto h = signer.head_url(k)) a.heads[k] = *h;
  }
  return a;
}

}  // namespace pmf::transport::download
