// One listed object before and around its fetch: its row, its safe path,
// the judgement of an earlier run's work, the re-check of a done file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/step_util.hpp"
#include "transport/download/storage_requests.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"

namespace pmf::transport::download {

namespace {

enum class Recheck { intact, mismatch, not_checkable, cancelled };

Recheck recheck_done_file(DownloadRunContext& run, const DownloadEntry& entry, const state::DownloadFileRow& row,
                          const std::filesystem::path& path, std::uint64_t& counted) {
  std::optional<ChecksumKind> kind;
  if (row.checksum_kind == "crc32")
    kind = ChecksumKind::crc32;
  else if (row.checksum_kind == "crc64nvme")
    kind = ChecksumKind::crc64nvme;
  if (!kind || !row.expected_crc32) return Recheck::not_checkable;
  auto started = std::chrono::steady_clock::now();
  std::uint64_t read = 0;
  std::uint64_t crc = 0;
  try {
    File f(path, File::Mode::read);
    std::vector<char> buf(static_cast<std::size_t>(std::max<std::uint64_t>(1, run.tuning.piece_bytes)));
    for (;;) {
      // Read back while paused too: a run taken up paused counts what its
      // disk holds now; only its fetches wait for Resume.
      if (run.is_cancelled()) {
        run.progress->uncount_found(read);
        return Recheck::cancelled;
      }
      std::size_t got = f.pread_some(buf.data(), buf.size(), read);
      if (got == 0) break;
      crc = *kind == ChecksumKind::crc32 ? crc32_update(static_cast<std::uint32_t>(crc), buf.data(), got)
                                         : crc64nvme_update(crc, buf.data(), got);
      read += got;
      run.progress->count_found(got);
    }
  } catch (const std::exception&) {
    run.progress->uncount_found(read);
    return Recheck::mismatch;
  }
  bool intact = read == static_cast<std::uint64_t>(row.expected_size) &&
                compare_checksum(*kind, crc, kind, row.expected_crc32) == CompareResult::match;
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  log::info(kOrchestratorLogTarget, "re-verified a done file against its checksum",
            {log::text("key", entry.key), log::flag("intact", intact), log::num("bytes", read), log::num("ms", ms)});
  if (intact) {
    counted = read;
    return Recheck::intact;
  }
  run.progress->uncount_found(read);
  return Recheck::mismatch;
}

}  // namespace

std::string relative_key(const std::string& key, const std::string& prefix) {
  if (!key.starts_with(prefix)) return key;
  std::string rest = key.substr(prefix.size());
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == '/') ++i;
  return rest.substr(i);
}

std::map<std::string, std::string> find_path_collisions(const std::filesystem::path& dest_root,
                                                        const std::string& prefix,
                                                        const std::vector<DownloadEntry>& manifest) {
  std::map<std::string, std::string> out;
  std::set<std::string> files;    // final and ".part" forms of earlier keys
  std::set<std::string> folders;  // the folders their paths pass through
  const std::string root = collision_key(dest_root);
  for (const auto& e : manifest) {
    auto local = safe_download_path(dest_root, relative_key(e.key, prefix));
    const auto* p = std::get_if<std::filesystem::path>(&local);
    if (!p) continue;
    std::string fin = collision_key(*p), part = collision_key(part_path_for(*p));
    std::vector<std::string> above;
    for (auto q = p->parent_path(); collision_key(q).size() > root.size(); q = q.parent_path())
      above.push_back(collision_key(q));
    if (files.count(fin) || files.count(part)) {
      out[e.key] = "local path collides with another key of this download";
    } else if (folders.count(fin) || folders.count(part)) {
      out[e.key] = "local path is a folder of another key of this download";
    } else if (std::any_of(above.begin(), above.end(), [&](const std::string& f) { return files.count(f) > 0; })) {
      out[e.key] = "a folder of the local path is a file of another key of this download";
    } else {
      files.insert(fin);
      files.insert(part);
      folders.insert(above.begin(), above.end());
    }
  }
  return out;
}

namespace {

struct LocalTarget {
  std::filesystem::path final_path;
  std::optional<std::string> refusal;
};

LocalTarget local_target(const DownloadRunContext& run, const DownloadEntry& entry) {
  LocalTarget t;
  auto local = safe_download_path(run.dest_root, relative_key(entry.key, run.prefix));
  if (auto* p = std::get_if<std::filesystem::path>(&local))
    t.final_path = *p;
  else
    t.refusal = std::string(unsafe_path_text(std::get<UnsafePath>(local)));
  if (!t.refusal) {
    auto c = run.colliding_keys.find(entry.key);
    if (c != run.colliding_keys.end()) {
      t.refusal = c->second;
      t.final_path.clear();
    }
  }
  return t;
}

}  // namespace

state::DownloadFileRow new_file_row(const DownloadRunContext& run, const DownloadEntry& entry) {
  LocalTarget t = local_target(run, entry);
  state::DownloadFileRow fresh;
  fresh.job_id = run.job_id;
  fresh.prefix = run.prefix;
  fresh.key = entry.key;
  fresh.local_path = t.refusal ? "" : t.final_path.string();
  fresh.expected_size = static_cast<std::int64_t>(entry.size);
  fresh.expected_etag = entry.etag;
  fresh.is_ranged = entry.is_ranged;
  return fresh;
}

namespace {

// The ledger's row of the entry, inserted when the run has none yet; `file_id`
// is its id.
std::optional<state::DownloadFileRow> file_row(DownloadRunContext& run, const DownloadEntry& entry,
                                               std::int64_t& file_id) {
  const auto& store = *run.store;
  auto row = store.select_download_file(run.job_id, entry.key);
  if (row) {
    if (!row->id) throw util::Error("existing download_file missing id");
    file_id = *row->id;
  } else {
    state::DownloadFileRow fresh = new_file_row(run, entry);
    file_id = util::with_context("insert download_file", [&] { return store.insert_download_file(fresh); });
    row = store.select_download_file(run.job_id, entry.key);
  }
  return row;
}

// A row marked done is trusted (and counted) only while its file still holds
// the listed object; none when it is fetched again.
std::optional<FileOutcome> trust_done_row(DownloadRunContext& run, const DownloadEntry& entry,
                                          const state::DownloadFileRow& row, const LocalTarget& target) {
  std::optional<std::uint64_t> on_disk;
  if (!target.refusal) {
    std::error_code ec;
    auto n = std::filesystem::file_size(target.final_path, ec);
    if (!ec) on_disk = n;
  }
  std::uint64_t counted = 0;
  Recheck rc = Recheck::not_checkable;
  // A new version of the object is never "done": compare the row with
  // the listing in both modes.
  bool listing_same = row.expected_etag == entry.etag && static_cast<std::uint64_t>(row.expected_size) == entry.size;
  if (on_disk && *on_disk == static_cast<std::uint64_t>(row.expected_size) && listing_same) {
    rc = recheck_done_file(run, entry, row, target.final_path, counted);
    if (rc == Recheck::cancelled) return FileOutcome::unfinished;
  }
  if (rc == Recheck::mismatch) {
    log::warn(kOrchestratorLogTarget,
              "a done file no longer matches its checksum (bytes lost after it was marked done) — fetching it again",
              {log::text("key", entry.key), log::num("size", entry.size)});
  } else if (on_disk && *on_disk != static_cast<std::uint64_t>(row.expected_size)) {
    // Left short or empty by a crash after it was marked done.
    log::warn(kOrchestratorLogTarget,
              "a done file no longer matches its checksum (bytes lost after it was marked done) — fetching it again",
              {log::text("key", entry.key), log::num("size", entry.size)});
  } else if (!listing_same) {
    log::info(kOrchestratorLogTarget, "the object of a done file changed since it was fetched — fetching it again",
              {log::text("key", entry.key), log::text("etag", entry.etag), log::num("size", entry.size)});
  } else if (!run.tuning.stable_id || on_disk) {
    std::uint64_t add = entry.size > counted ? entry.size - counted : 0;
    run.progress->count_found(add);
    run.progress->files_ended();
    return FileOutcome::done;
  } else {
    log::info(kOrchestratorLogTarget, "stable-id retry: a done file is missing, short or changed — fetching it again",
              {log::text("key", entry.key), on_disk ? log::num("on_disk", *on_disk) : log::display("on_disk", "none"),
               log::num("size", entry.size)});
  }
  return std::nullopt;
}

// Bytes of a partial file belong to the version it was begun on: one the
// listing no longer names (the object was replaced meanwhile) must not be
// continued with the new version's bytes, in either mode. True when the
// file starts over.
bool partial_row_starts_over(DownloadRunContext& run, const DownloadEntry& entry, const state::DownloadFileRow& row,
                             std::int64_t file_id, const LocalTarget& target) {
  const bool stable = run.tuning.stable_id;
  const bool same_object =
      row.expected_etag == entry.etag && static_cast<std::uint64_t>(row.expected_size) == entry.size;
  if (!same_object && !stable) {
    log::info(kOrchestratorLogTarget, "the object of a partial file changed since it was begun — starting it over",
              {log::text("key", entry.key), log::text("etag", entry.etag), log::num("size", entry.size),
               log::text("state", state::download_file_state_text(row.state))});
    return true;
  }
  if (!stable) return false;
  bool keep = same_object && row.is_ranged == entry.is_ranged && !row.is(state::DownloadFileState::failed_permanent);
  if (keep && row.is_ranged) {
    auto chunks = run.store->select_download_chunks(file_id);
    bool any_done = std::any_of(chunks.begin(), chunks.end(),
                                [](const auto& c) { return c.state == state::DownloadChunkState::done; });
    if (any_done) keep = !target.refusal && file_len_or_zero(part_path_for(target.final_path)) == entry.size;
  }
  if (keep) return false;
  log::info(kOrchestratorLogTarget, "stable-id retry: the partial file cannot be trusted — starting it over",
            {log::text("key", entry.key), log::num("size", entry.size),
             log::text("state", state::download_file_state_text(row.state))});
  return true;
}

// A file refused before a byte of it is written: an unsafe local path, or
// a folder of its path that is a link (nothing is written through a link
// below the folder; the listing of local outputs follows none either).
// The caller keeps the run's reason first.
FileOutcome refuse_file(const DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                        const std::string& refusal) {
  const auto& store = *run.store;
  log::warn(kOrchestratorLogTarget, "download FAILED (refused local path)",
            {log::text("key", entry.key), log::text("error", refusal)});
  util::best_effort([&] { store.update_download_file_state(file_id, state::DownloadFileState::failed_permanent); });
  util::best_effort([&] { store.set_download_file_error(file_id, "path: " + refusal); });
  return FileOutcome::failed;
}

}  // namespace

FileOutcome plan_file_download(DownloadRunContext& run, const DownloadEntry& entry) {
  auto moving = run.progress->moving_file(entry.key);
  const LocalTarget target = local_target(run, entry);
  const auto& [final_path, refusal] = target;
  std::string local_text = refusal ? "" : final_path.string();
  const auto& store = *run.store;

  std::int64_t file_id = 0;
  auto row = file_row(run, entry, file_id);
  bool reset = false;
  if (row && row->is(state::DownloadFileState::done)) {
    if (auto outcome = trust_done_row(run, entry, *row, target)) return *outcome;
    reset = true;
  } else if (row) {
    reset = partial_row_starts_over(run, entry, *row, file_id, target);
  }
  if (reset) {
    if (!refusal) util::best_effort([&] { std::filesystem::remove(part_path_for(final_path)); });
    store.reset_download_file(file_id, local_text, static_cast<std::int64_t>(entry.size), entry.etag, entry.is_ranged);
  }
  if (refusal) {
    keep_first_error(run, Failure::unsafe_path);
    return refuse_file(run, entry, file_id, *refusal);
  }
  if (auto link = linked_folder_below(run.dest_root, final_path.parent_path())) {
    keep_first_error(run, Failure::dest_link);
    return refuse_file(run, entry, file_id, link->string() + " is a link");
  }
  // A reset row vouches for nothing.
  std::uint64_t ledger_done =
      row && !reset ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, row->bytes_done)) : 0;
  // An object that changed size since it was listed starts over once, from
  // what storage lists now; the ledger keeps that, so a later resume asks
  // for the object as it is, not for the size it had.
  DownloadEntry current = entry;
  for (int listing = 0;; ++listing) {
    try {
      if (current.is_ranged) return download_ranged(run, current, file_id, final_path);
      return download_single_stream(run, current, file_id, final_path, ledger_done);
    } catch (const ObjectRelisted& r) {
      if (listing > 0)
        throw TransferError(Failure::object_changed, "object changed size twice during its download: " + entry.key);
      log::info(kOrchestratorLogTarget, "object changed size since it was listed — starting it over as listed now",
                {log::text("key", entry.key), log::num("listed", current.size), log::num("now", r.now.size)});
      run.progress->resize_total(current.size, r.now.size);
      current = r.now;
      util::best_effort([&] { std::filesystem::remove(part_path_for(final_path)); });
      store.reset_download_file(file_id, local_text, static_cast<std::int64_t>(current.size), current.etag,
                                current.is_ranged);
      ledger_done = 0;
    }
  }
}

std::optional<DownloadEntry> relisted_entry(DownloadRunContext& run, const DownloadEntry& entry) {
  ObjectHead head;
  try {
    head = head_object(*run.signer, entry.key, run.cancelled.get_token());
  } catch (const std::exception& e) {
    // Not known now: the step goes on as it would have, and its next try asks again.
    log::info(kOrchestratorLogTarget, "object's size not read again — going on with the listed one",
              {log::text("key", entry.key), log::text("error", util::error_chain_text(e))});
    return std::nullopt;
  }
  if (!head.has_size || head.size == entry.size) return std::nullopt;
  return make_entry(entry.key, head.etag, head.size);
}

}  // namespace pmf::transport::download
