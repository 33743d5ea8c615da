// Leaves one pending render submission of an account in a queue database,
// as an earlier run of the application would have, for the page's runs.
// Usage: pmf-test-render-seed DB_PATH KEY OWNER_ID SPACE_PREFIX
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "state/render_store.hpp"
#include "support/render_seed.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pmf-test-render-seed DB_PATH KEY OWNER_ID SPACE_PREFIX\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
    auto store = pmf::state::RenderJobStore::open(argv[1]);
    pmf::test::seed_render_row(store, pmf::test::pending_render_row(argv[2], std::stoll(argv[3]), argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmf-test-render-seed: %s\n", e.what());
    return 1;
  }
  return 0;
}
