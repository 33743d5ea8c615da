#pragma once
// The local job ids "job-N" already stored, read across the ledgers that
// keep them.
#include <cstdint>
#include <optional>

namespace pmf::state {

class Pool;

// The largest N of "job-N" in download_jobs, download_files and (when the
// column exists yet) transfers.engine_id; none when no row holds one.
std::optional<std::uint64_t> select_largest_job_number(Pool& pool);

}  // namespace pmf::state
