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
#include "support/run_folder.hpp"
#include "transfer_commands/upload/local_files.hpp"

namespace b = pmf::bench;

int main() {
  const int folders = 2000, per = 100;
  std::filesystem::path dir = pmf::test::temp_folder("pmf-bench-walk");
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
  // Warm the cache once, then interleaved rounds of the three.
  (void)std::system(fair.c_str());
  const std::uint64_t rounds = b::bench_rounds();
  b::RoundRows rr = b::run_rounds(
      "walk",
      {{"engine walk",
        [&] {
          b::reset_peak_rss();
          auto t = b::Clock::now();
          auto n = pmf::transfer_commands::upload::enumerate_dir_files(dir.string(), [](auto, auto) {}).size();
          b::Row w{"engine walk", b::secs_since(t), b::peak_rss_mib(), ""};
          if (n != std::size_t(folders) * per) w.secs = -1;
          return w;
        }},
       {"find -printf", [&] { return b::run_child("find -printf", fair, "sizes and paths"); }},
       {"find|wc", [&] { return b::run_child("find|wc", names, "names only, information"); }}},
      rounds);
  std::vector<b::Row> med;
  for (const char* c : {"engine walk", "find -printf", "find|wc"}) med.push_back(b::median_row(rr[c]));
  std::printf("folder walk: %d files in %d folders, medians of %llu rounds\n", folders * per, folders,
              (unsigned long long)rounds);
  b::print_rows(med, 0, double(folders * per), {med[1], med[2]});
  b::GoalTable goals;
  const std::string row = std::to_string(folders * per) + " files in " + std::to_string(folders) + " folders";
  goals.add(row, "engine walk/(find -printf)", b::round_ratio(rr["engine walk"], rr["find -printf"]), 1.2);
  goals.add(row, "engine walk/(find|wc)", b::round_ratio(rr["engine walk"], rr["find|wc"]), 1.0,
            b::GoalTable::Kind::information);
  goals.print("the folder walk");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
