#pragma once
// Local job ids "job-N" for upload and download runs, from one lock-free
// counter seeded above what the stored ledgers already hold.
#include <atomic>
#include <cstdint>
#include <string>

namespace pmf::state {
class Pool;
}

namespace pmf::context {

// Unix time in milliseconds, 1 in place of 0 (or a clock before 1970).
std::uint64_t clock_seed_ms();

// Issues "job-" + counter and advances it; reseeds from the clock at u64::MAX.
std::string next_job_id(std::atomic<std::uint64_t>& job_seq);

// One above the largest job-N in download_jobs, download_files and (when the
// column exists) transfers.engine_id; the clock when the ledger cannot be read.
std::uint64_t seed_job_seq(state::Pool& pool);

}  // namespace pmf::context
