// The registry check and the archive download against the farm emulator:
// schemes, the size cap with honest, absent and lying lengths, status
// answers, the registry's cache and texts, a version that must not become a
// path, and the private download folder.
#include "dcc/install/registry_download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command/cmd_error.hpp"
#include "dcc/detect/view.hpp"
#include "farm_fixture.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using namespace pmf::dcc::install;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCap = 209'715'200;

class RegistryDownload : public pmf::test::FarmInstallTest {
 protected:
  fs::path dest() const { return plugin_archive_path(box.host(), DccKind::blender, "1.0", "4.2"); }
  // Publishes a bundle served this way; answers its URL.
  std::string serve(json serve_opts, json entries = json::array({{{"name", "a.py"}, {"text", "print(1)"}}})) {
    return publish({{"registry", "blender"}, {"version", "1.0"}, {"entries", entries}, {"serve", serve_opts}})["url"];
  }
  // Blender 4.2 among the detected installations.
  void add_blender_row() {
    state::DccInstallationRow row;
    row.dcc = "blender";
    row.version = "4.2";
    row.install_path = box.dir("blender-4.2").string();
    row.raw_version = "4.2.1";
    row.is_supported = true;
    ctx->dcc_store.upsert_dcc_installation(row, 1, false);
  }
  // The download's refusal, or "" when it succeeded; `detail` is what the
  // page words.
  std::string download(const std::string& url, std::string* detail = nullptr) {
    try {
      plugin_download(url, dest());
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::dcc_download_failed);
      EXPECT_TRUE(e.params && e.params->contains("detail"));
      if (detail && e.params) *detail = e.params->value("detail", "");
      return e.message;
    }
    return "";
  }
  command::CmdError check_error(DccKind kind) {
    try {
      (void)plugin_registry_check(ctx->api.get(), kind);
    } catch (const command::CmdError& e) {
      return e;
    }
    ADD_FAILURE() << "the check succeeded";
    return command::CmdError(pmf::command::Code::internal, "");
  }
};

}  // namespace

TEST_F(RegistryDownload, OnlyHttpsIsFetched) {
  const std::string url = serve(json::object());
  const std::string upper = "HTTPS://" + url.substr(8), plain = "http://" + url.substr(8);
  EXPECT_EQ(download(upper), "plugin URL must be https: " + upper);
  EXPECT_EQ(download(plain), "plugin URL must be https: " + plain);
  EXPECT_EQ(requests_to("/plugins/bundles/blender-1.0.zip"), 0u);
  EXPECT_EQ(download(url), "");
  EXPECT_EQ(requests_to("/plugins/bundles/blender-1.0.zip"), 1u);
}

TEST_F(RegistryDownload, TheCapHoldsWhateverTheLengthSays) {
  struct Case {
    json length;
    std::uint64_t body;
    const char* refusal;  // null: accepted
    std::uint64_t written;
  };
  const Case cases[] = {
      {"honest", kCap, nullptr, kCap},
      {"honest", kCap + 1, "plugin payload 209715201 bytes exceeds the 209715200-byte cap", 0},
      {"absent", kCap + 1, "plugin payload exceeds the size cap", 0},
      {kCap + 1, 10, "plugin payload 209715201 bytes exceeds the 209715200-byte cap", 0},  // a length that lies up
      {100, kCap + 1, nullptr, 100},  // a length that lies down: what it announces is the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.dump() + " " + std::to_string(c.body));
    fs::remove(dest());
    const std::string url = serve({{"content_length", c.length}, {"body_size", c.body}});
    const std::string got = download(url);
    if (c.refusal) {
      EXPECT_EQ(got, c.refusal);
      EXPECT_FALSE(fs::exists(dest()));
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(fs::file_size(dest()), c.written);
    }
  }
}

TEST_F(RegistryDownload, StatusAnswers) {
  for (int status : {404, 503}) {
    const std::string url = serve({{"status", status}});
    const std::string reason = status == 404 ? "404 Not Found" : "503 Service Unavailable";
    const std::string kind = status == 404 ? "client error" : "server error";
    EXPECT_EQ(download(url), "GET " + url + ": HTTP status " + kind + " (" + reason + ") for url (" + url + ")");
  }
  // A redirect status without a place to go is no refusal: its body is the file.
  box.file(dest(), std::string(5000, 'o'));  // and a file already there is replaced
  const std::string url = serve({{"status", 302}}, json::array({{{"name", "r.py"}, {"text", "r"}}}));
  EXPECT_EQ(download(url), "");
  EXPECT_LT(fs::file_size(dest()), 5000u);
  EXPECT_EQ(pmf::test::DccSandbox::read(dest()).substr(0, 2), "PK");
  // A connection cut mid-body.
  EXPECT_EQ(download(serve({{"cut", true}, {"body_size", 100000}})).rfind("read body: ", 0), 0u);
}

TEST_F(RegistryDownload, TheArchiveGoesToAPrivateFolderAndNeverThroughALink) {
  const std::string url = serve(json::object());
  const fs::path dir = private_download_dir(box.host());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Links at the archive's name and at its partial name: replaced by the
  // archive, never written through; their target untouched.
  const fs::path victim = box.file("victim.txt", "keep");
  fs::create_symlink(victim, dest());
  fs::create_symlink(victim, dest().string() + ".part");
  EXPECT_EQ(download(url), "");
  EXPECT_EQ(pmf::test::DccSandbox::read(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest())));
  EXPECT_EQ(pmf::test::DccSandbox::read(dest()).substr(0, 2), "PK");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest().string() + ".part")));
  // The lower step still refuses a folder that is not private.
  const fs::path planted_dir = box.dir("planted");
  const fs::path in_link = box.path("linked");
  fs::create_directory_symlink(planted_dir, in_link);
  try {
    plugin_download(url, in_link / "a.zip");
    ADD_FAILURE() << "written through a link";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.message, "write " + (in_link / "a.zip").string() + ": " + in_link.string() +
                             " is a link, not the private download folder");
    EXPECT_EQ(e.params, (Json{{"detail", "write"}, {"path", in_link.string()}}));
  }
  EXPECT_TRUE(fs::is_empty(planted_dir));
}

// The download folder lies in the user's own data home, beside the database;
// when its name is taken anyway (a link, a file, another user's folder), the
// download goes to a fresh private folder beside it, and what was planted
// stays as it was.
TEST_F(RegistryDownload, ATakenDownloadFolderNameNeverStopsAnInstall) {
  const std::string url = serve(json::object());
  const fs::path usual = box.data_home / "PloverManticDesktop" / "plugin-downloads";
  EXPECT_EQ(private_download_dir(box.host()), usual);
  EXPECT_EQ(fs::status(usual).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path victim = box.dir("victim");
  const std::vector<std::function<void()>> plant = {
      [&] { fs::create_directory_symlink(victim, usual); },
      [&] { box.file(usual, "a file"); },
      [&] {
        fs::create_directory(usual);
        ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);  // another user's (the tests run as root)
      },
  };
  for (std::size_t i = 0; i < plant.size(); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(usual);
    pmf::test::DccSandbox other;  // a process of its own: no fresh folder made yet
    other.data_home = box.data_home;
    plant[i]();
    const fs::path archive = plugin_archive_path(other.host(), DccKind::blender, "1.0", "4.2");
    EXPECT_NE(archive.parent_path(), usual);
    EXPECT_EQ(archive.parent_path().parent_path(), usual.parent_path());
    plugin_download(url, archive);
    EXPECT_EQ(pmf::test::DccSandbox::read(archive).substr(0, 2), "PK");
    struct stat st {};
    ASSERT_EQ(::lstat(archive.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(victim));
    fs::remove(archive);
  }
}

// The start's sweep covers this data home's downloads only: a second
// process of the same user on another data home keeps its download in
// flight, and an archive left in this data home goes.
TEST_F(RegistryDownload, TheSweepLeavesAnotherDataHomesDownloadAlone) {
  pmf::test::DccSandbox second;
  const fs::path mine = plugin_archive_path(box.host(), DccKind::blender, "1.0", "4.2", "0badf00d");
  const fs::path theirs = plugin_archive_path(second.host(), DccKind::maya, "1.0", "2024", "1234abcd");
  box.file(mine, "left by a killed install");
  second.file(theirs.string() + ".part", "in flight");
  EXPECT_EQ(sweep_download_dir(box.host()), 1u);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(pmf::test::DccSandbox::read(theirs.string() + ".part"), "in flight");
}

TEST_F(RegistryDownload, TheRegistryIsAskedForC4dAndNamesCinema4d) {
  fake_registry_clock();
  farm().control_ok("PUT", "/fixtures/plugins",
                    {{"c4d", {{"latest_version", ""}, {"sha256", "ab"}, {"url", "https://x"}}}});
  auto e = check_error(DccKind::cinema4d);
  EXPECT_EQ(e.code, pmf::command::Code::dcc_not_published);
  EXPECT_EQ(e.message, "no plugin has been published for c4d yet — nothing to install");
  EXPECT_EQ(e.params, (Json{{"app", "Cinema 4D"}}));
  // Nothing published is kept like an answer: no second request within 600 s.
  advance_registry_clock(std::chrono::seconds(599));
  (void)check_error(DccKind::cinema4d);
  EXPECT_EQ(requests_to("/plugin/latest-version/c4d"), 1u);
  advance_registry_clock(std::chrono::seconds(1));
  (void)check_error(DccKind::cinema4d);
  EXPECT_EQ(requests_to("/plugin/latest-version/c4d"), 2u);

  farm().add_fault({{"path", "/plugin/latest-version/c4d"}, {"status", 503}, {"json", {{"message", "down"}}}});
  advance_registry_clock(std::chrono::seconds(600));
  e = check_error(DccKind::cinema4d);
  // The registry answered: a refusal, not a registry out of reach.
  EXPECT_EQ(e.code, pmf::command::Code::dcc_download_failed);
  EXPECT_EQ(e.message,
            "the plugin registry refused the lookup: dcc.download-failed: plugin registry returned HTTP 503 Service "
            "Unavailable for c4d");
  EXPECT_EQ(e.params, (Json{{"app", "Cinema 4D"}, {"detail", "registry-refused"}, {"stage", "registry"}}));
  // A registry that knows no plug-in of the name publishes none.
  farm().control_ok("DELETE", "/faults");
  farm().control_ok("PUT", "/fixtures/plugins", json::object());
  advance_registry_clock(std::chrono::seconds(600));
  EXPECT_EQ(check_error(DccKind::cinema4d).code, pmf::command::Code::dcc_not_published);
  // No answer at all: out of reach.
  farm().control_ok("POST", "/outage", {{"on", true}});
  advance_registry_clock(std::chrono::seconds(600));
  e = check_error(DccKind::cinema4d);
  farm().control_ok("POST", "/outage", {{"on", false}});
  EXPECT_EQ(e.message.rfind("could not reach the plugin registry: ", 0), 0u) << e.message;
  EXPECT_EQ(e.params, (Json{{"app", "Cinema 4D"}, {"detail", "registry"}, {"stage", "registry"}}));
}

TEST_F(RegistryDownload, AReleaseIsCachedAndItsChecksumLowered) {
  fake_registry_clock();
  farm().control_ok(
      "PUT", "/fixtures/plugins",
      {{"blender", {{"latest_version", " 1.2.3-rc_1+b "}, {"sha256", "ABCDEF"}, {"url", "https://h/p.zip"}}}});
  const auto rel = plugin_registry_check(ctx->api.get(), DccKind::blender);
  EXPECT_EQ(rel.version, "1.2.3-rc_1+b");
  EXPECT_EQ(rel.sha256, "abcdef");
  (void)plugin_registry_check(ctx->api.get(), DccKind::blender);
  EXPECT_EQ(requests_to("/plugin/latest-version/blender"), 1u);
}

TEST_F(RegistryDownload, AskedAfreshTheRegistryIsAskedAndItsAnswerKept) {
  fake_registry_clock();
  const auto offer = [&](const std::string& v) {
    farm().control_ok(
        "PUT", "/fixtures/plugins",
        {{"blender", {{"latest_version", v}, {"sha256", std::string(64, 'a')}, {"url", "https://h/p.zip"}}}});
  };
  add_blender_row();
  const auto newest = [&](bool afresh) {
    return detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, box.host(), ctx->dcc_store.list_dcc_installations(),
                              afresh)
        .at(0)
        .plugin.latest_version.value_or("none");
  };
  offer("1.2");
  EXPECT_EQ(plugin_registry_check(ctx->api.get(), DccKind::blender).version, "1.2");
  offer("1.3");
  EXPECT_EQ(plugin_registry_check(ctx->api.get(), DccKind::blender).version, "1.2");
  EXPECT_EQ(newest(false), "1.2");
  EXPECT_EQ(requests_to("/plugin/latest-version/blender"), 1u);
  EXPECT_EQ(plugin_registry_check(ctx->api.get(), DccKind::blender, true).version, "1.3");
  EXPECT_EQ(plugin_registry_check(ctx->api.get(), DccKind::blender).version, "1.3");  // the fresh answer is kept
  EXPECT_EQ(requests_to("/plugin/latest-version/blender"), 2u);
  offer("1.4");
  EXPECT_EQ(newest(false), "1.3");
  EXPECT_EQ(newest(true), "1.4");
  EXPECT_EQ(requests_to("/plugin/latest-version/blender"), 3u);
}

TEST_F(RegistryDownload, ANewDownloadReplacesTheArchiveAndNeverRewritesIt) {
  const std::string first = serve(json::object());
  ASSERT_EQ(download(first), "");
  const std::string first_bytes = pmf::test::DccSandbox::read(dest());
  // An install holds the first archive open while the same name is downloaded again.
  const int held = ::open(dest().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string second = serve(json::object(), json::array({{{"name", "b.py"}, {"text", "print(2)"}}}));
  ASSERT_EQ(download(second), "");
  std::string seen(first_bytes.size() + 16, '\0');
  const ssize_t n = ::pread(held, seen.data(), seen.size(), 0);
  ::close(held);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, first_bytes);
  EXPECT_NE(pmf::test::DccSandbox::read(dest()), first_bytes);
  EXPECT_EQ(pmf::test::folder_names(dest().parent_path()), std::vector<std::string>{dest().filename().string()});
  // A run key names an archive of that run alone.
  EXPECT_EQ(plugin_archive_path(box.host(), DccKind::blender, "1.0", "4.2", "0a1b2c3d").filename(),
            "pmf-plugin-blender-1.0-4.2-0a1b2c3d.zip");
}

TEST_F(RegistryDownload, AVersionThatIsNoPlainWordIsRefusedAndNotKept) {
  fake_registry_clock();
  const std::vector<std::string> refused = {
      "../../../x", "1.0\n+ PLATFORM:win64 Evil 1 ../..", ".", "..", "1 0", std::string(65, '1'), "1.0/2", "v\\1"};
  for (const auto& v : refused) {
    SCOPED_TRACE(v);
    farm().control_ok("DELETE", "/requests");
    farm().control_ok(
        "PUT", "/fixtures/plugins",
        {{"blender", {{"latest_version", v}, {"sha256", std::string(64, 'a')}, {"url", "https://h/p.zip"}}}});
    for (int i = 0; i < 2; ++i) {
      const auto e = check_error(DccKind::blender);
      EXPECT_EQ(e.message,
                "the plugin registry gave an answer that cannot be used: dcc.download-failed: plugin registry offered "
                "a release version that is not a plain version for blender");
      EXPECT_EQ(e.params, (Json{{"app", "Blender"}, {"detail", "registry-answer"}, {"stage", "registry"}}));
    }
    EXPECT_EQ(requests_to("/plugin/latest-version/blender"), 2u);  // refused, not cached
  }
  // The view says the registry could not be asked.
  add_blender_row();
  const auto views =
      detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, box.host(), ctx->dcc_store.list_dcc_installations());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].plugin.registry_unreachable);
  EXPECT_EQ(views[0].plugin.latest_version, std::nullopt);
}
