#pragma once
// Rows of the transfer benchmarks: a child command timed with its own peak
// RSS, the peak RSS of this process per row, the page cache settled before
// each client, clients run in interleaved rounds, one printed line per row,
// and the goals as median ratios over the rounds with their spread.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
  // Of cpu_secs, the part spent in the kernel; < 0: not measured.
  double sys_secs = -1;
  // Pages the whole machine's direct reclaim scanned during the row, in
  // MiB: allocations that had to free memory first.
  double direct_reclaim_mib = -1;
  // The machine's one-minute load average when the row ended; < 0: not taken.
  double load = -1;
  // Requests the farm emulator received for the row (API and storage); < 0:
  // not counted.
  double farm_requests = -1;
  // The client's context switches (voluntary and not) in the row; < 0: not
  // counted.
  double switches = -1;
  double voluntary_switches = -1;
  // Seconds the client's URLs took to sign before its clock started (curl on
  // presigned URLs); < 0: it signs on its own clock.
  double sign_secs = -1;
};

inline std::uint64_t env_num(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : def;
}

// Rounds of every row: PMF_BENCH_ROUNDS, never fewer than three (a median
// of fewer says nothing of the spread), `def` when unset.
inline std::uint64_t bench_rounds(std::uint64_t def = 3) {
  return std::max<std::uint64_t>(3, env_num("PMF_BENCH_ROUNDS", def));
}

// The machine's one-minute load average.
inline double load_now() {
  double load[1] = {-1};
  ::getloadavg(load, 1);
  return load[0];
}

// The machine's load averages over one, five and fifteen minutes, as text.
inline std::string load_averages() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The user and system CPU seconds of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
struct CpuTimes {
  double user = 0, sys = 0;
  double switches = 0;   // context switches, voluntary and not
  double voluntary = 0;  // of them, the waits (a busy machine adds the others)
  double total() const { return user + sys; }
};
inline CpuTimes rusage_cpu(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime), double(ru.ru_nvcsw) + double(ru.ru_nivcsw), double(ru.ru_nvcsw)};
}

// One counter of /proc/vmstat (the whole machine), 0 when absent.
inline std::uint64_t vmstat(const std::string& name) {
  std::ifstream in("/proc/vmstat");
  std::string k;
  std::uint64_t v = 0;
  while (in >> k >> v)
    if (k == name) return v;
  return 0;
}
inline double direct_reclaim_scanned_mib() { return double(vmstat("pgscan_direct")) * 4096.0 / 1048576.0; }

// User + system CPU seconds of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
inline double rusage_cpu_secs(int who) { return rusage_cpu(who).total(); }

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

// Every client starts from the same page cache: dirty pages written back
// and, where this runs as root, the clean ones dropped too, so no client
// finds what an earlier one read, nor pays for the memory an earlier one
// filled. Answers whether the caches could be dropped.
inline bool settle_page_cache() {
  ::sync();
  if (::geteuid() != 0) return false;
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "3", 1) == 1;
  ::close(fd);
  return ok;
}

inline void say_page_cache_state(bool dropped) {
  std::printf("page cache before each client: %s\n",
              dropped ? "dirty pages written back (sync), then dropped (drop_caches 3)"
                      : "dirty pages written back (sync) only: not root, so the clean pages of earlier clients "
                        "stay and a later client may find its input in memory");
}

// Another program busy on the same volume, as a 3D program saving its
// caches: a child process that writes `bytes` into a file of `folder` in
// 1 MiB blocks as fast as the kernel lets it, never syncs, then sits until
// stopped. The same writes for every client it runs beside.
class Neighbour {
 public:
  Neighbour(const std::filesystem::path& folder, std::uint64_t bytes)
      : path_(folder / ("neighbour-" + std::to_string(::getpid()) + ".bin")), bytes_(bytes) {}
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;
  ~Neighbour() { stop(); }

  // Returns once the child has dirtied its first 64 MiB, so the client
  // starts beside a writer that is under way.
  void start() {
    stop();
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
    const std::uint64_t blocks = bytes_ >> 20;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls here: the parent has other threads.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (std::uint64_t i = 0; fd >= 0 && i < blocks; ++i)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      for (;;) ::pause();
    }
    auto until = Clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (pid_ > 0 && Clock::now() < until &&
           std::filesystem::file_size(path_, ec) < std::min<std::uint64_t>(bytes_, 64 << 20))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Stops the child and removes its file (its pages still dirty are dropped).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
  std::uint64_t bytes_;
  pid_t pid_ = -1;
};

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
  std::string rss_file =
      (std::filesystem::temp_directory_path() / ("pmf-bench-rss-" + std::to_string(::getpid()))).string();
  std::vector<std::string> args;
  if (have_time) args = {"/usr/bin/time", "-f", "%M", "-o", rss_file};
  for (const char* a : {"/bin/sh", "-c"}) args.emplace_back(a);
  args.push_back(cmd);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const CpuTimes cpu0 = rusage_cpu(RUSAGE_CHILDREN);
  const double reclaim0 = direct_reclaim_scanned_mib();
  auto t = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return row;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return row;
  row.secs = secs_since(t);
  const CpuTimes cpu1 = rusage_cpu(RUSAGE_CHILDREN);
  row.cpu_secs = cpu1.total() - cpu0.total();
  row.sys_secs = cpu1.sys - cpu0.sys;
  row.switches = cpu1.switches - cpu0.switches;
  row.voluntary_switches = cpu1.voluntary - cpu0.voluntary;
  row.direct_reclaim_mib = direct_reclaim_scanned_mib() - reclaim0;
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

// The last `n` lines of a failed client's error output (a progress meter's
// carriage returns end lines too).
inline void print_tail(const std::string& name, const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line, '\n');) {
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\r');)
      if (!part.empty()) lines.push_back(part);
  }
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    std::printf("  %s: %s\n", name.c_str(), lines[i].c_str());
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
    if (r.sys_secs >= 0) std::printf(" (sys %.1f)", r.sys_secs);
    if (r.server_cpu_secs >= 0) std::printf(" + server %.1f s", r.server_cpu_secs);
    if (r.direct_reclaim_mib >= 0) std::printf("  reclaim %.0f MiB", r.direct_reclaim_mib);
    for (const Row& b : baselines)
      if (b.secs > 0 && &b != &r && b.name != r.name) std::printf("  /%s %.2f", b.name.c_str(), r.secs / b.secs);
    if (!r.note.empty()) std::printf("  (%s)", r.note.c_str());
    std::printf("\n");
  }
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

// One client of a row: its name and one timed run of it from a settled
// page cache.
struct Client {
  std::string name;
  std::function<Row()> run;
};
using RoundRows = std::map<std::string, std::vector<Row>>;

// The clients in interleaved rounds (each round runs every client once, in
// the order given), so that a load or a page-cache state that drifts over
// the row weighs on every client alike. Each round is printed as it ends.
// With `rotate`, each round starts one client further on, so no client is
// always the first after the row's objects are made.
inline RoundRows run_rounds(const std::string& row, const std::vector<Client>& clients, std::uint64_t rounds,
                            bool rotate = false) {
  RoundRows out;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    std::printf("  %s, round %llu:", row.c_str(), static_cast<unsigned long long>(r + 1));
    for (std::size_t k = 0; k < clients.size(); ++k) {
      const Client& c = clients[rotate ? (k + r) % clients.size() : k];
      Row x = c.run();
      if (x.name.empty()) x.name = c.name;
      x.load = load_now();
      std::printf("  %s %.2f s", c.name.c_str(), x.secs);
      std::fflush(stdout);
      out[c.name].push_back(std::move(x));
    }
    std::printf("  (load %.1f)\n", load_now());
  }
  return out;
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A client's rounds as one row: the median of wall time, CPU and reclaim,
// the largest peak RSS, the note of the first round. Not measured when any
// round failed.
inline Row median_row(const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  Row m = rows.front();
  std::vector<double> secs, cpu, sys, server, reclaim, load;
  for (const auto& r : rows) {
    if (r.secs <= 0) {
      m.secs = -1;
      return m;
    }
    secs.push_back(r.secs);
    load.push_back(r.load);
    cpu.push_back(r.cpu_secs);
    sys.push_back(r.sys_secs);
    server.push_back(r.server_cpu_secs);
    reclaim.push_back(r.direct_reclaim_mib);
    m.rss_mib = std::max(m.rss_mib, r.rss_mib);
  }
  m.secs = median_of(secs);
  m.cpu_secs = median_of(cpu);
  m.sys_secs = median_of(sys);
  m.server_cpu_secs = median_of(server);
  m.direct_reclaim_mib = median_of(reclaim);
  m.load = median_of(load);
  return m;
}

// A figure taken in each round (a ratio of two clients, or one client's
// own figure): its median, its spread and the load it was taken at.
struct RoundRatio {
  double median = -1, best = -1, worst = -1;
  std::size_t rounds = 0;
  double load = -1;  // median one-minute load average of the rounds
};

// The figures of the rounds; a round that failed (<= 0) leaves it unmeasured.
inline RoundRatio round_figures(const std::vector<double>& v, const std::vector<double>& loads) {
  RoundRatio out;
  if (v.empty() || std::any_of(v.begin(), v.end(), [](double x) { return x <= 0; })) return out;
  out.rounds = v.size();
  out.median = median_of(v);
  out.best = *std::min_element(v.begin(), v.end());
  out.worst = *std::max_element(v.begin(), v.end());
  out.load = median_of(loads);
  return out;
}

// The ratio a/b of each round, its median and its spread.
inline RoundRatio round_ratio(const std::vector<Row>& a, const std::vector<Row>& b) {
  std::vector<double> v, loads;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    v.push_back(ratio(a[i], b[i]));
    loads.push_back(std::max(a[i].load, b[i].load));
  }
  return round_figures(v, loads);
}

// How far the rounds of one client stray from their median: the larger of
// worst/median - 1 and 1 - best/median (0.25: every round within 25 %).
inline RoundRatio round_spread(const std::vector<Row>& rows) {
  std::vector<double> secs, loads;
  for (const auto& r : rows) {
    if (r.secs <= 0) return {};
    secs.push_back(r.secs);
    loads.push_back(r.load);
  }
  RoundRatio t = round_figures(secs, loads);
  if (t.rounds == 0) return t;
  double spread = std::max(t.worst / t.median - 1, 1 - t.best / t.median);
  return RoundRatio{spread, spread, spread, t.rounds, t.load};
}

// Runs `once` `rounds` times; each run answers its named figures (seconds,
// ratios; <= 0 when it failed). Answers each figure over the rounds, the
// load taken at each round's end.
inline std::map<std::string, RoundRatio> repeat_rounds(const std::string& row, std::uint64_t rounds,
                                                       const std::function<std::map<std::string, double>()>& once) {
  std::map<std::string, std::vector<double>> figures;
  std::vector<double> loads;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    auto f = once();
    loads.push_back(load_now());
    std::printf("  %s, round %llu:", row.c_str(), static_cast<unsigned long long>(r + 1));
    for (const auto& [name, v] : f) {
      figures[name].push_back(v);
      std::printf("  %s %.3g", name.c_str(), v);
    }
    std::printf("  (load %.1f)\n", loads.back());
    std::fflush(stdout);
  }
  std::map<std::string, RoundRatio> out;
  for (const auto& [name, v] : figures) out[name] = round_figures(v, loads);
  return out;
}

// Every goal of a benchmark, printed as one table at its end: the median
// over the rounds, the spread beside it, whether it holds (for a goal that
// must hold in every round, whether the worst round does), and the load it
// was measured at. The table's lines are rows of one Markdown table that
// `make bench` gathers from every benchmark (PMF_BENCH_GOALS names the file
// they are added to).
class GoalTable {
 public:
  enum class Kind { median, every_round, information, at_least };
  void add(const std::string& row, const std::string& goal, const RoundRatio& r, double limit,
           Kind kind = Kind::median) {
    goals_.push_back({row, goal, r, limit, kind});
  }
  // A figure that is no ratio of rounds (a peak, a count), taken now.
  void add_value(const std::string& row, const std::string& goal, double value, double limit, bool measured,
                 Kind kind = Kind::median) {
    goals_.push_back({row, goal, RoundRatio{value, value, value, measured ? 1u : 0u, load_now()}, limit, kind});
  }
  // How the lines of the table begin.
  static const char* header() {
    return "| benchmark | row | goal | median | [best, worst] | limit | status | load |\n"
           "|---|---|---|---|---|---|---|---|\n";
  }
  bool all_met() const {
    return std::all_of(goals_.begin(), goals_.end(), [](const Goal& g) { return g.status() != std::string("MISSED"); });
  }
  void print(const std::string& title) const {
    std::printf(
        "\ngoals of %s (median of the rounds; [best, worst] round; lower is faster unless the limit says >=;"
        " load: the one-minute load average at the rounds' ends, median)\n",
        title.c_str());
    std::string lines;
    for (const auto& g : goals_) lines += g.line(program_invocation_short_name);
    std::printf("%s%s", header(), lines.c_str());
    if (const char* file = std::getenv("PMF_BENCH_GOALS"); file && *file) std::ofstream(file, std::ios::app) << lines;
  }

 private:
  struct Goal {
    std::string row, goal;
    RoundRatio r;
    double limit;
    Kind kind;
    std::string status() const {
      if (r.rounds == 0) return "not measured";
      if (kind == Kind::information) return "information";
      double judged = kind == Kind::every_round ? r.worst : r.median;
      bool met = kind == Kind::at_least ? judged >= limit : judged <= limit;
      return met ? "met" : "MISSED";
    }
    // Three significant digits, whole numbers from 100 on.
    static std::string fig(double v) {
      char b[32];
      std::snprintf(b, sizeof b, std::fabs(v) >= 100 ? "%.0f" : "%.3g", v);
      return b;
    }
    // A table cell: a "|" of the text would end it.
    static std::string cell(const std::string& t) {
      std::string out;
      for (char c : t) out += c == '|' ? std::string("\\|") : std::string(1, c);
      return out;
    }
    std::string line(const char* bench) const {
      std::string spread = r.rounds > 1 ? "[" + fig(r.best) + ", " + fig(r.worst) + "]" : "";
      const char* op = kind == Kind::every_round ? "all <= " : kind == Kind::at_least ? ">= " : "<= ";
      std::string bound = kind != Kind::information ? op + fig(limit) : "";
      char load[16] = "";
      if (r.load >= 0) std::snprintf(load, sizeof load, "%.1f", r.load);
      return "| " + cell(bench) + " | " + cell(row) + " | " + cell(goal) + " | " + fig(r.median) + " | " + spread +
             " | " + bound + " | " + status() + " | " + load + " |\n";
    }
  };
  std::vector<Goal> goals_;
};

}  // namespace pmf::bench
