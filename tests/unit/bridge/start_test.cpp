// Start of the bridge: ports, token, discovery file and every failure row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "bridge/discovery.hpp"
#include "bridge/system.hpp"
#include "bridge_fixture.hpp"
#include "util/error.hpp"

namespace pmf::test {
namespace {

// Reads the whole file as raw bytes, so comparisons see exact content. A file that can't be opened
// yields an empty string rather than an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask drops the file-type bits and keeps the permission, set-id and sticky bits: a regular
// file's 0100600 becomes 0600. The struct starts zeroed, so a failed stat gives 0 and cannot match
// an expected 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Turns a start into text that can be compared. On success the handle dies at the end of the try
// block and "started" comes back, so an unexpected success shows up as a mismatch. Options are
// taken by value, so callers can still use theirs afterwards.
std::string start_error(bridge::BridgeOptions o, std::shared_ptr<context::AppContext> ctx) {
  try {
    auto h = bridge::start_plugin_bridge(std::move(ctx), std::move(o));
  } catch (const std::exception& e) {
    return util::error_chain_text(e);
  }
  return "started";
}

// The real system with one step made to fail (or paused) by the test.
class FaultySystem final : public bridge::BridgeSystem {
 public:
  // With "none", every call goes to the real system. Any other value makes just that one call
  // throw, before the real one runs, so the failing step itself changes nothing on disk.
  enum class Step { none, random, local_addr, create_dirs, write, replace };
  explicit FaultySystem(Step fail) : fail_(fail) {}

  void fill_random(unsigned char* out, std::size_t n) override {
    if (fail_ == Step::random) throw util::Error("no entropy");
    real_->fill_random(out, n);
  }
  std::uint16_t local_port(int fd) override {
    if (fail_ == Step::local_addr) throw util::Error("Bad file descriptor");
    return real_->local_port(fd);
  }
  void create_dirs(const fs::path& d) override {
    if (fail_ == Step::create_dirs) throw util::Error("Permission denied");
    real_->create_dirs(d);
  }
  void write_owner_only(const fs::path& p, std::string_view b) override {
    if (fail_ == Step::write) throw util::Error("restrict to owner: Operation not permitted");
    real_->write_owner_only(p, b);
  }
  void replace(const fs::path& f, const fs::path& t) override {
    if (fail_ == Step::replace) throw util::Error("rename: Device or resource busy");
    real_->replace(f, t);
  }

 private:
  Step fail_;
  std::shared_ptr<bridge::BridgeSystem> real_ = bridge::real_bridge_system();
};

TEST_F(BridgeTest, DiscoveryFileIsByteExactOwnerOnlyAndNamesTheBoundPort) {
  fs::create_directories(data_dir());
  // A leftover temporary file, readable by others and linked to another
  // file of the user, neither lends its mode nor is written through.
  std::ofstream(data_dir() / "victim") << "keep me";
  ::chmod((data_dir() / "victim").c_str(), 0644);
  // A hard link gives one inode two names. Writing through the leftover name would therefore
  // change "victim", and reusing the leftover would bring its 0644 mode along.
  ASSERT_EQ(::link((data_dir() / "victim").c_str(), (data_dir() / "bridge.json.tmp").c_str()), 0);
  auto before = std::chrono::system_clock::now();
  auto o = options();
  std::uint16_t first = o.first_port;
  start(o);
  auto d = read_discovery(data_dir().string());  // throws unless 0600
  EXPECT_EQ(d.port, first);
  EXPECT_EQ(bridge->port(), first);
  EXPECT_EQ(bridge->address(), "127.0.0.1:" + std::to_string(first));
  EXPECT_EQ(d.pid, ::getpid());
  // Rounded down to whole seconds to match the file's resolution: a test begun at 10.9 compares
  // with 10, so a start within that same second still passes.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(d.started_at, secs);
  EXPECT_LE(d.started_at, secs + 5);
  // Compares the full text, which pins key order, two-space indents and the missing final newline;
  // parsing alone would not notice a change in these.
  EXPECT_EQ(d.text, "{\n  \"port\": " + std::to_string(first) + ",\n  \"token\": \"" + d.token +
                        "\",\n  \"pid\": " + std::to_string(::getpid()) +
                        ",\n  \"started_at\": " + std::to_string(d.started_at) + ",\n  \"version\": \"0.1.50\"\n}");
  EXPECT_EQ(mode_of(data_dir() / "bridge.json"), 0600u);
  EXPECT_EQ(read_text(data_dir() / "victim"), "keep me");
  EXPECT_EQ(read_text(data_dir() / "bridge.json.tmp"), "keep me");
  // The start's own temporary file is gone.
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("bridge.json.tmp-" + std::to_string(::getpid())));
  // The token: 43 base64url characters, the same in the file, the handle
  // and the guard.
  EXPECT_TRUE(std::regex_match(d.token, std::regex("[A-Za-z0-9_-]{43}"))) << d.token;
  EXPECT_EQ(bridge->token(), d.token);
  EXPECT_EQ(client->capabilities().status, 200);
  // One extra character on the right token must be refused, so a match on the prefix alone is not
  // enough.
  EXPECT_EQ(BridgeClient(d.port, d.token + "x").capabilities().status, 403);
}

TEST_F(BridgeTest, EachStartDrawsANewTokenAndRewritesTheFile) {
  std::set<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    // The previous handle is dropped before the next start, so the three bridges run one after
    // another.
    bridge.reset();
    start();
    tokens.insert(read_discovery(data_dir().string()).token);
  }
  // A set drops duplicates, so a size of 3 means no token was repeated.
  EXPECT_EQ(tokens.size(), 3u);
}

TEST_F(BridgeTest, TakenPortsMoveTheBridgeOnAndASecondBridgeTakesTheNext) {
  auto o = options();
  const std::uint16_t first = o.first_port;
  {
    // A foreign listener, even one that allows port sharing.
    PortHolder foreign(first, /*reuse_port=*/true);
    ASSERT_TRUE(foreign.ok());
    start(o);
    EXPECT_EQ(read_discovery(data_dir().string()).port, first + 1);
    // A second copy in the same folder range moves on again, not onto 1.
    TempDir other;
    auto o2 = options();
    o2.first_port = first;
    // The range holds exactly three ports: the foreign listener has the first, the running bridge
    // the second, which leaves only first + 2.
    o2.last_port = static_cast<std::uint16_t>(first + 2);
    // A folder of its own keeps the second start from replacing the first bridge's discovery file.
    o2.data_dir = other.path;
    auto second = bridge::start_plugin_bridge(ctx, o2);
    EXPECT_EQ(second->port(), first + 2);
    EXPECT_EQ(read_discovery(other.path.string()).port, first + 2);
  }
}

TEST_F(BridgeTest, AllPortsTakenFailsWithTheLastErrorAndKeepsTheOldFile) {
  start();
  const std::string old = read_text(data_dir() / "bridge.json");
  auto o = options();
  PortHolder a(o.first_port), b(static_cast<std::uint16_t>(o.first_port + 1)),
      c(static_cast<std::uint16_t>(o.first_port + 2));
  // Every port must really be held, or the start below could succeed on a free one.
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  std::string err = start_error(o, ctx);
  EXPECT_EQ(err, "bridge: no free port in " + std::to_string(o.first_port) + "..=" + std::to_string(o.last_port) +
                     " on 127.0.0.1: Address already in use");
  EXPECT_EQ(read_text(data_dir() / "bridge.json"), old);
}

TEST_F(BridgeTest, EveryFailureRowClosesTheListenerAndKeepsTheOldFile) {
  start();
  const std::string old = read_text(data_dir() / "bridge.json");
  // Each start writes a temporary file of a name of its own.
  const fs::path tmp = data_dir() / "bridge.json.tmp-", final_path = data_dir() / "bridge.json";
  using Step = FaultySystem::Step;
  const struct {
    Step step;
    std::string version;
    // Only the beginning of the expected error, since what follows can hold a generated file name
    // or a library's own words.
    std::string error;
  } rows[] = {
      {Step::random, "0.1.50", "CSPRNG for the bridge session token: no entropy"},
      {Step::local_addr, "0.1.50", "bridge local_addr: Bad file descriptor"},
      {Step::create_dirs, "0.1.50", "create state dir " + data_dir().string() + ": Permission denied"},
      {Step::none, "\xff", "serialize discovery: "},
      {Step::write, "0.1.50", "write " + tmp.string()},
      {Step::replace, "0.1.50", "rename " + tmp.string()},
  };
  for (const auto& r : rows) {
    auto o = options();
    o.system = std::make_shared<FaultySystem>(r.step);
    // The byte 0xff is not valid UTF-8, so that row fails while the JSON is serialized, with no
    // system step made to fail.
    o.version = r.version;
    std::string err = start_error(o, ctx);
    EXPECT_EQ(err.substr(0, r.error.size()), r.error);
    // The temporary name's ending is not known here, so the text before and after it is checked
    // separately.
    if (r.step == Step::write) {
      EXPECT_NE(err.find(": restrict to owner: Operation not permitted"), std::string::npos) << err;
    }
    if (r.step == Step::replace) {
      EXPECT_NE(err.find(" -> " + final_path.string() + ": rename: Device or resource busy"), std::string::npos) << err;
    }
    EXPECT_EQ(read_text(final_path), old) << r.error;
    // The port is free again: nothing listens after a failed start.
    for (int p = o.first_port; p <= o.last_port; ++p) EXPECT_TRUE(port_free(static_cast<std::uint16_t>(p))) << r.error;
  }
  // A real write failure: the folder is a file.
  auto o = options();
  TempDir other;
  std::ofstream(other.path / "blocker") << "x";
  // A regular file stands where the folder should be, so the default system fails by itself. Its
  // wording is left open: rfind from position 0 checks just the prefix.
  o.data_dir = other.path / "blocker";
  EXPECT_EQ(start_error(o, ctx).rfind("create state dir " + o.data_dir.string() + ": ", 0), 0u);
}

TEST_F(BridgeTest, ListensWithABacklogOf128) {
  auto& c = start();
  // Lists listening TCP sockets on this source port, numerically and without a header line.
  std::FILE* p = ::popen(("ss -Hltn 'sport = :" + std::to_string(c.port()) + "'").c_str(), "r");
  ASSERT_TRUE(p);
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  // A missing ss also ends up here, because popen still starts the shell and only the output is
  // empty.
  if (out.empty()) GTEST_SKIP() << "ss shows no sockets here";
  // State Recv-Q Send-Q ...: for a listener, Send-Q is the backlog.
  std::smatch m;
  // In "LISTEN 0 128 ..." the first number is skipped and the second, 128, is captured.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("LISTEN\\s+\\d+\\s+(\\d+)"))) << out;
  EXPECT_EQ(m[1], "128");
}

}  // namespace
}  // namespace pmf::test
