// The typed states the stores keep in text columns, each proven the same way:
// the stored texts are the file's format. Each text an earlier build wrote
// reads back as the state whose text it is; every write path writes each
// state as that text and reads it back as itself; a text no build wrote
// reads as `unknown`, which every write path refuses before touching the file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db_test_util.hpp"
#include "state/dcc_store.hpp"
#include "state/download_store.hpp"
#include "state/pool.hpp"
#include "state/render_store.hpp"
#include "state/resume_store.hpp"
#include "state/transfers_store.hpp"
#include "upload_job_row.hpp"
#include "util/error.hpp"

using namespace pmf;
using namespace pmf::state;
using pmf::testing::TempDir;

namespace {

// One state column of one store, opened on a file with one row of its own
// (`row`). Rows are named by the text of their key column; states by their
// place in the enum, `unknown` last.
struct Column {
  // A shared_ptr<void> keeps the deleter of the real store type, so one Column type can own any of
  // the stores.
  std::shared_ptr<void> store;  // open while the proof runs
  // Points into the store above and is valid only as long as that store lives.
  Pool* pool = nullptr;
  std::string table;
  // Spliced into the SQL as it stands, with exactly one placeholder, because the helpers below
  // bind a single key.
  std::string where;  // picks one row by a bound key, "id = ?"
  std::string row;
  // Doubles as the count of real states: they are 0 to states - 1, which holds only while
  // `unknown` stays last and the enum has no gaps. With pending and done it is 2.
  std::size_t states = 0;  // the enum's unknown
  // The text of the state the store reads for a row.
  std::function<std::string(const std::string& key)> read;
  // Each way the store writes a state: it answers the row it wrote.
  std::vector<std::pair<std::string, std::function<std::string(std::size_t state)>>> writes;

  // Goes around the store's typed writes, which is the only way here to plant a text that no state
  // has. The key is bound as text even for a number; SQLite converts it when it compares with an
  // integer column.
  void store_text(const std::string& key, const std::string& text) const {
    pool->acquire()->execute("UPDATE " + table + " SET state = ? WHERE " + where, text, key);
  }
  // The raw text, not passed through the store's own parsing; nullopt when no row has the key. The
  // query is declared after its connection and so is destroyed first.
  std::optional<std::string> stored(const std::string& key) const {
    auto c = pool->acquire();
    auto q = c->query("SELECT state FROM " + table + " WHERE " + where, key);
    auto r = q.next();
    return r ? std::optional(r->text_at(0)) : std::nullopt;
  }
  std::int64_t rows() const {
    auto c = pool->acquire();
    auto q = c->query("SELECT COUNT(*) FROM " + table);
    // COUNT(*) answers one row even for an empty table, so the result is used without a check.
    return q.next()->i64_at(0);
  }
};

// Takes temporaries only: from an lvalue, Store would be deduced as a reference and the `new`
// would not compile. The heap copy gives the closures of a Column one store to share.
template <class Store>
std::shared_ptr<Store> opened(Store&& s) {
  return std::shared_ptr<Store>(new Store(std::move(s)));
}

Column ledger(const TempDir& dir) {
  auto s = opened(DccStore::open(dir.file("s.sqlite3")));
  const auto id = s->ledger_create("maya", "2024", "1.0", "/t", 1);
  Column c{s,  &s->pool(), "plugin_install_ledger", "id = ?", std::to_string(id), std::size_t(LedgerState::unknown),
           {}, {}};
  c.read = [s](const std::string& key) {
    return std::string(ledger_state_text(s->ledger_get(std::stoll(key))->state));
  };
  // The update goes to the same row each time, so every state overwrites the one before and the id
  // answered does not change.
  c.writes = {{"ledger_set_state", [s, id](std::size_t i) {
                 s->ledger_set_state(id, LedgerState(i), std::nullopt, std::nullopt, 2);
                 return std::to_string(id);
               }}};
  return c;
}

RenderJobRow render_row(const std::string& id, RenderJobState state) {
  RenderJobRow r;
  // One id fills both fields, so rows made under different ids differ in both.
  r.job_id = r.idempotency_key = id;
  r.state = state;
  return r;
}

Column render_jobs(const TempDir& dir) {
  auto s = opened(RenderJobStore::open(dir.file("s.sqlite3")));
  s->insert_render_job(render_row("row", RenderJobState::pending));
  Column c{s, &s->pool(), "render_submission_jobs", "job_id = ?", "row", std::size_t(RenderJobState::unknown), {}, {}};
  c.read = [s](const std::string& key) { return std::string(render_job_state_text(s->select_render_job(key)->state)); };
  c.writes = {{"insert_render_job", [s](std::size_t i) {
                 // A key of its own for each state, `unknown` included: states 0 to 2 take new-0
                 // to new-2 and the refused write would take new-3. Its refusal therefore cannot
                 // come from a duplicate key.
                 const auto key = "new-" + std::to_string(i);
                 s->insert_render_job(render_row(key, RenderJobState(i)));
                 return key;
               }}};
  return c;
}

Column transfers(const TempDir& dir) {
  auto s = opened(TransfersStore::open(dir.file("s.sqlite3"), false, 0));
  NewTransferRow first;
  first.kind = TransferKind::plugin;
  first.engine_id = "e";
  const auto id = std::to_string(s->insert_transfer(first, 1));
  Column c{s, &s->pool(), "transfers", "id = ?", id, std::size_t(TransferState::unknown), {}, {}};
  c.read = [s](const std::string& key) {
    return std::string(transfer_state_text(s->get_transfer(std::stoll(key))->state));
  };
  const TransferTotals totals{1, 2, 0, 1};
  // Adapts a write that takes store, row and state to the shape Column wants: the index becomes a
  // TransferState and the fixed row's id is the answer. `write` is captured by copy, as the
  // closure outlives this call.
  auto on_row = [s, id](auto write) {
    return [s, id, write](std::size_t i) {
      write(*s, std::stoll(id), TransferState(i));
      return id;
    };
  };
  c.writes = {{"reopen_transfer",
               on_row([totals](auto& st, auto row, auto state) { st.reopen_transfer(row, state, totals, 5); })},
              {"update_transfer_progress", on_row([totals](auto& st, auto row, auto state) {
                 st.update_transfer_progress(row, state, totals, 6);
               })},
              {"finish_transfer", on_row([totals](auto& st, auto row, auto state) {
                 st.finish_transfer(row, state, totals, 0, {}, std::nullopt, 7);
               })},
              {"insert_transfer", [s](std::size_t i) {
                 NewTransferRow fresh;
                 // The engine id is the same for every inserted row; the rows are told apart by
                 // the id that insert_transfer returns.
                 fresh.engine_id = "new";
                 fresh.state = TransferState(i);
                 return std::to_string(s->insert_transfer(fresh, 8));
               }}};
  return c;
}

DownloadFileRow download_file(const std::string& key, DownloadFileState state) {
  DownloadFileRow f;
  f.job_id = "job";
  f.prefix = "out/";
  f.key = key;
  f.local_path = "/l/" + key;
  f.expected_size = 3;
  f.expected_etag = "\"etag\"";
  f.state = state;
  return f;
}

Column download_files(const TempDir& dir) {
  auto s = opened(DownloadStore::open(dir.file("s.sqlite3")));
  s->upsert_download_job("job", "out/", "/dest");
  const auto id = s->insert_download_file(download_file("row", DownloadFileState::pending));
  Column c{s,  &s->pool(), "download_files", "id = ?", std::to_string(id), std::size_t(DownloadFileState::unknown),
           {}, {}};
  // Both reads of a row agree.
  c.read = [s](const std::string& key) {
    // Finds the row in the job's list, then reads it again by key. If the two states differ, the
    // answer is a text that equals no state and not `unknown` either, so the caller's comparison
    // fails.
    for (const auto& f : s->select_download_files("job"))
      if (f.id == std::stoll(key))
        return f.state == s->select_download_file("job", f.key)->state ? std::string(download_file_state_text(f.state))
                                                                       : std::string("(the reads differ)");
    return std::string("(no row)");
  };
  // The insert paths know only the key they chose, while this column names rows by id, so the id
  // is looked up afterwards.
  auto inserted_key = [s](const std::string& key) {
    return std::to_string(s->select_download_file("job", key)->id.value());
  };
  c.writes = {{"update_download_file_state",
               [s, id](std::size_t i) {
                 s->update_download_file_state(id, DownloadFileState(i));
                 return std::to_string(id);
               }},
              {"apply_download_file_writes",
               [s, id](std::size_t i) {
                 s->apply_download_file_writes(
                     {{DownloadFileWrite::Kind::state, id, {}, std::nullopt, 0, DownloadFileState(i)}});
                 return std::to_string(id);
               }},
              {"insert_download_file",
               [s, inserted_key](std::size_t i) {
                 // The prefixes one- and many- keep the two insert paths apart: both run through
                 // the same state numbers on the same job.
                 const auto key = "one-" + std::to_string(i);
                 s->insert_download_file(download_file(key, DownloadFileState(i)));
                 return inserted_key(key);
               }},
              {"insert_download_files", [s, inserted_key](std::size_t i) {
                 const auto key = "many-" + std::to_string(i);
                 s->insert_download_files({download_file(key, DownloadFileState(i))});
                 return inserted_key(key);
               }}};
  return c;
}

Column download_chunks(const TempDir& dir) {
  auto s = opened(DownloadStore::open(dir.file("s.sqlite3")));
  const auto file = s->insert_download_file(download_file("big", DownloadFileState::pending));
  s->seed_download_chunk(file, {0, 0, 100, std::nullopt, DownloadChunkState::pending});
  Column c{s,
           &s->pool(),
           "download_chunks",
           "file_id = " + std::to_string(file) + " AND chunk_index = ?",
           "0",
           std::size_t(DownloadChunkState::unknown),
           {},
           {}};
  c.read = [s, file](const std::string& key) {
    for (const auto& ch : s->select_download_chunks(file))
      if (ch.chunk_index == std::stoul(key)) return std::string(download_chunk_state_text(ch.state));
    return std::string("(no row)");
  };
  c.writes = {{"seed_download_chunk", [s, file](std::size_t i) {
                 // Chunk 0 is the row seeded above, so new chunks start at 1: states 0 and 1 make
                 // chunks 1 and 2, and `unknown`, here 2, would make chunk 3.
                 const auto index = static_cast<std::uint32_t>(i + 1);
                 s->seed_download_chunk(file, {index, 100 * index, 100, std::nullopt, DownloadChunkState(i)});
                 return std::to_string(index);
               }}};
  return c;
}

UploadJobRow upload_job(const std::string& key, UploadJobState state) {
  return pmf::testing::upload_job_row(key, state);
}

Column upload_jobs(const TempDir& dir) {
  auto s = opened(ResumeStore::open(dir.file("s.sqlite3")));
  const auto id = s->insert_upload_job(upload_job("proj/row", UploadJobState::uploading));
  Column c{s, &s->pool(), "upload_jobs", "key = ?", "proj/row", std::size_t(UploadJobState::unknown), {}, {}};
  c.read = [s](const std::string& key) { return std::string(upload_job_state_text(s->select_upload_job(key)->state)); };
  c.writes = {
      {"update_upload_job_state",
       [s, id](std::size_t i) {
         s->update_upload_job_state(id, UploadJobState(i));
         return std::string("proj/row");
       }},
      {"apply_upload_job_writes",
       [s](std::size_t i) {
         // A write of kind state carries two states. The row's own is held at uploading while the
         // separate one varies, so the check shows that the separate one is stored.
         s->apply_upload_job_writes({{UploadJobWrite::Kind::state, upload_job("proj/row", UploadJobState::uploading),
                                      UploadJobState(i), std::nullopt}});
         return std::string("proj/row");
       }},
      {"insert_upload_job",
       [s](std::size_t i) {
         const auto key = "proj/new-" + std::to_string(i);
         s->insert_upload_job(upload_job(key, UploadJobState(i)));
         return key;
       }},
      {"apply_upload_job_writes begin", [s](std::size_t i) {
         const auto key = "proj/begun-" + std::to_string(i);
         // The other way round for a begin: the row's state varies and the separate one is held at
         // uploading, so the stored text has to come from the row.
         s->apply_upload_job_writes({{UploadJobWrite::Kind::begin, upload_job(key, UploadJobState(i)),
                                      UploadJobState::uploading, std::nullopt}});
         return key;
       }}};
  return c;
}

// True only when an std::invalid_argument is somewhere in the exception chain. A write that
// succeeds, or fails for another reason such as a database error, answers false and so does not
// pass as a refusal.
bool refused(const std::function<void()>& write) {
  try {
    write();
  } catch (const std::exception& e) {
    return util::find_in_chain<std::invalid_argument>(e) != nullptr;
  }
  return false;
}

}  // namespace

TEST(StoredStateTexts, ReadBackWrittenAsThemselvesAndUnknownNeverWritten) {
  struct Case {
    const char* what;
    Column (*open)(const TempDir&);
    std::vector<std::string> texts;        // in the enum's order, each one an earlier build wrote
    // Must not be empty: the last one is still in the row when the refused writes run, and back()
    // is compared with it.
    std::vector<std::string> near_misses;  // texts no build wrote
  };
  const Case cases[] = {
      {"plug-in install ledger",
       ledger,
       {"planned", "downloaded", "staged", "swapping", "swapped", "installed", "failed", "deferred", "uninstalling",
        "uninstalled"},
       {"Installed"}},
      {"render submissions", render_jobs, {"pending", "submitted", "failed_permanent"}, {"Pending"}},
      {"transfers",
       transfers,
       {"running", "complete", "partial", "failed", "sync-deferred", "interrupted", "received", "uploading", "creating",
        "packaged", "submitted", "retrying", "cancelled"},
       {"Complete", "sync_deferred"}},
      {"download files",
       download_files,
       {"pending", "in_progress", "verifying", "done", "failed_permanent"},
       {"Done", "cancelled", ""}},
      {"download chunks", download_chunks, {"pending", "done"}, {"DONE", "in_progress"}},
      {"upload jobs",
       upload_jobs,
       {"uploading", "unsent", "complete", "skipped", "failed"},
       {"Complete", "completed", "complete ", "", "done"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Declared before the column, so the store closes before its folder goes. Each case has a
    // folder of its own, since every opener uses the same file name.
    TempDir dir;
    const Column c = k.open(dir);
    // The loops below index texts by state number, so the sizes must agree first. A new enum state
    // without a text here stops the whole test, later cases included.
    ASSERT_EQ(c.states, k.texts.size()) << "a state without its stored text in this table";
    for (const auto& text : k.texts) {
      c.store_text(c.row, text);
      EXPECT_EQ(c.read(c.row), text);
    }
    for (const auto& [path, write] : c.writes) {
      for (std::size_t i = 0; i < c.states; ++i) {
        SCOPED_TRACE(path + " " + k.texts[i]);
        const auto key = write(i);
        // Both checks are needed: if writing and reading shared the same wrong text, the value
        // would still read back as itself, and only the raw column would show it.
        EXPECT_EQ(c.stored(key), k.texts[i]);
        EXPECT_EQ(c.read(key), k.texts[i]);
      }
    }
    for (const auto& text : k.near_misses) {
      c.store_text(c.row, text);
      EXPECT_EQ(c.read(c.row), "unknown") << text;
      EXPECT_EQ(c.stored(c.row), text) << "reading leaves the stored text as it was";
    }
    // Counted after the valid writes, whose inserts have already added their rows.
    const auto rows = c.rows();
    for (const auto& [path, write] : c.writes) {
      // c.states is the number of `unknown` itself, the one value that the loop over valid states
      // leaves out.
      EXPECT_TRUE(refused([&] { write(c.states); })) << path;
      // The text check catches a path that updates the existing row, the count below one that
      // inserts. For the ledger the row must still hold "Installed".
      EXPECT_EQ(c.stored(c.row), k.near_misses.back()) << path;
      EXPECT_EQ(c.rows(), rows) << path << " wrote a row";
    }
  }
}
