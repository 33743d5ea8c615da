#pragma once
// The one on-disk format: every table and index of resume.sqlite3. Each
// statement is idempotent, so every store runs the whole script when it
// opens. Tables only ever gain columns, appended last (see migrations).
#include <string_view>

namespace pmf::state {

class Pool;

extern const std::string_view kSchemaScript;

// Runs the script on one pooled connection; failures carry "apply schema".
void apply_schema(Pool& pool);

}  // namespace pmf::state
