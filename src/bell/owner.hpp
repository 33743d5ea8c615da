#pragma once
// The bell owner: the account whose items the bell shows and whose events
// the bell and the notifications act on. In memory it is the bell store's
// shared record; a stored copy in the settings key bell_owner carries it
// across starts (written only while the version-2 interface flag is on).
#include <cstdint>
#include <optional>

namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::state {
class BellStore;
}

namespace pmf::bell {

using state::BellStore;

// The shared record's account id, or none. Never waits on I/O.
std::optional<std::int64_t> signed_in_account_id(const BellStore& store);

// The bell's part of every sign-out: the record becomes none and, while the
// flag is on, a stored copy holding a valid id is emptied. Failures are
// logged, never passed on.
void read_bell_owner(const BellStore& store, const state::AppSettingsStore& settings);
// Writes the stored copy (the id in decimal, or the empty text). A failure
// is logged and the old copy stays.
void store_bell_owner(std::optional<std::int64_t> owner, const state::AppSettingsStore& settings);

}  // namespace pmf::bell
