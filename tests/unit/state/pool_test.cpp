#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db_test_util.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using namespace std::chrono_literals;
using pmf::testing::TempDir;

namespace {
PoolOptions options(const std::string& db, std::size_t max, std::chrono::milliseconds timeout = 30s) {
  PoolOptions o;
  o.connect.path = db;
  o.max_connections = max;
  o.acquire_timeout = timeout;
  return o;
}

int prepared_statements(Connection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
  return n;
}
}  // namespace

TEST(Pool, StatementsAreCachedPerConnectionAndParametersBound) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 1));
  auto c = pool.acquire();
  c->exec_batch("CREATE TABLE t (a TEXT, b INTEGER, c REAL, d INTEGER)");
  for (int i = 0; i < 5; ++i) {
    c->execute("INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", std::string("it's; DROP TABLE t; --"),
               std::optional<std::int64_t>{}, 1.5, std::uint32_t{0xFFFFFFFFu});
  }
  EXPECT_EQ(prepared_statements(*c), 1);
  auto q = c->query("SELECT a, b, c, d FROM t LIMIT 1");
  auto r = q.next();
  EXPECT_EQ(r->text("a"), "it's; DROP TABLE t; --");
  EXPECT_TRUE(r->is_null("b"));
  EXPECT_EQ(r->f64("c"), 1.5);
  EXPECT_EQ(r->i64("d"), 4294967295);
  EXPECT_EQ(r->u32("d"), 0xFFFFFFFFu);
  EXPECT_THROW(r->text("nope"), Error);
  // The same text while its statement is busy runs on a one-off statement.
  auto inner = c->query("SELECT a, b, c, d FROM t LIMIT 1");
  EXPECT_TRUE(inner.next());
}

TEST(Pool, AWaitBeyondTheLimitTimesOut) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 2, 150ms));
  auto a = pool.acquire();
  auto b = pool.acquire();
  EXPECT_EQ(pool.open_connections(), 2u);
  auto start = std::chrono::steady_clock::now();
  try {
    pool.acquire();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "pool timed out while waiting for an open connection");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST(Pool, WaitersAreServedInOrder) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 1));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> ts;
  {
    auto held = pool.acquire();
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, i] {
        auto c = pool.acquire();
        std::lock_guard l(mu);
        order.push_back(i);
      });
      // Each one queues before the next starts.
      for (int spin = 0; pool.waiting() < static_cast<std::size_t>(i + 1) && spin < 5000; ++spin)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(pool.waiting(), static_cast<std::size_t>(i + 1));
    }
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, AConnectionLeftInATransactionIsNotReused) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 2));
  {
    auto c = pool.acquire();
    c->exec_batch("CREATE TABLE t (x)");
    c->exec_batch("BEGIN; INSERT INTO t VALUES (1);");
  }
  EXPECT_EQ(pool.open_connections(), 0u);
  auto c = pool.acquire();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Pool, TransactionRollsBackWithoutCommit) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 1));
  auto c = pool.acquire();
  c->exec_batch("CREATE TABLE t (x)");
  {
    Transaction tx(*c);
    c->execute("INSERT INTO t VALUES (1)");
  }
  {
    Transaction tx(*c);
    c->execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT group_concat(x) FROM t"), 2);
}
