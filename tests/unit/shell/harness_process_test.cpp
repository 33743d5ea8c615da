// pmf-harness run as a real child process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "call_transcript.hpp"
#include "i18n/catalogue.hpp"
#include "state/app_settings.hpp"
#include "support/db_holder.hpp"
#include "support/farm_emulator_process.hpp"
#include "util/json.hpp"

// Passed to posix_spawn as the child's environment, so whatever the tests set with setenv reaches
// the harness they start next.
extern char** environ;

namespace {

// What one child left behind. A code of -1 means that it could not be started or did not exit
// normally.
struct ChildRun {
  int code = -1;
  std::string out;     // the lines of the call, page events left out
  std::string events;  // page event lines
  std::string err;
};

// The application's own work (the start-up plug-in management run) emits
// page events whenever it gets there, before or after the call's answer.
void split_events(ChildRun& r) {
  // The stream holds its own copy of the text, so r.out can be cleared and refilled while it is
  // read. A line such as {"event":"x"} goes to events and one such as {"ok":null} back to out,
  // with the order kept within each.
  std::istringstream in(r.out);
  r.out.clear();
  for (std::string line; std::getline(in, line);) (line.starts_with("{\"event\":") ? r.events : r.out) += line + "\n";
}

std::string harness_path() {
  // Without the variable the path is empty, which the fixture takes as a reason to skip.
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  return dir ? std::string(dir) + "/tools/harness/pmf-harness" : std::string();
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  // Reads until end of file or an error and then closes the descriptor, so the caller must not use
  // fd again.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Starts the program, collects both outputs to their end and then waits for its exit. The argv
// entries point into path and args, which are taken by value so that they are writable and outlive
// the spawn.
ChildRun run_program(std::string path, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  // The argument list must end in a null pointer, and by convention its first entry is the
  // program's own path.
  argv.push_back(nullptr);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child has no use for the read ends, which belong to the parent; these actions run in the
  // order they were added, after the two redirections.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its copies of the write ends. While one is open the pipe has no end of
  // file, and read_all would wait forever.
  close(out[1]);
  close(err[1]);
  ChildRun r;
  if (rc != 0) return r;
  // The child writes little; reading stdout then stderr cannot fill a pipe.
  r.out = read_all(out[0]);
  r.err = read_all(err[0]);
  split_events(r);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status means something only after a normal exit; a child killed by a signal reports
  // -1, which none of the expected codes matches.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ChildRun run_harness(std::vector<std::string> args) { return run_program(harness_path(), std::move(args)); }

// Gives each test an empty data home and points the children at it through PMF_DATA_HOME. Runs
// within one test share that folder, which several tests rely on to prepare a database or a login
// for a later run.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness_path().empty() || !std::filesystem::exists(harness_path()))
      GTEST_SKIP() << "pmf-harness not built (PMF_TEST_BINARY_DIR unset)";
    // Every child keeps its data and logs in a folder of its own.
    data_home_ = std::filesystem::temp_directory_path() / ("pmf-harness-test-" + std::to_string(getpid()));
    // Process ids are reused, so a folder of this name may be left over from an earlier run that
    // was cut short.
    std::filesystem::remove_all(data_home_);
    std::filesystem::create_directories(data_home_);
    setenv("PMF_DATA_HOME", data_home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PMF_DATA_HOME");
    // TearDown runs after a skipped SetUp too, and in that case the path was never set.
    if (!data_home_.empty()) std::filesystem::remove_all(data_home_);
  }
  std::filesystem::path data_home_;
};

}  // namespace

TEST_F(Harness, InvokeAnswersOneLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"invoke", "os_platform"}, 0, "{\"ok\":\"linux\"}\n"},
      {{"invoke", "os_platform", R"({"whatever":[1]})"}, 0, "{\"ok\":\"linux\"}\n"},
      {{"invoke", "Os_Platform"}, 1, "{\"err\":\"Command Os_Platform not found\"}\n"},
      {{"invoke", "ui_zoom_set", "{}"},
       1,
       "{\"err\":\"invalid args `scale` for command `ui_zoom_set`: command ui_zoom_set missing required key "
       "scale\"}\n"},
      {{"invoke", "open_external", R"({"url":"http://plovermantic.example/"})"},
       1,
       R"({"err":{"code":"shell.url-not-allowed","message":"refused to open non-allowlisted url: http://plovermantic.example/"}})"
       "\n"},
      {{"invoke", "open_external", R"({"url":"https://plovermantic.example/"})"}, 0, "{\"ok\":null}\n"},
      {{"invoke", "plugin:window|set_title"}, 1, "{\"err\":\"Command plugin:window|set_title not allowed by ACL\"}\n"},
  };
  for (const auto& c : cases) {
    ChildRun r = run_harness(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    // The start-up work may report during any of these calls, so its events are allowed, but no
    // event of another name is.
    std::istringstream events(r.events);
    for (std::string line; std::getline(events, line);)
      EXPECT_TRUE(line.starts_with(R"({"event":"auto-manage-run)")) << line;
  }
}

TEST_F(Harness, ChannelArgumentsBecomeChannels) {
  // The value decodes as a channel (not as an argument failure); the command
  // itself then refuses the empty selection.
  ChildRun r = run_harness({"invoke", "download_keys", R"({"backendJobId":1,"keys":[],"onProgress":"channel:prog"})",
                            "--wait-channels", "--timeout", "10"});
  // Code 1 stands for a call that was answered with an error; a command line the harness can't use
  // gives 2, as a later test shows.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"err\":{\"code\":\"downloads.empty-selection\",\"message\":\"no key to download\"}}\n");
  // A plain string is no channel.
  r = run_harness({"invoke", "download_keys", R"({"backendJobId":1,"keys":[],"onProgress":"prog"})"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("invalid args `onProgress` for command `download_keys`: invalid channel value"),
            std::string::npos)
      << r.out;
}

TEST_F(Harness, WaitChannelsEndsAtAScansLastMessage) {
  const auto dir = data_home_ / "picked";
  std::filesystem::create_directories(dir / "sub");
  // One file lies in a subfolder, so the expected count of 2 shows that the scan descends. Each
  // temporary stream closes at the end of its statement, which puts the files on disk before the
  // child starts.
  for (const char* f : {"a.txt", "sub/b.txt"}) std::ofstream(dir / f) << "x";
  const std::string args = R"({"dir":")" + dir.string() + R"(","onScan":"channel:scan"})";
  ChildRun r = run_harness({"invoke", "enumerate_dir_files", args, "--wait-channels", "--timeout", "120"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"channel":"scan","message":{"found":2,"done":true}})"), std::string::npos) << r.out;
}

TEST_F(Harness, WaitEventEndsAtTheApplicationsOwnEvent) {
  // The start-up management run reports after the answer or before it;
  // either way the call ends only once its report has printed.
  ChildRun r = run_harness({"invoke", "Os_Platform", "--wait-event", "auto-manage-run", "--timeout", "120"});
  // The code comes from the refused command, not from the wait. That the wait ended as it should
  // is shown by the event line found below.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"err\":\"Command Os_Platform not found\"}\n");
  EXPECT_NE(r.events.find(R"({"event":"auto-manage-run","payload":{"trigger":"app_start")"), std::string::npos)
      << r.events;
  // An event that never comes ends at the time-out.
  r = run_harness({"invoke", "os_platform", "--wait-event", "no-such-event", "--timeout", "1"});
  // The command itself succeeded and its answer was printed, yet the run fails because the awaited
  // event did not come within the second.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"ok\":\"linux\"}\n");
  EXPECT_NE(r.err.find("pmf-harness: timed out"), std::string::npos) << r.err;
}

TEST_F(Harness, UsageErrorsExitWithTwo) {
  // The first entry is an empty argument list, the bare program name. The others cover a missing
  // command, arguments that are not a JSON object, a surplus word, unknown options and options
  // with a missing or bad value.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"invoke"},
                                             {"invoke", "os_platform", "[1]"},
                                             {"invoke", "os_platform", "{bad"},
                                             {"invoke", "os_platform", "{}", "extra"},
                                             {"invoke", "os_platform", "--frobnicate"},
                                             {"invoke", "os_platform", "--timeout"},
                                             {"invoke", "os_platform", "--wait-event"},
                                             {"invoke", "os_platform", "--wait-event", ""},
                                             {"serve", "--frobnicate"},
                                             {"serve", "--port", "x"},
                                             {"commands", "x"}}) {
    ChildRun r = run_harness(args);
    EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]);
    // Standard output must stay empty, so a script reading it can't mistake a usage message for an
    // answer; the complaint goes to stderr.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(Harness, CommandsListsEveryRegisteredCommand) {
  ChildRun r = run_harness({"commands"});
  ASSERT_EQ(r.code, 0);
  std::istringstream in(r.out);
  std::string line;
  int n = 0, available = 0;
  while (std::getline(in, line)) {
    auto j = pmf::util::Json::parse(line);
    ++n;
    ASSERT_TRUE(j["name"].is_string());
    ASSERT_TRUE(j["args"].is_array());
    // Looking each printed name up in the table linked into this test ties the program's list to
    // the table, and the availability flag to the presence of a body.
    const auto* row = pmf::app::find_command(j["name"].get<std::string>());
    ASSERT_NE(row, nullptr) << j["name"];
    EXPECT_EQ(j["available"].get<bool>(), row->body != nullptr) << j["name"];
    if (j["available"].get<bool>()) ++available;
    if (j["name"] == "open_external") {
      EXPECT_EQ(j["args"], pmf::util::Json::parse(R"([{"name":"url","kind":"text"}])"));
      EXPECT_TRUE(j["available"].get<bool>());
    }
  }
  EXPECT_EQ(n, 106);
  int with_body = 0;
  // The comparison counts as 0 or 1, so the sum is the number of rows that have a body.
  for (const auto& c : pmf::app::command_table()) with_body += c.body != nullptr;
  EXPECT_EQ(available, with_body);
}

TEST(CallTranscript, LinesOfOneCall) {
  // Follows call 1 with channel 1 shown as "prog" and channel 2 as "prep". Messages come in as the
  // page would receive them, and line_for gives the line to print, or nothing when the message
  // isn't this call's.
  pmf::shell::CallTranscript t(1, {{1, "prog"}, {2, "prep"}});
  // The number is replaced by the channel's name, while the message keeps its members in the order
  // they were sent, b before a.
  EXPECT_EQ(t.line_for(R"({"kind":"channel","channel":1,"message":{"b":2,"a":1}})"),
            R"({"channel":"prog","message":{"b":2,"a":1}})");
  EXPECT_EQ(t.line_for(R"({"kind":"event","event":"transfers-changed","payload":{"ids":[]}})"),
            R"({"event":"transfers-changed","payload":{"ids":[]}})");
  EXPECT_EQ(t.line_for(R"({"kind":"answer","id":2,"ok":true,"value":1})"), std::nullopt) << "another call";
  EXPECT_EQ(t.line_for(R"({"kind":"channel","channel":9,"message":1})"), std::nullopt);
  EXPECT_EQ(t.line_for("garbage"), std::nullopt);
  // The answer to call 2 above must not have been taken for this call's own.
  EXPECT_EQ(t.answer(), std::nullopt);
  EXPECT_EQ(t.line_for(R"({"kind":"answer","id":1,"ok":true,"value":{"z":0,"a":[]}})"), R"({"ok":{"z":0,"a":[]}})");
  // Holds the answer's ok flag, not its value; before the answer it was empty.
  EXPECT_EQ(t.answer(), true);
  // An answer closes no channel, and the earlier message on channel 1 had nothing in it that marks
  // an end.
  EXPECT_EQ(t.open_channels().size(), 2u);
  t.line_for(R"({"kind":"channel","channel":1,"message":{"finished":true,"outcome":"complete"}})");
  t.line_for(R"({"kind":"channel","channel":2,"message":{"kind":"progress"}})");
  // The finished message closed channel 1, whereas a progress message leaves channel 2 open.
  EXPECT_EQ(t.open_channels(), std::set<std::uint64_t>{2});
  t.line_for(R"({"kind":"channel","channel":2,"message":{"type":"done"}})");
  EXPECT_TRUE(t.open_channels().empty());
}

TEST(CallTranscript, TerminalMessages) {
  using pmf::shell::CallTranscript;
  // An end can be told by a true finished or done flag, by a closing word under one of several
  // keys, or by done reaching total, as 450 of 450 does.
  for (const char* m : {R"({"finished":true})", R"({"kind":"done"})", R"({"type":"error"})", R"({"status":"failed"})",
                        R"({"state":"cancelled"})", R"({"event":"finished"})", R"({"found":3,"done":true})",
                        R"({"done":450,"total":450})"})
    EXPECT_TRUE(CallTranscript::is_terminal_message(m)) << m;
  // Near misses: a word in capitals, a bare string, a flag given as text, 400 of 450, and two
  // equal counts that are strings and not numbers.
  for (const char* m : {R"({"finished":false})", R"({"kind":"progress"})", R"({"type":"DONE"})", R"("done")", "[]",
                        R"({"finished":"yes"})", "x", R"({"found":3,"done":false})", R"({"done":400,"total":450})",
                        R"({"done":"1","total":"1"})"})
    EXPECT_FALSE(CallTranscript::is_terminal_message(m)) << m;
}

// A farm that stopped answering reads as such on every road: the upload's
// start fails as "net.unreachable" (the page offers Try again), not as a
// fault inside the application.
TEST_F(Harness, AFarmThatStoppedAnsweringReadsAsUnreachable) {
  // Held by pointer so that the farm can be stopped halfway through, between the login and the
  // upload.
  auto farm = std::make_unique<pmf::test::FarmEmulatorProcess>(
      pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  setenv("PMF_API_HOST", farm->api_host().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", farm->ca_file().c_str(), 1);
  setenv("PMF_S3_ENDPOINT", farm->s3_endpoint().c_str(), 1);
  // The upload runs in a second process, so the login has to be remembered to outlast this one.
  ChildRun login =
      run_harness({"invoke", "auth_login", R"({"username":"demo","password":"demo-password","remember":true})"});
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  // From here on the addresses in the environment lead to a farm that has gone.
  farm.reset();
  const auto file = data_home_ / "scene.txt";
  std::ofstream(file) << "scene";
  // The path is pasted into the JSON unescaped, which works as long as the temporary folder's name
  // has no quote or backslash.
  const std::string args = R"({"entries":[{"path":")" + file.string() +
                           R"(","rel":"scene.txt"}],"files":null,"onProgress":"channel:p","onPrepare":"channel:q"})";
  ChildRun r = run_harness({"invoke", "upload_start", args});
  // The variables belong to the test process and would otherwise be passed on to the children of
  // later tests.
  unsetenv("PMF_API_HOST");
  unsetenv("PMF_EXTRA_CA_FILE");
  unsetenv("PMF_S3_ENDPOINT");
  EXPECT_EQ(r.code, 1);
  // Parses the first line alone, so further lines after the answer do not disturb it; without a
  // line break the whole text is taken.
  auto answer = pmf::util::Json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(answer["err"]["code"], "net.unreachable") << r.out;
}

// The start's words in the harness are the window's: a database held by
// another process, a damaged one, a full data folder.
namespace {

std::string start_locale() { return pmf::i18n::supported_languages(pmf::i18n::machine_locale(), std::nullopt); }

// Builds the complete stderr line, title and line break included, so that a search for it also
// catches missing or extra words around the message.
std::string start_line(const std::string& message) {
  return "pmf-harness: " + pmf::i18n::catalogue_lookup("start_title", start_locale()) + ": " + message + "\n";
}

}  // namespace

TEST_F(Harness, PrintsTheWordsOfADatabaseHeldByAnotherProcess) {
  const auto db = data_home_ / "data" / "PloverManticDesktop" / "resume.sqlite3";
  // This first run creates the database; without it the holder would have no file to lock.
  ASSERT_EQ(run_harness({"invoke", "ui_flag_get"}).code, 0);
  pmf::test::DbHolder holder("DbHolder.HoldsTheLock", db.string(), true, (data_home_ / "holder.txt").string());
  // The lock must be in place before the next start, or that start could simply succeed.
  ASSERT_TRUE(holder.holding());
  const auto started = std::chrono::steady_clock::now();
  ChildRun r = run_harness({"invoke", "ui_flag_get"});
  // Before, the start waited 30 s on the lock and named another step.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The expected words name the holder's program and process id, so finding them shows that the
  // start identified who has the database.
  const std::string words = pmf::i18n::catalogue_format(
      "start_locked_by", start_locale(), {{"program", holder.program()}, {"pid", std::to_string(holder.pid())}});
  EXPECT_NE(r.err.find(start_line(words)), std::string::npos) << r.err;
}

TEST_F(Harness, PrintsWhatTheStartDidWithADamagedDatabase) {
  const auto db = data_home_ / "data" / "PloverManticDesktop" / "resume.sqlite3";
  ASSERT_EQ(run_harness({"invoke", "ui_flag_get"}).code, 0);
  // Closed as an application's own end leaves it: everything in the file.
  pmf::state::open_settings_store(db.string()).set_app_setting("ui_locale", "de-DE");
  {
    // Opening for both reading and writing keeps the file's length and content. Only the first 16
    // bytes, where SQLite keeps its format signature, are overwritten, and the block closes the
    // stream before the harness starts.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.write("0123456789abcdef", 16);
  }
  ChildRun r = run_harness({"invoke", "ui_flag_get"});
  // Damage that could be repaired is reported on stderr but doesn't fail the call.
  EXPECT_EQ(r.code, 0) << r.err;
  std::string copy;
  // The rest of the copy's name isn't known in advance, so the folder is searched for the prefix
  // and the full path found is then expected in the message.
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path()))
    if (e.path().filename().string().starts_with("resume.sqlite3.damaged-")) copy = e.path().string();
  ASSERT_FALSE(copy.empty()) << "the damaged file was not kept aside";
  EXPECT_NE(r.err.find("pmf-harness: The application’s data was damaged; everything in it was brought back into fresh "
                       "data. The damaged file was kept as " +
                       copy + ".\n"),
            std::string::npos)
      << r.err;
}

// Other users of the machine read nothing of the database: the product folder
// is the user's alone and the database files are 0600, on a first start and
// on a start over a data home an older build left open (umask 022 as a
// desktop session has it).
TEST_F(Harness, KeepsTheDataFolderAndTheDatabaseToTheUser) {
  // The children inherit this mask. Under a stricter one such as 077 files would come out private
  // by themselves, and the test would pass without the program doing anything.
  const mode_t old_mask = ::umask(022);
  const auto product = data_home_ / "data" / "PloverManticDesktop";
  const auto db = product / "resume.sqlite3";
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    // A missing file gives -1, which matches no mode, so an absent -wal or -shm fails the check
    // and isn't passed over.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  auto expect_private = [&](const char* when) {
    EXPECT_EQ(mode_of(product), 0700) << when;
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(db.string() + suffix), 0600) << when << ": resume.sqlite3" << suffix;
  };
  {
    ASSERT_EQ(run_harness({"invoke", "ui_flag_get"}).code, 0);
    // The write-ahead files live while a connection is open; SQLite gives
    // them the mode of the database file.
    auto store = pmf::state::open_settings_store(db.string());
    // The write makes sure the write-ahead files are there, and store must stay open until the
    // check is done, as closing the last connection normally removes them.
    store.set_app_setting("ui_locale", "");
    expect_private("first start");
  }
  {
    // Held open, so that its -wal and -shm are there when the start comes.
    auto store = pmf::state::open_settings_store(db.string());
    store.set_app_setting("ui_locale", "");
    // Opens the folder and the files up on purpose, as an older data home would have them;
    // permissions() replaces the whole mode by default.
    std::filesystem::permissions(product, std::filesystem::perms(0755));
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::permissions(db.string() + suffix, std::filesystem::perms(0644));
    // The start has to tighten files that already exist and are in use by the connection above,
    // not only those it creates itself.
    ASSERT_EQ(run_harness({"invoke", "ui_flag_get"}).code, 0);
    expect_private("start on an open data home");
  }
  ::umask(old_mask);
}

// The data home on a file system of its own, filled: a mount namespace of
// the harness's own (as another user, one with a user namespace too).
TEST_F(Harness, PrintsTheWordsOfAFullDataFolder) {
  // With sh -c the words after the script become $0 and $1, here the data home and the harness.
  // Writing 1 MiB into a 512 KiB file system is meant to fail; the semicolon lets the script go on
  // regardless. The exec makes the harness's exit code the one that comes back, and 77 is kept for
  // a mount that was refused.
  const std::string script =
      "mount -t tmpfs -o size=512k tmpfs \"$0\" || exit 77; head -c 1048576 /dev/zero > \"$0/fill\" 2>/dev/null; "
      "exec \"$1\" invoke ui_flag_get";
  ChildRun r;
  // Refusal shows in two ways: the script's own 77 when the mount fails, or a message from unshare
  // when it can't create the namespace.
  auto refused = [&] { return r.code == 77 || r.err.find("unshare failed") != std::string::npos; };
  // The first try adds a user namespace in which the caller is mapped to root, so an ordinary user
  // may mount; the second does without one, for systems that forbid those but run the test as
  // root.
  for (const char* flags : {"-rm", "-m"}) {
    // The mount exists only in the child's namespace and goes away with it, so TearDown finds an
    // ordinary folder.
    r = run_program("/usr/bin/unshare", {flags, "sh", "-c", script, data_home_.string(), harness_path()});
    if (!refused()) break;
  }
  if (refused()) GTEST_SKIP() << "this system forbids a mount namespace: " << r.err;
  EXPECT_EQ(r.code, 1) << r.err;
  // The amounts are part of the expected sentence: the filled file system has 0 MB left, and a
  // change in how much the start asks for must be followed here.
  const std::string words = pmf::i18n::catalogue_format(
      "start_disk_full", start_locale(),
      {{"folder", (data_home_ / "data" / "PloverManticDesktop").string()}, {"needed", "17 MB"}, {"free", "0 MB"}});
  EXPECT_NE(r.err.find(start_line(words)), std::string::npos) << r.err;
}
