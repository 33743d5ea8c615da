// The whole update path against the farm emulator over HTTPS on loopback:
// check, download verified with the emulator's own test key, install.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command/cmd_error.hpp"
#include "config/app_config.hpp"
#include "support/farm_emulator_process.hpp"
#include "unit/shell/shell_app.hpp"
#include "updater/updater.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;

// Drives the updater in two ways against an emulator process: first by calling check_update,
// download_verified and install_package directly, then through the commands the page calls. Each
// test starts its own emulator and puts its CA file into the environment before it builds the
// client or app that connects. Nothing is on offer until a POST to /updates names a version and
// files, so the empty check has to come before that call. The first test replaces the configured
// key with the emulator's and so reaches the installation; the second leaves the key alone and
// must end in a refusal.
TEST(UpdateFromFarm, ASignedPackageIsFoundVerifiedAndInstalled) {
  if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
  FarmEmulatorProcess farm;
  setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  util::http::Client client = util::http::build_shared_http_client();
  config::UpdaterSettings settings = config::updater_settings();
  // The placeholders stay in the setting, as check_update fills them in; the request looked up
  // below, /updates/linux/x86_64, shows the result.
  settings.endpoints = {farm.api_base() + "/updates/{{target}}/{{arch}}?current_version={{current_version}}"};
  settings.pubkey = farm.ready_line().at("updater_pubkey").get<std::string>();

  EXPECT_FALSE(updater::check_update(client, settings, "0.1.50"));  // nothing offered: 204
  farm.control_ok(
      "POST", "/updates",
      {{"version", "0.1.51"}, {"notes", "fixes"}, {"files", {{"pmf-desktop", "new program"}, {"share/readme", "r"}}}});
  EXPECT_FALSE(updater::check_update(client, settings, "0.1.51"));  // not newer
  auto offer = updater::check_update(client, settings, "0.1.50");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.1.51");
  EXPECT_EQ(offer->body, "fixes");
  auto asked = farm.requests("/updates/linux/x86_64", "GET");
  ASSERT_FALSE(asked.empty());

  // The release key never verifies the emulator's packages.
  config::UpdaterSettings release = settings;
  // Read from the configuration again, because settings.pubkey now holds the emulator's key.
  release.pubkey = config::updater_settings().pubkey;
  EXPECT_THROW(updater::download_verified(client, release, *offer), command::CmdError);
  // Nor does a signature of another package.
  auto swapped = *offer;
  // Url and version stay as offered and the public key's text takes the signature's place, so the
  // signature alone decides the refusal.
  swapped.signature = settings.pubkey;
  EXPECT_THROW(updater::download_verified(client, settings, swapped), command::CmdError);

  std::string package = updater::download_verified(client, settings, *offer);
  fs::path dir = fs::temp_directory_path() / ("pmf-farm-update-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the old file is complete before
  // the installation replaces it.
  std::ofstream(dir / "pmf-desktop") << "old program";
  updater::install_package(package, dir);
  std::ifstream in(dir / "pmf-desktop");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "new program");
  EXPECT_TRUE(fs::exists(dir / "share" / "readme"));
  fs::remove_all(dir);
  unsetenv("PMF_EXTRA_CA_FILE");
}

TEST(UpdateFromFarm, ThePageChecksButAPackageNotSignedWithTheReleaseKeyIsRefused) {
  if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
  FarmEmulatorProcess farm;
  setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  setenv("PMF_API_HOST", farm.api_host().c_str(), 1);
  DataHome home;
  ShellApp a;
  a.start();
  auto none = a.call("plugin:updater|check");
  ASSERT_TRUE(none && none->ok);
  // Having no update is a successful call with a null value, not an error.
  EXPECT_EQ(none->value, nullptr);
  farm.control_ok("POST", "/updates", {{"version", "9.0.0"}, {"files", {{"pmf-desktop", "x"}}}});
  auto offer = a.call("plugin:updater|check");
  ASSERT_TRUE(offer && offer->ok);
  EXPECT_EQ(offer->value["currentVersion"], "0.1.50");
  EXPECT_EQ(offer->value["version"], "9.0.0");
  EXPECT_FALSE(offer->value["date"].get<std::string>().empty());
  // The page has the package checked before it calls the update ready; a
  // refused signature is told as such, and nothing is left to install.
  for (const char* step : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
    auto refused = a.call(step);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    ASSERT_TRUE(refused->value.is_object()) << step << ": " << refused->value;
    EXPECT_EQ(refused->value["code"], "updates.signature-refused") << step;
  }
  // The two refused downloads must have left no package behind that this call could install.
  auto install = a.call("plugin:updater|install");
  ASSERT_TRUE(install);
  EXPECT_FALSE(install->ok);
  unsetenv("PMF_API_HOST");
  unsetenv("PMF_EXTRA_CA_FILE");
}

}  // namespace
}  // namespace pmf::test
