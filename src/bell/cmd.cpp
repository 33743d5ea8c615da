/*
 * Lists bell items and marks them read for the signed-in account, which is looked up in the bell
 * store on every call. Without an account both commands answer before any item is touched. The
 * overloads that take the context only pass its bell store on.
 */
#include "bell/cmd.hpp"

#include <algorithm>

#include "bell/owner.hpp"
#include "context/app_context.hpp"
#include "state/bell_store.hpp"
#include "util/json_read.hpp"

namespace pmf::bell {

util::Json read_bell_params(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = pmf::util::try_parse_json(*text);
  // Text that does not parse becomes null, so one bad row does not fail the whole list.
  return parsed ? pmf::util::without_duplicate_marks(*parsed) : util::Json(nullptr);
}

util::OrderedJson bell_list(const state::BellStore& store, std::optional<std::uint32_t> limit) {
  auto owner = signed_in_account_id(store);
  util::OrderedJson out = util::OrderedJson::array();
  if (!owner) return out;
  // An absent limit gives 50, 0 is raised to 1 and 500 is lowered to 200.
  std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, kBellListMax) : kBellListDefault;
  for (auto& row : store.select_bell_items(*owner, n)) {
    util::OrderedJson item = util::OrderedJson::object();
    item["id"] = row.id;
    item["kind"] = row.kind;
    item["jobId"] = row.job_id ? util::OrderedJson(*row.job_id) : util::OrderedJson(nullptr);
    item["scene"] = row.scene ? util::OrderedJson(*row.scene) : util::OrderedJson(nullptr);
    item["textKey"] = row.text_key;
    item["params"] = util::OrderedJson(read_bell_params(row.params_json));
    item["at"] = row.at;
    item["read"] = row.read;
    out.push_back(std::move(item));
  }
  return out;
}

std::int64_t bell_mark_read(const state::BellStore& store, const std::optional<std::vector<std::int64_t>>& ids) {
  auto owner = signed_in_account_id(store);
  if (!owner) return 0;
  // Absent ids must be handled before the list is looked into below, where an empty one is
  // answered without calling the store.
  if (!ids) return store.mark_all_bell_items_read(*owner);
  if (ids->empty()) return 0;
  return store.mark_bell_items_read(*owner, *ids);
}

util::OrderedJson bell_list(context::AppContext& ctx, std::optional<std::uint32_t> limit) {
  return bell_list(ctx.bell_store, limit);
}

std::int64_t bell_mark_read(context::AppContext& ctx, const std::optional<std::vector<std::int64_t>>& ids) {
  return bell_mark_read(ctx.bell_store, ids);
}

}  // namespace pmf::bell
