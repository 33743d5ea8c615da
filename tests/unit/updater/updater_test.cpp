// Update checks, minisign verification and the installation of a package,
// with a key pair of the test's own.
#include "updater/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "support/test_child.hpp"
#include "updater/minisign.hpp"
#include "util/error.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;

// Checks the updater's parts one by one without a server: signatures, update answers, installation
// from a zip and the relaunch. TestKey makes key and signature texts in minisign's format with
// libsodium, using b64 for their binary lines, and make_zip returns the bytes of a package it
// first writes to disk. The relaunch test starts UpdateRelaunchChild in a child process, which
// does its work only when the environment variable names a folder. Parent, child and relaunched
// script share that folder, and the script's answer comes back as a file in it.
std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL: 3 bytes give 5, of which 4 are text. Left in, the
  // NUL would end up inside the key and signature lines.
  out.resize(out.size() - 1);
  return out;
}

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Eight bytes, the same for every TestKey, so two keys differ in their key bytes but not in
  // their id.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestKey() {
    // sodium_init answers 1 when the library is already set up, as for the second key of a test,
    // so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The binary line holds 2 bytes of algorithm, 8 of id and 32 of key, 42 in all. The algorithm
  // here is "Ed" whichever form the signatures take.
  std::string public_text() const {
    return "untrusted comment: minisign public key test\n" +
           b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
  }
  // Makes the four-line signature text. With "ED" the key signs the 64-byte BLAKE2b hash of the
  // data, with any other alg the data itself; alg also goes into the text, so the signature always
  // matches the form it declares.
  std::string sign(const std::string& data, std::string alg = "ED",
                   std::string comment = "timestamp:1 file:pkg.zip") const {
    std::string msg = data;
    if (alg == "ED") {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), 64);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string s(reinterpret_cast<char*>(sig), 64);
    // The second signature covers the 64 raw signature bytes followed by the comment, without the
    // "trusted comment: " label, which ties the comment to this signature.
    std::string global_msg = s + comment;
    unsigned char g[64];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature from test key\n" + b64(alg + id + s) + "\ntrusted comment: " + comment + "\n" +
           b64(std::string(reinterpret_cast<char*>(g), 64)) + "\n";
  }
};

TEST(Minisign, OnlyAPrehashedSignatureOfTheConfiguredKeyPasses) {
  // Both keys carry the same id, so the "another key" case below can only be refused by the
  // signature check itself, not by comparing ids.
  TestKey key, other;
  const std::string data = "package bytes\n";
  auto pk = updater::parse_public_key(b64(key.public_text()));  // as the configuration holds it
  std::string good = key.sign(data);
  EXPECT_TRUE(updater::verify_minisign(data, good, pk));
  // The signature may come as plain text or with the whole text in base64 once more.
  EXPECT_TRUE(updater::verify_minisign(data, b64(good), pk));
  std::string forged_comment = good;
  // The data signature remains valid here; only the second signature, which covers the comment, no
  // longer fits.
  forged_comment.replace(forged_comment.find("file:pkg.zip"), 12, "file:xyz.zip");
  struct Case {
    const char* name;
    std::string data, sig;
  };
  // Each case must give false rather than throw, even for text that cannot be parsed. The "Ed"
  // case is a correct signature by the right key, refused for its form alone.
  const Case refused[] = {
      {"tampered data", data + "x", good},
      {"legacy unhashed form", data, key.sign(data, "Ed")},
      {"another key", data, other.sign(data)},
      {"trusted comment changed", data, forged_comment},
      {"garbage", data, "untrusted comment: x\n!!!\ntrusted comment: y\nzz\n"},
      {"empty", data, ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(updater::verify_minisign(c.data, c.sig, pk)) << c.name;
  // The release key of the configuration parses (it is a public key only).
  EXPECT_NO_THROW(updater::parse_public_key(config::updater_settings().pubkey));
  EXPECT_THROW(updater::parse_public_key("bm90IGEga2V5"), util::Error);
}

TEST(UpdateCheck, TheEndpointIsFilledAndOnlyNewerHttpsPackagesAreOffered) {
  auto settings = config::updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 1u);
  std::string url = updater::fill_endpoint(settings.endpoints[0], "0.1.50");
  EXPECT_TRUE(url.ends_with("/api/v2/updates/linux/x86_64?current_version=0.1.50")) << url;
  // Percent-encoded braces count as placeholders too: %7B%7Btarget%7D%7D becomes linux, just as
  // {{target}} would.
  EXPECT_EQ(updater::fill_endpoint("u/%7B%7Btarget%7D%7D/{{bundle_type}}", "1"), "u/linux/zip");

  EXPECT_FALSE(updater::parse_update_answer(204, "", "0.1.50"));
  auto u = updater::parse_update_answer(
      200, R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01","url":"https://x/p.zip","signature":"c2ln"})",
      "0.1.50");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, "0.2.0");
  EXPECT_EQ(u->url, "https://x/p.zip");
  // The url and signature may also stand under a platform key, here linux-x86_64, instead of at
  // the top level.
  auto p = updater::parse_update_answer(
      200, R"({"version":"0.1.51","platforms":{"linux-x86_64":{"url":"https://x/l.zip","signature":"c2ln"}}})",
      "0.1.50");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "https://x/l.zip");
  EXPECT_FALSE(
      updater::parse_update_answer(200, R"({"version":"0.1.50","url":"https://x","signature":"s"})", "0.1.50"));
  // A newer version with a plain http url is an error, not the empty answer that means no update.
  EXPECT_THROW(updater::parse_update_answer(200, R"({"version":"9.0.0","url":"http://x","signature":"s"})", "0.1.50"),
               util::Error);
  EXPECT_THROW(updater::parse_update_answer(500, "", "0.1.50"), util::Error);
  EXPECT_THROW(updater::parse_update_answer(200, "[]", "0.1.50"), util::Error);
  // Parts compare as numbers: 10 is above 9, although "0.10.0" sorts before "0.9.9" as text.
  EXPECT_TRUE(updater::is_newer_version("0.10.0", "0.9.9"));
  EXPECT_FALSE(updater::is_newer_version("0.1.50-rc1x", "0.1.50"));
}

// Writes the entries to a zip at where and returns the file's bytes. libzip reads the sources only
// in zip_close, so the file may be read back only after that call.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& where) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z);
  for (const auto& [name, data] : entries) {
    // The last argument of zip_source_buffer hands this buffer to libzip, which releases it with
    // free, hence malloc. The extra byte keeps an empty entry from asking for zero bytes.
    auto* buf = static_cast<char*>(malloc(data.size() + 1));
    memcpy(buf, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(z, buf, data.size(), 1);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    // Unix modes sit in the upper 16 bits of the attributes: 0100755 is a regular file with
    // rwxr-xr-x.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(where, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UpdateInstall, ThePackagesFilesReplaceTheInstalledOnes) {
  fs::path root = fs::temp_directory_path() / ("pmf-update-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "install" / "lib");
  std::ofstream(root / "install" / "pmf-desktop") << "old program";
  // The package does not contain this file, so its survival shows that the installation merges
  // into the folder instead of swapping it whole.
  std::ofstream(root / "install" / "lib" / "old.so") << "kept";
  std::string zip = make_zip({{"pmf-desktop", "new program"}, {"lib/new.so", "added"}}, root / "p.zip");
  updater::install_package(zip, root / "install");
  EXPECT_EQ(read(root / "install" / "pmf-desktop"), "new program");
  EXPECT_EQ(read(root / "install" / "lib" / "new.so"), "added");
  EXPECT_EQ(read(root / "install" / "lib" / "old.so"), "kept");
  // The old file was created without an execute bit, so the bit can only come from the
  // installation.
  EXPECT_TRUE((fs::status(root / "install" / "pmf-desktop").permissions() & fs::perms::owner_exec) != fs::perms::none);
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".update-"), std::string::npos);

  // An entry that leaves the folder refuses the whole package before anything changes.
  std::string evil = make_zip({{"pmf-desktop", "evil"}, {"../escape", "x"}}, root / "e.zip");
  EXPECT_THROW(updater::install_package(evil, root / "install"), util::Error);
  EXPECT_EQ(read(root / "install" / "pmf-desktop"), "new program");
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_THROW(updater::install_package("not a zip", root / "install"), util::Error);
  fs::remove_all(root);
}

// The relaunched program gets the standard streams and no other descriptor
// of the program it replaces, close-on-exec or not. The child below holds
// one without close-on-exec and relaunches into a script that looks for it.
constexpr const char* kRelaunchEnv = "PMF_TEST_RELAUNCH_DIR";
// A fixed number, because the script that looks for it is written before the child has opened
// anything.
constexpr int kHeldFd = 57;

TEST(UpdateRelaunch, TheNewProgramInheritsNoDescriptorButTheStandardOnes) {
  fs::path root = fs::temp_directory_path() / ("pmf-relaunch-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path script = root / "relaunched";
  // The answer goes to seen.tmp and is then renamed, so the loop below cannot find a seen that is
  // still empty.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ -e /proc/$$/fd/" << kHeldFd << " ]; then r=inherited; else r=closed; fi\n"
                        << "echo $r > '" << (root / "seen.tmp").string() << "'\n"
                        << "mv '" << (root / "seen.tmp").string() << "' '" << (root / "seen").string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const pid_t pid = spawn_test_child("UpdateRelaunchChild.*", kRelaunchEnv, root.string());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the relaunching child failed: " << status;
  // The relaunched program starts once its parent has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // waitpid covers only the child, not the program it relaunched, so the test polls for that
  // program's file.
  while (!fs::exists(root / "seen") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(root / "seen")) << "the relaunched program never ran";
  EXPECT_EQ(read(root / "seen"), "closed\n");
  fs::remove_all(root);
}

TEST(UpdateRelaunchChild, RelaunchesHoldingADescriptor) {
  const char* dir = std::getenv(kRelaunchEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child above";
  const int fd = ::open((fs::path(dir) / "held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, kHeldFd), kHeldFd);  // dup2 leaves close-on-exec off
  // The parent expects exit status 0 from this process, so the call has to end in a clean exit
  // once the relaunch is under way.
  updater::restart_into(fs::path(dir) / "relaunched");
}

}  // namespace
}  // namespace pmf::test
