#pragma once
// Installs the process-wide logging pipeline: the PMF_LOG filter, the daily
// file "pmf-desktop.log.YYYY-MM-DD" (UTC date) written by one writer thread
// through a bounded queue, and the standard output.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace pmf::log {

inline constexpr const char* kLogFilePrefix = "pmf-desktop.log";

// The first call installs the pipeline; later calls keep the installed one
// (their own folder gets no file). Every call writes the start banner and
// returns the log folder: `log_dir`, or when none, "pmf-desktop-logs" in the
// temporary folder. Never fails: a folder or file that cannot be made is
// reported on standard error and the process goes on (console only).
std::filesystem::path setup_logging(const std::optional<std::filesystem::path>& log_dir);

// The application's log folder below the user's state folder (none when
// that is unknown): where setup_logging writes and what the page opens.
std::optional<std::filesystem::path> app_log_folder(const std::string& state_home);

// For an orderly exit: waits, at most `timeout`, until every line logged
// before the call is in the file.
void flush_log(std::chrono::milliseconds timeout);

}  // namespace pmf::log
