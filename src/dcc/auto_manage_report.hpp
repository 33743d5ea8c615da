#pragma once
// What started an automatic plug-in management run and what it did, in the
// JSON the page reads ("auto-manage-run-start", "auto-manage-run" and the
// answer of dcc_auto_manage_run).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dcc/kind.hpp"
#include "dcc/last_error_code.hpp"
#include "util/json.hpp"

namespace pmf::dcc {

enum class AutoManageTrigger : std::uint8_t {
  app_start = 0,   // the setup at start, a completed sign-in
  interval = 1,    // the lifecycle timers
  after_scan = 2,  // dcc_detect
  toggle_on = 3,   // app_settings_set turning management on; scope "full"
  update_all = 4,  // scope "update_all"
  remanage = 5,    // dcc_set_managed turning one installation back on
};

// "app_start", "interval", "after_scan", "toggle_on", "update_all", "remanage".
std::string_view auto_manage_trigger_text(AutoManageTrigger t);
std::optional<AutoManageTrigger> auto_manage_trigger_from_text(std::string_view text);
// The trigger alone: a bare JSON string.
util::OrderedJson write_auto_manage_trigger(AutoManageTrigger t);

struct AutoManageReport {
  std::optional<AutoManageTrigger> trigger;
  bool enabled = false;
  std::uint64_t planned = 0;
  std::vector<std::string> installed;
  // Those of `installed` that had no plug-in before the run (not written
  // out: the summary alone tells them apart).
  std::vector<std::string> first_installs;
  std::vector<std::string> deferred;
  std::vector<std::string> repaired;
  std::uint64_t finished = 0;
  std::uint64_t recovered = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // label, failure text
  // One per `failed` entry, in its order: the failure's code and params,
  // which the page words.
  std::vector<LastErrorCode> failed_codes;
  std::uint64_t attention = 0;
  bool intro = false;
  std::optional<std::string> toast;
  std::vector<LastErrorCode> notes;
  // Labels of the installations that wait for the farm's plug-in list: it
  // could not be asked, so nothing could be planned for them.
  std::vector<std::string> waiting;
  // The farm answered for each of them that it is busy (rather than not at all).
  bool waiting_busy = false;
  // Something failed that a later run may do (the plug-in list, a download,
  // a damaged archive): another run follows by itself. Not written out.
  bool try_again = false;
};

// A report as a run begins it: every count 0, every list empty.
AutoManageReport new_auto_manage_report(std::optional<AutoManageTrigger> trigger, bool enabled);
// "Maya 2025": the display name, a blank and the version.
std::string installation_label(DccKind kind, std::string_view version);
// Fills `toast` and `notes` from the other fields.
void compose_summary(AutoManageReport& report);

// Compact, fifteen keys in order, every key always present: the thirteen
// of the run's summary, then "failed_codes" and "waiting".
util::OrderedJson write_auto_manage_report(const AutoManageReport& r);
util::OrderedJson write_auto_manage_reports(const std::vector<AutoManageReport>& reports);

}  // namespace pmf::dcc
