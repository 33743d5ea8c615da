#include "bell/owner.hpp"

#include "state/bell_store.hpp"

namespace pmf::bell {

std::optional<std::int64_t> signed_in_account_id(const state::BellStore& store) { return store.owner(); }

}  // namespace pmf::bell
