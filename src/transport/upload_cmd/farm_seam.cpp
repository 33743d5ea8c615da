#include "transport/upload_cmd/farm_seam.hpp"

#include "api/client.hpp"

namespace pmf::upload_cmd {
namespace {

class PinnedUploadApi final : public upload::UploadApi {
 public:
  explicit PinnedUploadApi(api::ApiClient client) : client_(std::move(client)) {}

  http::Response call(std::string_view method, std::string_view path, const upload::QueryPairs& query,
                      const std::optional<Json>& body) override {
    api::ApiRequest r;
    r.method = method == "GET" ? api::Method::get : method == "DELETE" ? api::Method::del : api::Method::post;
    r.path = std::string(path);
    r.query = query;
    r.body = body;
    return api::api_call(client_, r);
  }
  const http::Client& storage() const override { return client_.http(); }

 private:
  api::ApiClient client_;
};

}  // namespace

std::shared_ptr<upload::UploadApi> upload_api_over(const api::ApiClient& pinned) {
  return std::make_shared<PinnedUploadApi>(pinned);
}

}  // namespace pmf::upload_cmd
