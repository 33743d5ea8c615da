// Crash soak: for N rounds, an upload and a download of a mixed folder run
// in a real child application against the emulator with random storage
// faults; the child is SIGKILLed at a random moment, started again to
// resume, and at the end every object and file is compared by SHA-256.
//
//   soak [--rounds N] [--seed S]      (PMF_SOAK_ROUNDS sets N too; default 50)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "auth/keychain.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "util/digest.hpp"

// One binary plays two roles. parent_main holds the emulator and the verdict, and spawn_child
// starts the same executable again with --child and a JSON argument, which child_main turns into
// one run of the application. Parent and child share no memory: the database, credentials and
// marker files in the round's directory carry the state from one killed child to the next. For
// each round prepare_round lays out sources, expected digests and faults, the kill loop interrupts
// children, and compare judges what the last ones left behind. The order matters: the emulator's
// addresses enter the environment before the first spawn, and an uninterrupted warm-up round comes
// before the kills because its duration sets their range.
extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The application side: starts what was not started yet, resumes the rest,
// and exits 0 once both transfers have ended.
int child_main(const json& a) {
  // Database and credentials sit at the same paths on every start of a round, so a restarted child
  // finds the jobs its killed predecessor recorded.
  auto keys = std::make_shared<pmf::auth::KeychainStore>(pmf::platform::make_file_credential_store(a["credentials"]));
  auto ctx = pmf::context::init_app_context(a["api_base"], a["db"], keys, pmf::platform::system_clock());
  pmf::account::auth_login(*ctx, "demo", "demo-password", false);
  ctx->settings_store.ui_v2_cached().store(pmf::state::kUiV2On);
  // Nobody watches the progress here: the callback accepts each event and drops it.
  auto channel = pmf::command::ipc::make_channel(1, [](std::string) { return true; });
  const fs::path up_marker = a["up_marker"].get<std::string>(), down_marker = a["down_marker"].get<std::string>();
  // The markers decide between start and resume. Each is written only after its start call has
  // returned, so a marker that exists means the transfer was already handed to the engine by an
  // earlier child.
  if (fs::exists(up_marker)) {
    pmf::transfer_commands::upload::boot_resume_uploads(ctx, channel);
  } else {
    pmf::transfer_commands::upload::start_upload_run(ctx, a["entries"], std::nullopt, channel, nullptr);
    std::ofstream(up_marker) << "started";
  }
  // The promise is shared because the callback that fulfils it is copied. It may be fulfilled only
  // once, since a second set_value throws.
  auto ended = std::make_shared<std::promise<void>>();
  auto end = [ended] { ended->set_value(); };
  if (fs::exists(down_marker)) {
    // With no job to resume there is no ending to wait for, so the promise is fulfilled here;
    // otherwise the wait below would last until the parent's limit.
    if (pmf::transfer_commands::download::download_resume_all(ctx, {}, end).job_ids.empty()) end();
  } else {
    pmf::transfer_commands::download::download_start(ctx, a["down_prefix"].get<std::string>(), a["dest"], {},
                                                     std::nullopt, [end](const auto&) { end(); });
    std::ofstream(down_marker) << "started";
  }
  // The download reports its end through the callback, while the uploads are polled afterwards
  // until none is listed as running. Leaving after the first of the two would cut off the other.
  ended->get_future().wait();
  while (!ctx->running_uploads.lock()->empty()) std::this_thread::sleep_for(20ms);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so the log output has to
  // be pushed out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Starts this same executable as the application side and answers its pid, or 0 when the spawn
// failed. The child inherits environ, which is how it receives the emulator settings made in
// parent_main.
pid_t spawn_child(const json& arg, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of all children of a round in one log. Descriptor 1 has to be
  // opened before it is duplicated onto 2, as the actions run in the order they were added.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string exe = "/proc/self/exe", flag = "--child", text = arg.dump();
  char* argv[] = {exe.data(), flag.data(), text.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// Waits for the child up to `limit`; answers its wait status, or -1 when it
// was still running (and has been killed).
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // With WNOHANG waitpid answers 0 while the child still runs, so only its own pid means that it
    // ended and was reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// One object or file to verify. For an upload, key is where the object must appear in storage and
// local is the source; for a download, key is the source and local is where the file must land.
// The digest is taken from the generated body, before any transfer.
struct Item {
  std::string key;
  fs::path local;
  std::string sha;
  std::uint64_t size = 0;
  bool upload = false;
};

// Gives the 94 printable ASCII characters from '!' to '~', so a body can travel inside the JSON of
// a control call without being invalid UTF-8.
std::string random_text(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('!' + rng() % 94);
  return s;
}

struct Round {
  std::vector<Item> items;
  json child_arg;
  fs::path dir;
};

// Builds round n from the generator alone, so the same seed gives the same sizes, bodies and
// faults. Storage state is changed too: the download objects are put in place and the previous
// round's faults are replaced.
Round prepare_round(const pmf::test::FarmEmulatorProcess& farm, const fs::path& base, int n, std::mt19937_64& rng) {
  Round r;
  r.dir = base / ("r" + std::to_string(n));
  fs::create_directories(r.dir / "src");
  fs::create_directories(r.dir / "down");
  // Process id and round number keep the keys of different rounds apart in the one emulator.
  const std::string tag = "soak-" + std::to_string(::getpid()) + "-r" + std::to_string(n);
  // Sizes around the edges that matter: empty, one byte, pieces, one part
  // and more than one part of a multipart upload.
  const std::vector<std::pair<std::string, std::uint64_t>> up = {{"empty.bin", 0},
                                                                 {"one.txt", 1},
                                                                 {"a b/\u00e7a.bin", 777 + rng() % 5000},
                                                                 {"deep/x/y/z.dat", 65'537 + rng() % 100'000},
                                                                 {"mid.bin", 300'000 + rng() % 700'000},
                                                                 {"big.bin", 3'000'000 + rng() % 3'000'000},
                                                                 {"multi.bin", (17u << 20) + rng() % 1'000'000}};
  json entries = json::array();
  for (const auto& [rel, size] : up) {
    fs::path p = r.dir / "src" / rel;
    fs::create_directories(p.parent_path());
    std::string body = random_text(size, rng);
    // The temporary stream closes at the end of the statement, so the source is written out before
    // a child can read it.
    std::ofstream(p, std::ios::binary) << body;
    std::string rel_key = tag + "/up/" + rel;
    entries.push_back({{"path", p.string()}, {"rel", rel_key}});
    // The entry handed to the application has no user prefix, while the expected object key does:
    // rel_key "T/up/one.txt" is looked up as "u1001/T/up/one.txt".
    r.items.push_back({"u1001/" + rel_key, p, pmf::util::sha256_hex(body), size, true});
  }
  const std::string down_prefix = "u1001/" + tag + "/down/";
  const std::vector<std::pair<std::string, std::uint64_t>> down = {{"empty.bin", 0},
                                                                   {"one.txt", 1},
                                                                   {"s p a c e/f.bin", 5000 + rng() % 5000},
                                                                   {"n/e/s/t.bin", 200'000 + rng() % 300'000},
                                                                   {"m.bin", 1'000'000 + rng() % 1'000'000},
                                                                   {"l.bin", 4'000'000 + rng() % 3'000'000}};
  for (const auto& [rel, size] : down) {
    std::string body = random_text(size, rng);
    // Download sources go straight into the emulator through its control server, so they do not
    // depend on the upload under test.
    farm.control_ok("POST", "/objects", {{"key", down_prefix + rel}, {"body", body}});
    r.items.push_back({down_prefix + rel, r.dir / "down" / rel, pmf::util::sha256_hex(body), size, false});
  }
  r.child_arg = {{"api_base", farm.api_base()},
                 {"db", (r.dir / "home" / "app.sqlite3").string()},
                 {"credentials", (r.dir / "home" / "cred").string()},
                 {"entries", entries},
                 {"down_prefix", down_prefix},
                 {"dest", (r.dir / "down").string()},
                 {"up_marker", (r.dir / "up-started").string()},
                 {"down_marker", (r.dir / "down-started").string()}};
  fs::create_directories(r.dir / "home");
  // Storage faults the engines must ride out: refusals, cut bodies, slow answers.
  farm.control_ok("DELETE", "/faults");
  // The faults are bound to this round's own paths, so sign-in and other calls are not hit by
  // them.
  const std::string up_path = "/pmf-emu-bucket/u1001/" + tag + "/up/", down_path = "/pmf-emu-bucket/" + down_prefix;
  std::vector<json> kinds = {
      {{"method", "PUT"}, {"path_prefix", up_path}, {"status", 503}},
      {{"method", "GET"}, {"path_prefix", down_path}, {"status", 503}},
      {{"method", "GET"}, {"path_prefix", down_path}, {"cut", true}},
      {{"method", "PUT"}, {"path_prefix", up_path}, {"delay_ms", 300}},
      {{"method", "GET"}, {"path_prefix", down_path}, {"delay_ms", 300}},
      {{"method", "GET"}, {"path_prefix", down_path}, {"status", 500}},
  };
  for (auto& f : kinds) {
    // An odd draw leaves the fault out, so each kind is present in about half of the rounds. A
    // chosen one gets a count of 1 to 3; a draw of 7, for example, gives 1 + 7 % 3 = 2.
    if (rng() % 2) continue;
    f["server"] = "s3";
    f["count"] = 1 + static_cast<int>(rng() % 3);
    farm.add_fault(f);
  }
  return r;
}

// missing names items that are absent as well as those whose content differs; bytes adds up only
// the ones that matched.
struct Check {
  std::vector<std::string> missing;
  std::uint64_t bytes = 0;
};

Check compare(const pmf::test::FarmEmulatorProcess& farm, const Round& r) {
  Check c;
  for (const auto& it : r.items) {
    std::string sha;
    if (it.upload) {
      // The control server reads "+" as a plus: spaces go as %20.
      std::string key = pmf::api::form_urlencode(it.key);
      // The search resumes at the replaced position, which now holds "%20" and no plus, so the
      // loop moves on and ends.
      for (std::size_t at = key.find('+'); at != std::string::npos; at = key.find('+', at)) key.replace(at, 1, "%20");
      auto a = farm.control("GET", "/objects/sha256?key=" + key);
      if (a.status == 200) sha = a.body.value("sha256", "");
    } else if (fs::exists(it.local)) {
      sha = pmf::util::sha256_hex(read_file(it.local));
    }
    // sha is still empty when the object or file was not there, and that equals no digest. An
    // absent zero-byte item is therefore reported too, not taken for an empty one.
    if (sha != it.sha)
      c.missing.push_back((it.upload ? "object " : "file ") + it.key);
    else
      c.bytes += it.size;
  }
  return c;
}

int parent_main(int rounds, std::uint64_t seed) {
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  ::setenv("PMF_S3_ENDPOINT", farm.s3_endpoint().c_str(), 1);
  std::mt19937_64 rng(seed);
  fs::path base = fs::temp_directory_path() / ("pmf-soak-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would bring old markers and databases
  // into this run.
  fs::remove_all(base);

  // A round without a kill gives the span the kills are spread over.
  auto t0 = std::chrono::steady_clock::now();
  {
    Round warm = prepare_round(farm, base, 0, rng);
    // prepare_round may have set faults; they are removed so that the measured span is that of an
    // undisturbed run.
    farm.control_ok("DELETE", "/faults");
    pid_t pid = spawn_child(warm.child_arg, warm.dir / "child.log");
    if (pid <= 0 || wait_child(pid, 300s) != 0) {
      std::cerr << "soak: the warm-up round did not finish\n";
      return 2;
    }
  }
  // The span also includes preparing the warm-up round. With 4000 ms, the kill moments below fall
  // between 20 and 3020 ms after the spawn.
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "soak: seed " << seed << ", kill moments spread over " << span.count() << " ms\n";

  std::uint64_t kills = 0, finished_before_kill = 0, bytes = 0, files = 0, hangs = 0, parts_left = 0;
  std::vector<std::string> lost;
  for (int n = 1; n <= rounds; ++n) {
    Round r = prepare_round(farm, base, n, rng);
    // One or two interruptions are planned, so some rounds are killed again while they are already
    // resuming.
    int planned = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < planned; ++k) {
      pid_t pid = spawn_child(r.child_arg, r.dir / "child.log");
      // Most kills should land while bytes move, not after the end.
      auto moment = std::chrono::milliseconds(20 + rng() % static_cast<std::uint64_t>(span.count() * 3 / 4 + 1));
      std::this_thread::sleep_for(moment);
      int status = 0;
      // The child ended by itself and is reaped by this call, so there is nothing left to kill.
      // The attempt still counts as one of those planned.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ++finished_before_kill;
        continue;
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ++kills;
    }
    // Restarts without kills until both transfers are whole (a run may end
    // partial under the faults and leave its rest to the next start).
    Check c;
    // Up to four starts share the same database and markers. A child over its 300 s is killed and
    // counted as hung, but its result is compared like the others, and the next start resumes from
    // it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      pid_t pid = spawn_child(r.child_arg, r.dir / "child.log");
      if (wait_child(pid, 300s) == -1) ++hangs;
      c = compare(farm, r);
      if (c.missing.empty()) break;
    }
    // Leftover .part files are counted for the summary only and do not change the exit code.
    for (const auto& e : fs::recursive_directory_iterator(r.dir / "down"))
      if (e.path().extension() == ".part") ++parts_left;
    bytes += c.bytes;
    files += r.items.size() - c.missing.size();
    for (const auto& m : c.missing) lost.push_back("round " + std::to_string(n) + ": " + m);
    std::cout << "round " << n << ": kills so far " << kills << ", " << (c.missing.empty() ? "all whole" : "LOST")
              << "\n"
              << std::flush;
    // Only whole rounds are deleted, which limits disk use. A round with losses keeps its sources,
    // database and child.log for inspection.
    if (c.missing.empty()) fs::remove_all(r.dir);
  }
  std::cout << "soak: rounds " << rounds << ", kills " << kills << " (+" << finished_before_kill
            << " runs ended before their kill), files compared " << files << ", bytes compared " << bytes << ", lost "
            << lost.size() << ", hung children " << hangs << ", .part files left " << parts_left << "\n";
  for (const auto& l : lost) std::cout << "  lost: " << l << "\n";
  if (lost.empty()) fs::remove_all(base);
  // Answers 0 when every item was whole and 1 when something was lost; 2 is kept for a warm-up
  // that failed.
  return lost.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child_main(json::parse(argv[2]));
  int rounds = 50;
  // The environment is read before the arguments, so --rounds wins over it.
  if (const char* e = std::getenv("PMF_SOAK_ROUNDS")) rounds = std::atoi(e);
  // The clock gives a new seed for each run, and parent_main prints it. Passing it back with
  // --seed repeats the data and faults, while the kill moments also depend on the newly measured
  // span.
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // Options are read as pairs of name and value, so a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (a == "--seed")
      seed = std::stoull(argv[i + 1]);
  }
  return parent_main(rounds, seed);
}
