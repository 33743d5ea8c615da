#include "transport/download/finisher.hpp"

#include <atomic>
#include <set>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"

namespace pmf::transport::download {

namespace {
std::atomic<std::uint64_t> g_batches{0};
}  // namespace

FileFinisher::FileFinisher(DownloadRunContext& run)
    : run_(run), worker_([this](std::vector<Verified>& batch, std::vector<Failed>& failed) { finish(batch, failed); }) {}

std::uint64_t FileFinisher::batches() { return g_batches.load(); }

void FileFinisher::finish(std::vector<Verified>& batch, std::vector<Failed>& failed) {
  auto fail_all = [&](const std::vector<const Verified*>& files) {
    auto err = std::current_exception();
    for (const auto* f : files) {
      log::warn(kOrchestratorTarget, "download FAILED (verified file not made final)",
                {log::text("key", f->key), log::text("error", util::error_chain_text(err))});
      failed.emplace_back(f->key, err);
    }
  };
  // Bytes first, then names, then rows: a name on disk never points at
  // bytes that are not, and a row never says done before both are. One
  // sync of the volume serves the whole batch, where a sync of each file
  // would cost a journal commit each.
  std::vector<const Verified*> all, renamed;
  std::set<std::filesystem::path> folders;
  for (const auto& f : batch) {
    all.push_back(&f);
    folders.insert(f.final_path.parent_path());
  }
  try {
    sync_volumes(folders);
  } catch (...) {
    fail_all(all);
    return;
  }
  for (const auto* f : all) {
    try {
      rename_synced(f->part, f->final_path);
      renamed.push_back(f);
    } catch (...) {
      fail_all({f});
    }
  }
  if (renamed.empty()) return;
  try {
    sync_volumes(folders);
  } catch (...) {
    fail_all(renamed);
    return;
  }
  std::vector<std::int64_t> ids;
  ids.reserve(renamed.size());
  for (const auto* f : renamed) ids.push_back(f->file_id);
  auto& ledger = run_.ledger();
  ledger.flush_until(ledger.set_states(ids, "done"));
  ++g_batches;
  for (std::size_t i = 0; i < renamed.size(); ++i) {
    run_.progress->files_done.fetch_add(1);
    run_.progress->emit_progress(true);
  }
}

}  // namespace pmf::transport::download
