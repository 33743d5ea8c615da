#pragma once
// A real context over a database file in a temporary folder, for the
// automatic-download tests that need no farm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/testing.hpp"
#include "platform/credential_store.hpp"
#include "support/command_answer.hpp"
#include "support/process_home.hpp"
#include "support/run_folder.hpp"
#include "util/locked.hpp"

namespace pmf::auto_download::test {

namespace fs = std::filesystem;

inline fs::path make_temp(const char* stem) { return pmf::test::temp_folder(stem); }

inline void write_file(const fs::path& p, const std::string& body = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

inline command::CmdError error_of(const std::function<void()>& f) { return pmf::test::page_error_of(f); }

// Every log line of one target while alive, as "LEVEL message".
class LogLines {
 public:
  explicit LogLines(std::string target) {
    log::testing::set_capture([this, target = std::move(target)](const log::testing::CapturedEvent& e) {
      if (e.target != target) return;
      std::string line = (e.level == log::Level::warn ? "WARN " : e.level == log::Level::info ? "INFO " : "OTHER ");
      line += e.message;
      if (const auto* wait = e.field("wait")) line += " wait=" + *wait;
      lines_.lock()->push_back(std::move(line));
    });
  }
  ~LogLines() { log::testing::set_capture({}); }
  std::vector<std::string> lines() const {
    log::testing::flush();
    return *lines_.lock();
  }

 private:
  mutable util::Locked<std::vector<std::string>> lines_;
};

// The per-user folders of this test binary live in a temporary folder: a
// default download root is never made in the real home.
inline const bool kTestHome = [] {
  if (const char* h = std::getenv("PMF_DATA_HOME"); h && *h) return true;
  static const pmf::test::ProcessHome home("pmf-autodl-home");
  return true;
}();

class LocalContext : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp("pmf-autodl");
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir / "credentials").string()));
    ctx = context::init_app_context("https://127.0.0.1:9/api/v2", (dir / "resume.sqlite3").string(), store,
                                    pmf::platform::system_clock());
  }
  void TearDown() override {
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<context::AppContext> ctx;
};

}  // namespace pmf::auto_download::test
