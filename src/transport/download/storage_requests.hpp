#pragma once
// The only code of the download engine that talks to the object storage:
// per-run cache of signed GET URLs, ranged GET with checksum mode, signed
// HEAD, and classified failures. Never writes files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/errors.hpp"
#include "util/http/client.hpp"

namespace pmf::transport::download {

// POST "/downloads/sign-batch" of the farm: the one call the transport
// needs of the API client. Throws the API client's errors.
struct SignBatchAnswer {
  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> heads;
  std::int64_t expires_at = 0;
};
class DownloadSignApi {
 public:
  virtual ~DownloadSignApi() = default;
  virtual SignBatchAnswer sign_download_batch(const std::vector<std::string>& keys,
                                              const std::vector<std::string>* head_keys) = 0;
};

struct SignedGetUrl {
  std::string key;
  std::string url;
  std::int64_t expires_at = 0;
};

struct ChecksumHeader {
  ChecksumKind kind = ChecksumKind::crc32;
  std::string value;
};

struct ByteRange {
  enum class Kind { none, from, between } kind = Kind::none;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  static ByteRange none() { return {}; }
  static ByteRange from(std::uint64_t s) { return {Kind::from, s, 0}; }
  static ByteRange between(std::uint64_t f, std::uint64_t l) { return {Kind::between, f, l}; }
  std::optional<std::string> header_value() const;
};

// The head of a 2xx answer to a GET; the body arrives through the block
// callback afterwards.
struct RangedResponse {
  std::optional<std::string> etag;
  std::optional<ChecksumHeader> checksum;
  std::uint64_t content_length = 0;
  std::uint16_t status = 0;
  std::optional<std::string> content_range;
};

struct ObjectHead {
  std::string etag;
  std::optional<std::string> last_modified;
  std::optional<ChecksumHeader> checksum;
  std::uint64_t size = 0;
  bool has_size = false;
};

class DownloadSigner {
 public:
  DownloadSigner(std::shared_ptr<DownloadSignApi> api, util::http::Client http,
                 std::shared_ptr<const platform::Clock> clock);

  std::shared_ptr<DownloadSignApi> api;
  util::http::Client http;
  std::shared_ptr<const platform::Clock> clock;  // the signed URLs' expiry
  // The head of an answer, and each block of its body, must come within
  // this long; a stall is tried again as any transient failure.
  std::chrono::milliseconds timeout{30000};
  // Told of every stall (the run's progress says so).
  std::function<void()> on_stall;

  std::mutex get_mu;
  std::map<std::string, SignedGetUrl> get_urls;
  std::mutex head_mu;
  std::map<std::string, std::string> head_urls;
  std::mutex sign_gate;
  std::uint64_t sign_calls = 0;  // under sign_gate
};

std::shared_ptr<DownloadSigner> new_download_signer(std::shared_ptr<DownloadSignApi> api, util::http::Client http,
                                                    std::shared_ptr<const platform::Clock> clock);

void sign_download_batch(DownloadSigner& s, const std::vector<std::string>& keys, bool want_heads);
SignedGetUrl signed_get_url(DownloadSigner& s, const std::string& key);

using BlockFn = std::function<void(std::string_view block)>;
using HeadFn = std::function<void(const RangedResponse& head)>;

// Sends the GET; on a 2xx answer calls on_head once, then on_block for each
// body block, and returns when the body ended. Throws FetchError (storage's
// answer or the line's failure, as its kind), TimedOut (no head / stalled
// body), Cancelled, or what the callbacks threw.
void ranged_get(const ByteRange& range, DownloadSigner& s, const SignedGetUrl& url,
                const std::optional<std::string>& if_range, std::stop_token stop, const HeadFn& on_head,
                const BlockFn& on_block);

ObjectHead head_object(DownloadSigner& s, const std::string& key, std::stop_token stop = {});

std::optional<ChecksumHeader> read_checksum_header(const util::http::Response& r);

}  // namespace pmf::transport::download
