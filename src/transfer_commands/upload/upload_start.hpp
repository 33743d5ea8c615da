#pragma once
// Starting an upload of picked files: plan, manifest, registries, history
// row, lease, engine, and the run task. The page gets the job id
// before any byte moves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/resume_store.hpp"
#include "transfer_commands/upload/names.hpp"
#include "transport/upload/engine.hpp"
#include "util/json.hpp"

namespace pmf::command::ipc {
class PageChannel;
}
namespace pmf::api {
class ApiClient;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::transfer_commands::upload {

inline std::uint64_t part_size_for(std::uint64_t size) { return transport::upload::plan_part_size(size); }

// A file's status as read once for the start; `error` is the OS text when
// it could not be read.
struct SourceStatus {
  bool readable = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::string error;
};

struct PickedFile {
  std::string source_path;
  std::string rel;
  std::optional<std::uint64_t> size;
  std::optional<SourceStatus> status;  // read already (restat), so not read again
};

// The page's `entries` when present and not empty, else `files` (rels from
// the files' common folder); throws "uploads.empty-selection".
std::vector<PickedFile> picked_files(const std::vector<state::UploadEntry>& entries,
                                     const std::vector<std::string>& files);

std::string common_rel_folder(const std::vector<transport::upload::UploadFileSpec>& specs);
std::string transfer_label_for(const std::vector<transport::upload::UploadFileSpec>& specs);
std::string transfer_prefix_for(const std::string& project_prefix,
                                const std::vector<transport::upload::UploadFileSpec>& specs);
std::vector<state::UploadRootRow> manifest_rows_for(const std::vector<transport::upload::UploadFileSpec>& specs,
                                                    const std::string& project_prefix);

// The farm's space prefix as a project prefix: refused ("uploads.key-not-
// scoped") when a segment is empty, ".", ".." or holds "\", since every key
// would then lie outside the space. An empty prefix is left to the key rule.
void check_project_prefix(const std::string& space_prefix);

// Throws the command's CmdError; answers {"job_id"}, and "renamed" (rel and
// the name it arrives under) for the files that the key rule names
// otherwise in the cloud space.
util::OrderedJson start_upload_run(const std::shared_ptr<context::AppContext>& ctx,
                                   const std::optional<util::Json>& entries, const std::optional<util::Json>& files,
                                   std::shared_ptr<command::ipc::PageChannel> on_progress,
                                   std::shared_ptr<command::ipc::PageChannel> on_prepare);

// What a run ended with, for the manifest and the ledger: a complete run
// removes its own manifest rows; one the user cancelled removes them too and
// sets its unfinished ledger rows aside, so it does not come back by itself.
void settle_run_traces(const state::ResumeStore& store, const std::string& project_prefix,
                       const std::vector<transport::upload::UploadFileSpec>& specs, bool complete,
                       bool cancelled_by_user);

}  // namespace pmf::transfer_commands::upload
