#pragma once
// What render output is already on this machine in the job folders under
// the download root. All file-system work is bounded (entries, files,
// depth, a deadline). Each throws command::CmdError.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auto_download/tuning.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::auto_download {

struct OutputDirEntry {
  std::int64_t job_id = 0;
  std::string folder;
  std::string dir;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool partial = false;
};
struct OutputDirsScan {
  std::vector<OutputDirEntry> entries;
  bool truncated = false;
};
struct LocalOutputCounts {
  std::optional<std::string> dir;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool files_capped = false;
};

// The scans themselves, over a root (none: no root).
OutputDirsScan scan_output_dirs(const std::optional<std::filesystem::path>& root, const Tuning& tuning);
LocalOutputCounts count_local_outputs(const std::vector<std::filesystem::path>& candidates, const Tuning& tuning);

util::OrderedJson output_dirs_scan_json(const OutputDirsScan& s);
util::OrderedJson local_output_counts_json(const LocalOutputCounts& c);

// The commands.
util::OrderedJson output_dirs_scan(context::AppContext& ctx);
util::OrderedJson output_local_counts(context::AppContext& ctx, std::int64_t backend_job_id,
                                      const std::optional<std::string>& scene_name);
util::OrderedJson output_local_state(context::AppContext& ctx, std::int64_t backend_job_id,
                                     const std::optional<std::string>& scene_name);

}  // namespace pmf::auto_download
