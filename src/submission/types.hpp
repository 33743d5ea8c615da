#pragma once
// The records passed between the entry, the driver, preparation and
// settling of one plug-in submission attempt.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bridge/wire_states.hpp"
#include "command/codes.hpp"
#include "util/json.hpp"

namespace pmf::submission {

// What a package-only road packaged: its files and their bytes.
struct PackageCount {
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const PackageCount&) const = default;
};

// What the driver, settling and the enqueue check return, and what the
// entry hands the plug-in: its answer state, text and words' code.
struct SubmitResult {
  bridge::AnswerState state = bridge::AnswerState::failed;
  std::string text;
  // A failure after which no create request of this submission is out or
  // kept: nothing reached the farm.
  bool never_sent = false;
  // failed: why; kept: what it waits for. The plug-in's words come from it.
  std::optional<command::Code> code{};
  std::optional<util::Json> params{};
  std::optional<std::int64_t> job_id{};    // ok: the render job it became
  std::optional<PackageCount> packaged{};  // ok: checked only, nothing sent
  static SubmitResult success(std::string t) { return {bridge::AnswerState::ok, std::move(t)}; }
  static SubmitResult failure(std::string t) { return {bridge::AnswerState::failed, std::move(t)}; }
  static SubmitResult unsent_failure(std::string t) { return {bridge::AnswerState::failed, std::move(t), true}; }
  // A failure whose code is the artist's cancel is the cancelled state.
  static SubmitResult failure(std::string t, std::optional<command::Code> code, std::optional<util::Json> params = {},
                              bool unsent = false);
  static SubmitResult kept_job(std::string t, std::optional<command::Code> why) {
    return {bridge::AnswerState::kept, std::move(t), false, std::move(why)};
  }
  static SubmitResult paused_job();
  bool ok() const { return state == bridge::AnswerState::ok; }
  bool operator==(const SubmitResult&) const = default;
};

// What plugin_submit hands the bridge.
using PluginReply = SubmitResult;

// What a kept submission waits for, as the plug-in and its row are told:
// a farm that answers but cannot serve is busy; no answer at all, a slow
// answer and the application's end say so; any other code says itself.
std::optional<command::Code> kept_reason(std::optional<command::Code> code);

// Which road settling takes for a failed attempt.
enum class AnswerKind : std::uint8_t {
  permanent,
  transient,
  transient_unsent,  // transient, and nothing was sent to the farm
  other_account,     // the attempt or its row belongs to another account
  unowned_row,
  settled_elsewhere,  // already answered by another road
  cannot_tell,
  farm_away,  // the farm gave no answer before anything was sent: kept for its return
};

// A failed attempt's answer.
struct SubmitAnswer {
  std::string message;
  std::optional<command::Code> code;
  std::optional<std::string> detail;   // the attempt's queue key, once enqueued
  std::optional<util::Json> params{};  // the code's placeholder values, for the page's text
  AnswerKind kind = AnswerKind::transient;
  bool operator==(const SubmitAnswer&) const = default;
};

SubmitAnswer make_submit_answer(AnswerKind kind, std::string message);

struct AttemptDone {
  std::optional<std::int64_t> job_id;  // none: packaged only
  std::string note;
  PackageCount packaged{};  // packaged only
  bool operator==(const AttemptDone&) const = default;
};

struct AttemptFailed {
  SubmitAnswer answer;
  bool operator==(const AttemptFailed&) const = default;
};

using AttemptOutcome = std::variant<AttemptDone, AttemptFailed>;

// Why a pass over the kept submissions runs.
enum class ResumeCause : std::uint8_t {
  startup,     // the sweep of a start: it counts an attempt, and refuses one too old or tried too often
  user,        // the user asked to send the kept render jobs again
  kept_retry,  // the retry of kept jobs, once the farm answers again
};

// Post: the plug-in posted. Resume: a pass found the row, for its cause.
struct DriveMode {
  enum class Road { post, resume };
  Road road = Road::post;
  bool sid_derived = false;
  ResumeCause cause = ResumeCause::startup;

  static DriveMode post(bool derived) { return {Road::post, derived, ResumeCause::startup}; }
  static DriveMode resume(bool derived, ResumeCause cause) { return {Road::resume, derived, cause}; }
  bool is_post() const { return road == Road::post; }
  bool is_startup_resume() const { return road == Road::resume && cause == ResumeCause::startup; }
  // A pass asked for again (by the user or the retry): no attempt counted,
  // none refused for its age or its tries.
  bool asked_again() const { return cause != ResumeCause::startup; }
  bool operator==(const DriveMode&) const = default;
};

// The fixed answers that tell the plug-in not to submit again blindly: a
// kept job whose create request went out without a confirmed job, one that
// was not sent yet, and an outcome the app cannot tell.
inline constexpr const char* kRetryNotice =
    "the render farm has not confirmed this job yet — the app has kept it and sends it again with the same key "
    "until the farm answers, so it becomes one job at most; do not submit it again";
inline constexpr const char* kKeptUnsentNotice =
    "this job has not been sent to the render farm yet — the app has kept it and sends it as soon as it can; do "
    "not submit it again";
inline constexpr const char* kCouldNotConfirm =
    "the app could not confirm the outcome of this submission yet — check RENDER JOBS or the website before "
    "submitting it again";
// A submission kept while the farm does not answer; it goes on by itself
// once the farm answers again.
inline constexpr const char* kWaitingForFarm = "Waiting for the farm — it is sent when the connection is back";
// A submission kept while another machine's upload holds the space's lease:
// it goes on by itself once that lease lapses, which the farm lets happen
// kForeignLeaseLapseSecs after the lease's last renewal at the latest.
inline constexpr const char* kWaitingForLease =
    "Waiting for another computer's upload to your space — it is sent once that upload's lease lapses";
inline constexpr command::Code kLeaseWaitCode = command::Code::render_upload_locked;
inline constexpr std::int64_t kForeignLeaseLapseSecs = 300;
// A post answered as the application ends: its submission goes on at the
// next start.
inline constexpr const char* kKeptForNextStart =
    "the app is closing — it has kept this job and sends it when it starts again; do not submit it again";
// A post answered while its submission is paused: it goes on at the
// artist's Resume only.
inline constexpr const char* kPausedNotice =
    "paused in the app — it waits for the artist to resume it there, one job at most; do not submit it again";
inline constexpr const char* kOwnerWaitNote =
    "waiting for the account that submitted it to sign in — never sent under another account";

inline constexpr const char* kLogTarget = "pmf_desktop_lib::dcc::cmd";

}  // namespace pmf::submission
