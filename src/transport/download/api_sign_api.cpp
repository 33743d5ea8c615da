#include "transport/download/api_sign_api.hpp"

#include "api/endpoints.hpp"

namespace pmf::transport::download {

SignBatchAnswer ApiSignApi::sign_download_batch(const std::vector<std::string>& keys,
                                                const std::vector<std::string>* head_keys) {
  // The run's signer chose the keys and keeps the cache; with HEAD
  // addresses asked for, every key of the batch is signed again.
  const std::vector<std::string>& asked = head_keys ? *head_keys : keys;
  api::DownloadSignBatchResp resp = api::sign_download_batch(client_, asked, head_keys ? &asked : nullptr);
  SignBatchAnswer a;
  for (const auto& k : asked) {
    if (auto it = resp.urls.find(k); it != resp.urls.end()) {
      a.urls[k] = it->second;
      a.expires_at = resp.expires_at;
    }
    if (head_keys)
      if (auto it = resp.heads.find(k); it != resp.heads.end()) a.heads[k] = it->second;
  }
  return a;
}

}  // namespace pmf::transport::download
