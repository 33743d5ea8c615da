// Starts this test binary again as a child that runs only the tests matching
// `gtest_filter`, with one variable added to the environment (the child's
// tests skip themselves without it). Answers the child's pid, or 0 when it
// could not be started.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pmf::test {

inline pid_t spawn_test_child(const std::string& gtest_filter, const std::string& env_name,
                              const std::string& env_value, const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(env_name + "=" + env_value);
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
