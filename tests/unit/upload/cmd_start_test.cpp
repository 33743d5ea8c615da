// upload_start and the run task against the real emulator: the run to its
// end with progress and one history row, the refusals that leave nothing
// behind, and the manifest kept per run.
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cstring>
#include <set>

#include "cmd_fixture.hpp"
#include "log/testing.hpp"
#include "transfer_commands/upload/local_files.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/rate_eta.hpp"

using namespace pmf;
using namespace pmf::test;

namespace {

TEST(UploadStartRules, PartSizes) {
  struct Case {
    std::uint64_t size, part;
  } cases[] = {
      {0, 16777216},
      {1, 16777216},
      {159383552000ULL, 16777216},
      {159383552001ULL, 33554432},
      {10995116277760ULL, 2147483648ULL},
      {9500ULL * 4294967296ULL + 1, 5368709120ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_commands::upload::part_size_for(c.size), c.part) << c.size;
}

TEST(UploadStartRules, RunNamesFromRels) {
  auto specs = [](std::vector<std::string> rels) {
    std::vector<transport::upload::UploadFileSpec> out;
    for (auto& r : rels) {
      transport::upload::UploadFileSpec s;
      s.rel = r;
      out.push_back(s);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> rels;
    std::string folder, label, prefix;
  } cases[] = {
      {{"Proj/scene/a.ma", "Proj/tex/b.png"}, "Proj", "Proj", "u1001/Proj/"},
      {{"a.ma", "tex/b.png"}, "", "a.ma", "u1001/"},
      {{"x/y/a", "x/y/b"}, "x/y", "y", "u1001/x/y/"},
      {{"x\\y\\a", "x\\y\\b"}, "", "x\\y\\a", "u1001/"},  // "\" is no separator here
      // One file is named by itself, as the page names its run, not by its folder.
      {{"renders/shot_010/beauty.exr"}, "renders/shot_010", "beauty.exr", "u1001/renders/shot_010/"},
  };
  for (const auto& c : cases) {
    auto s = specs(c.rels);
    EXPECT_EQ(transfer_commands::upload::common_rel_folder(s), c.folder);
    EXPECT_EQ(transfer_commands::upload::transfer_label_for(s), c.label);
    EXPECT_EQ(transfer_commands::upload::transfer_prefix_for("u1001//", s), c.prefix);
  }
}

TEST(UploadStartRules, RelsOfPlainFilesComeFromTheirCommonFolder) {
  auto picked = transfer_commands::upload::picked_files({}, {"/p/scene/a.ma", "/p/scene/tex/b.png"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].rel, "a.ma");
  EXPECT_EQ(picked[1].rel, "tex/b.png");
  EXPECT_EQ(transfer_commands::upload::picked_files({}, {"/p/one.ma"})[0].rel, "one.ma");
  EXPECT_EQ(cmd_error_of([] { transfer_commands::upload::picked_files({}, {}); }).code,
            pmf::command::Code::uploads_empty_selection);
}

TEST_F(UploadCommands, StartRunsToTheEndWithProgressAndOneHistoryRow) {
  std::string a = write_file("proj/a.bin", 1000, 1);
  std::string b = write_file("proj/tex/b.bin", 20 << 20, 2);  // two parts
  auto progress = std::make_shared<CollectingChannel>();
  auto prepare = std::make_shared<CollectingChannel>();
  std::mutex said_mu;
  std::vector<std::string> said;  // job ids of the start's answer line
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) {
    if (e.message != "upload_start: returning job_id (orchestrator detached)") return;
    std::lock_guard l(said_mu);
    said.push_back(e.field("job_id") ? *e.field("job_id") : "");
  });
  std::string job = start(json::array({entry(a, "proj/a.bin"), entry(b, "proj/tex/b.bin")}), progress, prepare);
  log::testing::set_capture({});
  EXPECT_EQ(job.rfind("job-", 0), 0u);
  {
    std::lock_guard l(said_mu);
    EXPECT_EQ(said, std::vector<std::string>{job});
  }

  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  json last = progress->last();
  EXPECT_EQ(last["outcome"], "complete");
  EXPECT_EQ(last["filesCompleted"], 2);
  EXPECT_EQ(last["bytesCompleted"], 1000 + (20 << 20));
  EXPECT_EQ(prepare->messages(), (std::vector<json>{json{{"done", 2}, {"total", 2}}}));
  EXPECT_TRUE(object_exists("u1001/proj/a.bin"));
  EXPECT_TRUE(object_exists("u1001/proj/tex/b.bin"));

  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
  EXPECT_TRUE(ctx->upload_channels.lock()->empty());
  EXPECT_TRUE(transfer_commands::upload::upload_active(*ctx).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0) << "a complete run removes its manifest rows";
  ASSERT_TRUE(eventually([&] { return history_count("state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("1"), 1);
  EXPECT_EQ(history_count("kind = 'upload' AND engine_id = '" + job +
                          "' AND label = 'proj' AND prefix = 'u1001/proj/'"
                          " AND files_done = 2 AND files_total = 2"),
            1);
}

// A folder of small files: the page hears the run at the throttle's pace
// (ten messages a second, the last one besides), not once a file, and the
// last message still counts every file.
TEST_F(UploadCommands, ManySmallFilesReachThePageAtTheThrottlesPaceNotOnceAFile) {
  constexpr int kFiles = 300;
  json entries = json::array();
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "many/f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file(rel, 1024, i), rel));
  }
  auto progress = std::make_shared<CollectingChannel>();
  const auto began = std::chrono::steady_clock::now();
  start(entries, progress);
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  const auto took = std::chrono::steady_clock::now() - began;
  const json last = progress->last();
  EXPECT_EQ(last["outcome"], "complete");
  EXPECT_EQ(last["filesCompleted"], kFiles);
  const auto paced = static_cast<std::size_t>(took / transport::RateEta::kMinInterval) + 2;
  EXPECT_LE(progress->messages().size(), paced + last["stalls"].get<std::size_t>())
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(UploadCommands, RefusedStartsLeaveNothingBehind) {
  std::string ok = write_file("ok.bin", 10);
  std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = (dir_ / "missing.bin").string();
  struct Case {
    const char* what;
    json entries;
    std::string code, message;
  } cases[] = {
      {"traversal", json::array({entry(ok, "a.bin"), entry(ok, "x/../b.bin")}), "uploads.key-not-scoped",
       "path traversal (`..`) is not allowed"},
      {"absolute", json::array({entry(ok, "/a.bin")}), "uploads.key-not-scoped", "absolute paths are not allowed"},
      {"missing file", json::array({entry(missing, "m.bin")}), "uploads.stat-failed",
       missing + ": No such file or directory"},
      // A restat of a missing file is silent; the missing size fails later.
      {"restat missing", json::array({json{{"path", missing}, {"rel", "m.bin"}, {"restat", true}}}),
       "uploads.stat-failed", missing + ": No such file or directory"},
      // A FIFO would block the engine's reader for ever.
      {"fifo", json::array({entry(fifo, "p.bin")}), "uploads.stat-failed", fifo + ": not a regular file"},
      {"fifo with size", json::array({json{{"path", fifo}, {"rel", "p.bin"}, {"size", 5}}}), "uploads.stat-failed",
       fifo + ": not a regular file"},
      {"same key twice", json::array({entry(ok, "a.bin"), entry(ok, "./a.bin")}), "uploads.duplicate-key",
       "the upload lists the object key u1001/a.bin twice"},
      {"nothing", json::array(), "uploads.empty-selection", "no files selected"},
  };
  for (const auto& c : cases) {
    auto e = cmd_error_of(
        [&] { transfer_commands::upload::start_upload_run(ctx, c.entries, std::nullopt, nullptr, nullptr); });
    EXPECT_EQ(pmf::command::code_text(e.code), c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    // The page names the file the user chose: the path travels as the text's value.
    if (e.code == pmf::command::Code::uploads_stat_failed) {
      ASSERT_TRUE(e.params) << c.what;
      EXPECT_EQ((*e.params)["path"], c.entries[0]["path"]) << c.what;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0);
  EXPECT_TRUE(ctx->running_uploads.lock()->empty());
  EXPECT_EQ(history_count("1"), 0);

  // The selection is looked at before the account.
  account::auth_logout(*ctx);
  EXPECT_EQ(cmd_error_of([&] {
              transfer_commands::upload::start_upload_run(ctx, json::array(), json::array(), nullptr, nullptr);
            }).code,
            pmf::command::Code::uploads_empty_selection);
  auto e = cmd_error_of([&] {
    transfer_commands::upload::start_upload_run(ctx, json::array({entry(ok, "a.bin")}), std::nullopt, nullptr, nullptr);
  });
  EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  EXPECT_EQ(e.message, "not signed in — sign in to upload");
}

// While it lives, the calling thread reads files as a user without the
// right to read every file does (a test running as root has it).
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    ::syscall(SYS_capget, &head_, saved_);
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &head_, less);
  }
  ~WithoutReadOverride() { ::syscall(SYS_capset, &head_, saved_); }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// A folder as users have it may hold a pipe or a socket, or a file the user
// may not read: the walk lists them, the start leaves them out with their
// reason and sends the rest.
TEST_F(UploadCommands, APipeOrSocketInAFolderIsLeftOutWithItsReason) {
  write_file("shot/a.bin", 1000, 1);
  write_file("shot/tex/b.bin", 3000, 2);
  const std::string locked = write_file("shot/locked.bin", 500, 3);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::string pipe = (dir_ / "shot" / "render.pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string sock_path = (dir_ / "shot" / "tex" / "daemon.sock").string();
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string root = (dir_ / "shot").string();
  json entries = json::array();
  for (const auto& f : transfer_commands::upload::enumerate_dir_files(root, [](std::uint64_t, bool) {}))
    entries.push_back(json{{"path", f.path},
                           {"rel", "shot/" + std::filesystem::relative(f.path, root).generic_string()},
                           {"size", f.size}});
  ASSERT_EQ(entries.size(), 5u) << "the walk lists what the folder holds";

  auto progress = std::make_shared<CollectingChannel>();
  {
    WithoutReadOverride as_a_user;
    start(entries, progress);
  }
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  ::close(sock);
  json last = progress->last();
  EXPECT_EQ(last["outcome"], "complete");
  EXPECT_EQ(last["filesCompleted"], 2);
  EXPECT_EQ(last["totalFiles"], 5);
  EXPECT_EQ(last["skipped"], 3);
  EXPECT_EQ(last["bytesCompleted"], last["totalBytes"]) << "a complete run that left files out ends short";
  std::set<std::pair<std::string, std::string>> left;
  for (const auto& o : last["omittedKeys"]) left.insert({o["key"].get<std::string>(), o["reason"].get<std::string>()});
  EXPECT_EQ(left, (std::set<std::pair<std::string, std::string>>{{"u1001/shot/render.pipe", "not-regular"},
                                                                 {"u1001/shot/tex/daemon.sock", "not-regular"},
                                                                 {"u1001/shot/locked.bin", "permission-denied"}}));
  EXPECT_FALSE(object_exists("u1001/shot/locked.bin"));
  EXPECT_TRUE(object_exists("u1001/shot/a.bin"));
  EXPECT_TRUE(object_exists("u1001/shot/tex/b.bin"));
  EXPECT_FALSE(object_exists("u1001/shot/render.pipe"));
}

TEST_F(UploadCommands, ASpacePrefixWithParentSegmentsIsRefused) {
  farm().control_ok("PATCH", "/accounts/1001", {{"space_prefix", "u1001/../u2002/"}});
  std::string ok = write_file("ok.bin", 10);
  auto e = cmd_error_of([&] { start(json::array({entry(ok, "a.bin")})); });
  EXPECT_EQ(e.code, pmf::command::Code::uploads_key_not_scoped);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0);
}

TEST_F(UploadCommands, ACompletedRunKeepsTheManifestOfOtherRunsInTheSpace) {
  // An interrupted run of another folder of the same space: its never-
  // started file is known only from the manifest.
  ctx->resume_store.upsert_upload_roots({{"u1001/", "/elsewhere/x.bin", "other/x.bin", 7}});
  std::string a = write_file("a.bin", 100);
  auto progress = std::make_shared<CollectingChannel>();
  start(json::array({entry(a, "mine/a.bin")}), progress);
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  ASSERT_EQ(progress->last()["outcome"], "complete");
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots WHERE rel = 'other/x.bin'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots WHERE rel = 'mine/a.bin'"), 0);
}

TEST_F(UploadCommands, ANewPickReplacesAStaleManifestRowOfTheSameRel) {
  ctx->resume_store.upsert_upload_roots({{"u1001/", "/old/a.bin", "a.bin", 5}});
  // Within one call the first row of a pair wins.
  ctx->resume_store.upsert_upload_roots(
      {{"u1001/", "/new/a.bin", "a.bin", 9}, {"u1001/", "/newer/a.bin", "a.bin", 11}});
  auto rows = ctx->resume_store.select_upload_roots();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_path, "/new/a.bin");
  EXPECT_EQ(rows[0].size, 9);
}

// The key rule stays (the farm and other machines read the keys); the answer
// names each file whose name the cloud space holds otherwise, and only those:
// a name a download folder here takes as it is arrives as it is.
TEST_F(UploadCommands, TheAnswerNamesTheFilesThatArriveUnderAnotherName) {
  std::string a = write_file("a.png", 10, 1);
  std::string b = write_file("b.png", 10, 2);
  std::string c = write_file("c.png", 10, 3);
  std::string d = write_file("d.png", 10, 4);
  auto progress = std::make_shared<CollectingChannel>();
  json entries = json::array({entry(a, "shots/back\\slash.png"), entry(b, "shots/say \"hi\".png"),
                              entry(c, "shots/take:1.png"), entry(d, "shots/plain.png")});
  auto answer = transfer_commands::upload::start_upload_run(ctx, entries, std::nullopt, progress, nullptr);
  EXPECT_EQ(json::parse(answer["renamed"].dump()), json::parse(R"([
    {"rel": "shots/back\\slash.png", "arrives": "shots/back/slash.png"}])"));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_EQ(progress->last()["outcome"], "complete");
  EXPECT_TRUE(object_exists("u1001/shots/back/slash.png"));
  EXPECT_TRUE(object_exists("u1001/shots/say \"hi\".png"));
  EXPECT_TRUE(object_exists("u1001/shots/take:1.png"));
}

// A key naming a drive is accepted on upload and stored as it is; a
// download folder here takes it back as a folder of that name, so nothing
// is said of it.
TEST_F(UploadCommands, ADriveInTheRelIsUploadedAndComesBackUnderItsName) {
  std::string a = write_file("a.png", 10);
  auto progress = std::make_shared<CollectingChannel>();
  auto answer = transfer_commands::upload::start_upload_run(ctx, json::array({entry(a, "C:/a/b.png")}), std::nullopt,
                                                            progress, nullptr);
  EXPECT_FALSE(answer.contains("renamed"));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_EQ(progress->last()["outcome"], "complete");
  EXPECT_TRUE(object_exists("u1001/C:/a/b.png"));
  auto back = transport::download::safe_download_path(dir_.string(), "C:/a/b.png");
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(back));
  EXPECT_EQ(std::get<std::filesystem::path>(back), dir_ / "C:" / "a" / "b.png");
}

}  // namespace
