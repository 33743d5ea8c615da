// The texts of the bell and the notifications that come from outside: a
// template through the fill step, stored kinds and owner texts, a farm
// status, and farm answers (failure reason, job) and stored params as JSON.
// Invariants: no crash; canonical kinds read back as themselves; an owner
// is always 1 or more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bell/cmd.hpp"
#include "bell/hook.hpp"
#include "bell/job_event.hpp"
#include "fuzz_check.hpp"
#include "notify/delivery.hpp"
#include "notify/prefs.hpp"
#include "notify/text.hpp"
#include "state/bell_store.hpp"
#include "util/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace n = pmf::notify;
  namespace b = pmf::bell;

  (void)n::fill_notify_text(text, {"n", 1});
  (void)n::fill_notify_text(text, {"job", -42});
  (void)n::notify_text(text, "completed_batch", {"n", static_cast<std::int64_t>(size)});

  const n::NotifyKindSet kinds = n::parse_notify_kinds(text);
  const std::string canonical = n::format_notify_kinds(kinds);
  PMF_FUZZ_CHECK(n::parse_notify_kinds(canonical) == kinds);
  PMF_FUZZ_CHECK(n::format_notify_kinds(n::parse_notify_kinds(canonical)) == canonical);

  if (auto owner = pmf::state::parse_bell_owner(text)) PMF_FUZZ_CHECK(*owner >= 1);
  const auto cls = b::classify_job_event(pmf::state::parse_job_state(text));
  PMF_FUZZ_CHECK(static_cast<int>(cls) <= 3);

  if (auto answer = pmf::util::try_parse_json(text)) {
    auto reason = b::read_failure_reason(*answer);
    auto scene = n::read_scene_name(*answer);
    if (reason) PMF_FUZZ_CHECK(!reason->empty() && *reason != "not_failed");
    if (scene) PMF_FUZZ_CHECK(!scene->empty());
    const std::string params = b::enriched_params(pmf::util::Json{{"job", 1}}, reason, scene);
    PMF_FUZZ_CHECK(pmf::util::try_parse_json(params).has_value());
  }
  (void)b::read_bell_params(std::string(text));
  return 0;
}
