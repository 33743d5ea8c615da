// Single-PUT URLs signed before their files ask for them.
#include <algorithm>
#include <deque>
#include <future>
#include <set>

#include "log/log.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "transport/upload/lane_rows.hpp"
#include "transport/upload/ledger_writes.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::upload {

namespace {

// Files up to this size are signed ahead: their PUT is short enough that a
// signing round trip of their own would be a large share of it. Larger ones
// would be read once more for nothing much.
constexpr std::uint64_t kAheadMaxBytes = 4ull << 20;
// Files per signing request.
constexpr std::size_t kAheadBatch = 64;
// Files up to this size keep the bytes read for their checksum for their
// first attempt, which then opens the file no more: a few MiB at most for
// the files signed ahead and not yet started.
constexpr std::uint64_t kKeepBytesMax = 64 * 1024;
// Signing requests on their way at once.
constexpr std::size_t kSigningAtOnce = 2;

bool signed_ahead_kind(const UploadFileSpec& f) {
  return part_count(f.size, f.part_size) < 2 && f.size <= kAheadMaxBytes;
}

}  // namespace

SignAhead::SignAhead(UploadOrchestrator& o, const std::vector<UploadFileSpec>& lane, std::size_t first,
                     std::size_t lead)
    : o_(o), lane_(lane), first_(first), lead_(std::max<std::size_t>(lead, 1)) {
  auto stop = [this] {
    {
      std::lock_guard l(mu_);
      stop_.request_stop();
    }
    cv_.notify_all();
  };
  on_cancel_.emplace(o_.cancel.get_token(), stop);
  if (first_ < lane_.size()) task_ = util::Runtime::shared().spawn_with_result([this] { loop(); });
}

SignAhead::~SignAhead() {
  {
    std::lock_guard l(mu_);
    stop_.request_stop();
  }
  cv_.notify_all();
  if (task_.valid()) task_.wait();
  on_cancel_.reset();
}

void SignAhead::started(std::size_t i) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    started_ = std::max(started_, i + 1);
    wake = wakes_at_ != 0 && started_ >= wakes_at_;
    if (wake) wakes_at_ = 0;
  }
  if (wake) cv_.notify_all();
}

void SignAhead::loop() {
  // The batches whose signing is on its way; the next batch's files are read
  // meanwhile, so the workers never wait for reads and a signing round trip
  // in turn.
  std::deque<std::future<void>> signing;
  struct Drain {
    std::deque<std::future<void>>& signing;
    ~Drain() {
      for (auto& f : signing) f.wait();
    }
  } drain{signing};
  std::size_t next = first_;
  while (next < lane_.size()) {
    std::size_t end = 0;
    {
      std::unique_lock l(mu_);
      // Beyond the lead: woken once started_ + lead_ passes `next`.
      if (next >= started_ + lead_) wakes_at_ = next - lead_ + 1;
      cv_.wait(l, [&] { return stop_.stop_requested() || next < started_ + lead_; });
      wakes_at_ = 0;
      if (stop_.stop_requested()) return;
      end = std::min(lane_.size(), next + kAheadBatch);
    }
    if (wait_if_paused(*o_.global_pause, *o_.own_pause, stop_.get_token())) return;
    std::vector<const UploadFileSpec*> todo;
    std::vector<std::string> keys;
    for (; next < end; ++next) {
      const UploadFileSpec& f = lane_[next];
      if (!signed_ahead_kind(f)) continue;
      todo.push_back(&f);
      keys.push_back(f.key);
    }
    const std::vector<bool> no_row = skip_complete(todo, keys);
    std::vector<std::string> claimed = claim_signing_ahead(*o_.uploader, keys);
    if (claimed.empty()) continue;
    std::set<std::string> mine(claimed.begin(), claimed.end());
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<state::UploadJobRow> begun;
    for (std::size_t t = 0; t < todo.size(); ++t) {
      const UploadFileSpec* f = todo[t];
      if (!mine.count(f->key)) continue;
      try {
        if (f->size <= kKeepBytesMax) {
          FileStamp seen;
          std::string bytes = read_whole(f->source_path, f->size, &seen);
          // Grown or shrunk since it was planned: its own step reads it again.
          if (bytes.size() != f->size) continue;
          const std::uint32_t crc = crc32_update(0, bytes.data(), bytes.size());
          files.emplace_back(f->key, checksum_text(crc));
          // A key with a row of its own is left to its file's step, which
          // decides what that row means.
          if (no_row[t] && o_.ledger) begun.push_back(begun_single_put_row(o_, *f, f->size, crc, seen.fp.modified));
          keep_read_ahead(*o_.uploader, f->key, seen, std::move(bytes));
        } else {
          files.emplace_back(f->key, checksum_text(read_part_crc(f->source_path, 0, f->size)));
        }
      } catch (const std::exception&) {
        // Unreadable now: the file's own step says why when it gets there.
      }
    }
    // Stored before any of the batch's URLs can serve a PUT.
    if (o_.ledger) o_.ledger->begin_ahead(std::move(begun));
    if (signing.size() >= kSigningAtOnce) {
      signing.front().wait();
      signing.pop_front();
    }
    signing.push_back(util::Runtime::shared().spawn_with_result(
        [this, claimed = std::move(claimed), files = std::move(files)] { sign(claimed, files); }));
  }
}

std::vector<bool> SignAhead::skip_complete(std::vector<const UploadFileSpec*>& todo,
                                           std::vector<std::string>& keys) const {
  using Held = LaneRows::Held;
  // The lane's rows are read once for its files, which take them later.
  // Not known: as a row that is neither complete nor absent.
  std::vector<Held> held(keys.size(), Held::other);
  std::vector<std::string> unknown;
  std::vector<std::size_t> unknown_at;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::optional<Held> h = o_.lane_rows ? o_.lane_rows->held(keys[i]) : std::nullopt;
    if (h) {
      held[i] = *h;
    } else {
      unknown.push_back(keys[i]);
      unknown_at.push_back(i);
    }
  }
  if (!unknown.empty()) {
    std::vector<std::optional<state::UploadJobRow>> rows;
    try {
      rows = o_.store.select_upload_jobs(unknown);
    } catch (const std::exception&) {
      // The file's own step reads its row again and says what failed.
      rows.clear();
    }
    for (std::size_t j = 0; j < rows.size() && j < unknown_at.size(); ++j)
      held[unknown_at[j]] = !rows[j]                                       ? Held::no_row
                            : rows[j]->is(state::UploadJobState::complete) ? Held::complete
                                                                           : Held::other;
  }
  std::vector<bool> no_row;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    // Done in an earlier run: nothing to sign.
    if (held[i] == Held::complete) continue;
    if (kept != i) {
      todo[kept] = todo[i];
      keys[kept] = std::move(keys[i]);
    }
    no_row.push_back(held[i] == Held::no_row);
    ++kept;
  }
  todo.resize(kept);
  keys.resize(kept);
  return no_row;
}

void SignAhead::sign(const std::vector<std::string>& claimed,
                     const std::vector<std::pair<std::string, std::string>>& files) const {
  std::vector<SignedSingle> urls;
  try {
    if (!files.empty()) urls = sign_single_batch(*o_.uploader, files);
  } catch (const std::exception& e) {
    // Each file signs its own URL then, and meets the failure itself.
    log::warn(kLogTarget, "single-PUT URLs not signed ahead — each file signs its own",
              {log::num("files", static_cast<std::uint64_t>(files.size())), log::display("error", failure_text(e))});
  }
  keep_signed_ahead(*o_.uploader, claimed, files, std::move(urls));
}

}  // namespace pmf::transport::upload
