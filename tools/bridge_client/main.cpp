// pmf-bridge-client: talks to a running application's plug-in bridge the way
// a plug-in does, for manual checks. Finds the bridge through bridge.json.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/known_folders.hpp"
#include "support/bridge_client.hpp"

namespace {

// Goes to standard output with exit code 0 when help is asked for, and to standard error with 2
// when the command is missing or unknown.
constexpr const char* kUsage = R"(usage: pmf-bridge-client [--data DIR | --port P --token T] COMMAND [ARGS]

Commands:
  submit SCENE [--client ID] [--async]   POST /autopackage (waiting, or Prefer: respond-async)
  status ID                              GET /jobs/ID
  analyze ID                             GET /jobs/ID/analyze
  action ID JSON                         POST /jobs/ID/actions
  pending ID                             GET /jobs/ID/pending-actions
  result ID                              GET /jobs/ID/action-result
  capabilities                           GET /capabilities
  user-configs [METHOD]                  /user_configs (GET unless METHOD)

DIR defaults to PloverManticDesktop in the application-data folder. IDs are
percent-encoded for you. Prints the status, then the body.
)";

// Used only when neither a data folder nor a non-zero port is given.
std::string default_data_dir() {
  auto k = pmf::platform::resolve_known_folders(pmf::platform::process_environment());
  return (std::filesystem::path(k.data_home) / "PloverManticDesktop").string();
}

// Turns the reply into the exit code: 0 for any 2xx status such as 202, 1 for others such as 404.
int print(const pmf::test::RawResponse& r) {
  std::cout << r.status;
  if (auto loc = r.header("Location")) std::cout << " Location: " << *loc;
  std::cout << "\n" << r.body << (r.body.empty() ? "" : "\n");
  return r.status >= 200 && r.status < 300 ? 0 : 1;
}

}  // namespace

// Options come first, then one command with its arguments. Exit code 2 means wrong usage; 1 means
// a failed request or an exception inside the try block.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string data_dir, token;
  int port = 0;
  std::size_t i = 0;
  // Stops at the first argument that is not an option with its value and leaves i on it as the
  // command.
  for (; i < args.size(); ++i) {
    if (args[i] == "--data" && i + 1 < args.size())
      data_dir = args[++i];
    else if (args[i] == "--port" && i + 1 < args.size())
      port = std::stoi(args[++i]);
    else if (args[i] == "--token" && i + 1 < args.size())
      token = args[++i];
    else if (args[i] == "-h" || args[i] == "--help") {
      std::cout << kUsage;
      return 0;
    } else
      break;
  }
  if (i >= args.size()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    // A non-zero port wins over the data folder; the token is used only together with it.
    pmf::test::BridgeClient client =
        port != 0 ? pmf::test::BridgeClient(port, token)
                  : pmf::test::BridgeClient::from_data_dir(data_dir.empty() ? default_data_dir() : data_dir);
    const std::string cmd = args[i++];
    // Hands out the next argument and moves i past it, so the order of calls decides which
    // argument is which.
    auto arg = [&](const char* what) {
      if (i >= args.size()) throw std::runtime_error(cmd + ": missing " + what);
      return args[i++];
    };
    auto id = [&] { return pmf::test::encode_segment(arg("ID")); };
    if (cmd == "submit") {
      std::string scene = arg("SCENE");
      std::optional<std::string> client_id;
      bool async = false;
      // Options may come in either order after the scene; --client without a value is reported as
      // unknown.
      while (i < args.size()) {
        if (args[i] == "--async")
          async = true, ++i;
        else if (args[i] == "--client" && i + 1 < args.size())
          client_id = args[i + 1], i += 2;
        else
          throw std::runtime_error("submit: unknown option " + args[i]);
      }
      return print(client.submit(scene, client_id, async));
    }
    if (cmd == "status") return print(client.status(id()));
    if (cmd == "analyze") return print(client.analyze(id()));
    if (cmd == "action") {
      // Taken in its own statement because C++ does not fix the order in which call arguments are
      // evaluated, and the ID must be read before the JSON.
      std::string job = id();
      return print(client.post_action(job, nlohmann::json::parse(arg("JSON"))));
    }
    if (cmd == "pending") return print(client.pending_actions(id()));
    if (cmd == "result") return print(client.action_result(id()));
    if (cmd == "capabilities") return print(client.capabilities());
    // METHOD is optional, so this avoids arg, which throws when nothing is left.
    if (cmd == "user-configs") return print(client.user_configs(i < args.size() ? args[i] : "GET"));
    std::cerr << "unknown command " << cmd << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    // Missing arguments and malformed JSON end here too.
    std::cerr << "pmf-bridge-client: " << e.what() << "\n";
    return 1;
  }
}
