// The four cloud-space commands against the real farm emulator (farm API
// and object storage over HTTPS on loopback), a real database and real
// folders; downloads go through the real download engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/command_answer.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/process_home.hpp"
#include "support/run_folder.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/download_keys.hpp"
#include "transfer_commands/spaces/spaces_commands.hpp"
#include "transfers/store.hpp"

namespace pmf::transfer_commands::spaces {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the listing, folder, delete and download commands as a signed-in user against one emulator
// shared by all tests. Each test gets a reset emulator, its own folder, database and context, and
// seeds objects through the emulator's control interface, not through the commands under test. It
// then calls a command and compares three sides: the answer, the requests the emulator logged, and
// what was stored or written to disk. Downloads run in the background, so their tests wait for the
// final progress message and, where needed, for the history row.
fs::path make_temp(const char* stem) { return pmf::test::temp_folder(stem); }

// One emulator for the binary: the trusted CA and the storage endpoint are
// read when clients are built; the per-user folders once per process.
test::FarmEmulatorProcess& farm() {
  // The first call starts the emulator and later calls share it. The process home is made before
  // it and before any context is built. The emulator object is never deleted, so it stays usable
  // until the process ends.
  static test::FarmEmulatorProcess* f = [] {
    static const pmf::test::ProcessHome home("pmf-spaces-home");
    auto* p = new test::FarmEmulatorProcess(test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    ::setenv("PMF_S3_ENDPOINT", p->s3_endpoint().c_str(), 1);
    return p;
  }();
  return *f;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same seed gives the same text. The 94 characters from "!" to "~" are all printable, so the
// body can travel inside the JSON of a control request unharmed.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('!' + rng() % 94);
  return s;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Holds one signed-in context per test, with helpers to seed the space, inspect the emulator and
// run downloads. The demo account's keys start with "u1001/", so keys under any other prefix
// belong to someone else as far as the commands are concerned.
class SpacesFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator is shared, so objects, faults and logged requests of the test before must go
    // before this one signs in.
    farm().reset();
    dir = make_temp("pmf-spaces");
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir / "credentials").string()));
    ctx = context::init_app_context(farm().api_base(), (dir / "resume.sqlite3").string(), store,
                                    pmf::platform::system_clock());
    account::auth_login(*ctx, "demo", "demo-password", false);
    ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
    // The recorder may call this from another thread while a test reads the events, hence the lock
    // on both sides.
    ctx->transfers_recorder.set_event_sink([this](const transfers::RecorderEvent& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    });
  }
  void TearDown() override {
    // Let running jobs end before their folders go.
    wait_for([&] { return ctx->download_cancels.lock()->empty(); });
    // The earlier sink holds a pointer to this fixture. It is replaced before the fixture goes, so
    // a late event cannot write into a destroyed list.
    ctx->transfers_recorder.set_event_sink([](const transfers::RecorderEvent&) {});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json seed(const std::string& key, const std::string& body) {
    return farm().control_ok("POST", "/objects", {{"key", key}, {"body", body}});
  }
  // Asks the emulator directly what it stores, so a wrong listing command cannot hide a wrong
  // create or delete.
  std::vector<std::string> stored_keys(const std::string& prefix) {
    std::vector<std::string> out;
    json all = farm().control_ok("GET", "/objects");
    for (const auto& o : all["objects"]) {
      std::string key = o["key"];
      if (key.rfind(prefix, 0) == 0) out.push_back(key);
    }
    return out;
  }
  std::size_t s3_requests() {
    // Each comparison adds 1 or 0, which counts the requests to the storage and leaves out those
    // to the farm API.
    std::size_t n = 0;
    for (const auto& r : farm().requests()) n += r["server"] == "s3";
    return n;
  }
  // What the page would see of the command's failure.
  static command::CmdError error_of(const std::function<void()>& f) { return pmf::test::page_error_of(f); }

  // A download of chosen keys whose progress messages are kept.
  struct Run {
    DownloadKeysSummary summary;
    // The mutex and the list are shared with the progress callback, so they outlive a Run that is
    // copied or dropped while its job still reports.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<transport::ProgressEvent>> seen =
        std::make_shared<std::vector<transport::ProgressEvent>>();
    bool finished() const {
      std::lock_guard lock(*mu);
      return !seen->empty() && seen->back().finished;
    }
    // Needs at least one message: taking the last element of an empty list is undefined. A
    // download that was waited for and finished meets this.
    transport::ProgressEvent last() const {
      std::lock_guard lock(*mu);
      return seen->back();
    }
  };
  // Starts a download and, unless told otherwise, waits until it has ended. A refusal is thrown by
  // the command itself, before any waiting, so error tests can call this too.
  Run download(const std::string& base, const std::vector<std::string>& keys, std::optional<std::string> dest,
               bool wait = true) {
    Run r;
    // The callback captures these two pointers by value and not the Run, which is a local that
    // gets returned.
    auto mu = r.mu;
    auto seen = r.seen;
    r.summary = spaces_download_keys(ctx, base, keys, dest, [mu, seen](const transport::ProgressEvent& e) {
      std::lock_guard lock(*mu);
      seen->push_back(e);
    });
    // Without a job id nothing was started, and no progress message would ever come.
    if (wait && r.summary.job_id) {
      EXPECT_TRUE(wait_for([&] { return r.finished(); })) << "the download did not finish";
      // The last message can precede the end of the job's own clean-up. Waiting for the cancel
      // list to empty lets the next download start with no job still running.
      EXPECT_TRUE(wait_for([&] { return ctx->download_cancels.lock()->empty(); }));
    }
    return r;
  }
  // Looks the row up under the owner who is signed in now, and only among folder downloads.
  std::optional<transfers::TransferRow> row_of(const std::string& job_id) {
    auto owner = ctx->transfers_recorder.session_owner();
    return ctx->transfers_recorder.store()->find_transfer(transfers::TransferKind::folder, job_id, owner, false);
  }
  // Counts all rows straight from the table, so an extra row is noticed whatever its owner or
  // kind.
  std::int64_t transfer_rows() {
    return ctx->transfers_recorder.store()->pool().with([](state::Connection& c) {
      auto q = c.query("SELECT count(*) FROM transfers");
      return q.next()->i64_at(0);
    });
  }

  fs::path dir;
  std::shared_ptr<context::AppContext> ctx;
  // Guards the events list below; take it for reading as well as for writing.
  std::mutex events_mu;
  std::vector<transfers::RecorderEvent> events;
};

// --- listing ---

TEST_F(SpacesFarm, ListsOneLevelOfTheSeededSpaceInStorageOrder) {
  seed("u1001/a.txt", "abc");
  seed("u1001/docs/x.txt", "xx");
  seed("u1001/docs/sub/y.txt", "y");
  seed("u1001/docsx/z.txt", "z");
  seed("u1001/docs/", "");  // a folder marker
  seed("u1002/elsewhere.txt", "no");

  // No prefix means the root of the user's own space. "docs" and "docsx" each appear once as
  // folders, whatever lies deeper, and the object of user 1002 does not appear.
  util::OrderedJson root = spaces_list(*ctx, std::nullopt, std::nullopt);
  ASSERT_EQ(root["entries"].size(), 3u) << root.dump();
  EXPECT_EQ(root["entries"][0]["name"], "a.txt");
  EXPECT_EQ(root["entries"][0]["size"], 3);
  EXPECT_FALSE(root["entries"][0]["is_folder"].get<bool>());
  EXPECT_TRUE(root["entries"][0]["mtime"].is_string());
  // Comparing the serialized text fixes the order of the members as well as their values,
  // including the explicit null for a folder's time.
  EXPECT_EQ(root["entries"][1].dump(),
            R"({"key":"u1001/docs/","name":"docs","size":0,"is_folder":true,"mtime":null,"is_scene_folder":false})");
  EXPECT_EQ(root["entries"][2]["key"], "u1001/docsx/");
  EXPECT_TRUE(root["next_cursor"].is_null());
  // Member order of the answer is fixed.
  EXPECT_EQ(root.begin().key(), "entries");

  util::OrderedJson docs = spaces_list(*ctx, std::string("u1001/docs/"), std::nullopt);
  ASSERT_EQ(docs["entries"].size(), 2u) << docs.dump();  // the marker "u1001/docs/" is no entry
  EXPECT_EQ(docs["entries"][0]["name"], "sub");
  EXPECT_EQ(docs["entries"][1]["name"], "x.txt");

  // Without its "/", "docs/" makes an empty name and is dropped; the sibling
  // is listed under the rest of its name.
  util::OrderedJson bare = spaces_list(*ctx, std::string("u1001/docs"), std::nullopt);
  ASSERT_EQ(bare["entries"].size(), 1u) << bare.dump();
  EXPECT_EQ(bare["entries"][0]["key"], "u1001/docsx/");
  EXPECT_EQ(bare["entries"][0]["name"], "x");
}

// Folder names whose characters need encoding in the listing query: each is
// listed, opened and downloaded, and every listing query goes exactly in its
// canonical form (what was signed is what was sent).
TEST_F(SpacesFarm, FolderNamesThatNeedEncodingAreListedOpenedAndDownloaded) {
  struct Name {
    std::string cloud, local;  // a download folder here takes each as it is
  };
  // "%41" would turn into "A" and "a+b" into "a b" if a name were decoded once too often. The last
  // name mixes a plus, a space, a percent sign and a two-byte UTF-8 letter.
  const std::vector<Name> table = {
      {"with space", "with space"}, {"a+b", "a+b"}, {"t~x", "t~x"},           {"star*", "star*"},
      {"(paren)", "(paren)"},       {"%41", "%41"}, {"\xC3\xBC", "\xC3\xBC"}, {"+ %2B \xC3\xBC", "+ %2B \xC3\xBC"}};
  std::vector<std::string> names;
  for (const auto& t : table) names.push_back(t.cloud);
  for (const auto& n : names) seed("u1001/enc/" + n + "/f.txt", "body of " + n);
  // Seeding is over; from here the log holds only what the commands send.
  farm().control_ok("DELETE", "/requests");
  util::OrderedJson root = spaces_list(*ctx, std::string("u1001/enc/"), std::nullopt);
  std::set<std::string> listed;
  for (const auto& e : root["entries"]) listed.insert(e["name"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  fs::path dest = dir / "dest";
  for (const auto& [n, local] : table) {
    SCOPED_TRACE(n);
    util::OrderedJson inside = spaces_list(*ctx, "u1001/enc/" + n + "/", std::nullopt);
    ASSERT_EQ(inside["entries"].size(), 1u) << inside.dump();
    EXPECT_EQ(inside["entries"][0]["name"], "f.txt");
    Run run = download("u1001/enc", {"u1001/enc/" + n + "/"}, dest.string());
    ASSERT_TRUE(run.summary.job_id);
    EXPECT_EQ(to_json(run.last())["outcome"], "complete");
    EXPECT_EQ(read_file(dest / local / "f.txt"), "body of " + n);
  }
  std::size_t listings = 0;
  for (const auto& r : farm().requests()) {
    if (r["server"] != "s3" || r["method"] != "GET") continue;
    std::string q = r["query"];
    // Object downloads are GET requests to the same server, so the listing parameter is what tells
    // the two apart.
    if (q.find("list-type=2") == std::string::npos) continue;
    ++listings;
    EXPECT_EQ(r["path"], "/pmf-emu-bucket/") << "path style on an endpoint override";
    // In the canonical form a space is "%20" and a plus is "%2B", so a bare "+" would mean form
    // encoding. The tilde must stay as it is, while star and parenthesis must be escaped.
    EXPECT_EQ(q.find('+'), std::string::npos) << q;
    EXPECT_EQ(q.find("%7E"), std::string::npos) << q;
    EXPECT_EQ(q.find('*'), std::string::npos) << q;
    EXPECT_EQ(q.find('('), std::string::npos) << q;
  }
  // Each of the 8 names is listed at least twice, once when opened and once by its download. The
  // lower bound also proves that the checks in the loop ran at all.
  EXPECT_GE(listings, names.size() * 2);
}

TEST_F(SpacesFarm, ListingPrefixesOutsideTheSpaceAreRefusedBeforeAnyStorageRequest) {
  // An empty prefix is not the same as none: none lists the root, empty is refused. "u1001"
  // without its slash would also match "u1001x/", and "u10/" is only the beginning of the user's
  // number.
  for (std::string prefix : {"", "u1001", "u1002/", "/u1001/", "u1001x/", "u10/"}) {
    farm().control_ok("DELETE", "/requests");
    auto e = error_of([&] { spaces_list(*ctx, prefix, std::nullopt); });
    EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix) << prefix;
    EXPECT_EQ(e.message, "listing prefix escapes the workspace") << prefix;
    // A refusal that came after the request would give the same error text, so the emulator's log
    // is what proves the order.
    EXPECT_EQ(s3_requests(), 0u) << prefix;
  }
  // The root with its "/" is the space itself.
  EXPECT_TRUE(spaces_list(*ctx, std::string("u1001/"), std::nullopt)["entries"].empty());
  // Signed out, the storage session is refused first.
  account::auth_logout(*ctx);
  // The calls use inputs that are valid for a signed-in user, so the missing session is the only
  // reason to refuse them.
  for (const auto& call : std::vector<std::function<void()>>{[&] { spaces_list(*ctx, std::nullopt, std::nullopt); },
                                                             [&] { spaces_create_folder(*ctx, "a"); },
                                                             [&] { spaces_delete(*ctx, "u1001/a"); }})
    EXPECT_EQ(error_of(call).code, pmf::command::Code::auth_no_token);
}

TEST_F(SpacesFarm, PagesFollowTheContinuationToken) {
  // Numbers from 10000 to 11002 all have five digits, so text order in the storage equals number
  // order. 1003 objects make one full page of 1000 and a second page of 3.
  for (int i = 0; i < 1003; ++i) seed("u1001/many/" + std::to_string(10000 + i) + ".png", "p");
  util::OrderedJson first = spaces_list(*ctx, std::string("u1001/many/"), std::nullopt);
  ASSERT_EQ(first["entries"].size(), 1000u);
  ASSERT_TRUE(first["next_cursor"].is_string());
  util::OrderedJson second = spaces_list(*ctx, std::string("u1001/many/"), first["next_cursor"].get<std::string>());
  ASSERT_EQ(second["entries"].size(), 3u);
  EXPECT_EQ(second["entries"][2]["name"], "11002.png");
  EXPECT_TRUE(second["next_cursor"].is_null());
  // An empty cursor is still sent, and the storage refuses it.
  farm().control_ok("DELETE", "/requests");
  // An empty string is a cursor, unlike none. It must reach the storage instead of quietly giving
  // the first page again.
  auto e = error_of([&] { spaces_list(*ctx, std::string("u1001/many/"), std::string()); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  auto sent = farm().requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back()["query"].get<std::string>().find("continuation-token="), std::string::npos);
}

// A storage refusal echoes the string to sign and the canonical request,
// which carries the session token: none of it may reach the page.
TEST_F(SpacesFarm, StorageRefusalsNeverCarryCredentialsIntoErrorTexts) {
  seed("u1001/p/a.txt", "a");
  // After this the storage answers with a signature error, the refusal whose body repeats parts of
  // the request.
  farm().control_ok("POST", "/sts/forget-secrets", {{"on", true}});
  auto secrets_of_last_s3_request = [] {
    std::vector<std::string> out;
    for (const auto& r : farm().requests()) {
      if (r["server"] != "s3") continue;
      // Cleared for each storage request, so only the values of the last one remain.
      out.clear();
      for (const auto& h : r["headers"]) {
        std::string name = h[0], value = h[1];
        if (name == "x-amz-security-token") out.push_back(value);
        if (name == "Authorization" || name == "authorization") {
          // The header reads "Credential=ID/date/...": 11 is the length of "Credential=", and the
          // id ends at the next slash. In the same way 10 is the length of "Signature=", after
          // which the rest is the signature.
          auto at = value.find("Credential=");
          out.push_back(value.substr(at + 11, value.find('/', at) - at - 11));  // the access key id
          out.push_back(value.substr(value.find("Signature=") + 10));
        }
      }
    }
    return out;
  };
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string code, prefix;
  } cases[] = {
      {"listing", [&] { spaces_list(*ctx, std::nullopt, std::nullopt); }, "internal",
       "ListObjectsV2 403 Forbidden: <Code>SignatureDoesNotMatch</Code><Message>"},
      {"download", [&] { download("u1001/p", {"u1001/p/a.txt"}, (dir / "dest").string()); },
       "downloads.manifest-failed", "ListObjectsV2 (recursive) 403 Forbidden: <Code>SignatureDoesNotMatch</Code>"},
  };
  for (const auto& c : cases) {
    // Each case must be compared with the secrets of its own request, so the log starts empty.
    farm().control_ok("DELETE", "/requests");
    auto e = error_of(c.call);
    EXPECT_EQ(pmf::command::code_text(e.code), c.code) << c.what;
    EXPECT_EQ(e.message.rfind(c.prefix, 0), 0u) << c.what << ": " << e.message;
    auto secrets = secrets_of_last_s3_request();
    // Token, access key id and signature must all have been collected. With an empty list the
    // search for leaks below would pass without checking anything.
    ASSERT_EQ(secrets.size(), 3u) << c.what;
    for (const auto& s : secrets) {
      // An empty or very short value could turn up in the message by chance, or always, and would
      // make the search meaningless.
      ASSERT_GT(s.size(), 10u);
      EXPECT_EQ(e.message.find(s), std::string::npos) << c.what << " leaks " << s;
    }
    for (const char* echoed : {"CanonicalRequest", "StringToSign", "x-amz-security-token", "AWS4-HMAC-SHA256"})
      EXPECT_EQ(e.message.find(echoed), std::string::npos) << c.what << ": " << e.message;
  }
}

// --- folders ---

TEST_F(SpacesFarm, CreatesTheFolderWhoseKeyItAnswers) {
  struct Row {
    // A top-level folder is sent without a parent member at all, not with an empty one.
    std::string rel, key;
    json body;
  } rows[] = {
      {"renders", "u1001/renders/", {{"folderName", "renders"}}},
      {"renders/2026/final", "u1001/renders/2026/final/", {{"folderName", "final"}, {"parentPath", "renders/2026"}}},
      {"a//b/", "u1001/a/b/", {{"folderName", "b"}, {"parentPath", "a"}}},
      {"c\\d", "u1001/c/d/", {{"folderName", "d"}, {"parentPath", "c"}}},
      {"e/./f", "u1001/e/f/", {{"folderName", "f"}, {"parentPath", "e"}}},
  };
  for (const auto& r : rows) {
    // Clearing the log for each row lets the test demand exactly one request for it.
    farm().control_ok("DELETE", "/requests");
    util::OrderedJson answer = spaces_create_folder(*ctx, r.rel);
    EXPECT_EQ(answer.dump(), util::OrderedJson({{"key", r.key}}).dump()) << r.rel;
    auto sent = farm().requests("/aws/folders", "POST");
    ASSERT_EQ(sent.size(), 1u) << r.rel;
    // Parsed before comparing, so the order of the members in the sent body does not matter.
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), r.body) << r.rel;
    // The farm made exactly that folder.
    EXPECT_EQ(stored_keys(r.key), (std::vector<std::string>{r.key})) << r.rel;
  }
  // The new folder shows in its parent's listing.
  util::OrderedJson parent = spaces_list(*ctx, std::string("u1001/renders/2026/"), std::nullopt);
  ASSERT_EQ(parent["entries"].size(), 1u);
  EXPECT_EQ(parent["entries"][0]["key"], "u1001/renders/2026/final/");

  // Refusals of the key rule send nothing.
  farm().control_ok("DELETE", "/requests");
  // The rule reads a backslash as a slash, so "\\abs" is absolute too. "./" has only a dot part,
  // and nothing is left once that is dropped.
  struct Refusal {
    std::string rel, message;
  } refusals[] = {
      {"a/../b", "path traversal (`..`) is not allowed"},
      {"/abs", "absolute paths are not allowed"},
      {"\\abs", "absolute paths are not allowed"},
      {"", "empty relative path"},
      {"./", "empty relative path"},
      {std::string("a\0b", 3), "null byte in path"},
  };
  for (const auto& r : refusals) {
    auto e = error_of([&] { spaces_create_folder(*ctx, r.rel); });
    EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix) << r.rel;
    EXPECT_EQ(e.message, r.message) << r.rel;
  }
  // Checked once after the loop, since the log was cleared before the first refusal.
  EXPECT_TRUE(farm().requests("/aws/folders").empty());
}

// Each row plants an answer in the emulator and checks which code the command makes of it. A known
// message such as "uploads.project-locked" becomes the code itself, a server outage has its own
// code, and a successful status with an unreadable body is an internal error.
TEST_F(SpacesFarm, FarmRefusalsOfFolderAndDeleteCallsAreMapped) {
  seed("u1001/x.txt", "x");
  struct Row {
    std::string what;
    json fault;
    std::string code, message_prefix;
  } rows[] = {
      {"folder 403",
       {{"path", "/aws/folders"}, {"status", 403}, {"json", {{"message", "aws.forbidden-prefix"}}}},
       "aws.forbidden-prefix",
       ""},
      {"folder 401 twice",
       {{"path", "/aws/folders"}, {"status", 401}, {"json", {{"message", "expired"}}}, {"count", 2}},
       "auth.expired",
       ""},
      // An outage is the farm's trouble, whatever its page said.
      {"folder 500 text",
       {{"path", "/aws/folders"}, {"status", 500}, {"body", "<html>down</html>"}},
       "api.server-error",
       ""},
      {"delete 409",
       {{"path", "/aws/objects"}, {"status", 409}, {"json", {{"message", "uploads.project-locked"}}}},
       "uploads.project-locked",
       ""},
      {"delete non-JSON 200",
       {{"path", "/aws/objects"}, {"status", 200}, {"body", "deleted"}},
       "internal",
       "non-JSON API response"},
      {"delete wrong shape",
       {{"path", "/aws/objects"}, {"status", 200}, {"json", {{"data", {{"deleted", "all"}}}}}},
       "internal",
       "API response shape mismatch"},
  };
  for (const auto& r : rows) {
    json fault = r.fault;
    // A fault serves one request unless its row says otherwise. The 401 row sets two, so a
    // repeated request meets the same refusal.
    if (!fault.contains("count")) fault["count"] = 1;
    farm().add_fault(fault);
    auto e = error_of([&] {
      if (r.fault["path"] == "/aws/folders")
        spaces_create_folder(*ctx, "new");
      else
        spaces_delete(*ctx, "u1001/x.txt");
    });
    EXPECT_EQ(pmf::command::code_text(e.code), r.code) << r.what << ": " << e.message;
    // An empty prefix matches any message, so rows that leave it empty check only the code.
    EXPECT_EQ(e.message.rfind(r.message_prefix, 0), 0u) << r.what << ": " << e.message;
    // A fault that was not used up would otherwise answer the next row's request.
    farm().control_ok("DELETE", "/faults");
  }
  // An answer without the `data` envelope is read from its top level.
  farm().add_fault({{"path", "/aws/objects"}, {"status", 200}, {"json", {{"deleted", 7}}}, {"count", 1}});
  EXPECT_EQ(spaces_delete(*ctx, "u1001/x.txt")["deleted"], 7);
}

// --- deletion ---

TEST_F(SpacesFarm, DeleteRefusesTheSpaceRootAndBadKeysBeforeAskingTheFarm) {
  seed("u1001/keep/a.txt", "a");
  seed("u1001/keep/b.txt", "b");
  seed("u1001/top.txt", "t");
  farm().control_ok("DELETE", "/requests");
  // These are spellings that could reach the whole space or another user's objects, along with
  // malformed keys. In the last row the length 14 takes in the null byte after the 13 characters
  // of "u1001/top.txt".
  struct Row {
    std::string key, message;
  } rows[] = {
      {"u1001/", "empty relative path"},
      {"u1001//", "empty relative path"},
      {"u1001///", "empty relative path"},
      {"u1001//keep/", "empty relative path"},
      {"u1001/keep//a.txt", "empty relative path"},
      {"", "empty relative path"},
      {"u1001", "object key is outside your workspace"},
      {"u1002/x", "object key is outside your workspace"},
      {"/u1001/keep/", "object key is outside your workspace"},
      {"u1001/keep/../top.txt", "path traversal (`..`) is not allowed"},
      {"u1001/" + std::string(1100, 'k'), "derived key exceeds 1024 bytes"},
      {std::string("u1001/top.txt\0", 14), "null byte in path"},
  };
  for (const auto& r : rows) {
    auto e = error_of([&] { spaces_delete(*ctx, r.key); });
    EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix) << r.key;
    EXPECT_EQ(e.message, r.message) << r.key;
  }
  // The farm must never see a refused key. The count below confirms that all three seeded objects
  // are still there.
  EXPECT_TRUE(farm().requests("/aws/objects").empty());
  EXPECT_EQ(stored_keys("u1001/").size(), 3u);
}

// The trailing slash decides what goes: "u1001/keep/" removes the two objects under it and leaves
// "u1001/keepsake.txt". An object that does not exist answers 0 and is no error.
TEST_F(SpacesFarm, DeletesAnObjectAndAFolderWithTheFarmsCount) {
  seed("u1001/keep/a.txt", "a");
  seed("u1001/keep/sub/b.txt", "b");
  seed("u1001/keepsake.txt", "k");
  seed("u1001/top.txt", "t");
  EXPECT_EQ(spaces_delete(*ctx, "u1001/top.txt").dump(), R"({"deleted":1})");
  EXPECT_EQ(spaces_delete(*ctx, "u1001/keep/").dump(), R"({"deleted":2})");
  EXPECT_EQ(spaces_delete(*ctx, "u1001/gone.txt").dump(), R"({"deleted":0})");
  EXPECT_EQ(stored_keys("u1001/"), (std::vector<std::string>{"u1001/keepsake.txt"}));
  auto sent = farm().requests("/aws/objects", "DELETE");
  ASSERT_EQ(sent.size(), 3u);
  // The folder key is sent with its slash, because without it the farm would be asked about an
  // object of that name.
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>()), json({{"key", "u1001/keep/"}}));
}

// --- downloading chosen keys ---

TEST_F(SpacesFarm, DownloadsChosenFilesAndFoldersIntoTheDestination) {
  // The three sizes differ widely, and each text has its own seed, so files swapped or cut short
  // would not compare equal.
  const std::string a = random_text(300'000, 1), b = random_text(1'200'000, 2), notes = random_text(1000, 3);
  seed("u1001/proj/shot/a.exr", a);
  seed("u1001/proj/shot/sub/b.exr", b);
  seed("u1001/proj/notes.txt", notes);
  seed("u1001/proj/other/c.txt", "not chosen");
  seed("u1001/proj/shotx/d.txt", "a sibling, not chosen");
  fs::path dest = dir / "dest";

  // The choice mixes a folder, a file, a key that does not exist and a repeat. The missing key is
  // reported without stopping the others, and the repeat is fetched once.
  Run run = download("u1001/proj",
                     {"u1001/proj/shot/", "u1001/proj/notes.txt", "u1001/proj/gone.txt", "u1001/proj/notes.txt"},
                     dest.string());
  const auto& s = run.summary;
  ASSERT_TRUE(s.job_id);
  EXPECT_EQ(s.job_id->rfind("job-", 0), 0u);
  EXPECT_EQ(s.total_files, 3u);
  EXPECT_EQ(s.total_bytes, a.size() + b.size() + notes.size());
  EXPECT_EQ(s.already_here, 0u);
  // There is one path for each chosen item that was found, in the order of the choice: the folder
  // itself, not the files within it.
  EXPECT_EQ(s.paths, (std::vector<std::string>{(dest / "shot").string(), (dest / "notes.txt").string()}));
  EXPECT_EQ(s.missing, (std::vector<std::string>{"u1001/proj/gone.txt"}));
  EXPECT_FALSE(s.truncated);
  // The job id comes first in the answer, whose members keep a fixed order.
  EXPECT_EQ(util::OrderedJson(s).begin().key(), "jobId");

  EXPECT_EQ(run.last().files_completed, 3u);
  EXPECT_EQ(to_json(run.last())["outcome"], "complete");
  EXPECT_EQ(read_file(dest / "shot" / "a.exr"), a);
  EXPECT_EQ(read_file(dest / "shot" / "sub" / "b.exr"), b);
  EXPECT_EQ(read_file(dest / "notes.txt"), notes);
  EXPECT_FALSE(fs::exists(dest / "other"));
  EXPECT_FALSE(fs::exists(dest / "shotx"));

  // One history row: a folder download labelled after the base, with the
  // asked keys once each, in order.
  ASSERT_TRUE(wait_for([&] {
    auto r = row_of(*s.job_id);
    return r && r->state == state::TransferState::complete;
  }));
  auto row = row_of(*s.job_id);
  // The label is the last part of the base. The base was given without a closing slash but is
  // stored with one.
  EXPECT_EQ(row->label, "proj");
  EXPECT_EQ(row->prefix, "u1001/proj/");
  EXPECT_EQ(row->dest, dest.string());
  EXPECT_EQ(row->files_total, 3u);
  util::OrderedJson asked = transfer_commands::ledger::transfer_keys(*ctx, row->id);
  // The row keeps what was asked for, not what was found, so the missing key is in it while the
  // repeat is not.
  EXPECT_NE(asked.dump().find(R"(["u1001/proj/shot/","u1001/proj/notes.txt","u1001/proj/gone.txt"])"),
            std::string::npos)
      << asked.dump();
  // The engine run was stamped with the account.
  EXPECT_EQ(transfers::engine_owner(ctx->engine_owners, *s.job_id), std::optional<std::string>("sub:1001"));
}

TEST_F(SpacesFarm, WhatIsAlreadyHereAtItsOwnPathIsLeftOut) {
  const std::string a = random_text(5000, 4), b = random_text(7000, 5);
  seed("u1001/proj/shot/a.exr", a);
  seed("u1001/proj/shot/b.exr", b);
  fs::path dest = dir / "dest";
  std::int64_t rows_before = transfer_rows();
  ASSERT_TRUE(download("u1001/proj", {"u1001/proj/shot/"}, dest.string()).summary.job_id);
  // The row can be written after the download reports its end. Waiting here keeps it from being
  // counted against the next step.
  ASSERT_TRUE(wait_for([&] { return transfer_rows() == rows_before + 1; }));

  // Everything is here: no job, no row.
  auto again = download("u1001/proj", {"u1001/proj/shot/"}, dest.string()).summary;
  EXPECT_FALSE(again.job_id);
  EXPECT_EQ(again.already_here, 2u);
  EXPECT_EQ(again.total_files, 0u);
  EXPECT_EQ(again.total_bytes, 0u);
  // The path is still answered although nothing is fetched, so the caller can show where the files
  // are.
  EXPECT_EQ(again.paths, (std::vector<std::string>{(dest / "shot").string()}));
  // That no row appears cannot be waited for, so the test gives a late one some time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(transfer_rows(), rows_before + 1);

  // From another base the same key lands elsewhere: the done copy at its
  // old path does not make the new place "already here".
  auto moved = download("u1001/proj/shot", {"u1001/proj/shot/a.exr"}, dest.string());
  ASSERT_TRUE(moved.summary.job_id);
  // With "u1001/proj/shot" as the base the target is "a.exr" directly in the destination, while
  // the finished copy is recorded under "shot".
  EXPECT_EQ(moved.summary.already_here, 0u);
  EXPECT_EQ(moved.summary.total_files, 1u);
  EXPECT_EQ(moved.summary.paths, (std::vector<std::string>{(dest / "a.exr").string()}));
  EXPECT_EQ(read_file(dest / "a.exr"), a);
  ASSERT_TRUE(wait_for([&] {
    auto r = row_of(*moved.summary.job_id);
    return r && r->state == state::TransferState::complete;
  }));
  // With a single file chosen, the label is that file's name and not the base folder's.
  EXPECT_EQ(row_of(*moved.summary.job_id)->label, "a.exr");

  // A changed, removed or replaced-by-a-folder copy is fetched again.
  std::ofstream(dest / "shot" / "b.exr", std::ios::trunc) << "short";
  auto refetch = download("u1001/proj", {"u1001/proj/shot/"}, dest.string());
  // "a.exr" is untouched and counts as here; "b.exr" now has 5 bytes instead of 7000 and is
  // fetched again.
  EXPECT_EQ(refetch.summary.already_here, 1u);
  EXPECT_EQ(refetch.summary.total_files, 1u);
  EXPECT_EQ(read_file(dest / "shot" / "b.exr"), b);
  fs::remove(dest / "shot" / "a.exr");
  EXPECT_EQ(download("u1001/proj", {"u1001/proj/shot/"}, dest.string()).summary.already_here, 1u);
  EXPECT_EQ(read_file(dest / "shot" / "a.exr"), a);

  // A new version of the object in the space is not "already here".
  const std::string a2 = random_text(5000, 6);
  seed("u1001/proj/shot/a.exr", a2);
  auto changed = download("u1001/proj", {"u1001/proj/shot/"}, dest.string());
  EXPECT_EQ(changed.summary.already_here, 1u);
  EXPECT_EQ(read_file(dest / "shot" / "a.exr"), a2);
}

// Names this folder takes (a device name of Windows, a colon) come down as
// they are; a key that would leave the folder, or a name too long for it,
// is skipped and reported.
TEST_F(SpacesFarm, ListedKeysThatWouldLeaveTheDestinationAreSkippedAndReported) {
  // The destination lies three levels below the test's folder, so a key that climbed out would
  // still land inside that folder, where the test can look for it.
  fs::path dest = dir / "x" / "y" / "dest";
  // The last part of this key is 255 bytes long, 251 letters and the four of ".txt", and is
  // expected among the refused names.
  const std::string too_long = "u1001/proj/bad/" + std::string(251, 'n') + ".txt";
  seed("u1001/proj/f/ok.txt", "fine");
  seed("u1001/proj/f/../../../evil.txt", "escape");
  seed("u1001/proj/f/sub/CON", "device");
  seed("u1001/proj/f/a:stream", "stream");
  seed("u1001/proj/bad/../../../../evil2.txt", "escape");
  seed(too_long, "long");

  Run run = download("u1001/proj", {"u1001/proj/f/", "u1001/proj/bad/"}, dest.string());
  const auto& s = run.summary;
  ASSERT_TRUE(s.job_id);
  // The summary counts only what will be fetched: "ok.txt", "CON" and "a:stream".
  EXPECT_EQ(s.total_files, 3u);
  // In listing order; they were found, so they are not missing.
  const std::vector<std::string> unsafe{"u1001/proj/f/../../../evil.txt", "u1001/proj/bad/../../../../evil2.txt",
                                        too_long};
  EXPECT_EQ(s.unsafe_names, unsafe);
  EXPECT_TRUE(s.missing.empty());
  EXPECT_EQ(util::OrderedJson(s)["unsafeNames"], util::OrderedJson(unsafe));
  // Files left out for their names make the run partial, not complete.
  transport::ProgressEvent last = run.last();
  EXPECT_EQ(last.outcome, transport::UploadOutcome::partial);
  EXPECT_EQ(last.files_completed, 3u);
  EXPECT_EQ(last.failed, 3u);
  // The final message counts the refused keys as well: 3 completed and 3 failed make 6, against 3
  // in the summary.
  EXPECT_EQ(last.total_files, 6u);
  EXPECT_EQ(last.failed_reason, std::optional<std::string>("downloads.unsafe-name"));
  std::vector<transport::OmittedKeyInfo> omitted;
  for (const auto& k : unsafe) omitted.push_back({k, "downloads.unsafe-name"});
  EXPECT_EQ(last.omitted_keys, omitted);
  // Waits for the finishing time and not for a state, since the row must end in something other
  // than complete.
  ASSERT_TRUE(wait_for([&] {
    auto r = row_of(*s.job_id);
    return r && r->finished_at;
  }));
  EXPECT_NE(row_of(*s.job_id)->state, state::TransferState::complete);
  EXPECT_EQ(read_file(dest / "f" / "ok.txt"), "fine");
  EXPECT_EQ(read_file(dest / "f" / "sub" / "CON"), "device");
  EXPECT_EQ(read_file(dest / "f" / "a:stream"), "stream");
  // From "f" inside the destination three steps up lead to "x", and from "bad" four steps lead to
  // the test's own folder. The folders in between are looked at as well.
  for (const fs::path& p : {dir / "evil.txt", dir / "x" / "evil.txt", dir / "x" / "y" / "evil.txt", dir / "evil2.txt"})
    EXPECT_FALSE(fs::exists(p)) << p;
  // Counting every regular file below "x" also catches leftovers under names the test did not
  // think of.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "x")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);

  // Only unsafe objects under the choice: nothing to fetch, all reported.
  auto none = download("u1001/proj", {"u1001/proj/bad/"}, dest.string()).summary;
  // Without anything to fetch there is no job, but the refused names are still answered, so the
  // result does not look like an empty folder.
  EXPECT_FALSE(none.job_id);
  EXPECT_EQ(none.unsafe_names.size(), 2u);
  EXPECT_TRUE(none.missing.empty());
}

TEST_F(SpacesFarm, SelectionsAndDestinationsAreCheckedBeforeAnythingStarts) {
  seed("u1001/proj/a.txt", "a");
  const std::string dest = (dir / "dest").string();
  // The limit counts keys as they were sent: 201 copies of one key are refused, although 200
  // copies are accepted and come to a single file.
  std::vector<std::string> too_many(201, "u1001/proj/a.txt");
  std::vector<std::string> at_limit(200, "u1001/proj/a.txt");
  struct Row {
    std::string what, base;
    std::vector<std::string> keys;
    std::optional<std::string> dest;
    std::string code, message;
  } rows[] = {
      {"no key", "u1001/proj", {}, dest, "downloads.empty-selection", "no key to download"},
      {"201 keys", "u1001/proj", too_many, dest, "downloads.too-many-keys", "201 keys asked, at most 200 per request"},
      {"blank destination",
       "u1001/proj",
       {"u1001/proj/a.txt"},
       std::string(" \t"),
       "downloads.dest-invalid",
       "no destination folder chosen"},
      {"relative destination",
       "u1001/proj",
       {"u1001/proj/a.txt"},
       std::string("rel/dest"),
       "downloads.dest-invalid",
       "the destination folder is not an absolute path: rel/dest"},
      {"base of another space",
       "u1002/proj",
       {"u1002/proj/a.txt"},
       dest,
       "aws.forbidden-prefix",
       "not a folder of your PMF Spaces: \"u1002/proj\""},
      {"base with ..",
       "u1001/a/../proj",
       {"u1001/proj/a.txt"},
       dest,
       "aws.forbidden-prefix",
       "not a folder of your PMF Spaces: \"u1001/a/../proj\""},
      {"key outside the base",
       "u1001/proj",
       {"u1001/other/a.txt"},
       dest,
       "downloads.key-outside-output",
       "not a file of this job's output: \"u1001/other/a.txt\""},
      {"key is the base",
       "u1001/proj",
       {"u1001/proj/"},
       dest,
       "downloads.key-outside-output",
       "not a file of this job's output: \"u1001/proj/\""},
      {"nothing found",
       "u1001/proj",
       {"u1001/proj/none.txt", "u1001/proj/a.txt/"},
       dest,
       "downloads.empty-selection",
       "none of these items is in PMF Spaces"},
  };
  for (const auto& r : rows) {
    auto e = error_of([&] { download(r.base, r.keys, r.dest); });
    EXPECT_EQ(pmf::command::code_text(e.code), r.code) << r.what;
    EXPECT_EQ(e.message, r.message) << r.what;
  }
  // 200 duplicates are one key.
  auto s = download("u1001/proj", at_limit, dest).summary;
  EXPECT_EQ(s.total_files, 1u);
  EXPECT_EQ(s.paths.size(), 1u);
  // The space root is a base, with or without its "/".
  EXPECT_EQ(download("u1001", {"u1001/proj/a.txt"}, (dir / "d2").string()).summary.total_files, 1u);
  // Paths are relative to the base, so with the space root as base the "proj" folder is kept below
  // the destination.
  EXPECT_EQ(read_file(dir / "d2" / "proj" / "a.txt"), "a");

  account::auth_logout(*ctx);
  auto e = error_of([&] { download("u1001/proj", {"u1001/proj/a.txt"}, dest); });
  EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  EXPECT_EQ(e.message, "not signed in \u2014 sign in to download");
}

TEST_F(SpacesFarm, AnUnwritableDestinationFailsItsRowAndTellsThePage) {
  seed("u1001/proj/a.txt", "a");
  // A regular file where a parent folder would have to be makes creating the destination fail,
  // whatever rights the test runs with.
  std::ofstream(dir / "plain-file") << "in the way";
  const std::string dest = (dir / "plain-file" / "dest").string();
  auto e = error_of([&] { download("u1001/proj", {"u1001/proj/a.txt"}, dest); });
  EXPECT_EQ(e.code, pmf::command::Code::downloads_dest_invalid);
  // The event may come after the command has thrown, so it is waited for. The lock is held only
  // during each look, which lets the sink add to the list in between.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(events_mu);
    for (const auto& ev : events)
      if (std::holds_alternative<transfers::DestUnavailable>(ev)) return true;
    return false;
  }));
  {
    std::lock_guard lock(events_mu);
    for (const auto& ev : events) {
      if (auto* d = std::get_if<transfers::DestUnavailable>(&ev)) {
        EXPECT_EQ(d->code, pmf::command::Code::downloads_dest_invalid);
        EXPECT_EQ(d->dest, dest);
        EXPECT_EQ(d->kind, "folder");
      }
    }
  }
  auto rows = transfer_commands::ledger::transfers_list(*ctx, util::Json::object());
  // The failed attempt leaves one row with its reason, so the user finds it in the history and not
  // only in the passing error.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "failed");
  EXPECT_EQ(rows[0]["reasonCode"], "downloads.dest-invalid");
}

TEST_F(SpacesFarm, WithoutADestinationTheDefaultFolderIsMadeAndKept) {
  seed("u1001/proj/a.txt", "default");
  auto s = download("u1001/proj", {"u1001/proj/a.txt"}, std::nullopt).summary;
  ASSERT_TRUE(s.job_id);
  // The first download without a destination writes its folder into the automatic-download
  // settings, so later ones use the same place.
  auto cfg = ctx->realtime_store.select_auto_download_config();
  ASSERT_TRUE(cfg && cfg->dest_folder);
  EXPECT_EQ(fs::path(*cfg->dest_folder).filename(), "PloverMantic");
  EXPECT_EQ(read_file(fs::path(*cfg->dest_folder) / "a.txt"), "default");
  // A configured folder is used as stored.
  ctx->realtime_store.set_auto_download_config(false, (dir / "chosen").string());
  ASSERT_TRUE(download("u1001/proj", {"u1001/proj/a.txt"}, std::nullopt).summary.job_id);
  // The object is fetched again although a copy exists in the default folder, because the target
  // path under the newly configured folder is a different one.
  EXPECT_EQ(read_file(dir / "chosen" / "a.txt"), "default");
}

}  // namespace
}  // namespace pmf::transfer_commands::spaces
