/*
 * Puts a copy of the given client behind a shared pointer typed as the engine's interface.
 */
#include "transfer_commands/upload/farm_seam.hpp"

#include "api/client.hpp"

namespace pmf::transfer_commands::upload {

std::shared_ptr<transport::upload::UploadApi> upload_api_over(const api::ApiClient& pinned) {
  return std::make_shared<api::ApiClient>(pinned);
}

}  // namespace pmf::transfer_commands::upload
