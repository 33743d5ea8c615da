#pragma once
// The chunk grid of a ranged file and the pure rules of its ledger.
#include <cstdint>
#include <vector>

#include "state/download_store.hpp"

namespace pmf::transport::download {

inline constexpr std::uint64_t kRangeChunk = 16 * 1024 * 1024;

struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t chunk_index = 0;
  bool operator==(const ChunkSpan&) const = default;
};

std::vector<ChunkSpan> build_chunk_grid(std::uint64_t size, std::uint64_t chunk_len);

// Spans of the grid, in grid order, whose index has no 'done' row.
std::vector<ChunkSpan> chunks_to_fetch(const std::vector<ChunkSpan>& grid,
                                       const std::vector<state::DownloadChunkRow>& rows);

// CRC-32 of the whole object folded from the rows in index order (a NULL
// crc counts as 0).
std::uint32_t whole_object_crc32(const std::vector<state::DownloadChunkRow>& rows);

}  // namespace pmf::transport::download
