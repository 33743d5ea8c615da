#pragma once
// Listing the user's cloud space straight from object storage with
// ListObjectsV2, signed (SigV4) with the farm's temporary credentials.
// The answers are untrusted XML: a DOCTYPE is refused, no entity is expanded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/records.hpp"
#include "util/http/client.hpp"

namespace pmf::api {

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};
struct ObjectPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_continuation_token;
};
struct SpaceEntry {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mtime;
  bool is_folder = false;
};
struct LevelPage {
  std::vector<SpaceEntry> entries;
  std::optional<std::string> next_continuation_token;
};

// Process-wide correction of the signing clock (seconds).
std::atomic<std::int64_t>& s3_clock_offset();

// Where the bucket answers: the host, and the path of the bucket's root.
struct S3Address {
  std::string host;
  std::string path = "/";
  bool operator==(const S3Address&) const = default;
};
// The virtual-hosted regional endpoint; with an override (PMF_S3_ENDPOINT,
// the local farm) "host:port" addresses the bucket in path style
// (https://host:port/BUCKET/), as S3-compatible stores expect, and
// "{bucket}.host:port" in virtual-host style.
S3Address s3_address_for(const StsSession& sts, const char* endpoint_override);
S3Address s3_address_for(const StsSession& sts);

// Storage answered a listing outside 2xx: its status, for the caller to
// decide whether a new try may get past it.
class StorageListingRefused : public util::Error {
 public:
  StorageListingRefused(int status, const std::string& what, std::optional<std::uint64_t> retry_after = std::nullopt)
      : util::Error(what), status_(status), retry_after_(retry_after) {}
  int status() const noexcept { return status_; }
  // The wait its Retry-After asked for, if any.
  std::optional<std::uint64_t> retry_after_secs() const noexcept { return retry_after_; }

 private:
  int status_;
  std::optional<std::uint64_t> retry_after_;
};

// A listing whose storage sends nothing for this long is cut (and may be
// asked again): a page of a thousand keys comes in well under it.
inline constexpr std::chrono::seconds kListingStallLimit{30};

// Throws StorageListingRefused for an answer outside 2xx; `stop` ends the
// request at once.
std::string list_objects_v2(const util::http::Client& http, const StsSession& sts, const S3Address& at,
                            const std::vector<std::pair<std::string, std::string>>& query, const std::string& label,
                            std::int64_t base_time, std::stop_token stop = {});
ObjectPage list_objects_recursive(const util::http::Client& http, const StsSession& sts, const std::string& prefix,
                                  const std::optional<std::string>& token, std::int64_t base_time,
                                  std::stop_token stop = {});
LevelPage list_objects_level(const util::http::Client& http, const StsSession& sts, const std::string& prefix,
                             const std::optional<std::string>& token, std::int64_t base_time);

// The multipart uploads storage holds open under a prefix (one page of
// ListMultipartUploads, up to 1000): what a lost create answer leaves behind.
struct OpenUpload {
  std::string key;
  std::string upload_id;
};
std::vector<OpenUpload> list_open_uploads(const util::http::Client& http, const StsSession& sts,
                                          const std::string& prefix, std::int64_t base_time);
std::vector<OpenUpload> parse_open_uploads(const std::string& xml);

// The XML readers (for tests and fuzzing). An answer whose root is not a
// ListBucketResult (a ListAllMyBucketsResult of a bucketless request, say)
// is refused with an error naming what came back.
ObjectPage parse_recursive_listing(const std::string& xml);
LevelPage parse_level_listing(const std::string& xml, const std::string& prefix);
// S3's "<ServerTime>" of a RequestTimeTooSkewed answer, in Unix seconds.
std::optional<std::int64_t> parse_skew_server_time(std::string_view body);
// An S3 error body fit for an error text or a log: its <Code> and <Message>
// only (each capped), any credential text in them blanked; a body without
// them is not shown at all.
std::string redact_s3_error_body(std::string_view body, const StsSession& sts, std::size_t cap = 2048);

}  // namespace pmf::api
