/*
 * Reads the ledger rows of a list of keys in chunks of 64, each chunk with one query when one of
 * its keys is first asked for. Both lookups go through index_read, which finds the key's index and
 * has its chunk read once; held then answers from a summary made at that read, while take moves
 * the row itself out. A chunk whose read failed answers none from then on.
 */
#include "transport/upload/lane_rows.hpp"

#include <algorithm>
#include <utility>

#include "log/log.hpp"
#include "transport/upload/internal.hpp"
#include "util/error.hpp"

namespace pmf::transport::upload {
namespace {

// Rows per read: a few milliseconds on one connection at most, short enough
// that the files behind the first do not wait long for it.
constexpr std::size_t kRowsPerRead = 64;

}  // namespace

LaneRows::LaneRows(state::ResumeStore store, std::vector<std::string> keys)
    : store_(std::move(store)), keys_(std::move(keys)), taken_(keys_.size(), false) {
  for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
  // Rounded up: 65 keys give (65 + 63) / 64 = 2 chunks, the second with one key.
  const std::size_t n = (keys_.size() + kRowsPerRead - 1) / kRowsPerRead;
  chunks_.reserve(n);
  for (std::size_t c = 0; c < n; ++c) chunks_.push_back(std::make_unique<Chunk>());
}

void LaneRows::read_chunk(std::size_t c) {
  Chunk& chunk = *chunks_[c];
  const std::size_t first = c * kRowsPerRead, end = std::min(keys_.size(), first + kRowsPerRead);
  try {
    chunk.rows = store_.select_upload_jobs(
        {keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.begin() + static_cast<std::ptrdiff_t>(end)});
    // Rows are matched to keys by position, so a result of another length is not used.
    chunk.ok = chunk.rows.size() == end - first;
    for (const auto& r : chunk.rows)
      chunk.held.push_back(!r ? Held::no_row : r->is(state::UploadJobState::complete) ? Held::complete : Held::other);
  } catch (const std::exception& e) {
    // Each file then reads its own row and meets the failure itself.
    log::warn(kLogTarget, "ledger rows not read ahead — each file reads its own",
              {log::display("error", util::error_chain_text(e))});
  }
}

std::optional<std::size_t> LaneRows::index_read(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const std::size_t c = it->second / kRowsPerRead;
  // Callers of one chunk wait here for its read; a failure caught in read_chunk still counts as
  // the read, so it is not tried again.
  std::call_once(chunks_[c]->read, [&] { read_chunk(c); });
  return it->second;
}

std::optional<LaneRows::Held> LaneRows::held(const std::string& key) {
  const std::optional<std::size_t> i = index_read(key);
  if (!i) return std::nullopt;
  const Chunk& chunk = *chunks_[*i / kRowsPerRead];
  if (!chunk.ok) return std::nullopt;
  return chunk.held[*i % kRowsPerRead];
}

std::optional<std::optional<state::UploadJobRow>> LaneRows::take(const std::string& key) {
  const std::optional<std::size_t> i = index_read(key);
  if (!i) return std::nullopt;
  {
    // The flag picks one caller, who alone moves the row, so the move itself needs no lock.
    std::lock_guard l(mu_);
    if (taken_[*i]) return std::nullopt;
    taken_[*i] = true;
  }
  Chunk& chunk = *chunks_[*i / kRowsPerRead];
  if (!chunk.ok) return std::nullopt;
  return std::move(chunk.rows[*i % kRowsPerRead]);
}

}  // namespace pmf::transport::upload
