/*
 * Builds the account of one automatic plug-in management run and turns it into JSON. A report
 * comes empty from new_auto_manage_report, the caller fills its lists and counts, and
 * compose_summary then derives the toast and the notes from them. The writers copy those two
 * fields as they stand, so compose_summary has to run before the report is written. Trigger names
 * go both ways through one table.
 */
#include "dcc/auto_manage_report.hpp"

#include <algorithm>

#include "util/count_text.hpp"

namespace pmf::dcc {

namespace {

// Indexed by the enum's numeric value, so the order must follow AutoManageTrigger: after_scan = 2
// reads the third text. A new trigger needs its text at the matching position and a higher bound
// in auto_manage_trigger_from_text, which stops at 6.
constexpr std::string_view kTriggerTexts[] = {"app_start", "interval",   "after_scan",
                                              "toggle_on", "update_all", "remanage"};

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    // The separator goes in only once something has been written: {"A", "B"} with ", " gives "A,
    // B", one entry stands alone and an empty list gives an empty string.
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

util::OrderedJson list_note(const std::vector<std::string>& list) {
  util::OrderedJson p;
  p["list"] = list;
  return p;
}

}  // namespace

std::string_view auto_manage_trigger_text(AutoManageTrigger t) { return kTriggerTexts[static_cast<int>(t)]; }

// Matches the whole text, case included; an unknown or empty text gives nullopt, not a default
// trigger.
std::optional<AutoManageTrigger> auto_manage_trigger_from_text(std::string_view text) {
  for (int i = 0; i < 6; ++i)
    if (kTriggerTexts[i] == text) return static_cast<AutoManageTrigger>(i);
  return std::nullopt;
}

util::OrderedJson write_auto_manage_trigger(AutoManageTrigger t) {
  return util::OrderedJson(auto_manage_trigger_text(t));
}

AutoManageReport new_auto_manage_report(std::optional<AutoManageTrigger> trigger, bool enabled) {
  AutoManageReport r;
  r.trigger = trigger;
  r.enabled = enabled;
  return r;
}

std::string installation_label(DccKind kind, std::string_view version) {
  return std::string(dcc_display_name(kind)) + " " + std::string(version);
}

// Rebuilds both outputs from nothing, so a second call does not double them. Each group that has
// something to tell adds one English sentence and one coded note, in the same order. The counts
// planned, recovered and attention have no sentence: a run that only raised these leaves the toast
// empty.
void compose_summary(AutoManageReport& r) {
  std::vector<std::string> parts;
  r.notes.clear();
  // The summary names failed installations by label alone; their failure texts leave through
  // write_auto_manage_report.
  std::vector<std::string> failed_labels;
  for (const auto& [label, _] : r.failed) failed_labels.push_back(label);
  if (r.intro) {
    parts.emplace_back(
        "Plover Mantic now keeps your PloverMantic plugins installed and up to date automatically — turn this off "
        "under Preferences.");
    r.notes.push_back({"plugins.auto_manage_intro", util::OrderedJson::object()});
  }
  std::vector<std::string> fresh;
  std::vector<std::string> updated;
  // Splits `installed` by looking each label up in first_installs: with installed {"A 1", "B 2"}
  // and first_installs {"B 2"}, "B 2" is fresh and "A 1" updated. A label found only in
  // first_installs is not reported.
  for (const auto& label : r.installed)
    (std::find(r.first_installs.begin(), r.first_installs.end(), label) != r.first_installs.end() ? fresh : updated)
        .push_back(label);
  if (!fresh.empty()) {
    parts.push_back("Plugins installed: " + joined(fresh, ", ") + " — restart them to see the PloverMantic menu");
    r.notes.push_back({"plugins.installed", list_note(fresh)});
  }
  if (!updated.empty()) {
    parts.push_back("Plugins updated: " + joined(updated, ", ") + " — restart them to see the PloverMantic menu");
    r.notes.push_back({"plugins.updated", list_note(updated)});
  }
  if (!r.deferred.empty()) {
    parts.push_back("Plugins downloaded for " + joined(r.deferred, ", ") +
                    " — close them; they finish on their own next time Plover Mantic starts, or click Finish now on "
                    "the PLUGIN tab");
    r.notes.push_back({"plugins.deferred", list_note(r.deferred)});
  }
  if (!r.repaired.empty()) {
    parts.push_back("Plugins repaired: " + joined(r.repaired, ", "));
    r.notes.push_back({"plugins.repaired", list_note(r.repaired)});
  }
  if (r.finished > 0) {
    parts.push_back(util::count_text(r.finished, "plugin", "plugins") + " finished installing");
    util::OrderedJson p;
    p["n"] = r.finished;
    r.notes.push_back({"plugins.finished", p});
  }
  if (!r.failed.empty()) {
    parts.push_back("Could not update " + joined(failed_labels, ", ") + " — see the PLUGIN tab");
    r.notes.push_back({"plugins.failed", list_note(failed_labels)});
  }
  if (!r.waiting.empty()) {
    parts.push_back("Plugins not installed yet for " + joined(r.waiting, ", ") +
                    (r.waiting_busy
                         ? ": the farm is busy and did not give its plugin list — it is asked again by itself"
                         : ": the farm's plugin list cannot be reached — they install by themselves once it "
                           "answers"));
    // waiting_busy is not written out as a key; it shows only in the choice of this code and of
    // the sentence above.
    r.notes.push_back({r.waiting_busy ? "plugins.waitingBusy" : "plugins.waiting", list_note(r.waiting)});
  }
  if (parts.empty())
    r.toast.reset();
  else
    r.toast = joined(parts, " · ");
}

util::OrderedJson write_auto_manage_report(const AutoManageReport& r) {
  // Keys leave in the order they are first assigned, so moving a line changes the JSON.
  util::OrderedJson o;
  o["trigger"] = r.trigger ? write_auto_manage_trigger(*r.trigger) : util::OrderedJson(nullptr);
  o["enabled"] = r.enabled;
  o["planned"] = r.planned;
  o["installed"] = r.installed;
  o["deferred"] = r.deferred;
  o["repaired"] = r.repaired;
  o["finished"] = r.finished;
  o["recovered"] = r.recovered;
  util::OrderedJson failed = util::OrderedJson::array();
  // A failure becomes the array [label, text], in the order of r.failed, so that failed_codes can
  // be matched to it by position.
  for (const auto& [label, text] : r.failed) failed.push_back(util::OrderedJson::array({label, text}));
  o["failed"] = std::move(failed);
  o["attention"] = r.attention;
  o["intro"] = r.intro;
  o["toast"] = r.toast ? util::OrderedJson(*r.toast) : util::OrderedJson(nullptr);
  util::OrderedJson notes = util::OrderedJson::array();
  for (const auto& n : r.notes) notes.push_back(write_last_error_code(n));
  o["notes"] = std::move(notes);
  util::OrderedJson codes = util::OrderedJson::array();
  for (const auto& c : r.failed_codes) codes.push_back(write_last_error_code(c));
  o["failed_codes"] = std::move(codes);
  o["waiting"] = r.waiting;
  return o;
}

util::OrderedJson write_auto_manage_reports(const std::vector<AutoManageReport>& reports) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& r : reports) a.push_back(write_auto_manage_report(r));
  return a;
}

}  // namespace pmf::dcc
