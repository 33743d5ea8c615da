/*
 * Puts a failed start into words for a native dialog and hands the start's notices to the page.
 * The database failure is looked for anywhere in the exception chain, and its kind picks the text;
 * any other failure is shown with its whole chain as the cause. The notices are a separate path:
 * they wait in the context until the page takes them.
 */
#include "lifecycle/start_failure.hpp"

#include <utility>
#include <vector>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "state/db_health.hpp"
#include "util/error.hpp"

namespace pmf::lifecycle {

namespace {

using Kind = state::DatabaseUnavailable::Kind;

std::string start_failure_text(const std::exception& failure, std::string_view locale) {
  const auto* cause = util::find_in_chain<state::DatabaseUnavailable>(failure);
  if (!cause) return i18n::catalogue_format("start_failed", locale, {{"cause", util::error_chain_text(failure)}});
  switch (cause->kind) {
    case Kind::disk_full:
      return i18n::catalogue_format("start_disk_full", locale,
                                    {{"folder", cause->folder},
                                     {"needed", megabytes_text(cause->needed_bytes)},
                                     {"free", megabytes_text(cause->free_bytes)}});
    case Kind::unwritable:
      return i18n::catalogue_format("start_unwritable", locale, {{"folder", cause->folder}});
    case Kind::locked:
      // The program is named only when both its pid and its name are known; with either one
      // lacking, the general text is used.
      if (cause->holder_pid && !cause->holder_name.empty())
        return i18n::catalogue_format("start_locked_by", locale,
                                      {{"program", cause->holder_name}, {"pid", std::to_string(*cause->holder_pid)}});
      return i18n::catalogue_lookup("start_locked", locale);
  }
  // Reached only by a kind without a case above, which then reads like any other failure.
  return i18n::catalogue_format("start_failed", locale, {{"cause", util::error_chain_text(failure)}});
}

}  // namespace

std::string megabytes_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMB = 1000 * 1000;
  // Rounds up without adding to `bytes` first, which could overflow near the top of the range.
  // 16000001 gives 16 and a remainder, so "17 MB"; 16000000 gives "16 MB" and 0 gives "0 MB".
  return std::to_string(bytes / kMB + (bytes % kMB != 0 ? 1 : 0)) + " MB";
}

platform::MessageDialog start_failure_dialog(const std::exception& failure, std::string_view locale) {
  platform::MessageDialog d;
  d.title = i18n::catalogue_lookup("start_title", locale);
  d.message = start_failure_text(failure, locale);
  d.kind = platform::DialogKind::error;
  d.buttons.set = platform::DialogButtons::Set::ok_cancel_custom;
  d.buttons.ok_label = i18n::catalogue_lookup("start_try_again", locale);
  d.buttons.cancel_label = i18n::catalogue_lookup("start_quit", locale);
  return d;
}

util::OrderedJson lifecycle_start_notices(context::AppContext& ctx) {
  // Taken and emptied under one hold of the lock, so two calls at once cannot both hand out the
  // same notice.
  std::vector<context::StartNotice> taken = std::exchange(*ctx.start_notices.lock(), {});
  util::OrderedJson out = util::OrderedJson::array();
  for (auto& n : taken) out.push_back(util::OrderedJson{{"code", command::code_string(n.code)}, {"params", n.params}});
  return out;
}

}  // namespace pmf::lifecycle
