#include "serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/page_origin.hpp"
#include "app/run.hpp"
#include "app/serve_transport.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "headless_desktop.hpp"
#include "invoke.hpp"
#include "lifecycle/quit.hpp"
#include "platform/desktop_wrapper.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only_file.hpp"
#include "util/json.hpp"

namespace pmf::harness {

namespace {

using Chosen = std::optional<std::vector<std::string>>;

// The headless desktop has no chooser. Given a file, each chooser answers the
// paths written there (one a line, read when it opens; no file: cancelled), so
// a browser test can pick a folder as a user would.
class FileChooser : public platform::DesktopWrapper {
 public:
  FileChooser(platform::Desktop& target, std::string file) : DesktopWrapper(target), file_(std::move(file)) {}

  void show_open_dialog(const platform::OpenDialog& dialog, std::function<void(Chosen)> on_answer) override {
    if (file_.empty()) return DesktopWrapper::show_open_dialog(dialog, std::move(on_answer));
    Chosen chosen;
    if (std::ifstream in(file_); in) {
      chosen.emplace();
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) chosen->push_back(line);
    }
    // Answered later, never inside the call that showed it, as a real chooser is.
    auto fn = [cb = std::move(on_answer), c = std::move(chosen)] { cb(c); };
    if (!run_on_main_thread(fn)) fn();
  }

 private:
  std::string file_;
};

// Each quit step is bounded; together they end well within this.
constexpr std::chrono::seconds kQuitStepsLimit{15};

std::string env_or(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* env = std::getenv(name);
  return env ? env : "";
}

// The address of the last serve on this data home, kept beside its database
// (the user's alone): a start takes it again while its port is free, so that
// a page left open on it finds the core again once it is back.
struct KeptAddress {
  int port = 0;
  std::string token;
};

std::optional<std::string> kept_address_file() {
  auto product = platform::product_data_folder();
  if (!product) return std::nullopt;
  return (*product / "serve-address.json").string();
}

std::optional<KeptAddress> read_kept_address() {
  auto file = kept_address_file();
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  if (!in) return std::nullopt;
  auto j = util::Json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer() || !j.contains("token") ||
      !j["token"].is_string() || j["token"].get<std::string>().empty())
    return std::nullopt;
  return KeptAddress{j["port"].get<int>(), j["token"].get<std::string>()};
}

// A serve whose address cannot be kept still serves; the next start draws a new one.
void keep_address(int port, const std::string& token) {
  auto file = kept_address_file();
  if (!file) return;
  try {
    platform::make_owner_only_folder(std::filesystem::path(*file).parent_path().string());
    const std::string tmp = *file + ".tmp";
    platform::write_owner_only_file(tmp, util::Json{{"port", port}, {"token", token}}.dump(), false);
    platform::replace_file(tmp, *file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmf-harness serve: the address is not kept for the next start: %s\n", e.what());
  }
}

}  // namespace

int run_serve(const ServeCliOptions& options, std::FILE* out) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A closed terminal or a lost session: the same quit steps.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const config::GeneratedContext context = config::generate_app_config(config::embedded_asset_table());

  // Lives until the process ends: command tasks borrow the desktop and the app.
  struct Session {
    explicit Session(std::string chooser_file) : chooser(desktop, std::move(chooser_file)) {}
    shell::HeadlessDesktop desktop;
    FileChooser chooser;  // the application's desktop: the headless one with a chooser when given a file
    app::App application{chooser, platform::system_clock(), {"pmf-harness", "serve"}};
    std::unique_ptr<app::serve::ServeTransport> transport;
  };
  auto* s = new Session(env_or(options.chooser_file, "PMF_HARNESS_CHOOSER"));

  app::serve::ServeOptions o;
  o.host = options.host;
  o.port = options.port;
  if (auto kept = read_kept_address(); kept && (options.port == 0 || options.port == kept->port)) {
    o.port = kept->port;
    o.token = kept->token;
    o.any_port_if_taken = options.port == 0;
  }
  o.assets = app::page_asset_source(context.assets, context.config.security.csp);
  o.on_call = [s](const std::string& client,
                  std::variant<command::ipc::CallMessage, command::ipc::BadCallMessage> parsed,
                  std::function<void(std::string)> answer) {
    if (auto* bad = std::get_if<command::ipc::BadCallMessage>(&parsed)) {
      answer(bad->id ? command::ipc::answer_message(*bad->id, false, command::ipc::rejection(*bad)) : std::string());
      return;
    }
    auto& msg = std::get<command::ipc::CallMessage>(parsed);
    const std::int64_t id = msg.id;
    command::CommandCall call;
    call.name = std::move(msg.cmd);
    call.args = std::move(msg.args);
    call.window_label = "main";
    call.local_origin = true;  // the page of our own origin, behind the token
    call.make_channel = [s, client](std::uint64_t n) {
      // Bound to the client's current stream: the page drops its channels when it breaks.
      return command::ipc::make_channel(n, [s, client, ended = s->transport->streams_ended(client)](std::string text) {
        return s->transport->send(client, std::move(text), ended);
      });
    };
    call.answer = [answer, id = msg.id](command::CommandAnswer a) {
      answer(command::ipc::answer_message(id, a.ok, a.value));
    };
    // Calls are dispatched on the desktop's main thread, as the web view's are.
    auto shared = std::make_shared<command::CommandCall>(std::move(call));
    // A call that comes while the application quits is told so, in words,
    // not refused as a malformed request.
    if (!s->desktop.run_on_main_thread([s, shared] { app::handle_call(s->application, std::move(*shared)); })) {
      answer(command::ipc::answer_message(
          id, false, command::CmdError(command::Code::lifecycle_closing, "the application is quitting").to_json()));
    }
  };
  s->transport = std::make_unique<app::serve::ServeTransport>(std::move(o));

  // Notifications as JSON lines, for a browser test to read.
  const std::string record = env_or(options.notifications_file, "PMF_HARNESS_NOTIFICATIONS");
  if (!record.empty()) {
    auto mu = std::make_shared<std::mutex>();
    s->desktop.set_notification_listener([record, mu](const platform::Notification& n) {
      util::Json line = {{"title", n.title}, {"body", n.body ? util::Json(*n.body) : util::Json(nullptr)}};
      std::lock_guard lock(*mu);
      if (std::FILE* f = std::fopen(record.c_str(), "a")) {
        std::fputs((line.dump() + "\n").c_str(), f);
        std::fclose(f);
      }
    });
  }

  // Page events go to every browser client; answers and channels travel
  // above. Nothing reads a record of them, which would grow for as long as
  // the application runs.
  s->desktop.set_page_listener(
      [s](const shell::HeadlessDesktop::DeliveredMessage& d) {
        if (d.label != "main") return;
        auto m = util::Json::parse(d.text, nullptr, false);
        if (m.is_object() && m.value("kind", std::string()) == "event") s->transport->broadcast(d.text);
      },
      shell::HeadlessDesktop::PageRecord::not_kept);

  try {
    s->desktop.start(app::application_handlers(s->application));
    if (!tell_start(s->application, s->desktop)) return 1;
    s->transport->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pmf-harness serve: %s\n", e.what());
    return 1;
  }
  keep_address(s->transport->port(), s->transport->token());
  std::fprintf(out, "pmf-harness serve: open %s\n", s->transport->url().c_str());
  std::fflush(out);

  // Ends on a signal or when the application exits by itself.
  std::atomic<int> exit_code{-1};
  std::thread waiter([s, &exit_code] {
    for (;;) {
      if (auto code = s->desktop.wait_exit(std::chrono::milliseconds(500))) {
        exit_code = *code;
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (exit_code < 0) {
    // A signal, as a log-out or Ctrl-C sends it: the application's own quit
    // steps run (the waiting plug-ins answered, the leases given back) before
    // the page's transport goes.
    lifecycle::quit_without_asking(s->application);
    if (!s->desktop.wait_exit(kQuitStepsLimit))
      std::fputs("pmf-harness serve: the quit steps did not end in time\n", stderr);
  }
  s->transport->stop();
  waiter.detach();
  return exit_code >= 0 ? exit_code.load() : 0;
}

}  // namespace pmf::harness
