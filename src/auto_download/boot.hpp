#pragma once
// The start-up task: the boot nudge around the resume of submissions, then
// the re-verification of the download runs that finished files in the last
// day, retried with growing waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auto_download/trigger.hpp"

namespace pmf::auto_download {

// Runs the resume exactly once; with the second-generation interface on,
// lists once each job that the resume sent and nothing listed since.
void autodl_boot_nudge(const AutoDownloadTrigger& trigger, const std::function<void()>& resume);

enum class CandidateKind : std::uint8_t { none, autodl, page };
// Which download runs the re-verify takes up, by engine id.
CandidateKind reverify_candidate_kind(std::string_view job_id);
// The farm job of an "autodl-" id: a signed decimal after the dash; ids
// below 1 name no job.
std::optional<std::int64_t> autodl_farm_job_id(std::string_view job_id);
// The per-job output prefix form: "<space>/PloverManticOutput/<folder>/...".
bool is_output_prefix(std::string_view prefix);

void autodl_boot_reverify(const AutoDownloadTrigger& trigger);

// The whole start-up task: the nudge, then the re-verify.
void run_startup_task(const AutoDownloadTrigger& trigger, const std::function<void()>& resume);

}  // namespace pmf::auto_download
