#pragma once
// The engine's signing seam over the farm API client's sign-batch call.
#include "api/client.hpp"
#include "transport/download/storage_requests.hpp"

namespace pmf::transport::download {

class ApiSignApi : public DownloadSignApi {
 public:
  explicit ApiSignApi(api::ApiClient client) : client_(std::move(client)) {}
  SignBatchAnswer sign_download_batch(const std::vector<std::string>& keys,
                                      const std::vector<std::string>* head_keys) override;

 private:
  api::ApiClient client_;
};

}  // namespace pmf::transport::download
