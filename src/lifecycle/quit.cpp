/*
 * Holds back an exit while transfers run and settles it with the user's answer. on_exit_requested
 * counts the work, and hold_or_pass either lets the exit go or prevents it and asks, in the page
 * through ask_quit or natively through show_quit_dialog. A yes from either sets `quitting` and
 * requests the exit anew, and this second request passes because of the flag. Asks are numbered:
 * ask_seq is the newest one and acked_seq the highest the page has acknowledged, which is how a
 * late timer or a stale answer is told from a current one.
 */
#include "lifecycle/quit.hpp"

#include <algorithm>
#include <exception>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "command/page_events.hpp"
#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/window.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "platform/desktop.hpp"
#include "submission/submission_registry.hpp"
#include "util/sync/sleep.hpp"

namespace pmf::lifecycle {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::lifecycle";

// "resume:…" keys are a resume's own claim beside the runs it drives, each of
// which has its own entry: counting the claim would count a run twice.
bool is_resume_claim(const std::string& key) { return key.starts_with("resume:"); }

// Uploads can have an entry in the cancels map too, so a key also found among the uploads is left
// out here; otherwise one transfer would count as both.
bool counts_as_download(const std::string& key, const std::vector<std::string>& upload_keys) {
  for (const auto& u : upload_keys)
    if (u == key) return false;
  return !is_resume_claim(key);
}

bool is_submission_in_flight(const submission::SubmissionStatus& s) {
  return s.state == submission::SubmissionState::uploading || s.state == submission::SubmissionState::creating;
}

// A submission without an owner counts for whoever is signed in, and also when nobody is. One with
// an owner counts only for that account.
bool is_submission_kept(const submission::SubmissionStatus& s, std::optional<std::int64_t> user) {
  const bool waits = s.state == submission::SubmissionState::retrying ||
                     s.state == submission::SubmissionState::received || s.state == submission::SubmissionState::paused;
  return waits && (!s.owner_user_id || s.owner_user_id == user);
}

}  // namespace

RawCensus quit_census(command::Host& app) {
  auto ctx = app.state().get<context::AppContext>("AppContext");
  if (!ctx) return {};
  return quit_census(app, ctx->running_uploads, ctx->download_cancels);
}

// Each map is copied under its own lock, and the first lock is released before the second is
// taken. The two are never held together, so no lock order has to be kept with other code.
RawCensus quit_census(command::Host& app, transport::RunningUploads& uploads, transport::CancelRegistry& downloads) {
  RawCensus raw;
  {
    auto ups = uploads.lock();
    for (const auto& [k, run] : *ups) {
      raw.upload_keys.push_back(k);
      if (run && run->transfer_ended) raw.ended_upload_keys.push_back(k);
    }
  }
  // The cancels map sits behind a short blocking lock (held only to insert,
  // erase or copy), so the main thread copies it like running_uploads: a busy
  // map never turns running downloads into "nothing in flight".
  {
    auto cancels = downloads.lock();
    for (const auto& [k, _] : *cancels) raw.cancel_keys.push_back(k);
  }
  // Without a registry the submissions stay empty and the transfers alone are counted.
  if (auto reg = app.state().get<submission::SubmissionRegistry>("SubmissionRegistry")) {
    raw.submissions = reg->snapshot();
    raw.user = reg->signed_in_user();
  }
  return raw;
}

// Works on the copies only and takes no lock. With upload key "a" and cancel keys "a", "autodl-b"
// and "resume:c", downs is 1 and autos is 1: "a" is an upload and "resume:c" a claim. autos is a
// part of downs, which is why total() does not add it.
QuitCensus build_quit_census(const RawCensus& raw) {
  QuitCensus c;
  for (const auto& k : raw.cancel_keys) {
    if (!counts_as_download(k, raw.upload_keys)) continue;
    ++c.downs;
    if (k.size() >= 7 && k.starts_with("autodl-")) ++c.autos;
  }
  for (const auto& s : raw.submissions) {
    if (is_submission_in_flight(s)) c.plugin.push_back(s.scene_name);
    if (is_submission_kept(s, raw.user)) c.kept.push_back(s.scene_name);
  }
  // A submission's own upload runs under its id: it counts among the scenes.
  const auto is_submission = [&](const std::string& k) {
    return std::any_of(raw.submissions.begin(), raw.submissions.end(),
                       [&](const auto& s) { return s.submission_id == k; });
  };
  // A run that said "finished" only tidies up: quitting loses nothing of it.
  const auto ended = [&](const std::string& k) {
    return std::find(raw.ended_upload_keys.begin(), raw.ended_upload_keys.end(), k) != raw.ended_upload_keys.end();
  };
  c.ups = static_cast<std::uint64_t>(std::count_if(raw.upload_keys.begin(), raw.upload_keys.end(), [&](const auto& k) {
    return !is_resume_claim(k) && !is_submission(k) && !ended(k);
  }));
  return c;
}

util::OrderedJson quit_census_serialize(const QuitCensus& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["plugin"] = util::OrderedJson::array();
  for (const auto& p : c.plugin) j["plugin"].push_back(p);
  j["ups"] = c.ups;
  j["downs"] = c.downs;
  j["autos"] = c.autos;
  j["kept"] = util::OrderedJson::array();
  for (const auto& k : c.kept) j["kept"].push_back(k);
  return j;
}

std::uint64_t in_flight_total(command::Host& app) { return build_quit_census(quit_census(app)).total(); }

void request_quit_exit(command::Host& app) { app.desktop().request_exit(0); }

void quit_without_asking(command::Host& app) {
  log::info(kLogTarget, "quit: the session ends the application — quitting without a question");
  if (auto state = app.state().get<LifecycleState>(kLifecycleStateName)) state->quitting.store(true);
  request_quit_exit(app);
}

namespace {

// Prevents the exit only when work is in flight and no quit was confirmed; each early return lets
// it pass.
void hold_or_pass(command::Host& app, platform::ExitRequest& request) {
  // A restart goes ahead without a question, whatever is running.
  if (request.code && *request.code == platform::kRestartExitCode) return;
  auto state = app.state().get<LifecycleState>(kLifecycleStateName);
  if (!state) return;
  // Set by a confirmed quit or by quit_without_asking. Without this test the exit they request
  // would be held and asked about again.
  if (state->quitting.load()) return;
  std::uint64_t n = in_flight_total(app);
  if (n == 0) return;
  request.prevent();
  // The window may be hidden or gone, and the page needs it to show the question.
  recreate_main_window(app);
  log::info(kLogTarget, "quit requested with transfers in flight — asking", {log::num("in_flight", n)});
  if (state->locale())
    ask_quit(app, *state, n);
  else
    show_quit_dialog(app, std::nullopt, n);
}

}  // namespace

void on_exit_requested(command::Host& app, platform::ExitRequest& request) {
  hold_or_pass(app, request);
  // A held exit stops here: the steps below are for an exit that goes ahead, and the application
  // keeps running after a held one.
  if (request.prevented) return;
  if (auto state = app.state().get<LifecycleState>(kLifecycleStateName)) {
    // Copied so that the lock is free while the steps run; a step may then use the list itself.
    // Steps added meanwhile are not part of this pass.
    std::vector<std::function<void()>> steps = *state->before_exit.lock();
    for (const auto& step : steps) step();
  }
  // An orderly exit: lines still queued would be lost with the process.
  log::flush_log(std::chrono::seconds(2));
}

void ask_quit(command::Host& app, LifecycleState& state, std::uint64_t n) {
  // fetch_add gives the earlier value, so the first ask is number 1 and 0 never names an ask.
  // lifecycle_quit_confirm relies on that.
  std::uint64_t seq = state.ask_seq.fetch_add(1) + 1;
  std::optional<std::string> locale = state.locale();
  util::OrderedJson payload = util::OrderedJson::object();
  payload["seq"] = seq;
  // Counted afresh for the page, while `n` from the caller is kept for the native dialog; the two
  // can differ if a transfer ended in between.
  payload["census"] = quit_census_serialize(build_quit_census(quit_census(app)));
  try {
    command::emit_page_event(app, command::events::kLifecycleQuitAsk, payload);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "quit ask: emit failed — native dialog", {log::display("error", e.what())});
    show_quit_dialog(app, locale, n);
    return;
  }
  command::Host* a = &app;
  // Held weakly, so a waiting timer does not keep the record alive.
  std::weak_ptr<LifecycleState> weak = app.state().get<LifecycleState>(kLifecycleStateName);
  // A task of the application: its end wakes the wait and waits for it.
  app.spawn([a, weak, seq, locale, n](std::stop_token stop) {
    if (!util::sync::interruptible_sleep(kQuitAskTimeout, stop)) return;
    auto st = weak.lock();
    // Silent if this ask or a later one was acknowledged, or if a newer ask exists. When ask 4
    // follows ask 3 within the timeout, timer 3 sees ask_seq at 4 and gives up, leaving only timer
    // 4 to open the dialog.
    if (!st || st->acked_seq.load() >= seq || st->ask_seq.load() != seq) return;
    log::warn(kLogTarget, "quit ask: the webview did not answer — native dialog", {log::num("seq", seq)});
    // The timer runs as a task of its own, so the dialog is handed to the main thread.
    a->desktop().run_on_main_thread([a, locale, n] { show_quit_dialog(*a, locale, n); });
  });
}

// Without a locale the texts are the catalogue's en-US ones.
QuitDialogTexts quit_dialog_texts(const std::optional<std::string>& locale, std::uint64_t n) {
  const std::string loc = locale.value_or("en-US");
  QuitDialogTexts t;
  t.title = i18n::catalogue_lookup("quit_title", loc);
  t.message =
      n == 1 ? i18n::catalogue_lookup("quit_text_one", loc) : i18n::catalogue_lookup_count("quit_text_many", loc, n);
  t.confirm = i18n::catalogue_lookup("quit_anyway", loc);
  t.keep = i18n::catalogue_lookup("keep_running", loc);
  return t;
}

void show_quit_dialog(command::Host& app, const std::optional<std::string>& locale, std::uint64_t n) {
  auto state = app.state().get<LifecycleState>(kLifecycleStateName);
  // One question on screen is enough: its answer settles every request.
  if (state && state->quit_dialog_open.exchange(true)) return;
  QuitDialogTexts t = quit_dialog_texts(locale, n);
  platform::MessageDialog d;
  d.title = t.title;
  d.message = t.message;
  d.buttons.set = platform::DialogButtons::Set::ok_cancel_custom;
  d.buttons.ok_label = t.confirm;
  d.buttons.cancel_label = t.keep;
  command::Host* a = &app;
  try {
    // The callback runs after this function has returned. It therefore takes the confirm label by
    // value and looks the state up again.
    app.desktop().show_message_dialog(d, [a, confirm = t.confirm](platform::DialogAnswer answer) {
      auto st = a->state().get<LifecycleState>(kLifecycleStateName);
      // Cleared whatever the answer, so that after a no the next quit request can ask again.
      if (st) st->quit_dialog_open.store(false);
      // A dialog may report the pressed button by kind or by its label, and both count as yes. Any
      // other answer leaves the application running.
      bool yes = answer.kind == platform::DialogAnswer::Kind::ok || answer.kind == platform::DialogAnswer::Kind::yes ||
                 (answer.kind == platform::DialogAnswer::Kind::custom && answer.label == confirm);
      if (!yes) return;
      if (st) st->quitting.store(true);
      request_quit_exit(*a);
    });
  } catch (const std::exception&) {
    // No dialog means no callback to clear the flag; left set, it would silence every later native
    // question.
    if (state) state->quit_dialog_open.store(false);
  }
}

namespace {
std::uint64_t ask_number(std::int64_t seq) { return seq < 0 ? 0 : static_cast<std::uint64_t>(seq); }
}  // namespace

// Raises acked_seq to the given number and never lowers it, so acknowledgements may arrive out of
// order.
void lifecycle_quit_ack(LifecycleState& state, std::int64_t seq) {
  // Capped at the newest ask: with ask_seq at 3, an acknowledgement of 9 is recorded as 3.
  // Otherwise asks 4 to 9 would count as acknowledged before they were made, and their native
  // fallback would not come.
  std::uint64_t v = std::min(ask_number(seq), state.ask_seq.load());
  std::uint64_t cur = state.acked_seq.load();
  // A failed exchange reloads `cur`, so the loop ends once the value is stored or another thread
  // has stored one at least as high.
  while (v > cur && !state.acked_seq.compare_exchange_weak(cur, v)) {
  }
}

void lifecycle_quit_confirm(command::Host& app, LifecycleState& state, std::int64_t seq) {
  const std::uint64_t n = ask_number(seq);
  // Zero needs its own test: before the first ask ask_seq is 0 as well, and a negative number read
  // as 0 would match it.
  if (n == 0 || n != state.ask_seq.load())
    throw command::CmdError(command::Code::lifecycle_stale_quit, "a newer quit ask is open");
  // Must come before the exit request, since hold_or_pass reads the flag to let that request
  // through.
  state.quitting.store(true);
  request_quit_exit(app);
}

}  // namespace pmf::lifecycle
