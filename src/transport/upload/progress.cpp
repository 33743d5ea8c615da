/*
 * Gathers an upload run's counters, current file and final status into one event, hands it to a
 * sink and renders it as JSON. Transfer code moves the atomic counters without a lock; emit() and
 * snapshot() both read them through build_locked() under rate_mu_. Updates are throttled and may
 * be dropped, so the end of the run goes through set_run_status(), which forces its event out.
 */
#include "transport/upload/progress.hpp"

#include <cmath>

namespace pmf::transport::upload {

std::string_view upload_outcome_text(std::uint8_t code) {
  switch (code) {
    case 1: return "complete";
    case 2: return "sync-deferred";
    case 3: return "partial";
    case 4: return "failed";
    default: return "in-flight";
  }
}

OrderedJson to_json(const ProgressEvent& e) {
  OrderedJson j;
  // JSON has no infinity or NaN, so such an estimate is written as null.
  auto num = [](double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); };
  j["bytesCompleted"] = e.bytes_completed;
  j["totalBytes"] = e.total_bytes;
  j["filesCompleted"] = e.files_completed;
  j["totalFiles"] = e.total_files;
  j["etaSeconds"] = num(e.eta_seconds);
  j["bytesPerSec"] = num(e.bytes_per_sec);
  j["currentFile"] = e.current_file;
  j["finished"] = e.finished;
  j["outcome"] = e.outcome;
  j["skipped"] = e.skipped;
  j["failed"] = e.failed;
  // An absent reason is still written, as null, so the key is there in every message.
  j["failedReason"] = e.failed_reason ? OrderedJson(*e.failed_reason) : OrderedJson(nullptr);
  OrderedJson omitted = OrderedJson::array();
  for (const auto& o : e.omitted_keys) {
    OrderedJson entry;
    entry["key"] = o.key;
    entry["reason"] = o.reason ? OrderedJson(*o.reason) : OrderedJson(nullptr);
    omitted.push_back(std::move(entry));
  }
  j["omittedKeys"] = std::move(omitted);
  return j;
}

std::optional<OmittedKeyInfo> omitted_key_of_outcome(const std::string& key, const FileOutcome& o) {
  if (o.kind == FileOutcome::Kind::Skipped) return OmittedKeyInfo{key, std::string(source_change_name(o.change))};
  if (o.kind == FileOutcome::Kind::Unsent) return OmittedKeyInfo{key, std::string("unsent")};
  return std::nullopt;
}

ProgressEmitter::ProgressEmitter(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files)
    : sink_(std::move(sink)), total_bytes_(total_bytes), total_files_(total_files) {}

// The caller holds rate_mu_, which guards rate_ and current_file_. The reason and omitted locks
// are taken inside it, one after the other, so code holding either of them must not ask for
// rate_mu_.
ProgressEvent ProgressEmitter::build_locked() const {
  ProgressEvent e;
  e.bytes_completed = bytes.load();
  e.total_bytes = total_bytes_;
  e.files_completed = static_cast<std::uint32_t>(files.load());
  e.total_files = total_files_;
  e.eta_seconds = rate_.eta_seconds(e.bytes_completed, e.total_bytes);
  e.bytes_per_sec = rate_.bytes_per_sec();
  e.current_file = current_file_;
  e.finished = finished_.load();
  e.outcome = std::string(upload_outcome_text(outcome_.load()));
  e.skipped = skipped_.load();
  e.failed = failed_.load();
  {
    std::lock_guard l(reason_mu_);
    e.failed_reason = reason_;
  }
  {
    std::lock_guard l(omitted_mu_);
    e.omitted_keys = omitted_;
  }
  return e;
}

void ProgressEmitter::emit(bool force) {
  ProgressEvent e;
  {
    std::lock_guard l(rate_mu_);
    auto now = Clock::now();
    if (rate_.throttled(now, force)) return;
    // Fed before the sink is checked, so snapshot() has a rate even when there is no sink.
    rate_.on_message(now, bytes.load());
    e = build_locked();
  }
  if (!sink_) return;
  try {
    // Called with no lock held, so a slow sink does not block the others and may itself call
    // snapshot(). Emits from several threads can therefore reach it at once or out of order.
    sink_(e);
  } catch (...) {
    // A page that cannot take progress must not stop the upload.
  }
}

ProgressEvent ProgressEmitter::snapshot() const {
  std::lock_guard l(rate_mu_);
  return build_locked();
}

void ProgressEmitter::set_current_file(std::string name) {
  std::lock_guard l(rate_mu_);
  current_file_ = std::move(name);
}

void ProgressEmitter::set_run_status(std::uint8_t code, std::uint32_t skipped, std::uint32_t failed,
                                     std::optional<std::string> reason, std::vector<OmittedKeyInfo> omitted) {
  outcome_.store(code);
  skipped_.store(skipped);
  failed_.store(failed);
  {
    std::lock_guard l(reason_mu_);
    reason_ = std::move(reason);
  }
  {
    std::lock_guard l(omitted_mu_);
    omitted_ = std::move(omitted);
  }
  // Set last, while build_locked() reads it before the outcome, counts, reason and omitted keys:
  // an event that says finished already carries them.
  finished_.store(true);
  emit(true);
}

std::shared_ptr<ProgressEmitter> new_progress_emitter(ProgressSink sink, std::uint64_t total_bytes,
                                                      std::uint32_t total_files) {
  return std::make_shared<ProgressEmitter>(std::move(sink), total_bytes, total_files);
}

}  // namespace pmf::transport::upload
