// The naming rules of job folders and output prefixes, and the folders the
// rules pick on disk.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/errors.hpp"
#include "auto_download/boot.hpp"
#include "auto_download/output_dir.hpp"
#include "auto_download/pass.hpp"
#include "autodl_fixture.hpp"
#include "platform/known_folders.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transport/download/safe_path.hpp"
#include "util/http/client.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;

using test::LocalContext;
using test::write_file;

// The name is the job id, then "_" and the cleaned last path component without its extension, with
// both slash kinds as separators. If cleaning leaves nothing, the id stands alone. Runs of white
// space, Unicode spaces included, become one space, while control characters become "_".
TEST(FolderNameFromScene, CleansTheSceneStem) {
  struct Case {
    std::int64_t job;
    std::optional<std::string> scene;
    // Trimming has to follow the cut to 40 characters. With 38 letters and " ._x" the stem has 42;
    // the cut leaves a trailing " .", which is then trimmed down to the 38 letters. Trimming first
    // would leave a name ending in a dot. The literals with control characters are split because a
    // hex escape would swallow a following "b" or "c" as one more digit.
    std::string want;
  } cases[] = {
      {42, std::nullopt, "42"},
      {42, "C:\\proj\\shot 01.max", "42_shot 01"},
      {42, "/a/b/my:file?.blend", "42_my_file"},
      {42, "a.tar.gz", "42_a.tar"},
      {42, "...", "42"},
      {42, "", "42"},
      {42, "   ", "42"},
      {42, "scenes/", "42"},
      {42, "shot.final.c4d", "42_shot.final"},
      {42, "archive.backup1", "42_archive.backup1"},
      {42, ".hidden", "42_hidden"},  // kept whole, then its leading dot trimmed
      {42, "take.", "42_take"},
      {42, std::string(60, 'a') + ".ma", "42_" + std::string(40, 'a')},
      {42, std::string(38, 'a') + " ._x.ma", "42_" + std::string(38, 'a')},
      {42, "a\tb\n\nc.ma", "42_a b c"},
      {42, "a\u3000\u00a0b.ma", "42_a b"},
      {42,
       "a\x01"
       "b\x7f"
       "c.ma",
       "42_a_b_c"},
      {-5, "x.ma", "-5_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_name_from_scene(c.job, c.scene), c.want) << c.scene.value_or("<none>");
}

// Trailing slashes of the workspace collapse to one, and the result ends in a slash, so that
// listing job 42 cannot match 420. Reserved Windows device names are matched whole: "console" and
// "COM10" merely begin like one and are kept. A leading space is allowed, a trailing one is not.
TEST(BuildOutputPrefix, UsesTheFarmNameOnlyWhenItIsUsable) {
  struct Case {
    std::string workspace;
    std::optional<std::string> name;
    std::string want;
  } cases[] = {
      {"users/7//", "Final Frames", "users/7/PloverManticOutput/Final Frames/"},
      {"users/7/", std::nullopt, "users/7/PloverManticOutput/42/"},
      {"users/7", " .lead", "users/7/PloverManticOutput/ .lead/"},
      {"users/7/", "console", "users/7/PloverManticOutput/console/"},
      {"users/7/", "COM10", "users/7/PloverManticOutput/COM10/"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_output_prefix(c.workspace, 42, c.name), c.want);
  // An unusable name is replaced by the job id and raises no error. Device names are refused in
  // either case and with an extension after them, and so is "COM" with a superscript one. A slash
  // would add a folder level to the prefix.
  for (std::string refused :
       {"aux", "Com1.exr", "con.txt", "Lpt1",  "out.", "out ", "a:b",   "x/y",       "   ", "a\\b",
        "q?",  "s*",       "p|",      "\"q\"", "<x>",  "t\tx", "d\x7f", "COM\u00b9", "",    "lpt0.x"})
    EXPECT_EQ(build_output_prefix("users/7/", 42, refused), "users/7/PloverManticOutput/42/") << refused;
  EXPECT_EQ(build_output_prefix("u/", -3, std::nullopt), "u/PloverManticOutput/-3/");
}

// Digits count as an id when they end the name or are followed by "_"; after "job-" nothing may
// follow them. Leading zeros are read over, so "0042_x" is job 42.
TEST(JobIdFromFolderName, ReadsTheLeadingId) {
  for (std::string ok : {"42", "42_Scene", "42_", "0042_x", "job-42"}) EXPECT_EQ(job_id_from_folder_name(ok), 42) << ok;
  // Zero, signs and numbers too large for 64 bits are refused. "-5_x" is what
  // folder_name_from_scene makes for job -5, so the two functions are inverse for positive ids
  // only.
  for (std::string no :
       {"job-42_Scene", "Job-42", "job-", "42x", "_42", "0_x", "+42", "x", "", "0", "99999999999999999999", "-5_x"})
    EXPECT_EQ(job_id_from_folder_name(no), std::nullopt) << no;
}

// The order is the order of preference: the given name first, then the bare id, then the "job-"
// form. count_local_outputs takes the first candidate with finished files, so a change here
// changes which folder it reports. A given name equal to one of the other forms is not repeated.
TEST(JobFolderCandidates, NamesEachFolderOnce) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(job_folder_candidates("/r", 42, "42_x"), (V{"/r/42_x", "/r/42", "/r/job-42"}));
  EXPECT_EQ(job_folder_candidates("/r", 42, "42"), (V{"/r/42", "/r/job-42"}));
  EXPECT_EQ(job_folder_candidates("/r", 42, "job-42"), (V{"/r/job-42", "/r/42"}));
}

// The suffix is added and does not replace the extension. Otherwise a.b.exr and a.b.png in one
// folder would share a single part file.
TEST(PartPathFor, AppendsToTheLastComponent) {
  EXPECT_EQ(transport::download::part_path_for("C:\\out\\42\\a.b.exr").string(), "C:\\out\\42\\a.b.exr.part");
  EXPECT_EQ(transport::download::part_path_for("/o/42/frame_0001.exr").string(), "/o/42/frame_0001.exr.part");
}

// The head is dropped only if text remains after it, so "123_" stays whole. The underscore is part
// of the match, which keeps job 123 from shortening "1234_x".
TEST(DisplayLabel, DropsTheJobIdHead) {
  EXPECT_EQ(autodl_display_label(123, "123_shot_A"), "shot_A");
  EXPECT_EQ(autodl_display_label(123, "123_"), "123_");
  EXPECT_EQ(autodl_display_label(123, "123"), "123");
  EXPECT_EQ(autodl_display_label(123, "1234_x"), "1234_x");
}

// "autodl-" is enough for its kind, whatever follows; the page forms are checked to the end.
// "job-" wants digits only, "fold-" exactly 16 lower-case hex digits, "out-" digits without a
// leading zero. The 19 digits of the long "out-" id would fit a signed 64-bit number and are still
// refused, so the limit there is on length.
TEST(ReverifyCandidates, KeepsTheKnownEngineIdForms) {
  struct Case {
    std::string id;
    CandidateKind kind;
  } cases[] = {
      {"autodl-42", CandidateKind::autodl},
      {"autodl-", CandidateKind::autodl},
      {"autodl-x1", CandidateKind::autodl},
      {"job-17", CandidateKind::page},
      {"job-12a", CandidateKind::none},
      {"job-", CandidateKind::none},
      {"fold-0123456789abcdef", CandidateKind::page},
      {"fold-0123456789ABCDEF", CandidateKind::none},
      {"fold-0123456789abcde", CandidateKind::none},
      {"out-123", CandidateKind::page},
      {"out-0123", CandidateKind::none},
      {"out-1234567890123456789", CandidateKind::none},
      {"keys-1", CandidateKind::none},
  };
  for (const auto& c : cases) EXPECT_EQ(reverify_candidate_kind(c.id), c.kind) << c.id;
  // Reading the number is stricter than sorting the id: "autodl-" and "autodl-x1" are of the
  // autodl kind and yet have no job. A plus sign is accepted here, unlike in
  // job_id_from_folder_name.
  EXPECT_EQ(autodl_farm_job_id("autodl-+7"), 7);
  EXPECT_EQ(autodl_farm_job_id("autodl-42"), 42);
  for (std::string no : {"autodl-", "autodl-x1", "autodl--7", "autodl-0", "autodl-99999999999999999999"})
    EXPECT_EQ(autodl_farm_job_id(no), std::nullopt) << no;
  // The second piece: a one-piece workspace prefix, as the farm gives it.
  EXPECT_TRUE(is_output_prefix("u1001/PloverManticOutput/42/"));
  // Empty pieces between slashes are skipped, so this has the same three pieces as the line
  // before. With "users/7" the output folder is the third piece, and the prefix is refused.
  EXPECT_TRUE(is_output_prefix("/u1001//PloverManticOutput/42"));
  EXPECT_FALSE(is_output_prefix("users/7/PloverManticOutput/42/"));
  EXPECT_FALSE(is_output_prefix("users/7/PloverManticOutput/"));
  EXPECT_FALSE(is_output_prefix("users/7/projects/42/"));
}

// The stored mode counts only with the new interface on and a choice made. Without a choice the
// new interface means everything from this machine. Off and unknown both give ticked, even over a
// stored choice, so an unknown state does not start the wider download.
TEST(EffectiveMode, FollowsTheInterfaceAndTheChoice) {
  using M = state::AutoDownloadMode;
  struct Case {
    std::uint8_t ui_v2;
    bool chosen;
    M stored, want;
  } cases[] = {
      {state::kUiV2Unknown, true, M::all_from_this_machine, M::ticked},
      {state::kUiV2Off, false, M::all_from_this_machine, M::ticked},
      {state::kUiV2On, false, M::ticked, M::all_from_this_machine},
      {state::kUiV2On, true, M::ticked, M::ticked},
      {state::kUiV2On, true, M::all_from_this_machine, M::all_from_this_machine},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_mode(c.ui_v2, c.chosen, c.stored), c.want);
}

// Unlike the pure naming rules above, these tests need the context's store and its temporary
// directory.
class DownloadRoot : public LocalContext {};

TEST_F(DownloadRoot, DefaultFolderIsStoredAndMade) {
  platform::KnownFolders k;
  k.downloads = (dir / "Downloads").string();
  k.documents = (dir / "Documents").string();
  // Nothing is stored yet, so the folder is built from the known ones. Downloads wins over
  // Documents, and the answer is enabled, stored and created on disk in one call.
  auto cfg = default_download_folder(ctx->realtime_store, k);
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.dest_folder, (dir / "Downloads" / "PloverMantic").string());
  EXPECT_TRUE(fs::is_directory(dir / "Downloads" / "PloverMantic"));
  auto stored = ctx->realtime_store.select_auto_download_config();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->dest_folder, cfg.dest_folder);

  // Only the profile is known: it is the base.
  platform::KnownFolders profile_only;
  profile_only.profile = (dir / "home").string();
  // Spaces alone count as no folder, so the default is worked out again. The disabled flag
  // survives that: picking a folder does not switch downloads on.
  ctx->realtime_store.set_auto_download_config(false, "   ");
  cfg = default_download_folder(ctx->realtime_store, profile_only);
  EXPECT_FALSE(cfg.enabled);
  EXPECT_EQ(cfg.dest_folder, (dir / "home" / "PloverMantic").string());

  // Blank and no known folder: nothing, and the blank stays stored.
  ctx->realtime_store.set_auto_download_config(true, "  ");
  cfg = default_download_folder(ctx->realtime_store, platform::KnownFolders{});
  EXPECT_EQ(cfg.dest_folder, std::nullopt);
  EXPECT_EQ(ctx->realtime_store.select_auto_download_config()->dest_folder, "  ");

  // A stored folder is answered as stored, spaces included, and not made.
  ctx->realtime_store.set_auto_download_config(true, " /nowhere/x ");
  cfg = default_download_folder(ctx->realtime_store, k);
  EXPECT_EQ(cfg.dest_folder, " /nowhere/x ");
}

// A stored pin is answered before the scene or the disk is looked at, so each case takes a job id
// of its own. Without a pin, a folder of that job with finished files is adopted under its present
// name, and otherwise the name is made from the scene.
TEST_F(DownloadRoot, PinnedNameIsKeptAndEarlierFoldersAdopted) {
  fs::path root = dir / "root";
  // A pin stands against another scene.
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 7, "hero.ma"), "7_hero");
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 7, "other.ma"), "7_hero");
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 8, std::nullopt), "8");

  // Folder "42" with only a download in progress is not adopted.
  write_file(root / "42" / "a.exr.part");
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 42, "shot.ma"), "42_shot");
  // With a finished file (four levels down) it is.
  write_file(root / "43" / "a" / "b" / "c" / "d" / "a.exr");
  // The pin becomes "43" and not "43_shot", so the job stays with the folder that already holds
  // its file.
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 43, "shot.ma"), "43");
  // Five levels down does not count.
  write_file(root / "44" / "a" / "b" / "c" / "d" / "e" / "a.exr");
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 44, "shot.ma"), "44_shot");
  // A "job-" folder of an earlier naming.
  write_file(root / "job-45" / "f.png");
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 45, "shot.ma"), "job-45");
  // A link is not followed.
  write_file(dir / "elsewhere" / "f.png");
  fs::create_directories(root / "46");
  fs::create_directory_symlink(dir / "elsewhere", root / "46" / "link");
  // The link is the only thing in folder 46, so it counts as empty and the scene's name is used.
  EXPECT_EQ(store_folder_name(ctx->realtime_store, root, 46, "shot.ma"), "46_shot");
}

TEST_F(DownloadRoot, FirstWriterWinsTheFirstPin) {
  // Two first calls racing with different names: both answer the one name
  // that stays stored.
  for (int round = 0; round < 20; ++round) {
    // A pinned job cannot be raced a second time, so every round takes a fresh id, 1000 to 1019.
    std::int64_t job = 1000 + round;
    std::promise<void> go;
    auto ready = go.get_future().share();
    // Both threads wait on one shared future, and set_value releases them together, which makes
    // the overlap likely. The captured locals outlive the threads because both results are
    // collected before the round ends.
    auto call = [&](std::string name) {
      ready.wait();
      return ctx->realtime_store.pin_autodl_folder_name(job, name);
    };
    // Without the async policy the call could be put off until get(), and the two would run one
    // after the other.
    auto a = std::async(std::launch::async, call, "a");
    auto b = std::async(std::launch::async, call, "b");
    go.set_value();
    std::string ra = a.get(), rb = b.get();
    EXPECT_EQ(ra, rb);
    // Equal answers are not enough; the store must hold that name too, or a later call would
    // answer another one.
    EXPECT_EQ(ctx->realtime_store.select_autodl_folder_name(job), ra);
  }
}

// The arguments are job, present time and the seconds that must have passed. A claim at 1000 bars
// 1019 (19 seconds) and allows 1020 (20 seconds). That also shows that a refused claim leaves the
// stored time alone: had 1019 been written, 1020 would be one second later and refused.
TEST_F(DownloadRoot, ClaimNeedsTheThreshold) {
  const auto& s = ctx->realtime_store;
  EXPECT_TRUE(s.claim_relist_slot(9, 1000, 20));  // no row yet
  EXPECT_FALSE(s.claim_relist_slot(9, 1019, 20));
  EXPECT_TRUE(s.claim_relist_slot(9, 1020, 20));
  // A clock set back: no claim until the stored time plus 20 passes.
  EXPECT_FALSE(s.claim_relist_slot(9, 1020 - 3600, 20));
  // The stamp overwrites without comparing, even backwards from 1020 to 500. A job without a row
  // answers nothing rather than zero.
  s.stamp_last_listed_at(9, 500);
  EXPECT_EQ(s.select_last_listed_at(9), 500);
  EXPECT_EQ(s.select_last_listed_at(10), std::nullopt);
  // The claim's row is not a tick.
  EXPECT_FALSE(s.select_autodl_opted_in(9));
  EXPECT_FALSE(s.select_autodl_opted_out(9));
}

}  // namespace
}  // namespace pmf::auto_download

namespace pmf::auto_download {
namespace {

namespace sp = transfer_commands::spaces;

// The search goes through nested exceptions. A command error keeps its own code at either depth, a
// transport failure becomes net.unreachable, and the rest, even a thrown int, becomes
// downloads.manifest-failed.
TEST(ManifestFailedError, KeepsTheCommandErrorOrNamesTheNetwork) {
  // Builds an exception with another one inside. throw_with_nested captures the exception being
  // handled, so it has to run within the inner catch; the outer catch turns the result into a
  // pointer that can be stored in the table.
  auto wrapped = [](auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(std::runtime_error("listing u1001/x/"));
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  struct Case {
    const char* what;
    std::exception_ptr failure;
    std::string code;
  } cases[] = {
      {"a command error", std::make_exception_ptr(command::CmdError(pmf::command::Code::aws_forbidden_prefix, "no")),
       "aws.forbidden-prefix"},
      {"a command error inside", wrapped(command::CmdError(pmf::command::Code::auth_no_token, "no")), "auth.no-token"},
      {"a transport failure inside",
       wrapped(util::http::TransportError(util::http::TransportError::Kind::connect, "refused")), "net.unreachable"},
      {"anything else", std::make_exception_ptr(std::runtime_error("bad XML")), "downloads.manifest-failed"},
      {"not an exception", std::make_exception_ptr(42), "downloads.manifest-failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pmf::command::code_text(sp::manifest_failed_error(c.failure).code), c.code) << c.what;
  // The message has to carry the inner cause. The outer text names only the prefix that was being
  // listed.
  EXPECT_NE(sp::manifest_failed_error(wrapped(std::runtime_error("bad XML"))).message.find("bad XML"),
            std::string::npos);
}

// A single chosen key gives its own last component; none or several give that of the fallback.
// Trailing slashes are skipped first, so "u1/out/shot/frames/" is labelled "frames" and "k//" is
// "k". An empty fallback gives an empty label.
TEST(KeyBasename, OneChosenKeyElseTheFallback) {
  struct Case {
    std::string fallback;
    std::vector<std::string> chosen;
    std::string label;
  } cases[] = {
      {"u1/out/42_shot/", {"u1/out/shot/frames/a.exr"}, "a.exr"},
      {"u1/out/42_shot/", {"u1/out/shot/frames/"}, "frames"},
      {"u1/out/42_shot/", {"u1/out/shot/a.exr", "u1/out/shot/b.exr"}, "42_shot"},
      {"u1/out/42_shot/", {}, "42_shot"},
      {"plain", {"k//"}, "k"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::key_basename(c.fallback, c.chosen), c.label) << c.fallback;
}

}  // namespace
}  // namespace pmf::auto_download
