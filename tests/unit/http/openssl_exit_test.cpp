// A process that ends while a worker thread still uses OpenSSL ends
// cleanly: OpenSSL's own clean-up at exit (which a library loaded with us
// would register first) does not free its locks under the worker.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/test_child.hpp"

namespace {

constexpr const char* kChildEnv = "PMF_TEST_OPENSSL_EXIT";

TEST(OpensslAtExit, AProcessEndsCleanlyWhileAWorkerStillUsesOpenssl) {
  const pid_t pid = pmf::test::spawn_test_child("OpensslAtExitChild.*", kChildEnv, "1");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}

TEST(OpensslAtExitChild, ExitsWhileAWorkerUsesOpenssl) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child above";
  static std::atomic<bool> looping{false};
  // A store's release takes OpenSSL's global locks, as an HTTP client's does.
  std::thread([] {
    for (;;) {
      X509_STORE_free(X509_STORE_new());
      looping = true;
    }
  }).detach();
  while (!looping) std::this_thread::yield();
  std::exit(0);
}

}  // namespace
