#include "state/db_health.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "log/log.hpp"
#include "platform/owner_only_file.hpp"
#include "state/schema.hpp"
#include "state/sqlite.hpp"
#include "util/best_effort.hpp"

namespace pmf::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::state::health";
constexpr char kHeaderMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// SQLite's lock bytes: the PENDING, RESERVED and SHARED range of the file
// (rollback journal), and the write lock of the -shm file (write-ahead log).
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kFileLockSpan = 2 + 510;
constexpr off_t kShmWriteLock = 120;

int primary(int code) { return code & 0xff; }

std::string folder_of(const std::string& db_path) { return fs::path(db_path).parent_path().string(); }

std::uint64_t free_bytes_of(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

DatabaseUnavailable disk_full(const std::string& folder, const HealthOptions& options, std::uint64_t free) {
  DatabaseUnavailable e(DatabaseUnavailable::Kind::disk_full, folder,
                        "the disk of the data folder " + folder + " is full (" + std::to_string(free) +
                            " bytes free, " + std::to_string(options.min_free_bytes) + " needed)");
  e.needed_bytes = options.min_free_bytes;
  e.free_bytes = free == UINT64_MAX ? 0 : free;
  return e;
}

DatabaseUnavailable unwritable(const std::string& folder, std::string_view why) {
  return DatabaseUnavailable(DatabaseUnavailable::Kind::unwritable, folder,
                             "the data folder " + folder + " cannot be written: " + std::string(why));
}

// The process that holds a lock SQLite takes on `file` over [start, start+len).
std::optional<int> lock_holder(const std::string& file, off_t start, off_t len) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = len;
  std::optional<int> pid;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) pid = probe.l_pid;
  ::close(fd);
  return pid;
}

std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

DatabaseUnavailable locked(const std::string& db_path) {
  const std::string folder = folder_of(db_path);
  DatabaseUnavailable e(DatabaseUnavailable::Kind::locked, folder,
                        "the database " + db_path + " is held by another process");
  e.holder_pid = lock_holder(db_path, kPendingByte, kFileLockSpan);
  if (!e.holder_pid) e.holder_pid = lock_holder(db_path + "-shm", kShmWriteLock, 8);
  if (e.holder_pid) e.holder_name = process_name(*e.holder_pid);
  return e;
}

// The data folder exists and has room; throws DatabaseUnavailable.
void check_data_folder(const std::string& folder, const HealthOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec == std::errc::no_space_on_device) throw disk_full(folder, options, 0);
  if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system ||
      ec == std::errc::operation_not_permitted)
    throw unwritable(folder, ec.message());
  const std::uint64_t free = free_bytes_of(folder);
  if (free < options.min_free_bytes) throw disk_full(folder, options, free);
}

// The file's answer to a write lock and to quick_check: none when sound,
// else what SQLite said of the damage. Throws DatabaseUnavailable.
std::optional<std::string> probe(const std::string& db_path, const HealthOptions& options) {
  ConnectOptions connect;
  connect.path = db_path;
  connect.create_if_missing = false;
  connect.busy_timeout_ms = static_cast<int>(options.lock_wait.count());
  try {
    auto c = Connection::open(connect);
    // A damaged file moves aside as it was found: no checkpoint at the close.
    sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The whole file is read once: mapped, with a cache that holds its pages.
    c->exec_batch("PRAGMA mmap_size = 268435456; PRAGMA cache_size = -65536;");
    c->exec_batch("BEGIN IMMEDIATE");
    c->exec_batch("ROLLBACK");
    if (!options.quick_check) return std::nullopt;
    auto q = c->query("PRAGMA quick_check");
    std::string said;
    while (auto row = q.next()) {
      std::string line = row->text_at(0);
      if (line == "ok") continue;
      if (!said.empty()) said += "; ";
      said += line;
      if (said.size() > 400) break;
    }
    if (said.empty()) return std::nullopt;
    return "quick_check: " + said;
  } catch (const DbError& e) {
    const int code = primary(e.code());
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return std::string(e.what());
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw locked(db_path);
    if (code == SQLITE_READONLY || code == SQLITE_PERM) throw unwritable(folder_of(db_path), e.what());
    if (code == SQLITE_FULL) throw disk_full(folder_of(db_path), options, free_bytes_of(folder_of(db_path)));
    throw;
  }
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

constexpr std::string_view kSiblings[] = {"-wal", "-shm", "-journal"};

// A scratch file left behind costs only its space.
void remove_with_siblings(const std::string& path) {
  util::best_effort([&] { fs::remove(path); });
  for (auto suffix : kSiblings) util::best_effort([&] { fs::remove(path + std::string(suffix)); });
}

// A copy of the damaged file to read from, its header's magic text put back
// (a file whose first bytes were overwritten then opens); the file itself
// stays as it was found.
void make_reading_copy(const std::string& db_path, const std::string& scratch) {
  remove_with_siblings(scratch);
  fs::copy_file(db_path, scratch);
  if (exists(db_path + "-wal")) fs::copy_file(db_path + "-wal", scratch + "-wal");
  std::fstream f(scratch, std::ios::in | std::ios::out | std::ios::binary);
  char head[sizeof kHeaderMagic] = {};
  f.read(head, sizeof head);
  if (f.gcount() == sizeof head && std::memcmp(head, kHeaderMagic, sizeof head) != 0) {
    f.clear();
    f.seekp(0);
    f.write(kHeaderMagic, sizeof kHeaderMagic);
  }
  if (!f.flush()) throw std::system_error(errno, std::generic_category(), "write " + scratch);
}

std::vector<std::string> column_names(Connection& c, std::string_view table, std::string_view schema) {
  std::vector<std::string> out;
  auto q = c.query("SELECT name FROM pragma_table_info(?, ?)", table, schema);
  while (auto r = q.next()) out.push_back(r->text_at(0));
  return out;
}

std::string ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Copies one table's rows, the columns both files have; throws when the old
// table does not read whole.
void copy_table(Connection& c, std::string_view table) {
  const auto old_columns = column_names(c, table, "old");
  if (old_columns.empty()) return;  // a table the old file never had: nothing lost
  {
    auto check = c.query("PRAGMA old.quick_check(" + ident(table) + ")");
    auto first = check.next();
    if (!first || first->text_at(0) != "ok") throw util::Error(std::string(table) + " does not read whole");
  }
  std::string cols;
  for (const auto& name : column_names(c, table, "main")) {
    if (std::find(old_columns.begin(), old_columns.end(), name) == old_columns.end()) continue;
    if (!cols.empty()) cols += ", ";
    cols += ident(name);
  }
  c.exec_batch("INSERT INTO main." + ident(table) + " (" + cols + ") SELECT " + cols + " FROM old." + ident(table));
}

// Fills the fresh file with each group whose tables read whole in the
// reading copy; answers the groups lost.
std::vector<std::string> bring_back(const std::string& fresh, const std::string& scratch) {
  ConnectOptions connect;
  connect.path = fresh;
  connect.foreign_keys = false;  // a group's rows arrive parents first, as the old file held them
  auto c = Connection::open(connect);
  c->exec_batch(kSchemaScript);
  std::vector<std::string> lost;
  try {
    c->query("ATTACH DATABASE ? AS old", scratch).run();
    c->exec_batch("SELECT count(*) FROM old.sqlite_master");
  } catch (const DbError& e) {
    if (primary(e.code()) == SQLITE_FULL) throw;
    log::warn(kLogTarget, "database: the damaged file cannot be read; nothing comes back",
              {log::display("error", e.what())});
    for (const auto& g : table_groups()) lost.emplace_back(g.name);
    return lost;
  }
  for (const auto& group : table_groups()) {
    try {
      Transaction tx(*c);
      for (auto table : group.tables) copy_table(*c, table);
      tx.commit();
    } catch (const std::exception& e) {
      if (is_database_full(e)) throw;
      log::warn(kLogTarget, "database: a group of the damaged file does not come back",
                {log::text("group", group.name), log::display("error", util::error_chain_text(e))});
      lost.emplace_back(group.name);
    }
  }
  c->exec_batch("DETACH DATABASE old");
  return lost;
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool out_of_space(const std::exception& e) {
  if (is_database_full(e)) return true;
  auto* sys = util::find_in_chain<std::system_error>(e);
  return sys && sys->code() == std::errc::no_space_on_device;
}

}  // namespace

const std::vector<TableGroup>& table_groups() {
  static const std::vector<TableGroup> groups = {
      {"history", {"transfers"}},
      {"uploads", {"upload_jobs", "upload_roots", "upload_parts", "upload_leases", "scene_folders"}},
      {"downloads", {"download_jobs", "download_files", "download_chunks"}},
      {"submissions", {"render_submission_jobs", "plugin_submit_inflight"}},
      {"settings", {"app_settings"}},
      {"plugins", {"dcc_installations", "plugin_install_ledger"}},
      {"jobs", {"live_jobs", "realtime_cursor", "auto_download_config", "auto_download_jobs"}},
      {"bell", {"bell_items", "notify_log"}},
  };
  return groups;
}

std::string damaged_copy_path(const std::string& db_path, std::string_view today) {
  const std::string base = db_path + ".damaged-" + std::string(today);
  auto taken = [](const std::string& p) { return exists(p) || exists(p + "-wal") || exists(p + "-shm"); };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string next = base + "." + std::to_string(n);
    if (!taken(next)) return next;
  }
}

DamagedDatabase move_aside_and_recover(const std::string& db_path, const HealthOptions& options, std::string reason) {
  DamagedDatabase out;
  out.reason = std::move(reason);
  // The fresh file is filled beside the damaged one, which moves aside only
  // then: a start stopped on the way (a full disk) finds the damage again.
  const std::string scratch = db_path + ".reading";
  const std::string fresh = db_path + ".fresh";
  remove_with_siblings(fresh);
  try {
    make_reading_copy(db_path, scratch);
    out.lost = bring_back(fresh, scratch);
  } catch (const std::exception& e) {
    remove_with_siblings(scratch);
    remove_with_siblings(fresh);
    if (out_of_space(e)) {
      const std::string folder = folder_of(db_path);
      DatabaseUnavailable full = disk_full(folder, options, free_bytes_of(folder));
      // Room for the reading copy and the fresh file besides the start's own.
      full.needed_bytes = options.min_free_bytes + 2 * (size_of(db_path) + size_of(db_path + "-wal"));
      throw full;
    }
    util::rethrow_with_context("start a fresh database");
  }
  remove_with_siblings(scratch);
  out.copy_path = damaged_copy_path(db_path, options.today);
  util::with_context("move the damaged database aside", [&] {
    fs::rename(db_path, out.copy_path);
    for (auto suffix : kSiblings) {
      const std::string sibling = db_path + std::string(suffix);
      if (exists(sibling)) fs::rename(sibling, out.copy_path + std::string(suffix));
    }
    fs::rename(fresh, db_path);
  });
  std::string lost_text;
  for (const auto& g : out.lost) lost_text += (lost_text.empty() ? "" : ",") + g;
  log::warn(kLogTarget, "database: the file was damaged; it was moved aside and a fresh one started",
            {log::display("copy", out.copy_path), log::text("lost", lost_text), log::text("reason", out.reason)});
  return out;
}

namespace {

// A file of an older start may still be open to others; one that cannot be
// narrowed is used as it is (the probe tells a file that cannot be used).
void keep_to_owner(const std::string& db_path) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = db_path + std::string(suffix);
    try {
      platform::narrow_to_owner(path);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "database: a file could not be kept to this user",
                {log::display("path", path), log::display("error", e.what())});
    }
  }
}

}  // namespace

std::optional<DamagedDatabase> check_database(const std::string& db_path, const HealthOptions& options) {
  check_data_folder(folder_of(db_path), options);
  if (!exists(db_path)) return std::nullopt;
  keep_to_owner(db_path);
  auto damage = probe(db_path, options);
  if (!damage) return std::nullopt;
  return move_aside_and_recover(db_path, options, std::move(*damage));
}

std::optional<DatabaseUnavailable> unavailable_cause(const std::exception& failure, const std::string& db_path,
                                                     const HealthOptions& options) {
  const std::string folder = folder_of(db_path);
  if (auto* known = util::find_in_chain<DatabaseUnavailable>(failure)) return *known;
  if (auto* db = util::find_in_chain<DbError>(failure)) {
    const int code = primary(db->code());
    if (code == SQLITE_FULL) return disk_full(folder, options, free_bytes_of(folder));
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return locked(db_path);
    if (code == SQLITE_READONLY || code == SQLITE_PERM) return unwritable(folder, db->what());
    if (code == SQLITE_CANTOPEN && ::access(folder.c_str(), W_OK) != 0) return unwritable(folder, db->what());
  }
  if (auto* sys = util::find_in_chain<std::system_error>(failure)) {
    const auto c = sys->code();
    if (c == std::errc::no_space_on_device) return disk_full(folder, options, free_bytes_of(folder));
    if (c == std::errc::permission_denied || c == std::errc::read_only_file_system ||
        c == std::errc::operation_not_permitted)
      return unwritable(folder, sys->what());
  }
  return std::nullopt;
}

bool is_database_full(const std::exception& failure) {
  auto* db = util::find_in_chain<DbError>(failure);
  return db && primary(db->code()) == SQLITE_FULL;
}

bool is_damage(const std::exception& failure) {
  auto* db = util::find_in_chain<DbError>(failure);
  return db && (primary(db->code()) == SQLITE_CORRUPT || primary(db->code()) == SQLITE_NOTADB);
}

}  // namespace pmf::state
