// The logging pipeline. Filtering and formatting happen on the calling
// thread; the console line is written there under the console lock, the file
// line goes into a bounded queue that one writer thread drains. The queue is
// ours, not spdlog's async logger: spdlog 1.10 can only block or drop the
// oldest line when full, and its queue preallocates every slot (about 50 MB
// for 128,000 lines). Both outputs are spdlog sinks.
#include "log/setup.hpp"

#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/testing.hpp"

namespace pmf::log {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace detail {
std::atomic<int> g_min_level{5};
}

namespace {

constexpr std::size_t kQueueLines = 128'000;

std::atomic<testing::ClockFn> g_clock{nullptr};
std::atomic<std::FILE*> g_console{nullptr};

system_clock::time_point now() {
  testing::ClockFn fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : system_clock::now();
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The payload is the finished line; only the level gets colour.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
    if (msg.payload.size() > kLevelOffset + kLevelWidth) {
      msg.color_range_start = kLevelOffset;
      msg.color_range_end = kLevelOffset + kLevelWidth;
    }
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

using ConsoleSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// "pmf-desktop.log.YYYY-MM-DD" by UTC date, appended to, never pruned. The
// date is checked before each write, so the first line after midnight opens
// the next day's file.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DailyFileSink(fs::path dir) : dir_(std::move(dir)) {
    auto t = now();
    next_midnight_ = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
    file_ = open_for(t);
  }
  ~DailyFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    rotate_if_due();
    if (file_) std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void rotate_if_due() {
    auto t = now();
    if (t < next_midnight_) return;
    next_midnight_ = std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
    if (std::FILE* f = open_for(t)) {
      if (file_) std::fclose(file_);
      file_ = f;
    }
  }

  // Null (reported on standard error) when the file cannot be opened even
  // after making the folder again.
  std::FILE* open_for(system_clock::time_point t) {
    std::string name(kLogFilePrefix);
    name += '.';
    name.append(format_time(t), 0, 10);
    fs::path path = dir_ / name;
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
      std::error_code ec;
      fs::create_directories(dir_, ec);
      f = std::fopen(path.c_str(), "ab");
    }
    if (!f) {
      int err = errno;
      std::fprintf(stderr, "pmf-desktop: cannot open log file %s: %s\n", path.c_str(), std::strerror(err));
    }
    return f;
  }

  fs::path dir_;
  system_clock::time_point next_midnight_;
  std::FILE* file_ = nullptr;
};

// Bounded queue in front of the file and the one thread that drains it. A
// line that finds the queue full is dropped and counted; the caller never
// waits for the disk. A plain thread, not a runtime task, and a queue of its
// own, not a util::sync::Channel: log sits below util (util logs), so it can use
// neither, and it takes lines from every runtime task until the process
// ends. Only the test reset stops and joins it.
class Writer {
 public:
  explicit Writer(std::shared_ptr<DailyFileSink> sink) : sink_(std::move(sink)) {}

  void start() {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "pmf-log-writer");
  }

  void push(std::string line) noexcept {
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= kQueueLines || stopped_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(line));
      ++enqueued_;
    }
    cv_.notify_one();
  }

  void wait_written() {
    std::unique_lock lk(mu_);
    if (!thread_.joinable()) return;
    std::uint64_t target = enqueued_;
    done_cv_.wait(lk, [&] { return written_ >= target || stopped_; });
  }

  void wait_written_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!thread_.joinable()) return;
    std::uint64_t target = enqueued_;
    done_cv_.wait_for(lk, timeout, [&] { return written_ >= target || stopped_; });
  }

  void set_paused(bool paused) {
    {
      std::lock_guard lk(mu_);
      paused_ = paused;
    }
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      paused_ = false;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lk(mu_);
    stopped_ = true;
    done_cv_.notify_all();
  }

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::deque<std::string> batch;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return (!queue_.empty() && !paused_) || stopping_; });
      if (queue_.empty() && stopping_) return;
      batch.swap(queue_);
      lk.unlock();
      for (const std::string& line : batch) {
        try {
          sink_->log(spdlog::details::log_msg(spdlog::source_loc{}, {}, spdlog::level::info, line));
        } catch (...) {
          // A failing write loses that line, never the writer.
        }
      }
      try {
        sink_->flush();
      } catch (...) {
        // A failing flush loses at most those lines, never the writer.
      }
      std::size_t n = batch.size();
      batch.clear();
      lk.lock();
      written_ += n;
      done_cv_.notify_all();
    }
  }

  std::shared_ptr<DailyFileSink> sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

struct Pipeline {
  Filter filter;
  std::shared_ptr<ConsoleSink> console;
  Writer writer;
};

// Installed once and never destroyed: any thread may log until the process
// ends. No destructor drains the queue; an orderly exit calls flush_log.
std::atomic<Pipeline*> g_pipeline{nullptr};
std::mutex g_install_mu;

Pipeline* build_pipeline(const fs::path& dir) {
  Filter filter = Filter::from_env_value(std::getenv(kFilterEnvVar));
  const char* no_color = std::getenv("NO_COLOR");
  bool colour = no_color == nullptr || *no_color == '\0';
  std::FILE* out = g_console.load();
  auto console = std::make_shared<ConsoleSink>(out ? out : stdout,
                                               colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  console->set_formatter(std::make_unique<LineFormatter>());
  auto* p = new Pipeline{std::move(filter), std::move(console), Writer(std::make_shared<DailyFileSink>(dir))};
  try {
    p->writer.start();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "pmf-desktop: log writer thread not started: %s\n", e.what());
  }
  return p;
}

// Test capture: set rarely, read on every event while set.
std::mutex g_capture_mu;
std::function<void(const testing::CapturedEvent&)> g_capture;
std::atomic<bool> g_capturing{false};

std::string field_value(const Field& f) {
  switch (f.kind()) {
    case Field::Kind::text:
    case Field::Kind::display:
      return std::string(f.str());
    case Field::Kind::int_:
      return std::to_string(f.int_value());
    case Field::Kind::uint_:
      return std::to_string(f.uint_value());
    case Field::Kind::float_:
      return std::to_string(f.float_value());
    case Field::Kind::boolean:
      return f.bool_value() ? "true" : "false";
  }
  return {};
}

void capture(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) noexcept {
  try {
    testing::CapturedEvent e{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) e.fields.emplace_back(std::string(f.name()), field_value(f));
    std::lock_guard lk(g_capture_mu);
    if (g_capture) g_capture(e);
  } catch (...) {
    // A test capture that fails must not break a noexcept log call.
  }
}

}  // namespace

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
  if (g_capturing.load(std::memory_order_acquire)) return true;
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
  if (g_capturing.load(std::memory_order_acquire)) capture(level, target, message, fields);
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (p == nullptr || !p->filter.enabled(level, target)) return;
  try {
    auto t = now();
    std::string line = format_line(t, level, target, message, fields);
    try {
      p->console->log(spdlog::details::log_msg(t, spdlog::source_loc{}, {}, to_spdlog(level), line));
    } catch (...) {
      // A console that cannot be written must not cost the file its line.
    }
    p->writer.push(std::move(line));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

}  // namespace detail

fs::path setup_logging(const std::optional<fs::path>& log_dir) {
  fs::path dir;
  if (log_dir) {
    dir = *log_dir;
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    dir = (ec ? fs::path("/tmp") : tmp) / "pmf-desktop-logs";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);  // the file writer tries again when it opens

  {
    std::lock_guard lk(g_install_mu);
    if (g_pipeline.load(std::memory_order_acquire) == nullptr) {
      Pipeline* p = build_pipeline(dir);
      g_pipeline.store(p, std::memory_order_release);
      detail::g_min_level.store(g_capturing.load() ? 0 : p->filter.min_level(), std::memory_order_relaxed);
    }
  }

  info("pmf_desktop_lib",
       "pmf-desktop starting \u2014 upload/download logs are written to this folder "
       "(pmf-desktop.log)",
       {text("version", PMF_VERSION), display("log_dir", dir.string())});
  return dir;
}

void flush_log(std::chrono::milliseconds timeout) {
  if (Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->writer.wait_written_for(timeout);
}

namespace testing {

void set_clock(ClockFn fn) noexcept { g_clock.store(fn); }

void set_console(std::FILE* out) noexcept { g_console.store(out); }

void flush() {
  if (Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->writer.wait_written();
}

void set_writer_paused(bool paused) {
  if (Pipeline* p = g_pipeline.load(std::memory_order_acquire)) p->writer.set_paused(paused);
}

void set_capture(std::function<void(const CapturedEvent&)> fn) {
  std::lock_guard lk(g_capture_mu);
  g_capture = std::move(fn);
  bool on = static_cast<bool>(g_capture);
  g_capturing.store(on, std::memory_order_release);
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  detail::g_min_level.store(on ? 0 : (p ? p->filter.min_level() : 5), std::memory_order_relaxed);
}

void reset() {
  std::lock_guard lk(g_install_mu);
  Pipeline* p = g_pipeline.exchange(nullptr, std::memory_order_acq_rel);
  detail::g_min_level.store(g_capturing.load() ? 0 : 5, std::memory_order_relaxed);
  if (p == nullptr) return;
  p->writer.stop();
  // Kept alive: a thread that loaded the pointer just before may still use it.
  static auto* retired = new std::vector<Pipeline*>();
  retired->push_back(p);
}

std::uint64_t dropped_lines() noexcept {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p ? p->writer.dropped() : 0;
}

}  // namespace testing
std::optional<std::filesystem::path> app_log_folder(const std::string& state_home) {
  if (state_home.empty()) return std::nullopt;
  return std::filesystem::path(state_home) / "com.plovermanticfarm.desktop" / "logs";
}

}  // namespace pmf::log
