#pragma once
// Plug-in installation tests: a sandboxed machine and a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dcc/targets.hpp"
#include "state/dcc_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/dcc_sandbox.hpp"
#include "unit/state/db_test_util.hpp"

namespace pmf::state {
// A failed check names the ledger state, not its number.
inline void PrintTo(LedgerState s, std::ostream* os) { *os << ledger_state_text(s); }
}  // namespace pmf::state

namespace pmf::test {

// Every file below a folder, by relative path, with its bytes.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[std::filesystem::relative(it->path(), dir).string()] = DccSandbox::read(it->path());
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline void make_tree(const DccSandbox& box, const std::filesystem::path& dir,
                      const std::map<std::string, std::string>& files) {
  box.dir(dir);
  for (const auto& [rel, bytes] : files) box.file(dir / rel, bytes);
}

class InstallTest : public ::testing::Test {
 protected:
  void sql(const std::string& statement) const {
    store.pool().with([&](state::Connection& c) { c.exec_batch(statement); });
  }
  std::int64_t scalar(const std::string& query) const {
    return store.pool().with([&](state::Connection& c) {
      auto q = c.query(query);
      auto r = q.next();
      return r ? r->i64_at(0) : -1;
    });
  }
  state::LedgerRow row(std::int64_t id) const { return store.ledger_get(id).value(); }

  DccSandbox box;
  state::DccStore store = state::DccStore::open(box.path("resume.sqlite3").string());
};

}  // namespace pmf::test
