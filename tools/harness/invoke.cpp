/*
 * Runs one command of the application on the headless desktop and prints its answer, or lists the
 * command table as JSON lines. run_invoke rewrites the arguments, starts the application, posts
 * the call as a page message and then sleeps on a condition variable. The page listener feeds
 * messages for the main window to the transcript, prints the resulting lines and wakes the waiter,
 * which decides from the transcript whether the call is over. Listener and waiter share that state
 * under the session's mutex.
 */
#include "invoke.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/run.hpp"
#include "call_transcript.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "headless_desktop.hpp"
#include "i18n/page_texts.hpp"
#include "log/testing.hpp"
#include "util/json.hpp"

namespace pmf::harness {

namespace {

constexpr std::int64_t kCallId = 1;
constexpr std::string_view kChannelArgPrefix = "channel:";

// Flushed line by line, so a program reading through a pipe gets each line at once, not when the
// buffer fills.
void print_line(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string text(const util::OrderedJson& v) { return command::ipc::to_text(v); }

}  // namespace

bool tell_start(app::App& application, shell::HeadlessDesktop& desktop) {
  if (!application.started()) {
    // The window would show the start's dialog: its words, and no Try again here.
    for (const auto& d : desktop.dialogs())
      std::fprintf(stderr, "pmf-harness: %s: %s\n", d.title.c_str(), d.message.c_str());
    return false;
  }
  // What the page would say once at its start.
  if (auto ctx = application.state().get<context::AppContext>("AppContext")) {
    for (const auto& n : *ctx->start_notices.lock()) {
      auto words = i18n::error_words(command::code_text(n.code), n.params, "en-US");
      std::fprintf(stderr, "pmf-harness: %s\n", words ? words->c_str() : command::code_string(n.code).c_str());
    }
  }
  return true;
}

int run_invoke(const InvokeOptions& options, std::FILE* out) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so it and a valid
  // non-object such as [1] both end in exit code 2.
  auto args = util::OrderedJson::parse(options.args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    std::fputs("pmf-harness: the arguments must be one JSON object\n", stderr);
    return 2;
  }
  // "channel:NAME" values become channels of the call.
  std::map<std::uint64_t, std::string> channel_names;
  for (auto& [key, value] : args.items()) {
    if (value.is_string() && value.get<std::string>().starts_with(kChannelArgPrefix)) {
      // Numbers start at 1 in argument order: {"a":"channel:x","b":"channel:y"} stores 1 as x and
      // 2 as y, and each string is replaced by a reference to its number. Only top-level values
      // are looked at.
      std::uint64_t n = channel_names.size() + 1;
      channel_names[n] = value.get<std::string>().substr(kChannelArgPrefix.size());
      value = command::ipc::channel_ref(n);
    }
  }
  util::OrderedJson call = {{"id", kCallId}, {"cmd", options.name}, {"args", args}};

  // The session lives until the process ends: command tasks may still run
  // on the runtime after the answer, and they use the desktop and the app.
  struct Session {
    explicit Session(std::map<std::uint64_t, std::string> channels) : transcript(kCallId, std::move(channels)) {}
    shell::HeadlessDesktop desktop;
    app::App application{desktop, platform::system_clock(), {"pmf-harness"}};
    std::mutex mu;
    std::condition_variable cv;
    shell::CallTranscript transcript;
    bool event_seen = false;  // the --wait-event one
  };
  auto* s = new Session(channel_names);

  // Set before the start, so that page events sent during the setup are printed and can already
  // satisfy --wait-event.
  s->desktop.set_page_listener(
      [s, out, wanted = options.wait_event](const shell::HeadlessDesktop::DeliveredMessage& d) {
        if (d.label != "main") return;
        std::lock_guard lock(s->mu);
        // A message may yield no line; it then prints nothing but still wakes the waiter, whose
        // condition may have changed.
        if (auto line = s->transcript.line_for(d.text)) {
          print_line(out, *line);
          if (wanted && !s->event_seen) {
            auto m = util::Json::parse(*line, nullptr, false);
            s->event_seen = m.is_object() && m.contains("event") && m["event"] == *wanted;
          }
        }
        s->cv.notify_all();
      });

  // Standard output carries the answer lines only; log lines go to stderr.
  pmf::log::testing::set_console(stderr);
  try {
    s->desktop.start(app::application_handlers(s->application));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    return 1;
  }
  if (!tell_start(s->application, s->desktop)) return 1;
  s->desktop.post_page_message(platform::PageMessage{"main", true, text(call)});

  std::unique_lock lock(s->mu);
  // Called with mu held, by the wait. answer() is an optional bool: empty means no answer yet,
  // false a failed call. With --wait-event the event is required even after a failure, whereas
  // open channels hold back only a success.
  auto done = [&] {
    auto answered = s->transcript.answer();
    if (!answered || (options.wait_event && !s->event_seen)) return false;
    // A failed call sends nothing more; only a success waits for channels.
    return !*answered || !options.wait_channels || s->transcript.open_channels().empty();
  };
  if (options.timeout_secs) {
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*options.timeout_secs));
    // wait_for returns the condition's last value, so an answer that arrives right at the limit
    // still counts.
    if (!s->cv.wait_for(lock, limit, done)) {
      std::fputs("pmf-harness: timed out\n", stderr);
      return 1;
    }
  } else {
    s->cv.wait(lock, done);
  }
  return *s->transcript.answer() ? 0 : 1;
}

int run_commands(std::FILE* out) {
  for (const auto& c : app::command_table()) {
    util::OrderedJson args = util::OrderedJson::array();
    for (const auto& a : c.args) {
      util::OrderedJson arg = {{"name", a.name}, {"kind", command::arg_kind_text(a)}};
      if (a.kind == command::ArgKind::managed) arg["state"] = a.type_name;
      args.push_back(std::move(arg));
    }
    // A table entry without a body is still listed, with available false.
    util::OrderedJson line = {
        {"name", c.name}, {"args", std::move(args)}, {"synchronous", c.synchronous}, {"available", c.body != nullptr}};
    print_line(out, text(line));
  }
  return 0;
}

}  // namespace pmf::harness
