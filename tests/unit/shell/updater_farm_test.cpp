// The whole update path against the farm emulator over HTTPS on loopback:
// check, download verified with the emulator's own test key, install.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_config.hpp"
#include "support/farm_emulator_process.hpp"
#include "updater/updater.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;

// Takes one update through its stages against a local emulator: no offer, an offer for an older
// version, refused downloads, a verified download and the installation into a scratch folder. The
// CA file must be in the environment before the HTTP client is built, and the settings must carry
// the emulator's key before anything is downloaded.
TEST(UpdateFromFarm, ASignedPackageIsFoundVerifiedAndInstalled) {
  if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
  FarmEmulatorProcess farm;
  setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  http::Client client = http::build_shared_http_client();
  config::UpdaterSettings settings = config::updater_settings();
  settings.endpoints = {farm.api_base() + "/updates/{{target}}/{{arch}}?current_version={{current_version}}"};
  settings.pubkey = farm.ready_line().at("updater_pubkey").get<std::string>();

  EXPECT_FALSE(updater::check_update(client, settings, "0.1.50"));  // nothing offered: 204
  farm.control_ok("POST", "/updates", {{"version", "0.1.51"}, {"notes", "fixes"},
                                       {"files", {{"pmf-desktop", "new program"}, {"share/readme", "r"}}}});
  // The emulator now offers 0.1.51, so a program already at that version must get nothing, while
  // 0.1.50 gets the offer.
  EXPECT_FALSE(updater::check_update(client, settings, "0.1.51"));  // not newer
  auto offer = updater::check_update(client, settings, "0.1.50");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "0.1.51");
  EXPECT_EQ(offer->body, "fixes");
  // The logged path shows that the placeholders in the endpoint were filled in with the system and
  // architecture.
  auto asked = farm.requests("/updates/linux/x86_64", "GET");
  ASSERT_FALSE(asked.empty());

  // The release key never verifies the emulator's packages.
  config::UpdaterSettings release = settings;
  release.pubkey = config::updater_settings().pubkey;
  EXPECT_THROW(updater::download_verified(client, release, *offer), Error);
  // Nor does a signature of another package.
  auto swapped = *offer;
  // The public key stands where the signature belongs, so the package is unchanged and only its
  // signature is wrong.
  swapped.signature = settings.pubkey;
  EXPECT_THROW(updater::download_verified(client, settings, swapped), Error);

  std::string package = updater::download_verified(client, settings, *offer);
  fs::path dir = fs::temp_directory_path() / ("pmf-farm-update-" + std::to_string(getpid()));
  // A folder left by an earlier run with the same process id would spoil the check of the
  // installed files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "pmf-desktop") << "old program";
  updater::install_package(package, dir);
  std::ifstream in(dir / "pmf-desktop");
  std::stringstream ss;
  ss << in.rdbuf();
  // The old program was written first, so this proves replacement; the readme below proves that
  // new subfolders are made.
  EXPECT_EQ(ss.str(), "new program");
  EXPECT_TRUE(fs::exists(dir / "share" / "readme"));
  fs::remove_all(dir);
  unsetenv("PMF_EXTRA_CA_FILE");
}

}  // namespace
}  // namespace pmf::test
