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

// The shared record's account id, or none. Never waits on I/O.
std::optional<std::int64_t> signed_in_account_id(const state::BellStore& store);

// Reading and storing the owner: state::read_bell_owner, state::store_bell_owner.

}  // namespace pmf::bell
