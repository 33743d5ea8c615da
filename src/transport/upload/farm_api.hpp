#pragma once
// An upload client with a fixed bearer and no credential store, for the
// emulator tests and the benchmark. A real run takes the context's
// upload_api.
#include <memory>
#include <string>

#include "api/client.hpp"
#include "transport/upload/upload_api.hpp"
#include "util/http/client.hpp"

namespace pmf::transport::upload {

std::shared_ptr<UploadApi> bearer_upload_api(util::http::Client client, std::string api_base, std::string bearer);

}  // namespace pmf::transport::upload
