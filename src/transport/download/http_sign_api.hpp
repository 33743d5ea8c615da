#pragma once
// The download signing call over a plain HTTP client and a bearer source,
// for runs started before (or without) the farm API client.
#include <functional>
#include <string>

#include "transport/download/transport.hpp"

namespace pmf::transport::download {

class HttpSignApi : public DownloadSignApi {
 public:
  HttpSignApi(http::Client http, std::string api_base, std::function<std::string()> bearer)
      : http_(std::move(http)), api_base_(std::move(api_base)), bearer_(std::move(bearer)) {}
  SignBatchAnswer sign_download_batch(const std::vector<std::string>& keys,
                                      const std::vector<std::string>* head_keys) override;

 private:
  http::Client http_;
  std::string api_base_;
  std::function<std::string()> bearer_;
};

// `urls` / `heads` of a signing answer: an object from key to URL, or a
// list of {key, url}. Throws "API response shape mismatch".
SignBatchAnswer decode_sign_batch(const std::string& body);

}  // namespace pmf::transport::download
