// The credential store backends and the token entries written on them.
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/keychain.hpp"
#include "support/run_folder.hpp"
#include "util/error.hpp"

namespace pmf::auth {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one test, made inside the run folder and removed when the variable leaves
// scope. The removal takes an error code so that a failure cannot throw out of the destructor.
struct TempDir {
  fs::path path;
  TempDir() { path = pmf::test::temp_folder("pmf-cred"); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The same contract on every backend.
void exercise(platform::CredentialStore& backend) {
  // The empty deleter lends the caller's backend to a store that wants shared ownership, so the
  // backend must outlive this function. It must also hold no tokens on entry, as the first read
  // expects none.
  KeychainStore store(std::shared_ptr<platform::CredentialStore>(&backend, [](auto*) {}));
  EXPECT_FALSE(store.read_access_token());
  EXPECT_NO_THROW(store.delete_access_token());  // nothing to delete is no failure
  store.write_access_token("a.b.c");
  store.write_refresh_token("refresh-ü");
  EXPECT_EQ(store.read_access_token(), "a.b.c");
  EXPECT_EQ(store.read_refresh_token(), "refresh-ü");
  store.write_access_token("second");  // replaces
  EXPECT_EQ(store.read_access_token(), "second");
  // UTF-16LE blob, no terminating zero.
  EXPECT_EQ(backend.read("session.com.plovermantic.desktop.auth"), std::string("s\0e\0c\0o\0n\0d\0", 12));
  // The second call finds both entries already gone and must give the same answer as the first.
  EXPECT_FALSE(delete_token_pair_blocking(store));
  EXPECT_FALSE(delete_token_pair_blocking(store));
  EXPECT_FALSE(store.read_access_token());
  EXPECT_FALSE(store.read_refresh_token());
}

TEST(CredentialStore, MemoryAndFileBackendsKeepTheContract) {
  auto mem = platform::make_memory_credential_store();
  exercise(*mem);
  TempDir d;
  auto file = platform::make_file_credential_store((d.path / "creds").string());
  exercise(*file);
  // The contract run ended by deleting its tokens, so one is written again to have a file whose
  // mode can be checked.
  KeychainStore store(file);
  store.write_access_token("x");
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "creds").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and its entries are
  // open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.path / "creds" / "session.com.plovermantic.desktop.auth.cred").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(d.path / "creds"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "temporary file left behind";
}

TEST(CredentialStore, TokenCapsAndUndecodableBlobs) {
  auto mem = platform::make_memory_credential_store();
  KeychainStore store(mem);
  // Over 2560 bytes: refused before the store is touched.
  try {
    store.write_access_token(std::string(2561, 'a'));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "JWT is 2561 bytes, over the 2560-byte Windows Credential Manager cap (Inv-7); keep claims lean");
  }
  EXPECT_FALSE(mem->read("session.com.plovermantic.desktop.auth"));
  try {
    // 1281 characters pass the first length check but take 2562 bytes as UTF-16, over the 2560
    // limit, so a different error is expected. 1280 characters take exactly 2560 and fit.
    store.write_access_token(std::string(1281, 'a'));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "write token to keychain");
  }
  store.write_access_token(std::string(1280, 'a'));
  EXPECT_EQ(store.read_access_token()->size(), 1280u);
  // Three bytes cannot be split into two-byte units, so the read must fail rather than answer a
  // damaged token.
  mem->write("session.com.plovermantic.desktop.auth", "session", "odd");  // another tool's single-byte text
  try {
    store.read_access_token();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "read token from keychain");
  }
  // The blob's own coding: a pair round-trips, a lone surrogate or bad UTF-8 is refused.
  EXPECT_EQ(from_utf16le(to_utf16le("t\xF0\x9F\x8E\xAC")), "t\xF0\x9F\x8E\xAC");
  // U+1F3AC becomes the pair D83C DFAC, each unit written low byte first.
  EXPECT_EQ(to_utf16le("\xF0\x9F\x8E\xAC"), std::string("\x3C\xD8\xAC\xDF", 4));
  // A high surrogate with nothing after it, then a low one followed by the letter a; the explicit
  // lengths keep the zero byte.
  for (const std::string& blob : {std::string("\x3C\xD8", 2), std::string("\xAC\xDF\x61\x00", 4)})
    EXPECT_THROW(from_utf16le(blob), std::exception);
  EXPECT_THROW(to_utf16le("\xC3"), std::exception);
}

// The Secret Service for real: the test runs itself again inside a private
// session bus with an unlocked GNOME Keyring.
TEST(CredentialStore, SecretServiceBackendUnderAPrivateSessionBus) {
  // Set only by the command below, this marks the inner run; without it the test would start
  // itself without end.
  if (std::getenv("PMF_SECRET_SERVICE_INNER")) {
    auto backend = platform::make_secret_service_credential_store();
    ASSERT_TRUE(backend) << "no Secret Service answered inside the private bus";
    EXPECT_EQ(backend->backend_name(), "secret-service");
    exercise(*backend);
    EXPECT_EQ(platform::open_credential_store("/nonexistent")->backend_name(), "secret-service");
    return;
  }
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (install dbus and gnome-keyring)";
  TempDir home;
  // Resolved here because the same link read by the shell would name the shell.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The binary's path is passed to sh as $0, and exec hands the test's own exit status back
  // through the bus runner. The timeout turns a hang into a failure.
  std::string cmd = "cd " + home.path.string() + " && env HOME=" + home.path.string() +
                    " XDG_DATA_HOME=" + home.path.string() + " XDG_RUNTIME_DIR=" + home.path.string() +
                    " PMF_SECRET_SERVICE_INNER=1 timeout 60 dbus-run-session -- sh -c '"
                    "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                    "exec \"$0\" --gtest_filter=CredentialStore.SecretServiceBackendUnderAPrivateSessionBus' " +
                    self + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // An exit status of 0 is not enough: a filter that matches nothing, as after a rename of this
  // test, also succeeds, but reports 0 tests passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace pmf::auth
