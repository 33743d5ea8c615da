/*
 * Gives the database tests a throwaway folder, plain SQL access next to the stores and a record of
 * log events. TempDir and LogCapture tie their effect to their lifetime: the folder goes and the
 * capture ends with the object, so declare a TempDir before whatever keeps files open in it.
 */
#pragma once
// Shared helpers of the database tests: a private temp folder, raw SQL on
// the file, and a capture of log events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/testing.hpp"
#include "state/sqlite.hpp"

namespace pmf::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pmf-db-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so path_ is taken from tmpl
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failure without throwing, as a destructor must not.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::unique_ptr<state::Connection> raw(const std::string& db) {
  state::ConnectOptions o;
  o.path = db;
  return state::Connection::open(o);
}

// Reads the first column of the first row and ignores further rows; no row at all throws.
inline std::int64_t scalar(state::Connection& c, const std::string& sql) {
  auto q = c.query(sql);
  auto r = q.next();
  if (!r) throw std::runtime_error("no row: " + sql);
  return r->i64_at(0);
}

inline std::vector<std::string> columns(state::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  auto q = c.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  while (auto r = q.next()) out.push_back(r->text_at(0));
  return out;
}

// Every log event while alive.
class LogCapture {
 public:
  // The callback holds this, so the destructor has to take it away again.
  LogCapture() {
    pmf::log::testing::set_capture([this](const pmf::log::testing::CapturedEvent& e) {
      std::lock_guard l(mu_);
      events_.push_back(e);
    });
  }
  ~LogCapture() { pmf::log::testing::set_capture({}); }
  std::vector<pmf::log::testing::CapturedEvent> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  bool has(const std::string& message) const {
    for (auto& e : events())
      if (e.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<pmf::log::testing::CapturedEvent> events_;
};

}  // namespace pmf::testing
