#pragma once
// The registries of running work that both engines and their commands
// share: cancel flags by job id, and a running upload's entry and page
// channel. The AppContext holds one of each.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "transport/progress_event.hpp"
#include "util/locked.hpp"

namespace pmf::command::ipc {
class PageChannel;
}

namespace pmf::transport {

// A job's cancel flag is a stop source: requests in flight wake on it at
// once, and an entry is "still ours" while it shares the caller's state.
using CancelRegistry = util::Locked<std::map<std::string, std::stop_source>>;

// Removes the job id's entry only while it is still `flag` (the entry this
// caller put there), never a successor's.
void remove_cancel_entry(CancelRegistry& cancels, const std::string& job_id, const std::stop_source& flag);

// From a run's start to its clean-up: its cancel flag, the last progress
// message until the terminal one, the keys it drives and the name the page
// shows it by.
struct RunningUpload {
  std::stop_source cancel;
  std::optional<ProgressEvent> latest;
  // Its last progress said the transfer is over and the user did not cancel
  // it: what is left is clean-up (the manifest's rows, the lease's release),
  // which a quit waits for and cannot get wrong. A user's cancel still has
  // to set its rows aside as the user's. Under the registry's lock, as
  // `latest`.
  bool transfer_ended = false;
  std::vector<std::string> keys;
  std::string label;
  // The resume of interrupted uploads: the engine ids of the runs it drives.
  std::vector<std::string> runs;
  // Stopped because the account signed out, not by the user's cancel.
  std::atomic<bool> stopped_by_sign_out{false};

  // The user's cancel: stops the run, unless what it sent already goes on
  // to the farm (false: too late, nothing is stopped).
  bool cancel_by_user() {
    {
      std::lock_guard l(cancel_mu_);
      if (past_cancel_) return false;
      user_cancelled_ = true;
    }
    cancel.request_stop();
    return true;
  }
  // From here on what the run sent goes on to the farm; false when the
  // user's cancel came first.
  bool pass_cancel_point() {
    std::lock_guard l(cancel_mu_);
    if (user_cancelled_) return false;
    past_cancel_ = true;
    return true;
  }
  bool cancelled_by_user() const {
    std::lock_guard l(cancel_mu_);
    return user_cancelled_;
  }

  // The clean-up is over (aborts and the lease's release sent): told once
  // the entry leaves the registry.
  void mark_ended() { raise(ended_); }
  // False when `until` came first.
  bool wait_ended(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(ended_mu_);
    return ended_cv_.wait_until(l, until, [&] { return ended_; });
  }
  // The claim of the resume of interrupted uploads: its runs are listed, or
  // it let go. A second take-up waits for that before it joins.
  void mark_settled() { raise(settled_); }
  bool wait_settled(std::chrono::steady_clock::time_point until) {
    std::unique_lock l(ended_mu_);
    return ended_cv_.wait_until(l, until, [&] { return settled_ || ended_; });
  }

 private:
  void raise(bool& flag) {
    {
      std::lock_guard l(ended_mu_);
      flag = true;
    }
    ended_cv_.notify_all();
  }

  mutable std::mutex cancel_mu_;
  bool user_cancelled_ = false;
  bool past_cancel_ = false;
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  bool settled_ = false;
};

struct UploadChannel {
  std::shared_ptr<command::ipc::PageChannel> channel;
};

using RunningUploads = util::Locked<std::map<std::string, std::shared_ptr<RunningUpload>>>;
using UploadChannels = util::Locked<std::map<std::string, std::shared_ptr<UploadChannel>>>;

// Both registries of running uploads, for a run's progress path: each
// pointer keeps its owner (the context) alive, as the path outlives the
// command that began the run.
struct UploadRegistries {
  std::shared_ptr<RunningUploads> runs;
  std::shared_ptr<UploadChannels> channels;
};

}  // namespace pmf::transport
