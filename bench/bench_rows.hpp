#pragma once
// Rows of the transfer benchmarks: a child command timed with its own peak
// RSS, the peak RSS of this process per row, the disk synced before each
// client, and one printed line per row and per goal.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <exception>
#include <string>
#include <vector>

extern char** environ;

namespace pmf::bench {

using Clock = std::chrono::steady_clock;

inline double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Row {
  std::string name;
  double secs = 0;  // <= 0: not measured
  double rss_mib = 0;
  std::string note;
  // CPU seconds (user + system) the client and the server spent in the row;
  // < 0: not measured. On shared cores they say which side the wall time
  // went to.
  double cpu_secs = -1;
  double server_cpu_secs = -1;
};

// User + system CPU seconds of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
inline double rusage_cpu_secs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// User + system CPU seconds of another running process, from /proc; -1
// when it cannot be read.
inline double process_cpu_secs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command name, from field 3 (state): utime is field 14, stime 15.
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Dirty pages of earlier steps (generated objects, another client's output)
// are written back before a client is timed, so none pays for another.
inline void sync_disk() { ::sync(); }

// The peak RSS (VmHWM) of this process starts again from the current RSS.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs `sh -c cmd`, timed; rss_mib is the largest RSS among the command's
// processes, as GNU time reports it (a child spawned straight from here
// would count this process's own RSS from before its exec), 0 without it.
inline Row run_child(const std::string& name, const std::string& cmd, const std::string& note = "") {
  Row row{name, 0, 0, note};
  const bool have_time = ::access("/usr/bin/time", X_OK) == 0;
  std::string rss_file = "/tmp/pmf-bench-rss-" + std::to_string(::getpid());
  std::vector<std::string> args;
  if (have_time) args = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  for (const char* a : {"/bin/sh", "-c"}) args.emplace_back(a);
  args.push_back(cmd);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double cpu0 = rusage_cpu_secs(RUSAGE_CHILDREN);
  auto t = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return row;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return row;
  row.secs = secs_since(t);
  row.cpu_secs = rusage_cpu_secs(RUSAGE_CHILDREN) - cpu0;
  if (have_time) {
    std::ifstream in(rss_file);
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    try {
      row.rss_mib = std::stod(last) / 1024.0;
    } catch (const std::exception&) {
      row.rss_mib = 0;
    }
    ::unlink(rss_file.c_str());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: command failed (status %d): %s\n", name.c_str(), status, cmd.c_str());
    row.secs = -1;
  }
  return row;
}

// One line per row: wall time, MiB/s, files/s, peak RSS and the ratio to
// each baseline (lower is faster).
inline void print_rows(const std::vector<Row>& rows, double bytes, double files, const std::vector<Row>& baselines) {
  for (const Row& r : rows) {
    if (r.secs <= 0) {
      std::printf("  %-22s not measured %s\n", r.name.c_str(), r.note.c_str());
      continue;
    }
    std::printf("  %-22s %8.2f s %9.1f MiB/s %9.0f files/s  RSS %6.1f MiB", r.name.c_str(), r.secs,
                bytes / r.secs / 1048576.0, files / r.secs, r.rss_mib);
    if (r.cpu_secs >= 0) std::printf("  CPU %.1f s", r.cpu_secs);
    if (r.server_cpu_secs >= 0) std::printf(" + server %.1f s", r.server_cpu_secs);
    for (const Row& b : baselines)
      if (b.secs > 0 && &b != &r && b.name != r.name) std::printf("  /%s %.2f", b.name.c_str(), r.secs / b.secs);
    if (!r.note.empty()) std::printf("  (%s)", r.note.c_str());
    std::printf("\n");
  }
}

// "goal ...: met" or "missed"; a ratio that could not be taken is said so.
inline void print_goal(const std::string& what, double value, double limit) {
  if (value <= 0) {
    std::printf("goal %-52s not measured\n", what.c_str());
    return;
  }
  std::printf("goal %-52s %.2f (<= %.2f): %s\n", what.c_str(), value, limit, value <= limit ? "met" : "missed");
}

// The server's ceiling: one curl process decrypts all its transfers on one
// core, so the 64 requests go as 8 processes of 8 each. `lines` holds one
// config block per request.
inline std::string ceiling_command(const std::string& curl, const std::vector<std::string>& lines,
                                   const std::string& cfg_prefix) {
  constexpr std::size_t kProcs = 8;
  std::vector<std::ofstream> cfgs;
  for (std::size_t i = 0; i < kProcs; ++i) cfgs.emplace_back(cfg_prefix + std::to_string(i));
  for (std::size_t i = 0; i < lines.size(); ++i) cfgs[i % kProcs] << lines[i];
  std::string cmd;
  for (std::size_t i = 0; i < kProcs; ++i)
    cmd += curl + " --parallel --parallel-max 8 -K " + cfg_prefix + std::to_string(i) + " 2>/dev/null & ";
  return cmd + "wait";
}

inline double ratio(const Row& a, const Row& b) { return a.secs > 0 && b.secs > 0 ? a.secs / b.secs : -1; }

}  // namespace pmf::bench
