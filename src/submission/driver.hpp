#pragma once
// One pipeline attempt of one submission, on the Post road (a plug-in
// posted) or the Resume road (the sweep found its in-flight row).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "submission/settle.hpp"

namespace pmf::submission {

// The owner of a registration's history row: not given (the recorder's
// current owner), given as none (no owner) or given as an owner id text.
using HistoryOwner = std::optional<std::optional<std::string>>;

// The registry as the driver uses it (beyond settling's marks).
class DriverRegistry : public SubmissionMarks {
 public:
  virtual void register_submission(const std::string& sid, const std::string& scene_file, const std::string& dcc_label,
                                   bool resumed, const HistoryOwner& history_owner, bool start_flag,
                                   std::optional<std::int64_t> owner_user_id) = 0;
  virtual HistoryOwner take_resume_owner(const std::string& sid) = 0;
  // The transfer history's current owner text (none without a recorder).
  virtual std::optional<std::string> session_owner_key() = 0;
};

struct PrepareArgs {
  const std::string& scene_name;
  const std::optional<std::string>& client_id;
  const std::optional<std::string>& account_key;
  const std::string& sid;
  bool& claimed;  // raised once the owner question is settled
  const DriveMode& mode;
  bool row_not_ours;
};

// The step the driver hands an attempt to once its in-flight row and its
// registration stand: prepare_submission, as the pipeline runs it
// (AttemptPreparation), or a test's script.
class Preparation {
 public:
  virtual ~Preparation() = default;
  virtual AttemptOutcome prepare(const PrepareArgs& args) = 0;
};

struct DriveDeps {
  SettleContext& settle;
  DriverRegistry& registry;
  Preparation& preparation;
  std::shared_ptr<const platform::Clock> clock;  // the 7-day rule's
};

std::string scene_file_name(const std::string& scene_name);
// The client id when given, else the scene's extension in ASCII lower case.
std::string dcc_label(const std::string& scene_name, const std::optional<std::string>& client_id);

// Never fails: every failure becomes the result.
SubmitResult drive_submission(const std::string& scene_name, const std::string& sid,
                              const std::optional<std::string>& client_id,
                              const std::optional<std::string>& account_key, DriveDeps& deps,
                              const std::optional<InflightOwner>& resume_owner, const DriveMode& mode);

}  // namespace pmf::submission
