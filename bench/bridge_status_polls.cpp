// 200 plug-ins polling the bridge with keep-alive while 16 waiting-mode
// posts hold workers, against a bare cpp-httplib server with the same pool
// answering a fixed 40-byte JSON (the floor of the library).
// Usage: bridge_status_polls [polls per client]; PMF_BENCH_ROUNDS (3) rounds of
// the three while the posts are held.
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "bridge/server.hpp"
#include "context/app_context.hpp"
#include "support/bridge_client.hpp"
#include "support/run_folder.hpp"
#include "support/scripted_submitter.hpp"

using namespace pmf;
using namespace std::chrono;

namespace {

// The clients outnumber the 64 workers about three to one, and the held posts leave 48 of those
// for polls, so the figures include time spent queueing for a worker.
constexpr int kClients = 200;
constexpr int kHeldPosts = 16;
constexpr std::size_t kPool = 64;

// Filled by `poll`, which leaves `latencies_ms` in ascending order; `pct` and `print` depend on
// that. `refused` counts connections that could not be opened, `failures` counts exchanges that
// threw or did not return 200.
struct Figures {
  std::vector<double> latencies_ms;
  long failures = 0;
  long refused = 0;
  double seconds = 0;
};

// Every client polls `target` `rounds` times on one keep-alive connection,
// opening a new one whenever the server closes it.
Figures poll(int port, const std::string& token, const std::string& target, int rounds) {
  // One vector per client, sized before any thread starts, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> per(kClients);
  std::atomic<long> failures{0}, refused{0};
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nx-pmf-bridge-token: " + token + "\r\nConnection: keep-alive\r\n\r\n";
  // Start gate: clients spin on `go` until all 200 have reported ready, which keeps thread
  // creation out of `seconds` and makes them start together.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto t0 = steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      std::unique_ptr<test::BridgeConnection> conn;
      for (int i = 0; i < rounds; ++i) {
        // The clock starts before any connect, so a poll that has to reopen its connection carries
        // that cost in its latency.
        auto start = steady_clock::now();
        try {
          if (!conn) {
            try {
              conn = std::make_unique<test::BridgeConnection>(port);
            } catch (const std::exception&) {
              // A refused connect uses up this round: it is not retried and leaves no latency
              // sample.
              ++refused;
              continue;
            }
          }
          auto r = conn->exchange(request);
          // An answer other than 200 counts as a failure but still leaves a latency sample, unlike
          // an exchange that throws.
          if (r.status != 200) ++failures;
          if (r.closed || r.header("Connection") == "close") conn.reset();
        } catch (const std::exception&) {
          ++failures;
          // After a throw the stream may be cut mid-response, so the connection is dropped and the
          // next round opens a new one.
          conn.reset();
          continue;
        }
        per[c].push_back(duration<double, std::milli>(steady_clock::now() - start).count());
      }
    });
  }
  while (ready.load() < kClients) std::this_thread::yield();
  t0 = steady_clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = duration<double>(steady_clock::now() - t0).count();
  // Safe to read without locks only because every client has been joined above.
  for (auto& v : per) f.latencies_ms.insert(f.latencies_ms.end(), v.begin(), v.end());
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  f.failures = failures.load();
  f.refused = refused.load();
  return f;
}

double pct(const Figures& f, double p) {
  if (f.latencies_ms.empty()) return 0;
  return f.latencies_ms[std::min(f.latencies_ms.size() - 1, static_cast<std::size_t>(p * f.latencies_ms.size()))];
}

// The rate divides recorded samples by wall time, so refused and thrown polls lower it.
void print(const char* name, const Figures& f) {
  std::printf("%-34s p50 %7.3f ms  p99 %7.3f ms  max %8.3f ms  %9.0f req/s  failures %ld  refused %ld\n", name,
              pct(f, 0.50), pct(f, 0.99), f.latencies_ms.empty() ? 0.0 : f.latencies_ms.back(),
              static_cast<double>(f.latencies_ms.size()) / f.seconds, f.failures, f.refused);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  std::filesystem::path dir = pmf::test::temp_folder("pmf-bench-bridge");
  auto ctx = context::init_app_context("https://127.0.0.1:9/api/v2", (dir / "resume.sqlite3").string(), nullptr,
                                       pmf::platform::system_clock());
  auto submitter = std::make_shared<test::ScriptedSubmitter>();

  bridge::BridgeOptions o;
  o.data_dir = dir / "PloverManticDesktop";
  o.autopack_dir = (o.data_dir / "autopack").string();
  o.first_port = 35460;
  o.last_port = 35470;
  o.version = "0.1.50";
  o.submitter = submitter;
  o.worker_threads = kPool;
  auto bridge = bridge::start_plugin_bridge(ctx, o);
  test::BridgeClient client(bridge->port(), bridge->token());

  // A recorded id.
  auto accepted = client.submit("/scenes/shot.max", std::nullopt, true);
  std::string id = accepted.json()["submission_id"];
  while (client.status(id).json()["state"] != "submitted") std::this_thread::yield();
  const std::string status_target = "/jobs/" + id;

  // The bare floor: same library, same pool, one fixed route.
  // Same transport settings as the bridge (TCP_NODELAY, a backlog of 128),
  // so that the difference is the bridge's own work.
  httplib::Server bare;
  // The server takes ownership of the pool returned here.
  bare.new_task_queue = [] { return new httplib::ThreadPool(kPool); };
  bare.set_tcp_nodelay(true);
  int bare_fd = -1;
  // Setting this callback replaces the library's default socket options, so SO_REUSEADDR is set by
  // hand. It also keeps the descriptor for the `listen` call below.
  bare.set_socket_options([&](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bare_fd = sock;
  });
  const std::string body40 = R"({"state":"queued","progress":0.0,"id":1})";
  bare.Get("/jobs/fixed",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(body40, "application/json"); });
  // Binding runs the callback above, so `bare_fd` is set by the time `listen` is called again to
  // change the backlog.
  int bare_port = bare.bind_to_any_port("127.0.0.1");
  ::listen(bare_fd, 128);
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::yield();

  std::printf("bridge_status_polls: %d clients x %d rounds, pool %zu, body %zu bytes (bare)\n", kClients, rounds, kPool,
              body40.size());
  // Hold 16 waiting-mode posts open.
  submitter->hold(true);
  // Each thread stays inside `submit` until the hold is lifted.
  std::vector<std::thread> posts;
  for (int i = 0; i < kHeldPosts; ++i)
    posts.emplace_back([&, i] { client.submit("/scenes/held" + std::to_string(i) + ".max"); });
  // The extra 1 is the submission that recorded `id`. Polling starts only once all the held posts
  // have reached the submitter.
  submitter->wait_calls(1 + kHeldPosts);

  std::vector<double> ratios, loads;
  long failures = 0;
  for (std::uint64_t r = 0; r < pmf::bench::bench_rounds(); ++r) {
    Figures bare_f = poll(bare_port, "", "/jobs/fixed", rounds);
    Figures status_f = poll(bridge->port(), bridge->token(), status_target, rounds);
    Figures caps_f = poll(bridge->port(), bridge->token(), "/capabilities", rounds);
    std::printf("round %llu (load %.1f)\n", static_cast<unsigned long long>(r + 1), pmf::bench::load_now());
    print("bare httplib (floor)", bare_f);
    print("GET /jobs/{id}, 16 posts held", status_f);
    print("GET /capabilities, 16 posts held", caps_f);
    // Both p99s come from the same round, so load on the machine affects both sides: 3 ms against
    // 2 ms gives 1.5. The 1e-6 floor avoids dividing by zero when the bare run has no samples.
    ratios.push_back(pct(status_f, 0.99) / std::max(pct(bare_f, 0.99), 1e-6));
    loads.push_back(pmf::bench::load_now());
    failures += status_f.failures + status_f.refused + caps_f.failures + caps_f.refused;
  }

  // The hold must be lifted before the joins, or they would wait on posts that cannot finish.
  submitter->hold(false);
  for (auto& t : posts) t.join();
  // These runs without held posts are printed for comparison and stay out of `ratios`.
  Figures bare2 = poll(bare_port, "", "/jobs/fixed", rounds);
  Figures status2 = poll(bridge->port(), bridge->token(), status_target, rounds);
  Figures caps2 = poll(bridge->port(), bridge->token(), "/capabilities", rounds);
  print("bare httplib (floor), again", bare2);
  print("GET /jobs/{id}, no posts held", status2);
  print("GET /capabilities, no posts held", caps2);
  failures += status2.failures + status2.refused;

  pmf::bench::GoalTable goals;
  const std::string row = std::to_string(kClients) + " pollers, " + std::to_string(kHeldPosts) + " posts held";
  goals.add(row, "bridge p99 / bare httplib p99", pmf::bench::round_figures(ratios, loads), 2.0);
  goals.add_value(row, "failed or refused polls", double(failures), 0, true);
  goals.print("the bridge status polls");
  // The exit status depends on the failure count alone; a missed p99 goal shows only in the table.
  bool ok = failures == 0;
  // `listen_after_bind` returns only after `stop`, so the join has to follow it.
  bare.stop();
  bare_thread.join();
  // The bridge goes before its data folder is removed. The `error_code` overload keeps a failed
  // removal from throwing.
  bridge.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
