/*
 * Cuts a file into consecutive chunks, picks those the ledger rows do not show as done, and folds
 * the rows' CRCs into one for the whole file. The chunk index ties a span to its row, so both must
 * come from the same size and chunk length.
 */
#include "transport/download/chunk_grid.hpp"

#include <algorithm>
#include <set>

#include "transport/download/checksums.hpp"

namespace pmf::transport::download {

std::vector<ChunkSpan> build_chunk_grid(std::uint64_t size, std::uint64_t chunk_len) {
  // A zero length would divide by zero below and never advance the loop.
  std::uint64_t c = chunk_len == 0 ? 1 : chunk_len;
  std::vector<ChunkSpan> grid;
  grid.reserve(static_cast<std::size_t>(size / c + 1));
  std::uint32_t index = 0;
  for (std::uint64_t off = 0; off < size; ++index) {
    // The last span takes what is left: size 40 with chunks of 16 gives 16, 16 and 8. Size 0 gives
    // an empty grid.
    std::uint64_t len = std::min(c, size - off);
    grid.push_back({off, len, index});
    off += len;
  }
  return grid;
}

std::vector<ChunkSpan> chunks_to_fetch(const std::vector<ChunkSpan>& grid,
                                       const std::vector<state::DownloadChunkRow>& rows) {
  std::set<std::uint32_t> done;
  for (const auto& r : rows)
    if (r.state == state::DownloadChunkState::done) done.insert(r.chunk_index);
  std::vector<ChunkSpan> out;
  for (const auto& s : grid)
    if (!done.count(s.chunk_index)) out.push_back(s);
  return out;
}

std::uint32_t whole_object_crc32(const std::vector<state::DownloadChunkRow>& rows) {
  std::vector<state::DownloadChunkRow> sorted = rows;
  // Rows may arrive in any order, but combining CRCs is order-dependent.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
  std::vector<CrcPiece> pieces;
  for (const auto& r : sorted)
    pieces.push_back({r.crc32.value_or(0), static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.length))});
  return crc32_combine_parts(pieces);
}

}  // namespace pmf::transport::download
