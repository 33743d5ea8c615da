#pragma once
// The ledger rows of a run's single-PUT files, read for many files on one
// connection when the first of them asks: a lookup a file on the workers'
// path otherwise queued thirty-two workers on the database's four
// connections. Only a file's own steps write its row, and none has before it
// asks, so a row read for its neighbours is the row it would have read. Each
// row is handed out once, to its file's first send; a later send of the file
// reads the ledger itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/resume_store.hpp"

namespace pmf::transport::upload {

class LaneRows {
 public:
  // `keys`: the run's single-PUT keys in the order their files start.
  LaneRows(state::ResumeStore store, std::vector<std::string> keys);
  LaneRows(const LaneRows&) = delete;
  LaneRows& operator=(const LaneRows&) = delete;

  // The key's row as the ledger held it, or none when it is not held here
  // (not listed, handed out already, or its read failed): the caller reads
  // the ledger then.
  std::optional<std::optional<state::UploadJobRow>> take(const std::string& key);
  // What the ledger held for the key, from the same read (the row stays
  // for its file); none when not known here.
  enum class Held : std::uint8_t { no_row, complete, other };
  std::optional<Held> held(const std::string& key);

 private:
  struct Chunk {
    std::once_flag read;
    bool ok = false;
    std::vector<std::optional<state::UploadJobRow>> rows;
    std::vector<Held> held;  // of rows, read with them
  };
  void read_chunk(std::size_t c);
  // The key's chunk, read; none when the key is not listed.
  std::optional<std::size_t> index_read(const std::string& key);

  const state::ResumeStore store_;
  const std::vector<std::string> keys_;
  std::map<std::string, std::size_t> index_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::mutex mu_;
  std::vector<bool> taken_;  // under mu_
};

}  // namespace pmf::transport::upload
