// What storage holds under a key whose send may have got up unanswered: a
// launch killed while a body was on the line leaves the ledger's row begun,
// yet storage may have taken every byte that the line still carried.
#include <charconv>

#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "log/log.hpp"
#include "transport/signed_url.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "util/http/status.hpp"

namespace pmf::transport::upload {
namespace {

// Signs a download for the single key and sends a HEAD to the signed address, so no body is
// fetched. True needs both the stored length and the stored CRC32 to match; a key without an
// address, a non-2xx answer, a missing header or an exception gives false, and the file is sent.
bool storage_holds(UploadOrchestrator& o, const std::string& key, std::uint64_t size, std::uint32_t crc) {
  try {
    const std::vector<std::string> keys{key};
    const api::DownloadSignBatchResp signed_urls = api::sign_download_batch(*o.api, keys, &keys);
    auto head = signed_urls.heads.find(key);
    if (head == signed_urls.heads.end()) return false;
    check_storage_url(head->second);
    util::http::Request r;
    r.method = "HEAD";
    r.url = head->second;
    // A redirect would lead to an address that check_storage_url has not seen; unfollowed, a 3xx
    // answer fails the 2xx test below.
    r.follow_redirects = false;
    r.stop = o.cancel.get_token();
    limit_storage_request(o, r);
    // S3 returns the stored checksum only when this header asks for it; it is sent only when the
    // URL's signature covers it.
    if (url_signs_header(r.url, "x-amz-checksum-mode")) r.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
    const util::http::Response resp = o.api->http().send(r);
    if (!util::http::is_2xx(resp.status)) return false;
    const auto length = resp.header("Content-Length");
    const auto stored_crc = resp.header("x-amz-checksum-crc32");
    std::uint64_t stored_size = 0;
    if (!length || !stored_crc ||
        std::from_chars(length->data(), length->data() + length->size(), stored_size).ec != std::errc())
      return false;
    return stored_size == size && *stored_crc == checksum_text(crc);
  } catch (const std::exception& e) {
    log::info(kLogTarget, "what storage holds under the key is not known — the file is sent",
              {log::text("key", key), log::display("error", failure_text(e))});
    return false;
  }
}

}  // namespace

bool holds_these_bytes(UploadOrchestrator& o, const UploadFileSpec& spec, std::uint64_t size, std::uint32_t crc) {
  // Storage is asked first, so the whole file is read from disk only when a match is possible.
  // That read shows that the source still has the bytes the caller's CRC stands for.
  if (!storage_holds(o, spec.key, size, crc)) return false;
  try {
    return read_part_crc(spec.source_path, 0, size) == crc;
  } catch (const std::exception& e) {
    log::info(kLogTarget, "the file is not read — it is sent",
              {log::text("key", spec.key), log::display("error", failure_text(e))});
    return false;
  }
}

}  // namespace pmf::transport::upload
