#include "state/pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db_test_util.hpp"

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

// Times the calling thread gave up the processor of its own accord: each
// sleep on a condition variable or a contended lock counts one.
long voluntary_switches() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// Starts `n` threads that each borrow a connection while `pool` has none
// free, one after the other so they queue in order; `body(i)` runs with the
// borrowed connection.
template <class F>
std::vector<std::thread> queue_waiters(Pool& pool, int n, F body) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&pool, body, i] { body(i); });
    for (int spin = 0; pool.waiting() < static_cast<std::size_t>(i + 1) && spin < 5000; ++spin)
      std::this_thread::sleep_for(1ms);
  }
  return ts;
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
    ts = queue_waiters(pool, 4, [&](int i) {
      auto c = pool.acquire();
      std::lock_guard l(mu);
      order.push_back(i);
    });
    ASSERT_EQ(pool.waiting(), 4u);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Thirty-two workers on four connections: a release that woke every waiter
// made each hand-over cost as many wake-ups as there were waiters.
TEST(Pool, AReleasedConnectionWakesOnlyTheWaiterItGoesTo) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 1));
  constexpr int kWaiters = 24;
  std::atomic<long> switches{0};
  std::vector<std::thread> ts;
  {
    auto held = pool.acquire();
    ts = queue_waiters(pool, kWaiters, [&](int) {
      long before = voluntary_switches();
      auto c = pool.acquire();
      switches += voluntary_switches() - before;
    });
    ASSERT_EQ(pool.waiting(), static_cast<std::size_t>(kWaiters));
  }
  for (auto& t : ts) t.join();
  // Each waiter sleeps once in the queue and at most once or twice more on
  // the pool's lock as it wakes; waking all of them each time adds up to
  // kWaiters * (kWaiters + 1) / 2.
  EXPECT_LE(switches.load(), 4 * kWaiters);
  EXPECT_EQ(pool.waiting(), 0u);
}

// A connection closed on its way back (left in a transaction) frees its
// place for the first waiter, which opens a new one instead of timing out.
TEST(Pool, AClosedConnectionsPlaceGoesToTheFirstWaiter) {
  TempDir dir;
  Pool pool(options(dir.file("p.sqlite3"), 1, 20s));
  bool clean = false;
  std::vector<std::thread> ts;
  {
    auto held = pool.acquire();
    held->exec_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);");
    ts = queue_waiters(pool, 1, [&](int) {
      auto c = pool.acquire();
      clean = !c->in_transaction() && pmf::testing::scalar(*c, "SELECT COUNT(*) FROM t") == 0;
    });
    ASSERT_EQ(pool.waiting(), 1u);
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(clean);
  EXPECT_EQ(pool.open_connections(), 1u);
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
