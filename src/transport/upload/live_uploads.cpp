/*
 * Keeps one table for the process, by key, of the runs that hold an upload or wait for a create. A
 * LiveUploadHold adds its entry when built and removes it when destroyed or assigned over;
 * held_by_another searches the entries of other runs. The registry's mutex covers each access.
 */
#include "transport/upload/live_uploads.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pmf::transport::upload {
namespace {

struct Held {
  const void* run;
  std::string upload_id;  // empty: a create in flight
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<Held>> by_key;
};

// Upload ids are the farm's and unique, so one table serves every context
// of the process.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

LiveUploadHold::LiveUploadHold(const void* run, std::string key, std::string upload_id)
    : run_(run), key_(std::move(key)), upload_id_(std::move(upload_id)) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.by_key[key_].push_back({run_, upload_id_});
}

LiveUploadHold::~LiveUploadHold() { release(); }

// The entry stays in the table and passes to the new hold; the null run_ keeps the source from
// removing it.
LiveUploadHold::LiveUploadHold(LiveUploadHold&& o) noexcept
    : run_(std::exchange(o.run_, nullptr)), key_(std::move(o.key_)), upload_id_(std::move(o.upload_id_)) {}

LiveUploadHold& LiveUploadHold::operator=(LiveUploadHold&& o) noexcept {
  if (this != &o) {
    release();
    run_ = std::exchange(o.run_, nullptr);
    key_ = std::move(o.key_);
    upload_id_ = std::move(o.upload_id_);
  }
  return *this;
}

void LiveUploadHold::release() noexcept {
  if (!run_) return;
  Registry& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.by_key.find(key_);
  if (it != r.by_key.end()) {
    auto& list = it->second;
    for (auto h = list.begin(); h != list.end(); ++h) {
      // One entry only: an equal hold has its own.
      if (h->run == run_ && h->upload_id == upload_id_) {
        list.erase(h);
        break;
      }
    }
    if (list.empty()) r.by_key.erase(it);
  }
  run_ = nullptr;
}

HeldBy held_by_another(const void* run, const std::string& key, const std::string& upload_id) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.by_key.find(key);
  if (it == r.by_key.end()) return HeldBy::nobody;
  HeldBy seen = HeldBy::nobody;
  for (const Held& h : it->second) {
    if (h.run == run) continue;
    // A create is only remembered, since a later entry may name the upload: with {B, ""} and {C,
    // "u1"}, run A gets another_run for "u1" and another_create for "u2".
    if (h.upload_id.empty())
      seen = HeldBy::another_create;
    else if (h.upload_id == upload_id)
      return HeldBy::another_run;
  }
  return seen;
}

}  // namespace pmf::transport::upload
