#pragma once
// The transfer history's rows as the transfers area names them (the table
// and its statements are state::TransfersStore's), and the resume's read.
#include <optional>
#include <string>
#include <vector>

#include "state/transfers_store.hpp"

namespace pmf::transfers {

using state::LiveProgress;
using state::transfer_kind_from_str;
using state::transfer_kind_str;
using state::transfer_state_text;
using state::TransferKind;
using state::TransferRow;
using state::TransferState;

class TransfersRecorder;
// Rows of the owner not "complete", newest first, while the history
// records; never fails (a failed read is logged and reads as none).
std::vector<TransferRow> select_resumable_transfers(const TransfersRecorder& recorder,
                                                    const std::optional<std::string>& owner,
                                                    const std::vector<TransferKind>& kinds);

}  // namespace pmf::transfers
