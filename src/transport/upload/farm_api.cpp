#include "transport/upload/farm_api.hpp"

namespace pmf::transport::upload {

std::shared_ptr<UploadApi> bearer_upload_api(util::http::Client client, std::string api_base, std::string bearer) {
  // No registry lookups go through the upload seam: no cache clock.
  auto api = std::make_shared<api::ApiClient>(std::move(api_base), std::move(client), nullptr, nullptr);
  api->start_session(bearer, std::nullopt);
  return api;
}

}  // namespace pmf::transport::upload
