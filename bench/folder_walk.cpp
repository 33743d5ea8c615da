// The folder walk of 200 000 files in 2 000 folders, with sizes, against
// the fair baseline `find DIR -type f -printf '%s %p\n'` (which also takes
// every size) and, for information, `find DIR -type f | wc -l` (names only).
// Goal: at most 1.2x the fair find.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_rows.hpp"
#include "transfer_commands/upload/local_files.hpp"

namespace b = pmf::bench;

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
  b::sync_disk();
  const std::string fair = "exec find " + dir.string() + " -type f -printf '%s %p\\n' > /dev/null";
  const std::string names = "find " + dir.string() + " -type f | wc -l > /dev/null";
  // Warm the cache once, then take the best of three runs of each.
  (void)std::system(fair.c_str());
  b::Row walk{"engine walk", 1e9, 0, ""}, find_fair{"find -printf", 1e9, 0, "sizes and paths"},
      find_names{"find|wc", 1e9, 0, "names only, information"};
  std::size_t n = 0;
  for (int r = 0; r < 3; ++r) {
    b::Row f = b::run_child("find -printf", fair);
    if (f.secs > 0 && f.secs < find_fair.secs) find_fair.secs = f.secs, find_fair.rss_mib = f.rss_mib;
    b::Row w = b::run_child("find|wc", names);
    if (w.secs > 0 && w.secs < find_names.secs) find_names.secs = w.secs, find_names.rss_mib = w.rss_mib;
    b::reset_peak_rss();
    auto t = b::Clock::now();
    n = pmf::transfer_commands::upload::enumerate_dir_files(dir.string(), [](auto, auto) {}).size();
    walk.secs = std::min(walk.secs, b::secs_since(t));
    walk.rss_mib = std::max(walk.rss_mib, b::peak_rss_mib());
  }
  std::printf("folder walk: %zu files in %d folders (best of 3)\n", n, folders);
  b::print_rows({walk, find_fair, find_names}, 0, double(n), {find_fair, find_names});
  b::print_goal("walk engine/(find -printf)", b::ratio(walk, find_fair), 1.2);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
