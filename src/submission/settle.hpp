#pragma once
// Settling one attempt: what the plug-in is told, the registry state, the
// in-flight row's fate and the scratch clean-up, decided in one table
// (plan_settlement) and then carried out (settle_submit_attempt).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "submission/inflight.hpp"
#include "submission/types.hpp"

namespace pmf::submission {

// The registry's four marks, as settling calls them.
class SubmissionMarks {
 public:
  virtual ~SubmissionMarks() = default;
  virtual void mark_submission_submitted(const std::string& sid, std::int64_t job_id) = 0;
  virtual void mark_submission_packaged(const std::string& sid, const std::string& note,
                                        const PackageCount& packaged) = 0;
  virtual void mark_submission_failed(const std::string& sid, std::optional<command::Code> code,
                                      const std::string& error, const std::optional<util::Json>& params) = 0;
  // `code`: why it waits, for the page's words (none: a kept job), with
  // the code's values when it has some.
  virtual void mark_submission_retrying(const std::string& sid, const std::string& note,
                                        std::optional<command::Code> code, const std::optional<util::Json>& params) = 0;
};

// The copy checks, run only when the table's road asks for them; `sent`
// picks the words of a kept job's notice (unset: sent, unconfirmed).
struct CopyChecks {
  std::function<Tri()> settled;
  std::function<Tri()> pending;
  std::function<Tri()> sent;
  // The code of the farm's answer (or of its silence) that an armed copy
  // last met: what a kept job waits for. None when no copy tells.
  std::function<std::optional<command::Code>()> waits_on = {};
};

enum class Mark { none, submitted, packaged, failed, retrying };
enum class RowFate { untouched, noted, deleted };

struct SettlePlan {
  SubmitResult answer;
  Mark mark = Mark::none;
  std::optional<std::int64_t> job_id;       // Mark::submitted
  PackageCount packaged{};                  // Mark::packaged
  std::optional<command::Code> code;        // Mark::failed, Mark::retrying
  std::optional<util::Json> params;         // Mark::failed, Mark::retrying: the code's values
  std::string mark_text;                    // note or error of the mark
  bool unbump = false;                      // hand the start-up attempt back
  const char* unbump_failed_log = nullptr;  // warn text when the hand-back fails
  RowFate row = RowFate::untouched;
  std::string row_note;  // RowFate::noted
  const char* note_failed_log = nullptr;
  bool clean_scratch = false;
  // Lines logged by the road itself (besides store failures).
  const char* warn_log = nullptr;  // with field sid (and why, for the check)
  const char* info_log = nullptr;  // with fields sid, error
  std::string log_value;           // the why / error field
  bool operator==(const SettlePlan&) const = default;
};

// The outcome table: a pure function of the outcome, the mode and the copy
// checks (each called at most once, only where the road needs it).
SettlePlan plan_settlement(const AttemptOutcome& outcome, const DriveMode& mode, const CopyChecks& checks);

// check_enqueued_answer's plan: "retrying" with the text, the row noted,
// the could-not-confirm answer.
SettlePlan plan_check_enqueued(const std::string& text);

struct SettleContext {
  const state::RenderJobStore& store;
  SubmissionMarks& marks;
  std::string autopack_dir;
  // The scratch clean-up of the autopack folder (autopack folder, scene).
  std::function<void(const std::string&, const std::string&)> clean_scratch;
  std::shared_ptr<const platform::Clock> clock;
};

// Carries the plan out in order: hand-back, mark, row, clean-up; store
// failures are logged and dropped.
SubmitResult apply_settlement(const SettlePlan& plan, SettleContext& ctx, const std::string& sid,
                              const std::string& scene_path);

SubmitResult settle_submit_attempt(const AttemptOutcome& outcome, SettleContext& ctx, const std::string& sid,
                                   const std::string& scene_path, const DriveMode& mode);
SubmitResult check_enqueued_answer(SettleContext& ctx, const std::string& sid, const std::string& text);
void close_inflight_entry(SettleContext& ctx, const std::string& sid);

}  // namespace pmf::submission
