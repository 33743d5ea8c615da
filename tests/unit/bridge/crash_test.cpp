// A child starts the bridge again and again and is killed with SIGKILL at
// random moments and between the discovery file's write and its rename:
// bridge.json is always a whole file, the old one or a new one, and never
// readable by others; a temporary file a killed start left goes at the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "bridge/system.hpp"
#include "bridge_fixture.hpp"
#include "support/test_child.hpp"

extern char** environ;

namespace pmf::test {
namespace {

constexpr const char* kChildEnv = "PMF_BRIDGE_CRASH_CHILD";

// What the child tells on its stdout, beside gtest's own lines there.
constexpr char kStarted = '\x02', kHooked = '\x03';

void say(char c) {
  while (::write(1, &c, 1) != 1) {
  }
}

// Tells the parent when the temporary file is written, then waits to die.
class PausingSystem final : public bridge::BridgeSystem {
 public:
  explicit PausingSystem(bool pause) : pause_(pause) {}
  void fill_random(unsigned char* o, std::size_t n) override { real_->fill_random(o, n); }
  std::uint16_t local_port(int fd) override { return real_->local_port(fd); }
  void create_dirs(const fs::path& d) override { real_->create_dirs(d); }
  void write_owner_only(const fs::path& p, std::string_view b) override { real_->write_owner_only(p, b); }
  void replace(const fs::path& f, const fs::path& t) override {
    if (pause_) {
      say(kHooked);
      for (;;) ::pause();
    }
    real_->replace(f, t);
  }

 private:
  bool pause_;
  std::shared_ptr<bridge::BridgeSystem> real_ = bridge::real_bridge_system();
};

TEST(BridgeCrashChild, StartsUntilKilled) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the crash test's child";
  std::string spec = arg;  // "DIR|PORT|MODE"
  auto a = spec.find('|'), b = spec.rfind('|');
  fs::path dir = spec.substr(0, a);
  auto port = static_cast<std::uint16_t>(std::stoi(spec.substr(a + 1, b - a - 1)));
  bool pause = spec.substr(b + 1) == "hook";
  auto ctx = context::init_app_context("https://127.0.0.1:9/api/v2", (dir / "resume.sqlite3").string(), nullptr,
                                       pmf::platform::system_clock());
  for (int i = 0;; ++i) {
    bridge::BridgeOptions o;
    o.data_dir = dir / "PloverManticDesktop";
    o.autopack_dir = (o.data_dir / "autopack").string();
    o.first_port = port;
    o.last_port = static_cast<std::uint16_t>(port + 10);
    o.version = "0.1.50";
    o.system = std::make_shared<PausingSystem>(pause && i > 0);
    o.worker_threads = 2;
    auto h = bridge::start_plugin_bridge(ctx, o);
    say(kStarted);
  }
}

TEST(BridgeCrash, DiscoveryFileIsNeverTornNorWiderThanOwnerOnly) {
  TempDir dir;
  const fs::path data = dir.path / "PloverManticDesktop";
  std::mt19937 rng(12345);
  std::set<std::string> tokens;
  for (int round = 0; round < 24; ++round) {
    const bool hook = round % 3 == 0;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string spec = dir.path.string() + "|" + std::to_string(free_port_range(11)) + "|" + (hook ? "hook" : "run");
    pid_t pid = spawn_test_child("BridgeCrashChild.StartsUntilKilled", kChildEnv, spec, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    // Wait for the first whole start (or the hook), then a random number
    // of further starts, or a random moment, before the kill.
    char c = 0;
    int starts = 0;
    const int wanted = hook ? 1 : 1 + static_cast<int>(rng() % 4);
    while (::read(out[0], &c, 1) == 1) {
      if (c == kHooked) break;
      if (!hook && c == kStarted && ++starts >= wanted) break;
    }
    if (!hook) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    // bridge.json: whole, with its five keys, owner-only.
    Discovery d;
    ASSERT_NO_THROW(d = read_discovery(data.string())) << "round " << round;
    auto j = nlohmann::json::parse(d.text);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(d.token.size(), 43u);
    tokens.insert(d.token);
    // Temporary files a kill left behind: owner-only, every one.
    std::optional<fs::path> childs;
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("bridge.json.tmp")) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << "round " << round << " " << name;
      // Those of earlier rounds' children, killed, went at the next start.
      const bool this_childs = name.starts_with("bridge.json.tmp-" + std::to_string(pid) + "-");
      EXPECT_TRUE(this_childs) << "round " << round << " left " << name;
      if (this_childs) childs = e.path();
    }
    if (hook) {
      // Killed between write and rename: the old file stays, the new token
      // sits only in the owner-only temporary file.
      ASSERT_TRUE(childs) << "round " << round;
      std::ifstream in(*childs);
      std::string tmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(nlohmann::json::parse(tmp).size(), 5u);
      EXPECT_NE(nlohmann::json::parse(tmp)["token"], d.token);
    }
  }
  EXPECT_GT(tokens.size(), 1u);
}

}  // namespace
}  // namespace pmf::test
