// Signing requests made within a short window are sent as one. Every path
// out of the send answers every slot, so no waiter is ever left without an
// answer; a failure reaches each waiter as its text, without its key. The
// single-PUT window closes early once as many files have joined as hold a
// seat: no one else could join it.
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "command/cmd_error.hpp"
#include "transport/upload/internal.hpp"
#include "util/error.hpp"

namespace pmf::transport::upload {

namespace {

// A waiter's answer: its URL, or the text of the failure (and whether the
// farm was away). A value, not an exception: each waiter throws its own on
// its own thread, and no exception is shared between threads.
struct SignAnswer {
  std::string url;
  std::optional<std::string> failure;
  bool away = false;
  std::optional<std::uint64_t> asked_secs;  // the Retry-After the answer asked for
};
struct PartSignRequest {
  std::string checksum;
  std::promise<SignAnswer> reply;
  std::uint32_t part_number = 0;
};
struct SingleSignRequest {
  std::string key;
  std::string checksum;
  std::promise<SignAnswer> reply;
};

// A copy of the failure per waiter: the text of the whole chain only. The
// batch's message key stays with the batch: an "auth.expired" of one signing
// request must not end every file that waited on it Failed (never resumed);
// they end Unsent with the readable reason, and a later run takes them up.
// A farm that did not answer, or could not serve, is said so to every
// waiter, each of which then waits for it.
template <class Req>
void answer_all_failed(std::vector<Req>& batch, const std::exception_ptr& failure) {
  const auto asked = asked_wait(failure);
  const SignAnswer answer{{},
                          util::error_chain_text(failure),
                          farm_away(failure),
                          asked.count() > 0 ? std::optional<std::uint64_t>(asked.count()) : std::nullopt};
  for (auto& r : batch) {
    try {
      r.reply.set_value(answer);
    } catch (const std::future_error&) {
      // That caller was answered already.
    }
  }
}

SignAnswer no_url(std::string text) { return SignAnswer{{}, std::move(text), false, std::nullopt}; }

std::string wait_reply(std::future<SignAnswer>& f, const char* dropped) {
  SignAnswer answer;
  try {
    answer = f.get();
  } catch (const std::future_error&) {
    throw util::Error(dropped);
  }
  if (!answer.failure) return std::move(answer.url);
  if (answer.away) throw AwayFailure(std::move(*answer.failure), answer.asked_secs);
  throw util::Error(std::move(*answer.failure));
}

}  // namespace

struct SignState {
  std::mutex pending_mu;
  std::map<std::string, std::vector<PartSignRequest>> pending;
  std::mutex single_mu;
  std::condition_variable single_cv;
  std::vector<SingleSignRequest> single_list;
  std::size_t single_seats = 0;  // single-PUT files that may still ask (SingleSignSeats)
  // URLs signed ahead of need (SignAhead), by key: the checksum they sign
  // and the URL. Each serves one attempt, the first of its file.
  std::map<std::string, std::pair<std::string, std::string>> ahead;
  // Keys being signed ahead now: their files wait for that answer instead
  // of signing twice. Keys that asked the batching are never signed ahead.
  std::set<std::string> ahead_pending, asked;
  std::condition_variable_any ahead_cv;
  // Bytes the signing ahead read, by key (keep_read_ahead).
  std::map<std::string, ReadAhead> read_ahead;
  bool batch_full() const { return single_list.size() >= single_seats; }
};

std::vector<SignedSingle> sign_single_batch(MultipartUploader& up,
                                            const std::vector<std::pair<std::string, std::string>>& files) {
  auto urls = api::sign_single_puts(api::build_sign_batch_body(*up.api, "/uploads/sign-batch", files, true));
  std::vector<SignedSingle> out;
  out.reserve(urls.size());
  for (auto& u : urls) out.push_back({std::move(u.key), std::move(u.url)});
  return out;
}

std::vector<std::string> claim_signing_ahead(MultipartUploader& up, const std::vector<std::string>& keys) {
  SignState& s = *up.sign;
  std::vector<std::string> claimed;
  std::lock_guard l(s.single_mu);
  for (const auto& k : keys)
    if (!s.asked.count(k) && !s.ahead.count(k) && s.ahead_pending.insert(k).second) claimed.push_back(k);
  return claimed;
}

void keep_read_ahead(MultipartUploader& up, const std::string& key, FileStamp seen, std::string bytes) {
  SignState& s = *up.sign;
  std::lock_guard l(s.single_mu);
  s.read_ahead[key] = {seen, std::move(bytes)};
}

std::optional<ReadAhead> take_read_ahead(MultipartUploader& up, const std::string& key,
                                         const std::optional<Fingerprint>& start) {
  SignState& s = *up.sign;
  std::lock_guard l(s.single_mu);
  auto it = s.read_ahead.find(key);
  if (it == s.read_ahead.end()) return std::nullopt;
  ReadAhead ahead = std::move(it->second);
  s.read_ahead.erase(it);
  if (!start || ahead.seen.fp != *start) return std::nullopt;
  return ahead;
}

std::optional<FileStamp> read_ahead_stamp(MultipartUploader& up, const std::string& key) {
  SignState& s = *up.sign;
  std::lock_guard l(s.single_mu);
  auto it = s.read_ahead.find(key);
  if (it == s.read_ahead.end()) return std::nullopt;
  return it->second.seen;
}

void keep_signed_ahead(MultipartUploader& up, const std::vector<std::string>& claimed,
                       const std::vector<std::pair<std::string, std::string>>& files, std::vector<SignedSingle> urls) {
  SignState& s = *up.sign;
  std::map<std::string, std::string> checksum_of(files.begin(), files.end());
  {
    std::lock_guard l(s.single_mu);
    for (auto& u : urls) {
      auto c = checksum_of.find(u.key);
      if (c != checksum_of.end() && s.ahead_pending.count(u.key)) s.ahead[u.key] = {c->second, std::move(u.url)};
    }
    for (const auto& k : claimed) s.ahead_pending.erase(k);
  }
  s.ahead_cv.notify_all();
}

SingleSignSeats::SingleSignSeats(MultipartUploader& up, std::size_t seats) : up_(up), held_(seats) {
  std::lock_guard l(up_.sign->single_mu);
  up_.sign->single_seats += seats;
}

SingleSignSeats::~SingleSignSeats() {
  while (held_ > 0) give_back_one();
}

void SingleSignSeats::give_back_one() {
  if (held_ == 0) return;
  --held_;
  SignState& s = *up_.sign;
  std::lock_guard l(s.single_mu);
  --s.single_seats;
  if (!s.single_list.empty() && s.batch_full()) s.single_cv.notify_all();
}

MultipartUploader::MultipartUploader(std::shared_ptr<UploadApi> api_, std::string project_prefix_,
                                     std::shared_ptr<LeaseCell> cell, std::shared_ptr<std::mutex> lock)
    : project_prefix(std::move(project_prefix_)),
      api(std::move(api_)),
      lease_cell(std::move(cell)),
      project_lock(std::move(lock)),
      sign(std::make_unique<SignState>()) {}

MultipartUploader::~MultipartUploader() = default;

std::string sign_part_url(MultipartUploader& up, const std::string& upload_id, const std::string& key,
                          std::uint32_t part_number, const std::string& checksum, std::uint64_t part_size) {
  SignState& s = *up.sign;
  std::promise<SignAnswer> promise;
  std::future<SignAnswer> reply = promise.get_future();
  bool leader;
  {
    std::lock_guard l(s.pending_mu);
    auto& list = s.pending[key];
    leader = list.empty();
    list.push_back(PartSignRequest{checksum, std::move(promise), part_number});
  }
  if (leader) {
    std::this_thread::sleep_for(up.part_window);
    std::vector<PartSignRequest> batch;
    {
      std::lock_guard l(s.pending_mu);
      auto it = s.pending.find(key);
      batch = std::move(it->second);
      s.pending.erase(it);
    }
    try {
      std::vector<api::PartChecksum> entries;
      for (const auto& r : batch) entries.push_back({r.part_number, r.checksum});
      auto urls = api::mpu_sign_parts(*up.api, upload_id, key, entries, part_size);
      std::map<std::uint32_t, std::string> by_part;
      for (auto& u : urls) by_part[u.part_number] = std::move(u.url);
      for (auto& r : batch) {
        auto it = by_part.find(r.part_number);
        if (it != by_part.end()) {
          r.reply.set_value(SignAnswer{it->second, std::nullopt, false, std::nullopt});
        } else {
          r.reply.set_value(no_url("sign-batch returned no URL for part " + std::to_string(r.part_number)));
        }
      }
    } catch (...) {
      answer_all_failed(batch, std::current_exception());
    }
  }
  return wait_reply(reply, "sign coalescer dropped");
}

std::string sign_single_url(MultipartUploader& up, const std::string& key, const std::string& checksum,
                            std::stop_token stop) {
  SignState& s = *up.sign;
  std::promise<SignAnswer> promise;
  std::future<SignAnswer> reply = promise.get_future();
  bool leader;
  {
    std::unique_lock l(s.single_mu);
    // The user's cancel ends the wait for a URL signed ahead, however long
    // that signing takes.
    if (!s.ahead_cv.wait(l, stop, [&] { return !s.ahead_pending.count(key); }))
      throw util::Error("single-PUT URL of " + key + ": cancelled while it was being signed ahead");
    // Signed ahead for the same bytes: taken once, so a later attempt of
    // the file signs anew.
    if (auto it = s.ahead.find(key); it != s.ahead.end()) {
      auto [signed_checksum, url] = std::move(it->second);
      s.ahead.erase(it);
      if (signed_checksum == checksum) return url;
    }
    s.asked.insert(key);
    leader = s.single_list.empty();
    s.single_list.push_back(SingleSignRequest{key, checksum, std::move(promise)});
    if (!leader && s.batch_full()) s.single_cv.notify_all();
  }
  if (leader) {
    std::vector<SingleSignRequest> batch;
    {
      std::unique_lock l(s.single_mu);
      s.single_cv.wait_for(l, up.single_window, [&] { return s.batch_full(); });
      batch.swap(s.single_list);
    }
    try {
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& r : batch) files.emplace_back(r.key, r.checksum);
      auto urls = sign_single_batch(up, files);
      std::map<std::string, std::string> by_key;
      for (auto& u : urls) by_key[u.key] = std::move(u.url);
      for (auto& r : batch) {
        auto it = by_key.find(r.key);
        if (it != by_key.end()) {
          r.reply.set_value(SignAnswer{it->second, std::nullopt, false, std::nullopt});
        } else {
          r.reply.set_value(no_url("sign-batch (single-PUT) returned no URL for " + r.key));
        }
      }
    } catch (...) {
      answer_all_failed(batch, std::current_exception());
    }
  }
  return wait_reply(reply, "single-PUT sign coalescer dropped");
}

}  // namespace pmf::transport::upload
