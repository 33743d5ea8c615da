#pragma once
// The upload engine's farm seam over the farm API client: a run's requests
// go through the client pinned to the account that started it, so a sign-in
// as someone else fails them with "auth.account-changed".
#include <memory>

#include "transport/upload/upload_api.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::transport {
struct LeaseCell;
class SharedLeaseHolder;
struct RunningUpload;
struct UploadChannel;
namespace upload {}
namespace download {}
}  // namespace pmf::transport

namespace pmf::upload_cmd {

namespace upload = transport::upload;
namespace download = transport::download;
using transport::LeaseCell;
using transport::SharedLeaseHolder;
using transport::RunningUpload;
using transport::UploadChannel;


std::shared_ptr<upload::UploadApi> upload_api_over(const api::ApiClient& pinned);

}  // namespace pmf::upload_cmd
