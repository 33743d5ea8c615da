#include "transport/download/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_folder.hpp"
#include "transport/download/piece_writes.hpp"
#include "util/sync/semaphore.hpp"

namespace pmf::transport::download {
namespace {

// A ".part" is reserved whole before its chunks are written, and reserving
// again on a resume keeps the bytes already there.
TEST(DownloadFileIo, PreallocateReservesTheWholeFileAndKeepsItsBytes) {
  std::filesystem::path dir = pmf::test::temp_folder("pmf-file-io");
  auto p = dir / "big.bin.part";
  constexpr std::uint64_t kLen = 8 * 1024 * 1024;
  {
    int probe = ::open((dir / "probe").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    bool supported = probe >= 0 && ::fallocate(probe, 0, 0, 4096) == 0;
    if (probe >= 0) ::close(probe);
    if (!supported) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "this file system cannot reserve blocks";
    }
  }
  {
    File f(p, File::Mode::write_create);
    f.set_len(kLen);
    f.pwrite_all("head", 4, 0);
    f.preallocate(kLen);
    f.preallocate(kLen);
    EXPECT_EQ(f.len(), kLen);
    f.close();
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, static_cast<off_t>(kLen));
  {
    File r(p, File::Mode::read);
    char buf[4] = {};
    ASSERT_EQ(r.pread_some(buf, 4, 0), 4u);
    EXPECT_EQ(std::string(buf, 4), "head");
  }
  std::filesystem::remove_all(dir);
}

// Workers writing one file at once through its writers: every piece lands
// at its offset, and a piece whose write failed is the failure of the
// chunk it came from alone, told by its next write or its wait. Budget
// permits are held until their piece is written.
TEST(DownloadFileIo, PiecesOfManyWorkersLandAndAFailedOneIsItsOwnersFailure) {
  std::filesystem::path dir = pmf::test::temp_folder("pmf-file-writes");
  const auto p = dir / "big.bin.part";
  { File(p, File::Mode::write_create).close(); }
  constexpr int kWorkers = 8, kPieces = 200;
  constexpr std::size_t kPiece = 4096;
  util::sync::Semaphore budget(kWorkers * kPieces);
  // A queue of a few pieces: the workers wait for room as well.
  PieceWrites writes(PieceWrites::kThreads, 3 * kPiece);
  std::vector<int> failed(kWorkers, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      // The last worker's file is open for reading only: its writes fail.
      File f(p, w == kWorkers - 1 ? File::Mode::read : File::Mode::write_existing);
      PieceWrites::Chunk chunk(writes, f);
      const std::string body(kPiece, static_cast<char>('a' + w));
      try {
        for (int i = 0; i < kPieces; ++i)
          chunk.write(body, (std::uint64_t(i) * kWorkers + std::uint64_t(w)) * kPiece, budget.acquire(1));
        chunk.wait();
      } catch (const std::exception&) {
        failed[static_cast<std::size_t>(w)] = 1;
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(budget.available(), budget.total());
  std::ifstream in(p, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int w = 0; w < kWorkers; ++w) {
    const bool fails = w == kWorkers - 1;
    EXPECT_EQ(failed[static_cast<std::size_t>(w)], fails ? 1 : 0) << "worker " << w;
    if (fails) continue;
    for (int i = 0; i < kPieces; ++i) {
      const std::size_t at = (std::size_t(i) * kWorkers + std::size_t(w)) * kPiece;
      ASSERT_LE(at + kPiece, all.size());
      EXPECT_EQ(all.substr(at, kPiece), std::string(kPiece, static_cast<char>('a' + w))) << w << " " << i;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pmf::transport::download
