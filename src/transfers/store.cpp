/*
 * Guards the resume's query on the transfer history: it runs only with an owner, a recording store
 * and at least one kind to look for.
 */
#include "transfers/store.hpp"

#include "log/log.hpp"
#include "transfers/recorder.hpp"
#include "util/error.hpp"

namespace pmf::transfers {

std::vector<TransferRow> select_resumable_transfers(const TransfersRecorder& recorder,
                                                    const std::optional<std::string>& owner,
                                                    const std::vector<TransferKind>& kinds) {
  if (!owner || !recorder.store() || !recorder.is_recording() || kinds.empty()) return {};
  try {
    return recorder.store()->select_resumable_transfers(*owner, kinds);
  } catch (const std::exception& e) {
    // The caller gets the same empty list as when no row matches; only this warning tells the two
    // apart.
    log::warn("pmf_desktop_lib::transfers::store", "transfers: could not read the rows a resume finishes",
              {log::display("error", util::error_chain_text(e))});
    return {};
  }
}

}  // namespace pmf::transfers
