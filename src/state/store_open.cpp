/*
 * Brings a store's database file to a usable state: folders, pool, schema, then the store's own
 * ALTER statements. The schema must run first, because the ALTERs need their tables to exist.
 */
#include "state/store_open.hpp"

#include <filesystem>
#include <system_error>

#include "state/schema.hpp"

namespace pmf::state {

std::shared_ptr<Pool> open_store_pool(const std::string& db_path, Synchronous sync, std::size_t max_connections,
                                      bool checkpoint_aside) {
  std::error_code ec;
  auto parent = std::filesystem::path(db_path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  PoolOptions opts;
  opts.connect.path = db_path;
  opts.connect.synchronous = sync;
  opts.max_connections = max_connections;
  opts.checkpoint_aside = checkpoint_aside;
  auto pool = std::make_shared<Pool>(std::move(opts));
  apply_schema(*pool);
  return pool;
}

bool is_duplicate_column(const std::exception& e) {
  // SQLite has no code of its own for this case, just the general error, so the message text
  // decides.
  return util::error_chain_text(e).find("duplicate column name") != std::string::npos;
}

void run_guarded_alters(Pool& pool, std::span<const std::string_view> stmts,
                        const std::function<void(std::string_view, const std::exception&)>& on_failure) {
  for (auto stmt : stmts) {
    try {
      // A failed statement leaves the ones before it applied.
      pool.with([&](Connection& c) { c.exec_batch(stmt); });
    } catch (const std::exception& e) {
      if (is_duplicate_column(e)) continue;
      on_failure(stmt, e);
    }
  }
}

std::function<void(std::string_view, const std::exception&)> fatal_alter(std::string label) {
  // The label is moved into the closure, so the handler can outlive this call.
  return [label = std::move(label)](std::string_view stmt, const std::exception& e) {
    throw util::Error(label + ": " + std::string(stmt) + ": " + util::error_chain_text(e));
  };
}

}  // namespace pmf::state
