#pragma once
// The runs a resume of interrupted uploads drives. Each history row that
// owns resumed files is taken up as its own run, under the row's engine id:
// the same row on every screen, with its own pause, cancel and figures (its
// totals, the files it had done included). Files of no such row go as one
// run of their project prefix. Prefixes go one after another, the runs of
// one prefix side by side, so that one run held by its pause keeps no other
// waiting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "transfers/handle.hpp"
#include "transport/pause_switches.hpp"
#include "transport/progress.hpp"
#include "transport/running.hpp"
#include "transport/upload/engine.hpp"
#include "util/json.hpp"
#include "util/sync/watch.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::transfers {
class EngineOwners;
class TransfersRecorder;
}  // namespace pmf::transfers

namespace pmf::transfer_commands::upload {

struct ResumeRun {
  std::string engine_id;
  std::string label;
  std::vector<transport::upload::UploadFileSpec> specs;
  // The history row the run continues.
  std::optional<transfers::TransferRow> row;
  // What the run counts: its files, and the row's files done before.
  transfers::TransferTotals totals;
  // Its row was paused when the launch that ran it ended.
  bool paused = false;
};

// The runs of one project prefix's files (sorted by key). A row owns the
// files whose longest matching prefix is its own, when they lie under its
// folder and are as many as it has left (at most as many, when manifest
// keys name more of its files). `taken` tells an engine id some run of this
// launch already uses.
std::vector<ResumeRun> plan_resume_runs(const std::string& prefix, std::vector<transport::upload::UploadFileSpec> specs,
                                        const std::vector<transfers::TransferRow>& rows,
                                        const std::vector<std::string>& manifest_keys,
                                        const std::function<bool(const std::string&)>& taken);

// A run ready to go: registered (the page can list, attach, pause and
// cancel it at once), its row reopened with its totals, its pause set as
// its row had it.
struct PreparedRun {
  ResumeRun run;
  std::shared_ptr<transport::RunningUpload> entry;
  std::optional<transport::PauseSwitchRegistry::Guard> pause;
  std::shared_ptr<transport::ProgressEmitter> progress;
  std::optional<transfers::TransferHandle> handle;
};

// Everything the resume's task owns.
struct ResumeTask {
  std::shared_ptr<context::AppContext> ctx;
  std::map<std::string, std::vector<PreparedRun>> runs;  // by project prefix
  api::ApiClient client;
  std::stop_token cancel_all;
  // Set when the task group stops (a shutdown, not the user): the runs stay
  // resumable, as after a crash.
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
};

// What a resumed run is registered and steered with, all the context's; the
// shared pointers keep it alive for the run's progress and pause probe.
struct RunSteering {
  transfers::EngineOwners& owners;
  const transfers::TransfersRecorder& history;
  std::shared_ptr<transport::PauseSwitchRegistry> switches;
  std::shared_ptr<const util::sync::Watch<bool>> global_pause;
  transport::UploadRegistries registries;
};

PreparedRun prepare_resume_run(const RunSteering& on, ResumeRun run, const std::optional<std::string>& owner,
                               const std::string& account, const std::shared_ptr<const std::atomic<bool>>& shutdown);

// {jobId, label, files, paused}: a run as the resume's answer names it.
util::OrderedJson resume_run_json(const transport::PauseSwitchRegistry& switches, const std::string& engine_id,
                                  const transport::RunningUpload& entry);

// The task's body: every prefix in turn, then the resume's own entry goes.
void finish_upload_run(ResumeTask& t);

}  // namespace pmf::transfer_commands::upload
