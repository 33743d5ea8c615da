// The pipeline end to end against the farm emulator, by road: the manifest
// fast path, the Maya ASCII scan, a package-only scene through the
// interpreters' stand-in, and the refusal without an interpreter. Each
// checks the answer, the objects, the jobs made, the body sent and the
// submission's history.
#include "submission/pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "../upload/cmd_fixture.hpp"
#include "platform/process_spawner.hpp"
#include "submission/control.hpp"
#include "submission/prepare.hpp"
#include "support/manual_clock.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/spaces_commands.hpp"
#include "transport/upload/shared_lease.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::submission;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string fake_binary() {
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/testing/fake_interpreters/fake-interpreter";
}

// Debian's blender on PATH, if there is one.
std::optional<std::string> real_blender() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / "blender";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

// Run by blender itself: a library with an object and an image only it
// uses, and a scene with a plain image, a sequence of three frames and the
// library's object linked in, every path saved relative to its blend file.
constexpr const char* kMakeBlendScenes = R"PY(
import os
import sys

import bpy

out = sys.argv[sys.argv.index("--") + 1]
for sub in ("tex", "seq", "lib"):
    os.makedirs(os.path.join(out, sub), exist_ok=True)


def png(path):
    img = bpy.data.images.new(os.path.basename(path), 4, 4)
    img.filepath_raw = path
    img.file_format = "PNG"
    img.save()
    bpy.data.images.remove(img)


def keep_image(path, source="FILE"):
    img = bpy.data.images.load(path)
    img.source = source
    img.use_fake_user = True


bpy.ops.wm.read_factory_settings(use_empty=True)
png(os.path.join(out, "lib", "lib_tex.png"))
keep_image(os.path.join(out, "lib", "lib_tex.png"))
obj = bpy.data.objects.new("LibObject", bpy.data.meshes.new("LibMesh"))
bpy.context.scene.collection.objects.link(obj)
bpy.ops.wm.save_as_mainfile(filepath=os.path.join(out, "lib", "lib.blend"), relative_remap=True)

bpy.ops.wm.read_factory_settings(use_empty=True)
png(os.path.join(out, "tex", "wall.png"))
for frame in (1, 2, 3):
    png(os.path.join(out, "seq", "frame.%04d.png" % frame))
keep_image(os.path.join(out, "tex", "wall.png"))
keep_image(os.path.join(out, "seq", "frame.0001.png"), "SEQUENCE")
with bpy.data.libraries.load(os.path.join(out, "lib", "lib.blend"), link=True) as (src, dst):
    dst.objects = ["LibObject"]
for o in dst.objects:
    bpy.context.scene.collection.objects.link(o)
bpy.ops.wm.save_as_mainfile(filepath=os.path.join(out, "shot.blend"), relative_remap=True)
)PY";

class Pipeline : public pmf::test::UploadCommands {
 protected:
  std::map<std::string, std::string> env;
  std::shared_ptr<SubmissionRegistry> registry =
      std::make_shared<SubmissionRegistry>(nullptr, [] { return std::optional<std::int64_t>(1001); });
  std::chrono::milliseconds interpreter_limit{std::chrono::seconds(20)};
  KeptRetryTiming retry{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  std::chrono::milliseconds answer_limit{std::chrono::seconds(5)};
  std::shared_ptr<AutopackagePipeline> pipeline() {
    PipelineOptions o;
    o.clock = clock;
    o.answer_limit = answer_limit;
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    o.limits.time_limit = interpreter_limit;
    o.retry = retry;
    return std::make_shared<AutopackagePipeline>(ctx, registry, o);
  }
  std::string put(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A Maya scene whose plug-in manifest lists only itself (in a folder of
  // its own, `bytes` long).
  std::string one_file_scene(const std::string& sid, const std::string& folder = "proj",
                             const std::string& bytes = "maya binary") {
    const std::string scene = put(folder + "/shot.mb", bytes);
    put(folder + "/shot_scene_info.json",
        json{{"submission_id", sid}, {"generated_at", "t1"}, {"software", "Maya2024"}}.dump());
    put(folder + "/shot_files.json",
        json{{"submission_id", sid},
             {"generated_at", "t1"},
             {"project_files", {{{"path_local", scene}, {"path_server", folder + "/shot.mb"}}}}}
            .dump());
    return scene;
  }
  std::optional<SubmissionStatus> record(const std::string& sid) const {
    for (const auto& s : registry->snapshot())
      if (s.submission_id == sid) return s;
    return std::nullopt;
  }
  bool submitted(const std::string& sid) const {
    auto r = record(sid);
    return r && r->state == SubmissionState::submitted && !ctx->render_store.inflight_get(sid);
  }
  // The farm away (its connections refused) until the guard goes.
  struct FarmAway {
    const pmf::test::FarmEmulatorProcess& farm;
    ~FarmAway() { farm.control_ok("POST", "/outage", {{"on", false}}); }
  };
  FarmAway farm_away() const {
    farm().control_ok("POST", "/outage", {{"on", true}});
    return FarmAway{farm()};
  }
  // Create requests per idempotency key, as the farm counts them.
  std::map<std::string, int> creates_per_key() const {
    std::map<std::string, int> out;
    const json keys = farm().control_ok("GET", "/render/keys")["keys"];
    for (const auto& k : keys) out[k["key"].get<std::string>()] = k["creates"].get<int>();
    return out;
  }
  std::size_t jobs_made() const {
    std::size_t n = 0;
    const json keys = farm().control_ok("GET", "/render/keys")["keys"];
    for (const auto& k : keys)
      if (k.value("state", "") == "created") ++n;
    return n;
  }
  json last_body(const std::string& route) const {
    auto r = farm().requests(route, "POST");
    return r.empty() ? json() : json::parse(r.back()["body"].get<std::string>());
  }
  std::vector<std::string> history(const std::string& sid) const {
    for (const auto& s : registry->snapshot())
      if (s.submission_id == sid) {
        std::vector<std::string> texts;
        for (const auto h : s.history) texts.emplace_back(submission_state_text(h));
        return texts;
      }
    return {};
  }
};

}  // namespace

TEST_F(Pipeline, ManifestFastPath) {
  const std::string scene = put("proj/shot.mb", "maya binary");
  const std::string tex = put("proj/tex/a.png", "pixels");
  put("proj/shot_scene_info.json", R"({"submission_id":"sid-fast","generated_at":"t1","software":"Maya2024"})");
  put("proj/shot_files.json", json{{"submission_id", "sid-fast"},
                                   {"generated_at", "t1"},
                                   {"project_files",
                                    {{{"path_local", scene}, {"path_server", "proj/shot.mb"}},
                                     {{"path_local", tex}, {"path_server", "proj/tex/a.png"}}}}}
                                  .dump());
  auto reply = pipeline()->plugin_submit(scene, std::nullopt, std::nullopt);
  ASSERT_EQ(reply.state, bridge::AnswerState::ok) << reply.text;
  EXPECT_NE(reply.text.find("submitted (sidecar manifest)"), std::string::npos);
  EXPECT_TRUE(object_exists("u1001/proj/shot.mb"));
  EXPECT_TRUE(object_exists("u1001/proj/tex/a.png"));
  EXPECT_EQ(jobs_made(), 1u);
  json body = last_body("/render/create/simple/maya");
  EXPECT_EQ(body["scene_path"], "u1001/proj/shot.mb");
  EXPECT_EQ(body["software_version"], "maya_2024");
  // The body's sidecar keys name stored objects.
  std::set<std::string> stored;
  const json signed_sidecars = farm().control_ok("GET", "/sidecars")["sidecars"];
  for (const auto& s : signed_sidecars)
    if (s["stored"].get<bool>()) stored.insert(s["key"].get<std::string>());
  for (auto k : {"s3_scene_info_path", "s3_analyze_path", "s3_file_list_path"})
    EXPECT_TRUE(stored.count(body[k].get<std::string>())) << k;
  EXPECT_EQ(history("sid-fast"), (std::vector<std::string>{"received", "uploading", "creating", "submitted"}));
  EXPECT_FALSE(ctx->render_store.inflight_get("sid-fast"));
}

// The farm answers 503 to the creates for a while: the plug-in hears the
// job was kept, and the running application sends it again on its own with
// the same key until the farm makes it, once.
TEST_F(Pipeline, AKeptJobIsSentAgainWhileTheAppRuns) {
  const std::string scene = one_file_scene("sid-kept");
  // Busy until the test lifts it: the retry's passes, however soon they
  // come, meet the farm busy until then.
  const int busy =
      farm().add_fault({{"path", "/render/create/simple/maya"}, {"status", 503}, {"json", {{"message", "busy"}}}});
  auto p = pipeline();
  auto reply = p->plugin_submit(scene, std::nullopt, std::nullopt);
  // Kept, not done: the farm was busy, and it goes on by itself.
  ASSERT_EQ(reply.state, bridge::AnswerState::kept) << reply.text;
  EXPECT_EQ(reply.text, kRetryNotice);
  EXPECT_EQ(reply.code, pmf::command::Code::api_busy);
  EXPECT_EQ(jobs_made(), 0u);
  const auto state = [&] {
    auto records = registry->snapshot();
    return records.empty() ? std::string() : std::string(submission_state_text(records[0].state));
  };
  const auto wait_for = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state() != wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return state();
  };
  // Between its passes the row reads as waiting to go again.
  EXPECT_EQ(wait_for("retrying"), "retrying");
  farm().control_ok("DELETE", "/faults/" + std::to_string(busy));
  EXPECT_EQ(wait_for("submitted"), "submitted");
  EXPECT_EQ(jobs_made(), 1u);
  std::set<std::string> keys;
  for (const auto& r : farm().requests("/render/create/simple/maya", "POST"))
    for (const auto& h : r["headers"])
      if (h[0] == "Idempotency-Key") keys.insert(h[1].get<std::string>());
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_GE(farm().requests("/render/create/simple/maya", "POST").size(), 2u);
  // The pass is counted once it has read the kept jobs back, after the row it made.
  EXPECT_TRUE(pmf::test::eventually([&] { return p->kept_retry_passes() >= 1u; }));
}

// Another client's upload holds the space's lease: the post is kept, not
// refused, its row says whose lease holds it and by when that lease lapses
// at the latest, and once the lease has lapsed the submission goes on by
// itself to exactly one job.
TEST_F(Pipeline, AnotherClientsLeaseIsWaitedForAndTheSubmissionGoesOnOnceItLapses) {
  auto stepped = std::make_shared<pmf::test::ManualClock>();
  clock = stepped;
  const std::string sid = "sid-locked";
  const std::string scene = one_file_scene(sid);
  farm().control_ok("POST", "/leases", {{"hold", {{"projectPrefix", "u1001/"}, {"leaseToken", "lease_elsewhere"}}}});
  auto p = pipeline();
  const PluginReply reply = p->plugin_submit(scene, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::kept) << reply.text;
  EXPECT_EQ(reply.text, kWaitingForLease);
  EXPECT_EQ(reply.code, pmf::command::Code::render_upload_locked);
  const auto kept = record(sid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, SubmissionState::retrying);
  EXPECT_EQ(kept->error_code, pmf::command::Code::render_upload_locked);
  EXPECT_EQ(kept->error_params, std::optional<json>(json{{"lapsesAt", stepped->unix_now() + 300}}));
  const auto row = ctx->render_store.inflight_get(sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_error, std::optional<std::string>(kWaitingForLease));
  EXPECT_EQ(jobs_made(), 0u);

  // The other client's lease lapses; the next pass finds the space free.
  // The first wait is jittered from nothing up, so that pass may already
  // have run: the clock moves until the job is made, asleep or not.
  farm().control_ok("POST", "/leases", {{"ttl_secs", 0}});
  EXPECT_TRUE(pmf::test::eventually(
      [&] {
        stepped->advance(std::chrono::seconds(1));
        return submitted(sid);
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(jobs_made(), 1u);
  EXPECT_EQ(farm().requests("/render/create/simple/maya", "POST").size(), 1u);
}

// Signing out while a submission uploads stops its bodies on the wire at
// once and gives the space's lease back; the submission is kept with what
// the farm holds of it (not the bytes the stop cut), and after the next
// sign-in it goes on by itself to exactly one job.
TEST_F(Pipeline, ASignOutStopsASubmissionsUploadAndItGoesOnAfterTheNextSignIn) {
  const std::string sid = "sid-signout";
  const std::string key = "u1001/so/shot.mb";
  const std::string scene = one_file_scene(sid, "so", std::string((16u << 20) + 1, 'x'));
  // A slow line: the short last part gets up, the others are on the wire,
  // far from their ends, when the sign-out comes.
  const auto pace = [&] { return farm().control_ok("GET", "/storage/put-rate"); };
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 256 << 10}});
  const auto stored = [&] {
    std::uint64_t bytes = 0;
    auto job = ctx->resume_store.select_upload_job(key);
    if (job && job->id)
      for (const auto& part : ctx->resume_store.select_upload_parts(*job->id)) bytes += part.size;
    return bytes;
  };
  auto p = pipeline();
  auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
  ASSERT_TRUE(pmf::test::eventually([&] { return stored() > 0 && pace()["reading"].get<int>() >= 1; }));

  account::auth_logout(*ctx);
  ASSERT_TRUE(pmf::test::eventually([&] { return pace()["reading"].get<int>() == 0; }));
  const auto read_at_stop = pace()["bytes_read"].get<std::uint64_t>();
  EXPECT_LT(read_at_stop, 8u << 20);
  const auto kept = record(sid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, SubmissionState::retrying);
  EXPECT_EQ(kept->error_code, pmf::command::Code::transfers_signed_out);
  EXPECT_EQ(kept->bytes_completed, stored());
  EXPECT_EQ(kept->total_bytes, (16u << 20) + 1);
  EXPECT_FALSE(farm().control_ok("GET", "/mpus")["leases"].contains("u1001/"));
  EXPECT_TRUE(ctx->render_store.inflight_get(sid));
  EXPECT_EQ(reply.get().state, bridge::AnswerState::kept);
  EXPECT_EQ(jobs_made(), 0u);
  // Not a byte of the stopped bodies reached the storage since.
  EXPECT_EQ(pace()["bytes_read"].get<std::uint64_t>(), read_at_stop);
  farm().control_ok("POST", "/storage/put-rate", json::object());

  account::auth_login(*ctx, "demo", "demo-password", false);
  EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
  EXPECT_EQ(jobs_made(), 1u);
}

// A page upload of the same space whose first create the farm holds without
// an answer: a submission's upload goes beside it, not behind it, and
// becomes its job while that create is still held.
TEST_F(Pipeline, ASubmissionGoesBesideAnUploadWhoseCreateTheFarmHolds) {
  answer_limit = std::chrono::seconds(60);
  const int create_held =
      farm().add_fault({{"method", "POST"}, {"path", "/uploads/mpu/create"}, {"hold", true}, {"count", 1}});
  start(json::array({entry(write_file("page/big.bin", (16u << 20) + 1), "page/big.bin")}));
  ASSERT_TRUE(pmf::test::eventually([&] { return fault_hits(create_held) == 1; }));
  const std::string sid = "sid-beside";
  const std::string scene = one_file_scene(sid, "beside", std::string((16u << 20) + 1, 'y'));
  auto p = pipeline();
  auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
  const bool answered = reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the submission waited behind the held create";
  if (answered) {
    EXPECT_EQ(reply.get().state, bridge::AnswerState::ok);
    EXPECT_TRUE(submitted(sid));
  }
  EXPECT_EQ(fault_hits(create_held), 1);
  EXPECT_EQ(jobs_made(), answered ? 1u : 0u);
  release_storage(create_held);
}

TEST_F(Pipeline, RoadsWithoutAManifest) {
  const std::string tex = put("ma/tex/wall.png", "pixels");
  const std::string ma =
      put("ma/shot.ma", "//Maya ASCII 2024 scene\nsetAttr \".fileTextureName\" -type \"string\" \"" + tex + "\";\n");
  auto reply = pipeline()->plugin_submit(ma, std::nullopt, std::nullopt);
  ASSERT_EQ(reply.state, bridge::AnswerState::ok) << reply.text;
  EXPECT_TRUE(object_exists("u1001" + fs::canonical(ma).string()));
  EXPECT_TRUE(object_exists("u1001" + fs::canonical(tex).string()));
  EXPECT_EQ(jobs_made(), 1u);

  // A package-only program through the stand-in: nothing uploaded, no job.
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(fake_binary(), dir_ / "bin" / "blender");
  env["PMF_BLENDER_PATH"] = (dir_ / "bin" / "blender").string();
  const std::string img = put("bl/img.png", "p");
  const std::string blend = put("bl/shot.blend", "blend");
  put("bl/shot.blend.fake.json", json{{"lines", {json{{"path", img}, {"type", "image"}}.dump()}}}.dump());
  const auto puts_before = farm().requests("", "PUT").size();
  reply = pipeline()->plugin_submit(blend, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::ok);
  EXPECT_EQ(reply.text.rfind("packaged 2 files for blender — no submit from this path (", 0), 0u) << reply.text;
  EXPECT_EQ(jobs_made(), 1u);
  EXPECT_EQ(farm().requests("", "PUT").size(), puts_before);
  // The record, and so its transfer row, counts what was packaged.
  const auto records = registry->snapshot();
  auto packaged =
      std::find_if(records.begin(), records.end(), [](const auto& r) { return r.scene_name == "shot.blend"; });
  ASSERT_NE(packaged, records.end());
  EXPECT_EQ(packaged->state, SubmissionState::packaged);
  EXPECT_EQ(packaged->total_files, 2u);
  EXPECT_EQ(packaged->files_completed, 2u);
  EXPECT_EQ(packaged->total_bytes, 6u);

  // A binary Maya scene without manifest and without an interpreter.
  const std::string mb = put("mb/shot.mb", "x");
  reply = pipeline()->plugin_submit(mb, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::failed);
  EXPECT_EQ(reply.text, "Maya plugin manifest not found next to the scene (expected " +
                            (dir_ / "mb/shot_files.json").string() + ") — submit again from the PloverMantic plugin");
  // A relative scene path is refused before anything.
  reply = pipeline()->plugin_submit("relative/shot.ma", std::nullopt, std::nullopt);
  EXPECT_EQ(reply.text, kNotAbsoluteText);
}

// The top of the space marks the folders the submissions wrote into: the
// plug-in's own keys and a scene's local root alike, and none of the user's
// own folders, whatever their names (a root folder of this computer, one
// letter). Deeper down nothing is marked; a marked folder once deleted is
// the user's own when a folder of its name comes back.
TEST_F(Pipeline, TheSpaceMarksOnlyTheFoldersSubmissionsWroteInto) {
  ASSERT_EQ(pipeline()->plugin_submit(one_file_scene("sid-marks"), std::nullopt, std::nullopt).state,
            bridge::AnswerState::ok);
  const std::string tex = put("ma/tex/wall.png", "pixels");
  const std::string ma =
      put("ma/shot.ma", "//Maya ASCII 2024 scene\nsetAttr \".fileTextureName\" -type \"string\" \"" + tex + "\";\n");
  ASSERT_EQ(pipeline()->plugin_submit(ma, std::nullopt, std::nullopt).state, bridge::AnswerState::ok);
  const std::string local_root = std::next(fs::canonical(ma).begin())->string();  // "tmp" of /tmp/…
  for (const char* own : {"u1001/home/notes.txt", "u1001/X/a.txt", "u1001/media/a.txt", "u1001/shots/a.txt"})
    farm().control_ok("POST", "/objects", {{"key", own}, {"body", "mine"}});
  const auto marks = [&](std::optional<std::string> prefix) {
    std::map<std::string, bool> out;
    const auto listing = transfer_commands::spaces::spaces_list(*ctx, prefix, std::nullopt);
    for (const auto& e : listing["entries"]) out[e["name"].get<std::string>()] = e["is_scene_folder"].get<bool>();
    return out;
  };
  EXPECT_EQ(marks(std::nullopt), (std::map<std::string, bool>{{"proj", true},
                                                              {local_root, true},
                                                              {"home", false},
                                                              {"X", false},
                                                              {"media", false},
                                                              {"shots", false},
                                                              {"_plugin_sidecars", false}}));
  EXPECT_EQ(marks("u1001/proj/"), (std::map<std::string, bool>{{"shot.mb", false}}));

  EXPECT_EQ(transfer_commands::spaces::spaces_delete(*ctx, "u1001/proj/")["deleted"], 1);
  farm().control_ok("POST", "/objects", {{"key", "u1001/proj/mine.txt"}, {"body", "mine"}});
  EXPECT_FALSE(marks(std::nullopt).at("proj"));
}

// A Maya ASCII scene as Maya saves it: its file node's texture under the
// short name, which is uploaded; the same scene naming a texture that is
// not there is refused with the file named, and no job is made.
TEST_F(Pipeline, MayaAsciiSavedWithShortNames) {
  const auto saved = [](const std::string& texture) {
    return "//Maya ASCII 2024 scene\nrequires maya \"2024\";\ncreateNode camera -n \"cameraShape1\" -p \"camera1\";\n"
           "\tsetAttr \".imn\" -type \"string\" \"camera1\";\ncreateNode file -n \"file1\";\n"
           "\trename -uid \"4448A0F8-4F2B-5154-7DD0-14A238DCBD5E\";\n\tsetAttr \".ftn\" -type \"string\" \"" +
           texture + "\";\n\tsetAttr \".cs\" -type \"string\" \"sRGB\";\n";
  };
  const std::string tex = put("maya proj/sourceimages/brick wall.png", std::string(4096, 'p'));
  const std::string ma = put("maya proj/robot walk.ma", saved(tex));
  auto reply = pipeline()->plugin_submit(ma, std::nullopt, std::nullopt);
  ASSERT_EQ(reply.state, bridge::AnswerState::ok) << reply.text;
  EXPECT_TRUE(object_exists("u1001" + fs::canonical(ma).string()));
  EXPECT_TRUE(object_exists("u1001" + fs::canonical(tex).string()));
  EXPECT_EQ(jobs_made(), 1u);

  const std::string gone = (dir_ / "maya proj/sourceimages/gone wall.png").string();
  const std::string missing = put("maya missing/robot walk.ma", saved(gone));
  reply = pipeline()->plugin_submit(missing, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::failed);
  EXPECT_EQ(reply.text, "render.not-packaged: 1 missing asset: " + gone);
  EXPECT_EQ(jobs_made(), 1u);
  // The row the page words names the file as well.
  const auto records = registry->snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].error_code, pmf::command::Code::render_not_packaged);
  EXPECT_EQ(records[1].error_params, (json{{"count", 1}, {"detail", "missing-files"}, {"files", {gone}}}));
}

// A manifest naming a file that is gone, with nothing to fall back on: the
// refusal carries the missing files for the page to name.
TEST_F(Pipeline, AManifestsMissingFilesAreNamedOnTheRow) {
  const std::string scene = put("proj/shot.mb", "maya binary");
  const std::string gone = (dir_ / "proj/tex/gone.png").string();
  put("proj/shot_scene_info.json", R"({"submission_id":"sid-gone","generated_at":"t1","software":"Maya2024"})");
  put("proj/shot_files.json", json{{"submission_id", "sid-gone"},
                                   {"generated_at", "t1"},
                                   {"project_files",
                                    {{{"path_local", scene}, {"path_server", "proj/shot.mb"}},
                                     {{"path_local", gone}, {"path_server", "proj/tex/gone.png"}}}}}
                                  .dump());
  auto reply = pipeline()->plugin_submit(scene, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::failed);
  EXPECT_NE(reply.text.find(gone), std::string::npos) << reply.text;
  EXPECT_EQ(jobs_made(), 0u);
  const auto records = registry->snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, SubmissionState::failed);
  EXPECT_EQ(records[0].error_code, pmf::command::Code::render_not_packaged);
  EXPECT_EQ(records[0].error_params, (json{{"count", 1}, {"detail", "missing-files"}, {"files", {gone}}}));
}

// The enumerator's script under the real Blender: a scene that Blender
// itself made, with relative paths, a sequence and a linked library whose
// own image is found by walking it in turn. Five files: the scene, its
// image, the sequence's frame that Blender names, the library and its image.
TEST_F(Pipeline, RealBlenderListsWhatTheSceneUses) {
  const auto blender = real_blender();
  if (!blender) GTEST_SKIP() << "blender is not installed";
  const fs::path scenes = dir_ / "blend";
  fs::create_directories(scenes);
  const std::string maker = put("make_scenes.py", kMakeBlendScenes);
  platform::ChildRun make;
  make.argv = {*blender, "-b", "--factory-startup", "-noaudio", "-P", maker, "--", scenes.string()};
  make.time_limit = std::chrono::seconds(60);
  make.on_output = [](std::string_view) { return true; };
  const auto made = platform::run_child(make);
  ASSERT_EQ(made.exit_status, std::optional<int>(0)) << "blender could not make the scenes";
  ASSERT_TRUE(fs::exists(scenes / "shot.blend"));
  ASSERT_TRUE(fs::exists(scenes / "lib" / "lib.blend"));

  env["PMF_BLENDER_PATH"] = *blender;
  interpreter_limit = std::chrono::seconds(60);
  const auto puts_before = farm().requests("", "PUT").size();
  auto reply = pipeline()->plugin_submit((scenes / "shot.blend").string(), std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::ok) << reply.text;
  EXPECT_EQ(reply.text.rfind("packaged 5 files for blender — no submit from this path (", 0), 0u) << reply.text;
  EXPECT_EQ(jobs_made(), 0u);
  EXPECT_EQ(farm().requests("", "PUT").size(), puts_before);
}

// The farm is down when the plug-in posts: the plug-in and the page hear
// that the submission waits for the farm, in words, never the transport's
// text; the in-flight row stays; once the farm answers again the running
// application sends it by itself, once.
TEST_F(Pipeline, ASubmissionMadeWhileTheFarmIsDownGoesOnceItAnswers) {
  const std::string scene = one_file_scene("sid-away");
  const auto away = farm_away();
  auto p = pipeline();
  auto reply = p->plugin_submit(scene, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::kept);
  EXPECT_EQ(reply.text, kWaitingForFarm);
  EXPECT_EQ(reply.code, pmf::command::Code::net_unreachable);
  EXPECT_FALSE(reply.never_sent);
  auto records = registry->snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, SubmissionState::retrying);
  EXPECT_EQ(records[0].error_code, pmf::command::Code::net_unreachable);
  EXPECT_FALSE(records[0].error);
  auto row = ctx->render_store.inflight_get("sid-away");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_error, std::optional<std::string>(kWaitingForFarm));
  // The passes probe a farm that is not there, and wait.
  const auto passes = p->kept_retry_passes();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p->kept_retry_passes() < passes + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(registry->snapshot()[0].state, SubmissionState::retrying);

  farm().control_ok("POST", "/outage", {{"on", false}});
  const auto state = [&] { return std::string(submission_state_text(registry->snapshot()[0].state)); };
  // Settling marks the record before it closes the row.
  const auto settled = [&] { return state() == "submitted" && !ctx->render_store.inflight_get("sid-away"); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state(), "submitted");
  EXPECT_EQ(jobs_made(), 1u);
  EXPECT_EQ(farm().requests("/render/create/simple/maya", "POST").size(), 1u);
  EXPECT_FALSE(ctx->render_store.inflight_get("sid-away"));
  for (const auto& h : history("sid-away")) EXPECT_NE(h, "failed");
}

// The farm answers the profile read but cannot serve now (maintenance, a
// throttle, a gateway's page in front of it): the plug-in and the page hear
// that the job waits for the farm, in words, never the answer's text; the
// row stays; once the farm answers again the application sends it by
// itself, once, and never before the wait a throttle asked for. A refusal
// of the request itself stays a failure, with the code the page words.
TEST_F(Pipeline, AFarmThatCannotServeKeepsThePostUntilItServes) {
  struct Row {
    const char* name;
    json fault;
    std::chrono::seconds asked;  // the throttle's Retry-After
  };
  const Row rows[] = {
      {"maintenance", {{"status", 503}, {"json", {{"message", "maintenance"}}}}, {}},
      {"throttle",
       {{"status", 429}, {"json", {{"message", "slow down"}}}, {"retry_after", 20}},
       std::chrono::seconds(20)},
      {"gateway", {{"status", 502}, {"body", "<html>502 Bad Gateway</html>"}, {"content_type", "text/html"}}, {}},
  };
  retry = {std::chrono::milliseconds(1000), std::chrono::minutes(1), std::chrono::milliseconds(2000)};
  std::size_t jobs = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sid = std::string("sid-") + r.name;
    const std::string scene = one_file_scene(sid, r.name);
    auto stepped = std::make_shared<pmf::test::ManualClock>();
    clock = stepped;
    auto p = pipeline();
    json fault = r.fault;
    fault["path"] = "/auth/profile";
    fault["count"] = 1;
    farm().add_fault(fault);
    auto reply = p->plugin_submit(scene, std::nullopt, std::nullopt);
    // It answered, so it is there but busy: told apart from no connection.
    EXPECT_EQ(reply.state, bridge::AnswerState::kept);
    EXPECT_EQ(reply.text, kWaitingForFarm);
    EXPECT_EQ(reply.code, pmf::command::Code::api_busy);
    auto rec = record(sid);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, SubmissionState::retrying);
    EXPECT_EQ(rec->error_code, pmf::command::Code::api_busy);
    EXPECT_EQ(rec->note, std::optional<std::string>(kWaitingForFarm));
    EXPECT_FALSE(rec->error);
    auto row = ctx->render_store.inflight_get(sid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->last_error, std::optional<std::string>(kWaitingForFarm));

    if (r.asked.count() > 0) {
      const auto reads = farm().requests("/auth/profile", "GET").size();
      ASSERT_TRUE(stepped->wait_for_sleepers(1));
      stepped->advance(r.asked - std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(p->kept_retry_passes(), 0u);
      EXPECT_EQ(farm().requests("/auth/profile", "GET").size(), reads) << "the farm was asked before its Retry-After";
      stepped->advance(std::chrono::seconds(1));
    } else {
      // The first wait is jittered from nothing up: that pass may have run.
      ASSERT_TRUE(pmf::test::eventually(
          [&] { return submitted(sid) || stepped->wait_for_sleepers(1, std::chrono::seconds(0)); }));
      stepped->advance(retry.away_cap);
    }
    EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
    EXPECT_EQ(jobs_made(), ++jobs);
    const auto done = record(sid);
    for (const auto h : done->history) EXPECT_NE(h, SubmissionState::failed);
  }
  for (const auto& [key, creates] : creates_per_key()) EXPECT_EQ(creates, 1) << key;

  // The farm refuses the request itself: a failure, worded by its code.
  const std::string scene = one_file_scene("sid-refused", "refused");
  farm().add_fault(
      {{"path", "/auth/profile"}, {"status", 403}, {"json", {{"message", "auth.forbidden"}}}, {"count", 1}});
  auto reply = pipeline()->plugin_submit(scene, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.state, bridge::AnswerState::failed);
  EXPECT_EQ(reply.text, "profile: auth.forbidden: auth.forbidden");
  EXPECT_EQ(record("sid-refused")->state, SubmissionState::failed);
  EXPECT_EQ(record("sid-refused")->error_code, pmf::command::Code::auth_forbidden);
  EXPECT_FALSE(ctx->render_store.inflight_get("sid-refused"));
}

// A post cut in its upload by the farm going away (its PUT dropped, the
// retries refused) is kept for the farm, not failed, and goes on by itself
// once the farm is back, once.
TEST_F(Pipeline, APostCutInItsUploadIsKeptAndGoesOnByItself) {
  const std::string sid = "sid-cut";
  const std::string scene = one_file_scene(sid);
  hold_storage("u1001/");
  auto p = pipeline();
  auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
  farm().wait_for_requests("PUT", "/u1001/", 1);
  const auto away = farm_away();
  const PluginReply heard = reply.get();
  EXPECT_EQ(heard.state, bridge::AnswerState::kept);
  EXPECT_EQ(heard.text, kWaitingForFarm);
  EXPECT_EQ(heard.code, pmf::command::Code::net_unreachable);
  ASSERT_TRUE(ctx->render_store.inflight_get(sid));

  farm().control("DELETE", "/faults");
  farm().control_ok("POST", "/outage", {{"on", false}});
  EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
  EXPECT_EQ(jobs_made(), 1u);
  EXPECT_EQ(farm().requests("/render/create/simple/maya", "POST").size(), 1u);
}

// A submission paused while its plug-in waits for the answer, from its row
// or by the pause of every transfer (the tray's): the plug-in hears at once
// that it is paused and waits for the artist, its row says paused, and the
// Resume sends it on as one job.
TEST_F(Pipeline, APausedSubmissionsPlugInHearsItWaitsForTheResume) {
  struct Row {
    const char* name;
    std::function<void(const std::string& sid)> pause, resume;
  };
  const Row rows[] = {
      {"its row", [&](const std::string& sid) { pause_upload_or_submission(*ctx, *registry, sid); },
       [&](const std::string& sid) { resume_upload_or_submission(ctx, *registry, sid); }},
      {"every transfer", [&](const std::string&) { context::set_global_pause(*ctx, true); },
       [&](const std::string&) { context::set_global_pause(*ctx, false); }},
  };
  const auto pace = [&] { return farm().control_ok("GET", "/storage/put-rate"); };
  std::size_t jobs = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sid = "sid-paused-" + std::to_string(jobs);
    const std::string scene = one_file_scene(sid, sid, std::string(4u << 20, 'x'));
    farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 256 << 10}});
    auto p = pipeline();
    auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
    ASSERT_TRUE(pmf::test::eventually([&] { return pace()["reading"].get<int>() >= 1; }));
    r.pause(sid);
    // No exchange of a paused run is out: without its own answer the
    // plug-in would wait for the Resume.
    const bool answered = reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const PluginReply heard = answered ? reply.get() : PluginReply{};
    const auto held = record(sid);
    farm().control_ok("POST", "/storage/put-rate", json::object());
    r.resume(sid);
    EXPECT_TRUE(answered) << "the plug-in had no answer while its submission was paused";
    EXPECT_EQ(heard.state, bridge::AnswerState::paused);
    EXPECT_EQ(heard.code, pmf::command::Code::render_paused);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, SubmissionState::paused);
    EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
    EXPECT_EQ(jobs_made(), ++jobs);
  }
}

// A kept submission's row names after a restart what kept it, as its
// plug-in heard it: a farm that answered but could not serve is busy, not
// a connection to check.
TEST_F(Pipeline, AKeptRowNamesWhatKeptItAfterARestart) {
  struct Row {
    const char* name;
    bool outage;  // else the farm answers 503
    pmf::command::Code heard;
  };
  const Row rows[] = {{"busy", false, pmf::command::Code::api_busy},
                      {"away", true, pmf::command::Code::net_unreachable}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sid = std::string("sid-why-") + r.name;
    const std::string scene = one_file_scene(sid, r.name);
    if (r.outage)
      farm().control_ok("POST", "/outage", {{"on", true}});
    else
      farm().add_fault({{"path", "/auth/profile"}, {"status", 503}, {"json", {{"message", "maintenance"}}}});
    auto p = pipeline();
    const PluginReply heard = p->plugin_submit(scene, std::nullopt, std::nullopt);
    ASSERT_EQ(heard.state, bridge::AnswerState::kept) << heard.text;
    EXPECT_EQ(heard.code, r.heard);
    p.reset();

    registry = std::make_shared<SubmissionRegistry>(nullptr, [] { return std::optional<std::int64_t>(1001); });
    p = pipeline();
    ASSERT_EQ(p->list_kept_submissions(), 1u);
    const auto listed = record(sid);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->error_code, heard.code);
    p.reset();
    farm().control_ok("POST", "/outage", {{"on", false}});
    farm().control("DELETE", "/faults");
    ctx->render_store.inflight_finish(sid);
  }
}

// Storage answers the scene's upload 503 (busy) however often it is asked,
// while the farm answers: the submission is kept for a busy farm, not told
// as a connection to check.
TEST_F(Pipeline, AStorageBusyStormIsToldBusyNotAsNoConnection) {
  const std::string scene = one_file_scene("sid-busy");
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/"}, {"status", 503}});
  const PluginReply heard = pipeline()->plugin_submit(scene, std::nullopt, std::nullopt);
  EXPECT_EQ(heard.state, bridge::AnswerState::kept);
  EXPECT_EQ(heard.code, pmf::command::Code::api_busy);
  auto r = record("sid-busy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_code, pmf::command::Code::api_busy);
}

// Storage busy for 12 s: while the scene's upload waits for it, its row
// says that it waits for the cloud space, not for the farm; the scene
// becomes its job once storage takes it.
TEST_F(Pipeline, AStorageBusySpellIsToldOnTheRowAndEndsAsAJob) {
  const std::string scene = one_file_scene("sid-spell");
  const int busy = farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/"}, {"status", 503}});
  auto p = pipeline();
  auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
  const auto spell_end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  auto waits_for_storage = [&] {
    const auto rows = transfer_commands::ledger::transfers_list(*ctx, json::object());
    for (const auto& row : rows)
      if (row.value("kind", "") == "plugin" && row["live"].is_object() && row["live"].value("waiting", false) &&
          row["live"].value("waitingStorage", false))
        return true;
    return false;
  };
  EXPECT_TRUE(pmf::test::eventually(waits_for_storage, std::chrono::seconds(10)))
      << "the row never said it waits for the cloud space";
  std::this_thread::sleep_until(spell_end);
  farm().control("DELETE", "/faults/" + std::to_string(busy));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(pmf::test::eventually([&] { return submitted("sid-spell"); }, std::chrono::seconds(60)));
  EXPECT_EQ(jobs_made(), 1u);
}

// A kept submission whose attempt is refused for a while (another
// client's upload holds the space) is neither waiting for the farm nor
// queued: it goes on by itself all the same, and becomes its job once the
// space is free, without Resume.
TEST_F(Pipeline, AKeptSubmissionRefusedForAWhileGoesOnByItself) {
  const std::string sid = "sid-refused-while";
  const std::string scene = one_file_scene(sid);
  const auto away = farm_away();
  auto p = pipeline();
  ASSERT_EQ(p->plugin_submit(scene, std::nullopt, std::nullopt).text, kWaitingForFarm);
  farm().control_ok("POST", "/leases", {{"hold", {{"projectPrefix", "u1001/"}, {"leaseToken", "lease_elsewhere"}}}});
  farm().control_ok("POST", "/outage", {{"on", false}});
  const auto locked_out = [&] {
    auto row = ctx->render_store.inflight_get(sid);
    return row && row->last_error == std::optional<std::string>(kWaitingForLease);
  };
  ASSERT_TRUE(pmf::test::eventually(locked_out, std::chrono::seconds(30)));
  // The other holder's lease lapses.
  farm().control_ok("POST", "/leases", {{"ttl_secs", 0}});
  EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
  EXPECT_EQ(jobs_made(), 1u);
}

// Five submissions kept while the farm is away; it then comes and goes, so
// attempts are cut at whatever step they are, and then stays: five jobs,
// one create each, without Resume.
TEST_F(Pipeline, FiveKeptSubmissionsOutlastAFlappingFarm) {
  std::vector<std::string> sids;
  const auto away = farm_away();
  auto p = pipeline();
  for (int i = 0; i < 5; ++i) {
    sids.push_back("sid-flap-" + std::to_string(i));
    const std::string scene = one_file_scene(sids.back(), "flap" + std::to_string(i));
    ASSERT_EQ(p->plugin_submit(scene, std::nullopt, std::nullopt).text, kWaitingForFarm);
  }
  farm().flap(2, std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  const auto all = [&] { return std::all_of(sids.begin(), sids.end(), [&](const auto& s) { return submitted(s); }); };
  EXPECT_TRUE(pmf::test::eventually(all, std::chrono::seconds(120)));
  EXPECT_EQ(jobs_made(), 5u);
  const auto creates = creates_per_key();
  EXPECT_EQ(creates.size(), 5u);
  for (const auto& [key, n] : creates) EXPECT_EQ(n, 1) << key;
}

// The farm holds the space's lease under the token this application keeps
// for it (a lease it made, in a run that is gone), while the run's own cell
// holds another: the upload goes under the application's own lease, never
// locked out by it, with a single PUT (the completion) and with a
// multipart file (the create) alike.
TEST_F(Pipeline, ALeaseOfThisApplicationNeverLocksItsOwnUpload) {
  struct Row {
    const char* name;
    std::size_t bytes;
  };
  for (const Row& r : {Row{"single", 64}, Row{"multipart", (16u << 20) + 1}}) {
    SCOPED_TRACE(r.name);
    const std::string ours = std::string("lease_ours_") + r.name;
    farm().control_ok("POST", "/leases", {{"hold", {{"projectPrefix", "u1001/"}, {"leaseToken", ours}}}});
    ctx->resume_store.save_lease_token("u1001/", ours);
    // Another run of this process holds the project with a token the farm no longer honours.
    auto other = transport::upload::join_shared_lease(ctx->shared_leases, "u1001/", "");
    other->cell()->set("lease_lapsed");
    const std::string sid = std::string("sid-lease-") + r.name;
    auto reply =
        pipeline()->plugin_submit(one_file_scene(sid, r.name, std::string(r.bytes, 'x')), std::nullopt, std::nullopt);
    EXPECT_EQ(reply.state, bridge::AnswerState::ok) << reply.text;
    EXPECT_TRUE(submitted(sid));
  }
  EXPECT_EQ(jobs_made(), 2u);
}

// A farm that takes an exchange without answering: the plug-in hears within
// the answer limit that its job is kept (waiting for the farm, or sent and
// unconfirmed), and the submission goes on by itself, once, after the farm
// answers again.
TEST_F(Pipeline, AHangingFarmIsAnsweredForWithinTheLimit) {
  struct Row {
    const char* name;
    std::function<void()> hang;
    const char* heard;
  };
  const Row rows[] = {
      {"profile",
       [&] {
         farm().add_fault({{"path", "/auth/profile"}, {"hang", true}, {"count", 1}});
       },
       kWaitingForFarm},
      {"create",
       [&] {
         farm().control_ok("POST", "/render/answers", {{"mode", "hang"}, {"count", 1}});
       },
       kRetryNotice},
  };
  answer_limit = std::chrono::milliseconds(500);
  std::size_t jobs = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sid = std::string("sid-hang-") + r.name;
    const std::string scene = one_file_scene(sid, r.name);
    auto p = pipeline();
    r.hang();
    auto reply = std::async(std::launch::async, [&] { return p->plugin_submit(scene, std::nullopt, std::nullopt); });
    const bool in_time = reply.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    farm().control("DELETE", "/faults");
    farm().control_ok("POST", "/release-hangs");
    ASSERT_TRUE(in_time) << "the plug-in had no answer";
    const PluginReply heard = reply.get();
    // A farm slower than the limit is told apart from one that is away.
    EXPECT_EQ(heard.state, bridge::AnswerState::kept);
    EXPECT_EQ(heard.text, r.heard);
    EXPECT_EQ(heard.code, pmf::command::Code::net_slow);
    farm().control_ok("POST", "/render/answers", json::object());
    EXPECT_TRUE(pmf::test::eventually([&] { return submitted(sid); }, std::chrono::seconds(30)));
    EXPECT_EQ(jobs_made(), ++jobs);
  }
  for (const auto& [key, creates] : creates_per_key()) EXPECT_LE(creates, 2) << key;
}
