#pragma once
// The file steps of a download run: verification and finalisation, the
// single-stream and the ranged download, the planning of one file and the
// run over a manifest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/download/run_context.hpp"

namespace pmf::transport::download {

inline constexpr const char* kOrchestratorLogTarget = "pmf_desktop_lib::transport::download_orchestrator";

// Whole-file checksums, 256 KiB reads from the first byte.
std::pair<std::uint64_t, std::uint64_t> file_crc64nvme(const std::filesystem::path& p);
std::pair<std::uint32_t, std::uint64_t> file_crc32(const std::filesystem::path& p);

// The checksum of a storage header as usable for a whole-object check:
// none when the value is not the base64 of exactly 4 or 8 bytes (per-part
// composite values never match a whole-file CRC).
std::optional<ChecksumHeader> usable_checksum(const std::optional<ChecksumHeader>& c, const std::string& key);
void record_checksum_kind(const state::DownloadStore& store, const std::optional<ChecksumHeader>& c,
                          std::int64_t file_id);

// `ledger_done`: the bytes the file's row vouches for, as the caller read it.
FileOutcome download_single_stream(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                                   const std::filesystem::path& final_path, std::uint64_t ledger_done);
FileOutcome download_ranged(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                            const std::filesystem::path& final_path);
// Bytes that the resume re-check of ranged files read back from disk in
// this process.
std::uint64_t recheck_bytes_read();
// Seconds the chunk workers of this process waited for the byte budget and
// for their pieces to be written into the file (the writes included),
// summed over the workers.
struct ChunkWaitSecs {
  double budget = 0, write_turn = 0;
};
ChunkWaitSecs chunk_wait_secs();
// Thrown by a file step that found the object another size than listed (a
// range past its new end, a whole answer of another length, a HEAD): the
// file starts over from `now`, the object as storage lists it now, with its
// bytes counted in the run taken back.
struct ObjectRelisted {
  DownloadEntry now;
};
// The object as storage holds it now, when its size is not the entry's.
std::optional<DownloadEntry> relisted_entry(DownloadRunContext& run, const DownloadEntry& entry);
FileOutcome plan_file_download(DownloadRunContext& run, const DownloadEntry& entry);
// The row planning creates for an entry that has none.
state::DownloadFileRow new_file_row(const DownloadRunContext& run, const DownloadEntry& entry);

// Keys whose final or ".part" path coincides with one of an earlier key of
// the manifest (letter case ignored), with the reason text.
std::map<std::string, std::string> find_path_collisions(const std::filesystem::path& dest_root,
                                                        const std::string& prefix,
                                                        const std::vector<DownloadEntry>& manifest);

struct RunSummary {
  std::vector<std::pair<std::string, FileOutcome>> results;
  bool complete = false;
  std::uint32_t failed = 0;
};
RunSummary run_download(std::vector<DownloadEntry> manifest, DownloadRunContext& run);
// The rows of the manifest's files that have none, in the run's order with
// its colliding keys found; planning inserts whatever this could not. False
// when the ledger refused them (logged).
bool insert_rows_up_front(DownloadRunContext& run, const std::vector<DownloadEntry>& manifest);

// Sorted largest first, then by key bytes.
void sort_for_run(std::vector<DownloadEntry>& manifest);
std::string relative_key(const std::string& key, const std::string& prefix);

}  // namespace pmf::transport::download
