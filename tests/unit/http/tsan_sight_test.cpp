// ThreadSanitizer sees what a loopback server's handlers do: what is left
// out for the uninstrumented HTTP library (the suppressions file and this
// program's own) covers the library's own accesses, never a handler of ours
// that runs below its frames. A child whose two handlers race on a count
// must be reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_child.hpp"
#include "util/http/loopback_server.hpp"

namespace {

constexpr const char* kChildEnv = "PMF_TEST_TSAN_SIGHT";

// Written by both handlers without a lock: the race to be seen.
long unguarded_handler_count = 0;

TEST(TsanSight, ARaceInAServersHandlerIsReported) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "only the thread-sanitized build can tell";
#else
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("pmf-tsan-sight-" + std::to_string(::getpid()) + ".log");
  posix_spawn_file_actions_t fa;
  ASSERT_EQ(posix_spawn_file_actions_init(&fa), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  const pid_t pid = pmf::test::spawn_test_child("TsanSightChild.*", kChildEnv, "1", &fa);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  std::filesystem::remove(log);
  EXPECT_NE(text.str().find("ThreadSanitizer: data race"), std::string::npos)
      << "the handlers' race went unseen (child status " << status << "):\n"
      << text.str();
  EXPECT_NE(text.str().find("unguarded_handler_count"), std::string::npos) << text.str();
#endif
}

TEST(TsanSightChild, TwoHandlersCountWithoutALock) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child above";
  pmf::util::http::LoopbackServer server({}, {pmf::util::http::LaneLimits{.workers = 2}});
  // Each handler counts, then waits for the other: both run at once, and
  // nothing orders the two counts.
  std::latch both(2);
  server.Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    ++unguarded_handler_count;
    both.arrive_and_wait();
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.bind_and_listen("127.0.0.1", 0));
  server.start();
  auto call = [port = server.port()] {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/count");
    EXPECT_TRUE(r && r->status == 200);
  };
  std::thread a(call), b(call);
  a.join();
  b.join();
  server.stop();
}

}  // namespace
