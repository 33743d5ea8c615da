#pragma once
// What every store does when it opens: create the file's folders, open its
// own pool with its synchronous mode and size, run the schema script, and
// run its guarded ALTER statements.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "state/pool.hpp"

namespace pmf::state {

// Connects and applies the schema. Folder creation failures are ignored
// (the connect then reports the problem). checkpoint_aside: PoolOptions.
std::shared_ptr<Pool> open_store_pool(const std::string& db_path, Synchronous sync, std::size_t max_connections,
                                      bool checkpoint_aside = false);

// True when the failure text says the column is already there.
bool is_duplicate_column(const std::exception& e);

// Runs each ALTER in order, each on its own; a duplicate column is skipped,
// any other failure goes to on_failure (which may throw to end the open).
void run_guarded_alters(Pool& pool, std::span<const std::string_view> stmts,
                        const std::function<void(std::string_view stmt, const std::exception& e)>& on_failure);

// on_failure that ends the open with "{label}: {stmt}: {error}".
std::function<void(std::string_view, const std::exception&)> fatal_alter(std::string label);

}  // namespace pmf::state
