#pragma once
// The multipart uploads that live runs of this process hold, and the keys
// they have a create in flight for. Several runs may upload one key at once
// (a page upload nested in a resumed one): a run's clean-up of open uploads
// it does not know must leave the others' alone.
#include <string>

namespace pmf::transport::upload {

// Held while a run uses an upload (or waits for a create's answer, with an
// empty upload id); released when it goes.
class LiveUploadHold {
 public:
  LiveUploadHold() = default;
  LiveUploadHold(const void* run, std::string key, std::string upload_id);
  ~LiveUploadHold();
  LiveUploadHold(LiveUploadHold&& o) noexcept;
  LiveUploadHold& operator=(LiveUploadHold&& o) noexcept;
  LiveUploadHold(const LiveUploadHold&) = delete;
  LiveUploadHold& operator=(const LiveUploadHold&) = delete;

 private:
  void release() noexcept;
  const void* run_ = nullptr;
  std::string key_, upload_id_;
};

enum class HeldBy : unsigned char { nobody, another_run, another_create };
// Whether a run other than `run` holds the upload, or has a create of the
// key in flight (whose upload may be this one).
HeldBy held_by_another(const void* run, const std::string& key, const std::string& upload_id);

}  // namespace pmf::transport::upload
