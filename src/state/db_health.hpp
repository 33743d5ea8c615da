#pragma once
// The database file at start, before any store opens it: a data folder that
// is full or cannot be written, a file that another process holds, a file
// that is damaged (PRAGMA quick_check). A damaged file is moved aside beside
// itself with its -wal and -shm, a fresh file takes its place, and the
// tables that still read whole are copied into it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace pmf::state {

// Why the database cannot be used now; the user can mend each and try again.
class DatabaseUnavailable : public util::Error {
 public:
  enum class Kind {
    disk_full,   // the data folder's file system has no room
    unwritable,  // the data folder or the file cannot be written (EACCES, EROFS)
    locked,      // another process holds the file's write lock
  };
  DatabaseUnavailable(Kind kind, std::string folder, std::string text)
      : util::Error(std::move(text)), kind(kind), folder(std::move(folder)) {}

  Kind kind;
  std::string folder;              // the data folder
  std::uint64_t needed_bytes = 0;  // disk_full: free space the start asks for
  std::uint64_t free_bytes = 0;    // disk_full: free space there now
  // locked: the process that holds the lock, when the system names it.
  std::optional<int> holder_pid;
  std::string holder_name;
};

// The free space a start asks for in the data folder: room for the
// write-ahead log, the ledgers' growth and a fresh file after a damaged one.
inline constexpr std::uint64_t kStartFreeBytes = 16ull * 1024 * 1024;

struct HealthOptions {
  // How long the start waits for another holder of the file before it says so.
  std::chrono::milliseconds lock_wait{3000};
  std::uint64_t min_free_bytes = kStartFreeBytes;
  // The local calendar day "%Y-%m-%d" that names a damaged file's copy.
  std::string today;
  // PRAGMA quick_check over the whole file (off only for the start-up
  // benchmark's baseline).
  bool quick_check = true;
};

// The tables of one kind of record, brought back whole or not at all.
struct TableGroup {
  std::string_view name;  // "history", "uploads", ...: the word the page translates
  std::vector<std::string_view> tables;
};
// Every table of the schema, each in exactly one group.
const std::vector<TableGroup>& table_groups();

// What a damaged file cost.
struct DamagedDatabase {
  std::string copy_path;          // the damaged file, moved aside
  std::vector<std::string> lost;  // groups not brought back, in table_groups() order
  std::string reason;             // what SQLite said of the file
};

// Checks the data folder and the file (a missing file is fine: the stores
// create it). Throws DatabaseUnavailable; moves a damaged file aside and
// brings back what reads whole, answering what it cost; none when the file
// is sound.
std::optional<DamagedDatabase> check_database(const std::string& db_path, const HealthOptions& options);

// Moves the file aside and starts a fresh one with the groups that read
// whole (also for damage found after the check, by a store's open).
DamagedDatabase move_aside_and_recover(const std::string& db_path, const HealthOptions& options, std::string reason);

// "<name>.damaged-<today>", or with ".2", ".3", ... when a copy of that day
// is already there (with its -wal or -shm).
std::string damaged_copy_path(const std::string& db_path, std::string_view today);

// The failure as a DatabaseUnavailable when SQLite or the system said one of
// its causes (a full disk, a read-only file, a lock held elsewhere).
std::optional<DatabaseUnavailable> unavailable_cause(const std::exception& failure, const std::string& db_path,
                                                     const HealthOptions& options);
// True when the failure says the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
bool is_damage(const std::exception& failure);
// True when SQLite said the disk of the database is full (SQLITE_FULL).
bool is_database_full(const std::exception& failure);

}  // namespace pmf::state
