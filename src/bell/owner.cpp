#include "bell/owner.hpp"

#include <exception>
#include <string>

#include "state/bell_store.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::bell {

namespace {
constexpr std::string_view kTarget = "pmf_desktop_lib::bell";
}

std::optional<std::int64_t> signed_in_account_id(const state::BellStore& store) { return store.owner(); }

}  // namespace pmf::bell
