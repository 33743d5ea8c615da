/*
 * Pins the application's built-in settings to exact values: the content security policy, the main
 * window, the identity, the updater block and the API address. Most tests take a fresh
 * app_config() and compare its fields, so a deliberate change of a setting has to be made here as
 * well. The policy is checked both as configured and after complete_csp has added hashes and
 * nonces. The updater key is decoded in two base64 layers down to its bytes, and the last test
 * checks what generate_app_config puts together from the embedded asset table.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "config/embedded_assets.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pmf::config;

// Binary mode keeps line endings as they are. A file that can't be opened reads as an empty
// string, which then fails the caller's comparison.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string base64_decode(const std::string& in) {
  std::string out(in.size(), '\0');
  // EVP_DecodeBlock writes 3 bytes for every 4 characters and counts padding as zero bytes, so the
  // '=' signs must be taken off the length afterwards. The 113-byte key text below is 152
  // characters long: 114 bytes are reported and one is padding.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Malformed input comes back as an empty string, which the size and content checks then reject.
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, because setenv
  // may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is unset again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after a later scope had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Borrowed, not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppConfig, ContentSecurityPolicyIsTheFourDirectiveLine) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost "
            "https://*." PMF_WEB_DOMAIN
            " https://*.s3-accelerate.amazonaws.com https://*.s3.ap-southeast-1.amazonaws.com; "
            "img-src 'self' data: asset: https://asset.localhost");
  const SecuritySettings s = app_config().security;
  EXPECT_EQ(s.csp, content_security_policy());
  EXPECT_FALSE(s.dev_csp);
  EXPECT_TRUE(s.csp_completion);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol_enabled);
}

TEST(AppConfig, CompletedPolicyCarriesEveryHashRecordInScriptSrc) {
  // The repeated hash is deliberate: records are written one for one, in order and without
  // merging, and the nonces follow them.
  const CspHash records[] = {{CspHashKind::script, "'sha256-AAA='"},
                             {CspHashKind::script, "'sha256-AAA='"},
                             {CspHashKind::script, "'sha256-BBB='"}};
  const std::vector<std::string> nonces = {"123", "456"};
  EXPECT_EQ(complete_csp(content_security_policy(), records, nonces),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-AAA=' 'sha256-BBB=' "
            "'nonce-123' 'nonce-456'; connect-src 'self' ipc: http://ipc.localhost https://*." PMF_WEB_DOMAIN
            " https://*.s3-accelerate.amazonaws.com https://*.s3.ap-southeast-1.amazonaws.com; "
            "img-src 'self' data: asset: https://asset.localhost");
  // With nothing to add the policy must come back unchanged.
  EXPECT_EQ(complete_csp(content_security_policy(), {}, {}), content_security_policy());
  // Without a script-src directive a new one is appended. It holds just the hashes; 'self' is not
  // carried over from default-src.
  EXPECT_EQ(complete_csp("default-src 'self'", records, {}),
            "default-src 'self'; script-src 'sha256-AAA=' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(AppConfig, MainWindowIsHiddenFramelessAndSized) {
  const AppConfig c = app_config();
  // Fatal, because the next line indexes the first window.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Plover Mantic");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_EQ(w.min_width, 880);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable && w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.transparent || w.fullscreen || w.maximized || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected);
  EXPECT_FALSE(w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.javascript_disabled ||
               w.use_https_scheme);
  EXPECT_TRUE(w.allow_link_preview && w.general_autofill);
  EXPECT_FALSE(w.theme || w.devtools || w.background_color || w.user_agent || w.parent);
}

TEST(AppConfig, IdentityAndBuildPaths) {
  const AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Plover Mantic");
  EXPECT_EQ(c.version, "0.1.50");
  EXPECT_EQ(c.identifier, "com.plovermanticfarm.desktop");
  EXPECT_FALSE(c.with_global_script_object);
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  const PackageIdentity p = package_identity();
  EXPECT_EQ(p.name, "Plover Mantic");
  EXPECT_EQ(p.version, "0.1.50");
  // The three numbers must agree with the version text, 0.1.50 giving 0, 1 and 50, so a version
  // change touches both.
  EXPECT_EQ(p.semver.major, 0u);
  EXPECT_EQ(p.semver.minor, 1u);
  EXPECT_EQ(p.semver.patch, 50u);
  EXPECT_EQ(p.authors, "Plover Mantic Farm");
  EXPECT_EQ(p.description, "Plover Mantic Farm desktop client (V2)");
  EXPECT_EQ(p.package_name, "pmf-desktop");
}

TEST(AppConfig, UpdaterSettingsJson) {
  const pmf::util::Json j = plugin_settings(app_config());
  ASSERT_EQ(j.size(), 1u);
  const pmf::util::Json& u = j.at("updater");
  // The double-brace placeholders have to stay literal in the settings; they are not filled in at
  // this point.
  EXPECT_EQ(u.at("endpoints"),
            pmf::util::Json::array({"https://" PMF_API_HOST_DEFAULT
                                    "/api/v2/updates/{{target}}/{{arch}}?current_version={{current_version}}"}));
  EXPECT_EQ(u.at("windows"), pmf::util::Json({{"installMode", "passive"}}));
  // Endpoints, windows and pubkey, and nothing else.
  EXPECT_EQ(u.size(), 3u);

  // The key: 152 base64 characters of the committed two-line minisign public key.
  const std::string pubkey = u.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string key_text = base64_decode(pubkey);
  EXPECT_EQ(key_text, read_file(fs::path(PMF_SOURCE_DIR) / "src/config/updater_pubkey.txt"));
  const auto nl = key_text.find('\n');
  // Fatal, because the substring arithmetic below needs a real position.
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = key_text.substr(0, nl);
  // The 2 accounts for the newline after the comment and the one at the end. With the first
  // newline at 55 in 113 bytes, this takes 56 characters, which decode to the 42 bytes checked
  // below.
  const std::string line = key_text.substr(nl + 1, key_text.size() - nl - 2);
  EXPECT_EQ(key_text.back(), '\n');
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_EQ(comment.rfind(prefix, 0), 0u);
  const std::string raw = base64_decode(line);
  ASSERT_EQ(raw.size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(raw.substr(0, 2), "Ed");
  char id[17];
  // The key id is bytes 2 to 9, stored low byte first and printed high byte first, hence raw[9 -
  // i]. Each pass writes two digits and a terminator that the next pass overwrites; the last
  // terminator lands in id[16].
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(raw[9 - i]));
  EXPECT_EQ(comment.substr(prefix.size()), std::string(id));
}

// Each block restores the variable before the next one sets it. A host from the environment
// replaces the default but keeps https and the path, and an empty value counts as unset.
TEST(AppConfig, ApiBaseFollowsTheLocalFarmHost) {
  {
    ScopedEnv env("PMF_API_HOST", nullptr);
    EXPECT_EQ(api_base(), "https://" PMF_API_HOST_DEFAULT "/api/v2");
  }
  {
    ScopedEnv env("PMF_API_HOST", "127.0.0.1:48123");
    EXPECT_EQ(api_base(), "https://127.0.0.1:48123/api/v2");
  }
  {
    ScopedEnv env("PMF_API_HOST", "");
    EXPECT_EQ(api_base(), "https://" PMF_API_HOST_DEFAULT "/api/v2");
  }
}

TEST(AppConfig, GeneratedContextHoldsTableIconAndIdentity) {
  const GeneratedContext ctx = generate_app_config(embedded_asset_table());
  EXPECT_EQ(ctx.config.identifier, "com.plovermanticfarm.desktop");
  EXPECT_EQ(ctx.package.package_name, "pmf-desktop");
  EXPECT_TRUE(ctx.assets.get("/index.html"));
  // Fatal, because the icon is dereferenced below.
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  EXPECT_FALSE(ctx.page_permissions);
}

}  // namespace
