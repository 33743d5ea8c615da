/*
 * Checks the upload side of the resume file: jobs found or inserted by key, batched writes, parts,
 * roots, and the parsing of upload entries from JSON. Jobs and parts are written through the store
 * and read back both as typed rows and, where the exact column value matters, with plain SQL. That
 * second path also plants state texts the typed API refuses to write. Parts hang on a job's id, so
 * tests insert the job first and pass on the id it returns.
 */
#include "state/resume_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db_test_util.hpp"
#include "state/pool.hpp"
#include "upload_job_row.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// Gives a complete row for a key, so a test only sets the fields it is about; uploading is the
// default state.
UploadJobRow job(std::string key, UploadJobState state = UploadJobState::uploading) {
  return pmf::testing::upload_job_row(std::move(key), state);
}

struct ResumeStoreTest : ::testing::Test {
  TempDir dir;
  ResumeStore store = ResumeStore::open(dir.file("resume.sqlite3"));

  // The state column as the file holds it.
  std::string stored_state(const std::string& key) const {
    // The key must have a row, since the result of next() is used without a test for an empty one.
    return store.pool().with(
        [&](Connection& c) { return c.query("SELECT state FROM upload_jobs WHERE key = ?", key).next()->text_at(0); });
  }
};

}  // namespace

TEST_F(ResumeStoreTest, InsertIsFindOrInsertAndTheStoredRowWins) {
  auto id = store.insert_upload_job(job("proj/a"));
  auto other = job("proj/a", UploadJobState::complete);
  other.upload_id = "up-2";
  other.total_size = 1;
  // The key decides alone: state, upload id and total size all differ, yet the call returns the
  // first row's id and drops the new values.
  EXPECT_EQ(store.insert_upload_job(other), id);

  auto row = store.select_upload_job("proj/a");
  ASSERT_TRUE(row);
  auto want = job("proj/a");
  want.id = id;
  EXPECT_EQ(*row, want);  // unchanged, attempts 0
  EXPECT_EQ(scalar(store.pool().acquire().operator*(), "SELECT last_error IS NULL FROM upload_jobs"), 1);
  EXPECT_FALSE(store.select_upload_job("proj/none"));
}

// The batched writes of single-PUT rows, by key and in their order: a begun
// row that the key already has keeps its state and takes the new CRC; an
// unsent mark counts the attempt; a key without a row is left alone. A
// state that follows a begin in the batch lands on the row, new or kept,
// and one after an unsent mark still comes after it. A replacing row takes
// the place of the key's row whole.
TEST_F(ResumeStoreTest, BatchedJobWritesGoByKeyInTheirOrder) {
  auto kept = job("proj/kept", UploadJobState::unsent);
  kept.full_object_crc = 1;
  store.insert_upload_job(kept);
  store.insert_upload_job(job("proj/again", UploadJobState::unsent));
  store.insert_upload_job(job("proj/replaced", UploadJobState::unsent));
  const std::int64_t replaced_id = *store.select_upload_job("proj/replaced")->id;
  auto replacing = job("proj/replaced");
  replacing.source_size = 4321;
  replacing.source_mtime = 99;
  replacing.full_object_crc = 5;
  // A begin carries its state inside the row; the separate state member is filled only because the
  // struct has one.
  auto begin = [](UploadJobRow r, std::uint32_t crc) {
    r.full_object_crc = crc;
    return UploadJobWrite{UploadJobWrite::Kind::begin, std::move(r), UploadJobState::uploading, std::nullopt};
  };
  // For these kinds the row serves to carry the key. A state write lands st; an unsent write does
  // not use it, as proj/kept ends unsent although uploading is passed here.
  auto by_key = [](UploadJobWrite::Kind kind, std::string key, UploadJobState st, std::optional<std::string> err) {
    UploadJobWrite w{kind, job(std::move(key)), st, std::move(err)};
    return w;
  };
  // The writes for one key depend on each other, so they cannot be regrouped by kind. proj/order
  // runs begin, failed, unsent, complete: the unsent mark takes attempts from 0 to 1, and the
  // complete after it gives the final state. proj/none has no row, and a state write must not
  // create one.
  store.apply_upload_job_writes({
      begin(job("proj/new"), 0xFFFFFFFFu),
      begin(job("proj/kept"), 7),
      by_key(UploadJobWrite::Kind::state, "proj/new", UploadJobState::complete, std::nullopt),
      by_key(UploadJobWrite::Kind::unsent, "proj/kept", UploadJobState::uploading, "net.timeout"),
      by_key(UploadJobWrite::Kind::state, "proj/none", UploadJobState::complete, std::nullopt),
      begin(job("proj/again"), 9),
      by_key(UploadJobWrite::Kind::state, "proj/again", UploadJobState::complete, std::nullopt),
      begin(job("proj/order"), 3),
      by_key(UploadJobWrite::Kind::state, "proj/order", UploadJobState::failed, std::nullopt),
      by_key(UploadJobWrite::Kind::unsent, "proj/order", UploadJobState::uploading, "net.reset"),
      by_key(UploadJobWrite::Kind::state, "proj/order", UploadJobState::complete, std::nullopt),
      UploadJobWrite{UploadJobWrite::Kind::replace, replacing, UploadJobState::uploading, std::nullopt},
      by_key(UploadJobWrite::Kind::state, "proj/replaced", UploadJobState::complete, std::nullopt),
  });
  auto replaced = store.select_upload_job("proj/replaced");
  // The replaced row keeps its id, which matters because upload parts refer to their job by id and
  // not by key.
  EXPECT_EQ(replaced->id, replaced_id);
  EXPECT_EQ(replaced->state, UploadJobState::complete);
  EXPECT_EQ(replaced->source_size, 4321);
  EXPECT_EQ(replaced->source_mtime, 99);
  EXPECT_EQ(replaced->full_object_crc, 5u);
  auto again = store.select_upload_job("proj/again");
  EXPECT_EQ(again->state, UploadJobState::complete);
  EXPECT_EQ(again->full_object_crc, 9u);
  auto order = store.select_upload_job("proj/order");
  EXPECT_EQ(order->state, UploadJobState::complete);
  EXPECT_EQ(order->attempts, 1);
  EXPECT_EQ(order->full_object_crc, 3u);
  auto fresh = store.select_upload_job("proj/new");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, UploadJobState::complete);
  EXPECT_EQ(fresh->full_object_crc, 0xFFFFFFFFu);
  auto old = store.select_upload_job("proj/kept");
  // Planted with CRC 1 and state unsent: the begin changes the CRC to 7 but not the state, then
  // the unsent mark raises attempts from 0 to 1.
  EXPECT_EQ(old->state, UploadJobState::unsent);
  EXPECT_EQ(old->full_object_crc, 7u);
  EXPECT_EQ(old->attempts, 1);
  EXPECT_FALSE(store.select_upload_job("proj/none"));
  EXPECT_EQ(store.pool().with([](Connection& c) {
    return c.query("SELECT last_error FROM upload_jobs WHERE key = 'proj/kept'").next()->text_at(0);
  }),
            "net.timeout");
}

TEST_F(ResumeStoreTest, ConcurrentInsertsOfOneKeyAllGetTheSameRow) {
  constexpr int kThreads = 8;
  // Each round uses a fresh key, because only the first insert of a key can race; once the row
  // exists, later calls merely find it.
  for (int round = 0; round < 20; ++round) {
    std::string key = "proj/race-" + std::to_string(round);
    // Every thread writes just its own slot of these vectors, so no lock is needed, and the slots
    // are read only after all threads are joined.
    std::vector<std::int64_t> ids(kThreads, -1);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // An exception that leaves a thread's function ends the whole process, so its text is kept
        // and checked on the main thread.
        try {
          ids[t] = store.insert_upload_job(job(key));
        } catch (const std::exception& e) {
          errors[t] = error_chain_text(e);
        }
      });
    }
    for (auto& t : ts) t.join();
    for (int t = 0; t < kThreads; ++t) {
      // Needed beside the id check: if every insert failed, all ids would still be equal, at -1.
      EXPECT_EQ(errors[t], "");
      EXPECT_EQ(ids[t], ids[0]);
    }
  }
}

TEST_F(ResumeStoreTest, ChecksumsKeepAllThirtyTwoBitsAndNullsReadAsNone) {
  auto a = job("proj/crc");
  a.full_object_crc = 0xFFFFFFFFu;
  a.sts_expiry = 99;
  auto id = store.insert_upload_job(a);
  auto c = store.pool().acquire();
  // Read as a plain 64-bit integer, the column must hold 4294967295; a CRC that passed through a
  // signed 32-bit value would show up as -1.
  EXPECT_EQ(scalar(*c, "SELECT full_object_crc FROM upload_jobs WHERE id = " + std::to_string(id)), 4294967295);
  EXPECT_EQ(store.select_upload_job("proj/crc")->full_object_crc, 0xFFFFFFFFu);

  auto b = store.insert_upload_job(job("proj/nulls"));
  (void)b;
  auto nb = store.select_upload_job("proj/nulls");
  EXPECT_EQ(nb->full_object_crc, std::nullopt);
  EXPECT_EQ(nb->sts_expiry, std::nullopt);

  // Both the highest and the lowest bit are set, 2147483649 in decimal, so the update path is held
  // to the same full range as the insert.
  store.update_full_crc(id, 0x80000001u);
  EXPECT_EQ(store.select_upload_job("proj/crc")->full_object_crc, 0x80000001u);
}

TEST_F(ResumeStoreTest, PendingJobsStopAtTheRoundCap) {
  struct Case {
    const char* key;
    UploadJobState state;
    // How many times mark_job_unsent is called on the row, and so the attempts it ends with.
    int unsent_rounds;
    bool pending;
  };
  const Case cases[] = {
      {"k-up0", UploadJobState::uploading, 0, true},  {"k-un1", UploadJobState::unsent, 1, true},
      {"k-un2", UploadJobState::unsent, 2, true},     {"k-un3", UploadJobState::unsent, 3, false},
      {"k-done", UploadJobState::complete, 0, false}, {"k-fail", UploadJobState::failed, 0, false},
      {"k-skip", UploadJobState::skipped, 0, false},
  };
  for (const auto& k : cases) {
    // Rows meant to be unsent go in as uploading and reach their state through mark_job_unsent, so
    // that attempts are counted by the store and not planted.
    auto id =
        store.insert_upload_job(job(k.key, k.state == UploadJobState::unsent ? UploadJobState::uploading : k.state));
    // Reasons alternate: round 0 passes none, round 1 "slow", round 2 none. k-un2 therefore ends
    // with "slow" and k-un3 with NULL, which the last two checks rely on.
    for (int i = 0; i < k.unsent_rounds; ++i)
      store.mark_job_unsent(id, i % 2 ? std::optional<std::string>("slow") : std::nullopt);
  }
  std::set<std::string> pending;
  for (auto& j : store.jobs_pending()) pending.insert(j.key);
  // The cap lies between two and three rounds: k-un2 is still pending, k-un3 is not.
  for (const auto& k : cases) EXPECT_EQ(pending.count(k.key), k.pending ? 1u : 0u) << k.key;

  // The row that hit the cap is still unsent, so it is the attempt count and not a changed state
  // that keeps it out of the pending list.
  auto un3 = store.select_upload_job("k-un3");
  EXPECT_EQ(un3->state, UploadJobState::unsent);
  EXPECT_EQ(un3->attempts, 3);
  auto c = store.pool().acquire();
  // The last call passed no reason: NULL, and the count still moved.
  EXPECT_EQ(scalar(*c, "SELECT last_error IS NULL FROM upload_jobs WHERE key = 'k-un3'"), 1);
  EXPECT_EQ(scalar(*c, "SELECT last_error = 'slow' FROM upload_jobs WHERE key = 'k-un2'"), 1);
}

TEST_F(ResumeStoreTest, PartsOrderReplaceAndCascade) {
  auto id = store.insert_upload_job(job("proj/parts"));
  // Inserted as 3, 1, 2 so that the ascending order read back has to come from the query and not
  // from insertion.
  store.insert_upload_part(id, {3, "e3", 3, 10, UploadPartState::completed});
  store.insert_upload_part(id, {1, "e1", 0xFFFFFFFFu, 10, UploadPartState::completed});
  store.insert_upload_part(id, {2, "e2", 2, 10, UploadPartState::completed});
  // Same job and part number as the line before: the newer etag, CRC and size replace the old
  // ones, leaving three parts and not four.
  store.insert_upload_part(id, {2, "e2b", 22, 11, UploadPartState::completed});
  auto parts = store.select_upload_parts(id);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (UploadPartRow{1, "e1", 0xFFFFFFFFu, 10, UploadPartState::completed}));
  EXPECT_EQ(parts[1], (UploadPartRow{2, "e2b", 22, 11, UploadPartState::completed}));
  EXPECT_EQ(parts[2].part_number, 3u);
  // The text an earlier build wrote reads back as its state; one no build
  // wrote reads as unknown, which is never written.
  auto c = store.pool().acquire();
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM upload_parts WHERE state = 'completed'"), 3);
  // Differs from the stored text by its capital only, so the decoding is shown to be
  // case-sensitive.
  c->execute("UPDATE upload_parts SET state = 'Completed' WHERE part_number = 3");
  EXPECT_EQ(store.select_upload_parts(id)[2].state, UploadPartState::unknown);
  EXPECT_THROW(store.insert_upload_part(id, {4, "e4", 4, 10, UploadPartState::unknown}), std::invalid_argument);
  EXPECT_EQ(store.select_upload_parts(id).size(), 3u);

  store.update_upload_job_state(id, UploadJobState::complete);
  EXPECT_EQ(store.select_completed_keys("proj/"), std::vector<std::string>{"proj/parts"});
  // Only the job is deleted here; its three parts go with it through the foreign key, which works
  // only on connections that enforce such keys.
  store.delete_upload_job(id);
  EXPECT_TRUE(store.select_upload_parts(id).empty());
  EXPECT_FALSE(store.select_upload_job("proj/parts"));
}

// The store's own queries agree with the states: which rows a resume goes
// on with and which keys are done. A text no build wrote (a near miss of a
// real one) reads as unknown: not complete, so resumed and never counted
// done, as before the state was typed.
TEST_F(ResumeStoreTest, TheQueriesFindRowsByTheirStates) {
  struct Case {
    UploadJobState state;
    const char* text;  // stored in its place by an earlier build
    bool pending;
    bool completed;
  };
  const Case cases[] = {
      {UploadJobState::uploading, "uploading", true, false}, {UploadJobState::unsent, "unsent", true, false},
      {UploadJobState::complete, "complete", false, true},   {UploadJobState::skipped, "skipped", false, false},
      {UploadJobState::failed, "failed", false, false},      {UploadJobState::unknown, "Complete", true, false},
      {UploadJobState::unknown, "done", true, false}};
  // One row goes through all the cases, so each list below holds either this row or nothing.
  auto id = store.insert_upload_job(job("proj/s"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The typed update refuses unknown, so those two cases get their text from the raw update
    // alone, which runs for every case.
    if (c.state != UploadJobState::unknown) store.update_upload_job_state(id, c.state);
    store.pool().with(
        [&](Connection& conn) { conn.execute("UPDATE upload_jobs SET state = ? WHERE id = ?", c.text, id); });
    // An assert, because the next check indexes the first pending row and must not run on an empty
    // list.
    ASSERT_EQ(store.jobs_pending().size(), c.pending ? 1u : 0u);
    if (c.pending) {
      EXPECT_EQ(store.jobs_pending()[0].state, c.state);
    }
    EXPECT_EQ(store.select_completed_keys("proj/").size(), c.completed ? 1u : 0u);
    EXPECT_EQ(store.select_upload_job("proj/s")->is(UploadJobState::complete), c.completed);
  }
}

// Unknown is never written: each write path refuses it before touching the
// file, and a batch holding it writes none of its rows.
TEST_F(ResumeStoreTest, AnUnknownJobStateIsNeverWritten) {
  auto id = store.insert_upload_job(job("proj/k", UploadJobState::unsent));
  EXPECT_THROW(store.update_upload_job_state(id, UploadJobState::unknown), std::invalid_argument);
  EXPECT_THROW(store.insert_upload_job(job("proj/n", UploadJobState::unknown)), std::invalid_argument);
  // Refused although proj/k exists and the incoming row would have been dropped anyway: the state
  // is checked before the key is looked up.
  EXPECT_THROW(store.insert_upload_job(job("proj/k", UploadJobState::unknown)), std::invalid_argument);
  // The unknown state comes second in both batches, behind a valid write, and sits once in the
  // write's own state and once in the row of a begin. A store that checked each write only on
  // reaching it would already have applied the first.
  const std::vector<std::vector<UploadJobWrite>> batches = {
      {{UploadJobWrite::Kind::begin, job("proj/n"), UploadJobState::uploading, std::nullopt},
       {UploadJobWrite::Kind::state, job("proj/k"), UploadJobState::unknown, std::nullopt}},
      {{UploadJobWrite::Kind::state, job("proj/k"), UploadJobState::complete, std::nullopt},
       {UploadJobWrite::Kind::begin, job("proj/n", UploadJobState::unknown), UploadJobState::uploading, std::nullopt}},
  };
  for (const auto& batch : batches) EXPECT_THROW(store.apply_upload_job_writes(batch), std::invalid_argument);
  EXPECT_FALSE(store.select_upload_job("proj/n"));
  // Still unsent, so the complete write that led the second batch did not land either.
  EXPECT_EQ(stored_state("proj/k"), "unsent");
  EXPECT_EQ(store.select_upload_job("proj/k")->attempts, 0);
}

TEST_F(ResumeStoreTest, RootsLandWholeOnceAndDeleteByPrefix) {
  // A root is identified by prefix and rel together: the second entry repeats p1/ with a and is
  // skipped without an error, even though its path and size differ.
  store.insert_roots({{"p1/", "/a", "a", 1}, {"p1/", "/a-again", "a", 2}, {"p2/", "/b", "b", 3}});
  // An empty list is accepted and changes nothing.
  store.insert_roots({});
  auto roots = store.select_upload_roots();
  ASSERT_EQ(roots.size(), 2u);
  std::set<std::string> rels;
  for (auto& r : roots) {
    rels.insert(r.project_prefix + r.rel);
    if (r.rel == "a") {
      EXPECT_EQ(r.source_path, "/a");  // the first one wins
    }
  }
  EXPECT_EQ(rels, (std::set<std::string>{"p1/a", "p2/b"}));
  store.delete_upload_roots("p1/");
  roots = store.select_upload_roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].project_prefix, "p2/");

  // A failing insert leaves nothing of its call behind.
  {
    // The trigger makes SQLite itself refuse one chosen row, which gives a failure in the middle
    // of a call. The block hands the connection back before the store needs one.
    auto c = store.pool().acquire();
    c->exec_batch(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON upload_roots WHEN NEW.rel = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  try {
    // The first root is acceptable and the second is refused, so the count of 1 afterwards, the
    // p2/ row alone, shows that the first was rolled back too.
    store.insert_roots({{"p3/", "/x", "x", 1}, {"p3/", "/bad", "bad", 1}});
    FAIL();
  } catch (const std::exception& e) {
    // The text has to begin with the store's own context, with SQLite's message behind it.
    EXPECT_EQ(error_chain_text(e).rfind("insert upload_root: ", 0), 0u) << error_chain_text(e);
  }
  EXPECT_EQ(store.select_upload_roots().size(), 1u);
}

TEST(UploadEntries, ReadsObjectsAndPositionalArrays) {
  // A null size reads the same as a missing one, and unknown members are ignored.
  // 18446744073709551615 is the largest unsigned 64-bit value, so sizes cannot pass through a
  // signed type or a double. Arrays hold path, rel, size and restat in that order, and the last
  // two may be left off.
  auto ok = deserialize_upload_entries(Json::parse(R"([
    {"path": "/a", "rel": "a"},
    {"path": "/b", "rel": "b", "size": null, "restat": true, "other": [1, 2]},
    {"path": "/c", "rel": "c", "size": 18446744073709551615},
    ["/d", "d", 10, true],
    ["/e", "e"]
  ])"));
  ASSERT_EQ(ok.size(), 5u);
  EXPECT_EQ(ok[0], (UploadEntry{"/a", "a", std::nullopt, false}));
  EXPECT_EQ(ok[1], (UploadEntry{"/b", "b", std::nullopt, true}));
  EXPECT_EQ(ok[2].size, 18446744073709551615ull);
  EXPECT_EQ(ok[3], (UploadEntry{"/d", "d", 10, true}));
  EXPECT_EQ(ok[4], (UploadEntry{"/e", "e", std::nullopt, false}));

  // One fault per text: a negative or fractional size, a missing rel, arrays of one and of five
  // items, a number for a string, a number for a boolean, a bare string as an entry, and a single
  // object where the list belongs.
  const char* refused[] = {
      R"([{"path": "/a", "rel": "a", "size": -1}])",
      R"([{"path": "/a", "rel": "a", "size": 1.5}])",
      R"([{"path": "/a"}])",
      R"([["/a"]])",
      R"([["/a", "a", 1, true, 5]])",
      R"([{"path": "/a", "rel": 3}])",
      R"([{"path": "/a", "rel": "a", "restat": 1}])",
      R"(["/a"])",
      R"({"path": "/a", "rel": "a"})",
  };
  for (auto* text : refused) {
    EXPECT_THROW(deserialize_upload_entries(Json::parse(text)), Error) << text;
  }
  // The list above already shows that this input throws, so only the wording is checked here: it
  // names the struct and its full element count.
  try {
    deserialize_upload_entries(Json::parse(R"([["/a"]])"));
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("struct UploadEntry with 4 elements"), std::string::npos);
  }
}
