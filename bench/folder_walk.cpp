// The folder walk of 200 000 files in 2 000 folders against
// `find DIR -type f | wc -l` in the same run (target: at most 1.5x).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "transport/upload_cmd/local_files.hpp"

using namespace std::chrono;

int main() {
  const int folders = 2000, per = 100;
  char tmpl[] = "/tmp/pmf-bench-walk-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  for (int f = 0; f < folders; ++f) {
    auto sub = dir / ("a" + std::to_string(f % 20)) / ("d" + std::to_string(f));
    std::filesystem::create_directories(sub);
    for (int i = 0; i < per; ++i) {
      int fd = ::open((sub / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
      ::close(fd);
    }
  }
  auto time_of = [](auto&& fn) {
    auto t = steady_clock::now();
    fn();
    return duration<double>(steady_clock::now() - t).count();
  };
  std::size_t n = 0;
  std::string cmd = "find " + dir.string() + " -type f | wc -l > /dev/null";
  // Warm the cache once, then take the better of three runs of each.
  (void)std::system(cmd.c_str());
  double best_find = 1e9, best_walk = 1e9;
  for (int r = 0; r < 3; ++r) {
    best_find = std::min(best_find, time_of([&] { (void)std::system(cmd.c_str()); }));
    best_walk = std::min(best_walk, time_of([&] { n = pmf::transport::upload_cmd::enumerate_dir_files(dir.string(), [](auto, auto) {}).size(); }));
  }
  std::printf("folder walk: %zu files, walk %.3f s, find|wc %.3f s, ratio %.2fx (target <= 1.5x)\n", n, best_walk,
              best_find, best_walk / best_find);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
