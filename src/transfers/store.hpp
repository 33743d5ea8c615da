#pragma once
// Reading side of the transfer history and the lookups its writer uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::state {
class Pool;
class Row;
}  // namespace pmf::state

namespace pmf::transfers {

enum class TransferKind : std::uint8_t { Upload = 0, Plugin = 1, Output = 2, Folder = 3, Autodl = 4, Keys = 5 };

std::string_view transfer_kind_str(TransferKind k);
// Exact, case-sensitive.
std::optional<TransferKind> transfer_kind_from_str(std::string_view s);

struct LiveProgress {
  std::string current_file;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double bytes_per_sec = 0;
  std::int64_t last_progress_at = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
};

struct TransferRow {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> engine_id;
  std::optional<std::int64_t> backend_job_id;
  std::optional<std::string> label, prefix, dest;
  std::uint64_t bytes_total = 0, bytes_done = 0;
  std::uint32_t files_total = 0, files_done = 0, files_failed = 0;
  std::string state;
  bool paused = false;
  std::optional<std::string> reason_code;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> updated_at, finished_at;
  std::optional<std::string> target;
  bool guide_seen = false;
  std::optional<LiveProgress> live;
};

inline constexpr std::string_view kTransferColumns =
    "id, kind, engine_id, backend_job_id, job_id, label, prefix, dest, bytes_total, bytes_done, files_total, "
    "files_done, files_failed, state, paused, reason_code, started_at, updated_at, finished_at, target, guide_seen";

TransferRow read_transfer_row(const state::Row& r);

// Newest row of kind and engine for the owner (IS: none matches NULL).
std::optional<TransferRow> find_transfer(state::Pool& pool, TransferKind kind, const std::string& engine_id,
                                         const std::optional<std::string>& owner, bool open_or_interrupted_only);
std::optional<TransferRow> get_transfer(state::Pool& pool, std::int64_t id);
// Outer none: no such row; inner none: a row without owner.
std::optional<std::optional<std::string>> select_transfer_owner(state::Pool& pool, std::int64_t id);

class TransfersRecorder;
// Rows of the owner not "complete", newest first; never fails.
std::vector<TransferRow> select_resumable_transfers(const TransfersRecorder& recorder,
                                                    const std::optional<std::string>& owner,
                                                    const std::vector<TransferKind>& kinds);

}  // namespace pmf::transfers
