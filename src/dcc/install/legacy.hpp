#pragma once
// What the farm's earlier software left behind: 3ds Max loaders from before
// 0.1.8, and the block the former desktop application wrote into a DCC
// startup script between two marker comments.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "dcc/host.hpp"

namespace pmf::dcc::install {

inline constexpr std::string_view kLegacyBegin = "/***plovermantic_begin***/";
inline constexpr std::string_view kLegacyEnd = "/***plovermantic_end***/";

// Removes scripts/startup/pmf.ms and scripts/pmf from every language folder
// under LocalAppData (else Profile)/Autodesk/3dsMax/<version>/. Does nothing
// when neither folder is known. Never fails; logs what it did.
void sweep_legacy_max_loaders(const DccHost& host);

// The first occurrence of the marker at or after `from` that opens a line.
std::optional<std::size_t> find_marker_line(std::string_view text, std::string_view marker, std::size_t from);

// The next block from `from`: its begin marker's offset and the end past
// its end marker (and past that line's break when only blanks follow).
std::optional<std::pair<std::size_t, std::size_t>> find_legacy_block(std::string_view text, std::size_t from);

}  // namespace pmf::dcc::install
