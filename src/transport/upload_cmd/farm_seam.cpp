/*
 * Gives an upload run its own shared copy of the pinned farm client.
 */
#include "transport/upload_cmd/farm_seam.hpp"

#include "api/client.hpp"

namespace pmf::transport::upload_cmd {

std::shared_ptr<upload::UploadApi> upload_api_over(const api::ApiClient& pinned) {
  return std::make_shared<api::ApiClient>(pinned);
}

}  // namespace pmf::transport::upload_cmd
