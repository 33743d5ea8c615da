#pragma once
// The per-user folders of a whole test process (PMF_DATA_HOME), made once in
// the temporary folder and removed when the process ends: a suite runs each
// test as a process of its own, so a folder left behind is left thousands of
// times.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pmf::test {

class ProcessHome {
 public:
  explicit ProcessHome(const char* stem) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv("PMF_DATA_HOME", path_.c_str(), 1);
  }
  ~ProcessHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // best effort at exit: a leftover only costs its space
  }
  ProcessHome(const ProcessHome&) = delete;
  ProcessHome& operator=(const ProcessHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pmf::test
