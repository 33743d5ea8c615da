#include "transport/download/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace pmf::transport::download {
namespace {

// A ".part" is reserved whole before its chunks are written, and reserving
// again on a resume keeps the bytes already there.
TEST(DownloadFileIo, PreallocateReservesTheWholeFileAndKeepsItsBytes) {
  char tmpl[] = "/tmp/pmf-file-io-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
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

}  // namespace
}  // namespace pmf::transport::download
