// Each loopback server (the plug-in bridge, the page server) under a hostile
// local crowd: 200 idle connections, 200 that trickle a head one byte at a
// time, and header floods of 100 MiB in all, while a client calls with the
// token on a fresh connection every 50 ms. Reports the calls' latencies and
// the process's resident set (the server's, the crowd's few buffers
// included) from before the crowd to its peak.
//
// Then the same calls beside 1 000 connections that show the token in a
// whole head and trickle its body a byte at a time (a misbehaving plug-in
// or page): their p99 against the p99 of the same calls with no crowd at
// all, measured just before, with the machine's load. And beside 1 000
// that each send the head of a 2 MB body and all of it but its last byte
// at once, then hold it: the memory the process holds for them
// (PMF_BENCH_LARGE_BODIES sets how many), with the calls' p99.
// In rounds (PMF_BENCH_ROUNDS, at least 3) per server.
// Usage: loopback_crowd [flood MiB per server] [seconds at least]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/serve_transport.hpp"
#include "bench_rows.hpp"
#include "bridge/server.hpp"
#include "context/app_context.hpp"
#include "support/bridge_client.hpp"
#include "support/crowd.hpp"
#include "support/run_folder.hpp"
#include "support/scripted_submitter.hpp"

using namespace pmf;
using namespace std::chrono;

namespace {

constexpr std::size_t kIdle = 200;
constexpr std::size_t kSlow = 200;
constexpr int kFlooders = 2;
constexpr std::size_t kBodies = 1000;
constexpr double kBodiesGoalMs = 50;
// Large bodies: 2 MB each, held this many bytes short of their end. What
// the process may hold for a thousand of them: the servers' bounds of the
// bodies held at once (16 MiB from one peer), with room for the buffers'
// growth.
constexpr std::size_t kLargeBody = 2'000'000;
constexpr std::size_t kLargeHeld = 1;
constexpr double kLargeBodiesGoalMib = 64;

struct Figures {
  std::vector<microseconds> calls;
  long failures = 0;
  std::uint64_t flood_bytes = 0;
  std::uint64_t floods = 0;
  std::map<int, std::uint64_t> flood_statuses;
  std::uint64_t crowd_opened = 0;
  double rss_start_mib = 0, rss_peak_mib = 0, rss_end_mib = 0;
  double seconds = 0;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// One call with the token: true when it was answered 200.
using Call = std::function<bool()>;

Figures run(int port, const Call& call, std::uint64_t flood_total, seconds at_least) {
  Figures f;
  for (int i = 0; i < 10; ++i) call();  // warm: pools, caches, first allocations
  const std::uint64_t rss0 = test::resident_bytes();
  std::uint64_t peak = rss0;
  f.rss_start_mib = mib(rss0);
  const auto t0 = steady_clock::now();
  test::Crowd crowd({.port = port, .idle = kIdle, .slow = kSlow});
  std::atomic<std::uint64_t> flooded{0};
  std::atomic<std::uint64_t> floods{0};
  std::mutex statuses_mu;
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&] {
      while (flooded.load() < flood_total) {
        auto r = test::flood_headers(port, flood_total, 4096, seconds(20));
        flooded += r.sent;
        ++floods;
        std::lock_guard lk(statuses_mu);
        ++f.flood_statuses[r.status];
        if (r.sent == 0) std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  while (steady_clock::now() - t0 < at_least || flooded.load() < flood_total) {
    const auto c0 = steady_clock::now();
    if (!call()) ++f.failures;
    f.calls.push_back(duration_cast<microseconds>(steady_clock::now() - c0));
    peak = std::max(peak, test::resident_bytes());
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (auto& t : flooders) t.join();
  f.crowd_opened = crowd.opened();
  f.seconds = duration<double>(steady_clock::now() - t0).count();
  f.flood_bytes = flooded.load();
  f.floods = floods.load();
  f.rss_peak_mib = mib(peak);
  f.rss_end_mib = mib(test::resident_bytes());
  return f;
}

void print(const char* name, const Figures& f) {
  const double ms = 1000.0;
  std::printf("%s: %zu calls over %.1f s, p50 %.1f ms, p99 %.1f ms, max %.1f ms, failures %ld\n", name, f.calls.size(),
              f.seconds, static_cast<double>(test::quantile(f.calls, 0.50).count()) / ms,
              static_cast<double>(test::quantile(f.calls, 0.99).count()) / ms,
              static_cast<double>(test::quantile(f.calls, 1.0).count()) / ms, f.failures);
  std::printf("  crowd: %zu idle + %zu slow, %llu connections opened in all; floods: %llu connections, %.1f MiB taken,",
              kIdle, kSlow, static_cast<unsigned long long>(f.crowd_opened), static_cast<unsigned long long>(f.floods),
              mib(f.flood_bytes));
  for (const auto& [status, n] : f.flood_statuses)
    std::printf(" %llu x %s", static_cast<unsigned long long>(n),
                status ? std::to_string(status).c_str() : "no answer");
  std::printf("\n  RSS: %.1f MiB at the start, %.1f MiB at the peak (+%.1f), %.1f MiB at the end\n", f.rss_start_mib,
              f.rss_peak_mib, f.rss_peak_mib - f.rss_start_mib, f.rss_end_mib);
}

// The server's rounds under the crowd, each printed, as goals.
void rounds_of(const char* name, const std::function<Figures()>& run_once, pmf::bench::GoalTable& goals) {
  std::vector<double> p99s, grown, failures, loads;
  for (std::uint64_t r = 0; r < pmf::bench::bench_rounds(); ++r) {
    Figures f = run_once();
    print(name, f);
    p99s.push_back(static_cast<double>(test::quantile(f.calls, 0.99).count()) / 1000.0);
    // Growth of 0 MiB is a figure too: counted from 1 KiB.
    grown.push_back(std::max(f.rss_peak_mib - f.rss_start_mib, 1.0 / 1024));
    failures.push_back(double(f.failures));
    loads.push_back(pmf::bench::load_now());
    std::printf("  round %llu (load %.1f)\n", static_cast<unsigned long long>(r + 1), loads.back());
  }
  goals.add(name, "p99 of calls with the token, ms", pmf::bench::round_figures(p99s, loads), 1000);
  goals.add(name, "RSS growth MiB", pmf::bench::round_figures(grown, loads), 50);
  goals.add_value(name, "failed calls, worst round", *std::max_element(failures.begin(), failures.end()), 0, true);
}

double ms(microseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Calls every 50 ms for at least that long, `after` run after each.
std::vector<microseconds> timed_calls(const Call& call, seconds at_least, long& failures,
                                      const std::function<void()>& after = {}) {
  std::vector<microseconds> out;
  const auto t0 = steady_clock::now();
  while (steady_clock::now() - t0 < at_least) {
    const auto c0 = steady_clock::now();
    if (!call()) ++failures;
    out.push_back(duration_cast<microseconds>(steady_clock::now() - c0));
    if (after) after();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return out;
}

// The calls beside kBodies slow bodies that show the token, as goals.
void slow_bodies_row(const char* name, int port, const std::string& head, const Call& call, seconds at_least,
                     pmf::bench::GoalTable& goals) {
  long quiet_failures = 0, failures = 0;
  const auto quiet = timed_calls(call, seconds(3), quiet_failures);
  const std::string load_before = pmf::bench::load_averages();
  test::Crowd crowd({.port = port, .bodies = kBodies, .body_head = head});
  const auto opening = steady_clock::now();
  while (crowd.open() < kBodies && steady_clock::now() - opening < seconds(60))
    std::this_thread::sleep_for(milliseconds(10));
  const std::size_t open = crowd.open();
  const auto crowded = timed_calls(call, at_least, failures);
  const double p99 = ms(test::quantile(crowded, 0.99)), quiet_p99 = ms(test::quantile(quiet, 0.99));
  std::printf(
      "%s, %zu slow bodies with the token (%zu open): %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, failures %ld;"
      " alone: p99 %.1f ms, failures %ld; crowded/alone p99 x%.2f; load %s -> %s\n",
      name, kBodies, open, crowded.size(), ms(test::quantile(crowded, 0.5)), p99, ms(test::quantile(crowded, 1.0)),
      failures, quiet_p99, quiet_failures, quiet_p99 > 0 ? p99 / quiet_p99 : 0.0, load_before.c_str(),
      pmf::bench::load_averages().c_str());
  const std::string row = std::string(name) + ", " + std::to_string(kBodies) + " slow bodies with the token";
  goals.add_value(row, "p99 of calls, ms", p99, kBodiesGoalMs, open >= kBodies);
  goals.add_value(row, "failed calls", double(failures), 0, true);
}

// The calls beside kBodies token holders that each send the head of a
// large body and all of it but its last kLargeHeld bytes at once, then hold
// it there: what the process holds for them (its resident set from before the
// crowd to the peak), and the calls' p99 meanwhile, as goals.
void large_bodies_row(const char* name, int port, const std::string& head, const Call& call, seconds at_least,
                      pmf::bench::GoalTable& goals) {
  const std::size_t bodies = pmf::bench::env_num("PMF_BENCH_LARGE_BODIES", kBodies);
  long failures = 0;
  const std::string load_before = pmf::bench::load_averages();
  const std::uint64_t rss0 = test::resident_bytes();
  std::uint64_t peak = rss0;
  test::Crowd crowd({.port = port, .bodies = bodies, .body_head = head, .body_at_once = kLargeBody - kLargeHeld});
  const auto opening = steady_clock::now();
  while (crowd.open() < bodies && steady_clock::now() - opening < seconds(60)) {
    peak = std::max(peak, test::resident_bytes());
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto crowded = timed_calls(call, at_least, failures, [&] { peak = std::max(peak, test::resident_bytes()); });
  const std::size_t open = crowd.open();
  const double held = mib(peak - rss0), p99 = ms(test::quantile(crowded, 0.99));
  std::printf(
      "%s, %zu token holders each holding a %.1f MB body %zu bytes short (%zu open, %llu opened): RSS +%.1f MiB at the"
      " peak; %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms, failures %ld; load %s -> %s\n",
      name, bodies, double(kLargeBody) / 1e6, kLargeHeld, open, static_cast<unsigned long long>(crowd.opened()), held,
      crowded.size(), ms(test::quantile(crowded, 0.5)), p99, ms(test::quantile(crowded, 1.0)), failures,
      load_before.c_str(), pmf::bench::load_averages().c_str());
  const std::string row = std::string(name) + ", " + std::to_string(bodies) + " large slow bodies with the token";
  // Counted from 1 KiB: growth of 0 MiB is a figure too.
  goals.add_value(row, "RSS growth MiB", std::max(held, 1.0 / 1024), kLargeBodiesGoalMib, open >= bodies / 2);
  goals.add_value(row, "p99 of calls, ms", p99, kBodiesGoalMs, true);
  goals.add_value(row, "failed calls", double(failures), 0, true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t flood_total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100) << 20;
  const seconds at_least(argc > 2 ? std::atoi(argv[2]) : 12);
  std::filesystem::path dir = pmf::test::temp_folder("pmf-bench-crowd");
  pmf::bench::GoalTable goals;
  std::printf("loopback_crowd: %zu idle + %zu slow connections, %llu MiB of header floods per server, %d s at least\n",
              kIdle, kSlow, static_cast<unsigned long long>(flood_total >> 20), static_cast<int>(at_least.count()));
  {
    auto ctx = context::init_app_context("https://127.0.0.1:9/api/v2", (dir / "resume.sqlite3").string(), nullptr,
                                         pmf::platform::system_clock());
    bridge::BridgeOptions o;
    o.data_dir = dir / "PloverManticDesktop";
    o.autopack_dir = (o.data_dir / "autopack").string();
    o.first_port = 35480;
    o.last_port = 35499;
    o.version = "0.1.50";
    o.submitter = std::make_shared<test::ScriptedSubmitter>();
    auto bridge = bridge::start_plugin_bridge(ctx, o);
    test::BridgeClient client(bridge->port(), bridge->token());
    const Call capabilities = [&] {
      try {
        return client.get("/capabilities").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    };
    rounds_of(
        "bridge", [&] { return run(bridge->port(), capabilities, flood_total, at_least); }, goals);
    const std::string head =
        "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + bridge->token() +
        "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    slow_bodies_row("bridge", bridge->port(), head, capabilities, at_least, goals);
    const std::string large =
        "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + bridge->token() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n";
    large_bodies_row("bridge", bridge->port(), large, capabilities, at_least, goals);
  }
  {
    app::serve::ServeOptions o;
    o.assets = [](std::string_view) -> std::optional<platform::PageResource> { return std::nullopt; };
    o.on_call = [](const std::string&, std::variant<command::ipc::CallMessage, command::ipc::BadCallMessage> call,
                   std::function<void(std::string)> answer) {
      auto* c = std::get_if<command::ipc::CallMessage>(&call);
      if (!c) return answer("");
      answer(util::Json{{"kind", "answer"}, {"id", c->id}, {"ok", true}, {"value", nullptr}}.dump());
    };
    app::serve::ServeTransport page(std::move(o));
    page.start();
    int n = 0;
    const Call invoke = [&] {
      httplib::Client cli("127.0.0.1", page.port());
      cli.set_connection_timeout(seconds(5));
      cli.set_read_timeout(seconds(5));
      auto r =
          cli.Post("/__pmf/invoke", {{"x-pmf-token", page.token()}},
                   R"({"client":"bench","call":{"id":)" + std::to_string(++n) + R"(,"cmd":"x"}})", "application/json");
      return r && r->status == 200;
    };
    rounds_of(
        "page server", [&] { return run(page.port(), invoke, flood_total, at_least); }, goals);
    const std::string head = "POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) +
                             "\r\nx-pmf-token: " + page.token() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    slow_bodies_row("page server", page.port(), head, invoke, at_least, goals);
    const std::string large = "POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) +
                              "\r\nx-pmf-token: " + page.token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kLargeBody) +
                              "\r\n\r\n";
    large_bodies_row("page server", page.port(), large, invoke, at_least, goals);
  }
  goals.print("the loopback crowd");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return goals.all_met() ? 0 : 1;
}
