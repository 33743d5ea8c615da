// Where a job's output lies and what of it is already here, against the
// farm emulator: the folder lookup's answers, chosen keys under each
// lookup outcome, the presence rule and the listing cap.
#include <gtest/gtest.h>

#include <mutex>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auto_download/download_keys.hpp"
#include "auto_download/output_dir.hpp"
#include "autodl_farm_fixture.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transport/download/prefix_download.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace dl = transport::download;
namespace rt = realtime::test;
using test::error_of;

// The two places where job 42's output may lie: under the name the farm gives, or under the job id
// when that name cannot be used.
const std::string kBase = "u1001/PloverManticOutput/shot_A/";
const std::string kById = "u1001/PloverManticOutput/42/";

// Tests change the copy in "fast", which lookup() and keys() pass along; the trigger's own tuning
// stays as it was.
class OutputLookup : public test::FarmFixture {
 protected:
  void SetUp() override {
    FarmFixture::SetUp();
    fast = *trigger->tuning;
  }
  // Only where a request hangs: a short limit elsewhere would make a slow
  // machine's answer look like a hang.
  void short_limits(bool on) {
    fast.lookup_limit = on ? std::chrono::milliseconds(300) : Tuning::production().lookup_limit;
    fast.listing_limit = on ? std::chrono::milliseconds(300) : Tuning::production().listing_limit;
  }
  // Hanging requests are released by clearing the faults before the base class tears down what may
  // still be waiting on them.
  void TearDown() override {
    rt::emu().control_ok("DELETE", "/faults");
    FarmFixture::TearDown();
  }
  // The client is pinned to the account signed in at this moment, and the storage session is
  // fetched through that same client. It needs the signed-in account, as the key is dereferenced
  // unchecked.
  OutputPrefix lookup() {
    auto key = api::current_account_key(*ctx->api);
    api::ApiClient pinned = api::pin_client_to_account(*ctx->api, *key);
    return fetch_output_folder_name(pinned, api::fetch_sts_session(pinned), 42, fast);
  }
  // Shortens the limits as well, so that a request that gets no answer costs the test 300 ms and
  // not the production limit.
  void hang(const std::string& server, const std::string& path) {
    short_limits(true);
    rt::emu().control_ok("POST", "/faults", {{"server", server}, {"method", "GET"}, {"path", path}, {"hang", true}});
  }
  // Returns only once no download is registered for cancelling any more, so the caller may then
  // change the files on disk without racing the run. If download_keys throws, the wait is skipped
  // and the error goes to the caller.
  transfer_commands::spaces::DownloadKeysSummary keys(const std::vector<std::string>& k) {
    auto s = download_keys(ctx, 42, std::string("shot_A.ma"), k, {}, fast);
    EXPECT_TRUE(rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); }));
    return s;
  }
  Tuning fast;
};

// The farm's name is taken when objects lie under it, and also when the listing that should
// confirm this gets no answer. Other replies fall back to the id. The outcome tells apart a farm
// that answered without a usable name, one that refused and one that stayed silent, though the
// prefix is the same for these three.
TEST_F(OutputLookup, FolderLookupAnswersTable) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string prefix;
    FolderLookupOutcome outcome;
  } cases[] = {
      {"unknown job",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"not_found", true}});
       },
       kById, FolderLookupOutcome::failed},
      {"the farm hangs", [&] { hang("api", "/jobs/42/outputs"); }, kById, FolderLookupOutcome::unreachable},
      {"a name with objects",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
       },
       kBase, FolderLookupOutcome::answered},
      {"a name with nothing under it",
       [] {
         // Nothing is seeded under "empty", so the name is dropped for the id. The farm did
         // answer, and the outcome says so.
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "empty"}});
       },
       kById, FolderLookupOutcome::answered},
      {"data null",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"status", 200}, {"body", {{"data", nullptr}}}});
       },
       kById, FolderLookupOutcome::answered},
      {"no data",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"status", 200}, {"body", {{"ok", true}}}});
       },
       kById, FolderLookupOutcome::answered},
      {"another member",
       [] {
         // The value would lead to the seeded objects, but it sits under a member the lookup does
         // not read, so it counts as no name.
         rt::emu().control_ok("PUT", "/jobs/42/outputs",
                              {{"status", 200}, {"body", {{"data", {{"output_folder", "shot_A"}}}}}});
       },
       kById, FolderLookupOutcome::answered},
      {"the listing hangs",
       [&] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
         hang("s3", "/");
       },
       kBase, FolderLookupOutcome::answered},
  };
  // The one seeded object is what gives "shot_A" something to list. Nothing lies under the id's
  // prefix, which is answered regardless.
  seed(kBase + "f1.exr", "one");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one emulator, so faults, the stored reply and the limits are reset before
    // each. The limits must be reset before arrange(), because hang() shortens them again.
    rt::emu().control_ok("DELETE", "/faults");
    rt::emu().control_ok("PUT", "/jobs/42/outputs", rt::json::object());
    short_limits(false);
    c.arrange();
    OutputPrefix p = lookup();
    EXPECT_EQ(p.prefix, c.prefix);
    EXPECT_EQ(p.outcome, c.outcome);
  }
}

// The chosen key lies under "other", outside both possible prefixes. That it is foreign can be
// said only when the farm has answered; otherwise the error reports why the output folder is not
// known.
TEST_F(OutputLookup, KeyOutsideTheOutputSaysWhyUnderEachLookupOutcome) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"answered",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
       },
       "downloads.key-outside-output"},
      {"failed",
       [] {
         rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"not_found", true}});
       },
       "downloads.output-unresolved"},
      {"unreachable", [&] { hang("api", "/jobs/42/outputs"); }, "net.unreachable"},
  };
  seed(kBase + "f1.exr", "one");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::emu().control_ok("DELETE", "/faults");
    short_limits(false);
    c.arrange();
    EXPECT_EQ(pmf::command::code_text(error_of([&] { keys({"u1001/PloverManticOutput/other/f1.exr"}); }).code),
              std::string(c.code));
  }
  // Under the id's prefix the key is the job's own even when the farm could not say.
  hang("api", "/jobs/42/outputs");
  // The key gets past the ownership check and then fails for another reason: no object was seeded
  // under the id's prefix, so nothing is left to download.
  EXPECT_EQ(error_of([&] { keys({kById + "f1.exr"}); }).code, pmf::command::Code::downloads_empty_selection);
}

// Each case downloads an object of its own, alters the file or the object, and asks for the same
// key again. A file counts as here only as a regular file with the right size and an unchanged
// ETag.
TEST_F(OutputLookup, PresenceTable) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const fs::path folder = root / "42_shot_A";
  struct Case {
    const char* what;
    std::function<void(const std::string& key, const fs::path& file)> change;
    bool here;
  } cases[] = {
      {"untouched", [](auto&, auto&) {}, true},
      {"a byte short", [](auto&, const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }, false},
      {"a folder in its place",
       [](auto&, const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f);
       },
       false},
      {"gone", [](auto&, const fs::path& f) { fs::remove(f); }, false},
      // A link to a copy of the same bytes is not the downloaded file.
      {"a link in its place",
       [](auto&, const fs::path& f) {
         fs::copy_file(f, fs::path(f.string() + ".copy"));
         fs::remove(f);
         fs::create_symlink(fs::path(f.string() + ".copy"), f);
       },
       false},
      // Re-rendered with the same size: the ETag tells.
      {"another ETag", [&](const std::string& k, auto&) { seed(k, "FRAME"); }, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name per case (p1.exr, p2.exr and so on) keeps one case's leftovers out of the next.
    const std::string name = "p" + std::to_string(++i) + ".exr";
    seed(kBase + name, "frame");
    ASSERT_EQ(keys({kBase + name}).total_files, 1u);
    c.change(kBase + name, folder / name);
    auto again = keys({kBase + name});
    EXPECT_EQ(again.already_here, c.here ? 1u : 0u);
    EXPECT_EQ(again.total_files, c.here ? 0u : 1u);
    // A job id comes back only when there is something to fetch. For the untouched p1.exr the
    // summary reads 1 here, 0 to download and no id.
    EXPECT_EQ(again.job_id.has_value(), !c.here);
  }
  // Finished by another run into this folder (a page download): present.
  seed(kBase + "page.exr", "frame");
  {
    auto key = api::current_account_key(*ctx->api);
    api::ApiClient pinned = api::pin_client_to_account(*ctx->api, *key);
    // Runs the download engine directly under a "job-" id, as opposed to the "autodl-" ids, with
    // the job's own folder as its target.
    dl::download_prefix("job-5", kBase, folder, dl::DownloadTuning{}, pinned, api::fetch_sts_session(pinned),
                        transfer_commands::download::download_services(ctx, pinned), {});
    // Both conditions are needed: an empty cancel list alone does not show that the file has
    // arrived.
    ASSERT_TRUE(rt::wait_for([&] { return ctx->download_cancels.lock()->empty() && fs::exists(folder / "page.exr"); }));
  }
  EXPECT_EQ(keys({kBase + "page.exr"}).already_here, 1u);
  // The next start: due for re-check and not finished by that process.
  ctx = home.open(rt::emu().api_base());
  account::auth_login(*ctx, "demo", "demo-password", false);
  // The file has not changed since it counted as present. Only the context is new, and that is
  // enough for it to be downloaded again.
  auto fresh = keys({kBase + "page.exr"});
  EXPECT_EQ(fresh.already_here, 0u);
  EXPECT_EQ(fresh.total_files, 1u);
}

// Output objects whose names cannot be files here are not fetched and
// not silently dropped: named in the summary, failed in the run. A name
// only Windows refuses is a file here like any other.
TEST_F(OutputLookup, OutputNamesThatCannotBeLocalFilesAreReported) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  // 251 letters and ".exr" make 255 bytes, the usual limit for one file name. The ".part" added
  // while downloading would take it to 260.
  const std::string too_long = kBase + "f/" + std::string(251, 'n') + ".exr";
  // Joined to a local folder, this key would climb out of "f".
  seed(kBase + "f/../escape.exr", "escape");
  seed(kBase + "f/ok.exr", "fine");
  seed(kBase + "f/shot:01.exr", "stream");
  seed(too_long, "long");
  // Progress events may arrive on another thread, so "last" is read and written under this mutex.
  // The wait below takes it briefly on each check; holding it across the wait would block the
  // callback.
  std::mutex mu;
  std::optional<transport::ProgressEvent> last;
  auto s = download_keys(
      ctx, 42, std::string("shot_A.ma"), {kBase + "f/"},
      [&](const transport::ProgressEvent& e) {
        std::lock_guard lock(mu);
        last = e;
      },
      fast);
  const std::vector<std::string> unsafe{kBase + "f/../escape.exr", too_long};
  EXPECT_EQ(s.unsafe_names, unsafe);
  EXPECT_TRUE(s.missing.empty());
  // The summary counts the two files that can be fetched, ok.exr and shot:01.exr. The final event
  // counts four, with the two unsafe names as failures, which makes the run partial.
  EXPECT_EQ(s.total_files, 2u);
  ASSERT_TRUE(rt::wait_for([&] {
    std::lock_guard lock(mu);
    return last && last->finished;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(last->outcome, transport::UploadOutcome::partial);
  EXPECT_EQ(last->failed, 2u);
  EXPECT_EQ(last->total_files, 4u);
  EXPECT_EQ(last->failed_reason, std::optional<std::string>("downloads.unsafe-name"));
  EXPECT_TRUE(fs::exists(root / "42_shot_A" / "f" / "ok.exr"));
  EXPECT_TRUE(fs::exists(root / "42_shot_A" / "f" / "shot:01.exr"));
}

// Five folders of two objects meet a cap of five. d1 and d2 use up four, d3 gets one in before the
// cut, and d4 and d5 are not listed. So five files are downloaded, but only d1 and d2 are answered
// as paths, being the ones listed in full.
TEST_F(OutputLookup, ListingCutWhileTheThirdKeyIsListed) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  std::vector<std::string> chosen;
  for (int k = 1; k <= 5; ++k) {
    chosen.push_back(kBase + "d" + std::to_string(k) + "/");
    for (int f = 1; f <= 2; ++f) seed(chosen.back() + "f" + std::to_string(f) + ".exr", "x");
  }
  fast.listed_objects_cap = 5;
  auto s = keys(chosen);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.total_files, 5u);
  EXPECT_TRUE(s.missing.empty());  // the keys the cut kept from listing are not "missing"
  const fs::path folder = root / "42_shot_A";
  EXPECT_EQ(s.paths, (std::vector<std::string>{(folder / "d1").string(), (folder / "d2").string()}));
}

TEST_F(OutputLookup, RunningAutoDownloadOfTheJobRefusesAfterThePin) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  seed(kBase + "f1.exr", "one");
  seed(kBase + "f2.exr", "two");
  // The fault covers object requests under the output prefix. Listings go to another path and
  // still work, so the automatic run can start and then stay busy.
  rt::emu().control_ok(
      "POST", "/faults",
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + kBase}, {"hang", true}});
  ctx->realtime_store.set_autodl_opted_in(42, true);
  ASSERT_EQ(autodl_relist(*trigger, 42, true, std::nullopt, std::nullopt), PassOutcome::started);
  // Waits until the run is really fetching f2.exr. Asking earlier could find no running download
  // to collide with.
  ASSERT_TRUE(rt::wait_for([&] { return object_gets(kBase + "f2.exr") == 1; }));
  auto e = error_of([&] { download_keys(ctx, 42, std::string("shot_A.ma"), {kBase + "f2.exr"}, {}, fast); });
  EXPECT_EQ(e.code, pmf::command::Code::downloads_already_running);
  // The refusal leaves the job's folder name stored.
  EXPECT_EQ(ctx->realtime_store.select_autodl_folder_name(42), "42_shot_A");
}

}  // namespace
}  // namespace pmf::auto_download
