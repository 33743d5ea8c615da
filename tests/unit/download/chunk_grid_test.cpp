/*
 * Checks how an object's byte range is cut into chunks, and how stored chunk rows decide what is
 * still to fetch. The grid must cover the object without gaps or overlap, numbered from 0. Rows
 * marked done drop out of the fetch list, and their CRCs fold into the CRC of the whole object.
 */
#include "transport/download/chunk_grid.hpp"

#include <gtest/gtest.h>

#include "transport/download/checksums.hpp"

namespace pmf::transport::download {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ChunkGrid, SizesAndRemainders) {
  struct Case {
    std::uint64_t size, chunk;
    std::size_t count;
    std::uint64_t last_len;
  };
  // 300 MiB gives 18 chunks of 16 MiB and a last one of 12. An exact multiple gets no empty tail,
  // size 0 gives no chunks, and a chunk size of 0 acts as 1 byte.
  for (const Case& c : std::initializer_list<Case>{{300 * MiB, kRangeChunk, 19, 12 * MiB},
                                                   {256 * MiB + 1, kRangeChunk, 17, 1},
                                                   {512 * MiB, kRangeChunk, 32, 16 * MiB},
                                                   {0, kRangeChunk, 0, 0},
                                                   {5, 0, 5, 1}}) {
    auto g = build_chunk_grid(c.size, c.chunk);
    ASSERT_EQ(g.size(), c.count) << c.size;
    // back() on an empty grid would be undefined.
    if (g.empty()) continue;
    EXPECT_EQ(g.back().length, c.last_len);
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_EQ(g[i].offset, off);
      EXPECT_EQ(g[i].chunk_index, i);
      off += g[i].length;
    }
    EXPECT_EQ(off, c.size);
  }
}

TEST(ChunkGrid, ToDoListAndWholeObjectCrc) {
  auto grid = build_chunk_grid(10, 4);  // 4, 4, 2
  // Row 2 carries a CRC but is not done, so the state decides, not the presence of a CRC.
  std::vector<state::DownloadChunkRow> rows = {{0, 0, 4, 1, state::DownloadChunkState::done},
                                               {1, 4, 4, std::nullopt, state::DownloadChunkState::pending},
                                               {2, 8, 2, 3, state::DownloadChunkState::unknown}};
  auto todo = chunks_to_fetch(grid, rows);
  ASSERT_EQ(todo.size(), 2u);
  EXPECT_EQ(todo[0].chunk_index, 1u);
  EXPECT_EQ(todo[1].chunk_index, 2u);  // a state read from a text no build wrote is not done

  std::string bytes = "0123456789";
  std::vector<state::DownloadChunkRow> done;
  // Each chunk's CRC starts from 0, independent of its neighbours, which is what the fold expects.
  for (const auto& s : grid)
    done.push_back({s.chunk_index, static_cast<std::int64_t>(s.offset), static_cast<std::int64_t>(s.length),
                    crc32_update(0, bytes.data() + s.offset, s.length), state::DownloadChunkState::done});
  std::swap(done[0], done[2]);  // folded in index order whatever the row order
  EXPECT_EQ(whole_object_crc32(done), crc32_update(0, bytes.data(), bytes.size()));
  EXPECT_TRUE(chunks_to_fetch(grid, done).empty());
}

}  // namespace
}  // namespace pmf::transport::download
