#pragma once
// The farm calls of an upload run, over a narrow seam: UploadApi sends one
// authorised farm request (the farm API client does bearer, refresh and
// account pinning behind it) and hands out the HTTP client used for object
// storage, which never carries the bearer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cmd_error.hpp"
#include "util/http/client.hpp"
#include "util/json.hpp"

namespace pmf::transport::upload {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class UploadApi {
 public:
  virtual ~UploadApi() = default;
  // Any status is an answer; throws on a request that got none (transport)
  // or on the client's own refusals (CmdError "auth.no-token" and the like).
  virtual http::Response call(std::string_view method, std::string_view path, const QueryPairs& query,
                              const std::optional<Json>& body) = 0;
  virtual const http::Client& storage() const = 0;
};

// A fixed bearer over one HTTP client: the emulator tests, the benchmark,
// and a stand-in until the farm API client offers its api_call.
std::shared_ptr<UploadApi> bearer_upload_api(http::Client client, std::string api_base, std::string bearer);

struct MpuCreateReq {
  std::string key;
  std::string content_type = "application/octet-stream";
  std::uint64_t part_size = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> project_prefix;
  std::optional<std::string> existing_token;
};
struct MpuCreateResp {
  std::string upload_id;
  std::string key;
  std::optional<std::string> lease_token;
};
struct ListedPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::optional<std::uint64_t> size;
};
struct PartSignEntry {
  std::uint32_t part_number = 0;
  std::string crc32;
};
struct CompletePartRef {
  std::uint32_t part_number = 0;
  std::string etag;
};
struct OmittedEntry {
  std::string key;
  std::string reason;
  std::optional<std::string> tier;
};
struct CompleteCommitResp {
  bool synced = false;
  std::string decision;
  std::vector<std::string> critical_missing;
  std::vector<OmittedEntry> omitted;
};
struct PlainCompleteResp {
  bool synced = false;
  std::vector<std::string> missing;
};

// 401 auth.expired, 403 forbidden-prefix / sts-unsupported, 409
// conditional-conflict / project-locked, 412, quota; else the text as code.
app::CmdError map_http_error(int status, std::string_view text);

// Each throws: a transport failure as it comes, "non-JSON API response",
// the mapped CmdError for a status outside 2xx, "API response shape mismatch".
MpuCreateResp mpu_create(UploadApi& api, const MpuCreateReq& req);
void mpu_abort(UploadApi& api, const std::string& key, const std::string& upload_id);
// 404: CmdError "aws.no-such-upload".
std::vector<ListedPart> mpu_list_parts(UploadApi& api, const std::string& key, const std::string& upload_id);
// Part number to URL; a later duplicate wins.
std::vector<std::pair<std::uint32_t, std::string>> mpu_sign_batch(UploadApi& api, const std::string& upload_id,
                                                                  const std::string& key,
                                                                  const std::vector<PartSignEntry>& parts,
                                                                  std::uint64_t part_size);
// 400: CmdError "aws.bad-digest".
void mpu_complete(UploadApi& api, const std::string& upload_id, const std::string& key,
                  const std::vector<CompletePartRef>& parts, const std::string& crc32_text,
                  std::uint64_t object_size);
// Key to URL, in answer order.
std::vector<std::pair<std::string, std::string>> sign_single_puts(
    UploadApi& api, const std::vector<std::pair<std::string, std::string>>& files);
PlainCompleteResp complete_upload_plain(UploadApi& api, const std::string& prefix_with_slash,
                                        const std::vector<std::string>& expected_keys,
                                        const std::optional<std::string>& lease_token);
CompleteCommitResp complete_upload_paged(const std::optional<std::string>& lease_token, UploadApi& api,
                                         const std::string& project_prefix, const std::string& session_id,
                                         const std::vector<std::string>& keys,
                                         const std::vector<OmittedEntry>& omitted);
// Lease upkeep of the starters; failures thrown like the calls above.
void lease_heartbeat(UploadApi& api, const std::string& prefix_with_slash, const std::string& token);
void release_upload_lease(UploadApi& api, const std::string& prefix_with_slash, const std::string& token);

std::string ensure_trailing_slash(std::string prefix);
}  // namespace pmf::transport::upload
