// PMF_EXTRA_CA_FILE adds to the system roots instead of replacing them. The
// check runs in a child process with its own mount namespace, where a
// throwaway CA is bind-mounted over the system bundle: a host signed by that
// "system" CA and one signed by the extra CA must both be trusted.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http_test_support.hpp"
#include "support/run_folder.hpp"
#include "support/test_child.hpp"
#include "util/http/client.hpp"

// Checks HTTPS trust using two processes of the same test binary. The first test spawns the second
// with kChildEnv set and turns its exit status into a result: kSkipCode becomes a skip, zero a
// pass, any other code a failure. The child mounts a generated CA over the default bundle, starts
// one server per CA, then compares a client built before PMF_EXTRA_CA_FILE is set with two built
// after it. The mount and the variable are confined to the child.
extern char** environ;

namespace pmf::util::http::test {
namespace {

constexpr int kSkipCode = 77;
constexpr const char* kChildEnv = "PMF_SYSTEM_ROOTS_CHILD";

fs::path temp_dir() { return pmf::test::temp_folder("pmf-roots-test"); }

std::string default_ca_bundle() {
  CURL* e = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(e, CURLINFO_CAINFO, &path);
  // Copied before the cleanup below, so the result does not depend on the handle; an empty string
  // means that curl named no bundle.
  std::string out = path ? path : "";
  curl_easy_cleanup(e);
  return out;
}

TEST(HttpSystemRoots, ExtraRootIsAddedToTheSystemRoots) {
  const pid_t pid = pmf::test::spawn_test_child("HttpSystemRootsChild.*", kChildEnv, "1");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  if (WEXITSTATUS(status) == kSkipCode) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}

TEST(HttpSystemRootsChild, BothRootsTrusted) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child above";
  std::string bundle = default_ca_bundle();
  ASSERT_FALSE(bundle.empty());
  // Making the whole tree private matters as much as the new namespace: where "/" is a shared
  // mount, the bind mount below would otherwise spread back to the machine's own namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // GTEST_SKIP here would let the child exit with 0, which the parent reads as a pass.
    std::_Exit(kSkipCode);
  }
  fs::path dir = temp_dir();
  fs::create_directories(dir / "system");
  fs::create_directories(dir / "extra");
  TestPki system_pki(dir / "system");
  TestPki extra_pki(dir / "extra");
  if (mount(system_pki.ca_pem.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::_Exit(kSkipCode);
  }

  Running<httplib::SSLServer> sys_server(system_pki.server_pem.c_str(), system_pki.server_key.c_str());
  Running<httplib::SSLServer> extra_server(extra_pki.server_pem.c_str(), extra_pki.server_key.c_str());
  for (auto* s : {&sys_server, &extra_server}) {
    s->server().Get("/hello",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    s->start();
  }

  Request to_sys;
  to_sys.url = sys_server.url("/hello", "https");
  Request to_extra;
  to_extra.url = extra_server.url("/hello", "https");

  Client plain = build_shared_http_client();
  EXPECT_EQ(plain.send(to_sys).body, "hi") << "the bind-mounted bundle is the system's";
  // Shows that the extra CA is not trusted by default, so its success further down can come only
  // from the variable.
  EXPECT_THROW(plain.send(to_extra), TransportError);

  ::setenv("PMF_EXTRA_CA_FILE", extra_pki.ca_pem.c_str(), 1);
  Client both = build_shared_http_client();
  for (int round = 0; round < 2; ++round) {  // fresh and pooled connections alike
    EXPECT_EQ(both.send(to_extra).body, "hi");
    EXPECT_EQ(both.send(to_sys).body, "hi");
  }
  Client again = build_shared_http_client();
  EXPECT_EQ(again.send(to_sys).body, "hi");
  EXPECT_EQ(again.send(to_extra).body, "hi");
  ::unsetenv("PMF_EXTRA_CA_FILE");
  umount(bundle.c_str());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pmf::util::http::test
