#pragma once
// The farm API client of an upload run (the context's upload client): farm
// calls with the bearer, its refresh and the account check; its HTTP client
// also carries the storage PUTs, which never get the bearer.
namespace pmf::api {
class ApiClient;
}

namespace pmf::transport::upload {
using UploadApi = api::ApiClient;
}
