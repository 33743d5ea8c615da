#pragma once
// The plug-in submissions since the application started, one status per
// submission id in arrival order. Every change reaches the page (while its
// owner is signed in) and the transfer history as a "plugin" row. Memory
// only: nothing is stored. A submission still in flight is always kept;
// of those that ended (submitted, packaged, failed) only the latest
// kKeptEndedSubmissions, so a process that runs for months stays its size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/submitter.hpp"
#include "state/catalogue_states.hpp"
#include "submission/driver.hpp"
#include "util/json.hpp"

namespace pmf::transfers {
class TransfersRecorder;
}
namespace pmf::context {
class AppContext;
}
namespace pmf::transport {
struct ProgressEvent;
}

namespace pmf::submission {

// Where a plug-in submission stands (generated with the page's copy from
// command/error_codes.json). The page and the transfer history get its text
// (submission_state_text); no other code compares the text.
using state::SubmissionState;

std::string_view submission_state_text(SubmissionState s);

struct SubmissionStatus {
  std::optional<std::int64_t> owner_user_id;  // never serialized
  std::optional<std::int64_t> job_id;
  std::string submission_id;
  std::string scene_name;
  std::string dcc;
  SubmissionState state = SubmissionState::received;
  std::vector<SubmissionState> history;
  std::optional<std::string> error;
  std::optional<command::Code> error_code;
  std::optional<util::Json> error_params;  // the code's values, when it has some
  std::optional<std::string> note;
  double percent = 0;
  std::uint64_t bytes_completed = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_sec = 0;
  double eta_seconds = -1;       // the upload's time left, for the history row (-1: cannot tell)
  bool waiting = false;          // its upload waits for the farm to answer (the history row's; never serialized)
  bool waiting_storage = false;  // for its storage (the same)
  std::uint64_t seq = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
  bool resumed = false;  // registered again by a pass over the kept ones (its history row reopens)
  // Paused and resumed by the artist, or taken up from an earlier run: the
  // row says "Resumed". A retry of this run's own is not news of that kind.
  bool came_back = false;
  SubmissionState before_pause = SubmissionState::received;  // where a resume goes back to (never serialized)
  // Its plug-in or its listed row was told it is kept (never serialized;
  // a registration again keeps it): an end after that is news to tell.
  bool told_kept = false;
};

// The page's form, keys in their fixed order.
util::OrderedJson submission_status_json(const SubmissionStatus& s);

// What the registry reads of one upload progress report.
struct SubmissionProgress {
  std::uint64_t bytes_completed = 0, total_bytes = 0;
  std::uint32_t files_completed = 0, total_files = 0;
  double bytes_per_sec = 0;
  double eta_seconds = -1;
  bool finished = false;
  bool complete = false;         // outcome "complete"
  bool waiting = false;          // the farm or its storage is away
  bool waiting_storage = false;  // its storage
};
SubmissionProgress submission_progress_of(const transport::ProgressEvent& e);

inline constexpr std::size_t kKeptEndedSubmissions = 256;

class SubmissionRegistry final : public DriverRegistry {
 public:
  using Publisher = std::function<void(const util::OrderedJson& status)>;
  using UserProvider = std::function<std::optional<std::int64_t>()>;

  SubmissionRegistry(Publisher publisher, UserProvider user);
  ~SubmissionRegistry() override;

  // The transfer history's writer; without one nothing is mirrored.
  void attach_recorder(const transfers::TransfersRecorder& recorder);

  void register_submission(const std::string& sid, const std::string& scene_name, const std::string& dcc, bool resumed,
                           const HistoryOwner& history_owner, bool start_flag,
                           std::optional<std::int64_t> owner_user_id) override;
  void update_submission_progress(const std::string& sid, const SubmissionProgress& p);
  // What was packaged is the record's count, whole: nothing of it waits.
  void mark_submission_packaged(const std::string& sid, const std::string& note, const PackageCount& packaged) override;
  void mark_submission_submitted(const std::string& sid, std::int64_t job_id) override;
  void mark_submission_failed(const std::string& sid, std::optional<command::Code> code, const std::string& error,
                              const std::optional<util::Json>& params = std::nullopt) override;
  void mark_submission_retrying(const std::string& sid, const std::string& note,
                                std::optional<command::Code> code = std::nullopt,
                                const std::optional<util::Json>& params = std::nullopt) override;

  // The artist paused or resumed its row (a paused one stays paused when
  // registered again, until a resume or its end). An ended one is left as
  // it is.
  void set_submission_paused(const std::string& sid, bool paused);
  // The pause of every transfer (the tray's, the page's) holds the uploads
  // of the submissions on their way: their rows say paused as the artist's
  // own pause does, until it is lifted. A kept one waits for the farm first
  // and one creating its job has nothing left to send: neither is held
  // until it starts again.
  void set_all_held(bool held);
  // Its row says paused (by its own pause or by the pause of every transfer).
  bool is_paused(const std::string& sid) const;

  // Told every change that a plug-in is told of too (kept, or an end), in
  // the order made, outside the registry's lock. Added by the setup.
  using Follower = std::function<void(const SubmissionStatus& status)>;
  void add_follower(Follower follower);

  std::vector<SubmissionStatus> snapshot() const;
  std::optional<std::int64_t> signed_in_user() const { return user_ ? user_() : std::nullopt; }

  void put_resume_owner(const std::string& sid, std::optional<std::string> owner);
  HistoryOwner take_resume_owner(const std::string& sid) override;
  std::optional<std::string> session_owner_key() override;

 private:
  template <class F>
  std::optional<SubmissionStatus> change(const std::string& sid, F&& f);
  // `news`: its followers are told whatever its state.
  void publish(const SubmissionStatus& copy, const HistoryOwner& owner, bool start_flag, bool news = false);
  void emit(const SubmissionStatus& copy);
  void mirror(const SubmissionStatus& copy, const std::optional<std::string>& owner, bool start_flag);
  void forget_ended_past_bound();  // under mu_
  static void hold(SubmissionStatus& r);
  // Back to where it stood, unless a pause still holds it (under mu_).
  void release(SubmissionStatus& r, bool& changed) const;

  Publisher publish_;
  UserProvider user_;
  std::mutex followers_mu_;  // held while the followers run: changes reach them in order
  std::vector<Follower> followers_;
  std::unique_ptr<transfers::TransfersRecorder> recorder_;

  mutable std::mutex mu_;  // submissions mutex
  std::vector<std::string> order_;
  std::map<std::string, SubmissionStatus> records_;
  std::uint64_t counter_ = 0;
  std::set<std::string> paused_;  // paused by the artist
  bool all_held_ = false;         // every transfer is paused

  std::mutex owners_mu_;  // resume owners mutex
  std::map<std::string, std::optional<std::string>> resume_owners_;

  std::mutex engines_mu_;  // engine id -> live history row
  std::map<std::string, std::uint64_t> engines_;
};

// What a plug-in following the submission is told of its record: kept
// while it is retrying or paused, its job, what was checked, or why it
// failed; none while it is on its way again.
std::optional<bridge::PluginSubmitOutcome> plugin_news_of(const SubmissionStatus& status);

// Every record, unfiltered, in its page form (the quit census reads states).
std::vector<util::OrderedJson> snapshot_submissions(const SubmissionRegistry& r);

// plugin_submissions: the records without owner and those of the signed-in
// user (none when signed out or the key is not a "sub:" key).
util::OrderedJson plugin_submissions(const SubmissionRegistry& r, const std::optional<std::string>& account_key);
// What earlier runs of the history's session owner submitted, as their
// finished history rows keep them, oldest first; none the registry lists.
std::vector<SubmissionStatus> earlier_submissions(const transfers::TransfersRecorder& history,
                                                  const SubmissionRegistry& r);
// The command body: the account key of the API client's token.
util::OrderedJson plugin_submissions_for_page(const context::AppContext& ctx, const SubmissionRegistry& r);

}  // namespace pmf::submission
