#include "context/job_ids.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "state/pool.hpp"
#include "util/error.hpp"
#include "log/log.hpp"

namespace pmf::context {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kTarget = "pmf_desktop_lib::context";

std::string suffix_query(std::string_view table, std::string_view column) {
  std::string c(column), t(table);
  return "SELECT substr(" + c + ",5) AS s FROM " + t + "\n" +
         "             WHERE " + c + " GLOB 'job-*' AND substr(" + c + ",5) <> ''\n" +
         "             AND substr(" + c + ",5) NOT GLOB '*[^0-9]*'";
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> ledger_max(state::Pool& pool) {
  return pool.with([](state::Connection& c) {
    std::int64_t has_engine_id = with_context("probe transfers.engine_id", [&] {
      auto q = c.query("SELECT COUNT(*) FROM pragma_table_info('transfers') WHERE name = 'engine_id'");
      auto r = q.next();
      return r ? r->i64_at(0) : 0;
    });
    // Table and column names are fixed here, never outside input.
    std::string sql = suffix_query("download_jobs", "job_id") + " UNION " + suffix_query("download_files", "job_id");
    if (has_engine_id > 0) sql += " UNION " + suffix_query("transfers", "engine_id");
    return with_context("select job seq suffixes", [&] {
      std::optional<std::uint64_t> best;
      auto q = c.query(sql);
      while (auto r = q.next()) {
        auto v = parse_u64(r->text("s"));
        if (v && (!best || *v > *best)) best = v;
      }
      return best;
    });
  });
}

}  // namespace

std::uint64_t clock_seed_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

std::string next_job_id(std::atomic<std::uint64_t>& job_seq) {
  for (;;) {
    std::uint64_t c = job_seq.load();
    while (c != kMax) {
      if (job_seq.compare_exchange_weak(c, c + 1)) return "job-" + std::to_string(c);
    }
    std::uint64_t m = clock_seed_ms();
    log::warn(kTarget, "job ids: the counter reached u64::MAX; reseeding from the clock");
    std::uint64_t expected = kMax;
    if (job_seq.compare_exchange_strong(expected, m == kMax ? kMax : m + 1)) return "job-" + std::to_string(m);
  }
}

std::uint64_t seed_job_seq(state::Pool& pool) {
  try {
    auto n = ledger_max(pool);
    if (!n) return 1;
    if (*n < kMax) return *n + 1;
    log::warn(kTarget, "job ids: the ledger holds job-" + std::to_string(*n) + "; seeding from the clock");
    return clock_seed_ms();
  } catch (const std::exception& e) {
    log::warn(kTarget, "job ids: could not read the ledger max; seeding from the clock",
              {log::display("error", error_chain_text(e))});
    return clock_seed_ms();
  }
}

}  // namespace pmf::context
