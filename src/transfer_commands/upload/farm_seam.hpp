#pragma once
// The upload engine's farm seam over the farm API client: a run's requests
// go through the client pinned to the account that started it, so a sign-in
// as someone else fails them with "auth.account-changed".
#include <memory>

#include "transfer_commands/upload/names.hpp"
#include "transport/upload/upload_api.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::transfer_commands::upload {

std::shared_ptr<transport::upload::UploadApi> upload_api_over(const api::ApiClient& pinned);

}  // namespace pmf::transfer_commands::upload
