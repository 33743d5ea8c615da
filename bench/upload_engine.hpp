#pragma once
// The upload engine as a starter builds it, for the upload benchmarks: one
// timed run of the engine over a list of files with an HTTP client, ledger
// and byte budget of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "util/http/client.hpp"

namespace pmf::bench {

struct EngineRun {
  double secs = 0;
  std::uint64_t bytes = 0;
  std::size_t puts_planned = 0;  // one per part, one per single-PUT file
  std::uint32_t stalls = 0;
  transport::upload::UploadRunState state;
};

// Uploads `paths` (keys `prefix/<file name>`, planned part sizes) and times
// run_project_upload.
inline EngineRun run_upload_engine(const std::string& api_base, const std::string& token,
                                   const std::vector<std::filesystem::path>& paths, const std::string& prefix,
                                   const std::filesystem::path& ledger) {
  namespace up = transport::upload;
  EngineRun out;
  auto api = up::bearer_upload_api(util::http::build_upload_http_client(), api_base, token);
  auto store = state::ResumeStore::open(ledger.string());
  util::sync::Semaphore sem(2048);
  auto budget = std::make_shared<up::ByteBudget>(sem);
  transport::upload::SharedLeaseRegistry registry;
  auto holder = transport::upload::join_shared_lease(registry, prefix, "");
  auto uploader = up::new_multipart_client(api, prefix, holder->cell(), holder->project_lock());
  std::vector<up::UploadFileSpec> specs;
  for (const auto& p : paths) {
    up::UploadFileSpec s;
    s.key = prefix + "/" + p.filename().string();
    s.source_path = p.string();
    s.rel = p.filename().string();
    s.size = std::filesystem::file_size(p);
    s.part_size = up::plan_part_size(s.size);
    out.bytes += s.size;
    std::uint32_t n = up::part_count(s.size, s.part_size);
    out.puts_planned += n < 2 ? 1 : n;
    up::register_part_source(*uploader, s.key, {s.source_path, s.part_size});
    specs.push_back(std::move(s));
  }
  auto stalls = std::make_shared<std::uint32_t>(0);
  auto progress = transport::new_progress_emitter([stalls](const transport::ProgressEvent& e) { *stalls = e.stalls; },
                                                  out.bytes, static_cast<std::uint32_t>(specs.size()));
  auto orch = up::new_upload_orchestrator(uploader, api, budget, store, progress, prefix, holder->cell(),
                                          up::UploadTuning{.retry = {.clock = pmf::platform::system_clock()}});
  auto t = std::chrono::steady_clock::now();
  auto result = up::run_project_upload(*orch, specs);
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  out.state = result.state;
  out.stalls = *stalls;
  return out;
}

}  // namespace pmf::bench
