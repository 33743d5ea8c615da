#pragma once
// The page's bell commands: the owner's newest items and the read marks.
// Neither logs, emits "bell-changed" or reaches the network; a failed
// statement travels as its context chain ("internal" at the command edge).
#include <cstdint>
#include <optional>
#include <vector>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::state {
class BellStore;
}

namespace pmf::bell {

inline constexpr std::int64_t kBellListDefault = 50;
inline constexpr std::int64_t kBellListMax = 200;

// The stored params text as one JSON value; null when absent or not JSON.
util::Json read_bell_params(const std::optional<std::string>& text);

// bell_list {limit?: u32}: an array of {id, kind, jobId, scene, textKey,
// params, at, read}, newest first; [] without an owner (nothing is read).
util::OrderedJson bell_list(const state::BellStore& store, std::optional<std::uint32_t> limit);
// bell_mark_read {ids?: [i64]}: the items that went from unread to read;
// absent ids mark all, [] marks none; 0 without an owner.
std::int64_t bell_mark_read(const state::BellStore& store, const std::optional<std::vector<std::int64_t>>& ids);

// The command bodies.
util::OrderedJson bell_list(context::AppContext& ctx, std::optional<std::uint32_t> limit);
std::int64_t bell_mark_read(context::AppContext& ctx, const std::optional<std::vector<std::int64_t>>& ids);

}  // namespace pmf::bell
