/*
 * Finds the highest number used in stored "job-N" ids by joining one suffix query per ledger into
 * a single statement and comparing the results as integers. SQL drops malformed ids, and the
 * parser drops those too large for 64 bits.
 */
#include "state/job_numbers.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "state/pool.hpp"
#include "util/error.hpp"

namespace pmf::state {

namespace {

// substr counts from 1, so position 5 is the first character after "job-". "job-12" yields "12",
// while "job-" and "job-12a" are filtered out.
std::string suffix_query(std::string_view table, std::string_view column) {
  std::string c(column), t(table);
  return "SELECT substr(" + c + ",5) AS s FROM " + t + "\n" + "             WHERE " + c + " GLOB 'job-*' AND substr(" +
         c + ",5) <> ''\n" + "             AND substr(" + c + ",5) NOT GLOB '*[^0-9]*'";
}

// An overflowing digit string gives none, so its row is skipped rather than failing the whole
// query.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint64_t> select_largest_job_number(Pool& pool) {
  return pool.with([](Connection& c) {
    // The transfers store opens later and may add engine_id only then.
    std::int64_t has_engine_id = util::with_context("probe transfers.engine_id", [&] {
      // A missing table also counts 0 here; naming an absent column in the UNION would make the
      // statement fail.
      auto q = c.query("SELECT COUNT(*) FROM pragma_table_info('transfers') WHERE name = 'engine_id'");
      auto r = q.next();
      return r ? r->i64_at(0) : 0;
    });
    // Table and column names are fixed here, never outside input.
    std::string sql = suffix_query("download_jobs", "job_id") + " UNION " + suffix_query("download_files", "job_id");
    if (has_engine_id > 0) sql += " UNION " + suffix_query("transfers", "engine_id");
    return util::with_context("select job seq suffixes", [&] {
      std::optional<std::uint64_t> best;
      auto q = c.query(sql);
      while (auto r = q.next()) {
        auto v = parse_u64(r->text("s"));
        // Compared as numbers, since as text "9" would rank above "10".
        if (v && (!best || *v > *best)) best = v;
      }
      return best;
    });
  });
}

}  // namespace pmf::state
