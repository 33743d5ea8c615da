#pragma once
// The records passed between the entry, the driver, preparation and
// settling of one plug-in submission attempt.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/json.hpp"

namespace pmf::dcc {

// What the driver, settling and the enqueue check return; the entry shows
// success to the plug-in as "ok" and failure as "failed".
struct SubmitResult {
  bool ok = false;
  std::string text;
  static SubmitResult success(std::string t) { return {true, std::move(t)}; }
  static SubmitResult failure(std::string t) { return {false, std::move(t)}; }
  bool operator==(const SubmitResult&) const = default;
};

// What plugin_submit hands the bridge: state "ok" or "failed" and the text.
struct PluginReply {
  std::string state;
  std::string text;
  bool operator==(const PluginReply&) const = default;
};

// Which road settling takes for a failed attempt.
enum class AnswerKind : std::uint8_t {
  permanent,
  transient,
  transient_unsent,  // transient, and nothing was sent to the farm
  other_account,     // the attempt or its row belongs to another account
  unowned_row,
  settled_elsewhere,  // already answered by another road
  cannot_tell,
};

// A failed attempt's answer.
struct SubmitAnswer {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> detail;  // the attempt's queue key, once enqueued
  std::optional<Json> params{};       // the code's placeholder values, for the page's text
  AnswerKind kind = AnswerKind::transient;
  bool operator==(const SubmitAnswer&) const = default;
};

SubmitAnswer make_submit_answer(AnswerKind kind, std::string message);

struct AttemptDone {
  std::optional<std::int64_t> job_id;  // none: packaged only
  std::string note;
  bool operator==(const AttemptDone&) const = default;
};

struct AttemptFailed {
  SubmitAnswer answer;
  bool operator==(const AttemptFailed&) const = default;
};

using AttemptOutcome = std::variant<AttemptDone, AttemptFailed>;

// Post: the plug-in posted. Resume: the sweep found the row; manual is the
// RENDER JOBS Resume button (false: the start-up sweep).
struct DriveMode {
  enum class Road { post, resume };
  Road road = Road::post;
  bool sid_derived = false;
  bool manual = false;

  static DriveMode post(bool derived) { return {Road::post, derived, false}; }
  static DriveMode resume(bool derived, bool manual) { return {Road::resume, derived, manual}; }
  bool is_post() const { return road == Road::post; }
  bool is_startup_resume() const { return road == Road::resume && !manual; }
  bool operator==(const DriveMode&) const = default;
};

// The fixed answers that tell the plug-in not to submit again blindly.
inline constexpr const char* kRetryNotice =
    "the render farm could not be reached — the app has kept this job and will retry it the next time it starts "
    "(or when you press Resume on RENDER JOBS); do not submit it again";
inline constexpr const char* kCouldNotConfirm =
    "the app could not confirm the outcome of this submission yet — check RENDER JOBS or the website before "
    "submitting it again";
inline constexpr const char* kOwnerWaitNote =
    "waiting for the account that submitted it to sign in — never sent under another account";

inline constexpr const char* kLogTarget = "pmf_desktop_lib::dcc::cmd";

}  // namespace pmf::dcc
