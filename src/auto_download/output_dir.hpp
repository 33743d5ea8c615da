#pragma once
// One local folder per farm job under one download root, and one output
// prefix per job in the user's cloud space. Every caller that names either
// goes through here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auto_download/tuning.hpp"
#include "command/cmd_error.hpp"
#include "state/realtime_store.hpp"
#include "transfer_commands/download/download_root.hpp"

namespace pmf::api {
class ApiClient;
struct StsSession;
}  // namespace pmf::api

namespace pmf::auto_download {

inline constexpr std::string_view kOutputFolder = "PloverManticOutput";

using transfer_commands::download::default_download_folder;

// "42", or "42_" and the cleaned scene stem.
std::string folder_name_from_scene(std::int64_t job_id, const std::optional<std::string>& scene_name);
// The root joined with the folder name: the one form of a job folder.
std::filesystem::path job_folder(const std::filesystem::path& root, std::string_view folder_name);
// The folder name, the decimal id, "job-" and the id; each path once.
std::vector<std::filesystem::path> job_folder_candidates(const std::filesystem::path& root, std::int64_t job_id,
                                                         std::string_view folder_name);
// A file not named as a download in progress lies in the folder within
// `depth` levels; links are neither followed nor counted. Blocking.
bool has_finished_files(const std::filesystem::path& folder, int depth);
std::optional<std::string> first_finished_dir(const std::vector<std::filesystem::path>& candidates);
// Makes the job's folder under the root. One that is a link (or stands
// below one) is refused with "downloads.dest-link" naming it: the listing of
// local outputs follows no link below the root, so nothing is written
// through one. Blocking.
void make_job_folder(const std::filesystem::path& root, const std::filesystem::path& folder);
// The pinned name, or a name made (or taken over from a folder of the job
// that already holds output) and pinned now. Throws the store's failure.
std::string store_folder_name(const state::RealtimeStore& store, const std::filesystem::path& root, std::int64_t job_id,
                              const std::optional<std::string>& scene_name);

// "<workspace>/PloverManticOutput/<name>/": the farm's name when usable,
// else the decimal id.
std::string build_output_prefix(std::string_view workspace_prefix, std::int64_t job_id,
                                const std::optional<std::string>& farm_name);
// The farm's folder name is usable in a prefix (no separator, no reserved
// device name, nothing a Windows folder cannot be named).
bool usable_farm_folder_name(std::string_view name);

enum class FolderLookupOutcome : std::uint8_t { unreachable = 0, failed = 1, answered = 2 };
struct OutputPrefix {
  std::string prefix;
  FolderLookupOutcome outcome = FolderLookupOutcome::failed;
};
// What a lookup that did not get the farm's answer (unreachable or failed)
// is told as, once nothing under the fall-back prefix can make up for it.
command::CmdError lookup_failed_error(FolderLookupOutcome outcome);
// Never fails: the job id stands in whenever the farm names no usable
// folder, cannot be asked, or nothing lies under the folder it named.
OutputPrefix fetch_output_folder_name(const api::ApiClient& client, const api::StsSession& sts, std::int64_t job_id,
                                      const Tuning& tuning = Tuning::production());

// The job id a folder name under the root stands for ("42", "42_x",
// "job-42"), or none.
std::optional<std::int64_t> job_id_from_folder_name(std::string_view name);

}  // namespace pmf::auto_download
