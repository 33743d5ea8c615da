#pragma once
// Between the files of the upload engine only.
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "transport/upload/engine.hpp"
#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "util/run_bounded.hpp"

namespace pmf::transport::upload {

inline constexpr const char* kTarget = "pmf_desktop_lib::transport::orchestrator";

struct CompletedPart {
  std::string etag;
  std::uint64_t size = 0;
  std::uint32_t part_number = 0;
  std::uint32_t crc32 = 0;
};

struct MultipartHandle {
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;
};

// Shared cells of one multipart file.
struct FileCells {
  std::atomic<bool> cancel{false};
  std::atomic<std::uint8_t> source_change{0};  // 0 none, 1 Vanished, 2 Changed
  api::FirstFatalSlot first_error;
};

struct PartJob {
  std::optional<Fingerprint> expected;
  FileCells* cells = nullptr;
  UploadOrchestrator* orch = nullptr;
  const std::string* key = nullptr;
  const std::string* path = nullptr;
  const MultipartHandle* handle = nullptr;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::int64_t job_id = 0;
  std::uint32_t part_number = 0;
};

std::optional<CompletedPart> upload_part(const PartJob& job);
FileOutcome upload_single_put(const std::optional<Fingerprint>& start, UploadOrchestrator& o,
                              const UploadFileSpec& spec, std::uint64_t size);
MultipartHandle create_or_resume_mpu(const std::optional<Fingerprint>& start, UploadOrchestrator& o,
                                     const UploadFileSpec& spec);
void mark_job_skipped(const state::ResumeStore& store, const std::string& key);

// Signing coalescers; the whole failure (its CmdError included) reaches
// every waiter.
std::string sign_part_url(MultipartUploader& up, const std::string& upload_id, const std::string& key,
                          std::uint32_t part_number, const std::string& checksum, std::uint64_t part_size);
std::string sign_single_url(MultipartUploader& up, const std::string& key, const std::string& checksum);
// Held by a single-PUT file for as long as it may still ask for a URL: a
// batch whose window has every such file already in it cannot grow, so it
// goes at once instead of sleeping out the window.
class SingleSignSeat {
 public:
  explicit SingleSignSeat(MultipartUploader& up);
  ~SingleSignSeat();
  SingleSignSeat(const SingleSignSeat&) = delete;
  SingleSignSeat& operator=(const SingleSignSeat&) = delete;

 private:
  MultipartUploader& up_;
};

// Refuses a signed URL that is not https (file bytes never go in clear).
void check_storage_url(const std::string& url);
std::chrono::milliseconds storage_timeout(const UploadOrchestrator& o, std::uint64_t bytes);

}  // namespace pmf::transport::upload
