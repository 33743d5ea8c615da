// Starts this test binary again as a child that runs only the tests matching
// `gtest_filter`, with one variable added to the environment (the child's
// tests skip themselves without it). Answers the child's pid, or 0 when it
// could not be started.
#pragma once

#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::test {

inline constexpr const char* kTestParentEnv = "PMF_TEST_PARENT";

// A child dies with the test that started it: a test that fails before its
// kill would otherwise leave the child running, holding the test's output
// open until CTest's timeout.
inline const bool kDiesWithItsParent = [] {
  const char* parent = std::getenv(kTestParentEnv);
  // A process this child starts in turn inherits the variable, not the tie.
  if (!parent || ::getppid() != std::atoi(parent)) return false;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != std::atoi(parent)) std::_Exit(1);  // the parent went between the two calls
  return true;
}();

inline pid_t spawn_test_child(const std::string& gtest_filter, const std::string& env_name,
                              const std::string& env_value, const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> env_text;
  std::string parent_key = kTestParentEnv;
  parent_key += '=';
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(parent_key)) env_text.emplace_back(*e);
  env_text.push_back(env_name + "=" + env_value);
  env_text.emplace_back(parent_key);
  env_text.back() += std::to_string(::getpid());
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + gtest_filter;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), actions, nullptr, argv, envp.data()) != 0) return 0;
  return pid;
}

}  // namespace pmf::test
