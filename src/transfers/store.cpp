#include "transfers/store.hpp"

#include <array>

#include "log/log.hpp"
#include "state/pool.hpp"
#include "transfers/recorder.hpp"
#include "util/error.hpp"

namespace pmf::transfers {

namespace {
constexpr std::array<std::string_view, 6> kKindTexts = {"upload", "plugin", "output", "folder", "autodl", "keys"};

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
std::uint32_t low_u32(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

std::string select_rows(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kTransferColumns;
  sql += " FROM transfers ";
  sql += where;
  return sql;
}
}  // namespace

std::string_view transfer_kind_str(TransferKind k) { return kKindTexts[static_cast<std::size_t>(k)]; }

std::optional<TransferKind> transfer_kind_from_str(std::string_view s) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == s) return static_cast<TransferKind>(i);
  return std::nullopt;
}

TransferRow read_transfer_row(const state::Row& r) {
  TransferRow t;
  t.id = r.i64("id");
  t.kind = r.text("kind");
  t.engine_id = r.opt_text("engine_id");
  t.backend_job_id = r.opt_i64("backend_job_id");
  if (!t.backend_job_id) t.backend_job_id = r.opt_i64("job_id");
  t.label = r.opt_text("label");
  t.prefix = r.opt_text("prefix");
  t.dest = r.opt_text("dest");
  t.bytes_total = non_negative(r.i64("bytes_total"));
  t.bytes_done = non_negative(r.i64("bytes_done"));
  t.files_total = low_u32(r.i64("files_total"));
  t.files_done = low_u32(r.i64("files_done"));
  t.files_failed = low_u32(r.i64("files_failed"));
  t.state = r.text("state");
  t.paused = r.i64("paused") != 0;
  t.reason_code = r.opt_text("reason_code");
  t.started_at = r.i64("started_at");
  t.updated_at = r.opt_i64("updated_at");
  t.finished_at = r.opt_i64("finished_at");
  t.target = r.opt_text("target");
  t.guide_seen = r.i64("guide_seen") != 0;
  return t;
}

std::optional<TransferRow> find_transfer(state::Pool& pool, TransferKind kind, const std::string& engine_id,
                                         const std::optional<std::string>& owner, bool open_or_interrupted_only) {
  return with_context("find transfer", [&]() -> std::optional<TransferRow> {
    return pool.with([&](state::Connection& c) -> std::optional<TransferRow> {
      static const std::string sql =
          select_rows("WHERE kind = ? AND engine_id = ? AND owner_id IS ? ORDER BY id DESC LIMIT 1");
      auto q = c.query(sql, transfer_kind_str(kind), engine_id, owner);
      auto row = q.next();
      if (!row) return std::nullopt;
      TransferRow t = read_transfer_row(*row);
      if (open_or_interrupted_only && t.finished_at && t.state != "interrupted") return std::nullopt;
      return t;
    });
  });
}

std::optional<TransferRow> get_transfer(state::Pool& pool, std::int64_t id) {
  return with_context("get transfer", [&]() -> std::optional<TransferRow> {
    return pool.with([&](state::Connection& c) -> std::optional<TransferRow> {
      static const std::string sql = select_rows("WHERE id = ?");
      auto q = c.query(sql, id);
      auto row = q.next();
      if (!row) return std::nullopt;
      return read_transfer_row(*row);
    });
  });
}

std::optional<std::optional<std::string>> select_transfer_owner(state::Pool& pool, std::int64_t id) {
  return with_context("select transfer owner", [&]() -> std::optional<std::optional<std::string>> {
    return pool.with([&](state::Connection& c) -> std::optional<std::optional<std::string>> {
      auto q = c.query("SELECT owner_id FROM transfers WHERE id = ?", id);
      auto row = q.next();
      if (!row) return std::nullopt;
      return row->opt_text("owner_id");
    });
  });
}

std::vector<TransferRow> select_resumable_transfers(const TransfersRecorder& recorder,
                                                    const std::optional<std::string>& owner,
                                                    const std::vector<TransferKind>& kinds) {
  if (!owner || !recorder.store() || !recorder.is_recording() || kinds.empty()) return {};
  try {
    return with_context("select resumable transfers", [&] {
      std::string sql = select_rows("WHERE owner_id = ? AND state != 'complete' AND kind IN (");
      for (std::size_t i = 0; i < kinds.size(); ++i) sql += i ? ",?" : "?";
      sql += ") ORDER BY id DESC";
      return recorder.store()->pool().with([&](state::Connection& c) {
        auto q = c.query(sql, *owner);
        int i = 2;
        for (auto k : kinds) q.bind_text(i++, transfer_kind_str(k));
        std::vector<TransferRow> out;
        while (auto row = q.next()) out.push_back(read_transfer_row(*row));
        return out;
      });
    });
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::transfers::store", "transfers: could not read the rows a resume finishes",
              {log::display("error", error_chain_text(e))});
    return {};
  }
}

}  // namespace pmf::transfers
