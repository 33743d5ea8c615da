/*
 * Forks the emulator binary with pipes on its stdin and stdout, reads one line of JSON from it,
 * and takes the addresses and the CA path used later from that line. Control calls go over plain
 * HTTP through control(); control_ok() turns a status outside 2xx into an exception, and the
 * account, fault, request and outage helpers build on it. A process-wide set of live objects lets
 * an exit handler stop those that were never destroyed. stop() serves the destructor, the exit
 * handler and a failed start alike, and does nothing once the child is reaped.
 */
#include "support/farm_emulator_process.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/run_folder.hpp"

namespace pmf::test {
namespace fs = std::filesystem;

std::pair<std::string, int> split_host_port(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not host:port: " + hostport);
  return {hostport.substr(0, colon), std::stoi(hostport.substr(colon + 1))};
}

namespace {

// Suites keep one emulator for the whole process and never destroy it; at
// exit those are stopped and their data folders removed, or every test
// process would leave its folder in /tmp (a run left thousands).
struct Leftovers {
  std::mutex mu;
  std::set<FarmEmulatorProcess*> live;
  // Taken when the first emulator registers. A forked child inherits the set but has another pid,
  // which is how the exit handler tells the two apart.
  pid_t owner = ::getpid();
};

Leftovers& leftovers() {
  // Never freed, so the exit handler and the destructors of static emulators can still use it late
  // in the exit, in whatever order they run.
  static Leftovers* l = [] {
    auto* made = new Leftovers;
    std::atexit([] {
      Leftovers& all = leftovers();
      // A forked child that exits must not stop its parent's emulators.
      if (::getpid() != all.owner) return;
      // The set is emptied under the lock and worked through without it, since each stop() may
      // wait for seconds. The objects themselves are not deleted.
      std::set<FarmEmulatorProcess*> left;
      {
        std::lock_guard lk(all.mu);
        left.swap(all.live);
      }
      for (auto* f : left) {
        f->stop();
        std::error_code ec;
        fs::remove_all(f->data_dir(), ec);
      }
    });
    return made;
  }();
  return *l;
}

}  // namespace

FarmEmulatorProcess::FarmEmulatorProcess() : FarmEmulatorProcess(Options{}) {}

FarmEmulatorProcess::FarmEmulatorProcess(Options options) : options_(std::move(options)) {
  const char* bin_dir = std::getenv("PMF_TEST_BINARY_DIR");
  if (!bin_dir) throw std::runtime_error("PMF_TEST_BINARY_DIR is not set (run the test through ctest)");
  std::string binary = std::string(bin_dir) + "/testing/farm_emulator/farm-emulator";
  if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error("farm emulator not built: " + binary);

  data_dir_ = temp_folder("pmf-farm");

  int out_pipe[2], in_pipe[2];
  // Close-on-exec keeps these ends out of other programs the test starts: a stray copy of the
  // stdin write end would keep the emulator from seeing end of file. The copies dup2 makes in the
  // child lose the flag and survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Port 0 lets the system pick a free port, so the real addresses are known only from the ready
  // line.
  std::vector<std::string> args{binary, "--listen", "127.0.0.1:0", "--data", data_dir_, "--exit-on-stdin-eof"};
  if (options_.demo) args.push_back("--demo");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // Points into the strings of args, which must stay unchanged until the exec. It is built before
  // the fork so that the child allocates nothing.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Read before the fork: the death signal covers only a parent that dies after prctl, so the
  // child compares pids to catch an earlier death. Linux ties that signal to the forking thread,
  // so construct this on a thread that outlives the emulator's use.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The emulator must not outlive the test process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // Nothing is written here; the end is held open until stop() closes it, which the child sees as
  // end of file.
  stdin_fd_ = in_pipe[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may come in pieces, all under one 20 s deadline. Since the parent closed its write
  // end, a child that dies early ends the read at once. Timeout, end of file and error all just
  // leave the loop, and the parse below decides.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_pipe[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  try {
    ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
  } catch (const std::exception&) {
    stop();
    throw std::runtime_error("farm emulator did not print its ready line (got: " + line + ")");
  }
  // Only once it runs: a constructor that throws has no destructor.
  {
    Leftovers& all = leftovers();
    std::lock_guard lk(all.mu);
    all.live.insert(this);
  }
}

FarmEmulatorProcess::~FarmEmulatorProcess() {
  {
    // Out of the set before anything else, so the exit handler cannot pick up an object that is
    // being destroyed.
    Leftovers& all = leftovers();
    std::lock_guard lk(all.mu);
    all.live.erase(this);
  }
  stop();
  std::error_code ec;
  if (!data_dir_.empty()) fs::remove_all(data_dir_, ec);
}

int FarmEmulatorProcess::stop() {
  if (pid_ <= 0) return -1;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    // Polls every 20 ms instead of blocking, so the deadline can be checked; a failing waitpid
    // takes the same path as a timeout.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The system may reuse a reaped pid, so it must not be signalled again; a second stop() returns
  // -1 at the top.
  pid_ = -1;
  return status;
}

std::string FarmEmulatorProcess::api_host() const { return ready_.at("api_host"); }
std::string FarmEmulatorProcess::api_base() const { return "https://" + api_host() + "/api/v2"; }
std::string FarmEmulatorProcess::ca_file() const { return ready_.at("ca_file"); }
std::string FarmEmulatorProcess::s3_endpoint() const { return ready_.at("s3_endpoint"); }
std::string FarmEmulatorProcess::control() const { return ready_.at("control"); }

ControlAnswer FarmEmulatorProcess::control(const std::string& method, const std::string& path,
                                           const nlohmann::json& body) const {
  auto [host, port] = split_host_port(control());
  httplib::Client cli(host, port);
  cli.set_connection_timeout(5);
  // Only a hung emulator may reach it: seeding a large object under a
  // sanitizer on a loaded machine takes many seconds.
  cli.set_read_timeout(120);
  // A null body is sent as an empty payload, not as the text "null".
  std::string payload = body.is_null() ? "" : body.dump();
  httplib::Result r = [&] {
    if (method == "GET") return cli.Get(path.c_str());
    if (method == "POST") return cli.Post(path.c_str(), payload, "application/json");
    if (method == "PUT") return cli.Put(path.c_str(), payload, "application/json");
    if (method == "PATCH") return cli.Patch(path.c_str(), payload, "application/json");
    if (method == "DELETE") return cli.Delete(path.c_str(), payload, "application/json");
    throw std::runtime_error("unsupported control method " + method);
  }();
  if (!r) throw std::runtime_error("control " + method + " " + path + ": " + httplib::to_string(r.error()));
  ControlAnswer a;
  a.status = r->status;
  a.text = r->body;
  // Parsing without exceptions yields a discarded value for text that is not JSON; it becomes
  // null, and the raw answer stays in text.
  a.body = nlohmann::json::parse(r->body, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

nlohmann::json FarmEmulatorProcess::control_ok(const std::string& method, const std::string& path,
                                               const nlohmann::json& body) const {
  ControlAnswer a = control(method, path, body);
  if (a.status < 200 || a.status > 299)
    throw std::runtime_error("control " + method + " " + path + " answered " + std::to_string(a.status) + ": " +
                             a.text);
  return a.body;
}

nlohmann::json FarmEmulatorProcess::add_account(const nlohmann::json& fields) const {
  return control_ok("POST", "/accounts", fields);
}

int FarmEmulatorProcess::add_fault(const nlohmann::json& fields) const {
  return control_ok("POST", "/faults", fields).at("id").get<int>();
}

void FarmEmulatorProcess::reset() const { control_ok("POST", "/reset"); }

nlohmann::json FarmEmulatorProcess::requests(const std::string& path, const std::string& method) const {
  // Percent-encodes byte by byte, keeping slashes: "/a b" becomes "/a%20b". The unsigned char
  // matters for bytes from 0x80 up, which would otherwise reach isalnum as negative values.
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  // Each filter adds its own "&" and the first one is then overwritten: "/jobs" with "GET" gives
  // "?path=/jobs&method=GET".
  std::string query;
  if (!path.empty()) query += "&path=" + enc(path);
  if (!method.empty()) query += "&method=" + enc(method);
  if (!query.empty()) query[0] = '?';
  return control_ok("GET", "/requests" + query).at("requests");
}

void FarmEmulatorProcess::wait_for_requests(const std::function<bool(const nlohmann::json&)>& seen,
                                            std::chrono::seconds cap) const {
  const auto until = std::chrono::steady_clock::now() + cap;
  // The predicate runs on the caller's thread with a fresh list each round, and at least once even
  // with a cap of zero.
  while (!seen(requests())) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the awaited requests never came");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FarmEmulatorProcess::wait_for_requests(const std::string& method, const std::string& path_part,
                                            std::size_t n) const {
  // Counts over the whole record, so matching requests from before this call count towards n as
  // well.
  wait_for_requests([&](const nlohmann::json& all) {
    std::size_t got = 0;
    for (const auto& r : all)
      if (r["method"] == method && r["path"].get<std::string>().find(path_part) != std::string::npos) ++got;
    return got >= n;
  });
}

void FarmEmulatorProcess::flap(int cycles, std::chrono::milliseconds up, std::chrono::milliseconds away) const {
  // Two cycles with 100 ms up and 50 ms away take at least 300 ms. With zero cycles only the final
  // call runs, which ends an outage that was on.
  for (int i = 0; i < cycles; ++i) {
    control_ok("POST", "/outage", {{"on", false}});
    std::this_thread::sleep_for(up);
    control_ok("POST", "/outage", {{"on", true}});
    std::this_thread::sleep_for(away);
  }
  control_ok("POST", "/outage", {{"on", false}});
}

std::unique_ptr<httplib::SSLClient> FarmEmulatorProcess::client_for(const std::string& hostport) const {
  auto [host, port] = split_host_port(hostport);
  auto cli = std::make_unique<httplib::SSLClient>(host, port);
  cli->set_ca_cert_path(ca_file().c_str());
  cli->enable_server_certificate_verification(true);
  cli->set_connection_timeout(5);
  cli->set_read_timeout(15);
  return cli;
}

std::unique_ptr<httplib::SSLClient> FarmEmulatorProcess::api_client() const { return client_for(api_host()); }
std::unique_ptr<httplib::SSLClient> FarmEmulatorProcess::s3_client() const { return client_for(s3_endpoint()); }

}  // namespace pmf::test
