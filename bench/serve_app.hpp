#pragma once
// The application as the page meets it: pmf-harness serve as a child on a
// data home of its own, signed in to the farm emulator, its calls posted
// to the page's IPC (in pieces when one is larger than one message, as the
// page sends it).
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command/ipc_protocol.hpp"
#include "support/farm_emulator_process.hpp"

extern char** environ;

namespace pmf::bench {

// The texts that carry one call: the call, or its pieces (ipc_protocol.hpp).
inline std::vector<std::string> call_messages(const nlohmann::json& call) {
  const std::string text = call.dump();
  if (text.size() <= command::ipc::kMaxMessageBytes) return {text};
  std::vector<std::string> slices;
  // Escapes make a piece longer than its slice: a quarter leaves room for them.
  const std::size_t step = command::ipc::kMaxMessageBytes / 4;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + step);
    // Never inside the UTF-8 of one character.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    slices.push_back(text.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < slices.size(); ++k)
    out.push_back(
        nlohmann::json{{"id", call["id"]}, {"piece", k}, {"pieces", slices.size()}, {"text", slices[k]}}.dump());
  return out;
}

class ServeApp {
 public:
  ServeApp(const std::filesystem::path& home, const pmf::test::FarmEmulatorProcess& farm) {
    using namespace std::chrono_literals;
    const std::string exe = std::string(PMF_BENCH_BINARY_DIR) + "/tools/harness/pmf-harness";
    std::string cmd = "exec " + exe + " serve";
    if (const char* wrap = std::getenv("PMF_BENCH_WRAP"); wrap && *wrap)
      cmd = std::string("exec ") + wrap + " " + exe + " serve";
    const std::string log = (home.parent_path() / (home.filename().string() + ".out")).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("PMF_DATA_HOME=" + home.string());
    env.push_back("PMF_API_HOST=" + farm.api_host());
    env.push_back("PMF_EXTRA_CA_FILE=" + farm.ca_file());
    env.push_back("PMF_S3_ENDPOINT=" + farm.s3_endpoint());
    env.push_back("PMF_BRIDGE_PORTS=0");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", c = "-c";
    char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // Its log lines go there too: the address is the line that names it.
    std::string line;
    for (int i = 0; i < 1200 && line.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);)
        if (l.rfind("pmf-harness serve: open ", 0) == 0) line = l;
    }
    const std::string mark = "http://127.0.0.1:";
    auto at = line.find(mark);
    if (at == std::string::npos) throw std::runtime_error("pmf-harness serve said: " + line);
    port_ = std::stoi(line.substr(at + mark.size()));
    token_ = line.substr(line.find("token=") + 6);
  }
  ~ServeApp() {
    using namespace std::chrono_literals;
    // A wrapper (heaptrack) writes its record once the application ends.
    ::kill(pid(), SIGTERM);
    int status = 0;
    // A wrapper may take minutes to write its record.
    const int tenths = std::getenv("PMF_BENCH_WRAP") ? 36000 : 600;
    for (int i = 0; i < tenths; ++i)
      if (::waitpid(pid_, &status, WNOHANG) != 0)
        return;
      else
        std::this_thread::sleep_for(100ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ServeApp(const ServeApp&) = delete;
  ServeApp& operator=(const ServeApp&) = delete;

  // The application's own process: the child's, or under a wrapper the
  // first pmf-harness among the wrapper's children.
  pid_t pid() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t c; in >> c;) {
      std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "pmf-harness") return c;
    }
    return pid_;
  }

  // The answer object of one call.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::seconds(120));
    const auto texts = call_messages({{"id", ++id_}, {"cmd", cmd}, {"args", args}});
    for (const auto& text : texts) {
      auto r = cli.Post("/__pmf/invoke", {{"x-pmf-token", token_}}, R"({"client":"bench","call":)" + text + "}",
                        "application/json");
      if (!r) throw std::runtime_error(cmd + ": no answer");
      if (r->status != 204) return nlohmann::json::parse(r->body);
    }
    throw std::runtime_error(cmd + ": its last piece was not answered");
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  int id_ = 0;
};

}  // namespace pmf::bench
