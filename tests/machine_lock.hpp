// The tests an area names in PMF_LOCKED_TESTS hold their CTest resource lock
// for the whole machine too. What that lock guards is the machine's list of
// running programs: a second build tree testing at the same time (a
// sanitizer build beside the plain one) starts programs named like a DCC,
// and a CTest RESOURCE_LOCK holds within one ctest run only. The end-to-end
// tests take the same file with flock(1). Included once, by the source
// tests/CMakeLists.txt writes for an area, which defines both macros.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// gtest's filter syntax, positive patterns only: "A.*:B.C*".
bool glob_matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*')
    return glob_matches(pattern.substr(1), name) || (!name.empty() && glob_matches(pattern, name.substr(1)));
  if (name.empty()) return false;
  if (pattern.front() != '?' && pattern.front() != name.front()) return false;
  return glob_matches(pattern.substr(1), name.substr(1));
}

bool listed(std::string_view filter, std::string_view name) {
  while (!filter.empty()) {
    const auto colon = filter.find(':');
    if (glob_matches(filter.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) break;
    filter.remove_prefix(colon + 1);
  }
  return false;
}

class MachineLock : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    if (!listed(PMF_MACHINE_LOCKED_TESTS, name)) return;
    fd_ = ::open(PMF_MACHINE_LOCK_FILE, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot open the machine lock " << PMF_MACHINE_LOCK_FILE << ": " << std::strerror(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachineLock);
  return true;
}();

}  // namespace
