// Children started by the spawner see standard input, output and error and
// nothing else of this process, even descriptors opened without
// close-on-exec (as some libraries open theirs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process_spawner.hpp"
#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket pair and a pipe that any child would inherit.
struct Inheritable {
  int sockets[2] = {-1, -1};
  int pipe_fds[2] = {-1, -1};
  Inheritable() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    EXPECT_EQ(::pipe(pipe_fds), 0);
  }
  ~Inheritable() {
    for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
  }
  // How a listing of /proc/<pid>/fd names them.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int fd : {sockets[0], sockets[1], pipe_fds[0]}) {
      struct stat st {};
      ::fstat(fd, &st);
      out.push_back(std::string(fd == pipe_fds[0] ? "pipe:[" : "socket:[") + std::to_string(st.st_ino) + "]");
    }
    return out;
  }
};

// The lines of an `ls -l /proc/<pid>/fd` listing that name a descriptor
// above 2 (the listing's own folder left out).
std::vector<std::string> extra_descriptors(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.find("/fd", arrow) != std::string::npos) continue;
    auto name_start = line.rfind(' ', arrow - 1) + 1;
    if (std::stoi(line.substr(name_start, arrow - name_start)) > 2) out.push_back(line);
  }
  return out;
}

TEST(ChildProcess, AWaitedChildSeesOnlyTheStandardStreams) {
  Inheritable held;
  std::string listing;
  pmf::platform::ChildRun run;
  run.argv = {"/bin/ls", "-l", "/proc/self/fd"};
  run.time_limit = 20s;
  run.on_output = [&](std::string_view chunk) {
    listing.append(chunk);
    return true;
  };
  auto exit = pmf::platform::run_child(run);
  ASSERT_EQ(exit.exit_status, std::optional<int>(0));
  EXPECT_EQ(extra_descriptors(listing), std::vector<std::string>{}) << listing;
  for (const auto& name : held.names()) EXPECT_EQ(listing.find(name), std::string::npos) << name;
}

TEST(ChildProcess, ADetachedChildSeesOnlyTheStandardStreams) {
  Inheritable held;
  const fs::path dir = pmf::test::temp_folder("pmf-child");
  const fs::path out = dir / "fds.txt";
  const fs::path done = dir / "done";
  // The shell lists its own descriptors: those it was started with.
  pmf::platform::machine_process_spawner()->spawn_detached(
      {"/bin/sh", "-c", "ls -l /proc/$$/fd > '" + out.string() + "'; : > '" + done.string() + "'"});
  for (int i = 0; i < 2000 && !fs::exists(done); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(done));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // (The shell keeps descriptors of its own beside what it was given.)
  for (const auto& name : held.names()) EXPECT_EQ(text.str().find(name), std::string::npos) << name << text.str();
  fs::remove_all(dir);
}

}  // namespace
