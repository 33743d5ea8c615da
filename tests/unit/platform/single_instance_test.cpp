/*
 * Checks that one process per runtime folder and id becomes the instance and that later launches
 * hand it their arguments and working folder over a Unix socket. acquire returns an instance to
 * the first caller and an empty result to one that handed over; the instance then delivers
 * launches to the callback given to listen. Later launches run in forked children, whose exit
 * codes report the outcome. The remaining tests cover malformed input, stale sockets, shutdown,
 * the folder's permissions and the message encoding.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "util/error.hpp"

namespace fs = std::filesystem;
using pmf::platform::LaunchRequest;
using pmf::platform::SingleInstance;

namespace {

constexpr const char* kId = "com.plovermanticfarm.desktop";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pmf-si-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What the first instance received, waited for with a deadline.
struct Inbox {
  // Guards got, which the listener fills while the test thread waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchRequest> got;

  void push(LaunchRequest r) {
    std::lock_guard lk(mu);
    got.push_back(std::move(r));
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(mu);
    // Gives up after ten seconds and returns false, so a lost message fails the test instead of
    // hanging it. The predicate accepts more than n messages; tests that need an exact number
    // check the size afterwards.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// A second launch in its own process: 0 when it handed over, 3 when it
// became the instance, 4 when acquire threw.
int launch_in_child(const std::string& runtime, const LaunchRequest& launch) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Starts at 4 so that an exception from acquire leaves this value to be reported.
    int code = 4;
    try {
      // An instance acquired here is a temporary and is destroyed at the end of this statement, so
      // the child gives the name up again before it exits with 3.
      code = SingleInstance::acquire(runtime, kId, launch) ? 3 : 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; -1 matches none of the expected results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolderAndEnds) {
  TempDir tmp;
  const std::string runtime = (tmp.path / "runtime").string();
  auto first = SingleInstance::acquire(runtime, kId, {{"/usr/bin/pmf-desktop"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->listen([&](LaunchRequest r) { inbox.push(std::move(r)); });

  struct stat st {};
  ASSERT_EQ(::stat(first->folder().c_str(), &st), 0);
  // The folder that holds the socket must be closed to other users from the moment the instance
  // exists.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Arguments are bytes: spaces, empty ones, non-UTF-8 all arrive unchanged.
  const LaunchRequest second{{"/usr/bin/pmf-desktop", "--hidden", "", "a b", "\xff\xfe"}, "/work/some dir"};
  EXPECT_EQ(launch_in_child(runtime, second), 0);
  const LaunchRequest third{{"/usr/bin/pmf-desktop"}, "/tmp"};
  EXPECT_EQ(launch_in_child(runtime, third), 0);

  // Both messages must be in before got is read without the lock; no further launch is sent after
  // this. The order is certain because each child has ended before the next one starts.
  ASSERT_TRUE(inbox.wait_for_count(2));
  EXPECT_EQ(inbox.got[0].args, second.args);
  EXPECT_EQ(inbox.got[0].cwd, second.cwd);
  EXPECT_EQ(inbox.got[1].args, third.args);
}

TEST(SingleInstance, GarbageOnTheSocketIsDroppedAndTheNextLaunchStillArrives) {
  TempDir tmp;
  const std::string runtime = tmp.path.string();
  auto first = SingleInstance::acquire(runtime, kId, {{"p"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->listen([&](LaunchRequest r) { inbox.push(std::move(r)); });

  // Three malformed messages: four 0xff bytes, two letters, and a connection that closes without
  // sending anything.
  for (const std::string& junk : {std::string("\xff\xff\xff\xff"), std::string("xy"), std::string()}) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = first->folder() + "/instance.sock";
    // The extra byte copies the terminating NUL. The whole path has to fit in sun_path, so the
    // temporary folder's name must stay short.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::write(s, junk.data(), junk.size());
    ::shutdown(s, SHUT_WR);
    char reply[8];
    // Zero means the other end closed the connection without a reply. The read blocks until then,
    // so the listener has finished with this message before the next one is sent.
    EXPECT_EQ(::read(s, reply, sizeof reply), 0);  // no "ok" for a malformed message
    ::close(s);
  }
  EXPECT_EQ(launch_in_child(runtime, {{"p", "x"}, "/"}), 0);
  ASSERT_TRUE(inbox.wait_for_count(1));
  // Exactly one delivery: none of the malformed messages reached the callback, and the listener
  // went on after them.
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"p", "x"}));
}

TEST(SingleInstance, LockDiesWithItsHolderAndAStaleSocketIsReplaced) {
  TempDir tmp;
  const std::string runtime = tmp.path.string();
  {
    auto first = SingleInstance::acquire(runtime, kId, {{"p"}, "/"});
    ASSERT_TRUE(first);
  }
  // A crashed instance leaves its socket file behind; nobody holds the lock.
  const std::string sock = pmf::platform::instance_folder(runtime, kId) + "/instance.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // bind creates the socket file and close does not remove it, which leaves the same state as a
  // crash: a file with nobody listening.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(fs::exists(sock));

  // The leftover file must not be taken for a running instance. The child has given up the lock by
  // the time it exits, so the test process can acquire the name next.
  EXPECT_EQ(launch_in_child(runtime, {{"p"}, "/"}), 3);  // becomes the instance
  auto again = SingleInstance::acquire(runtime, kId, {{"p"}, "/"});
  EXPECT_TRUE(again);
}

TEST(SingleInstance, DestroyingAListeningInstanceStopsItsListenerAndFreesTheName) {
  TempDir tmp;
  const std::string runtime = tmp.path.string();
  auto first = SingleInstance::acquire(runtime, kId, {{"p"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->listen([&](LaunchRequest r) { inbox.push(std::move(r)); });
  // An instance takes a single callback; the first listener stays in use, as the launch below
  // shows.
  EXPECT_THROW(first->listen([](LaunchRequest) {}), pmf::util::Error) << "a second listener";
  EXPECT_EQ(launch_in_child(runtime, {{"p", "one"}, "/"}), 0);
  ASSERT_TRUE(inbox.wait_for_count(1));

  const std::string sock = first->folder() + "/instance.sock";
  first.reset();  // returns only once the listener ended
  // A clean shutdown removes the socket file as well, so the next launch finds nothing to connect
  // to.
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(launch_in_child(runtime, {{"p", "two"}, "/"}), 3) << "the next launch becomes the instance";
  // The launch after the reset must not reach the old callback, so the inbox still holds only the
  // first one. The listener has ended, so reading without the lock is fine.
  EXPECT_EQ(inbox.got.size(), 1u);
}

TEST(SingleInstance, FolderMustBeOursAlone) {
  TempDir tmp;
  const std::string runtime = tmp.path.string();
  const std::string folder = pmf::platform::instance_folder(runtime, kId);

  fs::create_directories(folder);
  // Starts from 0777, the widest mode, so that acquire has to narrow it to 0700.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  auto inst = SingleInstance::acquire(runtime, kId, {{"p"}, "/"});
  ASSERT_TRUE(inst);
  struct stat st {};
  ::stat(folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an open folder of ours is tightened";
  // The instance must let go of the folder before the test replaces it with a link.
  inst.reset();

  // A link planted in place of the folder is refused, not followed.
  fs::remove_all(folder);
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", folder);
  EXPECT_THROW(SingleInstance::acquire(runtime, kId, {{"p"}, "/"}), pmf::util::Error);

  // The id becomes part of a path, so one that would climb out of the runtime folder is refused.
  EXPECT_THROW(SingleInstance::acquire(runtime, "../escape", {{"p"}, "/"}), pmf::util::Error);
}

TEST(SingleInstance, WireFormatRefusesCutAndOversizedMessages) {
  // The empty last argument has to survive the round trip and must not vanish at the end of the
  // list.
  const LaunchRequest r{{"a", "bc", ""}, "/d"};
  const std::string bytes = pmf::platform::encode_launch(r);
  LaunchRequest out;
  ASSERT_TRUE(pmf::platform::decode_launch(bytes, out));
  EXPECT_EQ(out.args, r.args);
  EXPECT_EQ(out.cwd, r.cwd);
  // Tries every proper prefix, from no bytes up to all but the last, so a message cut at any point
  // is refused and not read as a shorter launch.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(pmf::platform::decode_launch(bytes.substr(0, cut), out)) << cut;
  }
  // A message must be used up exactly; even one byte left over makes it invalid.
  EXPECT_FALSE(pmf::platform::decode_launch(bytes + "x", out));
  EXPECT_FALSE(pmf::platform::decode_launch(std::string("\xff\xff\xff\x7f", 4), out));
}
