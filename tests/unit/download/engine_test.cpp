// The engine against the farm emulator: every transport answer, resume,
// verification, and the guards against damaged, mixed or hostile answers.
#include <map>
#include <thread>

#include "command/cmd_error.hpp"
#include "command/code_text.hpp"
#include "download_fixture.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download::test {
namespace {

using Fx = DownloadFixture;

FileOutcome outcome_of(const RunSummary& s, const std::string& key) {
  for (const auto& [k, o] : s.results)
    if (k == key) return o;
  ADD_FAILURE() << "no result for " << key;
  return FileOutcome::failed;
}

TEST_F(Fx, FilesOfEveryChecksumKindLandVerified) {
  std::vector<DownloadEntry> manifest;
  std::map<std::string, std::string> bodies;
  const std::vector<std::pair<std::string, std::string>> kinds = {{"u1001/v/crc32.bin", "crc32"},
                                                                  {"u1001/v/crc64.bin", "crc64nvme"},
                                                                  {"u1001/v/none.bin", "none"},
                                                                  {"u1001/v/both.bin", "both"},
                                                                  {"u1001/v/composite.bin", "crc32"}};
  unsigned seed = 1;
  for (const auto& [key, kind] : kinds) {
    std::string body = random_bytes(700'001 + seed, seed);
    ++seed;
    auto s = this->seed(key, body);
    nlohmann::json q{{"key", key}, {"checksum", kind}};
    // A per-part value from a multipart writer can never match a whole-file CRC.
    if (key.ends_with("composite.bin")) q["checksum_value"] = "AAAAAA==-12";
    quirk(q);
    manifest.push_back(entry_of(key, s));
    bodies[key] = body;
  }
  auto summary = run(manifest);
  EXPECT_TRUE(summary.complete);
  for (const auto& [key, body] : bodies) {
    auto path = dest() / relative_key(key, "u1001/");
    EXPECT_EQ(read_all(path), body) << key;
    EXPECT_FALSE(std::filesystem::exists(part_path_for(path)));
    auto row = store_->select_download_file("job-1", key);
    ASSERT_TRUE(row);
    EXPECT_EQ(state::download_file_state_text(row->state), "done");
  }
  EXPECT_EQ(store_->select_download_file("job-1", "u1001/v/crc64.bin")->checksum_kind, "crc64nvme");
  EXPECT_EQ(store_->select_download_file("job-1", "u1001/v/both.bin")->checksum_kind, "crc32");
  EXPECT_EQ(store_->select_download_file("job-1", "u1001/v/none.bin")->checksum_kind, "none");
  ASSERT_FALSE(events_.empty());
  EXPECT_TRUE(events_.back().finished);
  EXPECT_EQ(events_.back().outcome, UploadOutcome::complete);
}

// One row per answer of the storage: what the file ends as, and how many
// GETs it took.
TEST_F(Fx, TransportAnswersDecideTheFileOutcome) {
  struct Case {
    std::string name;
    nlohmann::json fault;  // s3 fault rule, or null
    nlohmann::json quirk;  // read quirk, or null
    FileOutcome want;
    std::size_t gets;  // 0: not checked
    std::string first_error;
  };
  const std::vector<Case> cases = {
      {"notfound", {{"status", 404}}, nullptr, FileOutcome::failed, 1, "transfers.refused"},
      {"unauth", {{"status", 401}}, nullptr, FileOutcome::failed, 1, "transfers.refused"},
      {"storm", {{"status", 503}}, nullptr, FileOutcome::unfinished, 8, "transfers.storage-busy"},
      {"broken", {{"status", 500}}, nullptr, FileOutcome::unfinished, 8, "transfers.storage-error"},
      {"throttled", {{"status", 429}, {"count", 2}}, nullptr, FileOutcome::done, 3, ""},
      // Busy, not refused: tried again, and told so once the tries are spent.
      {"throttled-always", {{"status", 429}}, nullptr, FileOutcome::unfinished, 8, "transfers.storage-busy"},
      {"conflict-always", {{"status", 409}}, nullptr, FileOutcome::unfinished, 8, "transfers.storage-busy"},
      {"refused-once", {{"status", 403}, {"count", 1}}, nullptr, FileOutcome::done, 2, ""},
      {"refused-twice", {{"status", 403}, {"count", 2}}, nullptr, FileOutcome::failed, 2, "transfers.refused"},
      {"redirect",
       {{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/x"}}}},
       nullptr,
       FileOutcome::unfinished,
       8,
       "transfers.storage-error"},
      {"cut-once", nullptr, {{"cut_after", 300'000}, {"count", 1}}, FileOutcome::done, 2, ""},
      {"cut-always", nullptr, {{"cut_after", 300'000}}, FileOutcome::unfinished, 8, "net.unreachable"},
      {"wrong-checksum",
       nullptr,
       {{"checksum", "crc32"}, {"checksum_value", "AAAAAA=="}},
       FileOutcome::failed,
       1,
       "downloads.integrity"},
      {"stall-once", nullptr, {{"stall_after", 200'000}, {"stall_ms", 4000}, {"count", 1}}, FileOutcome::done, 2, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/faults");
    farm_->control_ok("DELETE", "/requests");
    std::string key = "u1001/answers/" + c.name + ".bin";
    std::string body = random_bytes(600'000, 100 + n);
    auto s = seed(key, body);
    disturb(key, c.fault, c.quirk);
    auto ctx = make_run("job-answers-" + std::to_string(n++));
    auto summary = run_download({entry_of(key, s)}, *ctx);
    EXPECT_EQ(outcome_of(summary, key), c.want);
    if (c.gets) {
      EXPECT_EQ(s3_gets(c.name + ".bin"), c.gets);
    }
    EXPECT_EQ(pmf::command::log_code(ctx->first_error), c.first_error);
    auto path = dest() / relative_key(key, "u1001/");
    if (c.want == FileOutcome::done) {
      EXPECT_EQ(read_all(path), body);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    auto row = store_->select_download_file(ctx->job_id, key);
    ASSERT_TRUE(row);
    EXPECT_EQ(state::download_file_state_text(row->state), c.want == FileOutcome::done     ? "done"
                                                           : c.want == FileOutcome::failed ? "failed_permanent"
                                                                                           : "in_progress");
    if (c.name == "wrong-checksum") {
      EXPECT_FALSE(std::filesystem::exists(part_path_for(path)));
      EXPECT_EQ(row->bytes_done, 0);
    }
  }
}

// A chunked file whose whole-object checksum differs fails and its run says
// why, as a single stream's does.
TEST_F(Fx, ARangedFileWhoseChecksumDiffersFailsWithItsReason) {
  const std::string key = "u1001/answers/ranged-wrong-checksum.bin";
  auto s = seed(key, random_bytes(200'000, 77));
  disturb(key, nullptr, {{"checksum", "crc32"}, {"checksum_value", "AAAAAA=="}});
  auto ctx = make_run("job-ranged-wrong-checksum");
  auto summary = run_download({entry_of(key, s, true)}, *ctx);
  EXPECT_EQ(outcome_of(summary, key), FileOutcome::failed);
  EXPECT_EQ(pmf::command::log_code(ctx->first_error), "downloads.integrity");
  EXPECT_FALSE(std::filesystem::exists(dest() / relative_key(key, "u1001/")));
}

// Whole answers that lie about the object, with no checksum to catch them:
// none may finish its file, and the run says what was wrong (an answer that
// names another version is a changed object, not a line that failed); once
// the storage answers truly the same ledger finishes it with the right bytes.
TEST_F(Fx, LyingAnswersNeverFinishAFile) {
  struct Case {
    std::string name;
    bool ranged;
    std::string body;  // "short", "long" or "same-size" (of other bytes)
    std::string etag;  // "listed", "other" or "none"
    std::string reason;
  };
  std::vector<Case> cases;
  for (bool ranged : {false, true}) {
    cases.push_back({"short", ranged, "short", "listed", "downloads.incomplete"});
    // The emulator's server cuts a canned body to the asked range itself, so
    // a chunk cannot be answered long this way.
    if (!ranged) cases.push_back({"long", ranged, "long", "listed", "transfers.storage-error"});
    cases.push_back({"other-etag", ranged, "same-size", "other", "downloads.object-changed"});
    cases.push_back({"no-etag", ranged, "same-size", "none", "downloads.object-changed"});
  }
  int n = 0;
  for (const auto& c : cases) {
    std::string name = std::string(c.ranged ? "ranged-" : "single-") + c.name;
    SCOPED_TRACE(name);
    farm_->control_ok("DELETE", "/faults");
    std::string key = "u1001/lies/" + name + ".bin";
    std::string body = random_bytes(200'000, 300 + n);  // one chunk when ranged
    auto s = seed(key, body);
    quirk({{"key", key}, {"checksum", "none"}});
    std::string lie = c.body == "short"  ? std::string("short")
                      : c.body == "long" ? body + "tail"
                                         : std::string(body.size(), 'x');
    nlohmann::json headers = nlohmann::json::object();
    if (c.etag != "none") headers["ETag"] = c.etag == "listed" ? s["etag"].get<std::string>() : "\"0ther\"";
    if (c.ranged)
      headers["Content-Range"] = "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
    farm_->add_fault({{"server", "s3"},
                      {"method", "GET"},
                      {"path", "/pmf-emu-bucket/" + key},
                      {"status", c.ranged ? 206 : 200},
                      {"body", lie},
                      {"content_type", "application/octet-stream"},
                      {"headers", headers}});
    const std::string job = "job-lies-" + std::to_string(n++);
    auto final_path = dest() / relative_key(key, "u1001/");
    {
      auto ctx = make_run(job);
      auto summary = run_download({entry_of(key, s, c.ranged)}, *ctx);
      EXPECT_EQ(outcome_of(summary, key), FileOutcome::unfinished);
      EXPECT_EQ(pmf::command::log_code(ctx->first_error), c.reason);
      EXPECT_FALSE(std::filesystem::exists(final_path));
      auto row = store_->select_download_file(job, key);
      ASSERT_TRUE(row);
      EXPECT_EQ(state::download_file_state_text(row->state), "in_progress");
    }
    farm_->control_ok("DELETE", "/faults");
    auto ctx = make_run(job);
    auto summary = run_download({entry_of(key, s, c.ranged)}, *ctx);
    EXPECT_EQ(outcome_of(summary, key), FileOutcome::done);
    EXPECT_EQ(read_all(final_path), body);
    EXPECT_FALSE(std::filesystem::exists(part_path_for(final_path)));
  }
}

// A storage answer that stops moving is given up after the stall limit (a
// small one here; 30 s by default), fetched again and told in the progress,
// for one stream and for chunks alike. The stall lasts until released.
TEST_F(Fx, StalledTransfersAreRetriedAndToldInTheProgress) {
  EXPECT_EQ(new_download_signer(api_, *http_, pmf::platform::system_clock())->timeout, std::chrono::seconds(30));
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "single stream");
    std::string key = std::string("u1001/stall/") + (ranged ? "r.bin" : "s.bin");
    std::string body = random_bytes(600'000, ranged ? 7 : 8);
    auto s = seed(key, body);
    quirk({{"key", key}, {"stall_after", 1000}, {"stall_ms", 0}, {"count", 1}});
    {
      std::lock_guard lk(events_mu_);
      events_.clear();
    }
    auto ctx = make_run(std::string("job-stall-") + (ranged ? "r" : "s"));
    last_signer_->timeout = std::chrono::milliseconds(200);
    auto summary = run_download({entry_of(key, s, ranged)}, *ctx);
    farm_->control_ok("POST", "/release-hangs");
    EXPECT_EQ(outcome_of(summary, key), FileOutcome::done);
    EXPECT_EQ(read_all(dest() / relative_key(key, "u1001/")), body);
    std::lock_guard lk(events_mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_GE(events_.back().stalls, 1u);
  }
}

TEST_F(Fx, ResumedFilesAreFinishedAndStaleTailsCut) {
  std::string body = random_bytes(1'000'000, 9);
  const std::string key_full = "u1001/r/full.bin", key_long = "u1001/r/long.bin", key_zero = "u1001/r/zero.bin";
  auto s1 = seed(key_full, body), s2 = seed(key_long, body), s3 = seed(key_zero, body);
  auto ctx = make_run("job-r");
  // A run stopped between the last piece and the rename: every byte is on disk.
  left_in_progress("job-r", key_full, s1, body, static_cast<std::int64_t>(body.size()));
  // A .part longer than its checkpoint, its tail from an older attempt.
  left_in_progress("job-r", key_long, s2, body.substr(0, 400'000) + std::string(1'100'000, 'J'), 400'000);
  // A .part of bytes no checkpoint vouches for: fetched whole, none of them kept.
  left_in_progress("job-r", key_zero, s3, std::string(1'100'000, 'Z'), 0);
  auto summary = run_download({entry_of(key_full, s1), entry_of(key_long, s2), entry_of(key_zero, s3)}, *ctx);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(read_all(dest() / "r/full.bin"), body);
  EXPECT_EQ(read_all(dest() / "r/long.bin"), body);
  EXPECT_EQ(read_all(dest() / "r/zero.bin"), body);
  EXPECT_EQ(s3_gets("full.bin"), 0u);  // verified by HEAD only
  bool ranged_resume = false;
  for (const auto& r : farm_->requests("", "GET")) {
    if (!r["path"].get<std::string>().ends_with("long.bin")) continue;
    for (const auto& h : r["headers"])
      if (h[0] == "Range" && h[1] == "bytes=400000-") ranged_resume = true;
  }
  EXPECT_TRUE(ranged_resume);
}

// A partial file whose object was replaced before the resume starts over
// on the new version: never the old bytes finished with the new ones, for
// one stream and for chunks, with and without a checksum to catch a mix.
TEST_F(Fx, APartialFileOfAReplacedObjectStartsOver) {
  struct Case {
    bool ranged;
    std::string checksum;  // read quirk of both versions
    std::size_t new_size;
  };
  const std::vector<Case> cases = {
      {false, "none", 1'000'000}, {false, "none", 1'300'000}, {false, "auto", 1'000'000},
      {true, "none", 1'000'000},  {true, "none", 1'300'000},  {true, "auto", 1'000'000},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name =
        std::string(c.ranged ? "ranged-" : "single-") + c.checksum + "-" + std::to_string(c.new_size);
    SCOPED_TRACE(name);
    farm_->control_ok("DELETE", "/objects/read-quirks");
    const std::string key = "u1001/replaced/" + name + ".bin", job = "job-replaced-" + std::to_string(n);
    std::string old_body = random_bytes(1'000'000, 500 + n), new_body = random_bytes(c.new_size, 600 + n);
    ++n;
    auto old_seed = seed(key, old_body);
    // The first run ends with part of the old version on disk.
    quirk({{"key", key}, {"checksum", c.checksum}, {"cut_after", 300'000}});
    auto final_path = dest() / relative_key(key, "u1001/");
    {
      auto ctx = make_run(job);
      auto summary = run_download({entry_of(key, old_seed, c.ranged)}, *ctx);
      ASSERT_EQ(outcome_of(summary, key), FileOutcome::unfinished);
      ASSERT_GT(store_->select_download_file(job, key)->bytes_done, 0);
    }
    farm_->control_ok("DELETE", "/objects/read-quirks");
    auto new_seed = seed(key, new_body);
    ASSERT_NE(new_seed["etag"], old_seed["etag"]);
    quirk({{"key", key}, {"checksum", c.checksum}});
    auto ctx = make_run(job);
    auto summary = run_download({entry_of(key, new_seed, c.ranged)}, *ctx);
    EXPECT_EQ(outcome_of(summary, key), FileOutcome::done);
    EXPECT_TRUE(read_all(final_path) == new_body) << "the file is not the new version";
    auto row = store_->select_download_file(job, key);
    EXPECT_EQ(row->expected_etag, new_seed["etag"].get<std::string>());
    EXPECT_EQ(row->expected_size, static_cast<std::int64_t>(c.new_size));
  }
}

TEST_F(Fx, RangedDownloadsRefuseWrongAnswersAndMixedVersions) {
  std::string body = random_bytes(2'000'000, 21);
  const std::string ok_key = "u1001/g/ok.bin", whole_key = "u1001/g/whole.bin", swap_key = "u1001/g/swap.bin",
                    c64_key = "u1001/g/c64.bin";
  auto a = seed(ok_key, body), b = seed(whole_key, body), c = seed(swap_key, body), d = seed(c64_key, body);
  quirk({{"key", whole_key}, {"ignore_range", true}});
  quirk({{"key", swap_key}, {"replace_on_head", true}});
  quirk({{"key", c64_key}, {"checksum", "crc64nvme"}});
  auto summary = run({entry_of(ok_key, a, true), entry_of(whole_key, b, true), entry_of(swap_key, c, true),
                      entry_of(c64_key, d, true)});
  EXPECT_EQ(outcome_of(summary, ok_key), FileOutcome::done);
  EXPECT_EQ(outcome_of(summary, c64_key), FileOutcome::done);
  EXPECT_EQ(read_all(dest() / "g/ok.bin"), body);
  EXPECT_EQ(read_all(dest() / "g/c64.bin"), body);
  // A server that ignores ranges answers 200 with the whole object: no
  // chunk may write it, and nothing reaches the final name.
  EXPECT_EQ(outcome_of(summary, whole_key), FileOutcome::unfinished);
  EXPECT_FALSE(std::filesystem::exists(dest() / "g/whole.bin"));
  // Replaced between HEAD and the chunk GETs: never a mix of two versions.
  EXPECT_EQ(outcome_of(summary, swap_key), FileOutcome::unfinished);
  EXPECT_FALSE(std::filesystem::exists(dest() / "g/swap.bin"));
  auto id = store_->select_download_file("job-1", swap_key)->id.value();
  for (const auto& ch : store_->select_download_chunks(id))
    EXPECT_EQ(state::download_chunk_state_text(ch.state), "pending");
  auto ok_id = store_->select_download_file("job-1", ok_key)->id.value();
  EXPECT_EQ(store_->select_download_chunks(ok_id).size(), 8u);  // 2,000,000 / 256 KiB
}

// Ranged files and files of one GET go in lanes of their own, each as many
// at once as its tuning says: storage holds every GET, so each file in
// flight waits there with its requests.
TEST_F(Fx, RangedAndSingleFilesGoInLanesOfTheirOwn) {
  DownloadTuning t = fast_tuning();
  t.parallel = 2;
  t.single_stream_parallel = 5;
  std::vector<DownloadEntry> manifest;
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "u1001/lanes/big" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(400'000, 70 + i);  // two chunks of 256 KiB
    manifest.push_back(entry_of(key, seed(key, bodies[key]), true));
  }
  for (int i = 0; i < 8; ++i) {
    const std::string key = "u1001/lanes/small" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(1000, 80 + i);
    manifest.push_back(entry_of(key, seed(key, bodies[key])));
  }
  const int hold = farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/"}, {"hold", true}});
  auto held = [&] {
    std::map<std::string, std::size_t> gets;
    for (const auto& r : farm_->requests("", "GET"))
      if (r["server"] == "s3" && r["path"].get<std::string>().find("/lanes/") != std::string::npos)
        ++gets[std::filesystem::path(r["path"].get<std::string>()).filename().string()];
    return gets;
  };
  // Held GETs must not stall out and come again while they are counted.
  auto ctx = make_run("job-lanes", t);
  ctx->signer->timeout = std::chrono::seconds(60);
  RunSummary summary;
  std::thread runner([&] { summary = run_download(manifest, *ctx); });
  // Two ranged files with two chunk streams each, five small files.
  const std::size_t expected = 2 * 2 + 5;
  for (int i = 0; i < 1000; ++i) {
    std::size_t n = 0;
    for (const auto& [k, c] : held()) n += c;
    if (n >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t big_files = 0, big_gets = 0, small_gets = 0;
  for (const auto& [name, n] : held()) {
    if (name.starts_with("big")) {
      ++big_files;
      big_gets += n;
    } else {
      small_gets += n;
    }
  }
  farm_->control_ok("DELETE", "/faults/" + std::to_string(hold));
  farm_->control_ok("POST", "/release-hangs");
  runner.join();
  EXPECT_EQ(big_files, 2u);
  EXPECT_EQ(big_gets, 4u);
  EXPECT_EQ(small_gets, 5u);
  EXPECT_TRUE(summary.complete);
  for (const auto& [key, body] : bodies) EXPECT_EQ(read_all(dest() / key.substr(6)), body) << key;
}

TEST_F(Fx, KeysSharingALocalPathAreRefused) {
  auto a = seed("u1001/c/x", "11111"), b = seed("u1001/c/x.part", "22222"), c = seed("u1001/c/X", "33333"),
       d = seed("u1001/c\\y", "44444"), e = seed("u1001/c/y", "55555");
  auto summary = run({entry_of("u1001/c/x", a), entry_of("u1001/c/x.part", b), entry_of("u1001/c/X", c),
                      entry_of("u1001/c\\y", d), entry_of("u1001/c/y", e)});
  // Same sizes sort by key bytes: "X" < "x" < "x.part"; "c/y" < "c\y".
  EXPECT_EQ(outcome_of(summary, "u1001/c/X"), FileOutcome::done);
  EXPECT_EQ(outcome_of(summary, "u1001/c/x"), FileOutcome::failed);
  EXPECT_EQ(outcome_of(summary, "u1001/c/x.part"), FileOutcome::failed);
  EXPECT_EQ(outcome_of(summary, "u1001/c/y"), FileOutcome::done);
  EXPECT_EQ(outcome_of(summary, "u1001/c\\y"), FileOutcome::failed);
  EXPECT_EQ(read_all(dest() / "c/X"), "33333");
  EXPECT_EQ(read_all(dest() / "c/y"), "55555");
  EXPECT_EQ(state::download_file_state_text(store_->select_download_file("job-1", "u1001/c/x")->state),
            "failed_permanent");
}

TEST_F(Fx, DoneFilesThatLostBytesAreFetchedAgain) {
  std::string body = random_bytes(300'000, 33);
  const std::string k1 = "u1001/d/short.bin", k2 = "u1001/d/flip.bin", k3 = "u1001/d/gone.bin";
  auto s1 = seed(k1, body), s2 = seed(k2, body), s3 = seed(k3, body);
  auto m = std::vector<DownloadEntry>{entry_of(k1, s1), entry_of(k2, s2), entry_of(k3, s3)};
  ASSERT_TRUE(run(m, "job-d").complete);
  std::filesystem::resize_file(dest() / "d/short.bin", 1000);  // left short by a crash
  {
    std::fstream f(dest() / "d/flip.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(500);
    f.put(static_cast<char>(body[500] ^ 1));
  }
  std::filesystem::remove(dest() / "d/gone.bin");  // deleted by the user: stays gone
  farm_->control_ok("DELETE", "/requests");
  ASSERT_TRUE(run(m, "job-d").complete);
  EXPECT_EQ(read_all(dest() / "d/short.bin"), body);
  EXPECT_EQ(read_all(dest() / "d/flip.bin"), body);
  EXPECT_FALSE(std::filesystem::exists(dest() / "d/gone.bin"));
  EXPECT_EQ(s3_gets("gone.bin"), 0u);
}

TEST_F(Fx, StartRefusesFullVolumesAndBusyFolders) {
  std::string body = random_bytes(500, 5);
  auto s = seed("u1001/s/a.bin", body);
  set_free_space_probe([](const std::filesystem::path&) { return std::optional<std::uint64_t>(524); });
  try {
    start_job("job-s1", dest(), {entry_of("u1001/s/a.bin", s)});
    FAIL() << "started on a full volume";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::downloads_disk_full);
    EXPECT_EQ(e.message, "need ~525 bytes (with 5% headroom) but only 524 free on the target volume");
  }
  set_free_space_probe([](const std::filesystem::path&) { return std::optional<std::uint64_t>(525); });
  // Hold the folder: the first run's only GET hangs until released.
  quirk({{"key", "u1001/s/a.bin"}, {"stall_after", 100}, {"stall_ms", 0}});
  std::promise<RunSummary> ended;
  start_job("job-s1", dest(), {entry_of("u1001/s/a.bin", s)}, [&](const RunSummary& r) { ended.set_value(r); });
  for (const auto& folder : {dest(), dest() / "sub", dest() / "." / "x" / ".."}) {
    try {
      start_job("job-s2", folder, {entry_of("u1001/s/a.bin", s)});
      ADD_FAILURE() << "second run into " << folder;
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::downloads_already_running);
      EXPECT_NE(std::string(e.what()).find("is already being downloaded into by job-s1"), std::string::npos);
    }
  }
  // Cancel once the GET hangs in flight: it ends at once.
  for (int i = 0; i < 200 && s3_gets("s/a.bin") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  cancels_.lock()->at("job-s1").request_stop();
  farm_->control_ok("POST", "/release-hangs");
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(fut.get().complete);
  EXPECT_EQ(services_.dest_locks->lease_count(), 0u);
  EXPECT_TRUE(cancels_.lock()->empty());
  auto row = store_->select_download_file("job-s1", "u1001/s/a.bin");
  ASSERT_TRUE(row);
  EXPECT_EQ(state::download_file_state_text(row->state), "in_progress");
  EXPECT_EQ(row->last_error.value_or(""), "cancelled");
}

TEST_F(Fx, PauseHoldsAndResumeFinishes) {
  std::string body = random_bytes(3'000'000, 44);
  auto s = seed("u1001/p/a.bin", body);
  auto ctx = make_run("job-p");
  auto sw = std::make_shared<util::sync::Watch<bool>>(true);
  ctx->job_pause = sw;
  std::thread t([&] { run_download({entry_of("u1001/p/a.bin", s)}, *ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::uint64_t held = ctx->progress->bytes_done.load();
  EXPECT_EQ(held, 0u);
  auto t0 = std::chrono::steady_clock::now();
  sw->set(false);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(read_all(dest() / "p/a.bin"), body);
}

// A run held paused from its start, as a take-up of a paused row is: it
// reads its done files and a ranged file's done chunks back and counts the
// intact ones, even behind a file to fetch that its one slot takes first,
// yet asks storage for nothing before Resume.
TEST_F(Fx, APausedRunCountsWhatItsDiskHoldsAndFetchesNothing) {
  std::vector<DownloadEntry> m;
  std::uint64_t done_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "u1001/h/done" + std::to_string(i) + ".bin";
    const std::string body = random_bytes(1000 + i, 60 + i);
    m.push_back(entry_of(key, seed(key, body)));
    done_bytes += body.size();
  }
  ASSERT_TRUE(run(m, "job-h").complete);
  const std::string rest = random_bytes(200'000, 64);
  m.push_back(entry_of("u1001/h/rest.bin", seed("u1001/h/rest.bin", rest)));
  // Chunks 0 and 1 done and intact, 2 done without a CRC to check it by,
  // 3 never fetched: the ledger vouches for none of them.
  constexpr std::uint64_t kPiece = 256 * 1024;
  const std::string big = random_bytes(4 * kPiece, 65);
  m.push_back(entry_of("u1001/h/big.bin", seed("u1001/h/big.bin", big), true));
  DownloadTuning one_slot = fast_tuning();
  one_slot.single_stream_parallel = 1;
  auto ctx = make_run("job-h", one_slot, "u1001/", {done_bytes + rest.size() + big.size(), 5});
  std::ofstream(part_path_for(dest() / "h/big.bin"), std::ios::binary) << big;
  auto id = store_->insert_download_file(new_file_row(*ctx, m.back()));
  store_->update_download_file_state(id, state::DownloadFileState::in_progress);
  for (std::uint32_t i = 0; i < 4; ++i)
    store_->seed_download_chunk(id, {i, static_cast<std::int64_t>(i * kPiece), static_cast<std::int64_t>(kPiece),
                                     std::nullopt, state::DownloadChunkState::pending});
  for (std::uint32_t i : {0u, 1u}) store_->record_chunk_done(id, i, crc32_update(0, big.data() + i * kPiece, kPiece));
  store_->record_chunk_done(id, 2, std::nullopt);
  farm_->control_ok("DELETE", "/requests");

  auto sw = std::make_shared<util::sync::Watch<bool>>(true);
  ctx->job_pause = sw;
  RunSummary summary;
  std::thread t([&] { summary = run_download(m, *ctx); });
  const std::uint64_t on_disk = done_bytes + 2 * kPiece;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((ctx->progress->files_done.load() < 3 || ctx->progress->bytes_done.load() < on_disk) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ctx->progress->files_done.load(), 3u);
  EXPECT_EQ(ctx->progress->bytes_done.load(), on_disk);
  EXPECT_EQ(s3_gets(""), 0u);
  sw->set(false);
  t.join();
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(read_all(dest() / "h/rest.bin"), rest);
  EXPECT_TRUE(read_all(dest() / "h/big.bin") == big);
  EXPECT_EQ(s3_gets("/h/rest.bin"), 1u);
  EXPECT_EQ(s3_gets("/h/big.bin"), 2u);
  EXPECT_EQ(s3_gets(""), 3u) << "a done file was fetched again";
}

}  // namespace
}  // namespace pmf::transport::download::test
