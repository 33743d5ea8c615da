#pragma once
// Runs the real farm emulator as a child process for one test (or suite):
// a free loopback port, its own temporary data folder, killed on destruction.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace httplib {
class SSLClient;
}

namespace pmf::test {

struct ControlAnswer {
  int status = 0;
  nlohmann::json body;  // null when the answer is not JSON
  std::string text;
};

class FarmEmulatorProcess {
 public:
  struct Options {
    bool demo = false;                    // add the demo account ("demo" / "demo-password")
    std::vector<std::string> extra_args;  // passed to farm-emulator as they are
  };

  // Starts $PMF_TEST_BINARY_DIR/testing/farm_emulator/farm-emulator and waits
  // for its ready line; throws std::runtime_error when it does not come up.
  FarmEmulatorProcess();
  explicit FarmEmulatorProcess(Options options);
  // Closes its stdin, sends SIGTERM, waits up to 5 s, then SIGKILL; removes the data folder.
  ~FarmEmulatorProcess();
  FarmEmulatorProcess(const FarmEmulatorProcess&) = delete;
  FarmEmulatorProcess& operator=(const FarmEmulatorProcess&) = delete;

  const nlohmann::json& ready_line() const { return ready_; }
  std::string api_host() const;     // "127.0.0.1:PORT"
  std::string api_base() const;     // "https://127.0.0.1:PORT/api/v2"
  std::string ca_file() const;      // the only root to trust
  std::string s3_endpoint() const;  // "127.0.0.1:PORT" (HTTPS, same CA)
  std::string control() const;      // "127.0.0.1:PORT" (plain HTTP)
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  // One control call; throws only on transport failure.
  ControlAnswer control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;
  // The same, but throws unless the status is 2xx; answers the JSON body.
  nlohmann::json control_ok(const std::string& method, const std::string& path,
                            const nlohmann::json& body = nullptr) const;

  nlohmann::json add_account(const nlohmann::json& fields) const;  // POST /accounts
  int add_fault(const nlohmann::json& fields) const;               // POST /faults, answers its id
  void reset() const;                                              // POST /reset
  // Recorded requests (GET /requests) filtered by path (with or without "/api/v2") and method.
  nlohmann::json requests(const std::string& path = "", const std::string& method = "") const;
  // Waits until `seen` holds for the recorded requests (GET /requests, all
  // of them); throws after `cap`, which only a hung test should reach.
  void wait_for_requests(const std::function<bool(const nlohmann::json& requests)>& seen,
                         std::chrono::seconds cap = std::chrono::seconds(120)) const;
  // Waits until at least n recorded requests of this method have a path
  // containing path_part.
  void wait_for_requests(const std::string& method, const std::string& path_part, std::size_t n) const;

  // The farm comes and goes `cycles` times (there `up`, then away), and is
  // there at the end.
  void flap(int cycles, std::chrono::milliseconds up, std::chrono::milliseconds away) const;

  // HTTPS clients trusting only the emulator's CA (include <httplib.h> to use them).
  std::unique_ptr<httplib::SSLClient> api_client() const;
  std::unique_ptr<httplib::SSLClient> s3_client() const;

  // Stops the emulator now and answers its exit status (as from waitpid), -1 if it had to be killed.
  int stop();

 private:
  std::unique_ptr<httplib::SSLClient> client_for(const std::string& hostport) const;

  Options options_;
  nlohmann::json ready_;
  std::string data_dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// Splits "host:port".
std::pair<std::string, int> split_host_port(const std::string& hostport);

}  // namespace pmf::test
