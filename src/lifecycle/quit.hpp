#pragma once
// The quit protocol: every exit request counts the work in flight; while
// anything runs and no quit was confirmed the exit is held, the main window
// brought back and the user asked (in the page, or in a native dialog when
// the page has no locale or does not acknowledge within 1.5 s).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "submission/submission_registry.hpp"
#include "transport/running.hpp"

namespace pmf::platform {
struct ExitRequest;
}
namespace pmf::command {
class Host;
}

namespace pmf::lifecycle {

struct LifecycleState;

// Three snapshots taken one after the other.
struct RawCensus {
  std::vector<std::string> upload_keys;                   // copy of running_uploads' keys
  std::vector<std::string> ended_upload_keys;             // of those, runs whose transfer is over
  std::vector<std::string> cancel_keys;                   // keys of the cancels map
  std::vector<submission::SubmissionStatus> submissions;  // the registry's snapshot
  std::optional<std::int64_t> user;                       // the signed-in account, whose kept scenes count
};

struct QuitCensus {
  std::vector<std::string> plugin;
  // Scenes kept to go on by themselves, not running now: a quit loses
  // nothing of them (not in total()), a sign-out holds them for the next
  // sign-in, which its question says.
  std::vector<std::string> kept;
  std::uint64_t ups = 0;
  std::uint64_t downs = 0;
  std::uint64_t autos = 0;
  std::uint64_t total() const { return downs + ups + plugin.size(); }
};

// Safe on the main thread: every lock it takes is short and blocking.
RawCensus quit_census(command::Host& app);
RawCensus quit_census(command::Host& app, transport::RunningUploads& uploads, transport::CancelRegistry& downloads);
QuitCensus build_quit_census(const RawCensus& raw);
util::OrderedJson quit_census_serialize(const QuitCensus& c);
std::uint64_t in_flight_total(command::Host& app);

// How long the page has to acknowledge an ask.
inline constexpr std::chrono::milliseconds kQuitAskTimeout{1500};

// The run-event handler's exit branch (main thread).
void on_exit_requested(command::Host& app, platform::ExitRequest& request);
// Numbers and emits a new ask; falls back to the native dialog.
void ask_quit(command::Host& app, LifecycleState& state, std::uint64_t n);
// The native question; returns at once, the answer comes later.
void show_quit_dialog(command::Host& app, const std::optional<std::string>& locale, std::uint64_t n);

// Texts of the native question.
struct QuitDialogTexts {
  std::string title, message, confirm, keep;
};
QuitDialogTexts quit_dialog_texts(const std::optional<std::string>& locale, std::uint64_t n);

// Asks the loop to exit with 0 (the exit request then passes: quitting is set).
void request_quit_exit(command::Host& app);
// The session or the terminal ends the application: nobody is there to
// answer, so the quit steps run without a question (a plug-in waiting hears
// its job is kept, the leases go back, the database is written through) and
// the loop ends with 0. Any thread.
void quit_without_asking(command::Host& app);

// Page commands. The page sends the ask's number as a JSON number; a
// negative one is never an ask's number and reads as 0.
void lifecycle_quit_ack(LifecycleState& state, std::int64_t seq);
// Throws CmdError "lifecycle.stale-quit".
void lifecycle_quit_confirm(command::Host& app, LifecycleState& state, std::int64_t seq);

}  // namespace pmf::lifecycle
